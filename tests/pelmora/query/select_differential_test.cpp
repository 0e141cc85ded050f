// SELECT against SQLite on random tables: the same statements on both sides, results
// compared in order where ORDER BY is total and as multisets otherwise. Each query runs
// with no index, with single, composite, partial and unique indexes (each kind alone, then
// a random mix), each time before and after ANALYZE.
//
// Subqueries include correlated ones over a second table u, and over a third table z from
// the rows of a join of t and u.
// GROUP BY entries may be expressions and need not be select items; a SELECT without FROM
// takes WHERE, LIMIT and OFFSET.
//
// Differences by design, kept out of the generated texts and pinned in their own test:
// Integer 1 and Real 1.0 are not equal here under = (so REAL columns appear only under
// ordering comparisons), a text and a number are unordered under < and >, and a NULL left
// side of NOT IN is false.
#include <algorithm>
#include <optional>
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

class Generator {
public:
    explicit Generator(uint32_t seed) : rng_(seed) {}
    int pick(int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng_); }
    int between(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng_); }

    std::string int_value() { return std::to_string(between(-3, 12)); }
    std::string text_value() {
        static const char* kTexts[] = {"a", "ab", "abc", "B", "b", "bz", "", "Ab"};
        return fmt::format("'{}'", kTexts[pick(8)]);
    }
    // A leaf over t's columns, each name prefixed with `q` ("t." where a join makes bare
    // names ambiguous).
    std::string leaf(std::string_view q = "") {
        static const char* kOps[] = {"=", "!=", "<", ">", "<=", ">="};
        static const char* kOrder[] = {"<", ">", "<=", ">="};
        switch (pick(11)) {
            case 0: return fmt::format("{}a {} {}", q, kOps[pick(6)], int_value());
            case 1: return fmt::format("{}c {} {}", q, kOps[pick(6)], between(0, 4));
            case 2: return fmt::format("{}b {} {}", q, kOps[pick(6)], text_value());
            case 3: return fmt::format("{}r {} {}", q, kOrder[pick(4)], pick(2) ? "0.5" : "2");
            case 4: return fmt::format("{}id {} {}", q, kOps[pick(6)], between(-2, 160));
            case 5: {
                const int lo = between(-3, 10);
                return fmt::format("{}a BETWEEN {} AND {}", q, lo, lo + between(0, 6));
            }
            case 6: return fmt::format("{}a IN ({}, {}, {})", q, int_value(), int_value(), int_value());
            case 7: return fmt::format("{}id IN ({}, {})", q, between(1, 150), between(1, 150));
            case 8: return fmt::format("{}{} IS {}NULL", q, pick(2) ? "a" : "b", pick(2) ? "NOT " : "");
            case 9: {
                static const char* kLike[] = {"'a%'", "'%b'", "'_b%'", "'A%'", "'%'"};
                return fmt::format("{}b LIKE {}", q, kLike[pick(5)]);
            }
            default: return fmt::format("{}a = {} AND {}c = {}", q, int_value(), q, between(0, 4));
        }
    }
    // A condition over the second table u, for correlated subqueries.
    std::string u_leaf() {
        static const char* kOps[] = {"=", "!=", "<", ">", "<=", ">="};
        switch (pick(4)) {
            case 0: return fmt::format("u.w {} {}", kOps[pick(6)], between(0, 6));
            case 1: return fmt::format("u.w IS {}NULL", pick(2) ? "NOT " : "");
            case 2: return fmt::format("u.k != {}", int_value());
            default: return fmt::format("u.w {} t.c", kOps[pick(6)]);
        }
    }
    // The correlation of u to the outer row of t, then maybe a condition of u's own.
    std::string correlated_where() {
        static const char* kLinks[] = {"u.k = t.a",  "t.a = u.k",  "u.k < t.c", "t.c >= u.w",
                                       "t.c > u.w",  "t.a <= u.k", "t.a < u.k", "t.c != u.w",
                                       "u.k IN (1, 2, 3) AND u.w = t.c"};
        std::string w = kLinks[pick(9)];
        if (pick(2)) w += fmt::format(" {} {}", pick(3) ? "AND" : "OR", u_leaf());
        if (pick(4) == 0) w += fmt::format(" AND t.b {} {}", pick(2) ? "=" : "!=", text_value());
        return w;
    }
    // A subquery over z correlated to the joined row of t and u.
    // `t` names the side of t: the table or the alias of a FROM subquery over it.
    std::string z_correlated(std::string_view t = "t") {
        const std::string links[] = {"z.p = u.w", "z.p = u.k", fmt::format("z.q <= {}.c", t),
                                     fmt::format("z.p = {}.a", t), "z.q != u.w"};
        std::string w = links[pick(5)];
        if (pick(2)) w += pick(2) ? fmt::format(" AND z.q < {}.c", t) : std::string(" AND z.p >= u.k");
        return w;
    }
    std::string condition(int depth = 0, std::string_view q = "") {
        if (depth >= 2 || pick(3) == 0) return leaf(q);
        return fmt::format("({}) {} ({})", condition(depth + 1, q), pick(2) ? "AND" : "OR", condition(depth + 1, q));
    }
    std::mt19937 rng_;
};

