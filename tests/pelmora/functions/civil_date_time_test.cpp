/*
 * Checks calendar arithmetic, parsing, modifiers and text rendering directly on CivilDateTime
 * values, without going through SQL calls. Times move between separate fields and a count of
 * milliseconds from 1970-01-01 00:00, and the tests follow that path in both directions.
 * Unreadable text comes back as an empty optional, which local lambdas turn into "none" so that
 * one string comparison covers success and failure. Modifiers have two levels of result: an error
 * for unsupported text, and an empty optional for a date out of range.
 */
#include "pelmora/functions/civil_date_time.h"

#include <gtest/gtest.h>

#include <limits>

namespace pelmora {
namespace {

TEST(CivilDateTime, MillisRoundTrip) {
    EXPECT_EQ(datetime_to_millis(CivilDateTime{}), 0);
    // Negative counts round down, not toward zero: -1 ms is day -1 plus 86399999 ms, the last
    // millisecond of 1969.
    EXPECT_EQ(datetime_from_millis(-1), (CivilDateTime{1969, 12, 31, 23, 59, 59, 999}));
    EXPECT_EQ(datetime_from_millis(951782400000), (CivilDateTime{2000, 2, 29, 0, 0, 0, 0}));
    // The larger constants are edges: the start of year 0, the last millisecond of year 9999, noon
    // of Julian day 0 and both int64 limits.
    for (int64_t ms : {int64_t{0}, int64_t{-1}, int64_t{-86'400'000}, int64_t{1'700'000'000'123},
                       int64_t{-62'167'219'200'000}, int64_t{253'402'300'799'999}, int64_t{-210'866'760'000'000},
                       std::numeric_limits<int64_t>::max(), std::numeric_limits<int64_t>::min()}) {
        EXPECT_EQ(datetime_to_millis(datetime_from_millis(ms)), ms) << ms;
    }
    // Every day of four centuries survives a round trip through the calendar.
    for (int64_t d = -146097 * 6; d < 146097 * 2; d += 1) {
        // A 400-year Gregorian cycle has 146097 days, so d covers eight cycles, from -430-01-01 to
        // 2769-12-31. The day is also checked against the month length, because an impossible date
        // could still map back to the right day number.
        CivilDateTime t = datetime_from_millis(d * 86'400'000);
        ASSERT_EQ(days_from_civil(t.year, t.month, t.day), d);
        ASSERT_GE(t.day, 1u);
        ASSERT_LE(t.day, month_length(t.year, t.month));
    }
    // The year fits its field, but about 6.3e19 milliseconds do not fit in int64, whose maximum is
    // about 9.2e18.
    EXPECT_FALSE(datetime_to_millis(CivilDateTime{2'000'000'000, 1, 1}).has_value());
}

TEST(CivilDateTime, ParseDate) {
    auto date = [](const char* s) -> std::string {
        auto d = parse_date(s);
        return d ? format_date(CivilDateTime{d->year, d->month, d->day}) : "none";
    };
    EXPECT_EQ(date("2024-02-29"), "2024-02-29");
    EXPECT_EQ(date("2023-02-29"), "none");
    EXPECT_EQ(date("2024-13-01"), "none");
    // Parts are read by value, not by width; format_date restores the padding.
    EXPECT_EQ(date("2024-1-5"), "2024-01-05");
    EXPECT_EQ(date("02024-001-05"), "2024-01-05");
    EXPECT_EQ(date("+2024-+01-+05"), "2024-01-05");
    EXPECT_EQ(date("2024-01-05-"), "none");
    EXPECT_EQ(date("2024-01"), "none");
    // A leading minus is refused although a plus sign is accepted.
    EXPECT_EQ(date("-5-01-01"), "none");
    EXPECT_EQ(date("2024-00-10"), "none");
    EXPECT_EQ(date("2024-01-00"), "none");
    EXPECT_EQ(date("1900-02-29"), "none");
    EXPECT_EQ(date("2000-02-29"), "2000-02-29");
    EXPECT_EQ(date("0000-01-01"), "0000-01-01");
    EXPECT_EQ(date("99999999999-01-01"), "none");
    EXPECT_EQ(date("2024-01-0x"), "none");
}

TEST(CivilDateTime, ParseTimeOfDay) {
    auto tod = [](const char* s) -> std::string {
        auto t = parse_time_of_day(s);
        if (!t) return "none";
        // %f prints seconds with three decimals, so the comparison also covers the milliseconds.
        return strftime_render("%H:%M:%f", CivilDateTime{2000, 1, 1, t->hour, t->minute, t->second, t->millisecond});
    };
    EXPECT_EQ(tod("10:30"), "10:30:00.000");
    EXPECT_EQ(tod("10:30:45.5"), "10:30:45.500");
    // Extra fraction digits are cut, not rounded: .1239 gives 123 ms.
    EXPECT_EQ(tod("10:30:45.1239"), "10:30:45.123");
    EXPECT_EQ(tod("10:30:45."), "10:30:45.000");
    EXPECT_EQ(tod("10:30:45.999ZZ"), "10:30:45.999");
    EXPECT_EQ(tod("10:30:00+00:00+00:00"), "10:30:00.000");
    EXPECT_EQ(tod("10:30:00.25+02:00"), "10:30:00.250");
    EXPECT_EQ(tod("10:30:00+02:00"), "none");
    EXPECT_EQ(tod("24:00"), "none");
    EXPECT_EQ(tod("12:60"), "none");
    EXPECT_EQ(tod("12:30:60"), "none");
    EXPECT_EQ(tod("10"), "none");
    EXPECT_EQ(tod("1:2:3:4"), "none");
    EXPECT_EQ(tod(" 7:05 "), "07:05:00.000");
}

TEST(CivilDateTime, ModifiersAndOverflow) {
    CivilDateTime jan31{2024, 1, 31};
    EXPECT_EQ(add_months(jan31, 1), (CivilDateTime{2024, 2, 29}));
    // Counting months from year 0, 2024 * 12 + 0 - 13 = 24275, which is 2022 * 12 + 11, so
    // December 2022.
    EXPECT_EQ(add_months(jan31, -13), (CivilDateTime{2022, 12, 31}));
    // Year 0 exists in this calendar, and year -1 comes directly before it.
    EXPECT_EQ(add_months(CivilDateTime{0, 1, 1}, -1), (CivilDateTime{-1, 12, 1}));
    // Past the 32-bit year range: none, never a trap.
    EXPECT_FALSE(add_months(CivilDateTime{std::numeric_limits<int32_t>::max(), 12, 1}, 1).has_value());
    auto huge = apply_datetime_modifier(CivilDateTime{2024, 1, 1}, "+2147483647 years");
    // The outer result holds because the modifier is well formed; the inner optional is empty
    // because the date is out of range.
    ASSERT_TRUE(huge.has_value());
    EXPECT_FALSE(huge->has_value());
    auto far = apply_datetime_modifier(CivilDateTime{2024, 1, 1}, "+1e300 days");
    ASSERT_TRUE(far.has_value());
    EXPECT_FALSE(far->has_value());
    auto nan = apply_datetime_modifier(CivilDateTime{2024, 1, 1}, "nan days");
    // A NaN amount leaves the date unchanged.
    EXPECT_EQ(nan.value(), (CivilDateTime{2024, 1, 1}));

    auto bad = apply_datetime_modifier(jan31, " +1 Fortnight ");
    ASSERT_FALSE(bad.has_value());
    // The message quotes the modifier as given, with its spaces and capitals.
    EXPECT_EQ(bad.error().message(), "SQL syntax error: Unsupported datetime modifier ' +1 Fortnight '");
    for (const char* m : {"localtime", "weekday 0", "+1day", "1 2 days", "start  of month", "x days"}) {
        EXPECT_FALSE(apply_datetime_modifier(jan31, m).has_value()) << m;
    }
}

TEST(CivilDateTime, Renderings) {
    CivilDateTime t{-5, 3, 7, 4, 5, 6, 7};
    // Padding is to four characters including the minus sign, so -5 becomes -005.
    EXPECT_EQ(format_date(t), "-005-03-07");
    EXPECT_EQ(format_date(CivilDateTime{12345, 1, 1}), "12345-01-01");
    EXPECT_EQ(format_date(CivilDateTime{-4713, 11, 24}), "-4713-11-24");
    EXPECT_EQ(format_time(t), "04:05:06");
    EXPECT_EQ(format_datetime(t), "-005-03-07 04:05:06");
    // Julian days begin at noon, so midnight ends in .5.
    EXPECT_EQ(julian_day(CivilDateTime{2000, 1, 1}), 2451544.5);
    EXPECT_EQ(julian_day(CivilDateTime{-4713, 11, 24, 12}), 0.0);
    EXPECT_EQ(unix_seconds(datetime_from_millis(-500)), -1);
    EXPECT_EQ(strftime_render("%j %w %W", CivilDateTime{2024, 1, 1}), "001 1 01");
    // %W counts weeks from the first Monday. 2023-01-01 is a Sunday and falls in week 00; the next
    // day starts week 01.
    EXPECT_EQ(strftime_render("%W", CivilDateTime{2023, 1, 1}), "00");
    EXPECT_EQ(strftime_render("%W", CivilDateTime{2023, 1, 2}), "01");
    EXPECT_EQ(strftime_render("%j", CivilDateTime{2024, 12, 31}), "366");
    EXPECT_EQ(strftime_render("100%% %q %", CivilDateTime{2024, 1, 1}), "100% %q %");
    EXPECT_EQ(strftime_render("%Y-%m-%dT%H:%M:%S %s", CivilDateTime{1969, 12, 31, 23, 59, 59}),
              "1969-12-31T23:59:59 -1");
}

}  // namespace
}  // namespace pelmora
