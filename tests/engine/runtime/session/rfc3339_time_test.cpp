/*
 * Checks the conversion of Windows file times, counted in 100 ns ticks since 1601, to whole-second
 * UTC text, and the format of the current time.
 */
#include "engine/runtime/hub/rfc3339_time.h"

#include <gtest/gtest.h>

namespace halvoren {
namespace {

constexpr uint64_t kEpoch = 116444736000000000ULL;
constexpr uint64_t kSecond = 10000000ULL;

TEST(Rfc3339TimeTest, Table) {
    // 2026-12-14T05:09:07.999 UTC is 1797224947.999 s after the Unix epoch.
    EXPECT_EQ(rfc3339_from_file_time(kEpoch + 1797224947ULL * kSecond + 9999999ULL), "2026-12-14T05:09:07Z");
    EXPECT_EQ(rfc3339_from_file_time(0), "1970-01-01T00:00:00Z");
    // Times before the Unix epoch clamp to it.
    EXPECT_EQ(rfc3339_from_file_time(kEpoch - 1), "1970-01-01T00:00:00Z");
    EXPECT_EQ(rfc3339_from_file_time(kEpoch + 951782400ULL * kSecond), "2000-02-29T00:00:00Z");
    // 2100 is no leap year, so this is February's last second.
    EXPECT_EQ(rfc3339_from_file_time(kEpoch + 4107542399ULL * kSecond), "2100-02-28T23:59:59Z");
    const std::string now = utc_now_rfc3339();
    EXPECT_EQ(now.size(), 20u);
    EXPECT_EQ(now.back(), 'Z');
    // Fixed-width fields, year first, make string order follow time order.
    EXPECT_GE(now, "2026-");
}

}  // namespace
}  // namespace halvoren
