// A correlated COUNT(*) under one equality with an indexed column (or the integer key),
// counted through the index per outer value, against the same query whose subquery runs as
// a statement per outer value: there its WHERE is `(cond) OR length(v) < 0`, a branch that
// never holds and that keeps the subquery out of the counted form. Outer values given as
// INTEGER, REAL, TEXT, NULL, texts that are no number against an integer column and reals
// against integer and text columns; the equality either way round,
// qualified, aliased and bare; a text column; other conjuncts; an empty table; a
// partial index; the subquery in a select item and in a WHERE; few outer rows (an index
// lookup a value) and many (the index read whole).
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
    {"SELECT u.id, (SELECT COUNT(*) FROM t", "u.r = t.k", ") FROM u ORDER BY u.id", "v"},
    {"SELECT u.id, (SELECT COUNT(*) FROM t", "t.s = u.r", ") FROM u ORDER BY u.id", "v"},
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
             "CREATE TABLE u (id INTEGER PRIMARY KEY, k INTEGER, s TEXT, r REAL)",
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
    const char* outer_r[] = {"2.0", "2.5", "3", "NULL", "'4'", "0.0", "-1.0", "8.0", "1e300", "5.0", "1.0", "7.5"};
    for (int id = 1; id <= 12; ++id)
        must(db.execute(
            fmt::format("INSERT INTO u VALUES ({}, {}, {}, {})", id, outer_k[id - 1], outer_s[id - 1], outer_r[id - 1])));
    // Enough outer rows for the index to be read whole, every value met many times.
    for (int id = 13; id <= 200; ++id)
        must(db.execute(
            fmt::format("INSERT INTO u VALUES ({}, {}, {}, {})", id, outer_k[id % 12], outer_s[id % 12], outer_r[id % 12])));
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

// UPDATE's SET runs its subquery per target row while rows are written: a trigger that adds
// rows to the counted table between them must see the cached count of a value met before, as
// the statement run gives. Both forms from the same rows, compared in stored rows.
TEST(CorrelatedCounts, UpdateSetKeepsTheCachedCountsBetweenWrittenRows) {
    TempDir dir;
    Database db = open_db(dir.file("db.pelmo"));
    for (const char* sql : {
             "CREATE TABLE t (id INTEGER PRIMARY KEY, k INTEGER, v TEXT)",
             "CREATE INDEX t_k ON t (k)",
             "CREATE TABLE w (id INTEGER PRIMARY KEY, k INTEGER, c INTEGER)",
             "CREATE TRIGGER w_grow AFTER UPDATE ON w BEGIN INSERT INTO t (k, v) VALUES (NEW.k, 'n'); END",
         })
        must(db.execute(sql));
    for (int id = 1; id <= 40; ++id) must(db.execute(fmt::format("INSERT INTO t VALUES ({}, {}, 'v')", id, id % 4)));
    for (int id = 1; id <= 120; ++id) must(db.execute(fmt::format("INSERT INTO w VALUES ({}, {}, 0)", id, id % 5)));
    std::vector<std::string> stored[2];
    for (int form = 0; form < 2; ++form) {
        must(db.execute("BEGIN"));
        must(db.execute(form == 0 ? "UPDATE w SET c = (SELECT COUNT(*) FROM t WHERE t.k = w.k)"
                                  : "UPDATE w SET c = (SELECT COUNT(*) FROM t WHERE (t.k = w.k) OR length(v) < 0)"));
        stored[form] = correlated_answer(db, "SELECT id, k, c FROM w ORDER BY id");
        for (const auto& line : correlated_answer(db, "SELECT id, k, v FROM t ORDER BY id")) stored[form].push_back(line);
        must(db.execute("ROLLBACK"));
    }
    ASSERT_EQ(stored[0].size(), 120u + 160u);
    EXPECT_EQ(stored[0], stored[1]);
}

}  // namespace
}  // namespace pelmora::test
