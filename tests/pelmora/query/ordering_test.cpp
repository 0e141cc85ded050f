/*
 * Checks how result rows are ordered and cut to a limit, and how the columns needed for output,
 * ordering and joins are found. Most ordering tests build small two-column rows, sort them in
 * place and read one column back as text, so a label in the second column shows where each row
 * went. A large test with a fixed seed checks the full sort against the value comparison itself.
 * The remaining tests cover the buffer that keeps the lowest scores, the mask of table columns a
 * query reads, computed alias columns and the matching of join keys.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>

#include "pelmora/query/ordering.h"
#include "pelmora/expressions/value_helpers.h"

namespace pelmora {
namespace {

// The names list is built once and handed to every row. The default names x and name are the ones
// the sort keys below refer to.
std::vector<Row> rows_of(const std::vector<std::pair<Value, Value>>& kv, const char* k1 = "x", const char* k2 = "name") {
    auto names = make_column_names({k1, k2});
    std::vector<Row> rows;
    for (const auto& [a, b] : kv) rows.emplace_back(names, std::vector<Value>{a, b});
    return rows;
}

// Values are compared as text, so a NULL shows up as the word NULL; col must be a valid position
// in each row.
std::vector<std::string> column_texts(const std::vector<Row>& rows, size_t col) {
    std::vector<std::string> out;
    for (const auto& r : rows) out.push_back(r.values[col].to_string());
    return out;
}

TEST(OrderingTest, KeysDirectionsAndStability) {
    auto I = Value::integer;
    auto T = [](const char* s) { return Value::text(s); };
    auto rows = rows_of({{I(2), T("b")}, {Value::null(), T("c")}, {I(2), T("a")}});
    sort_rows(rows, {{"score", false}, {"name", true}});  // no column score: every key NULL
    EXPECT_EQ(column_texts(rows, 1), (std::vector<std::string>{"a", "b", "c"}));
    // Now score exists: descending order puts both 2s first, name orders them a then b, and the
    // NULL row c comes last. The expected list equals the one above, but for another reason.
    rows = rows_of({{I(2), T("b")}, {Value::null(), T("c")}, {I(2), T("a")}}, "score");
    sort_rows(rows, {{"score", false}, {"name", true}});
    EXPECT_EQ(column_texts(rows, 1), (std::vector<std::string>{"a", "b", "c"}));
    rows = rows_of({{I(3), T("p")}, {Value::null(), T("q")}, {I(1), T("r")}});
    // NULL sorts below every number, so it leads in ascending order and ends up last in descending
    // order.
    sort_rows(rows, {{"x", true}});
    EXPECT_EQ(column_texts(rows, 0), (std::vector<std::string>{"NULL", "1", "3"}));
    // A qualified key finds the bare column x; the joined rows below check the opposite, a bare
    // key finding orders.x.
    sort_rows(rows, {{"orders.x", false}});
    EXPECT_EQ(column_texts(rows, 0), (std::vector<std::string>{"3", "1", "NULL"}));
    auto joined = rows_of({{I(5), T("a")}, {I(4), T("b")}}, "orders.x");
    sort_rows(joined, {{"x", true}});
    EXPECT_EQ(column_texts(joined, 1), (std::vector<std::string>{"b", "a"}));
    // Integer 1 and real 1.0 compare as equal, so the three rows tie and must keep their input
    // order.
    auto ties = rows_of({{I(1), T("first")}, {Value::real(1.0), T("second")}, {I(1), T("third")}});
    sort_rows(ties, {{"x", true}});
    EXPECT_EQ(column_texts(ties, 1), (std::vector<std::string>{"first", "second", "third"}));
    EXPECT_TRUE(compare_rows_by_keys(ties[0], ties[1], {{"x", true}}) == 0);
    // Between kinds: Null < numbers < Text < Blob < Vector.
    auto mixed = rows_of({{Value::vector({1}), T("v")}, {T("t"), T("t")}, {Value::blob({}), T("b")},
                          {I(9), T("n")}, {Value::null(), T("0")}});
    sort_rows(mixed, {{"x", true}});
    EXPECT_EQ(column_texts(mixed, 1), (std::vector<std::string>{"0", "n", "t", "b", "v"}));
    // The arguments are positions in the sorted rows: 1 holds the number 9 and 2 the text, so the
    // answer turns with the direction.
    EXPECT_TRUE(row_sorts_before(mixed, 1, 2, "x", true));
    EXPECT_FALSE(row_sorts_before(mixed, 1, 2, "x", false));
}

TEST(OrderingTest, LimitShortcut) {
    std::vector<std::pair<Value, Value>> kv;
    for (int v : {5, 3, 1, 4, 2}) kv.push_back({Value::integer(v), Value::integer(v * 10)});
    auto rows = rows_of(kv);
    // The rows covered by the offset are kept: limit 2 plus offset 1 leaves three rows, and
    // skipping the first is still to be done.
    sort_rows_with_limit(rows, {{"x", true}}, 2, 1);
    EXPECT_EQ(column_texts(rows, 0), (std::vector<std::string>{"1", "2", "3"}));
    rows = rows_of(kv);
    sort_rows_with_limit(rows, {{"x", true}}, 0, std::nullopt);
    EXPECT_TRUE(rows.empty());
    rows = rows_of(kv);
    // A plain 64-bit sum of this limit and offset would wrap to 4 and lose a row; all five must
    // remain.
    sort_rows_with_limit(rows, {{"x", false}}, UINT64_MAX, 5);
    EXPECT_EQ(rows.size(), 5u);
    EXPECT_EQ(rows[0].values[0].as_integer(), 5);
    // Ties at the cut keep input order.
    auto ties = rows_of({{Value::integer(1), Value::text("a")}, {Value::integer(0), Value::text("z")},
                         {Value::integer(1), Value::text("b")}, {Value::integer(1), Value::text("c")}});
    sort_rows_with_limit(ties, {{"x", true}}, 3, std::nullopt);
    EXPECT_EQ(column_texts(ties, 1), (std::vector<std::string>{"z", "a", "b"}));
}

TEST(OrderingTest, LargeSortOfEveryKindKeepsEveryRow) {
    // The fixed seed gives the same generator sequence on each run, so a failure can be repeated.
    std::mt19937_64 rng(42);
    const double nan = std::numeric_limits<double>::quiet_NaN();
    auto names = make_column_names({"k", "id"});
    std::vector<Row> rows;
    const size_t n = 100000;
    rows.reserve(n);
    for (size_t i = 0; i < n; ++i) {
        Value k;
        switch (rng() % 9) {
            case 0: k = Value::null(); break;
            case 1: k = Value::integer(static_cast<int64_t>(rng() % 200) - 100); break;
            // Gives steps of 0.25 from -25 to 24.75, so whole values also tie with the integers of
            // case 1, which run from -100 to 99.
            case 2: k = Value::real(static_cast<double>(rng() % 200) / 4 - 25); break;
            case 3: k = Value::real(rng() % 2 ? nan : -nan); break;
            case 4: k = Value::real(rng() % 2 ? 0.0 : -0.0); break;
            case 5: k = Value::text(std::string(1 + rng() % 3, static_cast<char>('a' + rng() % 5))); break;
            case 6: k = Value::blob({static_cast<uint8_t>(rng() % 4)}); break;
            // Every element is 1, so these vectors differ only in length, from zero to two
            // elements.
            case 7: k = Value::vector(std::vector<float>(rng() % 3, 1.0f)); break;
            default: k = Value::integer(rng() % 2 ? INT64_MIN : INT64_MAX); break;
        }
        // The id is the input position; it serves below to find lost rows and to check that ties
        // stay stable.
        rows.emplace_back(names, std::vector<Value>{std::move(k), Value::integer(static_cast<int64_t>(i))});
    }
    sort_rows(rows, {{"k", true}});
    ASSERT_EQ(rows.size(), n);
    std::vector<bool> seen(n, false);
    for (size_t i = 0; i < n; ++i) {
        seen[static_cast<size_t>(rows[i].values[1].as_integer())] = true;
        if (i > 0) {
            auto o = value_sort_compare(rows[i - 1].values[0], rows[i].values[0]);
            ASSERT_TRUE(o <= 0) << i;
            // Equal keys must keep rising ids. Checking neighbours is enough, since a run of ties
            // in sorted order is contiguous.
            if (o == 0) ASSERT_LT(rows[i - 1].values[1].as_integer(), rows[i].values[1].as_integer());
        }
    }
    // With the size still n, a flag set for every id means that no row was lost or duplicated.
    EXPECT_TRUE(std::all_of(seen.begin(), seen.end(), [](bool b) { return b; }));
    auto copy = rows;
    sort_rows_with_limit(copy, {{"k", false}}, 1000, 10);
    ASSERT_EQ(copy.size(), 1010u);
}

TEST(OrderingTest, TopKBuffer) {
    TopKBuffer buf;
    uint64_t counter = 0;
    Row r({"s"}, {Value::integer(0)});
    // Lower scores win. 0.5 and 0.3 fill the two places, the second 0.3 replaces 0.5, and 0.1 then
    // pushes out the later 0.3.
    for (float s : {0.5f, 0.3f, 0.3f, 0.1f}) buf.offer(2, s, counter, r);
    auto out = buf.drain_sorted();
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[0].score, 0.1f);
    EXPECT_EQ(out[1].score, 0.3f);
    EXPECT_EQ(out[1].seq, 1u);  // the first 0.3 offered stays
    TopKBuffer none;
    none.offer(0, 1.0f, counter, r);
    EXPECT_EQ(none.size(), 0u);
    TopKBuffer nan_top;
    // NaN ranks behind a real score, so 7 takes the single place even though it came second.
    nan_top.offer(1, std::nanf(""), counter, r);
    nan_top.offer(1, 7.0f, counter, r);
    EXPECT_EQ(nan_top.drain_sorted()[0].score, 7.0f);
    // The counter must stay at its maximum: wrapping to 0 would make later rows look older in a
    // tie.
    uint64_t full = UINT64_MAX;
    nan_top.offer(1, 1.0f, full, r);
    EXPECT_EQ(full, UINT64_MAX);
}

TableDef staff() {
    TableDef t;
    t.name = "staff";
    for (const char* n : {"a", "b", "name"}) {
        ColumnDef c;
        c.name = n;
        t.columns.push_back(c);
    }
    return t;
}

TEST(OrderingTest, NeededColumns) {
    TableDef t = staff();
    // The mask follows table order a, b, name. COUNT(*) names no column and so adds none.
    auto mask = needed_table_columns(t, {"a", "COUNT(*)"}, nullptr, {}, false);
    ASSERT_TRUE(mask);
    EXPECT_EQ(*mask, (std::vector<bool>{true, false, false}));
    // An expression such as b + 1 yields no mask at all, rather than one with b marked.
    EXPECT_FALSE(needed_table_columns(t, {"a", "b + 1"}, nullptr, {}, false));
    EXPECT_EQ(*needed_table_columns(t, {"a", "'x'", "3.5", "NULL"}, nullptr, {}, false),
              (std::vector<bool>{true, false, false}));
    // An order key may be an alias from the select list; zz is neither an alias nor a column, so
    // no mask results.
    EXPECT_TRUE(needed_table_columns(t, {"a AS s"}, nullptr, {{"s", true}}, false));
    EXPECT_FALSE(needed_table_columns(t, {"a AS s"}, nullptr, {{"zz", true}}, false));
    EXPECT_FALSE(needed_table_columns(t, {"UPPER(name)"}, nullptr, {}, false));
    EXPECT_FALSE(needed_table_columns(t, {"a"}, nullptr, {}, true));
    EXPECT_FALSE(needed_table_columns(t, {}, nullptr, {}, false));
    auto where = ConditionTree::compare("staff.b", CompareOp::Equals, Value::integer(1));
    // Each source adds a column: SUM gives name, the condition gives b and the order key gives a.
    EXPECT_EQ(*needed_table_columns(t, {"SUM(name)"}, &where, {{"a", true}}, false),
              (std::vector<bool>{true, true, true}));
    auto bad_where = ConditionTree::compare("other.b", CompareOp::Equals, Value::integer(1));
    EXPECT_FALSE(needed_table_columns(t, {"a"}, &bad_where, {}, false));
}

TEST(OrderingTest, AliasColumnsAndJoinKeys) {
    auto names = make_column_names({"price"});
    std::vector<Row> rows{Row(names, {Value::integer(3)}), Row(names, {Value::integer(1)})};
    // Two columns are added, not four: DOUBLE_PRICE repeats an alias and price already exists. The
    // as inside the quoted text must not be taken for the alias keyword.
    auto ok = add_order_by_alias_columns(nullptr, rows, {"price * 2 AS double_price", "'x as y' AS z"},
                                         {{"double_price", true}, {"DOUBLE_PRICE", false}, {"price", true}, {"z", true}});
    ASSERT_TRUE(ok.has_value());
    EXPECT_EQ(rows[0].names(), (std::vector<std::string>{"price", "double_price", "z"}));
    EXPECT_EQ(rows[0].values[1].as_integer(), 6);
    EXPECT_EQ(rows[1].values[2].as_text(), "x as y");
    // The rows get a longer names list, while the shared original must not grow, since other rows
    // may still use it.
    EXPECT_EQ(names->size(), 1u);
    std::vector<Row> bad{Row(names, {Value::integer(3)})};
    EXPECT_FALSE(add_order_by_alias_columns(nullptr, bad, {"VECTOR_L2(q, [1]) AS d"}, {{"d", true}}).has_value());

    std::vector<std::string> left{"id", "orders.total"};
    // The table name matches the qualifier in any case, so the bare id is found; with items it
    // does not match.
    EXPECT_EQ(find_column_in_list(left, "ORDERS", "orders.id"), 0u);
    EXPECT_FALSE(find_column_in_list(left, "items", "orders.id").has_value());
    EXPECT_EQ(find_column_in_list(left, std::nullopt, "ORDERS.TOTAL"), 1u);
    TableDef b;
    b.name = "b";
    ColumnDef y;
    y.name = "y";
    b.columns.push_back(y);
    std::vector<std::string> a_names{"x"};
    // The pair is written with b first, yet the result is always left position, then right
    // position.
    auto [l, r] = orient_join_key_pair(a_names, "a", b, "b.y", "a.x");
    EXPECT_EQ(l, 0u);
    EXPECT_EQ(r, 0u);
    // An unknown left column leaves its side empty without losing the position found for b.y.
    auto [l2, r2] = orient_join_key_pair(a_names, "a", b, "a.zz", "b.y");
    EXPECT_FALSE(l2.has_value());
    EXPECT_EQ(r2, 0u);
}

}  // namespace
}  // namespace pelmora
