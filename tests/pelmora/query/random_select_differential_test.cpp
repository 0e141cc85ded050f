// SELECT against SQLite over small random tables, 5,000 statements in all: joins of two
// and three tables, self-joins under aliases, GROUP BY and HAVING with literal, constant and
// aggregate items, aggregates without GROUP BY and without FROM, correlated subqueries (a
// table against itself under another alias among them), FROM subqueries, DISTINCT, and
// ORDER BY with LIMIT and OFFSET. Half the seeds index the tables.
//
// Each statement either gives SQLite's rows (as a multiset; in order where ORDER BY is
// total) or is refused with an error; none may answer differently, and none may answer
// where SQLite refuses. So that refusing cannot pass the test, every shape must agree with
// SQLite on rows at least once and most statements must be answered.
//
// The texts keep out of the differences by design (select_differential_test.cpp): no REAL
// column and no = between kinds, no NULL left side of NOT IN, and in grouped or aggregate
// queries no column outside GROUP BY or an aggregate.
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
using test::Table;

// A table as a query reads it: under `q`, with its integer and text columns.
struct Source {
    // Qualifies the columns in the SQL text. It is the alias if the table has one, otherwise the
    // table name.
    std::string q;
    // Decides which columns exist, so column lookups use this and not q.
    std::string table;
};

const std::vector<std::string>& int_columns(const std::string& table) {
    // These lists must match the tables that fill() creates. A name outside the map, such as an
    // alias, makes at() throw.
    static const std::map<std::string, std::vector<std::string>> kInts = {
        {"t1", {"id", "a", "b"}}, {"t2", {"id", "a", "c"}}, {"t3", {"id", "k", "v"}}};
    return kInts.at(table);
}
bool has_text(const std::string& table) { return table != "t3"; }

