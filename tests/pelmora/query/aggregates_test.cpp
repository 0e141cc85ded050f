/*
 * Checks how aggregate text is recognised and which value a call gives over a list of rows. The
 * table of cases goes through agg, which parses an item, evaluates it over one-column rows and
 * turns the value or the failure into a string, so one comparison covers both the number and its
 * kind. The last test instead feeds an AggregateState row by row and then finalizes it.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "pelmora/query/aggregates.h"

namespace pelmora {
namespace {

// Rows of one column, all built from the same names value. The default name is the col that the
// case items use, so an item naming nosuch finds no column.
std::vector<Row> column_rows(const std::vector<Value>& values, const char* name = "col") {
    auto names = make_column_names({name});
    std::vector<Row> rows;
    for (const auto& v : values) rows.emplace_back(names, std::vector<Value>{v});
    return rows;
}

// Parse and evaluation failures come back as text that matches no kind-tagged result such as
// Integer(3), so a failed case shows its reason in the comparison.
std::string agg(const char* item, const std::vector<Row>& rows) {
    auto it = parse_aggregate_item(item);
    if (!it) return "not an aggregate";
    auto v = eval_group_aggregate_item(*it, rows, nullptr);
    if (!v) return "error: " + v.error().message();
    return value_debug(*v);
}

TEST(AggregatesTest, Recognition) {
    auto c = parse_aggregate_call("count(distinct name) AS n");
    ASSERT_TRUE(c);
    EXPECT_EQ(c->column_name, "n");
    EXPECT_EQ(c->name, "COUNT");
    EXPECT_EQ(c->argument, "name");
    EXPECT_TRUE(c->is_distinct);
    // With nothing after it, DISTINCT is read as the argument, not as the keyword.
    auto d = parse_aggregate_call("COUNT(DISTINCT)");
    ASSERT_TRUE(d);
    EXPECT_FALSE(d->is_distinct);
    EXPECT_EQ(d->argument, "DISTINCT");
    // A number as the argument counts rows, as * does: COUNT(1) over 1, NULL, 2 gives 3 in the
    // cases below.
    EXPECT_TRUE(parse_aggregate_call("COUNT(123)")->is_star);
    EXPECT_TRUE(parse_aggregate_call("count(*)")->is_star);
    auto p = parse_aggregate_call("PERCENTILE_CONT(x, 0.9)");
    EXPECT_EQ(p->argument, "x");
    EXPECT_EQ(p->fraction, 0.9);
    // A fraction that is no number leaves the field empty and keeps the call. Evaluation then acts
    // as for 0.5: abc over 10, 20, 30 gives 20.0.
    EXPECT_FALSE(parse_aggregate_call("PERCENTILE(x, abc)")->fraction.has_value());
    EXPECT_FALSE(parse_aggregate_call("sum(x) over (partition by y)"));
    EXPECT_FALSE(parse_aggregate_call("SUM x"));
    EXPECT_FALSE(parse_aggregate_call("SUM(x) + 1"));  // composite: an item, not one call
    auto item = parse_aggregate_item("SUM(a) / COUNT(*) AS mean");
    ASSERT_TRUE(item);
    EXPECT_FALSE(item->plain);
    EXPECT_EQ(item->column_name, "mean");
    ASSERT_EQ(item->calls.size(), 2u);
    EXPECT_EQ(item->calls[1].name, "COUNT");
    EXPECT_TRUE(parse_aggregate_item("sum (x)")->plain);
    EXPECT_TRUE(is_ordered_set_aggregate("median"));
    EXPECT_FALSE(is_ordered_set_aggregate("MAX"));
}

TEST(AggregatesTest, Results) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    auto I = Value::integer;
    auto R = Value::real;
    auto N = Value::null();
    // Mean 5, squared deviations 9+1+1+1+0+0+4+16 = 32: the population variance is 32 / 8 = 4, its
    // root 2, and the sample variance 32 / 7 = 4.571428571428571.
    std::vector<Value> eight{I(2), I(4), I(4), I(4), I(5), I(5), I(7), I(9)};
    struct Case {
        const char* item;
        // Percentiles interpolate between sorted neighbours: 0.9 over 10, 20, 30 is position 0.9 *
        // 2 = 1.8, hence 20 + 0.8 * 10 = 28.
        std::vector<Value> values;
        // The text carries the kind: MIN over 1 and 2.5 must be Real(1.0), since one real among
        // the numbers makes the result real. A sum that passes INT64_MAX stays real even when a
        // later -5 brings it back into range.
        const char* want;
    } cases[] = {
        {"COUNT(*)", {I(1), N, I(2)}, "Integer(3)"},
        {"COUNT(1)", {I(1), N, I(2)}, "Integer(3)"},
        {"COUNT(col)", {I(1), N, I(2)}, "Integer(2)"},
        {"COUNT(DISTINCT col)", {I(1), R(1.0), I(2), N, I(2)}, "Integer(3)"},
        {"COUNT(DISTINCT col)", {R(0.0), R(-0.0)}, "Integer(1)"},
        {"COUNT(DISTINCT col)", {R(nan), R(nan)}, "Integer(1)"},
        {"SUM(col)", {N, N}, "Null"},
        {"SUM(col)", {}, "Null"},
        {"SUM(col)", {I(1), I(2)}, "Integer(3)"},
        {"SUM(col)", {I(1), R(2.5)}, "Real(3.5)"},
        {"SUM(col)", {I(INT64_MAX), I(1), I(-5)}, "Real(9.223372036854776e18)"},
        {"SUM(col)", {I(1), R(INFINITY)}, "Real(inf)"},
        {"AVG(col)", {I(1), I(2)}, "Real(1.5)"},
        {"AVG(col)", {Value::text("a"), I(2)}, "Real(2.0)"},  // divides by the numeric count
        {"AVG(col)", {Value::text("a")}, "Null"},
        {"AVG(col)", {}, "Null"},
        {"MIN(col)", {I(3), R(1.5), I(2)}, "Real(1.5)"},
        {"MIN(col)", {I(1), R(2.5)}, "Real(1.0)"},
        {"MIN(col)", {R(nan), I(4)}, "Real(4.0)"},
        {"MIN(col)", {Value::text("a"), I(5)}, "Integer(5)"},
        {"MAX(col)", {Value::text("b"), Value::text("a")}, "Text(\"b\")"},
        {"MAX(col)", {Value::text("b"), I(7)}, "Integer(7)"},
        {"MAX(col)", {Value::blob({1})}, "Null"},
        {"STDDEV(col)", {I(3)}, "Null"},
        {"VARIANCE(col)", {I(3)}, "Null"},
        {"STDDEV_POP(col)", {I(3)}, "Real(0.0)"},
        {"VAR_POP(col)", {I(3)}, "Real(0.0)"},
        {"VAR_POP(col)", eight, "Real(4.0)"},
        {"STDDEV_POP(col)", eight, "Real(2.0)"},
        {"STDDEV(col)", {I(1), R(nan), R(INFINITY), I(3)}, "Real(1.4142135623730951)"},
        {"MEDIAN(col)", {I(1), I(2), I(3), I(4)}, "Real(2.5)"},
        {"MEDIAN(col)", {I(5)}, "Real(5.0)"},
        {"MEDIAN(col)", {Value::text("x")}, "Null"},
        {"MEDIAN(col)", {}, "Null"},
        {"PERCENTILE(col, 0.9)", {I(10), I(20), I(30)}, "Real(28.0)"},
        {"PERCENTILE_CONT(col, 1.5)", {I(10), I(20), I(30)}, "Real(30.0)"},
        {"PERCENTILE_CONT(col, -1)", {I(10), I(20), I(30)}, "Real(10.0)"},
        {"PERCENTILE_CONT(col, abc)", {I(10), I(20), I(30)}, "Real(20.0)"},
        {"PERCENTILE_CONT(col, inf)", {I(10), I(20)}, "Null"},
        {"PERCENTILE(col)", {I(1), I(3)}, "Real(2.0)"},
        {"SUM(nosuch)", {I(1)}, "Null"},
        {"COUNT(nosuch)", {I(1)}, "Integer(0)"},
        // per-row argument expressions and composite items
        {"SUM(col * 2)", {I(1), I(2)}, "Integer(6)"},
        {"SUM(col) + 1", {I(1), I(2)}, "Integer(4)"},
        {"SUM(col) / COUNT(*)", {I(3), I(6), N}, "Integer(3)"},
        {"COALESCE(MAX(col), 0)", {}, "Integer(0)"},
        {"MAX(col) - MIN(col)", {I(3), I(9), I(5)}, "Integer(6)"},
    };
    for (const auto& c : cases) {
        double v = 0;
        (void)v;
        EXPECT_EQ(agg(c.item, column_rows(c.values)), c.want) << c.item;
    }
    auto var = agg("VARIANCE(col)", column_rows(eight));
    EXPECT_EQ(var, "Real(" + std::string("4.571428571428571") + ")");
}

TEST(AggregatesTest, StatesFedByScans) {
    auto call = *parse_aggregate_call("COUNT(*)");
    AggregateState s;
    s.count_row();
    s.count_row();
    EXPECT_EQ(value_debug(finalize_aggregate(call, s)), "Integer(2)");
    auto min = *parse_aggregate_call("MIN(x)");
    AggregateState m = AggregateState::for_call(min);
    m.update(Value::real(std::nan("")));
    // With a number beside it the NaN is passed over: MIN over NaN and 4 gives 4.0 in the cases
    // above.
    EXPECT_TRUE(std::isnan(finalize_aggregate(min, m).as_real()));  // only NaN seen
    Row row({"a"}, {Value::integer(1)});
    // A failure while evaluating the argument for a row fails the whole item, where the bare
    // SUM(nosuch) above gives Null.
    auto err = parse_aggregate_item("SUM(VECTOR_L2(nosuch, [1]))");
    EXPECT_FALSE(eval_group_aggregate_item(*err, {row}, nullptr).has_value());
}

}  // namespace
}  // namespace pelmora
