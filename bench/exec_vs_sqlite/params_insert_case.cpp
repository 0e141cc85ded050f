/*
 * Times parameterised single-row INSERTs, with our side taking the same SQL text on every call and
 * SQLite reusing one prepared statement. Both work inside the transaction begun by
 * open_insert_sides and bind equal values for ids 1 to total. A failed row clears ok, which ends
 * the loops and skips the COMMITs and the report, but still passes through the finalize and close.
 */
#include "params_insert_case.h"
#include "sqlite_side.h"

#include <sqlite3.h>

#include <chrono>
#include <cstdio>
#include <vector>

#include <fmt/format.h>

#include "pelmora/pelmora.h"

namespace exec_bench {

namespace {

using Clock = std::chrono::steady_clock;

}  // namespace

bool run_params_insert_case(uint64_t total, const std::string& dir) {
    const char* create = "CREATE TABLE items (id INTEGER PRIMARY KEY, name TEXT, price REAL)";
    const char* insert = "INSERT INTO items VALUES (?, ?, ?)";
    InsertSides sides;
    if (!open_insert_sides(dir, "params", create, sides)) return false;
    pelmora::Database* db = &*sides.db;
    sqlite3* lite = sides.lite;
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(lite, insert, -1, &st, nullptr) != SQLITE_OK) return false;

    // Both sides bind the same values, in ten alternating rounds.
    double ours = 0, theirs = 0;
    uint64_t next = 1;
    constexpr int kRounds = 10;
    // One vector serves all rows; its three slots follow the order of the question marks and are
    // overwritten on each pass.
    std::vector<pelmora::Value> params(3);
    std::string name;
    bool ok = true;
    for (int round = 0; ok && round < kRounds; ++round) {
        // Spreads the remainder over the first rounds: 25 rows give three in each of rounds 0 to 4
        // and two in the rest.
        const uint64_t n = total / kRounds + (round < static_cast<int>(total % kRounds) ? 1 : 0);
        const uint64_t first = next;
        auto t0 = Clock::now();
        for (uint64_t i = first; ok && i < first + n; ++i) {
            name = fmt::format("item {}", i);
            params[0] = pelmora::Value::integer(static_cast<int64_t>(i));
            params[1] = pelmora::Value::text(name);
            // The real values repeat every 1000 ids, from 0.5 to 999.5; id 1234 gives 234.5.
            // SQLite's loop must use the same formula.
            params[2] = pelmora::Value::real(static_cast<double>(i % 1000) + 0.5);
            auto r = db->execute_with_params(insert, params);
            // Success alone is not enough: the call must also report exactly one row changed.
            if (!r || *r != 1) {
                std::fprintf(stderr, "%s: %s\n", insert, r ? "not one row" : r.error().message().c_str());
                ok = false;
            }
        }
        ours += std::chrono::duration<double>(Clock::now() - t0).count();
        t0 = Clock::now();
        // Starts from the same first id as our loop. If our loop failed, ok is already false and
        // nothing is bound here.
        for (uint64_t i = first; ok && i < first + n; ++i) {
            name = fmt::format("item {}", i);
            sqlite3_bind_int64(st, 1, static_cast<sqlite3_int64>(i));
            sqlite3_bind_text(st, 2, name.data(), static_cast<int>(name.size()), SQLITE_TRANSIENT);
            sqlite3_bind_double(st, 3, static_cast<double>(i % 1000) + 0.5);
            if (sqlite3_step(st) != SQLITE_DONE) {
                std::fprintf(stderr, "sqlite: %s: %s\n", insert, sqlite3_errmsg(lite));
                ok = false;
            }
            // Without the reset the next row's binds would be refused, since the statement has
            // been stepped.
            sqlite3_reset(st);
        }
        theirs += std::chrono::duration<double>(Clock::now() - t0).count();
        next = first + n;
    }
    // Must come before sqlite3_close, which refuses to close a connection that still has
    // unfinalized statements.
    sqlite3_finalize(st);
    if (ok) {
        auto t0 = Clock::now();
        ok = static_cast<bool>(db->execute("COMMIT"));
        ours += std::chrono::duration<double>(Clock::now() - t0).count();
        t0 = Clock::now();
        // SQLite commits only if our COMMIT succeeded. Each commit's time joins its own side's
        // total before the rates are worked out.
        ok = ok && lite_exec(lite, "COMMIT");
        theirs += std::chrono::duration<double>(Clock::now() - t0).count();
    }
    sqlite3_close(lite);
    if (!ok) return false;
    const double a = ours > 0 ? total / ours : 0, b = theirs > 0 ? total / theirs : 0;
    std::printf("%-36s pelmora %12.0f rows/s   sqlite %12.0f rows/s   ratio %.2fx\n",
                "execute_with_params INSERT, one txn", a, b, b > 0 ? a / b : 0.0);
    return true;
}

}  // namespace exec_bench
