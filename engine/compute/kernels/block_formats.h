// Byte layouts of the GGML block formats the engine reads, with small field readers shared
// by the row converters and the scalar and vector kernels. All fields are little-endian and
// blocks need no alignment, so every read goes through memcpy.
//
// Block sizes (elements / bytes): Q4_0 32/18, Q4_1 32/20, Q5_0 32/22, Q5_1 32/24, Q8_0 32/34,
// Q8_1 32/36, IQ4_NL 32/18, MXFP4 32/17, Q2_K 256/84, Q3_K 256/110, Q4_K 256/144,
// Q5_K 256/176, Q6_K 256/210, Q8_K 256/292, IQ4_XS 256/136.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>

#include "engine/compute/kernels/half.h"

// Everything here has internal linkage: the vector kernels' translation unit includes this
// header too, and a shared inline copy compiled for AVX2 must never be picked by the linker
// for baseline code.
namespace halvoren::blocks {
namespace {

constexpr uint32_t kQ4_0Bytes = 18, kQ4_1Bytes = 20, kQ5_0Bytes = 22, kQ5_1Bytes = 24;
constexpr uint32_t kQ8_0Bytes = 34, kQ8_1Bytes = 36, kIq4NlBytes = 18, kMxfp4Bytes = 17;
constexpr uint32_t kQ2_KBytes = 84, kQ3_KBytes = 110, kQ4_KBytes = 144, kQ5_KBytes = 176;
constexpr uint32_t kQ6_KBytes = 210, kQ8_KBytes = 292, kIq4XsBytes = 136;

// Code book of the published IQ4_NL format, indexed by the 4-bit code.
constexpr int8_t kIq4NlValues[16] = {-127, -104, -83, -65, -49, -35, -22, -10,
                                                        1,    13,   25,  38,  53,  69,  89,  113};

// FP4 E2M1 values; code 8 is negative zero.
constexpr float kMxfp4Values[16] = {0.0f,  0.5f,  1.0f,  1.5f,  2.0f,  3.0f,  4.0f,  6.0f,
                                                       -0.0f, -0.5f, -1.0f, -1.5f, -2.0f, -3.0f, -4.0f, -6.0f};
// Twice the E2M1 values as small integers, as the vector kernel multiplies them (code 8 is 0).
constexpr int8_t kMxfp4Doubled[16] = {0, 1, 2, 3, 4, 6, 8, 12, 0, -1, -2, -3, -4, -6, -8, -12};

inline uint16_t load_u16(const uint8_t* p) {
    uint16_t v;
    std::memcpy(&v, p, 2);
    return v;
}
inline uint32_t load_u32(const uint8_t* p) {
    uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
}
inline float load_f16(const uint8_t* p) { return half_detail::f16_bits_to_f32(load_u16(p)); }
inline float load_f32(const uint8_t* p) {
    float v;
    std::memcpy(&v, p, 4);
    return v;
}

// MXFP4 block scale 2^(e-127); e = 0 gives 2^-127, e = 255 gives 0.
inline float mxfp4_scale(uint8_t e) {
    if (e == 0) return std::bit_cast<float>(0x00400000u);
    if (e == 255) return 0.0f;
    return std::bit_cast<float>(static_cast<uint32_t>(e) << 23);
}
// The vector kernel's half scale 2^(e-128); e = 0 gives 2^-128, e = 255 gives 0.
inline float mxfp4_half_scale(uint8_t e) {
    if (e == 0) return std::bit_cast<float>(0x00200000u);
    if (e == 255) return 0.0f;
    return std::bit_cast<float>(static_cast<uint32_t>(e) << 23) * 0.5f;
}

// Q4_K / Q5_K: 6-bit scale and min of sub-block k (0..7) from the 12 scale bytes.
struct ScaleMin {
    uint8_t scale;
    uint8_t min;
};
inline ScaleMin k_scale_min(const uint8_t* scales, int k) {
    if (k < 4) return {static_cast<uint8_t>(scales[k] & 63), static_cast<uint8_t>(scales[k + 4] & 63)};
    return {static_cast<uint8_t>((scales[k + 4] & 15) | ((scales[k - 4] >> 6) << 4)),
            static_cast<uint8_t>((scales[k + 4] >> 4) | ((scales[k] >> 6) << 4))};
}

// Q3_K: the sixteen 6-bit scales (0..63, still biased by 32) from the 12 packed bytes.
inline void q3_k_scales(const uint8_t* packed, uint8_t s[16]) {
    const uint32_t a0 = load_u32(packed), a1 = load_u32(packed + 4), a2 = load_u32(packed + 8);
    const uint32_t w[4] = {
        (a0 & 0x0F0F0F0Fu) | ((a2 & 0x03030303u) << 4),
        (a1 & 0x0F0F0F0Fu) | (((a2 >> 2) & 0x03030303u) << 4),
        ((a0 >> 4) & 0x0F0F0F0Fu) | (((a2 >> 4) & 0x03030303u) << 4),
        ((a1 >> 4) & 0x0F0F0F0Fu) | (((a2 >> 6) & 0x03030303u) << 4),
    };
    for (int i = 0; i < 4; ++i)
        for (int b = 0; b < 4; ++b) s[4 * i + b] = static_cast<uint8_t>(w[i] >> (8 * b));
}

// IQ4_XS: 6-bit scale of sub-block b (0..7), still biased by 32.
inline int iq4_xs_scale(uint16_t scales_h, const uint8_t* scales_l, int b) {
    return ((scales_l[b / 2] >> (4 * (b % 2))) & 15) | (((scales_h >> (2 * b)) & 3) << 4);
}

}  // namespace
}  // namespace halvoren::blocks
