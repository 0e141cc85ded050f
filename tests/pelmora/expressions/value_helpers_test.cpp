/*
 * Covers the value helpers and the key set built on values. Several notions of equality sit side
 * by side: value_compare is loose across kinds, value_sort_compare keeps kinds in separate groups,
 * value_key_eq looks at kind and bits, and key set lookup matches numbers by value. Using one
 * where another is expected changes results, so the tests pin where they part. The rest checks
 * default values and the name and key helpers for table definitions.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "pelmora/expressions/value_helpers.h"
#include "pelmora/expressions/value_key_set.h"

namespace pelmora {
namespace {

// Reduces the ordering to its sign, so the table can hold plain integers and the swapped check can
// negate them.
int cmp(const Value& a, const Value& b) {
    auto o = value_compare(a, b);
    return o < 0 ? -1 : o > 0 ? 1 : 0;
}

TEST(ValueCompareTest, Table) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // A result of 0 does not mean identical: Integer 5 ties with the text 5, and vectors compare
    // by length alone, so {9} ties with {1}. Reals follow a total order, with -0.0 below 0.0, NaN
    // above infinity and negative NaN below negative infinity.
    struct Case {
        Value a, b;
        int want;
    } cases[] = {
        {Value::integer(1), Value::real(1.0), 0},
        {Value::integer(2), Value::real(1.5), 1},
        {Value::real(-0.0), Value::real(0.0), -1},
        {Value::integer(0), Value::real(-0.0), 1},  // the Integer counts as +0.0
        {Value::integer(0), Value::real(0.0), 0},
        {Value::text("B"), Value::text("a"), -1},
        {Value::text("ab"), Value::text("a"), 1},
        {Value::text("\xc3\xa9"), Value::text("z"), 1},  // bytes compare unsigned
        {Value::integer(5), Value::text("5"), 0},
        {Value::vector({9}), Value::vector({1}), 0},
        {Value::vector({9}), Value::vector({1, 2}), -1},
        {Value::null(), Value::null(), 0},
        {Value::null(), Value::integer(-5), -1},
        {Value::real(nan), Value::real(INFINITY), 1},
        {Value::real(-nan), Value::real(-INFINITY), -1},
        {Value::integer(1), Value::real(nan), -1},
        // exact Integer against Real: no rounding of the integer to the nearest double
        {Value::integer(9007199254740993), Value::real(9007199254740992.0), 1},
        {Value::integer(INT64_MAX), Value::real(9223372036854775808.0), -1},
        {Value::integer(INT64_MIN), Value::real(-9223372036854775808.0), 0},
        {Value::integer(-3), Value::real(-2.5), -1},
        {Value::real(2.5), Value::integer(2), 1},
        {Value::blob({1, 2}), Value::blob({1, 2, 0}), -1},
    };
    for (size_t i = 0; i < std::size(cases); ++i) {
        EXPECT_EQ(cmp(cases[i].a, cases[i].b), cases[i].want) << i;
        // Swapping the operands must flip the sign; a sort could go wrong if both orders claimed
        // to be less.
        EXPECT_EQ(cmp(cases[i].b, cases[i].a), -cases[i].want) << i;
    }
}

TEST(ValueCompareTest, SortOrderPutsFamiliesApart) {
    // The order of groups is null, numbers, text, blob, vector, whatever the content: even 1e300
    // sorts before the empty text. Integer and Real share a group and compare by value.
    EXPECT_TRUE(value_sort_compare(Value::null(), Value::integer(0)) < 0);
    EXPECT_TRUE(value_sort_compare(Value::real(1e300), Value::text("")) < 0);
    EXPECT_TRUE(value_sort_compare(Value::text("zzz"), Value::blob({})) < 0);
    EXPECT_TRUE(value_sort_compare(Value::blob({255}), Value::vector({})) < 0);
    EXPECT_TRUE(value_sort_compare(Value::integer(1), Value::real(1.0)) == 0);
}

TEST(ValueKeyTest, BitsDecide) {
    // Equality on keys needs the same kind and the same bits. That separates 0.0 from -0.0, but
    // lets NaN and null equal themselves, which == on doubles and SQL equality would not.
    EXPECT_FALSE(value_key_eq(Value::real(0.0), Value::real(-0.0)));
    EXPECT_FALSE(value_key_eq(Value::integer(1), Value::real(1.0)));
    double nan = std::nan("");
    EXPECT_TRUE(value_key_eq(Value::real(nan), Value::real(nan)));
    EXPECT_TRUE(value_key_eq(Value::null(), Value::null()));
    EXPECT_TRUE(value_key_eq(Value::vector({1, 2}), Value::vector({1, 2})));
}

TEST(DefaultValueTest, LiteralsAndTimestamp) {
    // A vector default is kept as text, with whole numbers written as 1.0 and small ones in
    // exponent form.
    auto d = default_from_literal(Value::vector({1, 2.5f, 0.00001f}));
    EXPECT_EQ(d.kind, DefaultValue::Kind::Text);
    EXPECT_EQ(d.text, "[1.0, 2.5, 1e-5]");
    EXPECT_EQ(default_from_literal(Value::vector({1, 2})).text, "[1.0, 2.0]");
    auto r = default_from_literal(Value::real(-0.0));
    // Compared by sign bit, because -0.0 == 0.0 would hide a lost sign.
    EXPECT_TRUE(std::signbit(eval_default_value(r).as_real()));
    DefaultValue ts;
    ts.kind = DefaultValue::Kind::CurrentTimestamp;
    Value v = eval_default_value(ts);
    ASSERT_EQ(v.kind(), Value::Kind::Text);
    // Only the length is checked, since the value depends on when the test runs.
    EXPECT_EQ(v.as_text().size(), 10u);
}

TableDef make_table(std::string name, std::vector<std::string> cols) {
    TableDef t;
    t.name = std::move(name);
    for (auto& c : cols) {
        ColumnDef d;
        d.name = c;
        t.columns.push_back(d);
    }
    return t;
}

TEST(DefinitionHelpersTest, KeysAndNames) {
    TableDef t = make_table("items", {"id", "pid", "name"});
    // Three sources are tried in order: the list passed in, the table's own key list, then columns
    // flagged as primary key. The names a and b are no columns of this table, so the list is
    // returned without a check.
    t.primary_key_columns = {"a", "b"};
    EXPECT_EQ(table_primary_key_columns(t, {}), (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(table_primary_key_columns(t, {"x"}), (std::vector<std::string>{"x"}));
    t.primary_key_columns.clear();
    t.columns[0].primary_key = true;
    EXPECT_EQ(table_primary_key_columns(t, {}), (std::vector<std::string>{"id"}));
    t.columns[0].primary_key = false;
    EXPECT_TRUE(table_primary_key_columns(t, {}).empty());

    // A reference on a column becomes a one-column key placed before the table-level ones. Its
    // ref_columns stay empty because no target column was named.
    t.columns[1].references = ForeignKeyRef{"parents", std::nullopt, ForeignKeyAction::Cascade, ForeignKeyAction::NoAction};
    TableForeignKey tfk;
    tfk.columns = {"name"};
    tfk.ref_table = "names";
    t.foreign_keys.push_back(tfk);
    auto fks = collect_table_foreign_keys(t);
    ASSERT_EQ(fks.size(), 2u);
    EXPECT_EQ(fks[0].columns, (std::vector<std::string>{"pid"}));
    EXPECT_TRUE(fks[0].ref_columns.empty());
    EXPECT_EQ(fks[0].on_delete, ForeignKeyAction::Cascade);
    EXPECT_EQ(fks[1].ref_table, "names");

    // Each requested name keeps its slot, and an unknown one leaves it empty. Case and the table
    // prefix are accepted here, whereas find_table_column below does not resolve items.id.
    auto pos = column_positions(t, {"NAME", "items.pid", "zz"});
    EXPECT_EQ(pos[0], 2u);
    EXPECT_EQ(pos[1], 1u);
    EXPECT_FALSE(pos[2].has_value());
    EXPECT_EQ(take_column_names(t, 9).size(), 3u);
    EXPECT_EQ(find_table_column(t, "items.id"), std::nullopt);
    std::vector<std::string> names{"Id"};
    // ID repeats Id apart from case and is not added; idx is new, which makes two.
    add_unique_name(names, "ID");
    add_unique_name(names, "idx");
    EXPECT_EQ(names.size(), 2u);
    IndexDef ix;
    ix.column = "a";
    EXPECT_EQ(index_column_names(ix), (std::vector<std::string>{"a"}));
}

TEST(ValueKeySetTest, Membership) {
    // The null only sets has_null and can never be found as a member. NaN is put in but never
    // matches, while 0.0, -0.0 and Integer 0 all find the same entry. Text is not converted, so
    // '2' does not match 2.
    auto s = build_value_key_set({Value::integer(2), Value::real(0.0), Value::real(std::nan("")), Value::text("a"),
                                  Value::null(), Value::blob({1}), Value::real(9007199254740992.0)});
    EXPECT_TRUE(s.has_null);
    EXPECT_FALSE(key_set_contains(s, Value::null()));
    EXPECT_TRUE(key_set_contains(s, Value::real(2.0)));
    EXPECT_TRUE(key_set_contains(s, Value::real(-0.0)));
    EXPECT_TRUE(key_set_contains(s, Value::integer(0)));
    EXPECT_FALSE(key_set_contains(s, Value::real(std::nan(""))));
    EXPECT_FALSE(key_set_contains(s, Value::text("2")));
    EXPECT_TRUE(key_set_contains(s, Value::text("a")));
    EXPECT_TRUE(key_set_contains(s, Value::blob({1})));
    EXPECT_FALSE(key_set_contains(s, Value::blob({1, 0})));
    EXPECT_TRUE(key_set_contains(s, Value::integer(9007199254740992)));
    EXPECT_FALSE(key_set_contains(s, Value::integer(9007199254740993)));  // exact, not rounded
    auto t = build_value_key_set({Value::real(2.0)});
    EXPECT_TRUE(key_set_contains(t, Value::integer(2)));
    // Whole Reals count as rowids, so 3.0 becomes 3, while 3.5 is dropped. The repeated 5 appears
    // once and the result is ascending.
    EXPECT_EQ(sorted_rowids_from_set(build_value_key_set({Value::integer(5), Value::real(3.0), Value::real(3.5),
                                                          Value::real(-1.0), Value::integer(5)})),
              (std::vector<int64_t>{-1, 3, 5}));
    // The repeated blob collapses to one, and the Integer comes out first although it was put in
    // last.
    auto vals = collect_key_set_values(build_value_key_set({Value::blob({1}), Value::blob({1}), Value::integer(1)}));
    ASSERT_EQ(vals.size(), 2u);
    EXPECT_EQ(vals[0].kind(), Value::Kind::Integer);
}

}  // namespace
}  // namespace pelmora
