// The storage sequence run by each side of storage_vs_sqlite: the same statements, values and
// order on PelmoraDB and on SQLite (WAL mode, synchronous=FULL, 1024 cache pages). The
// statements that return rows also give a check figure (a count, or a sum over the rows), which
// both sides of a round must agree on.
#pragma once

#include <array>
#include <cstdint>
#include <string>

namespace storage_bench {

enum Step : int {
    kInsertAscending,
    kInsertShuffled,
    kAutocommitInserts,
    kPointLookups,
    kScanSum,
    kScanCountLength,
    kUpdateNoIndex,
    kDeleteNoIndex,
    kCreateIndex,
    kIndexedLookups,
    kUpdateIndexed,
    kDeleteIndexed,
    kOrderByLimit,
    kLikeCount,
    kUpdateExpression,
    kJoin,
    kCorrelatedCount,
    kUpdateExpressionIndexed,
    kUpdateKeyIn,
    kUpdateKeyOr,
    kUpdateIndexedIn,
    kStepCount,
};

// What one side's run measured.
struct SideResult {
    std::array<double, kStepCount> seconds{};
    std::array<uint64_t, kStepCount> rows{};
    std::array<uint64_t, kStepCount> peak_after_kib{};  // peak resident memory after each step
    std::array<uint64_t, kStepCount> step_hwm_kib{};    // each step's own peak (VmHWM reset before it)
    std::array<int64_t, kStepCount> check{};            // what a row-returning step gave
    std::array<double, kStepCount> user_seconds{}, system_seconds{};  // the step's CPU time
    uint64_t peak_rss_kib = 0;                           // getrusage's maximum resident set
    uint64_t hwm_kib = 0;                                // VmHWM of /proc/self/status
    uint64_t file_bytes = 0;  // database file plus its log after close
    bool ok = false;
};

struct Sizes {
    uint64_t rows = 1'000'000;         // rows of the two big tables and point lookups
    uint64_t autocommit = 10'000;      // durable single-row transactions
    uint64_t indexed_lookups = 100'000;
    uint64_t updated = 100'000;
    uint64_t join_left = 100'000;  // rows of the join's two tables
    uint64_t join_right = 10'000;
    uint64_t listed_updates = 2'000;  // UPDATE statements naming two rows each
    // Profile runs only: perf's control descriptor (perf record -D -1 --control fd:N), told
    // to enable around step `profiled` alone.
    int perf_control_fd = -1;
    int profiled = -1;
};

[[nodiscard]] SideResult run_pelmora(const std::string& dir, const Sizes& sizes);
[[nodiscard]] SideResult run_sqlite(const std::string& dir, const Sizes& sizes);

// Only the autocommit step on one side ("pelmora" or "sqlite"), in this process, for counting
// its system calls (strace -c -f), after `rows` rows went into another table of the file in
// one transaction, in shuffled key order; returns the seconds the commits took, or a negative value.
[[nodiscard]] double run_commits_only(const std::string& side, const std::string& dir, uint64_t commits,
                                      uint64_t rows = 0);

// The 100-byte text of row i, unique per i.
void row_text(uint64_t i, char (&out)[101]);

}  // namespace storage_bench