// Draws random numbers and builds SQL fragments from them. One engine serves the table contents
// and the statements, so both follow from the seed and the order of draws. The standard leaves the
// distribution's algorithm and the evaluation order of function arguments to the implementation,
// so another toolchain may produce other statements for the same seed.
class Gen {
public:
    explicit Gen(uint32_t seed) : rng_(seed) {}
    // Gives 0 to n - 1, so n must be at least 1. Read as a condition, pick(3) is true two times in
    // three and pick(3) == 0 one time in three.
    int pick(int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng_); }
    // Both ends are included, and lo must not exceed hi.
    int between(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng_); }
    // v must not be empty. The result refers into v, so it is valid only as long as v is.
    template <typename T>
    const T& one(const std::vector<T>& v) { return v[static_cast<size_t>(pick(static_cast<int>(v.size())))]; }

    std::string text_literal() {
        // The quotes are part of each text, so it goes into SQL as it stands. Having both 'b' and
        // 'B' matters because SQLite's = tells them apart while its LIKE does not.
        static const std::vector<std::string> kTexts = {"'a'", "'b'", "'ab'", "'B'", "''"};
        return one(kTexts);
    }
    // Columns are qualified because names such as id and a occur in more than one table and would
    // be ambiguous in a join.
    std::string int_col(const Source& s) { return s.q + "." + one(int_columns(s.table)); }
    const Source& any(const std::vector<Source>& srcs) { return one(srcs); }

    // Draws one column first and builds most forms around it. Values 13 to 15 of the draw reach
    // the default, so the bare column comes up there three times in sixteen.
    std::string int_expr(const std::vector<Source>& srcs) {
        const std::string c = int_col(any(srcs));
        switch (pick(16)) {
            case 0: return fmt::format("{} + {}", c, between(0, 3));
            case 1: return fmt::format("{} * {}", c, between(1, 3));
            case 2: return fmt::format("{} - {}", c, int_col(any(srcs)));
            case 3: return fmt::format("ABS({} - {})", c, between(0, 5));
            case 4: return fmt::format("COALESCE({}, {})", c, between(0, 9));
            case 5: return fmt::format("CASE WHEN {} > {} THEN {} ELSE {} END", c, between(0, 4), between(0, 9), c);
            case 6: return std::to_string(between(0, 50));
            case 7: return fmt::format("({} + {}) * {}", c, int_col(any(srcs)), between(1, 3));
            // The divisor is a literal from 1 to 3 two times in three. Otherwise it is a column,
            // which can be 0 or NULL, and SQLite gives NULL in both cases.
            case 8: return fmt::format("{} / {}", c, pick(3) ? std::to_string(between(1, 3)) : int_col(any(srcs)));
            // The divisor starts at 1, so unlike the division above this form cannot divide by
            // zero.
            case 9: return fmt::format("{} % {}", c, between(1, 4));
            case 10: return fmt::format("- {}", c);
            // Column a holds 0 to 4, the same range as the second argument, so this often turns a
            // stored value into NULL.
            case 11: return fmt::format("NULLIF({}, {})", c, between(0, 4));
            case 12: return fmt::format("IIF({} > {}, {}, {})", c, between(0, 4), between(0, 9), c);
            default: return c;
        }
    }
    // The source must have a column s, so callers check has_text() first.
    std::string text_expr(const Source& s) {
        const std::string c = s.q + ".s";
        switch (pick(7)) {
            case 0: return fmt::format("UPPER({})", c);
            // This form yields an integer, although it is built on a text column.
            case 1: return fmt::format("LENGTH({})", c);
            case 2: return fmt::format("{} || 'x'", c);
            case 3: return fmt::format("SUBSTR({}, 1, 1)", c);
            case 4: return fmt::format("COALESCE({}, 'z')", c);
            default: return c;
        }
    }
    // Builds a single test with no parentheses around it. The integer column is drawn before the
    // switch, so it is ready for the text cases that fall through.
    std::string leaf(const std::vector<Source>& srcs) {
        static const std::vector<std::string> kOps = {"=", "!=", "<", ">", "<=", ">="};
        const Source& s = any(srcs);
        const std::string c = int_col(s);
        switch (pick(14)) {
            case 0: return fmt::format("{} {} {}", c, one(kOps), int_col(any(srcs)));
            case 1:
                // t3 has no s, so for it cases 1 and 2 both fall through to the NULL test below,
                // and a condition still results.
                if (has_text(s.table)) return fmt::format("{}.s = {}", s.q, text_literal());
                [[fallthrough]];
            case 2:
                if (has_text(s.table)) return fmt::format("{}.s LIKE '{}'", s.q, pick(2) ? "a%" : "%b");
                [[fallthrough]];
            case 3: return fmt::format("{} IS {}NULL", c, pick(2) ? "NOT " : "");
            case 4: {
                const int lo = between(0, 5);
                // The upper bound is lo plus 0 to 4, so the range is never reversed: lo = 3 and a
                // draw of 2 give BETWEEN 3 AND 5.
                return fmt::format("{} BETWEEN {} AND {}", c, lo, lo + between(0, 4));
            }
            case 5: return fmt::format("{} IN ({}, {}, {})", c, between(0, 9), between(0, 9), between(0, 9));
            case 6: return fmt::format("{} + {} {} {}", c, between(1, 3), one(kOps), between(0, 9));
            // One time in three a constant true term is added. The leaf then contains an AND of
            // its own, which condition() keeps together with parentheses.
            case 7: return fmt::format("{} NOT IN ({}, {}){}", c, between(0, 9), between(0, 9), pick(3) ? "" : " AND 1 = 1");
            case 8: return fmt::format("{} {} {} + {}", c, one(kOps), int_col(any(srcs)), between(0, 2));
            // With NULL in the list this is true on a match and NULL otherwise, never false. WHERE
            // drops a row for NULL just as it does for false, but NOT or an item would show the
            // difference.
            case 9: return fmt::format("{} IN ({}, NULL)", c, between(0, 4));
            case 10:
                if (has_text(s.table)) return fmt::format("{}.s NOT LIKE 'a%'", s.q);
                [[fallthrough]];
            // The lower bound is at most 2 and the upper at least 3, so the bounds stay in order.
            case 11: return pick(2) ? fmt::format("NOT ({} > {})", c, between(0, 4))
                                    : fmt::format("{} NOT BETWEEN {} AND {}", c, between(0, 2), between(3, 6));
            default: return fmt::format("{} {} {}", c, one(kOps), between(0, 9));
        }
    }
    // Splits into two halves until depth 2, or stops early one time in three, so a condition has
    // at most four leaves. The parentheses fix the grouping whatever mix of AND and OR is drawn.
    std::string condition(const std::vector<Source>& srcs, int depth = 0) {
        if (depth >= 2 || pick(3) == 0) return leaf(srcs);
        return fmt::format("({}) {} ({})", condition(srcs, depth + 1), pick(2) ? "AND" : "OR",
                           condition(srcs, depth + 1));
    }
    std::string where(const std::vector<Source>& srcs) {
        // Empty one time in three. Otherwise it starts with a space, so callers append it directly
        // to the FROM text.
        return pick(3) == 0 ? std::string() : " WHERE " + condition(srcs);
    }
    // 1 to 3 items over the sources, some under aliases.
    std::string items(const std::vector<Source>& srcs) {
        std::string out;
        const int n = between(1, 3);
        for (int i = 0; i < n; ++i) {
            const Source& s = any(srcs);
            // A text item is tried one time in four and needs a source with s. An integer item
            // draws its own sources and may combine two of them.
            std::string item = pick(4) == 0 && has_text(s.table) ? text_expr(s) : int_expr(srcs);
            // The position is part of the alias, so aliases within one list differ.
            if (pick(3) == 0) item += fmt::format(" AS x{}", i);
            out += (i ? ", " : "") + item;
        }
        return out;
    }
    // A key of each source, so ORDER BY ... LIMIT has one order.
    static std::string all_ids(const std::vector<Source>& srcs) {
        std::string out;
        // For t1 and t2 this gives "t1.id, t2.id". It names every source, because in a join one id
        // can occur in several rows.
        for (const auto& s : srcs) out += (out.empty() ? "" : ", ") + s.q + ".id";
        return out;
    }

    // Each draw advances this state, so adding or removing a draw anywhere changes all later
    // tables and statements of the seed.
    std::mt19937 rng_;
};

