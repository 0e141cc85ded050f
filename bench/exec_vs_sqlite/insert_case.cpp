/*
 * Times single-row INSERT texts on both engines, each into its own items table inside one
 * transaction that open_insert_sides has already begun. Every round gives both sides the same id
 * range and then moves on, so each side receives ids 1 to total once. The two COMMITs are timed at
 * the end and added in, so the printed rates include making the rows durable.
 */
#include "insert_case.h"
#include "sqlite_side.h"

#include <sqlite3.h>

#include <chrono>
#include <cstdio>

#include <fmt/format.h>

#include "pelmora/pelmora.h"

namespace exec_bench {

namespace {

using Clock = std::chrono::steady_clock;

}  // namespace

bool run_insert_case(uint64_t total, const std::string& dir) {
    const char* create = "CREATE TABLE items (id INTEGER PRIMARY KEY, name TEXT, price REAL)";
    InsertSides sides;
    if (!open_insert_sides(dir, "insert", create, sides)) return false;
    pelmora::Database* db = &*sides.db;
    sqlite3* lite = sides.lite;
    // Both sides get the same texts, in ten alternating rounds.
    double ours = 0, theirs = 0;
    uint64_t next = 1;
    constexpr int kRounds = 10;
    std::string sql;
    for (int round = 0; round < kRounds; ++round) {
        // The remainder goes to the first rounds, one each: a total of 1,003 gives 101 statements
        // in rounds 0 to 2 and 100 in the other seven.
        const uint64_t n = total / kRounds + (round < static_cast<int>(total % kRounds) ? 1 : 0);
        const uint64_t first = next;
        for (int side = 0; side < 2; ++side) {
            const auto t0 = Clock::now();
            for (uint64_t i = first; i < first + n; ++i) {
                // Formatting is inside the timed span on both sides, so it weighs on both rates
                // equally. For i = 1234 the row is (1234, 'item 1234', 234.5).
                sql = fmt::format("INSERT INTO items VALUES ({}, 'item {}', {}.5)", i, i, i % 1000);
                if (side == 0) {
                    if (auto r = db->execute(sql); !r) {
                        std::fprintf(stderr, "%s: %s\n", sql.c_str(), r.error().message().c_str());
                        return false;
                    }
                } else if (!lite_exec(lite, sql)) {
                    return false;
                }
            }
            (side == 0 ? ours : theirs) += std::chrono::duration<double>(Clock::now() - t0).count();
        }
        // Moves on only after both sides have used the range; advancing between them would give
        // the sides different ids.
        next = first + n;
    }
    const auto t0 = Clock::now();
    if (auto r = db->execute("COMMIT"); !r) return false;
    ours += std::chrono::duration<double>(Clock::now() - t0).count();
    const auto t1 = Clock::now();
    if (!lite_exec(lite, "COMMIT")) return false;
    theirs += std::chrono::duration<double>(Clock::now() - t1).count();
    sqlite3_close(lite);
    const double a = ours > 0 ? total / ours : 0, b = theirs > 0 ? total / theirs : 0;
    std::printf("%-36s pelmora %12.0f stmt/s   sqlite %12.0f stmt/s   ratio %.2fx\n", "execute(\"INSERT ...\") in one txn",
                a, b, b > 0 ? a / b : 0.0);
    return true;
}

}  // namespace exec_bench