struct Query {
    std::string sql;
    bool ordered = false;
};

std::vector<Query> make_queries(Generator& g, int n) {
    std::vector<Query> out;
    for (int i = 0; i < n; ++i) {
        const std::string w = g.condition();
        switch (g.pick(24)) {
            case 0: out.push_back({"SELECT id, a, b, r, c FROM t WHERE " + w + " ORDER BY id", true}); break;
            case 1: out.push_back({"SELECT id, a, b FROM t WHERE " + w, false}); break;
            case 2:
                out.push_back({fmt::format("SELECT id, a FROM t WHERE {} ORDER BY {}, id {} LIMIT {} OFFSET {}", w,
                                           g.pick(2) ? "a" : "b DESC", g.pick(2) ? "ASC" : "DESC", g.between(0, 12),
                                           g.between(0, 5)),
                               true});
                break;
            case 3: out.push_back({"SELECT DISTINCT a FROM t WHERE " + w, false}); break;
            case 4:
                out.push_back({"SELECT COUNT(*), SUM(a), MIN(a), MAX(a), AVG(a) FROM t WHERE " + w, true});
                break;
            case 5:
                out.push_back({fmt::format("SELECT a, COUNT(*), SUM(c) FROM t WHERE {} GROUP BY a HAVING COUNT(*) > {}",
                                           w, g.between(0, 3)),
                               false});
                break;
            case 6:
                out.push_back({fmt::format("SELECT id FROM t WHERE a = (SELECT MAX(a) FROM t WHERE {}) ORDER BY id", w),
                               true});
                break;
            case 7:
                out.push_back({fmt::format("SELECT id FROM t WHERE a IN (SELECT c FROM t WHERE {}) ORDER BY id", w),
                               true});
                break;
            case 8:
                out.push_back({fmt::format("SELECT id FROM t WHERE {}EXISTS (SELECT 1 FROM t WHERE {}) AND id < 20",
                                           g.pick(2) ? "NOT " : "", w),
                               false});
                break;
            case 9: out.push_back({"SELECT id, a FROM v WHERE " + w + " ORDER BY id", true}); break;
            case 10:
                out.push_back({fmt::format("SELECT id FROM t WHERE {}EXISTS (SELECT 1 FROM u WHERE {}) AND {} ORDER BY id",
                                           g.pick(2) ? "NOT " : "", g.correlated_where(), w),
                               true});
                break;
            case 11:
                // The left side is never NULL under NOT IN: there the two differ by design.
                out.push_back({fmt::format("SELECT id FROM t WHERE {} (SELECT w FROM u WHERE {}) ORDER BY id",
                                           g.pick(2) ? "c IN" : "id NOT IN", g.correlated_where()),
                               true});
                break;
            case 12:
                out.push_back({fmt::format("SELECT id FROM t WHERE c {} (SELECT {}(w) FROM u WHERE {}) AND {} ORDER BY id",
                                           g.pick(2) ? "<" : "=", g.pick(2) ? "MAX" : "COUNT", g.correlated_where(), w),
                               true});
                break;
            case 13:
                out.push_back({fmt::format("SELECT id, (SELECT COUNT(*) FROM u WHERE {}) AS n, a + (SELECT SUM(w) FROM u "
                                           "WHERE {}) FROM t WHERE {} ORDER BY id",
                                           g.correlated_where(), g.correlated_where(), w),
                               true});
                break;
            case 14:
                out.push_back({fmt::format("SELECT COUNT(*), SUM(a) FROM t WHERE EXISTS (SELECT 1 FROM u WHERE {})",
                                           g.correlated_where()),
                               true});
                break;
            case 15:
                out.push_back({fmt::format("SELECT id FROM v WHERE (SELECT MIN(w) FROM u WHERE u.k = v.a) > {} ORDER BY id",
                                           g.between(0, 3)),
                               true});
                break;
            case 16:
                out.push_back({g.pick(2) ? fmt::format("SELECT a + 1, COUNT(*), SUM(c) FROM t WHERE {} GROUP BY a + 1", w)
                                         : fmt::format("SELECT UPPER(b), COUNT(*), MIN(a) FROM t WHERE {} GROUP BY "
                                                       "UPPER(b) HAVING COUNT(*) > {}",
                                                       w, g.between(0, 3)),
                               false});
                break;
            case 17:
                out.push_back({fmt::format("SELECT COUNT(*), MAX(id) FROM t WHERE {} GROUP BY c HAVING SUM(a) > {}", w,
                                           g.between(-2, 20)),
                               false});
                break;
            case 19: {
                // One equality and only the key column: an index answers it without reading rows.
                static const char* kItems[] = {"id", "id AS x, t.id", "DISTINCT id"};
                const int col = g.pick(3);
                const std::string value = col == 0 ? g.int_value() : col == 1 ? g.text_value() : std::to_string(g.between(0, 4));
                out.push_back({fmt::format("SELECT {} FROM t WHERE {} = {}", kItems[g.pick(3)], "abc"[col], value),
                               false});
                break;
            }
            case 18: {
                static const char* kOps[] = {"=", "<>", "<", ">="};
                out.push_back({fmt::format("SELECT 1, 'x' WHERE {} {} {} LIMIT {} OFFSET {}", g.between(0, 2),
                                           kOps[g.pick(4)], g.between(0, 2), g.between(0, 2), g.between(0, 1)),
                               true});
                break;
            }
            case 20: {
                // Correlated subqueries reading both tables of a join, in the WHERE.
                static const char* kForms[] = {"{0}EXISTS (SELECT 1 FROM z WHERE {1})",
                                               "u.w > (SELECT COUNT(*) FROM z WHERE {1})",
                                               "t.c IS NOT NULL AND t.c {0}IN (SELECT q FROM z WHERE {1})",
                                               "(SELECT MAX(q) FROM z WHERE {1}) >= t.c"};
                const std::string sub =
                    fmt::format(fmt::runtime(kForms[g.pick(4)]), g.pick(2) ? "NOT " : "", g.z_correlated());
                out.push_back({fmt::format("SELECT t.id, u.id, t.a, u.w FROM t {}JOIN u ON t.{} = u.{} WHERE {} AND "
                                           "{} ORDER BY t.id, u.id",
                                           g.pick(3) ? "" : "LEFT ", g.pick(2) ? "a" : "c", g.pick(2) ? "k" : "w", sub,
                                           g.condition(1, "t.")),
                               true});
                break;
            }
            case 21:
                // Correlated subqueries reading both tables of a join, as items.
                out.push_back({fmt::format("SELECT t.id, u.id, (SELECT COUNT(*) FROM z WHERE {}) AS n, t.c + (SELECT "
                                           "MIN(q) FROM z WHERE {}) FROM t JOIN u ON t.a = u.k WHERE {} ORDER BY "
                                           "t.id, u.id",
                                           g.z_correlated(), g.z_correlated(), g.condition(1, "t.")),
                               true});
                break;
            case 22:
                // The same over rows held in memory: a FROM subquery joined to u.
                out.push_back({fmt::format("SELECT s.id, u.id, (SELECT COUNT(*) FROM z WHERE {}) FROM (SELECT id, a, c "
                                           "FROM t WHERE {}) AS s {}JOIN u ON s.a = u.k WHERE {}EXISTS (SELECT 1 FROM "
                                           "z WHERE {}) ORDER BY s.id, u.id",
                                           g.z_correlated("s"), w, g.pick(3) ? "" : "LEFT ", g.pick(2) ? "NOT " : "",
                                           g.z_correlated("s")),
                               true});
                break;
            default:
                out.push_back({fmt::format("SELECT * FROM (SELECT id, a, c FROM t WHERE {}) AS s WHERE c > {} ORDER BY id",
                                           w, g.between(0, 3)),
                               true});
        }
    }
    return out;
}

