// The memory index cache's place: the payload of key 1 in "__sys_memory_index", a
// "PMIDX001" record of every vector space with a CRC-32 (zlib's) of all bytes before it.
// Written only by MemoryIndex::save, read only by the memory index load; a missing,
// stale or damaged cache is never an error.
#pragma once

#include "pelmora/memory/memory_index.h"

namespace pelmora {

inline constexpr const char* kMemoryCacheTable = "__sys_memory_index";
inline constexpr char kMemoryCacheMagic[] = "PMIDX001";

// Restores the index's vector spaces from the stored cache where it can vouch for them;
// anything else is left pending for the upkeep. Never fails.
void load_memory_cache(MemoryIndex& index, const Catalog& catalog, Pager& pager);

}  // namespace pelmora
