// Joins, compound statements and WITH against SQLite on random tables: INNER, LEFT, RIGHT,
// FULL and CROSS joins of two and three tables on integer keys (the direct row-id path
// included), UNION, UNION ALL, INTERSECT and EXCEPT of INTEGER and TEXT rows with ORDER BY
// names of either side, WITH over stored tables, FROM subqueries and CTEs whose items are
// qualified by an alias, recursive counters and tree walks. Results are compared as
// multisets, in order where ORDER BY is total.
//
// Differences by design, pinned to our exact output and SQLite's: join keys and set
// operations compare kinds; compound sides may differ in width. Every generated shape must
// appear and must give rows at least once.
#include <algorithm>
#include <map>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "tests/pelmora/support/database_fixture.h"
#include "tests/pelmora/support/sqlite_oracle.h"

namespace pelmora {
namespace {

using halvoren::testing::TempDir;
using test::Lite;
using test::ours;
using test::Table;

// Source of all random choices of one seed. Tables and queries draw from the same stream, so one
// draw added or removed anywhere changes everything generated after it for that seed.
class Gen {
public:
    explicit Gen(uint32_t seed) : rng_(seed) {}
    // Gives 0 to n - 1, so n must be at least 1 and must match the number of cases or array
    // entries it selects from.
    int pick(int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng_); }
    // Both ends are included and lo must not exceed hi. The standard does not fix how the
    // distribution maps engine output, so a seed repeats its data only with the same standard
    // library.
    int between(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng_); }
    // One key in eight is NULL, the rest come from ten values. The narrow range makes keys repeat
    // and match across tables, and overlap with the low row ids.
    std::string key() { return pick(8) == 0 ? "NULL" : std::to_string(between(0, 9)); }
    std::string text() {
        // b and B differ only in case, and the empty text must stay distinct from NULL.
        static const char* kTexts[] = {"a", "b", "ab", "B", ""};
        return pick(8) == 0 ? "NULL" : fmt::format("'{}'", kTexts[pick(5)]);
    }
    std::mt19937 rng_;
};

struct Query {
    std::string sql;
    // True only where the query fixes the order of its rows, or gives a single row; otherwise both
    // results are sorted before they are compared.
    bool ordered = false;
    std::vector<std::string> labels;  // the shapes it stands for, for the coverage check
};

// Which shapes were generated and which of them SQLite answered with rows at least once,
// so a generator that stops producing a shape, or only empty results, fails the test.
struct Coverage {
    std::map<std::string, int> generated, with_rows;
    // Checks just the labels passed in, so a new shape must also be added to the list at the end
    // of its test. The count calls guard at, which throws on a missing key.
    void expect_all(const std::vector<std::string>& labels) const {
        for (const auto& l : labels) {
            EXPECT_GT(generated.count(l) ? generated.at(l) : 0, 0) << "never generated: " << l;
            EXPECT_GT(with_rows.count(l) ? with_rows.at(l) : 0, 0) << "never had rows: " << l;
        }
    }
};

struct Both {
    // Declared before db, whose initializer asks it for the path. Members are destroyed in reverse
    // order, so the database goes before its directory.
    TempDir dir;
    Database db = test::open_db(dir.file("db.pelmo"));
    Lite lite;
    void exec(const std::string& sql) {
        test::must(db.execute(sql));
        lite.exec(sql);
    }
    void compare(const std::vector<Query>& queries, Coverage* cov = nullptr) {
        for (const Query& q : queries) {
            Table a = ours(db, q.sql), b = lite.query(q.sql);
            if (cov)
                for (const auto& l : q.labels) {
                    ++cov->generated[l];
                    // Counted from SQLite's answer, so rows invented by our side cannot make a
                    // shape count as covered.
                    if (!b.empty()) ++cov->with_rows[l];
                }
            if (!q.ordered) {
                std::sort(a.begin(), a.end());
                std::sort(b.begin(), b.end());
            }
            EXPECT_EQ(a, b) << q.sql;
        }
    }
};