// The index sets of the phases: each kind on its own, then a random mix of them.
struct IndexPhase {
    const char* name;
    std::vector<std::string> indexes;
};

std::vector<IndexPhase> index_phases(Generator& g) {
    std::vector<IndexPhase> phases = {
        {"no index", {}},
        {"single", {"CREATE INDEX i_a ON t (a)", "CREATE INDEX i_b ON t (b)", "CREATE INDEX i_c ON t (c)"}},
        {"composite", {"CREATE INDEX i_ac ON t (a, c)", "CREATE INDEX i_ba ON t (b, a)"}},
        {"partial", {"CREATE INDEX i_part ON t (a) WHERE c = 1", "CREATE INDEX i_part_ac ON t (a, c) WHERE b = 'a'"}},
        {"unique", {"CREATE UNIQUE INDEX i_u ON t (id, b)", "CREATE UNIQUE INDEX i_ua ON t (a, id)"}},
    };
    std::vector<std::string> all;
    for (const auto& p : phases) all.insert(all.end(), p.indexes.begin(), p.indexes.end());
    std::shuffle(all.begin(), all.end(), g.rng_);
    all.resize(static_cast<size_t>(g.between(1, 3)));
    phases.push_back({"mixed", all});
    return phases;
}

std::string index_name(const std::string& create) {
    const size_t from = create.find("i_");
    return create.substr(from, create.find(' ', from) - from);
}

