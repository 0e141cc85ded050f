// The row steps of the memory index load.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "pelmora/memory/memory_index.h"
#include "pelmora/memory/memory_text_cache.h"

namespace pelmora {

// One "__sys_memory" row on its way into the index. The entry and its record are made in
// place (emplace), never assigned, so that their texts stay in the arena they were made in.
struct LoadedRow {
    uint64_t key = 0;
    DbResult<void> status;  // the row's failure, if any
    std::optional<MemoryEntry> entry;
    std::optional<KeyRecord> record;
    bool vouched = false;      // the text cache holds this content's tokenisation
    uint64_t fingerprint = 0;  // memory_record_hash of an entry with a vector, when the load asks for it
};

// The half of a row's load that any thread may do, changing nothing but `row`: decodes the
// row, requires its key to be the entry's id ("Memory record key {} does not match payload
// ID {}") and its content to match its content_hash ("Memory record {} content does not
// match its content_hash"), and completes and checks the entry as far as its own fields go
// (MemoryIndex::prepare_loaded_entry). A content the text cache vouches for keeps its stored
// tokenisation and needs no hash check: it was checked when the cache was written. The
// entry's texts and vector, and its record's, come from `arena`. The fingerprint is left
// to the caller, who hashes a batch of rows at once (memory_record_hashes).
void prepare_memory_row(const MemoryIndex& index, const MemoryTextCache& text, uint64_t key,
                        std::span<const uint8_t> payload, LoadedRow& row,
                        MemoryArenaPtr arena = std::pmr::get_default_resource());

// The other half, rows in ascending key order: adds a prepared row's entry
// (MemoryIndex::add_prepared_entry, its external key from `arena`, its keys to `keys`) and
// takes its stored tokenisation. Fails with the row's own failure or the index's refusal.
[[nodiscard]] DbResult<void> add_memory_row(MemoryIndex& index, MemoryTextCache& text, LoadedRow& row,
                                            LoadedKeys& keys, MemoryArenaPtr arena = std::pmr::get_default_resource());

}  // namespace pelmora
