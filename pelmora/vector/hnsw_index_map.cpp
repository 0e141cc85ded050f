/*
 * Keeps one nearest-neighbour index per string key and moves indexes between live use and their
 * stored forms. Row changes and searches look the index up by key and pass through to it, always
 * under cosine distance, and an unknown key counts as nothing to do instead of an error. Loading a
 * compact record takes up to three steps in order: stage it, hand over the table's row vectors if
 * it awaits them, then restore it, which is when it enters the map. Edits to the map or its
 * indexes are reported through note_change, while the restore paths report none.
 */
#include "pelmora/vector/hnsw_index_map.h"

#include <algorithm>
#include <optional>
#include <vector>

#include "pelmora/catalog/vector_snapshot_binary.h"

namespace pelmora {

std::vector<std::pair<std::string, HnswSnapshot>> HnswIndexMap::snapshots() const {
    std::vector<std::pair<std::string, HnswSnapshot>> out;
    out.reserve(indexes_.size());
    for (const auto& [key, index] : indexes_) out.emplace_back(key, index.snapshot());
    return out;
}

std::vector<std::string> HnswIndexMap::keys() const {
    std::vector<std::string> out;
    out.reserve(indexes_.size());
    for (const auto& [key, index] : indexes_) out.push_back(key);
    return out;
}

std::optional<HnswSnapshot> HnswIndexMap::snapshot(std::string_view key) const {
    const HnswIndex* index = find(key);
    if (index == nullptr) return std::nullopt;
    return index->snapshot();
}

// Gives none when the key has no index, otherwise the record or an error. The fingerprint callback
// runs only once the index is found, so an absent key costs no call.
std::optional<DbResult<CompactRecordBytes>> HnswIndexMap::compact_record(
    const std::string& key, const std::function<DbResult<uint32_t>()>& fingerprint) const {
    const HnswIndex* index = find(key);
    if (index == nullptr) return std::nullopt;
    auto fp = fingerprint();
    if (!fp) return std::unexpected(fp.error());
    return index->compact(key, *fp);
}

// A refused snapshot leaves the index already held under the key in place.
bool HnswIndexMap::restore(std::string key, HnswSnapshot snapshot) {
    auto index = HnswIndex::from_snapshot(std::move(snapshot));
    if (!index) return false;
    indexes_.insert_or_assign(std::move(key), std::move(*index));
    return true;
}

namespace {
// Holds an index outside the map until it is complete. Without a head it is ready at once; with
// one, its slots still wait for their rows' vectors.
struct StagedIndex final : VectorIndexMap::Staged {
    explicit StagedIndex(HnswIndex i) : index(std::move(i)) {}
    HnswIndex index;
    // A record whose vectors are the rows': its head (tombstones, entry point) for the
    // finish, and which slots have their vector.
    std::optional<HnswSnapshot> head;
    std::vector<bool> filled;
    // Counts distinct filled slots, so finish can compare one number with the node count.
    size_t filled_count = 0;

