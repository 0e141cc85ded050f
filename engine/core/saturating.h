// Saturating counters and byte sums: a total that would wrap stays at the maximum, so an
// absurd size reads as "too large" instead of small.
#pragma once

#include <cstdint>
#include <limits>

namespace halvoren {

[[nodiscard]] constexpr uint64_t saturating_add(uint64_t a, uint64_t b) {
    constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
    return a > kMax - b ? kMax : a + b;
}

[[nodiscard]] constexpr uint64_t saturating_mul(uint64_t a, uint64_t b) {
    constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
    return b != 0 && a > kMax / b ? kMax : a * b;
}

constexpr void saturating_increment(uint64_t& v) { v = saturating_add(v, 1); }

}  // namespace halvoren
