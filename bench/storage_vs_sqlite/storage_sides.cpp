/*
 * Runs one fixed SQL workload on PelmoraDB and on SQLite and records time, CPU, memory and check
 * figures step by step. run_pelmora and run_sqlite each open a database, wrap their own helpers in
 * an Ops and pass it to run_sequence, so both sides go through the same statements in the same
 * order. Row contents and lookup keys are computed from row numbers, which gives both sides equal
 * data. Steps build on tables left by earlier ones, and the first failure ends the run. The peak
 * memory kept across resets is shared by the whole process.
 */
#include "storage_sides.h"

#include <sqlite3.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <numeric>
#include <random>
#include <utility>
#include <vector>

#include <fmt/format.h>
#if __has_include(<valgrind/callgrind.h>)
#include <valgrind/callgrind.h>
// Outside Valgrind these client requests do nothing, so a build that has the header can still run
// normally.
#define STORAGE_BENCH_DUMP(name) CALLGRIND_DUMP_STATS_AT(name)
#define STORAGE_BENCH_INSTRUMENT(on) \
    do {                             \
        if (on) CALLGRIND_START_INSTRUMENTATION; \
        else CALLGRIND_STOP_INSTRUMENTATION;     \
    } while (0)
#else
// Without the header both macros expand to nothing, and their arguments are not evaluated.
#define STORAGE_BENCH_DUMP(name)
#define STORAGE_BENCH_INSTRUMENT(on)
#endif

#include "pelmora/pelmora.h"
#include "../exec_vs_sqlite/sqlite_side.h"