TEST(SelectDifferential, RandomTablesAgreeWithSqliteUnderEveryIndexKind) {
    for (uint32_t seed = 1; seed <= 4; ++seed) {
        SCOPED_TRACE(fmt::format("seed {}", seed));
        TempDir dir;
        std::optional<Database> db(test::open_db(dir.file("db.pelmo")));
        Lite lite;
        Generator g(seed);
        auto both = [&](const std::string& sql) {
            test::must(db->execute(sql));
            lite.exec(sql);
        };
        both("CREATE TABLE t (id INTEGER PRIMARY KEY, a INTEGER, b TEXT, r REAL, c INTEGER)");
        for (int id = 1; id <= 150; ++id) {
            auto maybe = [&](std::string v) { return g.pick(7) == 0 ? std::string("NULL") : v; };
            static const char* kReals[] = {"-1.5", "0.0", "0.5", "2.25", "3.0"};
            both(fmt::format("INSERT INTO t VALUES ({}, {}, {}, {}, {})", id, maybe(g.int_value()),
                             maybe(g.text_value()), maybe(kReals[g.pick(5)]), maybe(std::to_string(g.between(0, 4)))));
        }
        both("CREATE TABLE u (id INTEGER PRIMARY KEY, k INTEGER, w INTEGER)");
        for (int id = 1; id <= 40; ++id) {
            const std::string w = g.pick(6) == 0 ? std::string("NULL") : std::to_string(g.between(0, 6));
            both(fmt::format("INSERT INTO u VALUES ({}, {}, {})", id, g.int_value(), w));
        }
        both("CREATE TABLE z (id INTEGER PRIMARY KEY, p INTEGER, q INTEGER)");
        for (int id = 1; id <= 30; ++id) {
            const std::string p = g.pick(8) == 0 ? std::string("NULL") : std::to_string(g.between(-1, 6));
            both(fmt::format("INSERT INTO z VALUES ({}, {}, {})", id, p, g.between(0, 4)));
        }
        both("CREATE VIEW v AS SELECT id, a, b, r, c FROM t WHERE c <> 0");
        const std::vector<Query> queries = make_queries(g, 60);
        auto compare_all = [&](const std::string& phase) {
            for (const Query& q : queries) {
                Table a = ours(*db, q.sql), b = lite.query(q.sql);
                if (!q.ordered) {
                    std::sort(a.begin(), a.end());
                    std::sort(b.begin(), b.end());
                }
                EXPECT_EQ(a, b) << phase << ": " << q.sql;
            }
        };
        for (const IndexPhase& phase : index_phases(g)) {
            // Statistics live only in memory: reopening starts each phase without them.
            db.reset();
            db.emplace(test::open_db(dir.file("db.pelmo")));
            for (const auto& ix : phase.indexes) test::must(db->execute(ix));
            compare_all(phase.name);
            test::must(db->execute("ANALYZE t"));
            compare_all(std::string(phase.name) + ", analysed");
            for (const auto& ix : phase.indexes) test::must(db->execute("DROP INDEX " + index_name(ix)));
        }
    }
}