struct Query {
    std::string sql;
    // Names the tally this statement counts towards. Every shape in the tally must agree with
    // SQLite on a non-empty result at least once.
    std::string shape;
    // True makes the rows compare in the order returned. It is also set for shapes that give at
    // most one row, where order cannot matter.
    bool ordered = false;
};

const char* join_word(Gen& g) {
    // JOIN and INNER JOIN mean the same, so half of the draws are inner joins.
    static const char* kJoins[] = {"JOIN", "LEFT JOIN", "INNER JOIN", "RIGHT JOIN"};
    return kJoins[g.pick(4)];
}

// Two integer columns, one of each source, for ON.
std::string on_pair(Gen& g, const Source& l, const Source& r) {
    // Either column can be NULL, and such a row finds no partner. That is what makes the outer
    // joins fill in NULLs.
    return fmt::format("{} = {}", g.int_col(l), g.int_col(r));
}

std::string aggregate_item(Gen& g, const std::vector<Source>& srcs) {
    const Source& src = g.any(srcs);
    const std::string c = g.int_col(src);
    // MIN, MAX and COUNT over text need a source with s, so t3 goes on to the integer forms.
    if (has_text(src.table) && g.pick(6) == 0) {
        static const char* kText[] = {"MIN({}.s)", "MAX({}.s)", "COUNT({}.s)"};
        // fmt checks literal format strings at compile time. This one is chosen at run time, so it
        // has to be wrapped in fmt::runtime.
        return fmt::format(fmt::runtime(kText[g.pick(3)]), src.q);
    }
    switch (g.pick(12)) {
        case 0: return fmt::format("SUM({})", c);
        case 1: return fmt::format("MIN({})", c);
        case 2: return fmt::format("MAX({}) + {}", c, g.between(0, 3));
        case 3: return fmt::format("COUNT({})", c);
        case 4: return fmt::format("AVG({})", c);
        // A plain constant is valid beside aggregates, because it needs no GROUP BY column.
        case 5: return std::to_string(g.between(0, 99));
        case 6: return fmt::format("MAX({})", g.between(0, 99));
        // Adds the constant once per row, so SUM(3) over four rows is 12, and over no rows it is
        // NULL.
        case 7: return fmt::format("SUM({})", g.between(1, 5));
        case 8: return "COUNT(*) * 2";
        case 9: return fmt::format("NULLIF(COUNT(*), {})", g.between(1, 4));
        // SUM is NULL when a group has no value other than NULL, and COALESCE turns that into 0.
        case 10: return fmt::format("COALESCE(SUM({}), 0)", c);
        default: return "'k'";
    }
}

