// The vector channel of the hybrid search: the query's space searched exactly, through a
// small filter's own nodes, or through the HNSW graph with a beam that widens only while
// too few admissible nodes turn up. Distances are cosine ones whatever a space records.
#include <algorithm>
#include <cmath>
#include <limits>

#include "pelmora/memory/memory_index.h"
#include "pelmora/memory/memory_lookups.h"
#include "pelmora/memory/memory_search.h"
#include "pelmora/vector/distance.h"

namespace pelmora {

namespace {

// Finds the entries most similar to a query embedding in the one vector space that matches its
// model and length. An exact scan compares the query with every admissible entry's stored vector;
// otherwise nodes come from the HNSW index, either by scoring a small filter's own nodes or by a
// graph search, and are mapped back to entry ids at the end. Doublings of the beam saturate
// instead of wrapping, so the cap still bounds them.
uint64_t sat_mul(uint64_t a, uint64_t b) {
    uint64_t r = 0;
    return __builtin_mul_overflow(a, b, &r) ? std::numeric_limits<uint64_t>::max() : r;
}

}  // namespace

DbResult<VectorCandidates> MemoryIndex::vector_channel(const MemorySearchRequest& r, const MemoryIdSet* filter,
                                                       uint64_t now) const {
    const std::vector<float>& query = *r.query_embedding;
    const std::vector<float> unit = normalize_for_space(query);
    VectorCandidates out;
    if (r.embedding_model) {
        if (auto conflict = find_space_dimension_conflict(space_registry, *r.embedding_model, query.size()))
            return std::unexpected(DbError::vector_dimension_mismatch(conflict->dims, query.size()));
    }
    const SpaceKey key{r.embedding_model, query.size()};
    auto found = spaces.find(key);
    // No such space is not an error: the result is empty and space_searched stays false.
    if (found == spaces.end()) return out;
    out.space_searched = true;
    const VectorSpace& space = found->second;
    const uint64_t limit = r.candidate_limit;

    if (r.exact_vector_scan) {
        for (const auto& [node, id] : space.documents) {
            if (filter && !filter->contains(id)) continue;
            auto e = entries.find(id);
            if (e == entries.end() || memory_entry_expired(e->second, now) || !e->second.vector) continue;
            // This path takes the vectors as given, not the normalised query, and drops
            // similarities of zero or less.
            const float s = memory_cosine_similarity(query, *e->second.vector);
            if (s > 0.0f) out.hits.emplace_back(id, s);
        }
        // Ties go to the lower id, so the cut at the limit does not depend on the map's order.
        std::sort(out.hits.begin(), out.hits.end(),
                  [](const auto& a, const auto& b) { return a.second != b.second ? a.second > b.second : a.first < b.first; });
        if (out.hits.size() > limit) out.hits.resize(limit);
        return out;
    }

    const HnswIndex& hnsw = space.hnsw;
    if (hnsw.dimension() != query.size())
        return std::unexpected(DbError::vector_dimension_mismatch(hnsw.dimension(), query.size()));
    if (!std::all_of(unit.begin(), unit.end(), [](float x) { return std::isfinite(x); }))
        return std::unexpected(DbError::constraint("Query vector components must be finite"));
    if (hnsw.empty()) return out;
    auto admissible = [&](uint64_t node) { return memory_index_contains(space.documents, entries, now, filter, node); };

    std::vector<HnswIndex::Hit> nodes;
    const uint64_t ef = hnsw.effective_ef_search();
    if (filter && filter->size() <= std::max(ef, limit)) {
        // A narrow filter is answered from its own nodes, so it never starves the result.
        nodes = hnsw.scan_candidates(unit, build_id_set(placements, key, *filter), admissible, DistanceMetric::Cosine);
        // These are distances, so the smallest comes first, unlike the similarities above.
        std::sort(nodes.begin(), nodes.end(),
                  [](const auto& a, const auto& b) { return a.second != b.second ? a.second < b.second : a.first < b.first; });
        if (nodes.size() > limit) nodes.resize(limit);
    } else {
        const auto start = hnsw.descend(unit, DistanceMetric::Cosine);
        if (!start) return out;
        const uint64_t n = hnsw.size();
        const uint64_t cap = std::min(std::max(limits.max_candidates, limit), n);
        // A filter rejects many nodes, so its beam starts four times wider. With ef 100, limit 64
        // and a cap of 1000, the beams are 400, 800 and 1000.
        uint64_t beam = std::min(sat_mul(std::max(ef, limit), filter ? 4 : 1), cap);
        const uint64_t tombs = hnsw.tombstones().size();
        // Tombstones can never be hits, so no more than the live nodes are asked for: 50 nodes
        // with 10 tombstones and a limit of 64 want 40.
        const uint64_t wanted = std::min(n > tombs ? n - tombs : 0, limit);
        const uint64_t entry[] = {*start};
        for (;;) {
            // Each pass searches afresh from the same entry point, so the earlier nodes must go or
            // they would appear twice.
            nodes.clear();
            for (const auto& hit : hnsw.search_layer(unit, entry, beam, 0, DistanceMetric::Cosine)) {
                if (nodes.size() >= limit) break;
                if (hnsw.tombstones().contains(hit.first) || !admissible(hit.first)) continue;
                nodes.push_back(hit);
            }
            // Expired or filtered entries can keep wanted out of reach; the cap then ends the loop
            // with fewer hits.
            if (nodes.size() >= wanted || beam >= cap) break;
            beam = std::min(sat_mul(beam, 2), cap);
        }
    }
    for (const auto& [node, distance] : nodes) {
        auto doc = space.documents.find(node);
        if (doc == space.documents.end()) continue;
        // A distance of 0.3 gives 0.7, and one of 1 or more gives 0 and is left out. Clamping also
        // keeps rounding from pushing a similarity above 1.
        const float s = std::min(std::max(1.0f - distance, 0.0f), 1.0f);
        if (s > 0.0f) out.hits.emplace_back(doc->second, s);
    }
    return out;
}

}  // namespace pelmora
