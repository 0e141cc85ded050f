// Small look-ups over the memory index's maps, used while admitting entries and while
// searching, and the fixed error values of the memory index. None of them fails.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <unordered_map>

#include "pelmora/error/db_error.h"
#include "pelmora/memory/memory_index.h"

namespace pelmora {

// The first registered space of the same model (byte-equal) with another length; spaces
// without a model never conflict.
[[nodiscard]] std::optional<SpaceKey> find_space_dimension_conflict(
    const std::unordered_map<SpaceKey, uint64_t, MemoryKeyHash>& space_registry, std::string_view model,
    uint64_t dims);

// The node ids at which the given memories are placed in `space`; memories placed
// elsewhere or not at all contribute nothing.
[[nodiscard]] HnswIdSet build_id_set(const MemoryMap<uint64_t, std::pair<SpaceKey, uint64_t>>& placements,
                                     const SpaceKey& space, const MemoryIdSet& memory_ids);

// True when `documents` maps the node to an entry that exists, has not expired at `now`
// (expires_at absent or later) and, with a filter, is in it.
[[nodiscard]] bool memory_index_contains(const MemoryMap<uint64_t, uint64_t>& documents,
                                         const MemoryMap<uint64_t, MemoryEntry>& entries, uint64_t now,
                                         const MemoryIdSet* filter, uint64_t node_id);

[[nodiscard]] inline bool memory_entry_expired(const MemoryEntry& e, uint64_t now) {
    return e.expires_at && *e.expires_at <= now;
}

// Cosine similarity of two raw vectors in double precision, clamped to [0, 1]: 0 when the
// lengths differ, either is empty, or the norms' product is not above 1e-8.
[[nodiscard]] float memory_cosine_similarity(std::span<const float> query, std::span<const float> vector);

[[nodiscard]] DbError invalid_rrf_error();
[[nodiscard]] DbError memory_expiry_overflow_error();
[[nodiscard]] DbError memory_revision_overflow_error();
[[nodiscard]] DbError memory_node_space_exhausted_error();

}  // namespace pelmora
