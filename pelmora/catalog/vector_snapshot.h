// Vector index snapshots: the stored form of each table's HNSW index in
// "__sys_vector_snapshots" (one JSON row per indexed table, keyed by stable_hash_str of the
// lower-cased name), with the fingerprint of the table's rows when it was taken.
//
// The live indexes are reached through VectorIndexMap, the engine state's map from the
// lower-cased table name to its index, so this layer does not depend on the index code.
// A snapshot that does not match its table's rows is never used: the index is rebuilt.
#pragma once

#include <cstdint>
#include <memory>
#include <functional>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pelmora/catalog/catalog.h"
#include "pelmora/json/json_reader.h"
#include "platform/aligned_memory.h"

namespace pelmora {

// The bytes of a compact stored record: tens of megabytes for a large index, written once
// just after they are sized, so they come in large blocks that fault in few pages.
using CompactRecordBytes = std::basic_string<char, std::char_traits<char>, platform::LargeBlockAllocator<char>>;

enum class DistanceMetric : uint8_t { Cosine, Euclidean, DotProduct };

struct HnswConfig {
    uint64_t m = 16;
    uint64_t m0 = 32;
    uint64_t ef_construction = 64;
    uint64_t ef_search = 32;
    bool quantize_sq8 = false;
    friend bool operator==(const HnswConfig&, const HnswConfig&) = default;
};

struct QuantizedVector8 {
    std::vector<uint8_t> quantized;
    float min_val = 0;
    float max_val = 0;
    float step = 0;
    friend bool operator==(const QuantizedVector8&, const QuantizedVector8&) = default;
};

struct HnswNode {
    uint64_t id = 0;
    std::vector<float> vector;
    uint64_t top_layer = 0;
    std::vector<std::vector<uint64_t>> layer_neighbors;
    std::optional<QuantizedVector8> quantized;
    friend bool operator==(const HnswNode&, const HnswNode&) = default;
};

struct HnswSnapshot {
    uint64_t dimensions = 0;
    DistanceMetric metric = DistanceMetric::Cosine;
    HnswConfig config;
    std::optional<uint64_t> entry_point;
    uint64_t max_level = 0;
    std::vector<HnswNode> nodes;
    std::vector<uint64_t> tombstones;
    friend bool operator==(const HnswSnapshot&, const HnswSnapshot&) = default;
};

struct VectorSnapshotRecord {
    std::string table_name;
    HnswSnapshot snapshot;
    std::optional<uint32_t> table_fingerprint;
};

inline constexpr const char* kVectorSnapshotsTable = "__sys_vector_snapshots";

// The JSON form. Saving writes the compact form (vector_snapshot_binary.h); restore reads
// both. Non-finite components are refused (Constraint) so a stored snapshot always reads back.
[[nodiscard]] DbResult<std::string> serialize_vector_snapshot_record(const VectorSnapshotRecord& record);
[[nodiscard]] json::JsonResult<VectorSnapshotRecord> deserialize_vector_snapshot_record(std::string_view payload);

// The engine state's vector index map: lower-cased table name to that table's index.
// Save and restore see it through snapshots/clear/restore/rebuild; the statement paths
// through create/insert/remove/search. Implementations own their indexes; no lock of
// their own (guarded by the engine-state lock).
struct VectorHit {
    uint64_t id = 0;
    float distance = 0;
    friend bool operator==(const VectorHit&, const VectorHit&) = default;
};

class VectorIndexMap {
public:
    virtual ~VectorIndexMap() = default;
    [[nodiscard]] virtual bool empty() const = 0;
    [[nodiscard]] virtual bool contains(std::string_view key) const = 0;
    // (lower-cased table name, snapshot of its live index), in the map's order. An index
    // kind that keeps no snapshot answers an empty list.
    [[nodiscard]] virtual std::vector<std::pair<std::string, HnswSnapshot>> snapshots() const = 0;
    // The keys of the live indexes, in the map's order, and the snapshot of one of them
    // (none when absent or when the kind keeps no snapshot). Saving takes one snapshot at a
    // time, and only of the indexes that changed.
    [[nodiscard]] virtual std::vector<std::string> keys() const;
    [[nodiscard]] virtual std::optional<HnswSnapshot> snapshot(std::string_view key) const;
    // The compact stored form (vector_snapshot_binary.h) of one index's record, its
    // fingerprint asked of `fingerprint`; none when absent or when the kind keeps no
    // snapshot. This default encodes snapshot(key).
    [[nodiscard]] virtual std::optional<DbResult<CompactRecordBytes>> compact_record(
        const std::string& key, const std::function<DbResult<uint32_t>()>& fingerprint) const;
    virtual void clear() = 0;
    // False when the snapshot cannot be the index (damaged); the table is then rebuilt
    // from its rows.
    [[nodiscard]] virtual bool restore(std::string key, HnswSnapshot snapshot) = 0;
    // A stored record read into an index of this map's kind, held until restore knows
    // whether its table still matches.
    struct Staged {
        virtual ~Staged() = default;
        // True when the stored record left its vectors to the table's rows: restore then
        // hands take_row_vector each row's vector (of the table's first vector column)
        // before restore_staged, which refuses an index that did not get them all.
        [[nodiscard]] virtual bool awaits_row_vectors() const { return false; }
        virtual void take_row_vector(uint64_t /*row_id*/, std::span<const float> /*vector*/) {}
    };
    // The compact stored form (vector_snapshot_binary.h) read into a staged index, its
    // other fields into `record` (whose node list stays empty); none when it does not
    // decode. This default stages the snapshot itself.
    [[nodiscard]] virtual std::unique_ptr<Staged> stage_compact(std::string_view payload,
                                                                VectorSnapshotRecord& record);
    // Puts a staged index in the map: false, as restore, when it cannot be the index.
    [[nodiscard]] virtual bool restore_staged(std::string key, std::unique_ptr<Staged> staged);
    // A new index (the dimension, Cosine, default configuration) holding these vectors;
    // restore has already checked their lengths and components.
    [[nodiscard]] virtual DbResult<void> rebuild(std::string key, uint64_t dimensions,
                                                 std::vector<std::pair<uint64_t, std::vector<float>>> vectors) = 0;

