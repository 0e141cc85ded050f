/*
 * Pins the exact value or error message the evaluator gives for a text and a row. eval_operand
 * gives a value even for a plain literal, a column or an unknown word, while eval_expression
 * returns an empty optional for text it does not treat as an expression. The helpers operand() and
 * expression() turn either result into a string, so kind and value are checked together and
 * Integer(2) is never taken for Real(2.0). Further tests cover nesting limits, text splitting,
 * quoting and truthiness.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "pelmora/expressions/expression_eval.h"
#include "pelmora/expressions/expression_text.h"
#include "pelmora/sql/token.h"

namespace pelmora {
namespace {

// Names and values pair up by position. There is no column called foo, which the tests use as an
// unresolved name.
Row sample_row() {
    return Row({"a", "b", "price", "x", "name", "v", "data", "yes_text", "nul", "real_x"},
               {Value::integer(5), Value::integer(3), Value::integer(10), Value::integer(2), Value::text("ann"),
                Value::vector({3, 4}), Value::text(R"({"k":[1,2]})"), Value::text("yes"), Value::null(),
                Value::real(2.0)});
}

// Debug form of the operand reading, or "error: <message>".
std::string operand(const Row& row, std::string_view text) {
    // The null registry means that only built-in functions are available.
    auto v = eval_operand(row, text, nullptr);
    if (!v) return "error: " + v.error().message();
    return value_debug(*v);
}

// Keeps three outcomes apart: an error, "none" for text that is not handled as an expression, and
// a value. The first dereference opens the result, the second the optional inside it.
std::string expression(const Row& row, std::string_view text) {
    auto v = eval_expression(row, text, nullptr);
    if (!v) return "error: " + v.error().message();
    if (!*v) return "none";
    return value_debug(**v);
}

TEST(ExpressionEvalTest, ArithmeticAndConcatenation) {
    Row row = sample_row();
    // Integer results outside int64 become Real instead of wrapping, so 9223372036854775807 + 1 is
    // about 9.22e18. Division truncates toward zero and the remainder keeps the sign of the
    // dividend: -7 / 2 is -3 and -7 % 2 is -1. A zero divisor, a NULL or an operand that is no
    // number gives Null.
    struct Case {
        const char* text;
        const char* want;
    } cases[] = {
        {"1 + 2 * 3", "Integer(7)"},
        {"(1 + 2) * 3", "Integer(9)"},
        {"((1 + 2))", "Integer(3)"},
        {"10 - 4 - 3", "Integer(3)"},
        {"7 / 2", "Integer(3)"},
        {"-7 / 2", "Integer(-3)"},
        {"-7 % 2", "Integer(-1)"},
        {"7.0 / 2", "Real(3.5)"},
        {"9223372036854775807 + 1", "Real(9.223372036854776e18)"},
        {"-9223372036854775808 - 1", "Real(-9.223372036854776e18)"},
        {"4611686018427387904 * 2", "Real(9.223372036854776e18)"},
        {"-9223372036854775808 / -1", "Real(9.223372036854776e18)"},
        {"-9223372036854775808 % -1", "Integer(0)"},
        {"1 / 0", "Null"},
        {"1 % 0", "Null"},
        {"1.5 / 0", "Null"},
        {"1.5 % 0.0", "Null"},
        {"5.5 % 2", "Real(1.5)"},
        {"-5.5 % 2", "Real(-1.5)"},
        {"NULL + 1", "Null"},
        {"NULL || 'a'", "Null"},
        {"'a' || 1 || 2.5", "Text(\"a12.5\")"},
        {"2.0 || 'x'", "Text(\"2x\")"},
        {"'a' || 'b' || 'c'", "Text(\"abc\")"},
        {"'5' + 5", "Real(10.0)"},
        {"5 + 5", "Integer(10)"},
        {"a-b", "Integer(2)"},
        {"5 - -3", "Integer(8)"},
        {"a * -2", "Integer(-10)"},
        {"2e-3", "Real(0.002)"},  // an operand is read as a literal first
        {"1.5e2", "Real(150.0)"},
        {"foo + 1", "Null"},
        {"price * 2 + a", "Integer(25)"},
        {"a * 2 + b - price / 3", "Integer(10)"},
        {"name || '!'", "Text(\"ann!\")"},
        {"x'AB' + 1", "Null"},
        {"v + 1", "Null"},
        {"data.k.1 * 10", "Integer(20)"},
        {"(1) + 2", "Integer(3)"},
        {"(price) * 2", "Integer(20)"},
        // unary minus on non-literals negates
        {"-price", "Integer(-10)"},
        {"-(a + b)", "Integer(-8)"},
        {"-real_x", "Real(-2.0)"},
        {"-name", "Null"},
        {"-nul", "Null"},
        {"-(-9223372036854775807 - 1)", "Real(9.223372036854776e18)"},
        {"2 - -(a)", "Integer(7)"},
    };
    // Two rows traced: a * 2 + b - price / 3 is 10 + 3 - 3 = 10, with 10 / 3 cut to 3. data.k.1
    // steps into the JSON text, takes element 1 of [1,2], which is 2, and gives 20.
    for (const auto& c : cases) EXPECT_EQ(operand(row, c.text), c.want) << c.text;
}

TEST(ExpressionEvalTest, OperandReadings) {
    Row row = sample_row();
    // Inside quotes, both a doubled quote and a backslash quote stand for one quote. A lone or
    // unclosed quote is kept as ordinary text, quote included. Integers too large for int64 turn
    // into Real, blank text is Null, and a column is found whatever its case or qualifier.
    struct Case {
        const char* text;
        const char* want;
    } cases[] = {
        {"'it''s'", "Text(\"it's\")"},
        {"\"x\"", "Text(\"x\")"},
        {"'a\\\\b'", "Text(\"a\\\\b\")"},
        {"'tab\\there'", "Text(\"tab\\there\")"},
        {"'q\\'s'", "Text(\"q's\")"},
        {"'", "Text(\"'\")"},
        {"''", "Text(\"\")"},
        {"'abc", "Text(\"'abc\")"},
        {"null", "Null"},
        {"TRUE", "Integer(1)"},
        {"false", "Integer(0)"},
        {"+5", "Integer(5)"},
        {"-0", "Integer(0)"},
        {"99999999999999999999", "Real(1e20)"},
        {".5", "Real(0.5)"},
        {"inf", "Real(inf)"},
        {"PRICE", "Integer(10)"},
        {"t.price", "Integer(10)"},
        {"foo", "Text(\"foo\")"},
        {"  ", "Null"},
        {"[1, -2]", "Text(\"[1, -2]\")"},
    };
    for (const auto& c : cases) EXPECT_EQ(operand(row, c.text), c.want) << c.text;
    // These read as plain values above, yet none of them is an expression: the sign in +5 is part
    // of the literal, and a bare word or list has nothing to compute.
    EXPECT_EQ(expression(row, "+5"), "none");
    EXPECT_EQ(expression(row, "foo"), "none");
    EXPECT_EQ(expression(row, "[1, -2]"), "none");
}

TEST(ExpressionEvalTest, CaseIifCast) {
    Row row = sample_row();
    Row real_x({"x"}, {Value::real(2.0)});
    Row null_x({"x"}, {Value::null()});
    // Matching a WHEN needs the same kind, so x = 2.0 does not match 2, and a NULL x matches
    // nothing. With no ELSE, both give Null.
    const char* simple = "CASE x WHEN 1 THEN 'one' WHEN 2 THEN 'two' END";
    EXPECT_EQ(operand(row, simple), "Text(\"two\")");
    EXPECT_EQ(operand(real_x, simple), "Null");
    EXPECT_EQ(operand(null_x, simple), "Null");
    // In the nested CASE, a = 5 passes a > 1, then b = 3 fails b > 5, giving 2. Malformed shapes
    // split two ways: a missing THEN or a wrong argument count gives "none", while leftover tokens
    // or a subquery in a condition are errors.
    struct Case {
        const char* text;
        const char* want;
    } cases[] = {
        {"CASE x WHEN 1 THEN 'a' ELSE 'b' END", "Text(\"b\")"},
        {"CASE WHEN a > 10 THEN 'x' END", "Null"},
        {"case when a > 1 then case when b > 5 then 1 else 2 end else 3 end", "Integer(2)"},
        {"CASE WHEN a > 1 THEN 1 WHEN b > 1 END", "none"},
        {"CASE WHEN a > 1 b THEN 1 END", "error: SQL syntax error: Unexpected token in CASE WHEN condition: 'a > 1 b'"},
        {"CASE WHEN a = 5 AND name LIKE 'A%' THEN price * 2 ELSE 0 END", "Integer(20)"},
        {"CASE WHEN EXISTS (SELECT 1 FROM t) THEN 1 ELSE 0 END",
         "error: SQL syntax error: Subqueries are not supported in CASE WHEN or IIF conditions"},
        {"CASE WHEN a IN (SELECT 1) THEN 1 END",
         "error: SQL syntax error: Subqueries are not supported in CASE WHEN or IIF conditions"},
        {"CASE WHEN 29 < a THEN 1 ELSE 0 END", "Integer(0)"},
        {"CASE WHEN 1 = 1 THEN 'y' END", "Text(\"y\")"},
        {"CASEX", "none"},
        {"IIF(a > 1, 'big', 'small')", "Text(\"big\")"},
        {"IIF(yes_text, 1, 2)", "Integer(1)"},
        {"IIF(x, 1, 2)", "Integer(1)"},
        {"IIF(nul, 1, 2)", "Integer(2)"},
        {"IIF(a, 1)", "none"},
        {"IIF(a IN (SELECT 1), 1, 2)",
         "error: SQL syntax error: Subqueries are not supported in CASE WHEN or IIF conditions"},
        {"CAST('12abc' AS INTEGER)", "Integer(0)"},
        {"CAST('1.9' AS INT)", "Integer(1)"},
        {"CAST(-1.9 AS INTEGER)", "Integer(-1)"},
        {"CAST(' 42 ' AS BIGINT)", "Integer(42)"},
        {"CAST('2' AS BOOLEAN)", "Integer(0)"},
        {"CAST('t' AS BOOLEAN)", "Integer(1)"},
        {"CAST(2 AS BOOL)", "Integer(1)"},
        {"CAST(1.0 AS TEXT)", "Text(\"1\")"},
        {"CAST(NULL AS INTEGER)", "Null"},
        {"CAST(price AS VARCHAR(10))", "Text(\"10\")"},
        {"cast(price as real)", "Real(10.0)"},
        {"CAST(1e300 AS INTEGER)", "Integer(9223372036854775807)"},
        {"CAST(-1e300 AS INTEGER)", "Integer(-9223372036854775808)"},
        {"CAST('nan' AS INTEGER)", "Integer(0)"},
        {"CAST(5 AS BLOB)", "Blob([53])"},
        {"CAST('abc' AS FOO)", "Text(\"abc\")"},
        {"CAST(v AS TEXT)", "Text(\"[3.0, 4.0]\")"},
        {"CAST(CASE WHEN a > 1 THEN 'x' ELSE 'y' END AS TEXT)", "Text(\"x\")"},
        {"CAST(price)", "none"},
    };
    // Casts to INTEGER drop the fraction, stop at the int64 limits for 1e300, and give 0 for NaN
    // or text that is no number. For BOOLEAN, the number 2 is true but the text '2' is not. An
    // unknown type name leaves the text as it was, and a BLOB cast stores the text form, so 5
    // becomes the single byte 53.
    for (const auto& c : cases) EXPECT_EQ(expression(row, c.text), c.want) << c.text;
}

TEST(ExpressionEvalTest, FunctionsAndVectors) {
    Row row = sample_row();
    // Vectors come from a bracket list or a vector column; a quoted list is not accepted. In [1,
    // x, 2] the element that is no number is dropped, leaving [1, 2] at distance 0. Different
    // lengths are no error: cosine gives 0 and L2 a very large distance. A name that cannot be
    // resolved and a column of another kind produce separate messages.
    struct Case {
        const char* text;
        const char* want;
    } cases[] = {
        {"UPPER(name)", "Text(\"ANN\")"},
        {"upper( name )", "Text(\"ANN\")"},
        {"NOSUCH(1)", "none"},
        {"COALESCE(nul, 7)", "Integer(7)"},
        {"COALESCE(a,)", "Integer(5)"},
        {"VECTOR_L2([0, 0], [3, 4])", "Real(5.0)"},
        {"VECTOR_DISTANCE(v, [0, 0])", "Real(5.0)"},
        {"VECTOR_COSINE([1, 0], [0, 1])", "Real(0.0)"},
        {"VECTOR_COSINE([1, 0], [1, 0, 0])", "Real(0.0)"},
        {"VECTOR_L2([1, x, 2], [1, 2])", "Real(0.0)"},
        {"VECTOR_L2([1], [1, 2])", "Real(1.8446742974197924e19)"},
        {"VECTOR_L2(nosuch, [1])", "error: Constraint violation: Could not resolve vector argument 'nosuch'"},
        {"VECTOR_L2('[1,0]', [1])", "error: Constraint violation: Could not resolve vector argument ''[1,0]''"},
        {"VECTOR_L2(name, [1])", "error: Constraint violation: Argument 'name' is not a vector"},
        {"PEL_SCORE (a, 'b')", "none"},
        {"2e-3", "Null"},  // the split comes first: 2e minus 3
        {"2e+3", "Null"},
    };
    for (const auto& c : cases) EXPECT_EQ(expression(row, c.text), c.want) << c.text;
    // A registry function replaces the built-in of the same name; unknown names fall back.
    FunctionRegistry reg;
    reg.register_function("UPPER", make_scalar_function([](std::span<const Value>) -> DbResult<Value> {
                              return Value::text("mine");
                          }));
    reg.register_function("FAILS", make_scalar_function([](std::span<const Value>) -> DbResult<Value> {
                              return std::unexpected(DbError::constraint("boom"));
                          }));
    EXPECT_EQ(value_debug(**eval_expression(row, "UPPER(name)", &reg)), "Text(\"mine\")");
    EXPECT_EQ(value_debug(**eval_expression(row, "LOWER('AB')", &reg)), "Text(\"ab\")");
    // An error raised by a function inside arithmetic reaches the caller as it is; it does not
    // turn into Null.
    EXPECT_EQ(eval_expression(row, "1 + FAILS(2)", &reg).error().message(), "Constraint violation: boom");
}

TEST(ExpressionEvalTest, NestingIsBounded) {
    Row row;
    // Nesting grows with the number of operators even though the text has no parentheses, so a
    // long flat sum reaches the limit and must return an error instead of exhausting the stack.
    std::string chain = "1";
    for (int i = 0; i < 10000; ++i) chain += " + 1";
    auto r = eval_operand(row, chain, nullptr);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), "SQL syntax error: Expression nesting is too deep (limit 200)");
    // Redundant outer parentheses do not count toward the limit: 5000 pairs still give 1.
    std::string parens(5000, '(');
    parens += "1";
    parens += std::string(5000, ')');
    EXPECT_EQ(operand(row, parens), "Integer(1)");
    // Leading minus signs do count, so 1000 of them go past 200.
    std::string minus(1000, '-');
    minus += "(1)";
    EXPECT_EQ(operand(row, minus), "error: SQL syntax error: Expression nesting is too deep (limit 200)");
    std::string short_chain = "1";
    // Stays under the limit with 150 operators, and 151 ones add up to 151.
    for (int i = 0; i < 150; ++i) short_chain += " + 1";
    EXPECT_EQ(operand(row, short_chain), "Integer(151)");
}

TEST(ExpressionTextTest, OuterParensAndArguments) {
    EXPECT_EQ(strip_outer_parens(" ((a + b)) "), "a + b");
    // The first and last parenthesis must belong to each other; removing them here would leave
    // a)(b. Parentheses inside quotes do not count, as the ')' case shows.
    EXPECT_EQ(strip_outer_parens("(a)(b)"), "(a)(b)");
    EXPECT_EQ(strip_outer_parens("(a) + (b)"), "(a) + (b)");
    EXPECT_EQ(strip_outer_parens("(')')"), "')'");
    EXPECT_EQ(strip_outer_parens("(a"), "(a");
    // Commas within quotes, parentheses, brackets or CASE ... END do not split. The trailing comma
    // adds an empty sixth argument, while blank text has no arguments at all.
    auto args = split_call_args("a, 'x,y', f(1, 2), [1, 2], CASE WHEN a THEN 1, 2 END,");
    ASSERT_EQ(args.size(), 6u);
    EXPECT_EQ(args[1], "'x,y'");
    EXPECT_EQ(args[4], "CASE WHEN a THEN 1, 2 END");
    EXPECT_EQ(args[5], "");
    EXPECT_TRUE(split_call_args("  ").empty());
    EXPECT_EQ(unquote_identifier(" \"m\" "), "m");
}

TEST(ExpressionEvalTest, QuotedOperandsReadWhatTheLiteralWriterWrites) {
    Row row;
    // The writer and the reader must agree on escaping. The samples include a real newline next to
    // a backslash followed by n, which must stay distinct, and a final backslash that must not
    // swallow the closing quote.
    for (std::string s : {"plain", "it's", "a\\b", "\\'", "''", "tab\there", "new\nline", "", "\\n", "end\\"}) {
        std::string lit = value_to_sql_literal(Token::string_lit(s));
        auto v = eval_operand(row, lit, nullptr);
        ASSERT_TRUE(v.has_value()) << lit;
        EXPECT_EQ(value_debug(*v), value_debug(Value::text(s))) << lit;
    }
}

TEST(ExpressionEvalTest, Truthiness) {
    // Numbers are true unless zero, which includes NaN. Text is true when it reads as a nonzero
    // number, spaces allowed, or as a word such as YES or t in either case. NULL and the empty
    // blob are false.
    struct Case {
        Value v;
        bool want;
    } cases[] = {
        {Value::null(), false},       {Value::integer(0), false},   {Value::integer(-2), true},
        {Value::real(0.0), false},    {Value::real(std::nan("")), true}, {Value::text(" 5 "), true},
        {Value::text("0"), false},    {Value::text("0.0"), false},  {Value::text("YES"), true},
        {Value::text("t"), true},     {Value::text("no"), false},   {Value::blob({}), false},
        {Value::vector({1}), true},
    };
    for (size_t i = 0; i < std::size(cases); ++i) EXPECT_EQ(value_truthy(cases[i].v), cases[i].want) << i;
}

}  // namespace
}  // namespace pelmora
