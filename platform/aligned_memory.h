// Zero-filled aligned heap blocks, and returning freed heap memory to the OS.
#pragma once

#include <cstddef>

namespace platform {

// A zero-filled block of `size` bytes aligned to `align` (a power of two). Stops
// the program with an out-of-memory report when the memory cannot be had.
// `size` 0 gives nullptr.
[[nodiscard]] void* aligned_zeroed_alloc(size_t size, size_t align);
// Releases a block from aligned_zeroed_alloc, given the same size and alignment.
// nullptr is ignored.
void aligned_free(void* block, size_t size, size_t align);
// Hands memory freed with whole buffers back to the OS (malloc_trim).
void release_free_heap();

}  // namespace platform
