// ExactVectorIndexMap: the engine state's vector index map until the graph-based index
// lands. Each table's index keeps its vectors by id and answers searches by an exact
// cosine scan. It keeps no snapshot: every open rebuilds it from the table's rows.
//
// No lock of its own: guarded by the engine-state lock like the rest of the state.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "pelmora/catalog/vector_snapshot.h"

namespace pelmora {

class ExactVectorIndexMap final : public VectorIndexMap {
public:
    bool empty() const override { return indexes_.empty(); }
    bool contains(std::string_view key) const override;
    std::vector<std::pair<std::string, HnswSnapshot>> snapshots() const override { return {}; }
    void clear() override { indexes_.clear(); }
    bool restore(std::string key, HnswSnapshot snapshot) override;
    DbResult<void> rebuild(std::string key, uint64_t dimensions,
                           std::vector<std::pair<uint64_t, std::vector<float>>> vectors) override;
    void create(std::string key, uint64_t dimensions) override;
    void erase(std::string_view key) override;
    void rename(std::string_view key, std::string new_key) override;
    DbResult<void> insert(std::string_view key, uint64_t id, std::vector<float> vector) override;
    void remove(std::string_view key, uint64_t id) override;
    DbResult<std::vector<VectorHit>> search(std::string_view key, std::span<const float> query, uint64_t k,
                                            const std::vector<uint64_t>* allowed) const override;
    DbResult<void> rebuild_tombstoned() override { return {}; }  // removal is immediate

    // Test view: dimension and ids of one index, none when absent.
    [[nodiscard]] std::optional<uint64_t> dimensions(std::string_view key) const;
    [[nodiscard]] std::vector<uint64_t> ids(std::string_view key) const;

private:
    struct Index {
        uint64_t dimensions = 0;
        std::map<uint64_t, std::vector<float>> vectors;
    };
    std::unordered_map<std::string, Index> indexes_;
};

}  // namespace pelmora

namespace pelmora {
// The vector index map a database holds: the one place that picks the index kind.
[[nodiscard]] std::unique_ptr<VectorIndexMap> make_vector_index_map();
}  // namespace pelmora
