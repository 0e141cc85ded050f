// The cost of a commit's flush on this disk, apart from any database: a log file that grows
// with every commit (as ours does, a checkpoint leaving it 32 bytes long) against one
// rewritten in place within its current length, with one and two 4 KiB frames a commit.
#pragma once

#include <cstdint>
#include <string>

namespace storage_bench {

// Writes and flushes `commits` commits per case in `dir` (file flush_cost.log, emptied
// afterwards), `rounds` rounds of alternating cases, and prints each case's times.
[[nodiscard]] bool run_flush_cost(const std::string& dir, uint64_t commits, int rounds);

}  // namespace storage_bench
