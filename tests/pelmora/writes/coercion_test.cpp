// Column type coercion.
#include "pelmora/writes/coercion.h"

#include <gtest/gtest.h>

namespace pelmora {
namespace {

// The column's name stays out of the coercion messages expected below; the "t.c:" prefix shows up
// only when generated columns are computed for a table.
ColumnDef col(DataType t) {
    ColumnDef c;
    c.name = "c";
    c.data_type = t;
    return c;
}

struct Ok {
    DataType type;
    Value in;
    Value out;
};

TEST(Coercion, AcceptedConversions) {
    const DataType I{DataType::Kind::Integer}, R{DataType::Kind::Real}, T{DataType::Kind::Text},
        B{DataType::Kind::Blob}, V = DataType::vector(3);
    // The integer cases reach the lower bound: -9223372036854775808 is exactly representable as a
    // double, so both the text and the real form must convert. A whole real such as 1.0 becomes
    // the text "1", without a decimal part. Vector text may have blanks around the brackets and
    // after commas.
    const std::vector<Ok> cases = {
        {I, Value::real(3.0), Value::integer(3)},
        {I, Value::text("42"), Value::integer(42)},
        {I, Value::text("-9223372036854775808"), Value::integer(INT64_MIN)},
        {I, Value::text("+7"), Value::integer(7)},
        {I, Value::real(-9223372036854775808.0), Value::integer(INT64_MIN)},
        {R, Value::integer(7), Value::real(7.0)},
        {R, Value::text("2.5"), Value::real(2.5)},
        {R, Value::text("1e3"), Value::real(1000.0)},
        {T, Value::integer(12), Value::text("12")},
        {T, Value::real(2.5), Value::text("2.5")},
        {T, Value::real(1.0), Value::text("1")},
        {B, Value::blob({1, 2}), Value::blob({1, 2})},
        {V, Value::text("[1, 2, 3]"), Value::vector({1, 2, 3})},
        {V, Value::text(" [1,2,3] "), Value::vector({1, 2, 3})},
        {V, Value::vector({1, 2, 3}), Value::vector({1, 2, 3})},
    };
    for (const auto& c : cases) {
        auto r = coerce_to_column_type(col(c.type), c.in);
        // Stops the test before the dereference below when a conversion was refused, printing the
        // input and the reason.
        ASSERT_TRUE(r) << value_debug(c.in) << ": " << r.error().message();
        EXPECT_EQ(*r, c.out) << value_debug(c.in);
        // The kind is checked on its own, so the result must have the column's kind and not merely
        // an equal number.
        EXPECT_EQ(r->kind(), c.out.kind());
    }
    // NULL has no type to convert: all five column types take it and give it back as NULL.
    for (DataType t : {I, R, T, B, V}) EXPECT_TRUE(coerce_to_column_type(col(t), Value::null())->is_null());
}

TEST(Coercion, RefusalsNameTheValue) {
    const DataType I{DataType::Kind::Integer}, R{DataType::Kind::Real}, T{DataType::Kind::Text},
        B{DataType::Kind::Blob}, V = DataType::vector(3);
    // 9223372036854775808.0 has no fraction but is one past INT64_MAX, so it gets the same
    // truncation message as 3.5. Numeric text must match from its first character: a leading blank
    // is refused. For vectors, a bracketed list of the wrong length reports the dimensions, while
    // text without brackets, or "[]", is reported as not being a vector at all.
    const std::vector<std::pair<std::pair<DataType, Value>, std::string>> cases = {
        {{I, Value::real(3.5)}, "Constraint violation: Cannot store floating-point 3.5 in INTEGER column without truncation"},
        {{I, Value::real(9223372036854775808.0)},
         "Constraint violation: Cannot store floating-point 9223372036854775808 in INTEGER column without truncation"},
        {{I, Value::text(" 42")}, "Constraint violation: Cannot convert text ' 42' to INTEGER"},
        {{I, Value::text("4.2")}, "Constraint violation: Cannot convert text '4.2' to INTEGER"},
        {{I, Value::text("-")}, "Constraint violation: Cannot convert text '-' to INTEGER"},
        {{I, Value::text("9223372036854775808")}, "Constraint violation: Cannot convert text '9223372036854775808' to INTEGER"},
        {{I, Value::blob({1})}, "Constraint violation: Invalid value Blob([1]) for INTEGER column"},
        {{R, Value::text("abc")}, "Constraint violation: Cannot convert text 'abc' to REAL"},
        {{R, Value::text(" 2.5")}, "Constraint violation: Cannot convert text ' 2.5' to REAL"},
        {{R, Value::blob({})}, "Constraint violation: Invalid value Blob([]) for REAL column"},
        {{T, Value::blob({1, 2})}, "Constraint violation: Invalid value Blob([1, 2]) for TEXT column"},
        {{B, Value::text("a")}, "Constraint violation: Invalid value Text(\"a\") for BLOB column"},
        {{V, Value::text("[1,2]")}, "Vector dimension mismatch: expected 3 dimensions, got 2"},
        {{V, Value::vector({1})}, "Vector dimension mismatch: expected 3 dimensions, got 1"},
        {{V, Value::text("1,2,3")}, "Constraint violation: Expected VECTOR(3), got Text(\"1,2,3\")"},
        {{V, Value::text("[]")}, "Constraint violation: Expected VECTOR(3), got Text(\"[]\")"},
        {{V, Value::integer(5)}, "Constraint violation: Expected VECTOR(3), got Integer(5)"},
    };
    for (const auto& [in, message] : cases) {
        auto r = coerce_to_column_type(col(in.first), in.second);
        ASSERT_FALSE(r) << value_debug(in.second);
        // The full text is compared, so any change to wording, quoting or number formatting fails
        // here.
        EXPECT_EQ(r.error().message(), message);
    }
}

TEST(Coercion, GeneratedColumnsSeeEarlierOnes) {
    EngineState state;
    state.functions = FunctionRegistry::with_builtins();
    std::vector<ColumnDef> cols(3);
    cols[0].name = "a";
    cols[1].name = "b";
    cols[1].generated_expr = "a + 1";
    cols[2].name = "c";
    cols[2].generated_expr = "b * 10";
    // The row needs a slot for each column, generated ones included; the two NULLs are overwritten
    // in place.
    std::vector<Value> values{Value::integer(1), Value::null(), Value::null()};
    ASSERT_TRUE(compute_generated_columns(state, "t", cols, values));
    // Columns are computed in order, each reading results already stored: b = 1 + 1 = 2, then c =
    // 2 * 10 = 20.
    EXPECT_EQ(values, (std::vector<Value>{Value::integer(1), Value::integer(2), Value::integer(20)}));
    // The row still holds a = 1, so c now evaluates to 0.5. No data type was set on these columns,
    // and the default is INTEGER, which refuses the fraction.
    cols[2].generated_expr = "a / 2.0";
    auto bad = compute_generated_columns(state, "t", cols, values);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().message(),
              "Constraint violation: t.c: Cannot store floating-point 0.5 in INTEGER column without truncation");
}

}  // namespace
}  // namespace pelmora