// Creates the tables and fills them with the same statements on both sides. It needs a fresh Both,
// since the CREATE statements would fail on a second call.
void fill_tables(Both& both, Gen& g) {
    both.exec("CREATE TABLE t1 (id INTEGER PRIMARY KEY, k INTEGER, v TEXT)");
    both.exec("CREATE TABLE t2 (id INTEGER PRIMARY KEY, k INTEGER, w TEXT)");
    both.exec("CREATE TABLE t3 (id INTEGER PRIMARY KEY, k INTEGER, z INTEGER)");
    const char* kTables[] = {"t1", "t2", "t3"};
    for (int t = 0; t < 3; ++t) {
        // One table in five gets 0 to 2 rows, so joins and set operations also meet empty and
        // nearly empty inputs; the others get 8 to 30.
        const int rows = g.between(0, 4) == 0 ? g.between(0, 2) : g.between(8, 30);
        for (int id = 1; id <= rows; ++id) {
            const std::string third = t == 2 ? g.key() : g.text();
            both.exec(fmt::format("INSERT INTO {} VALUES ({}, {}, {})", kTables[t], id, g.key(), third));
        }
    }
}

// Names only t1 and t2, which every query in join_queries has. Over an outer join, t2.k IS NULL
// holds both for a stored NULL and for a row without a partner, while t2.w = NULL, which text can
// produce, never holds.
std::string one_table_condition(Gen& g) {
    switch (g.pick(6)) {
        case 0: return fmt::format("t1.k > {}", g.between(0, 9));
        case 1: return fmt::format("t2.w = {}", g.text());
        case 2: return fmt::format("t1.v IS {}NULL", g.pick(2) ? "NOT " : "");
        case 3: return fmt::format("t2.id <= {}", g.between(1, 20));
        case 4: return fmt::format("t2.k IS NULL");
        default: return fmt::format("t1.id IN ({}, {}, {})", g.between(1, 20), g.between(1, 20), g.between(1, 20));
    }
}

// The OR carries no parentheses because the callers put the result alone after WHERE. An AND
// appended there would bind tighter and attach to the last part only.
std::string join_condition(Gen& g) {
    switch (g.pick(4)) {
        case 0: return one_table_condition(g);
        case 1: return one_table_condition(g) + " AND " + one_table_condition(g);
        case 2: return one_table_condition(g) + " OR " + one_table_condition(g);
        default: return fmt::format("t1.k = {} AND t2.w != {}", g.between(0, 9), g.text());
    }
}

struct JoinKind {
    const char* sql;
    const char* label;
};
// Seven entries, as the pick(7) calls expect. INNER and LEFT stand here in two spellings each, so
// each is drawn twice as often as RIGHT, FULL or CROSS.
constexpr JoinKind kJoinKinds[] = {{"JOIN", "INNER"},      {"INNER JOIN", "INNER"}, {"LEFT JOIN", "LEFT"},
                                   {"RIGHT JOIN", "RIGHT"}, {"FULL JOIN", "FULL"},   {"LEFT OUTER JOIN", "LEFT"},
                                   {"CROSS JOIN", "CROSS"}};

// "{kind} t ON {on}", or "CROSS JOIN t" without the pair.
std::string join_step(const JoinKind& kind, const char* table, const std::string& on) {
    // Compared as a string_view because == on two char pointers would compare addresses. The
    // condition in on is dropped for a cross join.
    if (std::string_view(kind.label) == "CROSS") return fmt::format("CROSS JOIN {}", table);
    return fmt::format("{} {} ON {}", kind.sql, table, on);
}

