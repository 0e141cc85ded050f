// Half-precision (IEEE binary16) and bfloat16 conversions done in software, so every
// processor path gives the same bits. Pure functions, callable from any thread.
#pragma once

#include <bit>
#include <cstdint>

namespace halvoren {

namespace half_detail {
namespace {  // internal linkage: the vector kernels' unit inlines its own copy

inline float f16_bits_to_f32(uint16_t h) {
    const uint32_t sign = static_cast<uint32_t>(h & 0x8000u) << 16;
    const uint32_t e = (h >> 10) & 0x1Fu;
    const uint32_t m = h & 0x3FFu;
    if (e - 1 < 30) return std::bit_cast<float>(sign | (e + 112) << 23 | (m << 13));  // normal
    if (e == 31) return std::bit_cast<float>(m == 0 ? sign | 0x7F800000u : sign | 0x7FC00000u | (m << 13));
    if (m == 0) return std::bit_cast<float>(sign);
    // Subnormal: m * 2^-24 is a normal f32 whose exponent comes from m's leading bit.
    const int k = 31 - std::countl_zero(m);
    return std::bit_cast<float>(sign | static_cast<uint32_t>(103 + k) << 23 | ((m & ~(1u << k)) << (23 - k)));
}

}  // namespace
}  // namespace half_detail

// Exact widening: subnormals normalised, infinities kept, NaNs quiet with their payload
// in the top mantissa bits (0x7FC00000 | m << 13).
[[nodiscard]] float f16_to_f32(uint16_t h);

// Round to nearest, ties to even; overflow gives infinity; a NaN keeps its sign and its top
// mantissa bits with the quiet bit set.
[[nodiscard]] uint16_t f32_to_f16(float f);

// The 16 stored bits become the upper half of the f32.
[[nodiscard]] float bf16_to_f32(uint16_t b);

}  // namespace halvoren