namespace storage_bench {

namespace {

using Clock = std::chrono::steady_clock;

// Scatters row numbers in a repeatable way. Each step can be undone, so different inputs give
// different results; only the later remainder by a table size makes values repeat.
uint64_t mix(uint64_t x) {
    x ^= x >> 33;
    x *= 0xff51afd7ed558ccdULL;
    x ^= x >> 33;
    return x;
}

// A file that is not there counts as 0 bytes, which lets callers add a log's size without first
// testing for the log.
uint64_t file_size(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
}

// Linux reports ru_maxrss in KiB, so the value is passed on unscaled.
uint64_t peak_rss_kib() {
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    return static_cast<uint64_t>(ru.ru_maxrss);
}

// The process's user and system CPU seconds so far.
std::pair<double, double> cpu_seconds() {
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    auto secs = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
    return {secs(ru.ru_utime), secs(ru.ru_stime)};
}

// The VmHWM line of /proc/self/status, in KiB (0 where there is none).
uint64_t hwm_kib() {
    // The number starts after the six characters of the label; strtoull skips the blanks and stops
    // at the unit, so "VmHWM:   1234 kB" gives 1234.
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmHWM:", 0) == 0) return std::strtoull(line.c_str() + 6, nullptr, 10);
    return 0;
}

// The run's VmHWM before its last reset.
uint64_t hwm_before_reset_kib = 0;

// Starts the process's VmHWM afresh (Linux 4.0 on), so the next read is one step's own peak.
void reset_hwm() {
    // The reset discards the mark, so the highest one so far is saved first. If two steps peak at
    // 300 and then 200 MiB, the run still reports 300. Nothing sets this variable back, so it
    // carries over to a second run in the same process.
    hwm_before_reset_kib = std::max(hwm_before_reset_kib, hwm_kib());
    std::ofstream clear("/proc/self/clear_refs");
    // The text is written out when the stream closes at the end of the function. A failure raises
    // no error; the mark then keeps rising from step to step.
    clear << "5";
}

// Keys 1..n in one fixed shuffled order, the same for both sides.
std::vector<uint32_t> shuffled_keys(uint64_t n) {
    std::vector<uint32_t> keys(n);
    std::iota(keys.begin(), keys.end(), 1u);
    // The fixed seed makes the order repeat from run to run with the same standard library. Keys
    // are 32 bits wide, so n must fit in that.
    std::mt19937_64 rng(7);
    std::shuffle(keys.begin(), keys.end(), rng);
    return keys;
}

// Moves the first character to the end, so 'abc' becomes 'bca': the value changes but keeps its
// length. The two gaps take the table name and the highest id to update.
const char* kUpdateSql = "UPDATE {} SET v = substr(v, 2) || substr(v, 1, 1) WHERE id <= {}";

// The join's key of row i of its larger table, and of its smaller table (each smaller row's
// key is taken by about larger / smaller rows of the larger table).
int64_t left_join_key(uint64_t i, uint64_t right_rows) { return static_cast<int64_t>(mix(i * 3 + 1) % right_rows + 1); }
// Counts down, so with 1,000 rows i = 1 gets key 1000 and i = 1000 gets key 1. Each key from 1 to
// right_rows occurs once, and each row of the larger table therefore joins exactly one row here.
int64_t right_join_key(uint64_t i, uint64_t right_rows) { return static_cast<int64_t>(right_rows + 1 - i); }

// Around the profiled step alone: perf through its control descriptor, and callgrind's
// instrumentation (run with --instr-atstart=no, the other steps go at near full speed).
void perf_control(const Sizes& z, Step s, const char* word) {
    if (z.profiled != s) return;
    // A negative descriptor means that perf is not being controlled. The result of the write is
    // ignored, so a failed write does not stop the run.
    if (z.perf_control_fd >= 0) (void)!::write(z.perf_control_fd, word, std::strlen(word));
    // The first letter tells "enable" from "disable"; other command words would need a different
    // test.
    STORAGE_BENCH_INSTRUMENT(word[0] == 'e');
}

// STORAGE_BENCH_STEPS="16,18" runs only those timed steps (a quicker look at a few rows; the
// others print as skipped figures). Unset, every step runs.
bool step_selected(Step s) {
    const char* only = std::getenv("STORAGE_BENCH_STEPS");
    // An empty value counts as unset.
    if (!only || !*only) return true;
    for (const char* p = only; *p;) {
        char* end = nullptr;
        const long n = std::strtol(p, &end, 10);
        // An entry that is not a number ends the search, so in "16,x,18" step 16 is selected and
        // 18 is not.
        if (end == p) return false;
        if (n == static_cast<long>(s)) return true;
        p = *end == ',' ? end + 1 : end;
    }
    return false;
}

// Runs one step of the sequence, timing it; false ends the run.
template <typename F>
bool timed(SideResult& r, const Sizes& z, Step s, uint64_t rows, F&& f) {
    // A skipped step reports success so that the sequence goes on, with one second as a
    // placeholder and not a measurement. Its effect is skipped too: without kInsertAscending table
    // a stays empty, and kPointLookups would find no row and end the run. A list of steps must
    // therefore include those that fill the tables it reads.
    if (!step_selected(s)) {
        r.rows[s] = rows;
        r.seconds[s] = 1;
        return true;
    }
    // The reset and the profiler switch come before the clocks are read, and the switch back comes
    // after, so that their own cost stays out of the figures.
    reset_hwm();
    perf_control(z, s, "enable\n");
    const auto cpu0 = cpu_seconds();
    const auto t0 = Clock::now();
    const bool ok = f();
    r.seconds[s] = std::chrono::duration<double>(Clock::now() - t0).count();
    const auto cpu1 = cpu_seconds();
    r.user_seconds[s] = cpu1.first - cpu0.first;
    r.system_seconds[s] = cpu1.second - cpu0.second;
    perf_control(z, s, "disable\n");
    // Under callgrind, each step's instruction counts land in a dump of their own.
    STORAGE_BENCH_DUMP(std::to_string(static_cast<int>(s)).c_str());
    // The figures are stored whether or not f succeeded; only the return value tells a failed step
    // apart.
    r.rows[s] = rows;
    r.peak_after_kib[s] = peak_rss_kib();
    r.step_hwm_kib[s] = hwm_kib();
    return ok;
}

// --- PelmoraDB ---

bool ours_exec(pelmora::Database& db, const std::string& sql) {
    auto r = db.execute(sql);
    if (!r) std::fprintf(stderr, "pelmora: %s: %s\n", sql.c_str(), r.error().message().c_str());
    return static_cast<bool>(r);
}

// Accepts exactly one row whose first value is an integer. On failure out keeps its old value.
bool ours_single(pelmora::Database& db, const std::string& sql, int64_t& out) {
    auto rows = db.query(sql);
    if (!rows || rows->size() != 1 || (*rows)[0].values.empty() ||
        (*rows)[0].values[0].kind() != pelmora::Value::Kind::Integer) {
        std::fprintf(stderr, "pelmora: %s: %s\n", sql.c_str(), rows ? "not one integer" : rows.error().message().c_str());
        return false;
    }
    out = (*rows)[0].values[0].as_integer();
    return true;
}

// The rows of a query: how many, and the sum of their first column's integers.
bool ours_rows(pelmora::Database& db, const std::string& sql, int64_t& count, int64_t& sum) {
    auto rows = db.query(sql);
    if (!rows) {
        std::fprintf(stderr, "pelmora: %s: %s\n", sql.c_str(), rows.error().message().c_str());
        return false;
    }
    count = static_cast<int64_t>(rows->size());
    sum = 0;
    // Rows whose first value is not an integer are counted but add nothing to the sum; lite_rows
    // treats them the same way.
    for (const auto& r : *rows)
        if (!r.values.empty() && r.values[0].kind() == pelmora::Value::Kind::Integer) sum += r.values[0].as_integer();
    return true;
}

// Rows (i, key(i), text of i) for i = 1..n in one transaction.
bool ours_keyed_inserts(pelmora::Database& db, const char* table, uint64_t n, const std::function<int64_t(uint64_t)>& key) {
    const std::string sql = fmt::format("INSERT INTO {} VALUES (?, ?, ?)", table);
    std::vector<pelmora::Value> params(3);
    char text[101];
    if (!ours_exec(db, "BEGIN")) return false;
    for (uint64_t i = 1; i <= n; ++i) {
        // row_text fills all 100 characters plus the terminator, hence the buffer of 101 and the
        // explicit length of 100 below.
        row_text(i, text);
        params[0] = pelmora::Value::integer(static_cast<int64_t>(i));
        params[1] = pelmora::Value::integer(key(i));
        params[2] = pelmora::Value::text(std::string(text, 100));
        if (auto r = db.execute_with_params(sql, params); !r) {
            std::fprintf(stderr, "pelmora: insert: %s\n", r.error().message().c_str());
            return false;
        }
    }
    return ours_exec(db, "COMMIT");
}

// Inserts ids 1..n, or the first n entries of order if one is given, which must then hold at least
// n. With one_txn false no BEGIN is sent, so each insert is a commit of its own.
bool ours_inserts(pelmora::Database& db, const char* table, const std::vector<uint32_t>* order, uint64_t n,
                  bool one_txn) {
    const std::string sql = fmt::format("INSERT INTO {} VALUES (?, ?)", table);
    std::vector<pelmora::Value> params(2);
    char text[101];
    if (one_txn && !ours_exec(db, "BEGIN")) return false;
    for (uint64_t k = 0; k < n; ++k) {
        const uint64_t id = order ? (*order)[k] : k + 1;
        row_text(id, text);
        params[0] = pelmora::Value::integer(static_cast<int64_t>(id));
        params[1] = pelmora::Value::text(std::string(text, 100));
        // The SQL text is passed again for each row here, whereas lite_inserts steps one prepared
        // statement.
        if (auto r = db.execute_with_params(sql, params); !r) {
            std::fprintf(stderr, "pelmora: insert: %s\n", r.error().message().c_str());
            return false;
        }
    }
    return !one_txn || ours_exec(db, "COMMIT");
}

// Prepares once and runs n lookups, each of which must find exactly one row. That holds only if
// the table contains all ids from 1 to keys, and keys must not be 0.
bool ours_lookups(pelmora::Database& db, const std::string& sql, uint64_t n, uint64_t keys, bool by_text) {
    auto st = db.prepare(sql);
    if (!st) return false;
    std::vector<pelmora::Value> params(1);
    char text[101];
    for (uint64_t k = 0; k < n; ++k) {
        // Gives an id in 1..keys. lite_lookups uses the same formula, so both sides look up the
        // same ids in the same order, repeats included.
        const uint64_t id = mix(k + 1) % keys + 1;
        if (by_text) {
            row_text(id, text);
            params[0] = pelmora::Value::text(std::string(text, 100));
        } else {
            params[0] = pelmora::Value::integer(static_cast<int64_t>(id));
        }
        auto rows = st->query(params);
        if (!rows || rows->size() != 1) {
            std::fprintf(stderr, "pelmora: %s: %s\n", sql.c_str(), rows ? "not one row" : rows.error().message().c_str());
            return false;
        }
    }
    return true;
}

// n statements with two integer parameters each (params(i, out) gives statement i's), in one
// transaction.
using ParamPairs = std::function<void(uint64_t, int64_t (&)[2])>;

// params overwrites both entries of p before each statement, so one array serves the whole loop. A
// failure returns at once, without the COMMIT.
bool ours_param_execs(pelmora::Database& db, const std::string& sql, uint64_t n, const ParamPairs& params) {
    std::vector<pelmora::Value> values(2);
    int64_t p[2];
    if (!ours_exec(db, "BEGIN")) return false;
    for (uint64_t i = 0; i < n; ++i) {
        params(i, p);
        values[0] = pelmora::Value::integer(p[0]);
        values[1] = pelmora::Value::integer(p[1]);
        if (auto r = db.execute_with_params(sql, values); !r) {
            std::fprintf(stderr, "pelmora: %s: %s\n", sql.c_str(), r.error().message().c_str());
            return false;
        }
    }
    return ours_exec(db, "COMMIT");
}

// --- SQLite ---

using exec_bench::lite_exec;

// Reads the first row only and does not check its type: SQLite converts the value, and a NULL
// reads as 0.
bool lite_single(sqlite3* db, const std::string& sql, int64_t& out) {
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) != SQLITE_OK) return false;
    const bool ok = sqlite3_step(st) == SQLITE_ROW;
    if (ok) out = sqlite3_column_int64(st, 0);
    sqlite3_finalize(st);
    return ok;
}

