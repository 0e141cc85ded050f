/*
 * Reads the maps its callers pass in and changes none of them: a scan over registered spaces, a
 * step from memory ids to node ids, and a step back from a node id to a live entry. A missing key
 * is an ordinary negative answer. The remaining functions build constraint errors with fixed
 * texts.
 */
#include "pelmora/memory/memory_lookups.h"

namespace pelmora {

std::optional<SpaceKey> find_space_dimension_conflict(
    const std::unordered_map<SpaceKey, uint64_t, MemoryKeyHash>& space_registry, std::string_view model,
    uint64_t dims) {
    for (const auto& [key, count] : space_registry) {
        // The scan follows hash order, so with conflicts at several lengths which key comes back
        // is unspecified. Asking for 384 when the model is registered at 768 returns the 768 key.
        if (key.model && *key.model == model && key.dims != dims) return key;
    }
    return std::nullopt;
}

HnswIdSet build_id_set(const MemoryMap<uint64_t, std::pair<SpaceKey, uint64_t>>& placements,
                       const SpaceKey& space, const MemoryIdSet& memory_ids) {
    HnswIdSet nodes;
    nodes.reserve(memory_ids.size());
    for (uint64_t id : memory_ids) {
        auto it = placements.find(id);
        if (it != placements.end() && it->second.first == space) nodes.insert(it->second.second);
    }
    return nodes;
}

bool memory_index_contains(const MemoryMap<uint64_t, uint64_t>& documents,
                           const MemoryMap<uint64_t, MemoryEntry>& entries, uint64_t now,
                           const MemoryIdSet* filter, uint64_t node_id) {
    auto doc = documents.find(node_id);
    if (doc == documents.end()) return false;
    auto entry = entries.find(doc->second);
    if (entry == entries.end() || memory_entry_expired(entry->second, now)) return false;
    // The filter holds memory ids, not node ids. Null admits every live entry, an empty set none.
    return filter == nullptr || filter->contains(doc->second);
}

DbError invalid_rrf_error() { return DbError::constraint("Invalid RRF constant or minimum score"); }
DbError memory_expiry_overflow_error() { return DbError::constraint("Memory expiry overflows Unix seconds"); }
DbError memory_revision_overflow_error() { return DbError::constraint("Memory revision overflow"); }
DbError memory_node_space_exhausted_error() { return DbError::constraint("Memory index node space exhausted"); }

}  // namespace pelmora
