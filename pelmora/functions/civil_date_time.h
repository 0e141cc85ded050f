// The date-time engine under the SQL date and time functions, on plain types.
// UTC only, proleptic Gregorian calendar, astronomical years, millisecond resolution.
// Everything here is a pure function: no state, safe on any thread.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "pelmora/error/db_error.h"

namespace pelmora {

struct CivilDateTime {
    int32_t year = 1970;  // year 0 exists; -1 is the year before it
    uint32_t month = 1;   // 1..12
    uint32_t day = 1;     // 1..month length
    uint32_t hour = 0;
    uint32_t minute = 0;
    uint32_t second = 0;
    uint32_t millisecond = 0;

    friend bool operator==(const CivilDateTime&, const CivilDateTime&) = default;
};

struct CivilDate {
    int32_t year;
    uint32_t month;
    uint32_t day;
};

struct TimeOfDay {
    uint32_t hour;
    uint32_t minute;
    uint32_t second;
    uint32_t millisecond;
};

[[nodiscard]] bool is_leap_year(int64_t year);
[[nodiscard]] uint32_t month_length(int64_t year, uint32_t month);

// Days since 1970-01-01 of a calendar date (exact for every 32-bit year).
[[nodiscard]] int64_t days_from_civil(int64_t year, uint32_t month, uint32_t day);

// Milliseconds since 1970-01-01 00:00:00.000 UTC; none when the count leaves 64 bits
// (years beyond about 292 million).
[[nodiscard]] std::optional<int64_t> datetime_to_millis(const CivilDateTime& t);
// Floors, so negative counts give times before 1970 with a non-negative millisecond field.
[[nodiscard]] CivilDateTime datetime_from_millis(int64_t millis);

// The current system time truncated to milliseconds; before 1970 counts as 0.
[[nodiscard]] int64_t current_millis();

// "2024-1-5" style dates: three hyphen-separated parts, optional '+' signs, valid day.
[[nodiscard]] std::optional<CivilDate> parse_date(std::string_view text);
// "HH:MM[:SS][.fff...]": trailing Z and "+00:00" are dropped; the fraction's first three
// digits are the milliseconds (truncated) and anything after its digits is ignored; any other
// offset right after the clock fails. Hour <= 23, minute and second <= 59.
[[nodiscard]] std::optional<TimeOfDay> parse_time_of_day(std::string_view text);
// A time value text: "now", date, date and time, or a time on 2000-01-01. None when unreadable.
[[nodiscard]] std::optional<CivilDateTime> parse_datetime_text(std::string_view text);

// Month arithmetic with the day lowered to the new month's length. None when the year
// leaves the signed 32-bit range.
[[nodiscard]] std::optional<CivilDateTime> add_months(const CivilDateTime& t, int64_t months);

// A millisecond count made from a double: rounded half away from zero, NaN to 0, clamped to
// the signed 64-bit range.
[[nodiscard]] int64_t millis_from_double(double value);

// One modifier ("start of day", "+1.5 days", "-2 months", "utc", ...), matched after trimming
// and ASCII lower-casing. An unknown or malformed one fails with SqlSyntax
// "Unsupported datetime modifier '{}'" quoting `modifier` as written. A result outside the
// representable range is none (the SQL functions then give NULL).
[[nodiscard]] DbResult<std::optional<CivilDateTime>> apply_datetime_modifier(const CivilDateTime& t,
                                                                            std::string_view modifier);

// Renderings of the six functions.
[[nodiscard]] std::string format_date(const CivilDateTime& t);
[[nodiscard]] std::string format_time(const CivilDateTime& t);
[[nodiscard]] std::string format_datetime(const CivilDateTime& t);
[[nodiscard]] double julian_day(const CivilDateTime& t);
[[nodiscard]] int64_t unix_seconds(const CivilDateTime& t);  // floored
[[nodiscard]] std::string strftime_render(std::string_view format, const CivilDateTime& t);

}  // namespace pelmora