// True only if stepping ends with SQLITE_DONE. An error after some rows gives false, with count
// and sum holding what was read until then.
bool lite_rows(sqlite3* db, const std::string& sql, int64_t& count, int64_t& sum) {
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) != SQLITE_OK) return false;
    count = 0;
    sum = 0;
    int rc;
    const int columns = sqlite3_column_count(st);
    while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
        ++count;
        if (sqlite3_column_type(st, 0) == SQLITE_INTEGER) sum += sqlite3_column_int64(st, 0);
        // Every value is read, as our side's rows hold them all.
        for (int c = 1; c < columns; ++c) (void)sqlite3_column_text(st, c);
    }
    sqlite3_finalize(st);
    return rc == SQLITE_DONE;
}

bool lite_keyed_inserts(sqlite3* db, const char* table, uint64_t n, const std::function<int64_t(uint64_t)>& key) {
    const std::string sql = fmt::format("INSERT INTO {} VALUES (?, ?, ?)", table);
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) != SQLITE_OK) return false;
    char text[101];
    // The result of BEGIN starts the ok chain: if it fails, the loop does not run and no COMMIT is
    // sent.
    bool ok = lite_exec(db, "BEGIN");
    for (uint64_t i = 1; ok && i <= n; ++i) {
        row_text(i, text);
        sqlite3_bind_int64(st, 1, static_cast<sqlite3_int64>(i));
        sqlite3_bind_int64(st, 2, key(i));
        // SQLITE_TRANSIENT makes SQLite take its own copy, because text is overwritten for the
        // next row.
        sqlite3_bind_text(st, 3, text, 100, SQLITE_TRANSIENT);
        ok = sqlite3_step(st) == SQLITE_DONE;
        // A statement that has been stepped must be reset before new values can be bound to it.
        sqlite3_reset(st);
    }
    sqlite3_finalize(st);
    return ok && lite_exec(db, "COMMIT");
}

