/*
 * Keeps one set of vectors per key and answers searches by measuring the cosine distance to each
 * stored vector. Writers check dimension and finiteness where they take rows in, so search can
 * compare a checked query with them directly. An absent key is not an error for insert, remove or
 * search. The factory at the end returns an HnswIndexMap instead of this map.
 */
#include "pelmora/state/exact_vector_index.h"

#include "pelmora/vector/hnsw_index_map.h"

#include "pelmora/vector/distance.h"

#include <algorithm>
#include <cmath>
#include <unordered_set>

namespace pelmora {

namespace {

// True for an empty span. NaN has to stay out because a NaN distance compares false with
// everything, which breaks the ordering the sort in search relies on.
bool all_finite(std::span<const float> v) {
    return std::all_of(v.begin(), v.end(), [](float x) { return std::isfinite(x); });
}

}  // namespace

bool ExactVectorIndexMap::contains(std::string_view key) const { return indexes_.contains(std::string(key)); }

bool ExactVectorIndexMap::restore(std::string key, HnswSnapshot snapshot) {
    Index idx;
    idx.dimensions = snapshot.dimensions;
    // Tombstoned nodes are dropped here for good, since this map has no deleted state: nodes 1, 2,
    // 3 with tombstone 2 leave 1 and 3.
    std::unordered_set<uint64_t> gone(snapshot.tombstones.begin(), snapshot.tombstones.end());
    for (auto& n : snapshot.nodes) {
        if (!gone.contains(n.id)) idx.vectors[n.id] = std::move(n.vector);
    }
    indexes_[std::move(key)] = std::move(idx);
    return true;
}

DbResult<void> ExactVectorIndexMap::rebuild(std::string key, uint64_t dimensions,
                                            std::vector<std::pair<uint64_t, std::vector<float>>> vectors) {
    // Filled aside and stored only at the end, so a bad vector halfway leaves the index already
    // under the key untouched. When an id comes twice, the later vector wins.
    Index idx;
    idx.dimensions = dimensions;
    for (auto& [id, v] : vectors) {
        if (v.size() != dimensions) return std::unexpected(DbError::vector_dimension_mismatch(dimensions, v.size()));
        if (!all_finite(v)) return std::unexpected(DbError::constraint("Vector components must be finite"));
        idx.vectors[id] = std::move(v);
    }
    indexes_[std::move(key)] = std::move(idx);
    return {};
}

void ExactVectorIndexMap::create(std::string key, uint64_t dimensions) {
    // An index already under this key is replaced by an empty one.
    indexes_[std::move(key)] = Index{dimensions, {}};
}

void ExactVectorIndexMap::erase(std::string_view key) { indexes_.erase(std::string(key)); }

void ExactVectorIndexMap::rename(std::string_view key, std::string new_key) {
    auto it = indexes_.find(std::string(key));
    if (it == indexes_.end() || it->first == new_key) return;
    // Moved out before the erase destroys it. The erase comes before the insertion under the new
    // key, which may rehash the map and invalidate the iterator. An index already held under the
    // new key is overwritten.
    Index idx = std::move(it->second);
    indexes_.erase(it);
    indexes_[std::move(new_key)] = std::move(idx);
}

DbResult<void> ExactVectorIndexMap::insert(std::string_view key, uint64_t id, std::vector<float> vector) {
    auto it = indexes_.find(std::string(key));
    // Without an index under the key there is nothing to keep in step, so this counts as success.
    if (it == indexes_.end()) return {};
    Index& idx = it->second;
    if (vector.size() != idx.dimensions)
        return std::unexpected(DbError::vector_dimension_mismatch(idx.dimensions, vector.size()));
    if (!all_finite(vector)) return std::unexpected(DbError::constraint("Vector components must be finite"));
    // An id already present gets the new vector, so an update needs no remove first.
    idx.vectors[id] = std::move(vector);
    return {};
}

void ExactVectorIndexMap::remove(std::string_view key, uint64_t id) {
    auto it = indexes_.find(std::string(key));
    if (it != indexes_.end()) it->second.vectors.erase(id);
}

DbResult<std::vector<VectorHit>> ExactVectorIndexMap::search(std::string_view key, std::span<const float> query,
                                                             uint64_t k, const std::vector<uint64_t>* allowed) const {
    auto it = indexes_.find(std::string(key));
    if (it == indexes_.end()) return std::vector<VectorHit>{};
    const Index& idx = it->second;
    if (query.size() != idx.dimensions)
        return std::unexpected(DbError::vector_dimension_mismatch(idx.dimensions, query.size()));
    if (!all_finite(query)) return std::unexpected(DbError::constraint("Query vector components must be finite"));
    std::vector<VectorHit> hits;
    // Comes after the checks, so a malformed query fails even when no hits are asked for.
    if (k == 0) return hits;
    std::unordered_set<uint64_t> only;
    // A null list means no filter, while an empty list lets nothing through. The set makes each
    // test below a hash look-up instead of a walk over the list.
    if (allowed) only.insert(allowed->begin(), allowed->end());
    for (const auto& [id, v] : idx.vectors) {
        if (allowed && !only.contains(id)) continue;
        hits.push_back({id, cosine_distance(query, v)});
    }
    // Ids ascend already (ordered map), so a stable sort keeps ties in id order.
    std::stable_sort(hits.begin(), hits.end(), [](const VectorHit& a, const VectorHit& b) {
        return a.distance < b.distance;
    });
    // k is an upper bound: 5 hits with k 3 are cut to the nearest 3, and 2 hits with k 10 stay 2.
    if (hits.size() > k) hits.resize(k);
    return hits;
}

std::optional<uint64_t> ExactVectorIndexMap::dimensions(std::string_view key) const {
    auto it = indexes_.find(std::string(key));
    if (it == indexes_.end()) return std::nullopt;
    return it->second.dimensions;
}

// Ids come out ascending, the order of the map. An absent index and an empty one both give an
// empty list; dimensions tells them apart.
std::vector<uint64_t> ExactVectorIndexMap::ids(std::string_view key) const {
    std::vector<uint64_t> out;
    auto it = indexes_.find(std::string(key));
    if (it != indexes_.end())
        for (const auto& [id, v] : it->second.vectors) out.push_back(id);
    return out;
}

}  // namespace pelmora

namespace pelmora {
// The row writers keep the index in step with every row, so the database holds the HNSW
// index, whose snapshots make reopening cheap.
std::unique_ptr<VectorIndexMap> make_vector_index_map() { return std::make_unique<HnswIndexMap>(); }
}  // namespace pelmora
