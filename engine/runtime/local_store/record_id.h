// Record ids and clock of the local project store. An id is "{prefix}_{seconds}_{counter}",
// both numbers in lowercase hexadecimal without leading zeros; the counter is one atomic
// process-wide value shared by every prefix. All functions may be called from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace halvoren {

// Whole seconds since 1970-01-01 UTC, truncated; a clock before 1970 gives 0.
[[nodiscard]] uint64_t unix_now_secs();

// Takes the next counter value (the first is 1) and reads the clock.
[[nodiscard]] std::string new_record_id(std::string_view prefix);

// The counter part of an id (lowercase or uppercase hex after the last "_"); none when the
// id has no "_", the part is empty, holds a non-hex digit or does not fit 64 bits.
[[nodiscard]] std::optional<uint64_t> record_counter_part(std::string_view id);

// Makes every later id's counter larger than `value` (never lowers the counter), so ids read
// from a file cannot come again after a restart within the same second.
void raise_record_counter_above(uint64_t value);

}  // namespace halvoren
