/*
 * Converts between calendar fields, day counts from 1970-01-01 and milliseconds since then, and
 * reads, shifts and prints dates and times. Text is parsed into a CivilDateTime, modifiers produce
 * changed copies of it, and the format functions render the result. days_from_civil and
 * datetime_from_millis are inverses of each other and carry the calendar rules, so a change to one
 * needs the matching change in the other. Results that do not fit come back as an empty optional,
 * while an unknown modifier is an error.
 */
#include "pelmora/functions/civil_date_time.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <vector>

#include <fmt/format.h>

#include "pelmora/functions/numeric_text.h"
#include "platform/ascii_text.h"
#include "platform/unicode.h"

namespace pelmora {
namespace {

constexpr int64_t kMillisPerDay = 86'400'000;

int64_t floor_div(int64_t a, int64_t b) {
    int64_t q = a / b;
    // C++ division rounds toward zero, so -1 / 400 is 0. Stepping down when the signs differ gives
    // -1, which dates before the epoch need.
    if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
    return q;
}

int64_t tod_millis(const CivilDateTime& t) {
    // The hour is widened first so that the whole sum is done in 64 bits. 23:59:59.999 gives
    // 86,399,999.
    return ((static_cast<int64_t>(t.hour) * 60 + t.minute) * 60 + t.second) * 1000 + t.millisecond;
}

// Splits at runs of Unicode white space; no empty pieces.
std::vector<std::string_view> split_white_space(std::string_view s) {
    std::vector<std::string_view> words;
    size_t pos = 0, start = 0;
    while (pos < s.size()) {
        // decode_utf8 moves pos past the character, so its start is saved here. A piece ends at
        // that start, and the next begins after the white space, however many bytes it takes.
        size_t at = pos;
        char32_t cp = platform::decode_utf8(s, pos);
        if (platform::is_white_space(cp)) {
            if (at > start) words.push_back(s.substr(start, at - start));
            start = pos;
        }
    }
    if (s.size() > start) words.push_back(s.substr(start));
    return words;
}

std::vector<std::string_view> split_at(std::string_view s, char sep) {
    std::vector<std::string_view> parts;
    size_t start = 0;
    while (true) {
        size_t at = s.find(sep, start);
        // Empty pieces are kept, so the callers' part counts see doubled and trailing separators.
        if (at == std::string_view::npos) {
            parts.push_back(s.substr(start));
            return parts;
        }
        parts.push_back(s.substr(start, at - start));
        start = at + 1;
    }
}

int64_t days_of(const CivilDateTime& t) { return days_from_civil(t.year, t.month, t.day); }

}  // namespace

bool is_leap_year(int64_t year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

uint32_t month_length(int64_t year, uint32_t month) {
    static constexpr uint32_t kLengths[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    // Guards the table index below; a month outside 1 to 12 has length 0.
    if (month < 1 || month > 12) return 0;
    if (month == 2 && is_leap_year(year)) return 29;
    return kLengths[month - 1];
}

// Civil-from-days and days-from-civil over 400-year eras (146,097 days each).
int64_t days_from_civil(int64_t year, uint32_t month, uint32_t day) {
    // Years are counted from March, so the leap day falls at the end of a year and January and
    // February belong to the year before.
    int64_t y = year - (month <= 2 ? 1 : 0);
    int64_t era = floor_div(y, 400);
    int64_t yoe = y - era * 400;
    int64_t m = month;
    // The division gives the days before a month, counted from March: 0 for March, 31 for April,
    // 61 for May.
    int64_t doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + static_cast<int64_t>(day) - 1;
    int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    // 1970-01-01 has era 4, year 369 and day 306 of that year. This makes 4 * 146097 + 135080 =
    // 719468, and the subtraction leaves day 0.
    return era * 146097 + doe - 719468;
}

std::optional<int64_t> datetime_to_millis(const CivilDateTime& t) {
    // 128-bit: near INT64_MIN the day part alone leaves 64 bits though the sum fits.
    __int128 ms = static_cast<__int128>(days_of(t)) * kMillisPerDay + tod_millis(t);
    if (ms < std::numeric_limits<int64_t>::min() || ms > std::numeric_limits<int64_t>::max()) return std::nullopt;
    return static_cast<int64_t>(ms);
}

CivilDateTime datetime_from_millis(int64_t millis) {
    int64_t days = floor_div(millis, kMillisPerDay);
    int64_t rest = millis % kMillisPerDay;  // never days * k: that leaves 64 bits near INT64_MIN
    // The remainder takes the sign of millis and must match the floored day. -1 gives day -1 and
    // rest 86,399,999, which is 1969-12-31 23:59:59.999.
    if (rest < 0) rest += kMillisPerDay;
    int64_t z = days + 719468;
    int64_t era = floor_div(z, 146097);
    int64_t doe = z - era * 146097;
    // Takes out the leap days so that each year counts 365. On the last day of an era, 146096
    // becomes 145999, and the year is 399, not 400.
    int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    // Undoes the month formula of days_from_civil. mp runs from 0 for March to 11 for February, so
    // 10 and 11 become months 1 and 2 of the next civil year.
    int64_t mp = (5 * doy + 2) / 153;
    CivilDateTime t;
    t.day = static_cast<uint32_t>(doy - (153 * mp + 2) / 5 + 1);
    t.month = static_cast<uint32_t>(mp < 10 ? mp + 3 : mp - 9);
    // 64-bit milliseconds reach about 292 million years either way, so the year fits 32 bits.
    t.year = static_cast<int32_t>(yoe + era * 400 + (t.month <= 2 ? 1 : 0));
    t.millisecond = static_cast<uint32_t>(rest % 1000);
    rest /= 1000;
    t.second = static_cast<uint32_t>(rest % 60);
    rest /= 60;
    t.minute = static_cast<uint32_t>(rest % 60);
    t.hour = static_cast<uint32_t>(rest / 60);
    return t;
}

int64_t current_millis() {
    auto since = std::chrono::system_clock::now().time_since_epoch();
    int64_t ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
    return ms < 0 ? 0 : ms;
}

std::optional<CivilDate> parse_date(std::string_view text) {
    auto parts = split_at(trim_white_space(text), '-');
    // A leading minus sign makes a fourth, empty part, so negative years are refused here.
    if (parts.size() != 3) return std::nullopt;
    auto year = read_i32_plus_decimal(parts[0]);
    auto month = read_u32_decimal(parts[1]);
    auto day = read_u32_decimal(parts[2]);
    if (!year || !month || !day) return std::nullopt;
    // The day is checked against its own month: 2023-02-29 fails because that February has 28
    // days.
    if (*month < 1 || *month > 12 || *day < 1 || *day > month_length(*year, *month)) return std::nullopt;
    return CivilDate{*year, *month, *day};
}

std::optional<TimeOfDay> parse_time_of_day(std::string_view text) {
    // Only Z and +00:00 are taken off as zone marks. Another offset without a fraction, as in
    // 12:00:00+02:00, leaves four parts at the colons and is refused.
    std::string_view s = text;
    while (!s.empty() && s.back() == 'Z') s.remove_suffix(1);
    while (s.ends_with("+00:00")) s.remove_suffix(6);
    s = trim_white_space(s);

    uint32_t millis = 0;
    size_t dot = s.find('.');
    if (dot != std::string_view::npos) {
        std::string_view after = s.substr(dot + 1);
        // n counts the digits right after the dot: .5 becomes 500, and .1239 becomes 123, cut and
        // not rounded.
        size_t n = 0;
        while (n < after.size() && after[n] >= '0' && after[n] <= '9') ++n;
        // The first three digits, padded on the right; the rest (an offset too) is ignored.
        for (size_t i = 0; i < 3; ++i) millis = millis * 10 + (i < n ? static_cast<uint32_t>(after[i] - '0') : 0);
        s = s.substr(0, dot);
    }
    auto parts = split_at(s, ':');
    if (parts.size() < 2 || parts.size() > 3) return std::nullopt;
    auto hour = read_u32_decimal(parts[0]);
    auto minute = read_u32_decimal(parts[1]);
    // Seconds may be left out, so 12:30 means 12:30:00.
    std::optional<uint32_t> second = parts.size() == 3 ? read_u32_decimal(parts[2]) : std::optional<uint32_t>(0);
    if (!hour || !minute || !second) return std::nullopt;
    if (*hour > 23 || *minute > 59 || *second > 59) return std::nullopt;
    return TimeOfDay{*hour, *minute, *second, millis};
}

std::optional<CivilDateTime> parse_datetime_text(std::string_view text) {
    std::string_view s = trim_white_space(text);
    if (platform::ascii_lower(s) == "now") return datetime_from_millis(current_millis());

    auto combine = [](const CivilDate& d, const TimeOfDay& t) {
        return CivilDateTime{d.year, d.month, d.day, t.hour, t.minute, t.second, t.millisecond};
    };
    // T is looked for before the space, and both halves must parse for the whole to count.
    size_t split = s.find('T');
    if (split == std::string_view::npos) split = s.find(' ');
    if (split != std::string_view::npos) {
        auto date = parse_date(s.substr(0, split));
        auto time = parse_time_of_day(s.substr(split + 1));
        if (!date || !time) return std::nullopt;
        return combine(*date, *time);
    }
    if (s.find(':') != std::string_view::npos) {
        auto time = parse_time_of_day(s);
        if (!time) return std::nullopt;
        // A time without a date is placed on 2000-01-01.
        return combine(CivilDate{2000, 1, 1}, *time);
    }
    auto date = parse_date(s);
    if (!date) return std::nullopt;
    return combine(*date, TimeOfDay{0, 0, 0, 0});
}

std::optional<CivilDateTime> add_months(const CivilDateTime& t, int64_t months) {
    // 64-bit month index: a 32-bit year times 12 plus a 32-bit count always fits.
    int64_t index = static_cast<int64_t>(t.year) * 12 + (static_cast<int64_t>(t.month) - 1) + months;
    int64_t year = floor_div(index, 12);
    // The range is checked before the year is narrowed to 32 bits.
    if (year < std::numeric_limits<int32_t>::min() || year > std::numeric_limits<int32_t>::max()) {
        return std::nullopt;
    }
    CivilDateTime out = t;
    out.year = static_cast<int32_t>(year);
    out.month = static_cast<uint32_t>(index - year * 12 + 1);
    // The day is cut to the new month's length: 2024-01-31 plus one month is 2024-02-29. Adding
    // one and then taking one away therefore need not lead back to the start.
    out.day = std::min(out.day, month_length(out.year, out.month));
    return out;
}

int64_t millis_from_double(double value) {
    // NaN counts as 0, and values out of range stop at the int64_t limits, because casting them
    // would be undefined. Halves round away from zero.
    if (std::isnan(value)) return 0;
    double r = std::round(value);
    if (r >= 9223372036854775808.0) return std::numeric_limits<int64_t>::max();
    if (r <= -9223372036854775808.0) return std::numeric_limits<int64_t>::min();
    return static_cast<int64_t>(r);
}

// There are three outcomes: an error for a modifier that is not understood, an empty optional when
// the shifted date is out of range, and otherwise the new date.
DbResult<std::optional<CivilDateTime>> apply_datetime_modifier(const CivilDateTime& t, std::string_view modifier) {
    std::string m = platform::ascii_lower(trim_white_space(modifier));
    if (m.empty() || m == "utc" || m == "unixepoch") return std::optional<CivilDateTime>(t);
    if (m == "start of day" || m == "start of month" || m == "start of year") {
        CivilDateTime out = t;
        out.hour = out.minute = out.second = out.millisecond = 0;
        // The cases build on each other: the start of a year also resets the day, then the month.
        if (m != "start of day") out.day = 1;
        if (m == "start of year") out.month = 1;
        return std::optional<CivilDateTime>(out);
    }
    auto unsupported = [&] {
        // Quotes the modifier as the caller wrote it, not the trimmed lower-case copy.
        return std::unexpected(DbError::sql_syntax(fmt::format("Unsupported datetime modifier '{}'", modifier)));
    };
    auto words = split_white_space(m);
    // An amount and a unit are needed, separated by white space. The words are views into m, which
    // must stay unchanged while they are in use.
    if (words.size() != 2) return unsupported();
    auto amount = read_decimal_number(words[0]);
    if (!amount) return unsupported();
    std::string_view unit = words[1];

    int64_t unit_ms = 0;
    if (unit == "day" || unit == "days") unit_ms = kMillisPerDay;
    else if (unit == "hour" || unit == "hours") unit_ms = 3'600'000;
    else if (unit == "minute" || unit == "minutes") unit_ms = 60'000;
    else if (unit == "second" || unit == "seconds") unit_ms = 1000;

    if (unit_ms != 0) {
        // Fractions count for these units: 1.5 hours is 5,400,000 ms. A huge amount is capped
        // first, and the checked addition below catches a sum that does not fit.
        int64_t delta = millis_from_double(*amount * static_cast<double>(unit_ms));
        auto base = datetime_to_millis(t);
        int64_t sum = 0;
        if (!base || __builtin_add_overflow(*base, delta, &sum)) return std::optional<CivilDateTime>();
        return std::optional<CivilDateTime>(datetime_from_millis(sum));
    }
    bool months = unit == "month" || unit == "months";
    bool years = unit == "year" || unit == "years";
    if (!months && !years) return unsupported();
    // Months and years use only the whole part, cut toward zero: 1.9 months is 1, and -1.9 is -1.
    double whole = std::isnan(*amount) ? 0.0 : std::trunc(*amount);
    // Clamping keeps the cast defined and leaves room for the multiplication by 12.
    whole = std::clamp(whole, static_cast<double>(std::numeric_limits<int32_t>::min()),
                       static_cast<double>(std::numeric_limits<int32_t>::max()));
    int64_t count = static_cast<int64_t>(whole);
    // A year is twelve months, so the day is cut here too: 2024-02-29 plus one year is 2025-02-28.
    return add_months(t, years ? count * 12 : count);
}

// Four digits are a minimum, so a longer year prints in full.
std::string format_date(const CivilDateTime& t) { return fmt::format("{:04}-{:02}-{:02}", t.year, t.month, t.day); }

std::string format_time(const CivilDateTime& t) {
    return fmt::format("{:02}:{:02}:{:02}", t.hour, t.minute, t.second);
}

std::string format_datetime(const CivilDateTime& t) {
    return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}", t.year, t.month, t.day, t.hour, t.minute, t.second);
}

double julian_day(const CivilDateTime& t) {
    // 2440587.5 is the Julian day of 1970-01-01 00:00. The half is there because Julian days begin
    // at noon: 12:00 that day gives 2440588.0.
    if (auto ms = datetime_to_millis(t)) return static_cast<double>(*ms) / 86'400'000.0 + 2440587.5;
    // Beyond the 64-bit millisecond range: the same formula carried in doubles.
    return static_cast<double>(days_of(t)) + static_cast<double>(tod_millis(t)) / 86'400'000.0 + 2440587.5;
}

int64_t unix_seconds(const CivilDateTime& t) {
    // The millisecond field is never negative, so dropping it floors.
    return days_of(t) * 86'400 + (static_cast<int64_t>(t.hour) * 60 + t.minute) * 60 + t.second;
}

std::string strftime_render(std::string_view format, const CivilDateTime& t) {
    std::string out;
    out.reserve(format.size() + 16);
    const int64_t days = days_of(t);
    const int64_t yday0 = days - days_from_civil(t.year, 1, 1);  // 0-based day of the year
    // Sunday is 0. The second modulo keeps days before 1970 in range: day -5 gives -1, then 6, a
    // Saturday.
    const int64_t wday = ((days + 4) % 7 + 7) % 7;               // 1970-01-01 was a Thursday
    for (size_t i = 0; i < format.size(); ++i) {
        char c = format[i];
        // A percent sign at the very end is copied as it is, which also keeps the read of the next
        // byte inside the text.
        if (c != '%' || i + 1 == format.size()) {
            out += c;
            continue;
        }
        char conv = format[++i];
        switch (conv) {
            case 'd': fmt::format_to(std::back_inserter(out), "{:02}", t.day); break;
            case 'f': fmt::format_to(std::back_inserter(out), "{:02}.{:03}", t.second, t.millisecond); break;
            case 'H': fmt::format_to(std::back_inserter(out), "{:02}", t.hour); break;
            case 'j': fmt::format_to(std::back_inserter(out), "{:03}", yday0 + 1); break;
            case 'm': fmt::format_to(std::back_inserter(out), "{:02}", t.month); break;
            case 'M': fmt::format_to(std::back_inserter(out), "{:02}", t.minute); break;
            case 's': fmt::format_to(std::back_inserter(out), "{}", unix_seconds(t)); break;
            case 'S': fmt::format_to(std::back_inserter(out), "{:02}", t.second); break;
            case 'w': fmt::format_to(std::back_inserter(out), "{}", wday); break;
            // Weeks begin on Monday, and days before the first Monday are week 00. 1970-01-01, a
            // Thursday, gives (0 + 7 - 3) / 7 = 0; Monday the 5th gives (4 + 7 - 0) / 7 = 1.
            case 'W': fmt::format_to(std::back_inserter(out), "{:02}", (yday0 + 7 - (wday + 6) % 7) / 7); break;
            case 'Y': fmt::format_to(std::back_inserter(out), "{:04}", t.year); break;
            case '%': out += '%'; break;
            default:
                // An unknown conversion stays in the output with its percent sign, so %q prints as
                // %q.
                out += '%';
                out += conv;
                break;
        }
    }
    return out;
}

}  // namespace pelmora
