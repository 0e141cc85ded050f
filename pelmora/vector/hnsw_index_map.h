// HnswIndexMap: the engine state's vector indexes, one HnswIndex per lower-cased table
// name, as the catalog's snapshot save and restore reach them through VectorIndexMap.
// No lock of its own: the engine state lock guards it.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "pelmora/catalog/vector_snapshot.h"
#include "pelmora/vector/hnsw_index.h"

namespace pelmora {

class HnswIndexMap final : public VectorIndexMap {
public:
    [[nodiscard]] bool empty() const override { return indexes_.empty(); }
    // In key order.
    [[nodiscard]] std::vector<std::pair<std::string, HnswSnapshot>> snapshots() const override;
    [[nodiscard]] std::vector<std::string> keys() const override;
    [[nodiscard]] std::optional<HnswSnapshot> snapshot(std::string_view key) const override;
    // Encoded straight from the index (HnswIndex::compact), with no snapshot between.
    [[nodiscard]] std::optional<DbResult<CompactRecordBytes>> compact_record(
        const std::string& key, const std::function<DbResult<uint32_t>()>& fingerprint) const override;
    void clear() override {
        indexes_.clear();
        mark_saved();
    }
    // Refuses (false, map unchanged) a snapshot HnswIndex::from_snapshot does not accept.
    [[nodiscard]] bool restore(std::string key, HnswSnapshot snapshot) override;
    // The compact form read straight into an index (HnswIndex::from_compact).
    [[nodiscard]] std::unique_ptr<Staged> stage_compact(std::string_view payload,
                                                        VectorSnapshotRecord& record) override;
    [[nodiscard]] bool restore_staged(std::string key, std::unique_ptr<Staged> staged) override;
    [[nodiscard]] DbResult<void> rebuild(std::string key, uint64_t dimensions,
                                         std::vector<std::pair<uint64_t, std::vector<float>>> vectors) override;
    [[nodiscard]] bool contains(std::string_view key) const override { return find(key) != nullptr; }
    void create(std::string key, uint64_t dimensions) override;
    void erase(std::string_view key) override;
    void rename(std::string_view key, std::string new_key) override;
    [[nodiscard]] DbResult<void> insert(std::string_view key, uint64_t id, std::vector<float> vector) override;
    // Unlinks the node at once (its id is free for a later insert).
    void remove(std::string_view key, uint64_t id) override;
    // The index's own search under Cosine; ties by id.
    [[nodiscard]] DbResult<std::vector<VectorHit>> search(std::string_view key, std::span<const float> query,
                                                          uint64_t k, const std::vector<uint64_t>* allowed) const override;
    [[nodiscard]] DbResult<void> rebuild_tombstoned() override;

    [[nodiscard]] HnswIndex* find(std::string_view key);
    [[nodiscard]] const HnswIndex* find(std::string_view key) const;

private:
    std::map<std::string, HnswIndex, std::less<>> indexes_;
};

}  // namespace pelmora
