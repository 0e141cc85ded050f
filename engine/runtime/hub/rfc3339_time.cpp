/*
 * Turns a count of 100-nanosecond intervals since 1601 into UTC date and time text by integer
 * arithmetic, with no C library calendar call; the current-time function converts the system clock
 * to that count and goes through the same path.
 */
#include "engine/runtime/hub/rfc3339_time.h"

#include <chrono>
#include <cstdio>

namespace halvoren {

namespace {
constexpr uint64_t kUnixEpochFileTime = 116444736000000000ULL;
}

std::string rfc3339_from_file_time(uint64_t value) {
    const uint64_t seconds = value >= kUnixEpochFileTime ? (value - kUnixEpochFileTime) / 10000000ULL : 0;
    const uint64_t days = seconds / 86400;
    const uint64_t rem = seconds % 86400;
    // Civil date from days since 1970-01-01: 400-year eras, years starting on 1 March.
    const int64_t z = static_cast<int64_t>(days) + 719468;
    // Day 0 traced: z = 719468 gives era 4, doe 135080, yoe 369, doy 306, mp 10, so day 1, month 1
    // and year 369 + 1600 + 1 = 1970.
    const int64_t era = z / 146097;
    const int64_t doe = z - era * 146097;
    const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const int64_t mp = (5 * doy + 2) / 153;
    const int64_t day = doy - (153 * mp + 2) / 5 + 1;
    const int64_t month = mp < 10 ? mp + 3 : mp - 9;
    const int64_t year = yoe + era * 400 + (month <= 2 ? 1 : 0);
    char buf[48];
    std::snprintf(buf, sizeof buf, "%04lld-%02lld-%02lldT%02llu:%02llu:%02lluZ", static_cast<long long>(year),
                  static_cast<long long>(month), static_cast<long long>(day),
                  static_cast<unsigned long long>(rem / 3600), static_cast<unsigned long long>(rem % 3600 / 60),
                  static_cast<unsigned long long>(rem % 60));
    return buf;
}

std::string utc_now_rfc3339() {
    const auto since_unix = std::chrono::system_clock::now().time_since_epoch();
    const auto intervals = std::chrono::duration_cast<std::chrono::duration<int64_t, std::ratio<1, 10000000>>>(since_unix);
    const int64_t file_time = intervals.count() + static_cast<int64_t>(kUnixEpochFileTime);
    // A clock set before 1601 gives a negative count; cast to unsigned it would become a date far
    // in the future.
    return rfc3339_from_file_time(file_time > 0 ? static_cast<uint64_t>(file_time) : 0);
}

}  // namespace halvoren
