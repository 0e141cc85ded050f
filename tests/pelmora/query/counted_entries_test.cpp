// COUNT(*) under one indexed equality, answered by the number of rows the index entry holds,
// alone and as a correlated subquery looked up once per outer value, against the same
// queries taking the full scan: there the WHERE is `(where) OR length(v) < 0`, a branch that
// never holds and that no index reaches. Keys given as INTEGER, REAL and TEXT, NULL, a
// partial index, an expression index and a composite one.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <fmt/format.h>

#include "tests/pelmora/support/database_fixture.h"

namespace pelmora::test {
namespace {

using halvoren::testing::TempDir;

// The rows' values, with their names where the items are not subqueries (whose names are
// their texts).
std::vector<std::string> counted_answer(Database& db, const std::string& sql) {
    const bool named = sql.find("(SELECT") == std::string::npos;
    auto rows = db.query(sql);
    if (!rows) return {"error: " + rows.error().message()};
    std::vector<std::string> out;
    for (const Row& r : *rows) {
        std::string line;
        for (size_t i = 0; i < r.values.size(); ++i) line += (named ? r.names()[i] + "=" : "") + r.values[i].to_string() + "|";
        out.push_back(line);
    }
    return out;
}

struct CountCase {
    const char* head;  // up to the WHERE
    const char* cond;
    const char* tail;
};

const CountCase kCountCases[] = {
    {"SELECT COUNT(*) FROM t", "k = 3", ""},
    {"SELECT count( * ) AS n FROM t", "k = 3.0", ""},
    {"SELECT COUNT(*), COUNT(*) FROM t", "k = '3'", ""},
    {"SELECT COUNT(*) FROM t", "k = NULL", ""},
    {"SELECT COUNT(*) FROM t", "k = 99", ""},
    {"SELECT COUNT(*) FROM t", "t.k = 4", " LIMIT 1"},
    {"SELECT COUNT(*) FROM t", "k = 4", " LIMIT 1 OFFSET 1"},
    {"SELECT COUNT(*) FROM t", "p = 7", ""},            // the partial index
    {"SELECT COUNT(*) FROM t", "p = 2", ""},            // outside its predicate
    {"SELECT COUNT(*) FROM t", "lower(w) = 'w3'", ""},  // the expression index
    {"SELECT COUNT(*) FROM t", "a = 1 AND k = 2", ""},  // the composite index
    {"SELECT COUNT(*) FROM t", "k = 5", " GROUP BY a"},
    {"SELECT COUNT(*) FROM t", "k = 5", " HAVING COUNT(*) > 100"},
    {"SELECT u.id, (SELECT COUNT(*) FROM t", "t.k = u.k", ") FROM u ORDER BY u.id"},
    {"SELECT u.id, (SELECT COUNT(*) FROM t AS x", "x.k = u.k", ") AS c FROM u ORDER BY u.id"},
    {"SELECT u.id FROM u WHERE (SELECT COUNT(*) FROM t", "t.p = u.k", ") > 1 ORDER BY u.id"},
};

TEST(CountedEntries, AgreeWithTheScan) {
    TempDir dir;
    Database db = open_db(dir.file("db.pelmo"));
    for (const char* sql : {
             "CREATE TABLE t (id INTEGER PRIMARY KEY, k INTEGER, a INTEGER, p INTEGER, v TEXT, w TEXT)",
             "CREATE INDEX t_k ON t (k)",
             "CREATE INDEX t_p ON t (p) WHERE p > 5",
             "CREATE INDEX t_w ON t (lower(w))",
             "CREATE INDEX t_ak ON t (a, k)",
             "CREATE TABLE u (id INTEGER PRIMARY KEY, k INTEGER)",
         })
        must(db.execute(sql));
    for (int id = 1; id <= 80; ++id) {
        const int k = (id * 7 + 3) % 9;
        const std::string kv = id % 9 == 0   ? fmt::format("{}.0", k)
                               : id % 11 == 0 ? fmt::format("'{}'", k)
                               : id % 13 == 0 ? "NULL"
                                              : std::to_string(k);
        must(db.execute(fmt::format("INSERT INTO t VALUES ({}, {}, {}, {}, 'v{}', 'W{}')", id, kv, id % 3, id % 10, id,
                                    id % 6)));
    }
    for (int id = 1; id <= 14; ++id)
        must(db.execute(fmt::format("INSERT INTO u VALUES ({}, {})", id,
                                    id == 12 ? "NULL" : id == 13 ? "'4'" : id == 14 ? "2.0" : std::to_string(id % 10))));
    for (const CountCase& c : kCountCases) {
        const std::string sql = fmt::format("{} WHERE {}{}", c.head, c.cond, c.tail);
        const std::string v = std::string(c.cond).find("x.") != std::string::npos ? "x.v" : "v";
        const std::string scanned = fmt::format("{} WHERE ({}) OR length({}) < 0{}", c.head, c.cond, v, c.tail);
        SCOPED_TRACE(sql);
        const auto a = counted_answer(db, sql);
        ASSERT_TRUE(a.empty() || !a[0].starts_with("error")) << a[0];
        EXPECT_EQ(a, counted_answer(db, scanned));
    }
}

}  // namespace
}  // namespace pelmora::test