// The counterpart of ours_inserts, with the same ids in the same order. Without a transaction,
// SQLite commits as each insert finishes, so each one pays for its own commit.
bool lite_inserts(sqlite3* db, const char* table, const std::vector<uint32_t>* order, uint64_t n, bool one_txn) {
    const std::string sql = fmt::format("INSERT INTO {} VALUES (?, ?)", table);
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) != SQLITE_OK) return false;
    char text[101];
    bool ok = !one_txn || lite_exec(db, "BEGIN");
    for (uint64_t k = 0; ok && k < n; ++k) {
        const uint64_t id = order ? (*order)[k] : k + 1;
        row_text(id, text);
        sqlite3_bind_int64(st, 1, static_cast<sqlite3_int64>(id));
        sqlite3_bind_text(st, 2, text, 100, SQLITE_TRANSIENT);
        ok = sqlite3_step(st) == SQLITE_DONE;
        sqlite3_reset(st);
    }
    // Reached on success and failure alike, so the statement is released on either path before
    // COMMIT is tried.
    sqlite3_finalize(st);
    return ok && (!one_txn || lite_exec(db, "COMMIT"));
}

bool lite_lookups(sqlite3* db, const std::string& sql, uint64_t n, uint64_t keys, bool by_text) {
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) != SQLITE_OK) return false;
    char text[101];
    bool ok = true;
    for (uint64_t k = 0; ok && k < n; ++k) {
        const uint64_t id = mix(k + 1) % keys + 1;
        if (by_text) {
            row_text(id, text);
            sqlite3_bind_text(st, 1, text, 100, SQLITE_TRANSIENT);
        } else {
            sqlite3_bind_int64(st, 1, static_cast<sqlite3_int64>(id));
        }
        int rows = 0, rc;
        // Steps on after the first row until SQLite reports the end, so that a second match would
        // be noticed and fail the check below.
        while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
            ++rows;
            (void)sqlite3_column_text(st, 0);
        }
        ok = rc == SQLITE_DONE && rows == 1;
        sqlite3_reset(st);
    }
    sqlite3_finalize(st);
    return ok;
}