    // A new empty index (Cosine, default configuration), replacing any under the key.
    virtual void create(std::string key, uint64_t dimensions) = 0;
    virtual void erase(std::string_view key) = 0;
    // Moves the index under a new key (replacing any there); nothing when absent.
    virtual void rename(std::string_view key, std::string new_key) = 0;
    // Inserts or replaces `id`: VectorDimensionMismatch for another length, Constraint
    // "Vector components must be finite". No index under the key: nothing happens.
    [[nodiscard]] virtual DbResult<void> insert(std::string_view key, uint64_t id, std::vector<float> vector) = 0;
    virtual void remove(std::string_view key, uint64_t id) = 0;
    // Up to k hits, nearest first (ties by id); `allowed` limits the ids. Another length
    // is VectorDimensionMismatch, a non-finite component Constraint "Query vector
    // components must be finite"; k 0, an empty or a missing index give no hits.
    [[nodiscard]] virtual DbResult<std::vector<VectorHit>> search(std::string_view key, std::span<const float> query,
                                                                  uint64_t k,
                                                                  const std::vector<uint64_t>* allowed) const = 0;
    // Every index that holds removed nodes is rebuilt from its live ones (VACUUM).
    [[nodiscard]] virtual DbResult<void> rebuild_tombstoned() = 0;

    // Keys whose index differs from its stored snapshot: changed, built or rebuilt since it
    // was restored or last saved. Saving writes only these, so a session that changed no
    // index writes nothing at close.
    [[nodiscard]] bool changed(std::string_view key) const { return changed_.find(key) != changed_.end(); }
    [[nodiscard]] bool any_changed() const { return !changed_.empty(); }
    void mark_saved() { changed_.clear(); }

protected:
    void note_change(std::string_view key) { changed_.emplace(key); }

private:
    std::set<std::string, std::less<>> changed_;
};

// CRC-32 over every (u64 key little-endian, payload) of the table's tree in key order.
[[nodiscard]] DbResult<uint32_t> table_fingerprint(const Catalog& catalog, CatalogStorage& store,
                                                   std::string_view table);
[[nodiscard]] DbResult<void> save_vector_snapshot(Catalog& catalog, CatalogStorage& store,
                                                  const VectorIndexMap& indexes);
[[nodiscard]] DbResult<void> restore_vector_snapshots(const Catalog& catalog, CatalogStorage& store,
                                                      VectorIndexMap& indexes);

}  // namespace pelmora
