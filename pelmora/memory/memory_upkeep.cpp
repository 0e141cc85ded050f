// Vector-space upkeep: the pending entries' vectors are withdrawn and placed again.
//
// Node ids are local to a space and never reused; a withdrawn node stays in the graph as
// a tombstone (a waypoint for searches) until the space is rebuilt, which happens once its
// tombstones exceed a quarter of its live nodes plus 64.
#include <algorithm>
#include <limits>

#include "pelmora/memory/memory_index.h"
#include "pelmora/memory/memory_lookups.h"

namespace pelmora {

namespace {

constexpr uint64_t kU64Max = std::numeric_limits<uint64_t>::max();
constexpr uint64_t kSpaceLevelSeed = 20261016;

}  // namespace

DbResult<void> MemoryIndex::refresh_spaces() {
    if (auto r = sync_key_indexes(); !r) return r;
    std::vector<uint64_t> ids(pending.begin(), pending.end());
    std::sort(ids.begin(), ids.end());
    for (uint64_t id : ids) {
        if (auto p = placements.find(id); p != placements.end()) {
            if (auto s = spaces.find(p->second.first); s != spaces.end()) {
                const uint64_t node = p->second.second;
                if (s->second.hnsw.contains(node)) s->second.hnsw.tombstones().insert(node);
                s->second.documents.erase(node);
            }
            placements.erase(p);
        }
        auto e = entries.find(id);
        if (e != entries.end() && e->second.vector) {
            const MemoryVector& v = *e->second.vector;
            SpaceKey key{e->second.embedding_model, v.size()};
            auto s = spaces.find(key);
            if (s == spaces.end()) {
                const HnswConfig config{limits.hnsw_m, 2 * limits.hnsw_m, limits.ef_construction, limits.ef_search,
                                        false};
                s = spaces
                        .emplace(key, VectorSpace{HnswIndex::with_config(v.size(), DistanceMetric::Cosine, config,
                                                                         kSpaceLevelSeed),
                                                  {}, 1})
                        .first;
            }
            VectorSpace& space = s->second;
            if (space.next_node == kU64Max) return std::unexpected(memory_node_space_exhausted_error());
            const uint64_t node = space.next_node++;
            if (auto r = space.hnsw.insert(node, normalize_for_space(v)); !r) return r;
            space.documents.emplace(node, id);
            placements.insert_or_assign(id, std::make_pair(std::move(key), node));
        }
        pending.erase(id);
    }
    std::erase_if(spaces, [](const auto& kv) { return kv.second.documents.empty(); });
    for (auto& [key, space] : spaces) {
        if (space.hnsw.tombstones().size() > space.documents.size() / 4 + 64) {
            if (auto r = space.hnsw.rebuild(); !r) return std::unexpected(r.error());
        }
    }
    return {};
}

}  // namespace pelmora