std::vector<Query> join_queries(Gen& g, int n) {
    // k against k is many to many; a condition with an id matches at most one row on the id's
    // side. Both ways round are listed so that the result cannot depend on which table is named
    // first.
    static const char* kOn[] = {"t1.k = t2.k", "t2.k = t1.k", "t1.id = t2.k", "t2.id = t1.k", "t1.k = t2.id"};
    std::vector<Query> out;
    for (int i = 0; i < n; ++i) {
        const JoinKind& kind = kJoinKinds[g.pick(7)];
        // Drawn before the switch, also for the shapes that build their own join and ignore it.
        const std::string step = join_step(kind, "t2", kOn[g.pick(5)]);
        const std::string where = g.pick(3) == 0 ? "" : " WHERE " + join_condition(g);
        const std::string two = fmt::format("2:{}", kind.label);
        switch (g.pick(7)) {
            case 0:
                out.push_back({fmt::format("SELECT * FROM t1 {}{}", step, where), false, {two}});
                break;
            // This shape draws its own condition; three of the five in kOn have an id on one side.
            case 1:
                // Plain items of one INNER step: the direct row-id path when a key is the row id.
                out.push_back({fmt::format("SELECT t1.v, t2.w, t2.id FROM t1 JOIN t2 ON {}{}", kOn[g.pick(5)], where),
                               false,
                               {"2:INNER", "direct"}});
                break;
            case 2:
                out.push_back({fmt::format("SELECT t1.id, t2.id FROM t1 CROSS JOIN t2{}", where), false, {"2:CROSS"}});
                break;
            case 3: {
                const JoinKind& kind2 = kJoinKinds[g.pick(7)];
                // After an outer first step t2.k or t1.k can be NULL for a row without a partner.
                // Such a row must match nothing in t3, and survives only if the second join keeps
                // unmatched left rows.
                const std::string step2 = join_step(kind2, "t3", g.pick(2) ? "t3.k = t2.k" : "t1.k = t3.z");
                out.push_back({fmt::format("SELECT t1.id, t2.id, t3.id, t3.z FROM t1 {} {}{}", step, step2, where),
                               false,
                               {fmt::format("3:{}", kind.label), fmt::format("3:{}", kind2.label)}});
                break;
            }
            case 4:
                out.push_back({fmt::format("SELECT t1.v, COUNT(*), SUM(t2.k) FROM t1 {}{} GROUP BY t1.v", step, where),
                               false,
                               {two}});
                break;
            // A pair of ids occurs at most once in a two-table join, and an unmatched row occurs
            // once with NULL for the other id. The sort is therefore total, and LIMIT and OFFSET
            // must cut the same rows on both sides.
            case 5:
                out.push_back({fmt::format("SELECT t1.id, t2.id FROM t1 {}{} ORDER BY t1.id, t2.id LIMIT {} OFFSET {}",
                                           step, where, g.between(0, 15), g.between(0, 4)),
                               true,
                               {two}});
                break;
            // The ids are never NULL in stored rows, so the three counts expose the padding: in a
            // LEFT JOIN, COUNT(*) minus COUNT(t2.id) is the number of t1 rows without a partner.
            default:
                out.push_back({fmt::format("SELECT COUNT(*), COUNT(t1.id), COUNT(t2.id) FROM t1 {}{}", step, where),
                               true,
                               {two}});
        }
    }
    return out;
}

// One side of a compound, with the columns k and s whatever table it reads, so that any two sides
// fit together and ORDER BY can use the same names.
std::string side(Gen& g, const char* table, const char* text_col) {
    static const char* kConds[] = {"k > {}", "k < {}", "k = {}", "k != {}", "id <= {}"};
    // The condition is picked at run time, so fmt::runtime is needed to pass it where fmt expects
    // a format string it can check while compiling.
    std::string where = g.pick(4) == 0 ? "" : fmt::format(" WHERE {}", fmt::format(fmt::runtime(kConds[g.pick(5)]), g.between(0, 9)));
    return fmt::format("SELECT k, {} AS s FROM {}{}", text_col, table, where);
}