// The counterpart of ours_param_execs: params yields the same pairs for the same i, here bound to
// one prepared statement.
bool lite_param_execs(sqlite3* db, const std::string& sql, uint64_t n, const ParamPairs& params) {
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) != SQLITE_OK) return false;
    int64_t p[2];
    bool ok = lite_exec(db, "BEGIN");
    for (uint64_t i = 0; ok && i < n; ++i) {
        params(i, p);
        sqlite3_bind_int64(st, 1, p[0]);
        sqlite3_bind_int64(st, 2, p[1]);
        ok = sqlite3_step(st) == SQLITE_DONE;
        sqlite3_reset(st);
    }
    sqlite3_finalize(st);
    return ok && lite_exec(db, "COMMIT");
}

// The sequence, given one side's three primitives.
struct Ops {
    // run_pelmora and run_sqlite fill these fields by position, so a new or moved field needs the
    // same change in both lists of lambdas. Each answers false on failure, which ends the
    // sequence.
    std::function<bool(const std::string&)> exec;
    std::function<bool(const std::string&, int64_t&)> single;
    // Takes the table, the id order (null for ascending), the row count and whether one
    // transaction spans all rows.
    std::function<bool(const char*, const std::vector<uint32_t>*, uint64_t, bool)> inserts;
    // Takes the query, the number of lookups, the highest id to pick and whether to search by the
    // row's text instead of its id.
    std::function<bool(const std::string&, uint64_t, uint64_t, bool)> lookups;
    std::function<bool(const std::string&, int64_t&, int64_t&)> rows;
    std::function<bool(const char*, uint64_t, const std::function<int64_t(uint64_t)>&)> keyed_inserts;
    std::function<bool(const std::string&, uint64_t, const ParamPairs&)> param_execs;
};

// A row-returning step: its check figure is the row count (by_count) or the first column's sum.
bool query_step(const Ops& op, SideResult& r, Step s, const std::string& sql, bool by_count) {
    int64_t count = 0, sum = 0;
    if (!op.rows(sql, count, sum)) return false;
    // For a COUNT(*) query the single row's first column is the count itself, so the sum serves
    // there as well.
    r.check[s] = by_count ? count : sum;
    return true;
}