// The differences by design, each pinned to both sides' exact output, so the list above
// stays true: a change on either side fails here.
TEST(SelectDifferential, ByDesignDifferencesArePinned) {
    TempDir dir;
    Database db = test::open_db(dir.file("db.pelmo"));
    Lite lite;
    for (const char* sql : {"CREATE TABLE n (id INTEGER PRIMARY KEY, v INTEGER)", "INSERT INTO n VALUES (1, NULL)"}) {
        test::must(db.execute(sql));
        lite.exec(sql);
    }
    struct Case {
        const char* sql;
        Table ours, sqlite;
    };
    const std::vector<Case> cases = {
        // = needs the same kind: Integer 1 is not Real 1.0.
        {"SELECT CASE WHEN 1 = 1.0 THEN 'eq' ELSE 'ne' END", {"'ne'"}, {"'eq'"}},
        {"SELECT 'x' WHERE 2 = 2.0", {}, {"'x'"}},
        {"WITH m AS (SELECT 1 AS v UNION ALL SELECT 1.0 AS v) SELECT DISTINCT v FROM m", {"1", "1"}, {"1"}},
        // A text is not above a number here; ORDER BY ranks the kinds (NULL, numbers, texts)
        // as SQLite does.
        {"SELECT 'x' WHERE 'a' > 5", {}, {"'x'"}},
        {"WITH m AS (SELECT 'b' AS v UNION ALL SELECT 2 AS v UNION ALL SELECT NULL AS v UNION ALL SELECT 1.5 AS v "
         "UNION ALL SELECT 'a' AS v) SELECT v FROM m ORDER BY v",
         {"NULL", "1.5", "2", "'a'", "'b'"},
         {"NULL", "1.5", "2", "'a'", "'b'"}},
        // A NULL left side of NOT IN is false even over an empty set.
        {"SELECT id FROM n WHERE v NOT IN (SELECT v FROM n WHERE id > 5)", {}, {"1"}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(ours(db, c.sql), c.ours) << c.sql;
        EXPECT_EQ(lite.query(c.sql), c.sqlite) << c.sql;
    }
}

}  // namespace
}  // namespace pelmora
