/*
 * Table tests for the built-in scalar functions, called by name through a registry just as a query
 * would name them. Each table row holds a function name, its arguments and the expected value or
 * error message; expect_values and expect_errors run the rows and compare. Values are compared by
 * their debug text, so an Integer 1 and a Real 1.0 count as different results. A row's failure
 * message shows the whole call, which is what identifies the row.
 */
#include "pelmora/functions/scalar_functions.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "pelmora/functions/function_registry.h"
#include "tests/pelmora/functions/value_builders.h"

namespace pelmora {
namespace {

using namespace pelmora::test;

struct Case {
    const char* fn;
    std::vector<Value> args;
    Value want;
};

struct ErrorCase {
    const char* fn;
    std::vector<Value> args;
    // The complete message, including the "Constraint violation: " prefix that the error kind puts
    // in front.
    const char* message;
};

void expect_values(const std::vector<Case>& cases) {
    auto registry = FunctionRegistry::with_builtins();
    for (const Case& c : cases) {
        auto got = registry->call(c.fn, c.args);
        // The streamed text is evaluated only when the assertion fails, so error() is never asked
        // of a successful result. A failed ASSERT leaves this helper at once, and the remaining
        // rows of the table are not run.
        ASSERT_TRUE(got.has_value()) << describe(c.fn, c.args) << ": " << got.error().message();
        ASSERT_TRUE(got->has_value()) << describe(c.fn, c.args);
        // Debug forms compare variant and payload, and treat a NaN like itself.
        EXPECT_EQ(value_debug(**got), value_debug(c.want)) << describe(c.fn, c.args);
    }
}

void expect_errors(const std::vector<ErrorCase>& cases) {
    auto registry = FunctionRegistry::with_builtins();
    for (const ErrorCase& c : cases) {
        auto got = registry->call(c.fn, c.args);
        ASSERT_FALSE(got.has_value()) << describe(c.fn, c.args);
        EXPECT_EQ(got.error().kind(), DbError::Kind::Constraint);
        EXPECT_EQ(got.error().message(), c.message) << describe(c.fn, c.args);
    }
}

// Aliases are listed beside their main names. These 26 and the six date and time names that the
// registry test calls make up its count of 32.
const char* const kAllNames[] = {"UPPER", "LOWER", "LENGTH", "LEN", "ABS", "ROUND", "COALESCE", "CONCAT",
                                 "SUBSTR", "TRIM", "LTRIM", "RTRIM", "REVERSE", "IFNULL", "NULLIF", "REPLACE",
                                 "INSTR", "TYPEOF", "FLOOR", "CEIL", "CEILING", "SQRT", "POWER", "POW",
                                 "MOD", "HEX"};

TEST(ScalarFunctions, NoArgumentsGiveNull) {
    auto registry = FunctionRegistry::with_builtins();
    for (const char* name : kAllNames) {
        auto got = registry->call(name, {});
        ASSERT_TRUE(got.has_value() && got->has_value()) << name;
        // With no arguments the functions answer Null instead of an error. TYPEOF names the type
        // of the missing value, and CONCAT joins nothing into an empty text.
        std::string want = std::string(name) == "TYPEOF" ? "Text(\"null\")"
                           : std::string(name) == "CONCAT" ? "Text(\"\")"
                                                           : "Null";
        EXPECT_EQ(value_debug(**got), want) << name;
    }
}

TEST(ScalarFunctions, TextFunctions) {
    const std::string e_acute = "\xC3\xA9";  // one two-byte character
    // Positions and lengths count characters from 1, not bytes. SUBSTR reads a start below 1, a
    // Null or a Real as 1 without shortening the length: "abcdef" from 0 for 3 gives "abc". A
    // length of 0 or less gives an empty text. REPLACE scans left to right without overlap, so
    // "aaa" with "aa" to "b" becomes "b" plus the leftover "a". TRIM's second argument is a set of
    // characters, not a prefix. Numbers are turned into text first, so HEX of 255 encodes the
    // digits "2", "5", "5" as 323535, and LENGTH of 2.0 is 1 because its text is "2".
    expect_values({
        {"UPPER", {T("stra\xC3\x9F" "e")}, T("STRASSE")},
        {"UPPER", {I(12)}, T("12")},
        {"UPPER", {R(1.5)}, T("1.5")},
        {"LOWER", {N()}, N()},
        {"LOWER", {T("\xCE\x9F\xCE\x94\xCE\x9F\xCE\xA3")}, T("\xCE\xBF\xCE\xB4\xCE\xBF\xCF\x82")},  // final sigma
        {"LENGTH", {T("a" + e_acute + "b")}, I(3)},
        {"LENGTH", {B({1, 2, 3})}, I(3)},
        {"LEN", {I(-12)}, I(3)},
        {"LENGTH", {R(1.5)}, I(3)},
        {"LENGTH", {R(2.0)}, I(1)},
        {"LENGTH", {N()}, N()},
        {"CONCAT", {T("a"), N(), I(1)}, T("a1")},
        {"CONCAT", {N()}, T("")},
        {"CONCAT", {R(2.0), B({1}), T("x")}, T("2<BLOB 1 B>x")},
        {"SUBSTR", {T("abc"), I(2)}, T("bc")},
        {"SUBSTR", {T("abc"), I(3), I(5)}, T("c")},
        {"SUBSTR", {T("abc"), I(4)}, T("")},
        {"SUBSTR", {T("abc"), I(-1)}, T("abc")},
        {"SUBSTR", {T("abcdef"), I(0), I(3)}, T("abc")},
        {"SUBSTR", {T("abc"), I(1), I(0)}, T("")},
        {"SUBSTR", {T("abc"), I(1), I(-1)}, T("")},
        {"SUBSTR", {T("abc"), R(2.0)}, T("abc")},
        {"SUBSTR", {T("abc"), N(), I(2)}, T("ab")},
        {"SUBSTR", {T(e_acute + e_acute + "x"), I(2), I(1)}, T(e_acute)},
        {"SUBSTR", {T("abc"), I(2), I(std::numeric_limits<int64_t>::max())}, T("bc")},
        {"SUBSTR", {I(12345), I(2), I(3)}, T("234")},
        {"TRIM", {T("   ")}, T("")},
        {"TRIM", {T("\xE3\x80\x80 hi\t\n")}, T("hi")},
        {"LTRIM", {T("  hi  ")}, T("hi  ")},
        {"RTRIM", {T("  hi  ")}, T("  hi")},
        {"TRIM", {T("xxhixy"), T("xy")}, T("hi")},
        {"LTRIM", {T("xxhixy"), T("xy")}, T("hixy")},
        {"RTRIM", {T("xxhixy"), T("xy")}, T("xxhi")},
        {"TRIM", {T("abc"), T("")}, T("abc")},
        {"TRIM", {T("abc"), N()}, N()},
        {"TRIM", {I(1001), I(1)}, T("00")},
        {"TRIM", {T(e_acute + "a" + e_acute), T(e_acute)}, T("a")},
        {"REVERSE", {T("abc")}, T("cba")},
        {"REVERSE", {T("a" + e_acute + "b")}, T("b" + e_acute + "a")},
        {"REVERSE", {T("e\xCC\x81")}, T("\xCC\x81" "e")},  // the combining mark lands first
        {"REVERSE", {I(-12)}, T("21-")},
        {"REPLACE", {T("abc"), T(""), T("x")}, T("abc")},
        {"REPLACE", {T("abc"), T("b"), N()}, N()},
        {"REPLACE", {T("aaa"), T("aa"), T("b")}, T("ba")},
        {"REPLACE", {T("a.b.c"), T("."), T("::")}, T("a::b::c")},
        {"REPLACE", {I(1212), I(2), T("x")}, T("1x1x")},
        {"REPLACE", {T("abc"), T("b")}, N()},
        {"INSTR", {T("abc"), T("")}, I(1)},
        {"INSTR", {T(""), T("")}, I(1)},
        {"INSTR", {T("abc"), T("z")}, I(0)},
        {"INSTR", {T(e_acute + e_acute + "x"), T("x")}, I(3)},
        {"INSTR", {T("abc"), N()}, N()},
        {"INSTR", {T("abc")}, N()},
        {"HEX", {T("abc")}, T("616263")},
        {"HEX", {I(255)}, T("323535")},
        {"HEX", {B({})}, T("")},
        {"HEX", {B({0x00, 0xAB, 0xFF})}, T("00ABFF")},
        {"HEX", {T(e_acute)}, T("C3A9")},
    });
}

TEST(ScalarFunctions, NullHandlingAndTypeof) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // NULLIF compares type as well as payload, so Integer 1 and Real 1.0 differ and the first
    // argument comes back. Reals follow floating-point equality: NaN does not equal itself and is
    // returned, while 0.0 equals -0.0 and gives Null. IFNULL accepts more than two arguments and
    // takes the first that is not Null, as COALESCE does.
    expect_values({
        {"COALESCE", {N(), N(), I(3)}, I(3)},
        {"IFNULL", {N(), N(), I(3)}, I(3)},
        {"COALESCE", {N(), N()}, N()},
        {"IFNULL", {T("x"), I(1)}, T("x")},
        {"NULLIF", {I(1), I(1)}, N()},
        {"NULLIF", {I(1), R(1.0)}, I(1)},
        {"NULLIF", {N(), N()}, N()},
        {"NULLIF", {R(nan), R(nan)}, R(nan)},
        {"NULLIF", {R(0.0), R(-0.0)}, N()},
        {"NULLIF", {I(5)}, I(5)},
        {"NULLIF", {T("a"), T("a")}, N()},
        {"NULLIF", {T("a"), B({'a'})}, T("a")},
        {"NULLIF", {V({1, 2}), V({1, 2})}, N()},
        {"NULLIF", {V({1, 2}), V({1})}, V({1, 2})},
        {"TYPEOF", {N()}, T("null")},
        {"TYPEOF", {I(1)}, T("integer")},
        {"TYPEOF", {R(1)}, T("real")},
        {"TYPEOF", {T("")}, T("text")},
        {"TYPEOF", {B({})}, T("blob")},
        {"TYPEOF", {V({1})}, T("vector")},
    });
}

TEST(ScalarFunctions, NumericFunctions) {
    const double inf = std::numeric_limits<double>::infinity();
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const int64_t min64 = std::numeric_limits<int64_t>::min();
    // ROUND takes halves away from zero and treats a negative or non-Integer digit count as 0, so
    // 3.75 with 1.0 digits becomes 4.0. For 1.005 with 2 digits the product is about
    // 100.49999999999999, which rounds to 100 and gives 1.0. MOD keeps the sign of the left
    // operand: -7 by 2 is -1 and 7 by -2 is 1. It stays an Integer only when both operands are
    // Integers, and a zero divisor gives Null. The smallest int64 by -1 needs care because its
    // quotient does not fit, which C++ leaves undefined for the plain % operator.
    expect_values({
        {"ABS", {I(-5)}, I(5)},
        {"ABS", {R(-0.0)}, R(0.0)},
        {"ABS", {R(-nan)}, R(nan)},
        {"ABS", {I(min64)}, R(9223372036854775808.0)},  // no 64-bit magnitude: overflows to a Real
        {"ROUND", {I(7), I(2)}, I(7)},
        {"ROUND", {R(2.5)}, R(3.0)},
        {"ROUND", {R(-2.5)}, R(-3.0)},
        {"ROUND", {R(3.14159), I(2)}, R(3.14)},
        {"ROUND", {R(3.7), I(0)}, R(4.0)},
        {"ROUND", {R(3.7), I(-1)}, R(4.0)},
        {"ROUND", {R(3.75), R(1.0)}, R(4.0)},
        {"ROUND", {R(1.005), I(2)}, R(1.0)},  // the binary product falls just below the half
        {"ROUND", {R(3.14159), I(0x100000002)}, R(3.14)},  // low 32 bits give 2
        {"FLOOR", {T(" 2.7 ")}, R(2.0)},
        {"FLOOR", {I(3)}, I(3)},
        {"FLOOR", {R(-2.5)}, R(-3.0)},
        {"CEIL", {R(2.1)}, R(3.0)},
        {"CEILING", {T("-2.5")}, R(-2.0)},
        {"SQRT", {I(-4)}, N()},
        {"SQRT", {I(9)}, R(3.0)},
        {"SQRT", {R(-0.0)}, R(-0.0)},
        {"SQRT", {R(nan)}, N()},
        {"SQRT", {T("2.25")}, R(1.5)},
        {"POWER", {I(2), I(10)}, R(1024.0)},
        {"POW", {I(2), N()}, N()},
        {"POWER", {R(nan), I(0)}, R(1.0)},
        {"POWER", {I(-8), R(1.0 / 3)}, R(nan)},
        {"POWER", {I(0), I(-1)}, R(inf)},
        {"POWER", {T("1e400"), I(1)}, R(inf)},
        {"MOD", {I(7), I(0)}, N()},
        {"MOD", {R(7.0), I(0)}, N()},
        {"MOD", {I(7), R(-0.0)}, N()},
        {"MOD", {I(-7), I(2)}, I(-1)},
        {"MOD", {I(7), I(-2)}, I(1)},
        {"MOD", {I(7), R(2.0)}, R(1.0)},
        {"MOD", {T("7"), I(2)}, R(1.0)},
        {"MOD", {R(7.5), I(2)}, R(1.5)},
        {"MOD", {R(inf), I(2)}, R(nan)},
        {"MOD", {I(min64), I(-1)}, I(0)},  // never traps
        {"MOD", {I(min64), I(3)}, I(-2)},
    });
}

TEST(ScalarFunctions, NumericRefusals) {
    // ABS and ROUND refuse text even when it reads as a number, whereas FLOOR, CEIL, SQRT, POWER
    // and MOD parse it and refuse only what does not parse. Messages carry the main name, so
    // CEILING reports CEIL and POW reports POWER. Functions of two operands print both, whichever
    // one was at fault.
    expect_errors({
        {"ABS", {T("-3")}, "Constraint violation: Cannot compute ABS on Text(\"-3\")"},
        {"ABS", {B({1, 2})}, "Constraint violation: Cannot compute ABS on Blob([1, 2])"},
        {"ROUND", {T("2.5")}, "Constraint violation: Cannot ROUND Text(\"2.5\")"},
        {"ROUND", {V({1.5f})}, "Constraint violation: Cannot ROUND Vector([1.5])"},
        {"FLOOR", {T("abc")}, "Constraint violation: Cannot compute FLOOR on Text(\"abc\")"},
        {"CEILING", {T("abc")}, "Constraint violation: Cannot compute CEIL on Text(\"abc\")"},
        {"CEIL", {T("0x10")}, "Constraint violation: Cannot compute CEIL on Text(\"0x10\")"},
        {"SQRT", {T("1,000")}, "Constraint violation: Cannot compute SQRT on Text(\"1,000\")"},
        {"POWER", {B({1}), I(2)}, "Constraint violation: Cannot compute POWER(Blob([1]), Integer(2))"},
        {"POW", {I(2), T("")}, "Constraint violation: Cannot compute POWER(Integer(2), Text(\"\"))"},
        {"MOD", {T("seven"), I(2)}, "Constraint violation: Cannot compute MOD(Text(\"seven\"), Integer(2))"},
        {"MOD", {I(7), V({2})}, "Constraint violation: Cannot compute MOD(Integer(7), Vector([2.0]))"},
    });
}

}  // namespace
}  // namespace pelmora
