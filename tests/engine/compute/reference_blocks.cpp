/*
 * Turns stored tensor bytes back into floats, one block at a time, with plain scalar arithmetic.
 * The type picks the layout, the byte count is checked to be a whole number of blocks, and a
 * pointer walks over the blocks while values are appended in element order. Sixteen-bit scale
 * fields pass through the half-precision decoder, and the packed Q4_K scales have an unpacking
 * helper of their own. Nothing is kept between calls.
 */
#include "reference_blocks.h"

#include <cmath>
#include <cstdlib>
#include <cstring>

namespace halvoren::testing {

float reference_half(uint16_t bits) {
    const int sign = bits >> 15 ? -1 : 1;
    const int exponent = (bits >> 10) & 0x1f;
    const int mantissa = bits & 0x3ff;
    // Exponent 0 has no implicit leading bit and a unit of 2^-24, so 0x0001 gives 2^-24; a signed
    // zero keeps its sign.
    if (exponent == 0) return static_cast<float>(sign * std::ldexp(mantissa, -24));
    if (exponent == 31) return mantissa ? std::nanf("") : sign * INFINITY;
    // 1024 restores the implicit bit, and 25 is the exponent bias 15 plus 10 mantissa bits: 0x3C00
    // gives 1024 * 2^(15-25) = 1.
    return static_cast<float>(sign * std::ldexp(1024 + mantissa, exponent - 25));
}

namespace {

uint16_t u16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }

// Q4_K's packed 6-bit scale and minimum of sub-block j (0..7).
void scale_min_k4(int j, const uint8_t* q, int& scale, int& min) {
    if (j < 4) {
        scale = q[j] & 63;
        min = q[j + 4] & 63;
    } else {
        // Sub-blocks 4..7 take four bits from a shared byte and two from the top of an earlier
        // one. For j = 5, q[9] = 0xA3, q[1] = 0x40 and q[5] = 0x80 give scale 3 + 16 = 19 and min
        // 10 + 32 = 42.
        scale = (q[j + 4] & 0x0f) | ((q[j - 4] >> 6) << 4);
        min = (q[j + 4] >> 4) | ((q[j] >> 6) << 4);
    }
}

}  // namespace

std::vector<float> reference_dequantize(std::span<const uint8_t> bytes, GgmlType type) {
    std::vector<float> out;
    const uint8_t* b = bytes.data();
    auto blocks = [&](size_t block_bytes) {
        if (bytes.size() % block_bytes != 0) std::abort();
        return bytes.size() / block_bytes;
    };
    switch (type) {
        case GgmlType::F32:
            out.resize(blocks(4));
            std::memcpy(out.data(), b, bytes.size());
            break;
        case GgmlType::F16:
            for (size_t i = 0, n = blocks(2); i < n; ++i) out.push_back(reference_half(u16(b + 2 * i)));
            break;
        case GgmlType::Q8_0:  // f16 scale, 32 signed bytes
            for (size_t k = 0, n = blocks(34); k < n; ++k, b += 34) {
                const float d = reference_half(u16(b));
                for (int j = 0; j < 32; ++j) out.push_back(d * static_cast<float>(static_cast<int8_t>(b[2 + j])));
            }
            break;
        case GgmlType::Q4_0: {  // f16 scale, 16 bytes: low nibbles are values 0..15, high 16..31
            for (size_t k = 0, n = blocks(18); k < n; ++k, b += 18) {
                const float d = reference_half(u16(b));
                // Byte j carries elements j and j + 16, so the block is assembled here before it
                // is appended in order.
                float v[32];
                for (int j = 0; j < 16; ++j) {
                    v[j] = d * static_cast<float>((b[2 + j] & 0x0f) - 8);
                    v[j + 16] = d * static_cast<float>((b[2 + j] >> 4) - 8);
                }
                out.insert(out.end(), v, v + 32);
            }
            break;
        }
        case GgmlType::Q4_K:  // f16 d, f16 dmin, 12 bytes of scales, 128 bytes of nibbles
            for (size_t k = 0, n = blocks(144); k < n; ++k, b += 144) {
                const float d = reference_half(u16(b));
                const float dmin = reference_half(u16(b + 2));
                const uint8_t* scales = b + 4;
                const uint8_t* q = b + 16;
                for (int chunk = 0; chunk < 4; ++chunk, q += 32) {
                    int sc0, m0, sc1, m1;
                    scale_min_k4(2 * chunk, scales, sc0, m0);
                    scale_min_k4(2 * chunk + 1, scales, sc1, m1);
                    for (int l = 0; l < 32; ++l) out.push_back(d * sc0 * (q[l] & 0x0f) - dmin * m0);
                    for (int l = 0; l < 32; ++l) out.push_back(d * sc1 * (q[l] >> 4) - dmin * m1);
                }
            }
            break;
        case GgmlType::Q6_K:  // 128 bytes low nibbles, 64 bytes high pairs, 16 signed scales, f16 d
            for (size_t k = 0, n = blocks(210); k < n; ++k, b += 210) {
                const uint8_t* ql = b;
                const uint8_t* qh = b + 128;
                const int8_t* sc = reinterpret_cast<const int8_t*>(b + 192);
                const float d = reference_half(u16(b + 208));
                float v[256];
                // One qh byte supplies the top two bits of four elements 32 apart, and each scale
                // covers 16 elements: y[70] has l = 6 and uses sc[4].
                for (int half = 0; half < 2; ++half, ql += 64, qh += 32, sc += 8) {
                    float* y = v + 128 * half;
                    for (int l = 0; l < 32; ++l) {
                        const int is = l / 16;
                        // Subtracting 32 centres the six-bit code on -32..31.
                        const int q1 = ((ql[l] & 0x0f) | (((qh[l] >> 0) & 3) << 4)) - 32;
                        const int q2 = ((ql[l + 32] & 0x0f) | (((qh[l] >> 2) & 3) << 4)) - 32;
                        const int q3 = ((ql[l] >> 4) | (((qh[l] >> 4) & 3) << 4)) - 32;
                        const int q4 = ((ql[l + 32] >> 4) | (((qh[l] >> 6) & 3) << 4)) - 32;
                        y[l] = d * sc[is] * q1;
                        y[l + 32] = d * sc[is + 2] * q2;
                        y[l + 64] = d * sc[is + 4] * q3;
                        y[l + 96] = d * sc[is + 6] * q4;
                    }
                }
                out.insert(out.end(), v, v + 256);
            }
            break;
        default:
            std::abort();
    }
    return out;
}

}  // namespace halvoren::testing
