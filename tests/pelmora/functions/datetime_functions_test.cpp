/*
 * Runs the date and time functions by name through the builtin registry, as table-driven checks of
 * arguments against results. A time value is read first, modifiers are then applied from left to
 * right, and the result is rendered as text or a number. The tables separate two outcomes:
 * unreadable or out-of-range input gives an SQL NULL, while an unsupported modifier gives a syntax
 * error. The current-time test has no fixed answer, so it compares results with clock readings
 * taken around the calls.
 */
#include "pelmora/functions/datetime_functions.h"

#include <gtest/gtest.h>

#include <limits>

#include "pelmora/functions/function_registry.h"
#include "tests/pelmora/functions/value_builders.h"

namespace pelmora {
namespace {

using namespace pelmora::test;

// One row of a table: the function, its arguments and the value it must return.
struct Case {
    const char* fn;
    std::vector<Value> args;
    Value want;
};

DbResult<std::optional<Value>> call(const char* fn, const std::vector<Value>& args) {
    // The registry is built on the first call and shared by the tests in this program, so rows do
    // not pay for building it again.
    static auto registry = FunctionRegistry::with_builtins();
    return registry->call(fn, args);
}

// An error or an empty result stops the table at that row, because there is no value to unwrap. A
// wrong value is recorded and the remaining rows still run.
void expect_values(const std::vector<Case>& cases) {
    for (const Case& c : cases) {
        auto got = call(c.fn, c.args);
        ASSERT_TRUE(got.has_value()) << describe(c.fn, c.args) << ": " << got.error().message();
        ASSERT_TRUE(got->has_value());
        // Comparing debug texts makes a mismatch readable, and describe adds the call that caused
        // it.
        EXPECT_EQ(value_debug(**got), value_debug(c.want)) << describe(c.fn, c.args);
    }
}

TEST(DatetimeFunctions, ReadingTimeValues) {
    // A bare number is a Julian day: 2460000.5 is 2023-02-25. With 'unixepoch' it is seconds since
    // 1970, so 1700000000 is 2023-11-14. A time without a date falls on 2000-01-01. Numbers too
    // large are held at the last representable millisecond, in 292278994-08-17, and NaN reads as
    // 1970-01-01. A NULL argument makes the result NULL. DATETIME drops the half second of 0.5,
    // while %f shows it as 00.500.
    expect_values({
        {"DATE", {T("2024-02-29")}, T("2024-02-29")},
        {"DATE", {T("2023-02-29")}, N()},
        {"DATE", {T("2024-13-01")}, N()},
        {"DATE", {T("2024-1-5")}, T("2024-01-05")},
        {"DATE", {T("2024-01-05-")}, N()},
        {"DATE", {T("2024-01")}, N()},
        {"DATE", {T("  2024-01-05\t")}, T("2024-01-05")},
        {"DATETIME", {T("2024-01-15T10:30:45.999Z")}, T("2024-01-15 10:30:45")},
        {"DATETIME", {T("2024-01-15 10:30")}, T("2024-01-15 10:30:00")},
        {"DATETIME", {T("2024-01-15 10")}, N()},
        {"DATETIME", {T("2024-01-15T10:30:00+00:00")}, T("2024-01-15 10:30:00")},
        {"DATETIME", {T("2024-01-15T10:30:00+02:00")}, N()},
        {"DATETIME", {T("2024-01-15t10:30")}, N()},  // only the capital T separates
        {"TIME", {T("10:30")}, T("10:30:00")},
        {"DATE", {T("10:30")}, T("2000-01-01")},
        {"TIME", {T("24:00")}, N()},
        {"TIME", {T("12:60")}, N()},
        {"TIME", {T("12:30:60")}, N()},
        {"STRFTIME", {T("%f"), T("2024-01-15 10:30:45.5")}, T("45.500")},
        {"STRFTIME", {T("%f"), T("2024-01-15 10:30:45.1239")}, T("45.123")},
        {"DATE", {R(2460000.5)}, T("2023-02-25")},
        {"DATE", {I(1700000000), T("unixepoch")}, T("2023-11-14")},
        {"DATETIME", {R(0.5), T("unixepoch")}, T("1970-01-01 00:00:00")},
        {"STRFTIME", {T("%f"), R(0.5), T(" UnixEpoch ")}, T("00.500")},
        {"DATE", {T("abc"), T("unixepoch")}, N()},
        {"DATE", {T(" 86400 "), T("unixepoch")}, T("1970-01-02")},
        {"DATE", {B({1}), T("unixepoch")}, N()},
        {"DATE", {I(std::numeric_limits<int64_t>::max()), T("unixepoch")}, T("292278994-08-17")},
        {"JULIANDAY", {T("2000-01-01")}, R(2451544.5)},
        {"JULIANDAY", {T("2000-01-01 12:00")}, R(2451545.0)},
        {"UNIXEPOCH", {T("1970-01-01 00:00:01")}, I(1)},
        {"UNIXEPOCH", {T("1969-12-31 23:59:59.5")}, I(-1)},
        {"DATE", {I(0)}, T("-4713-11-24")},
        {"DATE", {T("0000-01-01")}, T("0000-01-01")},
        {"DATE", {R(std::numeric_limits<double>::quiet_NaN())}, T("1970-01-01")},
        {"DATE", {R(1e300)}, T("292278994-08-17")},
        {"DATE", {B({1, 2})}, N()},
        {"DATE", {V({1})}, N()},
        {"DATE", {N()}, N()},
        {"DATE", {T("2024-01-01"), N()}, N()},
        {"STRFTIME", {N(), T("2024-01-01")}, N()},
        {"STRFTIME", {}, N()},
        {"STRFTIME", {I(5), T("2024-01-01")}, T("5")},
    });
}

TEST(DatetimeFunctions, Modifiers) {
    // Order matters: 2024-01-31 plus one month is clamped to 02-29, and the added day then gives
    // 03-01. Days keep their fraction, so 1.5 days is 36 hours, but months and years are cut to
    // whole numbers, so 0.9 months changes nothing. Half a millisecond rounds up to 1 ms. In the
    // last two rows a NULL or an unreadable time value decides the result before 'bogus' is looked
    // at.
    expect_values({
        {"DATE", {T("2024-01-31"), T("+1 month")}, T("2024-02-29")},
        {"DATE", {T("2023-01-31"), T("+1 month")}, T("2023-02-28")},
        {"DATE", {T("2024-02-29"), T("+1 year")}, T("2025-02-28")},
        {"DATE", {T("2024-03-31"), T("-1 month")}, T("2024-02-29")},
        {"DATE", {T("2024-01-31"), T("+1 month"), T("+1 day")}, T("2024-03-01")},
        {"DATETIME", {T("2024-01-01"), T("+1.5 days")}, T("2024-01-02 12:00:00")},
        {"DATE", {T("2024-05-15"), T("+1.9 months")}, T("2024-06-15")},
        {"DATE", {T("2024-05-15"), T("+1.5 years")}, T("2025-05-15")},
        {"DATE", {T("2024-05-15"), T("0.9 months")}, T("2024-05-15")},
        {"DATETIME", {T("2024-05-15 13:45:10"), T("start of day")}, T("2024-05-15 00:00:00")},
        {"DATETIME", {T("2024-05-15 13:45:10"), T("start of month")}, T("2024-05-01 00:00:00")},
        {"DATETIME", {T("2024-05-15 13:45:10"), T("start of year")}, T("2024-01-01 00:00:00")},
        {"DATETIME", {T("2024-05-15 13:45:10"), T("  Start Of Month  ")}, T("2024-05-01 00:00:00")},
        {"DATETIME", {T("2024-05-15 13:45:10"), T("-90 minutes"), T("+30 seconds")}, T("2024-05-15 12:15:40")},
        {"DATETIME", {T("2024-05-15 13:45:10"), T("+2   hours")}, T("2024-05-15 15:45:10")},
        {"DATETIME", {T("2024-05-15"), T(""), T("UTC")}, T("2024-05-15 00:00:00")},
        {"STRFTIME", {T("%f"), T("2024-05-15"), T("+0.0005 seconds")}, T("00.001")},  // rounds half away
        {"DATE", {T("0000-01-01"), T("-1 day")}, T("-001-12-31")},
        // Leaving the representable range gives NULL, never a trap.
        {"DATE", {T("2024-01-01"), T("+2147483647 years")}, N()},
        {"DATE", {T("2024-01-01"), T("+1e300 days")}, N()},
        {"DATE", {T("2147483647-12-31"), T("+1 month")}, N()},
        {"DATE", {T("2147483647-12-31"), T("+1 day")}, N()},
        {"DATE", {T("2024-01-01"), N(), T("bogus")}, N()},
        {"DATE", {T("abc"), T("bogus")}, N()},
    });
}

TEST(DatetimeFunctions, UnsupportedModifiers) {
    // A call that must fail, with the full text of its error.
    struct Bad {
        std::vector<Value> args;
        const char* message;
    };
    // The message repeats the modifier unchanged, including doubled spaces, and numbers appear as
    // their text. In the last row 'bogus' comes before the NULL, so the error wins; with the two
    // swapped the result is NULL.
    const Bad cases[] = {
        {{T("2024-01-01"), T("localtime")}, "SQL syntax error: Unsupported datetime modifier 'localtime'"},
        {{T("2024-01-01"), T("weekday 0")}, "SQL syntax error: Unsupported datetime modifier 'weekday 0'"},
        {{T("2024-01-01"), T("+1day")}, "SQL syntax error: Unsupported datetime modifier '+1day'"},
        {{T("2024-01-01"), T("+1 fortnight")}, "SQL syntax error: Unsupported datetime modifier '+1 fortnight'"},
        {{T("2024-01-01"), T(" Start  Of Day ")}, "SQL syntax error: Unsupported datetime modifier ' Start  Of Day '"},
        {{T("2024-01-01"), I(5)}, "SQL syntax error: Unsupported datetime modifier '5'"},
        {{T("2024-01-01"), R(1.5)}, "SQL syntax error: Unsupported datetime modifier '1.5'"},
        {{T("2024-01-01"), T("bogus"), N()}, "SQL syntax error: Unsupported datetime modifier 'bogus'"},
    };
    for (const Bad& c : cases) {
        auto got = call("DATE", c.args);
        ASSERT_FALSE(got.has_value()) << describe("DATE", c.args);
        // The kind is checked apart from the text because callers can tell errors apart by it.
        EXPECT_EQ(got.error().kind(), DbError::Kind::SqlSyntax);
        EXPECT_EQ(got.error().message(), c.message);
    }
}

TEST(DatetimeFunctions, Strftime) {
    // %S and %s drop the fraction, so 09:08:07.6 gives 07 and 1720084087. The bytes C3 A9 are one
    // UTF-8 character and must pass through unbroken. Its literal is split before 2024 because a
    // hex escape takes in all the hex digits that follow it.
    expect_values({
        {"STRFTIME", {T("%j %w %W"), T("2024-01-01")}, T("001 1 01")},
        {"STRFTIME", {T("%W"), T("2023-01-01")}, T("00")},
        {"STRFTIME", {T("%W"), T("2023-01-02")}, T("01")},
        {"STRFTIME", {T("100%% %q %"), T("2024-01-01")}, T("100% %q %")},
        {"STRFTIME", {T("%Y-%m-%d %H:%M:%S %s"), T("2024-07-04 09:08:07.6")}, T("2024-07-04 09:08:07 1720084087")},
        {"STRFTIME", {T("%Y"), T("0005-01-01")}, T("0005")},
        {"STRFTIME", {T("\xC3\xA9%Y\xC3\xA9"), T("2024-01-01")}, T("\xC3\xA9" "2024\xC3\xA9")},
    });
}

TEST(DatetimeFunctions, CurrentTime) {
    // Reading the clock on both sides keeps the test valid when a second passes between the calls.
    // Dividing by 1000 matches the whole seconds that UNIXEPOCH returns.
    int64_t before = current_millis() / 1000;
    auto now = call("UNIXEPOCH", {});
    // The spaces and capitals show that 'now' is trimmed and matched without regard to case.
    auto now_text = call("UNIXEPOCH", {T(" NOW ")});
    int64_t after = current_millis() / 1000;
    ASSERT_TRUE(now.has_value() && now_text.has_value());
    for (const auto& v : {**now, **now_text}) {
        ASSERT_EQ(v.kind(), Value::Kind::Integer);
        EXPECT_GE(v.as_integer(), before);
        EXPECT_LE(v.as_integer(), after);
    }
    auto year = call("STRFTIME", {T("%Y")});
    auto today = call("DATE", {});
    ASSERT_TRUE(year.has_value() && today.has_value());
    // The first four characters of DATE are the year as long as it has four digits.
    EXPECT_EQ((**today).as_text().substr(0, 4), (**year).as_text());
}

}  // namespace
}  // namespace pelmora