std::vector<Query> compound_queries(Gen& g, int n) {
    static const char* kOps[] = {"UNION", "UNION ALL", "INTERSECT", "EXCEPT"};
    std::vector<Query> out;
    for (int i = 0; i < n; ++i) {
        const std::string op = kOps[g.pick(4)];
        const std::string a = side(g, "t1", "v"), b = side(g, "t2", "w");
        switch (g.pick(5)) {
            case 0: out.push_back({fmt::format("{} {} {}", a, op, b), false, {op}}); break;
            // SQLite groups a chain from left to right and gives INTERSECT no precedence: A UNION
            // B INTERSECT C means (A UNION B) INTERSECT C.
            case 1: {
                const std::string op2 = kOps[g.pick(4)];
                out.push_back({fmt::format("{} {} {} {} {}", a, op, b, op2, side(g, "t1", "v")), false, {op, op2}});
                break;
            }
            // The sort covers both columns, so tied rows are identical and LIMIT keeps the same
            // multiset whichever of them it takes.
            case 2:
                // Both sides name their columns k and s, so the order is the same on both.
                out.push_back({fmt::format("{} {} {} ORDER BY k DESC, s LIMIT {}", a, op, b, g.between(0, 12)),
                               op != "UNION ALL",
                               {op, "ordered compound"}});
                break;
            case 3: {
                // The result columns are positions: a name of the left side sorts the right
                // side's rows too, and one only the right side has sorts the left side's.
                const bool by_left = g.pick(2) == 0;
                // The alias v names the k column here, although t1 has a column v of its own.
                // ORDER BY v must sort by the first result column, not by the stored text.
                const std::string left = fmt::format("SELECT k AS v, v AS s FROM t1 WHERE k > {}", g.between(0, 9));
                // Here id is the first result column and u the second, so ORDER BY u, id sorts by
                // the second and then the first. Either choice covers both columns and keeps the
                // order total.
                const std::string right = fmt::format("SELECT id, w AS u FROM t2 WHERE id < {}", g.between(1, 20));
                out.push_back({fmt::format("{} {} {} ORDER BY {} LIMIT {}", left, op, right,
                                           by_left ? "v DESC, s" : "u, id", g.between(0, 12)),
                               true,
                               {op, by_left ? "compound ordered by a left name" : "compound ordered by a right name"}});
                break;
            }
            default:
                out.push_back(
                    {fmt::format("WITH u AS ({} {} {}) SELECT COUNT(*) FROM u", a, op, b), true, {op, "with compound"}});
        }
    }
    return out;
}

