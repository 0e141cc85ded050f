// The gateway's UTC timestamp text: RFC 3339 with whole seconds and the suffix Z.
#pragma once

#include <cstdint>
#include <string>

namespace halvoren {

// Current UTC time, e.g. "2026-12-14T05:09:07Z"; the fraction is dropped, not rounded.
[[nodiscard]] std::string utc_now_rfc3339();

// The same text for a clock value in 100-nanosecond intervals since 1601-01-01 UTC;
// values before 1970 give "1970-01-01T00:00:00Z".
[[nodiscard]] std::string rfc3339_from_file_time(uint64_t intervals_since_1601);

}  // namespace halvoren