// key must be the statement's GROUP BY column, since one form uses it outside an aggregate. The
// text is empty for two draws in six and otherwise starts with a space.
std::string having(Gen& g, const std::vector<Source>& srcs, const std::string& key) {
    switch (g.pick(6)) {
        case 0: return fmt::format(" HAVING COUNT(*) > {}", g.between(0, 2));
        case 1: return fmt::format(" HAVING SUM({}) > {}", g.int_col(g.any(srcs)), g.between(0, 12));
        case 2: return fmt::format(" HAVING {} > {}", key, g.between(0, 4));
        case 3: return fmt::format(" HAVING MAX({}) >= {}", g.int_col(g.any(srcs)), g.between(0, 8));
        default: return "";
    }
}

// The FROM of a query over one, two or three tables: (text, sources).
std::pair<std::string, std::vector<Source>> from_clause(Gen& g, int tables) {
    // The tables appear under their own names here, so q and table are equal.
    const Source t1{"t1", "t1"}, t2{"t2", "t2"}, t3{"t3", "t3"};
    if (tables == 1) return {"t1", {t1}};
    if (tables == 2) {
        // CROSS JOIN takes no ON, so it is built apart from the joins chosen by join_word().
        if (g.pick(5) == 0) return {"t1 CROSS JOIN t2", {t1, t2}};
        return {fmt::format("t1 {} t2 ON {}", join_word(g), on_pair(g, t1, t2)), {t1, t2}};
    }
    // Any count other than 1 or 2 ends up here. The third table is tied to t1 or to t2, so it may
    // depend on a column that the first join has filled with NULL.
    return {fmt::format("t1 {} t2 ON {} {} t3 ON {}", join_word(g), on_pair(g, t1, t2), join_word(g),
                        on_pair(g, g.pick(2) ? t1 : t2, t3)),
            {t1, t2, t3}};
}