    [[nodiscard]] bool awaits_row_vectors() const override { return head.has_value(); }
    // A repeated row overwrites the slot's vector but counts once: with three nodes, rows 1, 2, 2
    // leave the count at 2 and finish refuses. Rows that match no node, or have the wrong length,
    // are ignored.
    void take_row_vector(uint64_t row_id, std::span<const float> vector) override {
        if (!head) return;
        const auto slot = index.fill_vector(row_id, vector);
        if (!slot || filled[*slot]) return;
        filled[*slot] = true;
        ++filled_count;
    }
    // The index once every node has its row's vector (each finite); none otherwise.
    [[nodiscard]] bool finish() {
        if (!head) return true;
        if (filled_count != index.size()) return false;
        // The vectors already sit in their slots, so the fill callback writes nothing; the call is
        // still needed for the vector checks, tombstones and entry point.
        return index.fill_columns(*head, [](uint32_t, float*) {}).has_value();
    }
};
}  // namespace

std::unique_ptr<VectorIndexMap::Staged> HnswIndexMap::stage_compact(std::string_view payload,
                                                                    VectorSnapshotRecord& record) {
    auto index = HnswIndex::from_compact(payload, record);
    if (index) {
        auto staged = std::make_unique<StagedIndex>(std::move(*index));
        if (is_row_vectors_snapshot(payload)) {
            staged->head = record.snapshot;
            // Sized from the staged index, because the local one has been moved from.
            staged->filled.assign(staged->index.size(), false);
        }
        return staged;
    }
    // A record that leaves its vectors to the rows has no snapshot form to fall back on.
    if (is_row_vectors_snapshot(payload)) return nullptr;
    // Refused: the record as a snapshot, when it decodes as one, so that restore treats it
    // as it treats any snapshot it cannot take.
    record = {};
    return VectorIndexMap::stage_compact(payload, record);
}

// A staged object of another type goes to the base class. If finish fails, the map keeps what it
// had under the key.
bool HnswIndexMap::restore_staged(std::string key, std::unique_ptr<Staged> staged) {
    auto* s = dynamic_cast<StagedIndex*>(staged.get());
    if (s == nullptr) return VectorIndexMap::restore_staged(std::move(key), std::move(staged));
    if (!s->finish()) return false;
    indexes_.insert_or_assign(std::move(key), std::move(s->index));
    return true;
}

// Builds aside and swaps in at the end, so a refused vector leaves the old index and reports no
// change. An id given twice keeps its last vector.
DbResult<void> HnswIndexMap::rebuild(std::string key, uint64_t dimensions,
                                     std::vector<std::pair<uint64_t, std::vector<float>>> vectors) {
    HnswIndex index(dimensions, DistanceMetric::Cosine);
    for (const auto& [id, v] : vectors) {
        if (auto r = index.insert(id, v); !r) return r;
    }
    note_change(key);
    indexes_.insert_or_assign(std::move(key), std::move(index));
    return {};
}

void HnswIndexMap::create(std::string key, uint64_t dimensions) {
    note_change(key);
    indexes_.insert_or_assign(std::move(key), HnswIndex(dimensions, DistanceMetric::Cosine));
}

void HnswIndexMap::erase(std::string_view key) {
    if (auto it = indexes_.find(key); it != indexes_.end()) indexes_.erase(it);
    note_change(key);
}

void HnswIndexMap::rename(std::string_view key, std::string new_key) {
    auto it = indexes_.find(key);
    if (it == indexes_.end()) return;
    // Moved out before the erase, which would destroy it. An index already under the new key is
    // replaced.
    HnswIndex index = std::move(it->second);
    indexes_.erase(it);
    note_change(key);
    note_change(new_key);
    indexes_.insert_or_assign(std::move(new_key), std::move(index));
}

DbResult<void> HnswIndexMap::insert(std::string_view key, uint64_t id, std::vector<float> vector) {
    HnswIndex* index = find(key);
    if (index == nullptr) return {};
    // Noted before the insert, so a refused vector still marks the key as changed.
    note_change(key);
    return index->insert(id, vector);
}

void HnswIndexMap::remove(std::string_view key, uint64_t id) {
    if (HnswIndex* index = find(key)) {
        note_change(key);
        (void)hnsw_remove_node(*index, id);
    }
}

DbResult<std::vector<VectorHit>> HnswIndexMap::search(std::string_view key, std::span<const float> query, uint64_t k,
                                                      const std::vector<uint64_t>* allowed) const {
    const HnswIndex* index = find(key);
    if (index == nullptr) return std::vector<VectorHit>{};
    HnswIdSet only;
    if (allowed) only.insert(allowed->begin(), allowed->end());
    // An empty allowed list differs from a null one: it still passes a set, which admits no id.
    auto hits = index->search(query, k, DistanceMetric::Cosine, allowed ? &only : nullptr);
    if (!hits) return std::unexpected(hits.error());
    std::vector<VectorHit> out;
    out.reserve(hits->size());
    for (const auto& [id, distance] : *hits) out.push_back({id, distance});
    // Equal distances are ordered by ascending id, so hits (9, 0.2), (4, 0.2), (7, 0.1) come out
    // as 7, 4, 9. This orders only the hits the index already chose.
    std::stable_sort(out.begin(), out.end(), [](const VectorHit& a, const VectorHit& b) {
        return a.distance < b.distance || (a.distance == b.distance && a.id < b.id);
    });
    return out;
}

// Stops at the first failure: indexes rebuilt before it stay rebuilt, and the failing one keeps
// its nodes and tombstones.
DbResult<void> HnswIndexMap::rebuild_tombstoned() {
    for (auto& [key, index] : indexes_) {
        if (index.tombstones().empty()) continue;
        note_change(key);
        if (auto r = index.rebuild(); !r) return std::unexpected(r.error());
    }
    return {};
}

// The pointer is borrowed from the map and must not be used after the key is erased or renamed.
HnswIndex* HnswIndexMap::find(std::string_view key) {
    auto it = indexes_.find(key);
    return it == indexes_.end() ? nullptr : &it->second;
}

const HnswIndex* HnswIndexMap::find(std::string_view key) const {
    auto it = indexes_.find(key);
    return it == indexes_.end() ? nullptr : &it->second;
}

}  // namespace pelmora