// One chain of && in which the order carries meaning. Tables a, b and c are filled first; b then
// takes the changes made without an index, while a stays as inserted until a_v is built on it.
// Moving a step changes what later ones read and what they cost.
bool run_sequence(const Ops& op, const Sizes& z, SideResult& r) {
    const std::vector<uint32_t> order = shuffled_keys(z.rows);
    const char* create = "CREATE TABLE {} (id INTEGER PRIMARY KEY, v TEXT)";
    for (const char* t : {"a", "b", "c"})
        if (!op.exec(fmt::format(fmt::runtime(create), t))) return false;
    int64_t got = 0;
    // The sum of the ids 1..n, checked against SELECT SUM(id): 1,000 rows give 500500.
    const int64_t sum = static_cast<int64_t>(z.rows * (z.rows + 1) / 2);
    const auto left_key = [&](uint64_t i) { return left_join_key(i, z.join_right); };
    const auto right_key = [&](uint64_t i) { return right_join_key(i, z.join_right); };
    // Two rows of the join's larger table, and two keys of it, per statement.
    const ParamPairs two_ids = [&](uint64_t i, int64_t (&p)[2]) {
        // Statement 0 mixes 11 and 12, statement 1 mixes 13 and 14, so no input is used twice. The
        // remainder brings the results into 1..join_left, where two of them may still coincide.
        p[0] = static_cast<int64_t>(mix(2 * i + 11) % z.join_left + 1);
        p[1] = static_cast<int64_t>(mix(2 * i + 12) % z.join_left + 1);
    };
    const ParamPairs two_keys = [&](uint64_t i, int64_t (&p)[2]) {
        p[0] = static_cast<int64_t>(mix(2 * i + 13) % z.join_right + 1);
        p[1] = static_cast<int64_t>(mix(2 * i + 14) % z.join_right + 1);
    };
    // The lambdas capture by reference and run before this expression ends, so the locals above
    // outlive them.
    return timed(r, z, kInsertAscending, z.rows, [&] { return op.inserts("a", nullptr, z.rows, true); }) &&
           timed(r, z, kInsertShuffled, z.rows, [&] { return op.inserts("b", &order, z.rows, true); }) &&
           timed(r, z, kAutocommitInserts, z.autocommit, [&] { return op.inserts("c", nullptr, z.autocommit, false); }) &&
           timed(r, z, kPointLookups, z.rows,
                 [&] { return op.lookups("SELECT v FROM a WHERE id = ?", z.rows, z.rows, false); }) &&
           timed(r, z, kScanSum, z.rows, [&] { return op.single("SELECT SUM(id) FROM a", got) && got == sum; }) &&
           timed(r, z, kScanCountLength, z.rows,
                 [&] {
                     // row_text makes each value exactly 100 characters long, so the count must
                     // equal the number of rows inserted.
                     return op.single("SELECT COUNT(*) FROM a WHERE length(v) = 100", got) &&
                            got == static_cast<int64_t>(z.rows);
                 }) &&
           timed(r, z, kOrderByLimit, z.rows,
                 [&] { return query_step(op, r, kOrderByLimit, "SELECT id, v FROM a ORDER BY v LIMIT 10", false); }) &&
           timed(r, z, kLikeCount, z.rows,
                 [&] { return query_step(op, r, kLikeCount, "SELECT COUNT(*) FROM a WHERE v LIKE 'a%'", false); }) &&
           timed(r, z, kUpdateNoIndex, z.updated,
                 [&] { return op.exec(fmt::format(fmt::runtime(kUpdateSql), "b", z.updated)); }) &&
           timed(r, z, kUpdateExpression, z.rows / 10,
                 [&] { return op.exec("UPDATE b SET v = v || 'x' WHERE id % 10 = 0"); }) &&
           timed(r, z, kDeleteNoIndex, z.rows / 2,
                 [&] { return op.exec("BEGIN") && op.exec("DELETE FROM b WHERE id % 2 = 0") && op.exec("COMMIT"); }) &&
           op.exec("CREATE TABLE t (id INTEGER PRIMARY KEY, k INTEGER, v TEXT)") &&
           op.exec("CREATE TABLE u (id INTEGER PRIMARY KEY, k INTEGER, v TEXT)") &&
           op.keyed_inserts("t", z.join_left, left_key) && op.keyed_inserts("u", z.join_right, right_key) &&
           timed(r, z, kJoin, z.join_left,
                 [&] { return query_step(op, r, kJoin, "SELECT t.id, u.v FROM t JOIN u ON t.k = u.k", false); }) &&
           op.exec("CREATE INDEX t_k ON t (k)") &&
           timed(r, z, kCorrelatedCount, z.join_right,
                 [&] {
                     // Runs once the index on t's key exists. Each row of t has a key that occurs
                     // once in u, so the counts add up to the rows of t: with 10,000 rows in t and
                     // 1,000 in u, about 10 per row and 10,000 in all.
                     return query_step(op, r, kCorrelatedCount,
                                       "SELECT (SELECT COUNT(*) FROM t WHERE t.k = u.k), u.id FROM u", false);
                 }) &&
           timed(r, z, kUpdateExpressionIndexed, z.join_left / 10,
                 [&] { return op.exec("UPDATE t SET v = v || 'x' WHERE id % 10 = 0"); }) &&
           timed(r, z, kUpdateKeyIn, z.listed_updates,
                 [&] { return op.param_execs("UPDATE t SET v = 'in' WHERE id IN (?, ?)", z.listed_updates, two_ids); }) &&
           timed(r, z, kUpdateKeyOr, z.listed_updates,
                 [&] {
                     // Uses the same id pairs as the IN step before it, so it rewrites the very
                     // rows that step set to 'in'.
                     return op.param_execs("UPDATE t SET v = 'or' WHERE id = ? OR id = ?", z.listed_updates, two_ids);
                 }) &&
           timed(r, z, kUpdateIndexedIn, z.listed_updates,
                 [&] {
                     // A key is shared by several rows: with 10,000 rows and 1,000 keys, two
                     // different keys change about 20 rows per statement. The check counts that
                     // follow are untimed and see the table after all four updates of t, so they
                     // show what the last writes left and not what each step changed. The '%x'
                     // count also takes in untouched rows whose filler letter happens to be x.
                     return op.param_execs("UPDATE t SET v = 'k' WHERE k IN (?, ?)", z.listed_updates, two_keys);
                 }) &&
           query_step(op, r, kUpdateKeyIn, "SELECT COUNT(*) FROM t WHERE v = 'in'", false) &&
           query_step(op, r, kUpdateKeyOr, "SELECT COUNT(*) FROM t WHERE v = 'or'", false) &&
           query_step(op, r, kUpdateIndexedIn, "SELECT COUNT(*) FROM t WHERE v = 'k'", false) &&
           query_step(op, r, kUpdateExpressionIndexed, "SELECT COUNT(*) FROM t WHERE v LIKE '%x'", false) &&
           timed(r, z, kCreateIndex, z.rows, [&] { return op.exec("CREATE INDEX a_v ON a (v)"); }) &&
           timed(r, z, kIndexedLookups, z.indexed_lookups,
                 [&] { return op.lookups("SELECT id FROM a WHERE v = ?", z.indexed_lookups, z.rows, true); }) &&
           timed(r, z, kUpdateIndexed, z.updated,
                 [&] { return op.exec(fmt::format(fmt::runtime(kUpdateSql), "a", z.updated)); }) &&
           timed(r, z, kDeleteIndexed, z.rows / 2,
                 [&] { return op.exec("BEGIN") && op.exec("DELETE FROM a WHERE id % 2 = 0") && op.exec("COMMIT"); });
}

}  // namespace