std::vector<Query> with_queries(Gen& g, int n) {
    std::vector<Query> out;
    for (int i = 0; i < n; ++i) {
        // Shared by all shapes as their bound on a key or an id. At 0 a condition such as k < 0
        // leaves nothing, so empty inputs occur too.
        const int lim = g.between(0, 9);
        switch (g.pick(9)) {
            // A derived table names its columns as SQL does (x.k is k), whatever qualifies
            // them inside.
            case 5:
                // The two bounds come from separate draws: 2 and 5 keep the keys 3 and 4, while 8
                // and 5 keep none.
                out.push_back({fmt::format("SELECT s.k, s.v FROM (SELECT x.k, x.v FROM t1 AS x WHERE x.k > {}) AS s "
                                           "WHERE s.k < {}",
                                           lim, g.between(3, 10)), false, {"derived over qualified"}});
                break;
            case 6:
                out.push_back({fmt::format("WITH c AS (SELECT y.id, y.w FROM t2 AS y WHERE y.k >= {}) SELECT c.id, c.w "
                                           "FROM c",
                                           lim), false, {"cte over qualified"}});
                break;
            case 7:
                // b refers to a.k, so the column that a selects as x.k must be known as k by the
                // time b reads it.
                out.push_back({fmt::format("WITH a AS (SELECT x.id, x.k FROM t1 AS x), b AS (SELECT a.k FROM a WHERE "
                                           "a.id > {}) SELECT b.k, COUNT(*) FROM b GROUP BY b.k",
                                           lim), false, {"chained ctes over qualified"}});
                break;
            case 8:
                out.push_back({fmt::format("SELECT s.k, t2.w FROM (SELECT t1.k FROM t1 WHERE t1.id > {}) AS s JOIN t2 "
                                           "ON s.k = t2.k",
                                           lim), false, {"derived joined"}});
                break;
            case 0:
                out.push_back({fmt::format("WITH c AS (SELECT k, v FROM t1 WHERE k < {}) SELECT c.k, t2.w FROM c JOIN t2 "
                                           "ON c.k = t2.k",
                                           lim), false, {"with join"}});
                break;
            case 1:
                out.push_back({fmt::format("WITH c AS (SELECT id, k FROM t1 WHERE k >= {}), d AS (SELECT k, COUNT(*) AS "
                                           "n FROM c GROUP BY k) SELECT k, n FROM d",
                                           lim), false, {"with chain"}});
                break;
            case 2:
                // The WHERE belongs to the second SELECT alone, so every k of t1 gets in, NULL
                // included. The outer IS NOT NULL removes that NULL.
                out.push_back({fmt::format("WITH c AS (SELECT k FROM t1 UNION SELECT k FROM t2 WHERE k > {}) SELECT k FROM "
                                           "c WHERE k IS NOT NULL",
                                           lim), false, {"with union"}});
                break;
            case 3:
                // The name c must be visible inside the IN subquery, one level below the statement
                // that WITH belongs to.
                out.push_back({fmt::format("WITH c AS (SELECT k FROM t2 WHERE k < {}) SELECT id FROM t1 WHERE k IN "
                                           "(SELECT k FROM c)",
                                           lim), false, {"with subquery"}});
                break;
            default:
                // The CTE takes the name of a stored table and must win over it. Its k is one more
                // than in t1: with a bound of 9, a row of t1 with k = 9 passes as 10, a value that
                // the stored t2 never holds.
                out.push_back({fmt::format("WITH t2 AS (SELECT id, k + 1 AS k FROM t1) SELECT t2.id, t2.k FROM t2 WHERE "
                                           "k > {}",
                                           lim), false, {"with hides table"}});
        }
    }
    return out;
}

TEST(JoinCteDifferential, JoinsCompoundsAndWithAgreeWithSqlite) {
    Coverage cov;
    for (uint32_t seed = 1; seed <= 6; ++seed) {
        SCOPED_TRACE(fmt::format("seed {}", seed));
        // New databases for each seed, since fill_tables creates its tables anew.
        Both both;
        Gen g(seed);
        fill_tables(both, g);
        both.compare(join_queries(g, 60), &cov);
        both.compare(compound_queries(g, 30), &cov);
        both.compare(with_queries(g, 20), &cov);
    }
    // Checked after all seeds, because a single seed may miss a shape or give it only empty
    // results.
    cov.expect_all({"2:INNER", "2:LEFT", "2:RIGHT", "2:FULL", "2:CROSS", "3:INNER", "3:LEFT", "3:RIGHT", "3:FULL",
                    "3:CROSS", "direct", "UNION", "UNION ALL", "INTERSECT", "EXCEPT", "ordered compound",
                    "compound ordered by a left name", "compound ordered by a right name", "with compound", "with join",
                    "with chain", "with union", "with subquery", "with hides table", "derived over qualified",
                    "cte over qualified", "chained ctes over qualified", "derived joined"});
}

