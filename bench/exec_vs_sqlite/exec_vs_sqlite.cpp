// Statement throughput of the database handle against SQLite given the same SQL text.
//
// Each case runs its statement count on both sides in alternating rounds (ours, then
// SQLite's, ten rounds), so both see the same machine load; it prints statements per
// second for each side and our rate divided by SQLite's. Later cases join as the
// executors that serve them arrive.
//
//   exec_vs_sqlite [statements per side, default 1000000] [rows of the SELECT table and of the
//   JOIN case's orders, default 1000000]
#include <sqlite3.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>

#include "insert_case.h"
#include "join_case.h"
#include "params_insert_case.h"
#include "pelmora/pelmora.h"
#include "select_cases.h"
#include "tests/support/temp_dir.h"

namespace {

using Clock = std::chrono::steady_clock;

struct Side {
    double seconds = 0;
    uint64_t statements = 0;
    [[nodiscard]] double rate() const { return seconds > 0 ? statements / seconds : 0; }
};

// Runs `ours` and `theirs` `total` times each, in ten alternating rounds; false on a failure.
bool interleave(uint64_t total, const std::function<bool()>& ours, const std::function<bool()>& theirs, Side& a,
                Side& b) {
    constexpr int kRounds = 10;
    for (int round = 0; round < kRounds; ++round) {
        const uint64_t n = total / kRounds + (round < static_cast<int>(total % kRounds) ? 1 : 0);
        for (int side = 0; side < 2; ++side) {
            const auto& fn = side == 0 ? ours : theirs;
            Side& s = side == 0 ? a : b;
            const auto t0 = Clock::now();
            for (uint64_t i = 0; i < n; ++i)
                if (!fn()) return false;
            s.seconds += std::chrono::duration<double>(Clock::now() - t0).count();
            s.statements += n;
        }
    }
    return true;
}

void report(const char* name, const Side& ours, const Side& theirs) {
    std::printf("%-36s pelmora %12.0f stmt/s   sqlite %12.0f stmt/s   ratio %.2fx\n", name, ours.rate(),
                theirs.rate(), theirs.rate() > 0 ? ours.rate() / theirs.rate() : 0.0);
}

}  // namespace

int main(int argc, char** argv) {
    const uint64_t total = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1'000'000;
    halvoren::testing::TempDir dir;
    auto db = pelmora::Database::open(dir.file("bench.pelmo"));
    if (!db) {
        std::fprintf(stderr, "open: %s\n", db.error().message().c_str());
        return 1;
    }
    sqlite3* lite = nullptr;
    if (sqlite3_open((dir.path() + "/bench.sqlite").c_str(), &lite) != SQLITE_OK) {
        std::fprintf(stderr, "sqlite3_open failed\n");
        return 1;
    }

    {
        const char* sql = "PRAGMA foreign_keys";
        Side ours, theirs;
        const bool ok = interleave(
            total,
            [&] {
                auto rows = db->query(sql);
                return rows && rows->size() == 1;
            },
            [&] { return sqlite3_exec(lite, sql, nullptr, nullptr, nullptr) == SQLITE_OK; }, ours, theirs);
        if (!ok) {
            std::fprintf(stderr, "PRAGMA foreign_keys failed\n");
            return 1;
        }
        report("query(\"PRAGMA foreign_keys\")", ours, theirs);
    }
    sqlite3_close(lite);
    if (!exec_bench::run_insert_case(total, dir.path())) {
        std::fprintf(stderr, "INSERT case failed\n");
        return 1;
    }
    if (!exec_bench::run_params_insert_case(total, dir.path())) {
        std::fprintf(stderr, "parameterised INSERT case failed\n");
        return 1;
    }
    // SELECT cases over a table of this many rows.
    const uint64_t select_rows = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 1'000'000;
    if (!exec_bench::run_select_cases(select_rows, dir.path())) {
        std::fprintf(stderr, "SELECT cases failed\n");
        return 1;
    }
    // The JOIN case: this many orders over a tenth as many customers.
    if (!exec_bench::run_join_case(select_rows, dir.path())) {
        std::fprintf(stderr, "JOIN case failed\n");
        return 1;
    }
    return 0;
}
