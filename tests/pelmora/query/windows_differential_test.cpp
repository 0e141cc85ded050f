// Window calls against SQLite on random tables: ROW_NUMBER, RANK, DENSE_RANK, NTILE, LAG
// and LEAD over a unique ORDER BY (RANK and DENSE_RANK also over ties), and COUNT, SUM,
// AVG, MIN and MAX over PARTITION BY without ORDER BY. Every query ends in ORDER BY id, so
// results compare row for row; reals and integers render apart.
//
// Differences by design, each pinned below to our exact output: aggregates cover the whole
// partition even when OVER has ORDER BY (no running totals); Integer 1 and Real 1.0 are
// different values for partitions and ranks; NTILE places row i in floor(n * i / len) + 1;
// SUM over only NULLs is 0.
#include <sqlite3.h>

#include <map>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "tests/pelmora/support/database_fixture.h"
#include "tests/pelmora/support/sqlite_oracle.h"
#include "pelmora/query/windows.h"

namespace pelmora {
namespace {

using halvoren::testing::TempDir;
using test::Reals;
using test::Table;

std::string render(const Value& v) { return test::render(v, Reals::Marked); }
Table ours(Database& db, const std::string& sql) { return test::ours(db, sql, Reals::Marked); }
struct Lite : test::Lite {
    Lite() : test::Lite(Reals::Marked) {}
};

// Window functions arrived in SQLite 3.25. Without them there is no oracle, and the
// comparison fails instead of passing unchecked.
#define REQUIRE_SQLITE_WINDOWS()                                                                   \
    ASSERT_GE(sqlite3_libversion_number(), 3025000)                                                \
        << "sqlite3 " << sqlite3_libversion() << " has no window functions"

constexpr int kRows = 60;

// The same query for both sides; SQLite's text may differ where a listed difference would
// show (SUM over only NULLs).
struct Query {
    std::string ours, sqlite;
};

std::vector<Query> make_queries(std::mt19937& rng) {
    auto pick = [&](int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng); };
    static const char* kWhere[] = {"", " WHERE a > 3", " WHERE g <> 2", " WHERE b >= 'b'", " WHERE id % 3 = 0"};
    static const char* kPartition[] = {"", "PARTITION BY g ", "PARTITION BY g, c "};
    static const char* kUnique[] = {"u", "u DESC", "id DESC", "c, u DESC", "b, u"};
    // NTILE agrees with SQLite when len mod n is 0 or 1 (n <= len); the table has 60 rows.
    static const int kTiles[] = {1, 2, 3, 4, 5, 6, 10, 12, 20, 59, 60};
    std::vector<Query> out;
    auto same = [&](std::string q) { out.push_back({q, q}); };
    for (int i = 0; i < 120; ++i) {
        const std::string where = kWhere[pick(5)];
        const std::string part = kPartition[pick(3)];
        const std::string order = kUnique[pick(5)];
        const std::string over = fmt::format("OVER ({}ORDER BY {})", part, order);
        switch (pick(7)) {
            case 0: same(fmt::format("SELECT id, ROW_NUMBER() {} FROM t{} ORDER BY id", over, where)); break;
            case 1:
                same(fmt::format("SELECT id, RANK() {}, DENSE_RANK() {} FROM t{} ORDER BY id", over, over, where));
                break;
            case 2: {
                // Ties: peers share a rank, NULLs are peers of each other.
                const std::string ties = fmt::format("OVER ({}ORDER BY a{})", part, pick(2) ? " DESC" : "");
                same(fmt::format("SELECT id, RANK() {}, DENSE_RANK() {} FROM t{} ORDER BY id", ties, ties, where));
                break;
            }
            case 3:
                same(fmt::format("SELECT id, NTILE({}) OVER (ORDER BY {}) FROM t ORDER BY id",
                                          kTiles[pick(11)], order));
                break;
            case 4: {
                const char* col = pick(2) ? "a" : "b";
                const int off = pick(4);
                same(fmt::format("SELECT id, LAG({}, {}) {}, LEAD({}, {}) {} FROM t{} ORDER BY id", col, off, over,
                                          col, off + 1, over, where));
                break;
            }
            case 5: {
                const int off = 1 + pick(3);
                same(fmt::format("SELECT id, LAG(a, {}, -1) {}, LEAD(b, {}, 'none') {} FROM t{} ORDER BY id", off,
                                          over, off, over, where));
                break;
            }
            default: {
                const std::string p = pick(2) ? "PARTITION BY g" : "PARTITION BY g, c";
                const std::string text =
                    "SELECT id, COUNT(*) OVER ({0}), COUNT(a) OVER ({0}), {2}SUM(a) OVER ({0}){3}, MIN(a) OVER ({0}), "
                    "MAX(a) OVER ({0}), MIN(b) OVER ({0}), MAX(b) OVER ({0}), AVG(a) OVER ({0}), {2}SUM(r) OVER ({0}){3} "
                    "FROM t{1} ORDER BY id";
                out.push_back({fmt::format(fmt::runtime(text), p, where, "", ""),
                               fmt::format(fmt::runtime(text), p, where, "COALESCE(", ", 0)")});
            }
        }
    }
    return out;
}

TEST(WindowsDifferential, RandomTablesAgreeWithSqlite) {
    REQUIRE_SQLITE_WINDOWS();
    // How many compared queries call each function; none may go untested.
    std::map<std::string, int> compared;
    for (const char* fn : {"ROW_NUMBER", "RANK", "DENSE_RANK", "NTILE", "LAG", "LEAD", "COUNT", "SUM", "AVG", "MIN",
                           "MAX"})
        compared[fn] = 0;
    for (uint32_t seed = 1; seed <= 3; ++seed) {
        SCOPED_TRACE(fmt::format("seed {}", seed));
        TempDir dir;
        Database db = test::open_db(dir.file("db.pelmo"));
        Lite lite;
        std::mt19937 rng(seed);
        auto between = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
        const std::string create =
            "CREATE TABLE t (id INTEGER PRIMARY KEY, g INTEGER, c INTEGER, a INTEGER, b TEXT, r REAL, u INTEGER)";
        test::must(db.execute(create));
        lite.exec(create);
        // u: a permutation, so ORDER BY u is unique; r: halves, so sums are exact.
        std::vector<int> perm(kRows);
        for (int i = 0; i < kRows; ++i) perm[i] = i * 7 % kRows * 10 + between(0, 9);
        static const char* kTexts[] = {"a", "ab", "b", "B", "bz", ""};
        for (int id = 1; id <= kRows; ++id) {
            auto maybe = [&](std::string v) { return between(0, 6) == 0 ? std::string("NULL") : v; };
            const std::string ins = fmt::format(
                "INSERT INTO t VALUES ({}, {}, {}, {}, {}, {}, {})", id, between(0, 3), between(0, 1),
                maybe(std::to_string(between(-5, 9))), maybe(fmt::format("'{}'", kTexts[between(0, 5)])),
                maybe(fmt::format("{}.5", between(-3, 3))), perm[id - 1]);
            test::must(db.execute(ins));
            lite.exec(ins);
        }
        for (const Query& q : make_queries(rng)) {
            for (auto& [fn, n] : compared)
                if (q.ours.find(", " + fn + "(") != std::string::npos) ++n;
            const Table expected = lite.query(q.sqlite);
            EXPECT_FALSE(expected.empty()) << q.sqlite;  // every filter leaves rows to compare
            EXPECT_EQ(ours(db, q.ours), expected) << q.ours;
        }
    }
    for (const auto& [fn, n] : compared) EXPECT_GE(n, 5) << fn << " was compared in " << n << " queries";
}

// The listed differences, each with SQLite's answer beside ours so neither side drifts.
TEST(WindowsDifferential, DifferencesByDesignStayPinned) {
    REQUIRE_SQLITE_WINDOWS();
    TempDir dir;
    Database db = test::open_db(dir.file("db.pelmo"));
    Lite lite;
    for (const char* sql : {"CREATE TABLE t (id INTEGER PRIMARY KEY, g INTEGER, a INTEGER)",
                            "INSERT INTO t VALUES (1, 1, 10)", "INSERT INTO t VALUES (2, 1, 20)",
                            "INSERT INTO t VALUES (3, 2, NULL)", "INSERT INTO t VALUES (4, 2, NULL)"}) {
        test::must(db.execute(sql));
        lite.exec(sql);
    }
    struct Case {
        std::string sql;
        Table ours, sqlite;
    };
    const std::vector<Case> cases = {
        // Running totals agree; a running SUM over NULLs only is 0 here too.
        {"SELECT id, SUM(a) OVER (PARTITION BY g ORDER BY id), COUNT(*) OVER (ORDER BY id) FROM t ORDER BY id",
         {"1|10|1", "2|30|2", "3|0|3", "4|0|4"},
         {"1|10|1", "2|30|2", "3|NULL|3", "4|NULL|4"}},
        // SUM over NULLs only.
        {"SELECT id, SUM(a) OVER (PARTITION BY g) FROM t WHERE g = 2 ORDER BY id", {"3|0", "4|0"}, {"3|NULL", "4|NULL"}},
        // NTILE spreads the larger buckets; SQLite puts them first.
        {"SELECT id, NTILE(8) OVER (ORDER BY id) FROM t ORDER BY id", {"1|1", "2|3", "3|5", "4|7"},
         {"1|1", "2|2", "3|3", "4|4"}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(ours(db, c.sql), c.ours) << c.sql;
        EXPECT_EQ(lite.query(c.sql), c.sqlite) << c.sql;
    }
    // NTILE over 10 rows in 4 buckets: sizes 3, 2, 3, 2 here, 3, 3, 2, 2 in SQLite.
    for (int id = 5; id <= 10; ++id) {
        const std::string ins = fmt::format("INSERT INTO t VALUES ({}, 3, {})", id, id);
        test::must(db.execute(ins));
        lite.exec(ins);
    }
    const std::string ntile = "SELECT NTILE(4) OVER (ORDER BY id) FROM t ORDER BY id";
    EXPECT_EQ(ours(db, ntile), (Table{"1", "1", "1", "2", "2", "3", "3", "3", "4", "4"}));
    EXPECT_EQ(lite.query(ntile), (Table{"1", "1", "1", "2", "2", "2", "3", "3", "4", "4"}));

    // Integer 1 and Real 1.0: two partitions and two ranks here, one of each in SQLite.
    const ColumnNames names = make_column_names({"g"});
    std::vector<Row> rows;
    for (Value v : {Value::integer(1), Value::real(1.0), Value::null(), Value::null()}) rows.emplace_back(names, std::vector<Value>{v});
    ASSERT_TRUE(apply_window_functions(rows, {"COUNT(*) OVER (PARTITION BY g)", "RANK() OVER (ORDER BY g)"}));
    Table got;
    for (const Row& r : rows) got.push_back(render(r.values[1]) + "|" + render(r.values[2]));
    EXPECT_EQ(got, (Table{"1|3", "1|4", "2|1", "2|1"}));
    EXPECT_EQ(lite.query("WITH v(k, g) AS (VALUES (1, 1), (2, 1.0), (3, NULL), (4, NULL)) "
                         "SELECT COUNT(*) OVER (PARTITION BY g), RANK() OVER (ORDER BY g) FROM v ORDER BY k"),
              (Table{"2|3", "2|3", "2|1", "2|1"}));
}

}  // namespace
}  // namespace pelmora