TEST(JoinCteDifferential, RecursiveCountersAndTreeWalksAgreeWithSqlite) {
    Coverage cov;
    for (uint32_t seed = 1; seed <= 4; ++seed) {
        SCOPED_TRACE(fmt::format("seed {}", seed));
        Both both;
        Gen g(seed);
        // A forest (parents come first) and, in the second table, random links with cycles.
        both.exec("CREATE TABLE tree (id INTEGER PRIMARY KEY, pid INTEGER, label TEXT)");
        both.exec("CREATE TABLE links (id INTEGER PRIMARY KEY, src INTEGER, dst INTEGER)");
        for (int id = 1; id <= 60; ++id) {
            // The test for id 1 comes first: between(1, 0) would be an invalid range. Parents
            // always have a smaller id, so the walks over tree cannot loop.
            const std::string pid = id == 1 || g.pick(6) == 0 ? "NULL" : std::to_string(g.between(1, id - 1));
            both.exec(fmt::format("INSERT INTO tree VALUES ({}, {}, 'n{}')", id, pid, id % 7));
        }
        // Forty links among fifteen nodes, where a node may also link to itself, so the walk over
        // them has to cope with cycles.
        for (int id = 1; id <= 40; ++id)
            both.exec(fmt::format("INSERT INTO links VALUES ({}, {}, {})", id, g.between(1, 15), g.between(1, 15)));
        std::vector<Query> qs;
        for (int i = 0; i < 6; ++i) {
            const int root = g.between(1, 60), n = g.between(0, 300);
            // Each step yields one row, so both sides are held to the order of production without
            // ORDER BY. Start 3 with limit 5 gives 3, 4, 5; a start at or above the limit gives
            // just itself.
            qs.push_back({fmt::format("WITH RECURSIVE c(n) AS (SELECT {} UNION ALL SELECT n + 1 FROM c WHERE n < {}) "
                                      "SELECT n FROM c",
                                      g.between(-5, 5), n),
                          true,
                          {"counter"}});
            // The remainder keeps f small, as up to 299 plain doublings would leave the 64-bit
            // range. For n = 4, f runs 1, 2, 4, 8 and the row is 15, 4, 4; for n = 0 only the
            // first row remains.
            qs.push_back({fmt::format("WITH RECURSIVE c(n, f) AS (SELECT 1, 1 UNION ALL SELECT n + 1, f * 2 % 1000003 "
                                      "FROM c WHERE n < {}) SELECT SUM(f), COUNT(*), MAX(n) FROM c",
                                      n),
                          true,
                          {"counter aggregate"}});
            qs.push_back({fmt::format("WITH RECURSIVE sub(id) AS (SELECT id FROM tree WHERE id = {} UNION SELECT "
                                      "tree.id FROM tree JOIN sub ON tree.pid = sub.id) SELECT id FROM sub",
                                      root),
                          false,
                          {"tree walk down"}});
            // UNION ALL removes no duplicates, so this ends only because the tree has no cycle.
            // The start is folded into 1 to 10, as low ids can have the most descendants: 60
            // becomes 1.
            qs.push_back({fmt::format("WITH RECURSIVE sub(id, depth) AS (SELECT id, 0 FROM tree WHERE id = {} UNION ALL "
                                      "SELECT tree.id, sub.depth + 1 FROM sub JOIN tree ON tree.pid = sub.id) SELECT "
                                      "tree.label, sub.depth FROM sub JOIN tree ON tree.id = sub.id",
                                      root % 10 + 1),
                          false,
                          {"tree walk with depth"}});
            // Starting at a top node gives one row with NULL, which joins to nothing. Otherwise
            // the inner WHERE keeps the final NULL out: with 7 under 3 under 1, starting at 7
            // gives 3 and 1.
            qs.push_back({fmt::format("WITH RECURSIVE up(id) AS (SELECT pid FROM tree WHERE id = {} UNION SELECT "
                                      "tree.pid FROM tree JOIN up ON tree.id = up.id WHERE tree.pid IS NOT NULL) SELECT "
                                      "id FROM up",
                                      root),
                          false,
                          {"tree walk up"}});
            // UNION is what ends this walk: a node already found is not fed back, so at most
            // fifteen rows come out. With UNION ALL a cycle would run forever.
            qs.push_back({fmt::format("WITH RECURSIVE reach(node) AS (SELECT {} UNION SELECT links.dst FROM links JOIN "
                                      "reach ON links.src = reach.node) SELECT node FROM reach",
                                      g.between(1, 15)),
                          false,
                          {"reach with cycles"}});
            // d stands under WITH RECURSIVE but never reads itself, so it must run as an ordinary
            // compound. With bounds 3, 3 and 2, c gives 1, 2, 3 and d gives 1, 2 and the NULL
            // parent of node 1: nine rows.
            qs.push_back({fmt::format("WITH RECURSIVE c(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM c WHERE n < {}), "
                                      "d(m) AS (SELECT id FROM tree WHERE id < {} UNION ALL SELECT pid FROM tree WHERE id < {}) "
                                      "SELECT n, m FROM c CROSS JOIN d",
                                      g.between(1, 4), g.between(1, 5), g.between(1, 6)),
                          false,
                          {"plain compound beside a recursive one"}});
            // Limit 3 gives a, ab, abb: the text that reaches the limit is still returned, but not
            // extended. Limits 0 and 1 give only a.
            qs.push_back({fmt::format("WITH RECURSIVE s(t) AS (SELECT 'a' UNION ALL SELECT t || 'b' FROM s WHERE "
                                      "length(t) < {}) SELECT t FROM s",
                                      g.between(0, 40)),
                          true,
                          {"text counter"}});
        }
        both.compare(qs, &cov);
    }
    cov.expect_all({"counter", "counter aggregate", "tree walk down", "tree walk with depth", "tree walk up",
                    "reach with cycles", "text counter", "plain compound beside a recursive one"});
}

