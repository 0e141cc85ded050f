// The row callback of the memory index load.
#pragma once

#include <cstdint>
#include <span>

#include "pelmora/memory/memory_index.h"
#include "pelmora/memory/memory_text_cache.h"

namespace pelmora {

// Decodes one "__sys_memory" row, requires its key to be the entry's id ("Memory record key
// {} does not match payload ID {}") and its content to match its content_hash ("Memory
// record {} content does not match its content_hash"), and adds the entry. A content the
// text cache vouches for keeps its stored tokenisation and needs no hash check: it was
// checked when the cache was written.
[[nodiscard]] DbResult<void> memory_load_entry_cb(MemoryIndex& index, MemoryTextCache& text, uint64_t key,
                                                  std::span<const uint8_t> payload);

}  // namespace pelmora
