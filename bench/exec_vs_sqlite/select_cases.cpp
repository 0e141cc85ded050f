/*
 * Builds one table of the same rows in both engines, then runs five query shapes over it, each
 * through interleave, which times the sides in turn and checks their row counts. Each shape
 * supplies a function from a statement number to SQL text, so both sides run identical texts. The
 * load, index and COMMIT all come before any timing, and the first failing shape stops the rest.
 */
#include "select_cases.h"
#include "sqlite_side.h"

#include <sqlite3.h>

#include <chrono>
#include <cstdio>
#include <functional>

#include <fmt/format.h>

#include "pelmora/pelmora.h"

namespace exec_bench {

namespace {

using Clock = std::chrono::steady_clock;

// Prepares, steps to the end and finalizes; the number of rows, or -1.
long lite_rows(sqlite3* db, const std::string& sql) {
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) != SQLITE_OK) return -1;
    long n = 0;
    int rc;
    while ((rc = sqlite3_step(st)) == SQLITE_ROW) ++n;
    sqlite3_finalize(st);
    // Any final code but SQLITE_DONE means the scan broke off, so the rows counted so far are
    // dropped in favour of -1.
    return rc == SQLITE_DONE ? n : -1;
}

// `count` texts per side from `text(i)`, in ten alternating rounds; each side must give
// `expect` rows per text (when expect >= 0).
bool interleave(const char* name, uint64_t count, const std::function<std::string(uint64_t)>& text, long expect,
                pelmora::Database& db, sqlite3* lite) {
    double ours = 0, theirs = 0;
    constexpr int kRounds = 10;
    // Statement numbers start at 0 and run on across rounds, so the text function sees 0 to count
    // - 1 once per side.
    uint64_t next = 0;
    for (int round = 0; round < kRounds; ++round) {
        // A count of 10 gives one statement per round; 20,000 gives 2,000. Any remainder goes one
        // each to the first rounds.
        const uint64_t n = count / kRounds + (round < static_cast<int>(count % kRounds) ? 1 : 0);
        for (int side = 0; side < 2; ++side) {
            const auto t0 = Clock::now();
            for (uint64_t i = next; i < next + n; ++i) {
                // The text is built inside the timed span for both sides. SQLite also prepares it
                // anew every time in lite_rows, as our side gets plain text too.
                const std::string sql = text(i);
                long got;
                if (side == 0) {
                    auto r = db.query(sql);
                    if (!r) {
                        std::fprintf(stderr, "%s: %s\n", sql.c_str(), r.error().message().c_str());
                        return false;
                    }
                    // Our query hands back a result whose size is the row count, while SQLite's
                    // rows are only stepped over and counted.
                    got = static_cast<long>(r->size());
                } else {
                    got = lite_rows(lite, sql);
                }
                // A negative count is a SQLite failure and always rejected. A negative expect
                // switches off only the comparison.
                if (got < 0 || (expect >= 0 && got != expect)) {
                    std::fprintf(stderr, "%s: %ld rows on side %d\n", sql.c_str(), got, side);
                    return false;
                }
            }
            (side == 0 ? ours : theirs) += std::chrono::duration<double>(Clock::now() - t0).count();
        }
        // Advances after both sides have run the range, which keeps their texts the same.
        next += n;
    }
    const double a = ours > 0 ? count / ours : 0, b = theirs > 0 ? count / theirs : 0;
    std::printf("%-36s pelmora %12.1f stmt/s   sqlite %12.1f stmt/s   ratio %.2fx\n", name, a, b, b > 0 ? a / b : 0.0);
    return true;
}

}  // namespace

