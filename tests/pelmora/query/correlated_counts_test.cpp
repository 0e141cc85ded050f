// A correlated COUNT(*) under one equality with an indexed column (or the integer key),
// counted through the index per outer value, against the same query whose subquery runs as
// a statement per outer value: there its WHERE is `(cond) OR length(v) < 0`, a branch that
// never holds and that keeps the subquery out of the counted form. Outer values given as
// INTEGER, REAL, TEXT, NULL, and texts that are no number against an integer column; the equality either way round,
// qualified, aliased and bare; a text column; other conjuncts; an empty table; a
// partial index; the subquery in a select item and in a WHERE.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <fmt/format.h>

#include "tests/pelmora/support/database_fixture.h"

namespace pelmora::test {
namespace {

using halvoren::testing::TempDir;

std::vector<std::string> correlated_answer(Database& db, const std::string& sql) {
    auto rows = db.query(sql);
    if (!rows) return {"error: " + rows.error().message()};
    std::vector<std::string> out;
    for (const Row& r : *rows) {
        std::string line;
        for (const Value& v : r.values) line += v.to_string() + "|";
        out.push_back(line);
    }
    return out;
}

struct CorrelatedCase {
    const char* head;  // up to the subquery's WHERE
    const char* cond;
    const char* tail;
    const char* v;  // the text column of the subquery's table, as the subquery names it
};

const CorrelatedCase kCorrelatedCases[] = {
    {"SELECT u.id, (SELECT COUNT(*) FROM t", "t.k = u.k", ") FROM u ORDER BY u.id", "v"},
    {"SELECT u.id, (SELECT COUNT(*) FROM t", "u.k = t.k", ") FROM u ORDER BY u.id", "v"},
    {"SELECT u.id, (SELECT count( * ) AS n FROM t", "k = u.k", ") FROM u ORDER BY u.id", "v"},
    {"SELECT u.id, (SELECT COUNT(*) FROM t AS x", "x.k = u.k", ") AS c FROM u ORDER BY u.id", "x.v"},
    {"SELECT u.id, (SELECT COUNT(*) FROM t", "t.s = u.k", ") FROM u ORDER BY u.id", "v"},
    {"SELECT u.id, (SELECT COUNT(*) FROM t", "t.s = u.s", ") FROM u ORDER BY u.id", "v"},
    {"SELECT u.id, (SELECT COUNT(*) FROM t", "t.w = u.s", ") FROM u ORDER BY u.id", "v"},
    {"SELECT u.id, (SELECT COUNT(*) FROM t", "t.k = u.s", ") FROM u ORDER BY u.id", "v"},
    {"SELECT u.id, (SELECT COUNT(*) FROM t", "t.id = u.k", ") FROM u ORDER BY u.id", "v"},
    {"SELECT u.id, (SELECT COUNT(*) FROM t", "u.s = t.id", ") FROM u ORDER BY u.id", "v"},
    {"SELECT u.id, (SELECT COUNT(*) FROM t", "t.p = u.k", ") FROM u ORDER BY u.id", "v"},
    {"SELECT u.id, (SELECT COUNT(*) FROM t", "t.k = u.k AND t.a = 1", ") FROM u ORDER BY u.id", "v"},
    {"SELECT u.id, (SELECT COUNT(*) FROM e", "e.k = u.k", ") FROM u ORDER BY u.id", "v"},
    {"SELECT u.id, (SELECT COUNT(*) FROM t", "t.k = u.k", ") + 1 FROM u ORDER BY u.id", "v"},
    {"SELECT u.id, (SELECT COUNT(*) FROM t", "t.k = u.k", "), (SELECT COUNT(*) FROM t WHERE t.s = u.s) FROM u ORDER BY u.id", "v"},
    {"SELECT u.id FROM u WHERE (SELECT COUNT(*) FROM t", "t.k = u.k", ") > 5 ORDER BY u.id", "v"},
    {"SELECT u.id FROM u WHERE 3 <= (SELECT COUNT(*) FROM t", "t.k = u.k", ") ORDER BY u.id", "v"},
};

TEST(CorrelatedCounts, IndexCountsAgreeWithTheStatementRun) {
    TempDir dir;
    Database db = open_db(dir.file("db.pelmo"));
    for (const char* sql : {
             "CREATE TABLE t (id INTEGER PRIMARY KEY, k INTEGER, a INTEGER, p INTEGER, s TEXT, w TEXT, v TEXT)",
             "CREATE INDEX t_k ON t (k)",
             "CREATE INDEX t_s ON t (s)",
             "CREATE INDEX t_w ON t (w)",
             "CREATE INDEX t_p ON t (p) WHERE p > 5",
             "CREATE TABLE e (id INTEGER PRIMARY KEY, k INTEGER, v TEXT)",
             "CREATE INDEX e_k ON e (k)",
             "CREATE TABLE u (id INTEGER PRIMARY KEY, k INTEGER, s TEXT)",
         })
        must(db.execute(sql));
    for (int id = 1; id <= 90; ++id) {
        const int k = (id * 7 + 3) % 9;
        const std::string kv = id % 9 == 0   ? fmt::format("{}.0", k)
                               : id % 11 == 0 ? fmt::format("'{}'", k)
                               : id % 13 == 0 ? "NULL"
                                              : std::to_string(k);
        must(db.execute(fmt::format("INSERT INTO t VALUES ({}, {}, {}, {}, '{}', '{}', 'v{}')", id, kv, id % 3,
                                    id % 10, id % 5, id % 4 == 0 ? "Ab" : id % 4 == 1 ? "aB" : "c", id)));
    }
    const char* outer_k[] = {"1", "2", "3", "NULL", "'4'", "2.0", "7", "0", "8", "40", "99", "3"};
    const char* outer_s[] = {"'1'", "'ab'", "'AB'", "NULL", "'4'", "'2'", "'c'", "'C'", "3", "'40'", "'0'", "'1'"};
    for (int id = 1; id <= 12; ++id)
        must(db.execute(fmt::format("INSERT INTO u VALUES ({}, {}, {})", id, outer_k[id - 1], outer_s[id - 1])));
    for (const CorrelatedCase& c : kCorrelatedCases) {
        const std::string sql = fmt::format("{} WHERE {}{}", c.head, c.cond, c.tail);
        const std::string run = fmt::format("{} WHERE ({}) OR length({}) < 0{}", c.head, c.cond, c.v, c.tail);
        SCOPED_TRACE(sql);
        const auto a = correlated_answer(db, sql);
        ASSERT_FALSE(a.empty());
        ASSERT_FALSE(a[0].starts_with("error")) << a[0];
        EXPECT_EQ(a, correlated_answer(db, run));
    }
    // The same after the indexed table changes inside a transaction.
    must(db.execute("BEGIN"));
    must(db.execute("DELETE FROM t WHERE id % 4 = 0"));
    must(db.execute("UPDATE t SET k = 3 WHERE id % 7 = 0"));
    const CorrelatedCase& first = kCorrelatedCases[0];
    EXPECT_EQ(correlated_answer(db, fmt::format("{} WHERE {}{}", first.head, first.cond, first.tail)),
              correlated_answer(db, fmt::format("{} WHERE ({}) OR length(v) < 0{}", first.head, first.cond, first.tail)));
    must(db.execute("COMMIT"));
}

}  // namespace
}  // namespace pelmora::test
