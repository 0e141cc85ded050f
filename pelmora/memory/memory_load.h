// The row callback of the memory index load.
#pragma once

#include <cstdint>
#include <span>

#include "pelmora/memory/memory_index.h"

namespace pelmora {

// Decodes one "__sys_memory" row, requires its key to be the entry's id ("Memory record
// key {} does not match payload ID {}") and adds the entry; answers go on.
[[nodiscard]] DbResult<bool> memory_load_entry_cb(MemoryIndex& index, uint64_t key, std::span<const uint8_t> payload);

}  // namespace pelmora