// Builds a text of 100 characters from the row number alone. The mixed hex prefix makes text order
// differ from id order, and the number after it keeps each text unique, so a lookup by text finds
// one row.
void row_text(uint64_t i, char (&out)[101]) {
    const int n = std::snprintf(out, sizeof out, "%016llx-%010llu-", static_cast<unsigned long long>(mix(i)),
                                static_cast<unsigned long long>(i));
    // The prefix takes 16 + 1 + 10 + 1 = 28 characters for numbers of up to ten digits, leaving 72
    // for the filler; i = 1 is padded with 'b'. Even a 20-digit number takes only 38, so the
    // length to fill stays positive.
    std::memset(out + n, 'a' + static_cast<int>(i % 26), 100 - static_cast<size_t>(n));
    out[100] = 0;
}

// Expects a directory without an earlier storage.pelmo, as CREATE TABLE fails where the table
// already exists.
SideResult run_pelmora(const std::string& dir, const Sizes& sizes) {
    SideResult r;
    const std::string path = dir + "/storage.pelmo";
    {
        auto opened = pelmora::Database::open(path);
        if (!opened) {
            std::fprintf(stderr, "pelmora open: %s\n", opened.error().message().c_str());
            return r;
        }
        pelmora::Database& db = *opened;
        // The lambdas hold db by reference, so op must not outlive this block.
        Ops op{
            [&](const std::string& sql) { return ours_exec(db, sql); },
            [&](const std::string& sql, int64_t& out) { return ours_single(db, sql, out); },
            [&](const char* t, const std::vector<uint32_t>* o, uint64_t n, bool txn) {
                return ours_inserts(db, t, o, n, txn);
            },
            [&](const std::string& sql, uint64_t n, uint64_t keys, bool by_text) {
                return ours_lookups(db, sql, n, keys, by_text);
            },
            [&](const std::string& sql, int64_t& count, int64_t& sum) { return ours_rows(db, sql, count, sum); },
            [&](const char* t, uint64_t n, const std::function<int64_t(uint64_t)>& key) {
                return ours_keyed_inserts(db, t, n, key);
            },
            [&](const std::string& sql, uint64_t n, const ParamPairs& params) {
                return ours_param_execs(db, sql, n, params);
            },
        };
        r.ok = run_sequence(op, sizes, r);
    }
    // Read after the block above has destroyed the database object, so the file sizes further down
    // are those left once it is gone.
    r.peak_rss_kib = peak_rss_kib();
    r.hwm_kib = std::max(hwm_kib(), hwm_before_reset_kib);
    r.file_bytes = file_size(path) + file_size(dir + "/storage.pelmo-wal");
    return r;
}

