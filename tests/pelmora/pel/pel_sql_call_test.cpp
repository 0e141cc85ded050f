/*
 * Runs whole SQL call expressions from text to value: recognising the call, splitting its
 * arguments, resolving column names through a lookup, and returning a typed value. The eval helper
 * folds each outcome into one string, so most checks are plain string comparisons. Expected
 * decisions are the ones the bridge and engine tests establish, which leaves parsing, name
 * resolution and result types as the main subject here.
 */
#include "pelmora/pel/pel_sql_call.h"

#include <gtest/gtest.h>

#include "pelmora/pel/pel_sql_bridge.h"

namespace pelmora {
namespace {

const char* kCharged = "My card was charged twice for the subscription";

// A row with the columns body (Text), missing (NULL) and n (Integer), matched ignoring case.
std::optional<Value> row_lookup(std::string_view name) {
    std::string lower(name);
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (lower == "body") return Value::text(kCharged);
    // An empty Value is a column that exists and holds NULL; nullopt at the end means there is no
    // such column. The evaluator treats the two differently, so they must stay distinct.
    if (lower == "missing") return Value();
    if (lower == "n") return Value::integer(42);
    return std::nullopt;
}

// Flattens a two-layer result. An empty optional means the expression is not one of these calls,
// an inner error means the call failed, and otherwise the value is printed with its type, such as
// Integer(1).
std::string eval(std::string_view expr) {
    auto r = eval_pel_sql_call(expr, row_lookup);
    if (!r) return "not a call";
    if (!*r) return "error: " + r->error().message();
    return value_debug(**r);
}

TEST(PelSqlCall, Recognition) {
    EXPECT_TRUE(is_pel_sql_call("PEL_CLASSIFY(x, '[a]')"));
    EXPECT_TRUE(is_pel_sql_call("pel_classify(x, 'a, b')"));
    EXPECT_TRUE(is_pel_sql_call("Pel_Verify_Grounded(x, y)"));
    EXPECT_FALSE(is_pel_sql_call("PEL_CLASSIFY (x, '[a]')"));  // no space before the parenthesis
    // The call has to be the entire expression, so trailing arithmetic rules it out.
    EXPECT_FALSE(is_pel_sql_call("PEL_CLASSIFY(x, '[a]') + 1"));
    EXPECT_FALSE(is_pel_sql_call("UPPER(x)"));
    EXPECT_EQ(eval("LOWER(x)"), "not a call");
}

TEST(PelSqlCall, ArgumentSplitting) {
    using Args = std::vector<std::string>;
    // Empty input counts as one empty argument, not zero arguments.
    EXPECT_EQ(split_pel_arguments(""), (Args{""}));
    EXPECT_EQ(split_pel_arguments(" body , '[a, b]' "), (Args{"body", "'[a, b]'"}));
    // Commas inside brackets or either kind of quote do not split here, and the quotes stay on the
    // argument. This differs from parse_bracket_list, where a quoted comma still splits.
    EXPECT_EQ(split_pel_arguments("x, [a, b], \"c,d\", 'e,f'"), (Args{"x", "[a, b]", "\"c,d\"", "'e,f'"}));
    EXPECT_EQ(split_pel_arguments("x,,y"), (Args{"x", "", "y"}));
}

TEST(PelSqlCall, Results) {
    EXPECT_EQ(eval("PEL_CLASSIFY(x, '[]')"), "Text(\"unknown\")");
    EXPECT_EQ(eval("PEL_CLASSIFY(x, '')"), "Text(\"unknown\")");
    // With no arguments there are no options either, so this ends in the same fallback as an empty
    // list.
    EXPECT_EQ(eval("PEL_CLASSIFY()"), "Text(\"unknown\")");
    EXPECT_EQ(eval("PEL_ROUTE(x, '[]')"), "Text(\"default\")");
    EXPECT_EQ(eval("PEL_CLASSIFY(x, '[only]')"), "Text(\"only\")");
    EXPECT_EQ(eval("PEL_CLASSIFY(body, '[billing, technical, sales]')"), "Text(\"billing\")");
    EXPECT_EQ(eval("PEL_ROUTE(BODY, '[billing, technical, sales]')"), "Text(\"billing\")");
    EXPECT_EQ(eval(std::string("PEL_CLASSIFY('") + kCharged + "', '[billing, technical, sales]')"),
              "Text(\"billing\")");
    EXPECT_EQ(eval("PEL_CLASSIFY(body, '[a, b]')"), eval("pel_classify(body, 'a, b')"));

    // Both arguments are quoted literals, so no column has to be resolved and a null lookup will
    // do.
    auto score = eval_pel_sql_call("PEL_SCORE('quarterly revenue report', 'quarterly revenue report')", nullptr);
    // Both layers are checked before the double dereference below.
    ASSERT_TRUE(score && *score);
    ASSERT_EQ((**score).kind(), Value::Kind::Real);
    EXPECT_NEAR((**score).as_real(), 0.996, 5e-4);

    EXPECT_EQ(eval("PEL_VERIFY('The refund was approved yesterday', 'The refund was approved yesterday')"),
              "Integer(1)");
    EXPECT_EQ(eval("PEL_VERIFY('The refund was approved yesterday', 'The refund was not approved')"), "Integer(0)");
}

TEST(PelSqlCall, GroundedFormsAndFallbacks) {
    for (const char* pair : {"'The refund was approved yesterday', 'The refund was approved yesterday'",
                             "'The refund was approved yesterday', 'The refund was not approved'"}) {
        EXPECT_EQ(eval(std::string("PEL_VERIFY_GROUNDED(") + pair + ", 'AnyModel', 7)"),
                  eval(std::string("PEL_VERIFY(") + pair + ")"));
        // The neighbour count may also arrive as quoted text; either form gives the plain answer.
        EXPECT_EQ(eval(std::string("PEL_VERIFY_GROUNDED(") + pair + ", 'AnyModel', '5')"),
                  eval(std::string("PEL_VERIFY(") + pair + ")"));
    }
    EXPECT_EQ(eval("PEL_CLASSIFY_GROUNDED(body, '[billing, sales]')"), eval("PEL_CLASSIFY(body, '[billing, sales]')"));
    // A NULL column classifies the text NULL; an unknown name is the literal text.
    EXPECT_EQ(eval("PEL_CLASSIFY(missing, '[null, other]')"), "Text(\"null\")");
    // The integer 42 is turned into the text "42" before it is compared with the labels.
    EXPECT_EQ(eval("PEL_CLASSIFY(n, '[42, other]')"), "Text(\"42\")");
    EXPECT_EQ(eval("PEL_CLASSIFY(refund, '[sales, refund]')"), "Text(\"refund\")");
}

}  // namespace
}  // namespace pelmora
