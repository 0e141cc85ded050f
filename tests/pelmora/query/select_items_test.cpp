/*
 * Checks the handling of SELECT item texts: splitting an item from its alias, evaluating a list of
 * items against one row, and telling aggregate calls from window calls. The functions are called
 * directly with strings and hand-built rows, so no database or full statement is involved. The
 * tests share no state and can run in any order.
 */
#include <gtest/gtest.h>

#include "pelmora/query/select_items.h"

namespace pelmora {
namespace {

// Only the last AS outside quotes and parentheses splits, so "a AS b AS c" gives "a AS b" and "c".
// A tab before AS does not count as a separator, a dangling AS stays in the expression, and a
// quoted alias keeps its quotes.
TEST(SelectItemsTest, SplitAlias) {
    struct Case {
        const char* item;
        const char* expr;
        const char* alias;  // nullptr: none
    } cases[] = {
        {"price * 2 AS total", "price * 2", "total"},
        {"'x as y'", "'x as y'", nullptr},
        {"x AS \"Total\"", "x", "\"Total\""},
        {"x\tAS y", "x\tAS y", nullptr},
        {"a AS b AS c", "a AS b", "c"},
        {"f(a as b)", "f(a as b)", nullptr},
        {"x AS ", "x AS", nullptr},
        {"'x as y' AS z", "'x as y'", "z"},
    };
    for (const auto& c : cases) {
        auto [expr, alias] = split_alias(c.item);
        EXPECT_EQ(expr, c.expr) << c.item;
        if (c.alias) {
            ASSERT_TRUE(alias.has_value()) << c.item;
            EXPECT_EQ(*alias, c.alias) << c.item;
        } else {
            EXPECT_FALSE(alias.has_value()) << c.item;
        }
    }
}

TEST(SelectItemsTest, ProjectRow) {
    // The column named TRUE holds 7, a value the literal cannot give, so the result shows which of
    // the two was used.
    Row row({"price", "name", "TRUE"}, {Value::integer(10), Value::text("ann"), Value::integer(7)});
    Row plain({"price"}, {Value::integer(10)});
    auto r = project_row({"price * 2 AS total", "price", "'abc'", "PRICE", "nosuch", "NULL", "null", "42", "4.5",
                          "TRUE", "\"name\"", "-price", "(price)", "FALSE"},
                         row, nullptr);
    ASSERT_TRUE(r.has_value());
    std::vector<std::string> names{"total", "price", "'abc'", "PRICE", "nosuch", "NULL", "null", "42", "4.5",
                                   "TRUE", "\"name\"", "-price", "(price)", "FALSE"};
    EXPECT_EQ(r->names(), names);
    // PRICE matches the column price whatever its case, while nosuch yields Null instead of
    // failing the projection. TRUE gives the column's 7, but FALSE has no such column and falls
    // back to 0.
    std::vector<std::string> want{"Integer(20)", "Integer(10)", "Text(\"abc\")", "Integer(10)", "Null", "Null",
                                  "Null", "Integer(42)", "Real(4.5)", "Integer(7)", "Null", "Integer(-10)",
                                  "Integer(10)", "Integer(0)"};
    // The sizes must agree before the loop indexes both vectors.
    ASSERT_EQ(r->values.size(), want.size());
    for (size_t i = 0; i < want.size(); ++i) EXPECT_EQ(value_debug(r->values[i]), want[i]) << names[i];
    // TRUE and FALSE are 1 and 0 unless a column has that name.
    auto p = project_row({"TRUE", "false"}, plain, nullptr);
    EXPECT_EQ(value_debug(p->values[0]), "Integer(1)");
    EXPECT_EQ(value_debug(p->values[1]), "Integer(0)");
    // A column named after the whole item text is found by the alternative name.
    Row odd({"price AS p"}, {Value::integer(3)});
    EXPECT_EQ(value_debug(project_row({"price AS p"}, odd, nullptr)->values[0]), "Integer(3)");
    // One failing item fails the whole projection, even though price before it evaluates. An
    // unresolved vector argument is an error, unlike the plain unknown name above.
    auto bad = project_row({"price", "VECTOR_L2(nosuch, [1])"}, plain, nullptr);
    ASSERT_FALSE(bad.has_value());
    EXPECT_EQ(bad.error().message(), "Constraint violation: Could not resolve vector argument 'nosuch'");
}

TEST(SelectItemsTest, AggregateAndWindowRecognition) {
    EXPECT_TRUE(has_aggregate_call({"a", "count(*) AS n"}));
    EXPECT_TRUE(has_aggregate_call({"SUM(x) + 1"}));
    // An OVER clause after the call makes it a window function, so even sum in the next check is
    // not an aggregate.
    EXPECT_FALSE(has_aggregate_call({"ROW_NUMBER() OVER (ORDER BY a)"}));
    EXPECT_FALSE(has_aggregate_call({"sum(x) over (partition by y)"}));
    // A function name counts only when a parenthesis follows it and it stands outside a string
    // literal.
    EXPECT_FALSE(has_aggregate_call({"SUM x", "UPPER(name)", "'SUM(x)'"}));
    EXPECT_TRUE(has_over_clause("ROW_NUMBER() OVER (ORDER BY a)"));
    EXPECT_TRUE(has_over_clause("rank() over(order by a)"));
    EXPECT_FALSE(has_over_clause("count(*)"));
}

}  // namespace
}  // namespace pelmora
