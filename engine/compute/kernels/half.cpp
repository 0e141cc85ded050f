#include "engine/compute/kernels/half.h"

#include <bit>

namespace halvoren {

float f16_to_f32(uint16_t h) { return half_detail::f16_bits_to_f32(h); }

uint16_t f32_to_f16(float f) {
    const uint32_t bits = std::bit_cast<uint32_t>(f);
    const uint16_t sign = static_cast<uint16_t>((bits >> 16) & 0x8000u);
    const uint32_t e = (bits >> 23) & 0xFFu;
    const uint32_t m = bits & 0x7FFFFFu;
    if (e == 255) {
        if (m == 0) return sign | 0x7C00u;
        return static_cast<uint16_t>(sign | 0x7E00u | (m >> 13));
    }
    const int exp = static_cast<int>(e) - 127;
    if (exp > 15) return sign | 0x7C00u;
    if (exp >= -14) {
        // Normal half: drop 13 mantissa bits with round-to-nearest-even; a carry may
        // ripple into the exponent and up to infinity, which is the right answer.
        uint32_t v = (static_cast<uint32_t>(exp + 15) << 10) | (m >> 13);
        const uint32_t rest = m & 0x1FFFu;
        if (rest > 0x1000u || (rest == 0x1000u && (v & 1u))) ++v;
        return static_cast<uint16_t>(sign | v);
    }
    if (exp < -25) return sign;  // below half the smallest subnormal
    // Subnormal half: value = full * 2^(exp-23), in units of 2^-24.
    const uint32_t full = m | 0x800000u;
    const int shift = -exp - 1;  // 14..24: bits dropped from `full` to reach 2^-24 units
    uint32_t v = full >> shift;
    const uint32_t rest = full & ((1u << shift) - 1u);
    const uint32_t half = 1u << (shift - 1);
    if (rest > half || (rest == half && (v & 1u))) ++v;
    return static_cast<uint16_t>(sign | v);
}

float bf16_to_f32(uint16_t b) { return std::bit_cast<float>(static_cast<uint32_t>(b) << 16); }

}  // namespace halvoren