// Picks one of 17 shapes. Cases 0 to 10 and 12 to 16 are written out, and 11 is the default, so a
// new case also needs a larger pick().
Query make_query(Gen& g) {
    switch (g.pick(17)) {
        case 16: {
            // Rows held in memory: a CTE or a view, read twice under aliases, grouped, or
            // read by a correlated subquery.
            static const std::vector<std::string> kForms = {
                "WITH c AS (SELECT a, b FROM t1 WHERE b > {0}) SELECT x.a, y.b FROM c AS x JOIN c AS y ON x.a = y.b",
                "WITH c AS (SELECT a, s FROM t2) SELECT c.a, COUNT(*), MAX(c.s) FROM c GROUP BY c.a",
                "WITH c AS (SELECT id, a FROM t1) SELECT c.id, (SELECT COUNT(*) FROM t2 WHERE t2.a = c.a) FROM c",
                "SELECT x.id, y.id FROM v1 AS x JOIN v1 AS y ON x.a = y.a WHERE x.id < y.id",
                "SELECT v1.a, SUM(v1.b), {0} FROM v1 GROUP BY v1.a",
                "SELECT x.id, y.k FROM v1 x LEFT JOIN t3 y ON x.b = y.k"};
            // Forms without a placeholder ignore the argument. v1 passes on all columns of t1,
            // which is why these texts can use its id, a and b.
            return {fmt::format(fmt::runtime(g.one(kForms)), g.between(0, 5)), "CTE and view"};
        }
        case 12: {
            auto [from, srcs] = from_clause(g, 1 + g.pick(3));
            const std::string key = g.int_col(g.any(srcs));
            // The ids are selected as well as sorted by, so rows that tie on the key have one
            // fixed order and the result can be compared in sequence.
            return {fmt::format("SELECT {}, {} FROM {}{} ORDER BY {}{}, {}", g.items(srcs), Gen::all_ids(srcs), from,
                                g.where(srcs), key, g.pick(2) ? " DESC" : "", Gen::all_ids(srcs)),
                    "order by", true};
        }
        case 13: {
            // The form with LIMIT sorts by a, which is unique once grouped, so both engines cut
            // off the same groups and sorting the rows afterwards does no harm.
            static const std::vector<std::string> kForms = {
                "SELECT a + {0}, COUNT(*), SUM(b) FROM t1 GROUP BY a + {0}",
                "SELECT a, COUNT(*) AS n, MAX(b) FROM t1 GROUP BY a HAVING n > {1}",
                "SELECT b % 3, MIN(a), {0} FROM t1 WHERE a IS NOT NULL GROUP BY b % 3",
                "SELECT a, SUM(b) FROM t1 GROUP BY a ORDER BY a DESC LIMIT {1} OFFSET 1",
                "SELECT t1.a, COUNT(DISTINCT t2.c) FROM t1 JOIN t2 ON t1.a = t2.a GROUP BY t1.a",
                "SELECT x.a, COUNT(*), SUM(y.b) FROM t1 AS x JOIN t1 AS y ON x.a = y.a GROUP BY x.a HAVING x.a > {1}",
                "SELECT a AS k, COUNT(*) FROM t2 GROUP BY k"};
            return {fmt::format(fmt::runtime(g.one(kForms)), g.between(0, 3), g.between(0, 2)), "group by expression",
                    false};
        }
        case 14: {
            // The NOT IN form filters out NULLs because one NULL in the list would keep the test
            // from ever being true. The LEFT JOIN form keeps the t1 rows that have no partner in
            // t2.
            static const std::vector<std::string> kForms = {
                "SELECT id FROM t1 WHERE a IN (SELECT c FROM t2 WHERE c > {0})",
                "SELECT id FROM t1 WHERE id NOT IN (SELECT a FROM t2 WHERE a IS NOT NULL)",
                "SELECT id FROM t1 WHERE b = (SELECT MAX(c) FROM t2 WHERE c < {1})",
                "SELECT t1.id FROM t1 LEFT JOIN t2 ON t1.a = t2.a WHERE t2.id IS NULL",
                "SELECT id, (SELECT COUNT(*) FROM t3) FROM t2 WHERE c > {0}",
                "SELECT id FROM t3 WHERE EXISTS (SELECT 1 FROM t1 WHERE t1.b > {1})"};
            // The second number starts at 2. If no c lies below it, MAX gives NULL and the
            // comparison selects nothing.
            return {fmt::format(fmt::runtime(g.one(kForms)), g.between(0, 5), g.between(2, 9)), "subquery in WHERE"};
        }
        case 15: {
            // Three uses of one table, and a join whose row a correlated subquery reads.
            static const std::vector<std::string> kForms = {
                "SELECT x.id, y.id, z.id FROM t1 x JOIN t1 y ON x.a = y.b JOIN t1 z ON y.a = z.b",
                "SELECT x.id, z.s FROM t1 x LEFT JOIN t1 y ON x.a = y.b JOIN t1 z ON x.b = z.b WHERE z.a > {0}",
                "SELECT t1.id, t2.id, (SELECT COUNT(*) FROM t3 WHERE t3.k = t1.a AND t3.v > t2.c) FROM t1 JOIN t2 ON "
                "t1.a = t2.a",
                "SELECT x.id, y.id FROM t2 x JOIN t2 y ON x.a = y.a WHERE EXISTS (SELECT 1 FROM t2 z WHERE z.c = x.c "
                "AND z.id != y.id)"};
            return {fmt::format(fmt::runtime(g.one(kForms)), g.between(0, 3)), "three uses"};
        }
        case 0: {
            auto [from, srcs] = from_clause(g, 1);
            return {fmt::format("SELECT {} FROM {}{}", g.items(srcs), from, g.where(srcs)), "one table"};
        }
        case 1: {
            auto [from, srcs] = from_clause(g, 2);
            return {fmt::format("SELECT {} FROM {}{}", g.items(srcs), from, g.where(srcs)), "two tables"};
        }
        case 2: {
            auto [from, srcs] = from_clause(g, 3);
            return {fmt::format("SELECT {} FROM {}{}", g.items(srcs), from, g.where(srcs)), "three tables"};
        }
        case 3: {
            // One table twice, each use under its alias; one use may keep the table's name.
            const std::string table = g.pick(2) ? "t1" : "t2";
            // One time in three x goes by the table's own name. y always has an alias, so the two
            // uses can still be told apart.
            const Source x{g.pick(3) ? "x" : table, table}, y{"y", table};
            const std::vector<Source> srcs{x, y};
            // Has to agree with x.q, because the items and conditions qualify their columns with
            // it.
            const std::string from_x = x.q == table ? table : table + " AS x";
            const std::string from = g.pick(4) == 0 ? fmt::format("{} CROSS JOIN {} y", from_x, table)
                                                    : fmt::format("{} {} {} y ON {}", from_x, join_word(g), table,
                                                                  on_pair(g, x, y));
            return {fmt::format("SELECT {} FROM {}{}", g.items(srcs), from, g.where(srcs)), "self-join"};
        }
        case 4: {
            auto [from, srcs] = from_clause(g, 1);
            const std::string key = g.int_col(srcs[0]);
            const bool two = g.pick(3) == 0;
            // The name t1 can be fixed here because a FROM over one table is t1, which has s. The
            // second key goes into both the SELECT list and GROUP BY.
            const std::string key2 = two ? ", t1.s" : "";
            return {fmt::format("SELECT {}{}, COUNT(*), {}, {} FROM {}{} GROUP BY {}{}{}", key, key2,
                                aggregate_item(g, srcs), aggregate_item(g, srcs), from, g.where(srcs), key, key2,
                                having(g, srcs, key)),
                    "group by"};
        }
        case 5: {
            // Two or three tables. The key is shown under an alias, but GROUP BY and HAVING repeat
            // the column itself.
            auto [from, srcs] = from_clause(g, 2 + g.pick(2));
            const std::string key = g.int_col(g.any(srcs));
            return {fmt::format("SELECT {} AS g, {}, {} FROM {}{} GROUP BY {}{}", key, aggregate_item(g, srcs),
                                aggregate_item(g, srcs), from, g.where(srcs), key, having(g, srcs, key)),
                    "group by join"};
        }
        case 6: {
            auto [from, srcs] = from_clause(g, 1 + g.pick(2));
            // Empty three times in four. An aggregate without GROUP BY gives one row even over no
            // input, with COUNT(*) at 0, and only a HAVING that fails or LIMIT 0 removes that row.
            const std::string tail = g.pick(4) ? "" : g.pick(2) ? fmt::format(" HAVING COUNT(*) > {}", g.between(0, 9))
                                                               : " LIMIT 0";
            return {fmt::format("SELECT COUNT(*), {}, {} FROM {}{}{}", aggregate_item(g, srcs),
                                aggregate_item(g, srcs), from, g.where(srcs), tail),
                    "aggregate", true};
        }
        case 7: {
            // Without FROM there is one row to work on, and WHERE may drop it: 7 > 3 gives a
            // COUNT(*) of 1, while 3 > 7 gives 0.
            static const std::vector<std::string> kForms = {
                "SELECT {0}, {1} * 2, 'x' || 'y'", "SELECT COUNT(*), MAX({0}), SUM({1})",
                "SELECT COUNT(*), {0} WHERE {0} > {1}", "SELECT ABS({0} - {1}), NULLIF({0}, {1})"};
            return {fmt::format(fmt::runtime(g.one(kForms)), g.between(0, 9), g.between(0, 9)), "no FROM", true};
        }
        case 8: {
            // Correlated subqueries, among them one table against itself under an alias.
            static const std::vector<std::string> kForms = {
                "SELECT t1.id, (SELECT COUNT(*) FROM t2 WHERE t2.a = t1.{0}) FROM t1",
                "SELECT t1.id, (SELECT COUNT(*) FROM t1 AS x WHERE x.{0} < t1.{0}) FROM t1",
                "SELECT o.id, (SELECT MAX(i.b) FROM t1 AS i WHERE i.a = o.a AND i.id != o.id) FROM t1 AS o",
                "SELECT id FROM t1 WHERE EXISTS (SELECT 1 FROM t2 WHERE t2.c = t1.{0})",
                "SELECT id FROM t1 WHERE NOT EXISTS (SELECT 1 FROM t3 WHERE t3.k = t1.{0} AND t3.v > {1})",
                "SELECT id FROM t1 WHERE {0} > (SELECT MIN(a) FROM t2 WHERE t2.c = t1.b)",
                "SELECT id FROM t1 WHERE b IN (SELECT c FROM t2 WHERE t2.a = t1.a)",
                "SELECT t1.id, (SELECT SUM(v) FROM t3 WHERE t3.k = t1.a) + {1} FROM t1",
                "SELECT x.id FROM t2 AS x WHERE x.c > (SELECT COUNT(*) FROM t2 AS y WHERE y.a = x.a)"};
            // In the forms this name is applied to t1 or an alias of it, so it must be a column of
            // t1.
            static const std::vector<std::string> kCols = {"a", "b"};
            return {fmt::format(fmt::runtime(g.one(kForms)), g.one(kCols), g.between(0, 6)), "correlated"};
        }
        case 9: {
            auto [from, srcs] = from_clause(g, 1 + g.pick(3));
            const std::string first = g.int_col(g.any(srcs));
            // LIMIT can be 0 and OFFSET can pass the last row, so empty results are among the
            // expected ones.
            return {fmt::format("SELECT {}, {} FROM {}{} ORDER BY {} {}, {} LIMIT {} OFFSET {}", first,
                                Gen::all_ids(srcs), from, g.where(srcs), first, g.pick(2) ? "ASC" : "DESC",
                                Gen::all_ids(srcs), g.between(0, 8), g.between(0, 3)),
                    "order by limit", true};
        }
        case 10: {
            auto [from, srcs] = from_clause(g, 1 + g.pick(2));
            // DISTINCT treats two NULLs as equal, so rows that repeat a NULL collapse like any
            // others.
            return {fmt::format("SELECT DISTINCT {} FROM {}{}", g.items(srcs), from, g.where(srcs)), "distinct"};
        }
        default: {
            // The form over MAX(b) gives one row even when no a matches. Its m is then NULL and
            // stays NULL after the addition.
            static const std::vector<std::string> kForms = {
                "SELECT q.a, q.n FROM (SELECT a, COUNT(*) AS n FROM t1 GROUP BY a) AS q WHERE q.n > {0}",
                "SELECT q.id, t2.c FROM (SELECT id, a FROM t1 WHERE b > {0}) AS q JOIN t2 ON q.a = t2.a",
                "SELECT q.m + {0} FROM (SELECT MAX(b) AS m FROM t1 WHERE a = {0}) AS q",
                "SELECT x.id, y.id FROM (SELECT * FROM t3) AS x JOIN t3 AS y ON x.k = y.v"};
            return {fmt::format(fmt::runtime(g.one(kForms)), g.between(0, 4)), "FROM subquery"};
        }
    }
}

