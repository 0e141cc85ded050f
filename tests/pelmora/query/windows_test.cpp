// Window calls over rows no SQL text can build: mixed kinds, NaN and signed zeros, items
// the parser would refuse.
#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "pelmora/query/windows.h"

namespace pelmora {
namespace {

// Rows are built by hand from a list of values, passed to the window code together with items as
// text, and read back by column name. Ids count from 1 in input order, and expected vectors are
// listed in that order too, so a window's own sort must not reorder the rows. Most tests append
// result columns; the last one uses the in-place variant, which fills a column the rows already
// have. Item parsing is also checked directly, field by field.
std::vector<Row> rows_of(const std::vector<Value>& g) {
    const ColumnNames names = make_column_names({"id", "g"});
    std::vector<Row> rows;
    for (size_t i = 0; i < g.size(); ++i)
        rows.emplace_back(names, std::vector<Value>{Value::integer(static_cast<int64_t>(i + 1)), g[i]});
    return rows;
}

std::vector<Value> column(const std::vector<Row>& rows, std::string_view name) {
    std::vector<Value> out;
    for (const Row& r : rows) {
        const Value* v = r.value_by_name(name);
        // The marker text keeps the vector aligned with the rows and differs from any number a
        // test expects, so a missing column shows up as a mismatch.
        out.push_back(v ? *v : Value::text("<missing>"));
    }
    return out;
}

TEST(Windows, PartitionsSplitByKindAndBits) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    auto rows = rows_of({Value::integer(1), Value::real(1.0), Value::text("1"), Value::real(0.0), Value::real(-0.0),
                         Value::real(nan), Value::real(nan), Value::null()});
    ASSERT_TRUE(apply_window_functions(rows, {"COUNT(*) OVER (PARTITION BY g) AS n"}));
    const auto n = column(rows, "n");
    // Integer 1, Real 1.0 and text '1' are three partitions, and the two zeros are two more. The
    // NaNs share their bits and so form one partition of 2, although NaN never compares equal to
    // itself.
    const std::vector<int64_t> want = {1, 1, 1, 1, 1, 2, 2, 1};
    for (size_t i = 0; i < want.size(); ++i) EXPECT_EQ(n[i], Value::integer(want[i])) << i;
    // Both names reach the value.
    EXPECT_EQ(column(rows, "COUNT(*) OVER (PARTITION BY g)"), n);
}

TEST(Windows, MixedKindsSortWithoutLosingRows) {
    auto rows = rows_of({Value::text("b"), Value::integer(3), Value::null(), Value::blob({1}), Value::real(2.5),
                         Value::text("a"), Value::vector({1.0f})});
    // Ascending, the input rows come in the order 3, 5, 2, 6, 1, 4, 7, so row 1 is numbered 5.
    // Nothing ties, so each descending rank is 8 minus the ascending number: row 1 gets 3.
    ASSERT_TRUE(apply_window_functions(rows, {"ROW_NUMBER() OVER (ORDER BY g)", "RANK() OVER (ORDER BY g DESC)"}));
    // Null, numbers, texts, blobs, vectors.
    EXPECT_EQ(column(rows, "ROW_NUMBER() OVER (ORDER BY g)"),
              (std::vector<Value>{Value::integer(5), Value::integer(3), Value::integer(1), Value::integer(6),
                                  Value::integer(2), Value::integer(4), Value::integer(7)}));
    EXPECT_EQ(column(rows, "RANK() OVER (ORDER BY g DESC)"),
              (std::vector<Value>{Value::integer(3), Value::integer(5), Value::integer(7), Value::integer(2),
                                  Value::integer(6), Value::integer(4), Value::integer(1)}));
}

TEST(Windows, ItemsThatAreNoCallsAddNothing) {
    // Unrecognised items are skipped while the call still succeeds, so success alone does not
    // prove that a column was added.
    auto rows = rows_of({Value::integer(1), Value::integer(2)});
    // OVER without parentheses, a call without them, no OVER at all.
    ASSERT_TRUE(apply_window_functions(rows, {"RANK() OVER x", "RANK OVER (ORDER BY g)", "g", "overall"}));
    EXPECT_EQ(rows[0].names(), (std::vector<std::string>{"id", "g"}));
    EXPECT_FALSE(parse_window_function("ROW_NUMBER() OVER w"));
    // Lower case, loose spacing, a signed offset and a trailing frame in one item: the function
    // name comes back in upper case, and the frame words don't become part of the last ORDER BY
    // column.
    auto fn = parse_window_function("lag( g , +2 , id ) over(partition by a , b order by g desc, id rows 1 preceding) as p");
    ASSERT_TRUE(fn);
    EXPECT_EQ(fn->name, "LAG");
    EXPECT_EQ(fn->argument, "g");
    EXPECT_EQ(fn->parameter, 2u);
    EXPECT_EQ(fn->default_text, "id");
    EXPECT_EQ(fn->alias, "p");
    EXPECT_EQ(fn->partition_by, (std::vector<std::string>{"a", "b"}));
    // Must stop the test on a wrong size, since the lines below index both entries.
    ASSERT_EQ(fn->order_by.size(), 2u);
    EXPECT_EQ(fn->order_by[0].column, "g");
    EXPECT_FALSE(fn->order_by[0].ascending);
    EXPECT_EQ(fn->order_by[1].column, "id");
    EXPECT_TRUE(fn->order_by[1].ascending);
    // A malformed offset is 1.
    for (const char* item : {"LAG(g, -1) OVER ()", "LAG(g, x) OVER ()", "LAG(g, +) OVER ()",
                             "LAG(g, 99999999999999999999) OVER ()"})
        EXPECT_EQ(parse_window_function(item)->parameter, 1u) << item;
}

TEST(Windows, DefaultIsEvaluatedOverTheRowWithoutNeighbour) {
    auto rows = rows_of({Value::integer(10), Value::integer(20), Value::integer(30)});
    // Rows 1 and 2 take their neighbour's g. Row 3 has none, so the default is computed from its
    // own id: 3 * 100 = 300.
    ASSERT_TRUE(apply_window_functions(rows, {"LEAD(g, 1, id * 100) OVER (ORDER BY id) AS x"}));
    EXPECT_EQ(column(rows, "x"), (std::vector<Value>{Value::integer(20), Value::integer(30), Value::integer(300)}));
}

TEST(Windows, GroupRowsKeepTheirWidth) {
    auto rows = rows_of({Value::integer(5), Value::integer(7)});
    // The alias g names an existing column, so the ranks overwrite 5 and 7 and no third column
    // appears. Ordered by id descending, id 2 ranks 1 and id 1 ranks 2.
    ASSERT_TRUE(apply_window_functions_in_place(rows, {"id", "RANK() OVER (ORDER BY id DESC) AS g"}));
    EXPECT_EQ(rows[0].names(), (std::vector<std::string>{"id", "g"}));
    EXPECT_EQ(column(rows, "g"), (std::vector<Value>{Value::integer(2), Value::integer(1)}));
}

}  // namespace
}  // namespace pelmora
