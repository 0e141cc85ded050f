/*
 * Loads the same customers and orders into both engines through both(), then times a whole-table
 * join on each in three alternating rounds. The data is built so that each order matches exactly
 * one customer, which lets the row count serve as the correctness check. A single ok flag carries
 * any failure past the remaining steps to the close at the end.
 */
#include "join_case.h"
#include "sqlite_side.h"

#include <sqlite3.h>

#include <chrono>
#include <cstdio>

#include <fmt/format.h>

#include "pelmora/pelmora.h"

namespace exec_bench {

namespace {

using Clock = std::chrono::steady_clock;

// Runs the text on our side first and reaches SQLite only if that worked. The message is cut to 80
// characters because a load statement can hold 500 rows.
bool both(pelmora::Database& db, sqlite3* lite, const std::string& sql) {
    if (auto r = db.execute(sql); !r) {
        std::fprintf(stderr, "%s: %s\n", sql.substr(0, 80).c_str(), r.error().message().c_str());
        return false;
    }
    return lite_exec(lite, sql);
}

// Rows of the statement, stepped to the end; -1 on a failure.
long lite_rows(sqlite3* db, const char* sql) {
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db, sql, -1, &st, nullptr) != SQLITE_OK) return -1;
    long n = 0;
    int rc;
    while ((rc = sqlite3_step(st)) == SQLITE_ROW) ++n;
    sqlite3_finalize(st);
    // The loop ends on any code other than a row, so only SQLITE_DONE proves the scan was
    // complete. An error midway gives -1, not a partial count.
    return rc == SQLITE_DONE ? n : -1;
}

}  // namespace

bool run_join_case(uint64_t orders, const std::string& dir) {
    auto db = pelmora::Database::open(dir + "/join.pelmo");
    if (!db) {
        std::fprintf(stderr, "open: %s\n", db.error().message().c_str());
        return false;
    }
    sqlite3* lite = nullptr;
    if (sqlite3_open((dir + "/join.sqlite").c_str(), &lite) != SQLITE_OK) return false;
    // At least one customer is kept, so the modulo below never divides by zero: 5 orders give 1
    // customer.
    const uint64_t customers = orders / 10 > 0 ? orders / 10 : 1;
    bool ok = lite_exec(lite, "PRAGMA journal_mode=WAL") &&
              both(*db, lite, "CREATE TABLE customers (id INTEGER PRIMARY KEY, name TEXT)") &&
              both(*db, lite, "CREATE TABLE orders (id INTEGER PRIMARY KEY, customer_id INTEGER, amount INTEGER)") &&
              both(*db, lite, "BEGIN");
    std::string sql;
    // Rows go in batches of 500 per statement: 1,200 customers make batches starting at 1, 501 and
    // 1001, the last holding 200.
    for (uint64_t first = 1; ok && first <= customers; first += 500) {
        sql = "INSERT INTO customers VALUES ";
        for (uint64_t i = first; i < first + 500 && i <= customers; ++i)
            sql += fmt::format("{}({}, 'customer {}')", i == first ? "" : ", ", i, i);
        ok = both(*db, lite, sql);
    }
    for (uint64_t first = 1; ok && first <= orders; first += 500) {
        sql = "INSERT INTO orders VALUES ";
        // The customer id falls in 1 to customers, so no order is left unmatched. With 100,000
        // customers, order 13 gives 102,947 % 100,000 + 1 = 2,948.
        for (uint64_t i = first; i < first + 500 && i <= orders; ++i)
            sql += fmt::format("{}({}, {}, {})", i == first ? "" : ", ", i, i * 7919 % customers + 1, i % 1000);
        ok = both(*db, lite, sql);
    }
    ok = ok && both(*db, lite, "COMMIT");
    const char* join = "SELECT o.amount, c.name FROM orders o JOIN customers c ON o.customer_id = c.id";
    double ours = 0, theirs = 0;
    constexpr int kRounds = 3;
    for (int round = 0; ok && round < kRounds; ++round) {
        auto t0 = Clock::now();
        auto rows = db->query(join);
        // The clock stops before rows is destroyed at the end of the round, so freeing our result
        // is counted for neither side.
        ours += std::chrono::duration<double>(Clock::now() - t0).count();
        if (!rows || rows->size() != orders) {
            std::fprintf(stderr, "join: %s\n", rows ? "wrong row count" : rows.error().message().c_str());
            ok = false;
            break;
        }
        t0 = Clock::now();
        const long n = lite_rows(lite, join);
        theirs += std::chrono::duration<double>(Clock::now() - t0).count();
        if (n != static_cast<long>(orders)) {
            std::fprintf(stderr, "join: %ld rows from sqlite\n", n);
            ok = false;
        }
    }
    if (ok) {
        // All rounds count towards the rate: three joins of 1,000,000 orders in 1.5 seconds are
        // 2,000,000 rows/s.
        const double a = ours > 0 ? kRounds * orders / ours : 0, b = theirs > 0 ? kRounds * orders / theirs : 0;
        std::printf("%-36s pelmora %12.0f rows/s   sqlite %12.0f rows/s   ratio %.2fx\n", "JOIN orders x customers", a, b,
                    b > 0 ? a / b : 0.0);
    }
    sqlite3_close(lite);
    return ok;
}

}  // namespace exec_bench
