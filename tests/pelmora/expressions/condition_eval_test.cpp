/*
 * Checks condition evaluation from the bottom up: single operators on two values, whole conditions
 * on named and positional rows, three-valued checks, and forms compiled once for many rows.
 * Condition texts go through the real tokenizer and parser, and two helpers turn them into a WHERE
 * expression or a condition tree. The row tests count an undecided result as no match, whereas the
 * three-valued test keeps Unknown apart. The last test takes the text evaluators as the reference
 * and demands the same values, errors and matches from the compiled forms.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "pelmora/expressions/compiled_expression.h"
#include "pelmora/expressions/condition_eval.h"
#include "pelmora/expressions/expression_eval.h"
#include "pelmora/sql/lexer.h"
#include "pelmora/sql/parser.h"

namespace pelmora {
namespace {

// Reads one condition starting at the first token. A parse error is recorded with its message and
// a default WhereExpr is returned, so a loop over many texts can carry on with the next one.
WhereExpr parse_where(std::string_view text) {
    auto toks = tokenize_sql(text);
    EXPECT_TRUE(toks.has_value()) << text;
    size_t pos = 0;
    auto w = parse_condition(*toks, pos);
    EXPECT_TRUE(w.has_value()) << text << ": " << (w ? "" : w.error().message());
    return w ? *w : WhereExpr();
}

// Converts the parsed expression into the tree that the row evaluators and the condition compiler
// take. Meant for texts that parse and convert, as the result is unwrapped here.
ConditionTree tree(std::string_view text) {
    auto t = condition_from_where_expr(parse_where(text));
    EXPECT_TRUE(t.has_value()) << text;
    return *t;
}

// Equality is strict about kind while ordering goes by number: Integer 5 and Real 5.0 satisfy both
// <= and >=, yet = is false and <> is true. So = must not be derived from the two orderings. With
// a NULL on the left, both = and <> are false; IsNull and IsNotNull look at the left operand and
// ignore the right.
TEST(CompareTest, Operators) {
    auto I = Value::integer;
    auto R = Value::real;
    auto T = [](const char* s) { return Value::text(s); };
    // Integers are ordered against Reals without rounding. 9007199254740993 is 2^53 + 1, which a
    // double cannot hold; converting it first would give 2^53, equal to the right side, and the
    // expected "greater than" would be lost.
    struct Case {
        Value l;
        // LIKE ignores case, also beyond ASCII, and an empty pattern matches empty text but not
        // 'abc'. On a non-text operand both LIKE and NOT LIKE are false, so one is not simply the
        // negation of the other. MATCH is satisfied by one shared word: "engine speed" finds "fast
        // database engine" although "speed" is absent.
        CompareOp op;
        Value r;
        bool want;
    } cases[] = {
        {Value::null(), CompareOp::Equals, Value::null(), false},
        {Value::null(), CompareOp::NotEquals, I(1), false},
        {Value::null(), CompareOp::IsNull, I(1), true},
        {T("x"), CompareOp::IsNotNull, Value::null(), true},
        {I(1), CompareOp::IsNull, Value::null(), false},
        {I(5), CompareOp::Equals, R(5.0), false},
        {I(5), CompareOp::NotEquals, R(5.0), true},
        {I(5), CompareOp::LessOrEqual, R(5.0), true},
        {I(5), CompareOp::GreaterOrEqual, R(5.0), true},
        {I(5), CompareOp::LessThan, R(5.0), false},
        {R(0.0), CompareOp::Equals, R(-0.0), true},
        {R(std::nan("")), CompareOp::Equals, R(std::nan("")), false},
        {T("b"), CompareOp::GreaterThan, T("abc"), true},
        {Value::blob({1}), CompareOp::LessThan, Value::blob({1, 0}), true},
        {Value::vector({1}), CompareOp::LessOrEqual, Value::vector({9}), true},
        {Value::vector({1}), CompareOp::Equals, Value::vector({9}), false},
        // unrelated kinds never order
        {T("abc"), CompareOp::GreaterOrEqual, I(5), false},
        {T("abc"), CompareOp::LessOrEqual, I(5), false},
        {I(9007199254740993), CompareOp::GreaterThan, R(9007199254740992.0), true},
        {T("Hello"), CompareOp::Like, T("h%"), true},
        {T("Hello"), CompareOp::Like, T("H_LLO"), true},
        {T("abc"), CompareOp::Like, T("a%c%"), true},
        {T("abc"), CompareOp::Like, T(""), false},
        {T(""), CompareOp::Like, T("%"), true},
        {T(""), CompareOp::Like, T(""), true},
        {T("\xc3\x84" "BC"), CompareOp::Like, T("\xc3\xa4" "bc"), true},
        {T("%ba"), CompareOp::Like, T("%a"), true},
        // A literal head and trailing %s: the head decides, by Unicode lower case wherever
        // the text's head is not ASCII (the Kelvin sign and dotted capital I lower to ASCII).
        {T("ABcd"), CompareOp::Like, T("ab%"), true},
        {T("a"), CompareOp::Like, T("ab%"), false},
        {T(""), CompareOp::Like, T("a%"), false},
        {T("ab\xc3\xa9"), CompareOp::Like, T("AB%"), true},
        {T("\xe2\x84\xaa" "elvin"), CompareOp::Like, T("k%"), true},
        {T("\xe2\x84\xaa"), CompareOp::Like, T("kx%"), false},
        {T("\xc4\xb0x"), CompareOp::Like, T("i%"), true},
        {T("a%b"), CompareOp::Like, T("a%%"), true},
        {T("xyz"), CompareOp::Like, T("%%"), true},
        {T("xab"), CompareOp::Like, T("ab%"), false},
        {T("ab"), CompareOp::NotLike, T("ab%"), false},
        {T("abc"), CompareOp::NotLike, T("x%"), true},
        {I(5), CompareOp::Like, T("5"), false},
        {I(5), CompareOp::NotLike, T("x"), false},
        {T("fast database engine"), CompareOp::Match, T("engine speed"), true},
        {T("a b c"), CompareOp::Match, T("a"), false},
        {T("Engine"), CompareOp::Match, T("ENGINE"), true},
    };
    // The index streamed on failure counts table rows from 0.
    for (size_t i = 0; i < std::size(cases); ++i)
        EXPECT_EQ(compare_with_operator(cases[i].l, cases[i].op, cases[i].r), cases[i].want) << i;
    // Long texts with two % signs guard against matchers that retry each split. In the second call
    // there is no y to find, and trying each place for x with each place for y would take about
    // 4.5 million steps for 3000 characters.
    EXPECT_TRUE(like_match("a%b%c", std::string(2000, 'a') + "bc"));
    EXPECT_FALSE(like_match("%x%y", std::string(3000, 'x')));
}

TEST(ConditionEvalTest, NamedRows) {
    // The last column is stored under a qualified name, so the case "qty = 4" shows that a bare
    // name also finds items.qty.
    Row row({"x", "price", "name", "nul", "items.qty"},
            {Value::integer(3), Value::integer(10), Value::text("abc"), Value::null(), Value::integer(4)});
    Row real_one({"x"}, {Value::real(1.0)});
    // A NULL in a list leaves a failed search undecided: with x = 3, x NOT IN (1, NULL) is no
    // match, while x IN (3, NULL) matches because 3 is found. An unknown column gives no match,
    // and a call to an unknown function spoils its own side of an OR but not the other.
    struct Case {
        const char* where;
        bool want;
    } cases[] = {
        {"nul IN (1, 2)", false},
        {"nul NOT IN (1, 2)", false},
        {"nul IS NULL", true},
        {"x NOT IN (1, NULL)", false},
        {"x IN (3, NULL)", true},
        {"x NOT IN (1, 2)", true},
        {"name IN (5)", false},  // IN lists match Text only with Text
        {"price * 2 = 20", true},
        {"nosuch = 1", false},
        {"UPPER(name) = 'ABC'", true},
        {"(nosuch(1) = 1 OR x = 3)", true},
        {"29 < x", false},
        {"1 = 1", true},
        {"'abc' = name", true},
        {"NULL IS NULL", true},
        {"x > 1 AND x < 5", true},
        {"x BETWEEN 4 AND 9", false},
        {"qty = 4", true},
        {"price = x", false},
        {"price > x", true},
        {"name LIKE 'A%'", true},
    };
    // No function registry is passed, yet the UPPER case must match, so built-in functions have to
    // resolve without one.
    for (const auto& c : cases) EXPECT_EQ(eval_condition(row, tree(c.where), nullptr), c.want) << c.where;
    // IN compares Integers and Reals by number, so 1.0 is found in (1, 2), whereas = on the next
    // line wants the same kind and fails.
    EXPECT_TRUE(eval_condition(real_one, tree("x IN (1, 2)"), nullptr));
    EXPECT_FALSE(eval_condition(real_one, tree("x = 1"), nullptr));
    // A ready-made key set must follow the same rules as a written list. The last field negates
    // the test.
    ConditionTree in_set = cond::InSet{"x", {}, make_shared_key_set({Value::integer(1), Value::integer(2)}), false};
    EXPECT_TRUE(eval_condition(real_one, in_set, nullptr));
    // 1.0 is not 5, but the NULL in the set leaves NOT IN undecided, so the row does not match.
    ConditionTree not_in_null = cond::InSet{"x", {}, make_shared_key_set({Value::integer(5), Value::null()}), true};
    EXPECT_FALSE(eval_condition(real_one, not_in_null, nullptr));
    // A correlated EXISTS that reaches plain row evaluation counts as no match, even though it is
    // not negated.
    ConditionTree ex = cond::CorrelatedExists{{"x"}, Box<Statement>(), false};
    EXPECT_FALSE(eval_condition(row, ex, nullptr));
}

TEST(ConditionEvalTest, PositionalRows) {
    TableDef t;
    t.name = "items";
    // Three columns are defined but the row below holds two values; the missing third must read as
    // NULL.
    for (const char* n : {"id", "price", "extra"}) {
        ColumnDef c;
        c.name = n;
        t.columns.push_back(c);
    }
    std::vector<Value> vals{Value::integer(1), Value::integer(7)};  // written before extra was added
    EXPECT_TRUE(eval_condition_indexed(vals, t, tree("items.price = 7")));
    // The qualifier is checked against the table's own name, so orders.price does not fall back to
    // the price column of items.
    EXPECT_FALSE(eval_condition_indexed(vals, t, tree("orders.price = 7")));
    EXPECT_TRUE(eval_condition_indexed(vals, t, tree("extra IS NULL")));
    EXPECT_FALSE(eval_condition_indexed(vals, t, tree("price * 1 = 7")));  // no expression reading
    EXPECT_TRUE(eval_condition_indexed(vals, t, tree("1 = 1")));
    auto names = make_column_names({"id", "price"});
    auto c = tree("price + 1 = 8");
    // The last flag changes how the condition is read. With false, price + 1 is computed from 7
    // and equals 8; with true the same condition does not match, just as eval_condition_indexed
    // rejects arithmetic above.
    EXPECT_TRUE(row_matches_condition(vals, names, t, &c, false));
    EXPECT_FALSE(row_matches_condition(vals, names, t, &c, true));
    // A null condition means no filter, so the row is accepted.
    EXPECT_TRUE(row_matches_condition(vals, names, t, nullptr, true));
}

TEST(ConditionEvalTest, ThreeValuedChecks) {
    // Works on the parsed WHERE expression directly, without the condition tree.
    auto check = [](const Row& r, const char* text) { return eval_where_tristate(r, parse_where(text), nullptr); };
    Row nulls({"price", "qty", "a", "kind", "n"},
              {Value::null(), Value::integer(5), Value::null(), Value::null(), Value::integer(1)});
    EXPECT_EQ(check(nulls, "price > 0"), TriState::Unknown);
    // One True side settles an OR despite the NULL price, and one False side settles an AND on the
    // next line: qty is 5, so qty > 9 is False.
    EXPECT_EQ(check(nulls, "price > 0 OR qty > 0"), TriState::True);
    EXPECT_EQ(check(nulls, "price > 0 AND qty > 9"), TriState::False);
    EXPECT_EQ(check(nulls, "a IS NULL"), TriState::True);
    EXPECT_EQ(check(nulls, "kind IN ('a', 'b')"), TriState::Unknown);
    // Here IN is strict about kind: Integer 1 is not in (1.0). The two-valued evaluator above does
    // match 1.0 against an Integer list, so the two cannot be swapped for each other.
    EXPECT_EQ(check(nulls, "n IN (1.0)"), TriState::False);
    EXPECT_EQ(check(nulls, "n IN (1)"), TriState::True);
    // EXISTS is answered True with nothing but a row at hand; no table t exists in this test to
    // look into.
    EXPECT_EQ(check(nulls, "EXISTS (SELECT 1 FROM t)"), TriState::True);
    // A missing column is Unknown here, while eval_condition turns the same situation into a plain
    // false.
    EXPECT_EQ(check(nulls, "nosuch > 1"), TriState::Unknown);
    EXPECT_EQ(check(nulls, "1 = 1"), TriState::True);
}

// Conditions and expressions read once for a scan give every row what the text evaluators
// give it: NULLs, non-ASCII text, blobs, reals, integer overflow, short rows, and a
// registry whose LENGTH replaces the built-in one.
TEST(CompiledEvalTest, AgreesWithTextEvaluation) {
    const ColumnNames names = make_column_names({"id", "v", "b", "r", "w"});
    // The rows with INT64_MAX and INT64_MIN push id + 1, id * 2 and -id out of the Integer range.
    // Column v holds an Integer in one row and text or NULL in the others, so a compiled form may
    // not settle on one kind per column.
    const std::vector<std::vector<Value>> rows = {
        {Value::integer(1), Value::text("abc"), Value::blob({0, 1, 2}), Value::real(1.5), Value::null()},
        {Value::integer(2), Value::text("\xc3\xa9t\xc3\xa9 \xe2\x82\xac"), Value::blob({}), Value::real(-0.0),
         Value::text("x")},
        {Value::integer(INT64_MAX), Value::null(), Value::null(), Value::real(NAN), Value::integer(7)},
        {Value::integer(-3), Value::text(""), Value::blob({0xff, 0x00}), Value::null(), Value::text("\xf0\x9f\x98\x80")},
        {Value::integer(0), Value::text(std::string(3000, 'q'))},  // a record from before w, b and r
        {Value::integer(3), Value::integer(-12345), Value::null(), Value::real(2.0), Value::real(0.5)},
        {Value::integer(INT64_MIN), Value::text("min"), Value::null(), Value::real(-1.0), Value::integer(-1)},
    };
    struct Expr {
        const char* text;
        // Whether compilation must accept the text. Accepting it says nothing about the outcome
        // per row: id / 0 and substr(v) compile, and what they yield is left to evaluation,
        // whereas an unknown function is refused up front.
        bool compiles;
    } exprs[] = {
        {"length(v)", true}, {"LENGTH( v )", true}, {"len(w)", true}, {"length(b)", true}, {"length(id)", true},
        {"length(r)", true}, {"id % 2", true}, {"id + 1", true}, {"-id", true}, {"(id * 2) - 1", true},
        {"id / 0", true}, {"substr(v, 2) || substr(v, 1, 1)", true}, {"v || id", true}, {"upper(v)", true},
        {"coalesce(w, v, 'none')", true}, {"typeof(b)", true}, {"abs(r) + 0.25", true}, {"'a' || NULL", true},
        {"nosuch(v)", false}, {"json_extract(v, '$.a')", false},
        // CASE in both forms, nested, without ELSE, inside an operation; refused where a WHEN
        // text is no condition the compiled form reads, or the text is no complete CASE.
        {"CASE WHEN id > 1 THEN 'big' ELSE 'small' END", true},
        {"CASE id WHEN 1 THEN 'one' WHEN 2 THEN v || 'x' END", true},
        {"CASE WHEN v IS NULL THEN -1 WHEN length(v) > 2 THEN length(v) * 2 ELSE id + 0.5 END", true},
        {"CASE WHEN id % 2 = 0 THEN CASE WHEN r > 0 THEN 'pos' ELSE 'neg' END ELSE w END", true},
        {"CASE v WHEN 'abc' THEN 1 WHEN NULL THEN 2 ELSE 3 END", true},
        {"CASE r WHEN 1.5 THEN 'real' WHEN 2 THEN 'two' ELSE typeof(r) END", true},
        {"CASE WHEN id > 1 AND v LIKE 'a%' THEN upper(v) END", true},
        {"CASE WHEN id = 1 THEN 'a' END || v", true},
        {"case when id < 0 then id / 0 else substr(v, 2) end", true},
        {"CASE WHEN id IN (1, 2) THEN 'in' END", false}, {"CASE WHEN id > THEN 1 END", false},
        {"CASE WHEN id = 1 THEN nosuch(v) END", false}, {"CASE WHEN id = 1 'x' END", false},
        {"CASE WHEN id = 1 THEN 'x' ELSE", false},
        // Texts cut and joined in place, and the forms that fall back to building values.
        {"substr(v)", true}, {"substr(v, 0)", true}, {"substr(v, -2, 2)", true}, {"substr(v, 2, 0)", true},
        {"substr(v, 2, -1)", true}, {"substr(v, 3, 100)", true}, {"substr(v, 1.5, 2)", true},
        {"substr(v, '2')", true}, {"substr(v, id, id)", true}, {"substr(v, 1, id / 0)", true},
        {"substr(v, 2, 1, 9)", true}, {"substr(substr(v, 2), 2, 1) || v", true}, {"substr(id, 2)", true},
        {"substr(w, 1, 1) || v", true}, {"'x' || substr(v, 2)", true}, {"v || 'x'", true}, {"v || w", true},
        {"substr(v, 2) || substr(w, 1, 1)", true}, {"substr(upper(v), 2)", true},
    };
    // The limits matter most here. For INT64_MAX, id * 4 would wrap to -4 in 64 bits and make "id
    // * 4 > 1" false. For INT64_MIN, both id / -1 and id % -1 are undefined in C++, because the
    // quotient 2^63 does not fit, so neither may reach the bare operator.
    const char* conditions[] = {
        "length(v) = 3",     "length(v) > 2 AND id % 2 = 0", "v = 'abc' OR length(w) = 1",
        "length(v) IS NULL", "upper(v) LIKE 'A%'",           "r * 2 >= 3.0",
        "length(b) != 0",    "id + 1 > 0",                    "0 - id < 0",
        "CASE WHEN id > 1 THEN 1 ELSE 0 END = 1", "CASE v WHEN 'abc' THEN w END IS NULL",
        // Integer arithmetic against an Integer, and the rows where it leaves the Integers.
        "id % 2 = 0", "id % -1 = 0", "id / 0 = 0", "id * 2 >= 4", "id * 4 > 1", "id - 1 != 2", "id * 3 + 3 <= 9",
        "w % 2 = 1", "id % 2 = 1.0", "r % 2 = 1", "id + w < 10",
        // A column, or a column and an Integer literal, against an Integer: the shapes read
        // without walking the operand, over every kind the column holds.
        "id <= 2", "id > -3", "id = 3", "w >= 7", "v < 5", "r = 2", "b > 0", "id % 0 = 0", "id % 2 = -1",
        "id / 2 = -1", "id / -1 > 0", "id * 3 > 0", "id - -1 = 1", "2 - id < 0",
        // A LIKE head, over ASCII and other texts, blobs and NULLs.
        "v LIKE 'AB%'", "v NOT LIKE 'a%%'", "w LIKE '\xf0%'", "v LIKE '\xc3%'", "b LIKE 'a%'", "w NOT LIKE 'x%'",
    };
    auto registries = {FunctionRegistry::with_builtins(), FunctionRegistry::with_builtins()};
    // This copies the pointer and not the registry, so functions replaced through it are seen when
    // the loop reaches the second entry.
    auto replaced = *std::next(registries.begin());
    // None of the texts in the rows has 42 characters, so a compiled form that kept using its own
    // length shortcut would be caught.
    replaced->register_function("length", make_scalar_function([](std::span<const Value>) -> DbResult<Value> {
                                    return Value::integer(42);
                                }));
    // Returns the number of arguments, so substr(v, 2) gives 2 and substr(v, 2, 1, 9) gives 4.
    // Forms that cut text in place must give way to this replacement.
    replaced->register_function("substr", make_scalar_function([](std::span<const Value> args) -> DbResult<Value> {
                                    return Value::integer(static_cast<int64_t>(args.size()));
                                }));
    for (const auto& reg : registries) {
        for (const Expr& e : exprs) {
            SCOPED_TRACE(e.text);
            // The registry is handed over at compile time; the eval calls below take just the row,
            // so the choice of function has to be settled or remembered here.
            auto compiled = CompiledExpression::expression(e.text, names, reg.get());
            ASSERT_EQ(compiled.has_value(), e.compiles);
            if (!compiled) continue;
            // eval_into writes over what the last row left, of whatever kind it was.
            Value into = Value::text(std::string(500, 'z'));
            for (const auto& values : rows) {
                std::vector<Value> padded = values;
                // Brings a short row up to the five named columns with default values; the row
                // with two values gains three.
                padded.resize(names->size());
                // The reference result, read afresh from the text for each row. The outer layer
                // carries an error and the inner one the value, hence the double dereference
                // below.
                auto want = eval_expression(Row(names, padded), e.text, reg.get());
                auto got = compiled->eval(padded);
                ASSERT_EQ(got.has_value(), want.has_value());
                // The same target is reused for each row, so leftovers from an earlier row would
                // show up in the comparison.
                auto written = compiled->eval_into(padded, into);
                ASSERT_EQ(written.has_value(), want.has_value());
                // Failures must agree in their message as well. There is no value to compare then,
                // and what eval_into left in its target is not checked.
                if (!got) {
                    EXPECT_EQ(got.error().message(), want.error().message());
                    continue;
                }
                // Compared through debug text because a floating-point comparison would reject NaN
                // against NaN even when both evaluators agree.
                EXPECT_EQ(value_debug(*got), value_debug(**want));
                EXPECT_EQ(value_debug(into), value_debug(**want));
            }
        }
        for (const char* text : conditions) {
            SCOPED_TRACE(text);
            const ConditionTree c = tree(text);
            auto compiled = CompiledCondition::compile(c, names, reg.get());
            // Unlike the expressions, each condition in the list has to compile; falling back to
            // the tree evaluator would count as a failure.
            ASSERT_TRUE(compiled.has_value());
            for (const auto& values : rows) {
                std::vector<Value> padded = values;
                padded.resize(names->size());
                // The tree evaluator is the reference, so a NULL or an undecided comparison must
                // come out of the compiled test as the same plain true or false.
                EXPECT_EQ(compiled->test(padded), eval_condition(Row(names, padded), c, reg.get()));
            }
        }
    }
}

}  // namespace
}  // namespace pelmora