bool run_select_cases(uint64_t rows, const std::string& dir) {
    auto db = pelmora::Database::open(dir + "/select.pelmo");
    if (!db) {
        std::fprintf(stderr, "open: %s\n", db.error().message().c_str());
        return false;
    }
    sqlite3* lite = nullptr;
    if (sqlite3_open((dir + "/select.sqlite").c_str(), &lite) != SQLITE_OK) return false;
    const char* create = "CREATE TABLE big (id INTEGER PRIMARY KEY, k INTEGER, g INTEGER, x INTEGER)";
    const char* index = "CREATE INDEX big_k ON big (k)";
    // The journal mode is set before BEGIN because SQLite cannot switch to WAL inside a
    // transaction.
    if (!lite_exec(lite, "PRAGMA journal_mode=WAL") || !lite_exec(lite, create) || !lite_exec(lite, "BEGIN"))
        return false;
    for (const char* sql : {create, "BEGIN"})
        if (auto r = db->execute(sql); !r) {
            std::fprintf(stderr, "%s: %s\n", sql, r.error().message().c_str());
            return false;
        }
    // Sets how many different values k can take, 0 to 99,999. The lookups and the expected row
    // counts below are derived from it, so they change together.
    const uint64_t kValues = 100'000;
    std::string sql;
    // Loads 500 rows per statement. The inner loop also stops at rows, so the last batch may be
    // shorter.
    for (uint64_t first = 1; first <= rows; first += 500) {
        sql = "INSERT INTO big VALUES ";
        for (uint64_t i = first; i < first + 500 && i <= rows; ++i)
            sql += fmt::format("{}({}, {}, {}, {})", i == first ? "" : ", ", i, i % kValues, i % 1000, i % 97);
        if (auto r = db->execute(sql); !r) {
            std::fprintf(stderr, "load: %s\n", r.error().message().c_str());
            return false;
        }
        if (!lite_exec(lite, sql)) return false;
    }
    // The index is created after the load, so the inserts run without it, and within the same
    // transaction that COMMIT then ends.
    for (const char* sql2 : {index, "COMMIT"}) {
        if (auto r = db->execute(sql2); !r) {
            std::fprintf(stderr, "%s: %s\n", sql2, r.error().message().c_str());
            return false;
        }
        if (!lite_exec(lite, sql2)) return false;
    }
    // With 1,000,000 rows each value of k occurs 10 times, so an equality on k should return 10
    // rows.
    const long per_value = static_cast<long>(rows / kValues);
    // g is i % 1000, so below 1,000 rows each row is a group of its own: 300 rows give 300 groups.
    const uint64_t groups = rows < 1000 ? rows : 1000;
    // Multiplying by 7919 scatters the lookups instead of walking the keys in order, and the + 1
    // keeps them in 1 to rows. With 1,000,000 rows, i = 200 gives 1,583,800 % 1,000,000 + 1 =
    // 583,801, which matches one row.
    bool ok = interleave(
        "SELECT * ... WHERE id = ?", 100'000,
        [&](uint64_t i) { return fmt::format("SELECT * FROM big WHERE id = {}", i * 7919 % rows + 1); }, 1, *db,
        lite);
    // Below 100,000 rows some values of k do not occur, so the count check is turned off: with
    // 50,000 rows, k = 58,381 (i = 20) finds nothing.
    ok = ok && interleave(
                   "SELECT id ... WHERE k = ? (indexed)", 20'000,
                   [&](uint64_t i) { return fmt::format("SELECT id FROM big WHERE k = {}", i * 7919 % kValues + 1); },
                   rows >= kValues ? per_value : -1, *db, lite);
    // The same equality wanting a column beside the key: every match is read from the table.
    ok = ok && interleave(
                   "SELECT id, x ... WHERE k = ? (rows)", 20'000,
                   [&](uint64_t i) { return fmt::format("SELECT id, x FROM big WHERE k = {}", i * 7919 % kValues + 1); },
                   rows >= kValues ? per_value : -1, *db, lite);
    // Ignores the statement number, so the same full scan runs once per round. An aggregate
    // without GROUP BY always gives one row.
    ok = ok && interleave(
                   "COUNT(*), SUM(x), AVG(x) over table", 10,
                   [](uint64_t) { return std::string("SELECT COUNT(*), SUM(x), AVG(x) FROM big"); }, 1, *db, lite);
    ok = ok && interleave(
                   "GROUP BY g (1,000 groups)", 10,
                   [](uint64_t) { return std::string("SELECT g, COUNT(*), SUM(x) FROM big GROUP BY g"); },
                   static_cast<long>(groups), *db, lite);
    sqlite3_close(lite);
    return ok;
}

}  // namespace exec_bench
