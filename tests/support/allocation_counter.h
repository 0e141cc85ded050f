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

}  // namespace halvoren::testing
