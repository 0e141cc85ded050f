// Binding an outer row into correlated subqueries: the statement each outer row runs, the
// outer references that key the caches, and how often a cached subquery really runs.
#include <gtest/gtest.h>

#include "tests/pelmora/support/database_fixture.h"
#include "pelmora/query/select_exec.h"
#include "pelmora/query/subquery_binding.h"
#include "pelmora/sql/parser.h"

namespace pelmora {
namespace {

using halvoren::testing::TempDir;

// Subquery text is parsed, bound to a hand-built users row while the engine state is locked, and
// the resulting tree's debug text is compared with that of a statement written out by hand; those
// tests run no query. The reference tests collect outer names from such text against the same
// catalog. The last two tests go through execute and query instead and judge binding by its
// results: row counts and the shared read counter. A parse failure here is reported through EXPECT
// and yields an empty Statement, so the test fails but keeps going.
Statement parse(const std::string& sql) {
    auto st = parse_sql(sql);
    EXPECT_TRUE(st) << sql << ": " << (st ? "" : st.error().message());
    return st ? std::move(*st) : Statement{};
}

// Each test gets a fresh database in which users plays the outer table, orders a stored local
// table and big a local view. users and orders both have an id column, so cases can check which
// one an undotted name means.
class Binding : public ::testing::Test {
protected:
    void SetUp() override {
        db_ = std::make_unique<Database>(test::open_db(dir_.file("db.pelmo")));
        for (const char* s : {"CREATE TABLE users (id INTEGER PRIMARY KEY, name TEXT, active INTEGER, score INTEGER)",
                              "CREATE TABLE orders (id INTEGER PRIMARY KEY, user_id INTEGER, amount INTEGER, pattern TEXT)",
                              "CREATE VIEW big AS SELECT id, amount FROM orders WHERE amount > 10"})
            test::must(db_->execute(s));
    }

    // The bound text for users row (7, 'o''k', active, 50), or "none".
    std::string bound(const std::string& sub, int64_t active = 1) {
        std::string out;
        // The catalog pointer is used only inside this callback, while the state is locked; the
        // result leaves it as text in out.
        db_->with_locked_state([&](EngineState& s, Pager&) {
            const TableDef* users = s.catalog.get_table("users");
            Row row({"id", "name", "active", "score"},
                    {Value::integer(7), Value::text("o'k"), Value::integer(active), Value::integer(50)});
            auto st = bind_outer_row(parse(sub), row, std::span(users, 1), s.catalog);
            out = st ? st->debug() : "none";
        });
        return out;
    }
    std::vector<std::string> refs(const std::string& sub) {
        std::vector<std::string> names;
        db_->with_locked_state([&](EngineState& s, Pager&) {
            const TableDef* users = s.catalog.get_table("users");
            collect_statement_outer_references(parse(sub), std::span(users, 1), s.catalog, names);
        });
        return names;
    }