// Each statement is built once and passed to both, which gives the two databases the same
// contents. The column names and the view must match what int_columns() and make_query() use.
void fill(Gen& g, const std::function<void(const std::string&)>& both, bool indexed) {
    // Replaces one value in six with NULL. The value has already been drawn by then, so the number
    // of draws is the same either way.
    auto maybe = [&](std::string v) { return g.pick(6) == 0 ? std::string("NULL") : v; };
    both("CREATE TABLE t1 (id INTEGER PRIMARY KEY, a INTEGER, b INTEGER, s TEXT)");
    both("CREATE TABLE t2 (id INTEGER PRIMARY KEY, a INTEGER, c INTEGER, s TEXT)");
    both("CREATE TABLE t3 (id INTEGER PRIMARY KEY, k INTEGER, v INTEGER)");
    // n is drawn once, before the first insert. The narrow range of a, 0 to 4 over 6 to 14 rows,
    // makes repeats certain, so joins and groups have rows to work on.
    for (int id = 1, n = g.between(6, 14); id <= n; ++id)
        both(fmt::format("INSERT INTO t1 VALUES ({}, {}, {}, {})", id, maybe(std::to_string(g.between(0, 4))),
                         maybe(std::to_string(g.between(0, 9))), maybe(g.text_literal())));
    for (int id = 1, n = g.between(4, 12); id <= n; ++id)
        both(fmt::format("INSERT INTO t2 VALUES ({}, {}, {}, {})", id, maybe(std::to_string(g.between(0, 4))),
                         maybe(std::to_string(g.between(0, 9))), maybe(g.text_literal())));
    // Only k can be NULL here; v always holds a number.
    for (int id = 1, n = g.between(3, 10); id <= n; ++id)
        both(fmt::format("INSERT INTO t3 VALUES ({}, {}, {})", id, maybe(std::to_string(g.between(0, 9))),
                         std::to_string(g.between(0, 9))));
    // Made before the return below because statements read v1 whether or not the tables are
    // indexed. Rows with a NULL b are left out, since NULL > 2 is not true.
    both("CREATE VIEW v1 AS SELECT * FROM t1 WHERE b > 2");
    if (!indexed) return;
    // Created after the inserts, so each index is built over rows that already exist. Indexes must
    // not change a result, only how it is found.
    for (const char* ix : {"CREATE INDEX t1_a ON t1 (a)", "CREATE INDEX t1_ba ON t1 (b, a)",
                           "CREATE INDEX t2_c ON t2 (c)", "CREATE INDEX t3_k ON t3 (k)"})
        both(ix);
}

