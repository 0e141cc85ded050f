// Set operations, ordering with limits, the DISTINCT filter, column remapping and grouping
// of rows held in memory.
#include "pelmora/query/row_list_ops.h"

#include <cmath>

#include <gtest/gtest.h>

#include "pelmora/query/grouping.h"

namespace pelmora {
namespace {

// Checks operations on rows held in memory by building short lists, running one operation and
// comparing what is left. rows_of makes one-column rows and firsts flattens a result back to plain
// values, so expectations read as value lists. Set operations and sort_and_limit_rows change the
// list they are given, so a case that must start from the original input builds or copies it
// again. Grouping is checked both through group_rows on a whole list and through GroupAccumulator,
// which takes rows one by one with add and yields its groups from finish.
std::vector<Row> rows_of(const std::vector<Value>& vals, const std::string& name = "x") {
    ColumnNames names = make_column_names({name});
    std::vector<Row> out;
    for (const auto& v : vals) out.emplace_back(names, std::vector<Value>{v});
    return out;
}
// A row without values reads as NULL, so indexing stays in range; such a row cannot be told apart
// from one holding NULL.
std::vector<Value> firsts(const std::vector<Row>& rows) {
    std::vector<Value> out;
    for (const auto& r : rows) out.push_back(r.values.empty() ? Value::null() : r.values[0]);
    return out;
}
Value I(int64_t v) { return Value::integer(v); }

TEST(SetOperations, KeepFirstOccurrencesInLeftThenRightOrder) {
    struct Case {
        CompoundOp op;
        std::vector<Value> left, right, want;
    };
    // Except removes duplicates as well as matches: {1, 1} against an empty right side still gives
    // {1}. UnionAll is the one operation here that keeps repeats, so {1, 1, 2} and {2, 3} give all
    // five values.
    const std::vector<Case> cases = {
        {CompoundOp::Union, {I(1), I(1), I(2)}, {I(2), I(3)}, {I(1), I(2), I(3)}},
        {CompoundOp::UnionAll, {I(1), I(1), I(2)}, {I(2), I(3)}, {I(1), I(1), I(2), I(2), I(3)}},
        {CompoundOp::Intersect, {I(1), I(2), I(2), I(3)}, {I(2), I(3), I(3)}, {I(2), I(3)}},
        {CompoundOp::Except, {I(1), I(2), I(2), I(3)}, {I(2), I(3), I(3)}, {I(1)}},
        {CompoundOp::Intersect, {I(1), I(1), I(2)}, {I(1)}, {I(1)}},
        {CompoundOp::Except, {I(1), I(1), I(2)}, {I(1)}, {I(2)}},
        {CompoundOp::Except, {I(1), I(1)}, {}, {I(1)}},
        // Integer 1 and Real 1.0 differ, so do 0.0 and -0.0; NaNs are one row.
        {CompoundOp::Union, {I(1), Value::real(0.0)}, {Value::real(1.0), Value::real(-0.0)},
         {I(1), Value::real(0.0), Value::real(1.0), Value::real(-0.0)}},
    };
    for (const auto& c : cases) {
        auto left = rows_of(c.left);
        // The left list is both input and result, so each case needs its own copy.
        apply_set_operation(left, rows_of(c.right), c.op);
        EXPECT_EQ(firsts(left), c.want) << static_cast<int>(c.op);
    }
    // NaN is checked by row count, which keeps the expectation independent of how Value compares a
    // NaN with itself.
    auto nan = rows_of({Value::real(std::nan(""))});
    apply_set_operation(nan, rows_of({Value::real(std::nan(""))}), CompoundOp::Union);
    EXPECT_EQ(nan.size(), 1u);
}

TEST(SortAndLimit, NullsFirstAscendingTiesStableOffsetBeforeLimit) {
    auto rows = rows_of({I(2), Value::null(), I(5)});
    // The flag beside the column name means ascending, so false puts 5 before 2 and NULL last.
    sort_and_limit_rows(rows, {{"x", false}}, std::nullopt, std::nullopt);
    EXPECT_EQ(firsts(rows), (std::vector<Value>{I(5), I(2), Value::null()}));
    sort_and_limit_rows(rows, {{"x", true}}, std::nullopt, std::nullopt);
    EXPECT_EQ(firsts(rows), (std::vector<Value>{Value::null(), I(2), I(5)}));

    // Ties keep input order; a missing column sorts like NULL.
    ColumnNames two = make_column_names({"k", "tag"});
    std::vector<Row> tied{Row(two, {I(1), Value::text("first")}), Row(two, {I(0), Value::text("z")}),
                          Row(two, {I(1), Value::text("second")}), Row(make_column_names({"other"}), {I(9)})};
    // The row without k comes first, then k = 0, then the two rows with k = 1 at positions 2 and 3
    // in input order.
    sort_and_limit_rows(tied, {{"k", true}}, std::nullopt, std::nullopt);
    EXPECT_TRUE(tied[0].values[0] == I(9));
    EXPECT_EQ(tied[2].values[1], Value::text("first"));
    EXPECT_EQ(tied[3].values[1], Value::text("second"));

    auto abc = rows_of({Value::text("a"), Value::text("b"), Value::text("c")});
    auto cut = abc;
    // Limit comes before offset in the arguments but is applied after it: skipping "a" and then
    // taking one leaves "b". Cutting to one row first would leave nothing to skip to.
    sort_and_limit_rows(cut, {}, 1, 1);
    EXPECT_EQ(firsts(cut), (std::vector<Value>{Value::text("b")}));
    cut = abc;
    // An offset beyond the three rows gives an empty list, even without a limit.
    sort_and_limit_rows(cut, {}, std::nullopt, 5);
    EXPECT_TRUE(cut.empty());
    cut = abc;
    sort_and_limit_rows(cut, {}, 10, std::nullopt);
    EXPECT_EQ(cut.size(), 3u);
}

TEST(DistinctRowsFilter, SkipsRemembersAndStops) {
    DistinctRows filter;
    std::vector<Row> out;
    std::vector<bool> answers;
    for (const char* s : {"a", "a", "b", "c", "b", "d", "e"}) {
        // The arguments after the row are the offset, whether a limit applies, and the limit. The
        // first "a" is used up by the offset but still remembered, so the second counts as a
        // duplicate. "b" and "c" fill the limit of 2, and the call that adds "c" returns true to
        // stop the loop.
        answers.push_back(filter.insert(out, rows_of({Value::text(s)})[0], 1, true, 2));
        if (answers.back()) break;
    }
    EXPECT_EQ(firsts(out), (std::vector<Value>{Value::text("b"), Value::text("c")}));
    EXPECT_EQ(answers, (std::vector<bool>{false, false, false, true}));

    DistinctRows zero;
    std::vector<Row> none;
    // A limit of 0 asks to stop on the first call and adds nothing.
    EXPECT_TRUE(zero.insert(none, rows_of({I(1)})[0], 0, true, 0));
    EXPECT_TRUE(none.empty());

    DistinctRows nan;
    std::vector<Row> nans;
    // With the flag false, the trailing 0 is not a limit. Both NaN rows stay, unlike under Union
    // above, where they collapse into one.
    for (int i = 0; i < 2; ++i) (void)nan.insert(nans, rows_of({Value::real(std::nan(""))})[0], 0, false, 0);
    EXPECT_EQ(nans.size(), 2u);
    // Same values under other names are other rows.
    DistinctRows named;
    std::vector<Row> byname;
    (void)named.insert(byname, rows_of({I(1)}, "x")[0], 0, false, 0);
    (void)named.insert(byname, rows_of({I(1)}, "X")[0], 0, false, 0);
    EXPECT_EQ(byname.size(), 2u);
}

TEST(RemapRowColumns, RenamesByPositionOrProjectsByName) {
    std::vector<Row> rows{Row(std::vector<std::string>{"a", "b"}, {I(1), I(2)}),
                          Row(std::vector<std::string>{"a", "q", "c"}, {I(1), I(2), I(3)})};
    // The first row keeps its values in place under the new names. The second is projected by
    // name: it has no p, which gives NULL, and its q gives 2, while a and c are dropped.
    auto out = remap_row_columns(rows, std::vector<std::string>{"p", "q"});
    EXPECT_EQ(out[0].names(), (std::vector<std::string>{"p", "q"}));
    EXPECT_EQ(out[0].values, (std::vector<Value>{I(1), I(2)}));
    EXPECT_EQ(out[1].values, (std::vector<Value>{Value::null(), I(2)}));
    EXPECT_EQ(remap_row_columns(rows, std::nullopt)[1].values.size(), 3u);
}

TEST(GroupRows, KeysByVariantFirstSeenOrderAndAliases) {
    auto rows = rows_of({I(1), Value::real(1.0), Value::null(), Value::null(), I(1)}, "a");
    // Five rows make three groups: Integer 1 twice, Real 1.0 once and NULL twice.
    auto groups = group_rows(rows, {"a", "COUNT(*) AS n"}, {"a"}, nullptr);
    ASSERT_EQ(groups.size(), 3u);
    EXPECT_EQ(groups[0].values, (std::vector<Value>{I(1), I(2)}));
    EXPECT_EQ(groups[1].values[0], Value::real(1.0));
    EXPECT_EQ(groups[2].values, (std::vector<Value>{Value::null(), I(2)}));
    EXPECT_EQ(groups[0].names(), (std::vector<std::string>{"a", "n"}));

    EXPECT_TRUE(group_rows({}, {"COUNT(*)"}, {"a"}, nullptr).empty());
    // A grouping column that no row has gives every row the same key, so all five rows fall into
    // one group.
    EXPECT_EQ(group_rows(rows, {}, {"missing"}, nullptr).size(), 1u);
    auto keys = group_rows(rows, {}, {"a"}, nullptr);
    EXPECT_EQ(keys[0].names(), (std::vector<std::string>{"a"}));
    // The last top-level AS outside quotes names the item; the expression is no column.
    auto aliased = group_rows(rows, {"'a AS b' AS c"}, {"a"}, nullptr);
    EXPECT_EQ(aliased[0].names(), (std::vector<std::string>{"c"}));
    EXPECT_TRUE(aliased[0].values[0].is_null());
    // The condition names the alias n, not the aggregate. The counts are 2, 1 and 2, so the Real
    // 1.0 group is dropped.
    ConditionTree big = ConditionTree::compare("n", CompareOp::GreaterThan, I(1));
    EXPECT_EQ(group_rows(rows, {"a", "COUNT(*) AS n"}, {"a"}, &big).size(), 2u);
}

TEST(GroupAccumulator, ExpressionKeysHiddenHavingAggregatesAndTheEmptySingleGroup) {
    ColumnNames names = make_column_names({"name", "x"});
    std::vector<Row> rows{Row(names, {Value::text("a"), I(1)}), Row(names, {Value::text("A"), I(2)}),
                          Row(names, {Value::text("b"), I(5)})};
    // SUM(x) is not a select item, so it has to be accumulated just for this condition. The sums
    // are 3 for "A" and 5 for "B", and both pass.
    ConditionTree having = ConditionTree::compare("SUM(x)", CompareOp::GreaterThan, I(2));
    GroupAccumulator acc({"UPPER(name)", "COUNT(*) AS n"}, std::vector<std::string>{"UPPER(name)"}, &having, nullptr);
    for (const auto& r : rows) ASSERT_TRUE(acc.add(r));
    auto out = acc.finish();
    ASSERT_TRUE(out);
    ASSERT_EQ(out->size(), 2u);
    EXPECT_EQ((*out)[0].values, (std::vector<Value>{Value::text("A"), I(2)}));
    EXPECT_EQ((*out)[0].names(), (std::vector<std::string>{"UPPER(name)", "n"}));

    // Without a key list all input forms one group, which exists even when add is never called:
    // the count is 0, and name is NULL because there is no row to read it from.
    GroupAccumulator single({"COUNT(*)", "SUM(x) + 1", "name"}, std::nullopt, nullptr, nullptr);
    auto one = single.finish();
    ASSERT_TRUE(one);
    ASSERT_EQ(one->size(), 1u);
    EXPECT_EQ((*one)[0].values[0], I(0));
    EXPECT_TRUE((*one)[0].values[2].is_null());
}

}  // namespace
}  // namespace pelmora