    // Declared before db_ so that it is destroyed after it: the database goes away while its
    // directory object still exists.
    TempDir dir_;
    std::unique_ptr<Database> db_;
};

TEST_F(Binding, OuterReferencesBecomeValuesAndFoldedConditions) {
    struct Case {
        const char* sub;
        const char* as_if;  // the statement the outer row makes of it; nullptr: none
    };
    // A true term drops out of an AND and makes a whole OR true, which removes the WHERE; a false
    // WHERE leaves no statement. count(*) differs because it returns a row holding 0 even for no
    // input, so its statement stays, with a marker condition. Moving the outer value to the right
    // mirrors the operator: score > amount becomes amount < 50. In an IN list 7 equals 7.0, while
    // the text o'k equals neither 7 nor 'x'. NOT EXISTS over an empty subquery is true, so that
    // WHERE vanishes.
    const Case cases[] = {
        {"SELECT count(*) FROM orders WHERE orders.user_id = users.id",
         "SELECT count(*) FROM orders WHERE orders.user_id = 7"},
        {"SELECT id FROM orders WHERE users.active = 0", nullptr},
        {"SELECT count(*) FROM orders WHERE users.active = 0", "SELECT count(*) FROM orders WHERE __pelmora_empty = 1"},
        {"SELECT id FROM orders WHERE users.active = 1 AND amount > 3", "SELECT id FROM orders WHERE amount > 3"},
        {"SELECT id FROM orders WHERE users.active = 1 OR amount > 3", "SELECT id FROM orders"},
        {"SELECT id FROM orders WHERE users.score > orders.amount", "SELECT id FROM orders WHERE orders.amount < 50"},
        {"SELECT id FROM orders WHERE users.id IN (1, 7.0)", "SELECT id FROM orders"},
        {"SELECT id FROM orders WHERE users.name IN (7, 'x')", nullptr},
        {"SELECT id FROM orders WHERE user_id = id", "SELECT id FROM orders WHERE user_id = id"},
        {"SELECT id FROM big WHERE id = 3 AND users.id = 7", "SELECT id FROM big WHERE id = 3"},
        {"SELECT id FROM orders WHERE NOT EXISTS (SELECT 1 FROM orders WHERE users.active = 0)", "SELECT id FROM orders"},
        {"SELECT id FROM orders WHERE amount IN (SELECT id FROM orders WHERE users.active = 0)", nullptr},
        {"SELECT id FROM orders GROUP BY id HAVING users.active = 0", nullptr},
        {"SELECT id FROM orders WHERE users.id IN (SELECT user_id FROM orders)",
         "SELECT id FROM orders WHERE 7 IN (SELECT user_id FROM orders)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.sub);
        EXPECT_EQ(bound(c.sub), c.as_if ? parse(c.as_if).debug() : std::string("none"));
    }
}

TEST_F(Binding, PatternOperatorsTakeTheOuterValueAsLiteral) {
    // The quote is escaped, so the literal lexes back to the outer value.
    const std::string got = bound("SELECT id FROM orders WHERE users.name LIKE orders.pattern");
    // Operands of a ColumnComparison are SQL text, hence the quoted literal. LIKE has no mirrored
    // form as > has, so the value stays on the left and the pattern column on the right.
    WhereExpr w = where::ColumnComparison{"'o''k'", CompareOp::Like, "orders.pattern"};
    Statement want = parse("SELECT id FROM orders");
    auto* s = std::get_if<stmt::Select>(&want.v);
    ASSERT_NE(s, nullptr);
    s->where_clause = w;
    EXPECT_EQ(got, want.debug());
}

TEST_F(Binding, EmptyCompoundSideKeepsOperatorOrderAndLimit) {
    const std::string got =
        bound("SELECT amount FROM orders WHERE users.active = 1 UNION SELECT id FROM orders ORDER BY amount LIMIT 2", 0);
    // With active = 0 the left side is empty, but the UNION still needs the right side's rows.
    // Dropping the left side would also lose the output column amount that ORDER BY names.
    EXPECT_EQ(got, parse("SELECT amount FROM orders WHERE __pelmora_empty = 1 UNION SELECT id FROM orders "
                         "ORDER BY amount LIMIT 2")
                       .debug());
    // users.id = 1 is false for id 7 too, so both sides are empty and nothing is left to run.
    EXPECT_EQ(bound("SELECT amount FROM orders WHERE users.active = 1 UNION SELECT id FROM orders WHERE users.id = 1", 0),
              "none");
}

TEST_F(Binding, OuterReferencesAreListedOnceInOrderMet) {
    // users.id occurs in the first and third terms but keeps only its first place; orders.user_id
    // and amount are local and stay out.
    EXPECT_EQ(refs("SELECT 1 FROM orders WHERE orders.user_id = users.id AND users.score > amount OR users.id = 2"),
              (std::vector<std::string>{"users.id", "users.score"}));
    EXPECT_EQ(refs("SELECT 1 FROM orders WHERE EXISTS (SELECT 1 FROM orders WHERE orders.id = users.id)"),
              (std::vector<std::string>{"users.id"}));
    // Undotted: local when the subquery's table has it, outer only when every local table
    // is stored; a view's are never outer.
    EXPECT_EQ(refs("SELECT 1 FROM orders WHERE id = 1 AND active = 1"), (std::vector<std::string>{"active"}));
    EXPECT_TRUE(refs("SELECT 1 FROM big WHERE active = 1").empty());
    Row row({"id"}, {Value::real(-0.0)});
    // Key values line up with the names by position. The dotted users.id finds the row's plain id
    // column, -0.0 becomes 0.0 so both zeros give one key, and a name the row lacks gives NULL.
    EXPECT_EQ(correlation_key_values(row, {"users.id", "users.gone"}),
              (std::vector<Value>{Value::real(0.0), Value::null()}));
}

TEST_F(Binding, CorrelatedSubqueriesRunOncePerDistinctOuterValues) {
    test::must(db_->execute("CREATE TABLE k (id INTEGER PRIMARY KEY, g INTEGER)"));
    test::must(db_->execute("BEGIN"));
    for (int i = 1; i <= 1000; ++i) test::must(db_->execute(fmt::format("INSERT INTO users VALUES ({}, 'u', {}, 0)", i, i % 3)));
    test::must(db_->execute("COMMIT"));
    // g takes the values 0, 1 and 2, the same three that i % 3 gives users.active, so each outer
    // row finds exactly one match and all 1000 are returned.
    for (int i = 1; i <= 3; ++i) test::must(db_->execute(fmt::format("INSERT INTO k VALUES ({}, {})", i, i - 1)));
    // The outer scan reads 1000 rows; each of the three keys runs its subquery once, which
    // reads k's three rows, or stops at the first match under EXISTS (rows 1, 2 and 3).
    const std::pair<const char*, uint64_t> cases[] = {
        {"SELECT id FROM users WHERE EXISTS (SELECT 1 FROM k WHERE k.g = users.active)", 1000 + 1 + 2 + 3},
        {"SELECT id, (SELECT COUNT(*) FROM k WHERE k.g = users.active) FROM users", 1000 + 3 * 3},
        {"SELECT id FROM users WHERE active IN (SELECT g FROM k WHERE k.g = users.active)", 1000 + 3 * 3},
    };
    for (const auto& [sql, reads] : cases) {
        SCOPED_TRACE(sql);
        // Cleared just before the query so that reads from the inserts or an earlier case don't
        // count.
        select_read_counters() = {};
        auto rows = db_->query(sql);
        ASSERT_TRUE(rows) << rows.error().message();
        EXPECT_EQ(rows->size(), 1000u);
        // The totals are 1006, 1009 and 1009. Running the COUNT subquery for each outer row
        // instead would read 1000 + 1000 * 3 = 4000.
        EXPECT_EQ(select_read_counters().rows_read, reads);
    }
}

TEST_F(Binding, LongConditionChainsAroundCorrelatedSubqueries) {
    // Near the parser's limit of terms, inside the subquery and around it.
    test::must(db_->execute("INSERT INTO users VALUES (1, 'a', 1, 0)"));
    test::must(db_->execute("INSERT INTO orders VALUES (1, 1, 5000, '')"));
    std::string inner, outer;
    // Every term is true for the single rows above: amount 5000 lies outside 0 to 1989, and id 1
    // outside 2 to 1991. No term can cut the AND short, so the whole chain counts.
    for (int i = 0; i < 1990; ++i) {
        inner += fmt::format(" AND orders.amount != {}", i);
        outer += fmt::format(" AND users.id != {}", i + 2);
    }
    auto rows = db_->query("SELECT id FROM users WHERE EXISTS (SELECT 1 FROM orders WHERE orders.user_id = users.id" +
                           inner + ")" + outer);
    ASSERT_TRUE(rows) << rows.error().message();
    EXPECT_EQ(rows->size(), 1u);
    // The same chains under DELETE, with the correlation on orders.id: order 1 belongs to user 1,
    // so the IN list holds 1 and that one user is deleted.
    auto deleted = db_->execute("DELETE FROM users WHERE id IN (SELECT user_id FROM orders WHERE orders.id = users.id" +
                                inner + ")" + outer);
    ASSERT_TRUE(deleted) << deleted.error().message();
    EXPECT_EQ(*deleted, 1u);
}

}  // namespace
}  // namespace pelmora