TEST(RandomSelectDifferential, EveryStatementAgreesWithSqliteOrIsRefused) {
    constexpr int kSeeds = 10, kPerSeed = 500;
    // generated counts refused statements too, while agreed_with_rows leaves out matches on an
    // empty result.
    struct Tally {
        int generated = 0, agreed_with_rows = 0;
    };
    std::map<std::string, Tally> shapes;
    std::map<std::string, int> refusals;
    int agreed = 0, refused = 0;
    for (uint32_t seed = 1; seed <= kSeeds; ++seed) {
        // Adds the seed to each failure message below, so the failing run can be found again.
        SCOPED_TRACE(fmt::format("seed {}", seed));
        TempDir dir;
        Database db = test::open_db(dir.file("db.pelmo"));
        Lite lite;
        // The same generator goes on from the tables to the statements, so a statement depends on
        // the draws fill() made before it.
        Gen g(seed);
        // Set-up statements are not tallied and have to succeed. Even seeds get the indexes, five
        // of the ten.
        fill(g, [&](const std::string& sql) {
            test::must(db.execute(sql));
            lite.exec(sql);
        }, seed % 2 == 0);
        for (int i = 0; i < kPerSeed; ++i) {
            const Query q = make_query(g);
            Tally& shape = shapes[q.shape];
            ++shape.generated;
            // Runs before SQLite. A refusal is counted by its message and SQLite is not asked, so
            // a statement that both would refuse counts as refused.
            auto a = test::try_ours(db, q.sql);
            if (!a) {
                ++refused;
                ++refusals[a.error().message()];
                continue;
            }
            auto b = lite.try_query(q.sql);
            // SQLite's refusal is a failure here, because a has already given an answer.
            if (!b) {
                ADD_FAILURE() << "answered where SQLite refuses: " << q.sql;
                continue;
            }
            if (!q.ordered) {
                // Sorting both sides removes the order but keeps repeats, so 1, 1, 2 still differs
                // from 1, 2.
                std::sort(a->begin(), a->end());
                std::sort(b->begin(), b->end());
            }
            if (*a == *b) {
                ++agreed;
                // Two empty results agree but show little, so they count in the total and not for
                // the shape.
                if (!b->empty()) ++shape.agreed_with_rows;
            } else {
                ADD_FAILURE() << q.sql << "\n ours: " << testing::PrintToString(*a)
                              << "\n sqlite: " << testing::PrintToString(*b);
            }
        }
    }
    // In a passing run each statement has either agreed or been refused, so the sum is 10 * 500 =
    // 5,000.
    std::printf("%d statements: %d agree with SQLite, %d refused\n", agreed + refused, agreed, refused);
    for (const auto& [reason, n] : refusals) std::printf("  refused %d: %s\n", n, reason.c_str());
    for (const auto& [name, t] : shapes) {
        std::printf("  %-16s %4d generated, %4d agreed with rows\n", name.c_str(), t.generated, t.agreed_with_rows);
        EXPECT_GT(t.agreed_with_rows, 0) << "never agreed on rows: " << name;
    }
    // Multiplies before dividing to keep the integer arithmetic exact: of 5,000 statements at
    // least 3,750 must agree.
    EXPECT_GE(agreed, (agreed + refused) * 3 / 4) << "too many refusals";
}

}  // namespace
}  // namespace pelmora