SideResult run_sqlite(const std::string& dir, const Sizes& sizes) {
    SideResult r;
    const std::string path = dir + "/storage.sqlite";
    sqlite3* db = nullptr;
    if (sqlite3_open(path.c_str(), &db) != SQLITE_OK) return r;
    if (lite_exec(db, "PRAGMA journal_mode=WAL") && lite_exec(db, "PRAGMA synchronous=FULL") &&
        lite_exec(db, "PRAGMA cache_size=1024")) {
        Ops op{
            [&](const std::string& sql) { return lite_exec(db, sql); },
            [&](const std::string& sql, int64_t& out) { return lite_single(db, sql, out); },
            [&](const char* t, const std::vector<uint32_t>* o, uint64_t n, bool txn) {
                return lite_inserts(db, t, o, n, txn);
            },
            [&](const std::string& sql, uint64_t n, uint64_t keys, bool by_text) {
                return lite_lookups(db, sql, n, keys, by_text);
            },
            [&](const std::string& sql, int64_t& count, int64_t& sum) { return lite_rows(db, sql, count, sum); },
            [&](const char* t, uint64_t n, const std::function<int64_t(uint64_t)>& key) {
                return lite_keyed_inserts(db, t, n, key);
            },
            [&](const std::string& sql, uint64_t n, const ParamPairs& params) {
                return lite_param_execs(db, sql, n, params);
            },
        };
        r.ok = run_sequence(op, sizes, r);
    }
    // Closed before the sizes are taken: closing the last connection normally moves the log into
    // the database file and deletes it, so the log then adds 0.
    sqlite3_close(db);
    r.peak_rss_kib = peak_rss_kib();
    r.hwm_kib = std::max(hwm_kib(), hwm_before_reset_kib);
    r.file_bytes = file_size(path) + file_size(path + "-wal");
    return r;
}

// Answers the seconds spent on single-row commits into table c, or -1 on any failure or an unknown
// side. Table a is first loaded with the given rows in shuffled order, outside the timing, so that
// commits can be measured on a database that already holds data.
double run_commits_only(const std::string& side, const std::string& dir, uint64_t commits, uint64_t rows) {
    const std::vector<uint32_t> order = shuffled_keys(rows);
    const char* create = "CREATE TABLE c (id INTEGER PRIMARY KEY, v TEXT)";
    std::chrono::duration<double> took{};
    bool ok = false;
    if (side == "pelmora") {
        auto opened = pelmora::Database::open(dir + "/storage.pelmo");
        if (!opened) return -1;
        if (!ours_exec(*opened, create) || !ours_exec(*opened, "CREATE TABLE a (id INTEGER PRIMARY KEY, v TEXT)"))
            return -1;
        if (rows > 0 && !ours_inserts(*opened, "a", &order, rows, true)) return -1;
        // Under perf record -D -1 --control, the commits alone are sampled.
        const char* fd = std::getenv("PERF_CTL_FD");
        // The lengths 7 and 8 include the newline that ends each command. Both writes lie outside
        // the span from t0 to took, so they do not add to the result.
        if (fd) (void)!::write(std::atoi(fd), "enable\n", 7);
        const auto t0 = Clock::now();
        ok = ours_inserts(*opened, "c", nullptr, commits, false);
        took = Clock::now() - t0;
        if (fd) (void)!::write(std::atoi(fd), "disable\n", 8);
    } else if (side == "sqlite") {
        sqlite3* db = nullptr;
        if (sqlite3_open((dir + "/storage.sqlite").c_str(), &db) != SQLITE_OK) return -1;
        if (lite_exec(db, "PRAGMA journal_mode=WAL") && lite_exec(db, "PRAGMA synchronous=FULL") &&
            lite_exec(db, "PRAGMA cache_size=1024") && lite_exec(db, create) &&
            lite_exec(db, "CREATE TABLE a (id INTEGER PRIMARY KEY, v TEXT)") &&
            (rows == 0 || lite_inserts(db, "a", &order, rows, true))) {
            // Times the same work as on the other side; here it includes preparing the insert
            // statement once.
            const auto t0 = Clock::now();
            ok = lite_inserts(db, "c", nullptr, commits, false);
            took = Clock::now() - t0;
        }
        sqlite3_close(db);
    }
    // Setup that fails on the SQLite side leaves ok false, so the zero in took is not mistaken for
    // a result.
    return ok ? took.count() : -1;
}

}  // namespace storage_bench