// The differences by design, each pinned on both sides: join keys and set operations
// compare kinds (Integer 1 is not Real 1.0), and the sides of a compound need not have as
// many columns (SQLite refuses).
TEST(JoinCteDifferential, ByDesignDifferencesArePinned) {
    Both both;
    both.exec("CREATE TABLE ki (id INTEGER PRIMARY KEY, k INTEGER)");
    both.exec("CREATE TABLE kr (id INTEGER PRIMARY KEY, k REAL)");
    both.exec("INSERT INTO ki VALUES (1, 1), (2, 2)");
    both.exec("INSERT INTO kr VALUES (1, 1.0), (2, 2.5)");
    struct Case {
        std::string sql;
        // Expected rows as text, cells joined by a bar. Here results are not sorted first, so the
        // order of rows is pinned as well.
        Table ours, sqlite;
    };
    // Real 1.0 prints as 1, which is why our UNION shows 1 twice: once as an integer from ki, once
    // as a real from kr. SQLite treats the two as equal and keeps one.
    const std::vector<Case> cases = {
        {"SELECT ki.id, kr.id FROM ki JOIN kr ON ki.k = kr.k", {}, {"1|1"}},
        {"SELECT ki.id, kr.id FROM ki LEFT JOIN kr ON ki.k = kr.k", {"1|NULL", "2|NULL"}, {"1|1", "2|NULL"}},
        {"SELECT k FROM ki INTERSECT SELECT k FROM kr", {}, {"1"}},
        {"SELECT k FROM ki UNION SELECT k FROM kr", {"1", "2", "1", "2.5"}, {"1", "2", "2.5"}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(ours(both.db, c.sql), c.ours) << c.sql;
        EXPECT_EQ(both.lite.query(c.sql), c.sqlite) << c.sql;
    }
    // SQLite refuses the statement outright; ours gives rows of both widths.
    const std::string widths = "SELECT 1, 2 UNION ALL SELECT 3";
    EXPECT_EQ(ours(both.db, widths), (Table{"1|2", "3"}));
    sqlite3_stmt* st = nullptr;
    // The refusal comes when the statement is prepared, so it is never stepped. st then stays
    // null, which sqlite3_finalize accepts as a no-op.
    EXPECT_NE(sqlite3_prepare_v2(both.lite.db, widths.c_str(), -1, &st, nullptr), SQLITE_OK);
    sqlite3_finalize(st);
}

}  // namespace
}  // namespace pelmora
