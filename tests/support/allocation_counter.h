// Counts heap allocations, for tests that show a steady state allocates nothing. Using either
// counter links in replacements of every form of operator new and delete (plain, array,
// nothrow, aligned, sized), so allocator pairs stay matched under the sanitizers too.
#pragma once

#include <cstdint>

namespace halvoren::testing {

// Allocations by every thread since the process started.
[[nodiscard]] uint64_t allocations_total();
// Allocations by the calling thread.
[[nodiscard]] uint64_t allocations_on_this_thread();

// Heap bytes held now (usable sizes, all threads), and the most held since the last reset.
[[nodiscard]] int64_t heap_bytes_live();
[[nodiscard]] int64_t heap_bytes_peak();
void reset_heap_peak();

}  // namespace halvoren::testing
