// Row converters. Every element follows its type's formula with each f32 operation rounded
// on its own (the build forbids contraction), so results match the kernels' reference values.
#include "engine/compute/kernels/dequantize.h"

#include <cmath>
#include <cstring>

#include "engine/compute/kernels/block_formats.h"

namespace halvoren {

namespace {

using namespace blocks;

// Splits 16 bytes into 32 codes: the low nibbles become elements 0 to 15 and the high nibbles 16
// to 31, so the two halves of a byte are 16 elements apart. A first byte of 0xA3 gives out[0] = 3
// and out[16] = 10.
void nibbles(const uint8_t* qs, uint8_t out[32]) {
    for (int j = 0; j < 16; ++j) {
        out[j] = qs[j] & 15;
        out[j + 16] = qs[j] >> 4;
    }
}

// Codes are biased by 8, giving -8 to 7 steps of the scale. With a scale of 0.5, code 3 becomes
// -2.5.
void dq_q4_0(const uint8_t* b, float* y) {
    const float d = load_f16(b);
    uint8_t q[32];
    nibbles(b + 2, q);
    for (int j = 0; j < 32; ++j) y[j] = static_cast<float>(q[j] - 8) * d;
}

// Codes stay unsigned here; the second f16 is the value of code 0 and is added after the product
// has been rounded.
void dq_q4_1(const uint8_t* b, float* y) {
    const float d = load_f16(b), m = load_f16(b + 2);
    uint8_t q[32];
    nibbles(b + 4, q);
    for (int j = 0; j < 32; ++j) y[j] = static_cast<float>(q[j]) * d + m;
}

void dq_q5_0(const uint8_t* b, float* y) {
    const float d = load_f16(b);
    const uint32_t qh = load_u32(b + 2);
    uint8_t q[32];
    nibbles(b + 6, q);
    // Bit j of the 32-bit word is the fifth bit of element j. The combined code is unsigned, so it
    // is cast to int before the bias of 16 is taken off; otherwise code 3 would wrap to a huge
    // number instead of giving -13.
    for (int j = 0; j < 32; ++j) y[j] = static_cast<float>(static_cast<int>(q[j] | ((qh >> j) & 1u) << 4) - 16) * d;
}

void dq_q5_1(const uint8_t* b, float* y) {
    const float d = load_f16(b), m = load_f16(b + 2);
    const uint32_t qh = load_u32(b + 4);
    uint8_t q[32];
    nibbles(b + 8, q);
    // The fifth bit is joined as in Q5_0, but with no bias to subtract the 0 to 31 code can be
    // converted while still unsigned.
    for (int j = 0; j < 32; ++j) y[j] = static_cast<float>(q[j] | ((qh >> j) & 1u) << 4) * d + m;
}

// Shared by Q8_0 and Q8_1, whose codes start at different offsets, so the caller passes the code
// pointer separately. The int8_t cast restores the sign: byte 0xFF means -1.
void dq_q8(const uint8_t* b, const uint8_t* qs, float* y) {
    const float d = load_f16(b);
    for (int j = 0; j < 32; ++j) y[j] = static_cast<float>(static_cast<int8_t>(qs[j])) * d;
}

// Nibbles are indices into the code book, not numbers, so code 0 gives -127 times the scale.
void dq_iq4_nl(const uint8_t* b, float* y) {
    const float d = load_f16(b);
    uint8_t q[32];
    nibbles(b + 2, q);
    for (int j = 0; j < 32; ++j) y[j] = d * static_cast<float>(kIq4NlValues[q[j]]);
}

// The first byte is an exponent, not an f16, so the codes start at byte 1. With exponent 127 the
// scale is 1 and code 7 decodes to 6.
void dq_mxfp4(const uint8_t* b, float* y) {
    const float s = mxfp4_scale(b[0]);
    uint8_t q[32];
    nibbles(b + 1, q);
    for (int j = 0; j < 32; ++j) y[j] = kMxfp4Values[q[j]] * s;
}

// Layout: 16 scale bytes, 64 code bytes, then the f16 scale and min multipliers. Each code byte
// holds four elements that lie 32 apart, and each run of 16 elements has its own scale byte.
void dq_q2_k(const uint8_t* b, float* y) {
    const uint8_t* scales = b;
    const uint8_t* qs = b + 16;
    const float D = load_f16(b + 80), M = load_f16(b + 82);
    for (int h = 0; h < 2; ++h)
        for (int j = 0; j < 4; ++j)
            for (int l = 0; l < 32; ++l) {
                const int q = (qs[32 * h + l] >> (2 * j)) & 3;
                // The index equals the output position divided by 16. For h = 1, j = 2, l = 20 the
                // output is y[212] and the scale byte is 8 + 4 + 1 = 13. The low nibble scales the
                // code and the high nibble sets the min that is subtracted.
                const uint8_t sc = scales[8 * h + 2 * j + (l >= 16 ? 1 : 0)];
                y[128 * h + 32 * j + l] =
                    (D * static_cast<float>(sc & 15)) * static_cast<float>(q) - (M * static_cast<float>(sc >> 4));
            }
}

// Layout: 32 bytes of high bits, 64 bytes of low bit pairs, 12 packed scale bytes and the f16
// multiplier.
void dq_q3_k(const uint8_t* b, float* y) {
    const uint8_t* hmask = b;
    const uint8_t* qs = b + 32;
    uint8_t sc[16];
    q3_k_scales(b + 96, sc);
    const float D = load_f16(b + 108);
    for (int h = 0; h < 2; ++h)
        for (int j = 0; j < 4; ++j)
            for (int l = 0; l < 32; ++l) {
                int q = (qs[32 * h + l] >> (2 * j)) & 3;
                // A set mask bit keeps the code at 0 to 3, and a clear one moves it to -4 to -1.
                // One mask byte serves eight elements 32 apart, with bit 4h + j choosing among
                // them.
                if (!((hmask[l] >> (4 * h + j)) & 1)) q -= 4;
                const int s = sc[8 * h + 2 * j + (l >= 16 ? 1 : 0)] - 32;
                // The scale product is rounded before the code is multiplied in; regrouping the
                // factors could change the last bit of the result.
                y[128 * h + 32 * j + l] = (D * static_cast<float>(s)) * static_cast<float>(q);
            }
}

// Each pass decodes 64 elements from 32 bytes, low nibbles first and high nibbles 32 places later,
// each half with its own scale and min. For p = 1, l = 5, byte 37 of the codes feeds y[69] and
// y[101].
void dq_q4_k(const uint8_t* b, float* y) {
    const float D = load_f16(b), M = load_f16(b + 2);
    const uint8_t* qs = b + 16;
    for (int p = 0; p < 4; ++p) {
        const ScaleMin lo = k_scale_min(b + 4, 2 * p), hi = k_scale_min(b + 4, 2 * p + 1);
        const float d1 = D * lo.scale, m1 = M * lo.min, d2 = D * hi.scale, m2 = M * hi.min;
        for (int l = 0; l < 32; ++l) {
            y[64 * p + l] = d1 * static_cast<float>(qs[32 * p + l] & 15) - m1;
            y[64 * p + 32 + l] = d2 * static_cast<float>(qs[32 * p + l] >> 4) - m2;
        }
    }
}

void dq_q5_k(const uint8_t* b, float* y) {
    const float D = load_f16(b), M = load_f16(b + 2);
    const uint8_t* qh = b + 16;
    const uint8_t* qs = b + 48;
    for (int p = 0; p < 4; ++p) {
        const ScaleMin lo = k_scale_min(b + 4, 2 * p), hi = k_scale_min(b + 4, 2 * p + 1);
        const float d1 = D * lo.scale, m1 = M * lo.min, d2 = D * hi.scale, m2 = M * hi.min;
        for (int l = 0; l < 32; ++l) {
            // The same 32 high-bit bytes serve all four passes. Pass p takes bit 2p for the
            // low-nibble element and bit 2p + 1 for the high-nibble one.
            const int ql = (qs[32 * p + l] & 15) | (((qh[l] >> (2 * p)) & 1) << 4);
            const int qhi = (qs[32 * p + l] >> 4) | (((qh[l] >> (2 * p + 1)) & 1) << 4);
            y[64 * p + l] = d1 * static_cast<float>(ql) - m1;
            y[64 * p + 32 + l] = d2 * static_cast<float>(qhi) - m2;
        }
    }
}

// Layout: 128 bytes of low nibbles, 64 bytes of high bit pairs, 16 signed scales and the f16
// multiplier. One high byte completes four codes that lie 32 elements apart.
void dq_q6_k(const uint8_t* b, float* y) {
    const float D = load_f16(b + 208);
    for (int h = 0; h < 2; ++h) {
        const uint8_t* L = b + 64 * h;
        const uint8_t* H = b + 128 + 32 * h;
        const int8_t* S = reinterpret_cast<const int8_t*>(b + 192 + 8 * h);
        for (int l = 0; l < 32; ++l) {
            const int i = l / 16;
            // Six bits biased by 32 give -32 to 31: nibble 5 with high pair 2 makes 37, which
            // decodes to 5.
            const int q0 = ((L[l] & 15) | ((H[l] & 3) << 4)) - 32;
            const int q1 = ((L[l + 32] & 15) | (((H[l] >> 2) & 3) << 4)) - 32;
            const int q2 = ((L[l] >> 4) | (((H[l] >> 4) & 3) << 4)) - 32;
            const int q3 = ((L[l + 32] >> 4) | (((H[l] >> 6) & 3) << 4)) - 32;
            y[128 * h + l] = (D * static_cast<float>(S[i])) * static_cast<float>(q0);
            y[128 * h + 32 + l] = (D * static_cast<float>(S[i + 2])) * static_cast<float>(q1);
            y[128 * h + 64 + l] = (D * static_cast<float>(S[i + 4])) * static_cast<float>(q2);
            y[128 * h + 96 + l] = (D * static_cast<float>(S[i + 6])) * static_cast<float>(q3);
        }
    }
}

// The scale is a full f32, so the codes start at byte 4. The 32 bytes after the 256 codes are not
// needed for conversion and are not read.
void dq_q8_k(const uint8_t* b, float* y) {
    const float d = load_f32(b);
    for (int j = 0; j < 256; ++j) y[j] = d * static_cast<float>(static_cast<int8_t>(b[4 + j]));
}

void dq_iq4_xs(const uint8_t* b, float* y) {
    const float D = load_f16(b);
    const uint16_t scales_h = load_u16(b + 2);
    const uint8_t* scales_l = b + 4;
    const uint8_t* qs = b + 8;
    for (int s = 0; s < 8; ++s) {
        // The 6-bit scale is biased by 32, so it can be negative and flip the signs of the code
        // book values for its 32 elements.
        const float dl = D * static_cast<float>(iq4_xs_scale(scales_h, scales_l, s) - 32);
        for (int j = 0; j < 16; ++j) {
            y[32 * s + j] = dl * static_cast<float>(kIq4NlValues[qs[16 * s + j] & 15]);
            y[32 * s + 16 + j] = dl * static_cast<float>(kIq4NlValues[qs[16 * s + j] >> 4]);
        }
    }
}

using BlockFn = void (*)(const uint8_t*, float*);

void dq_q8_0(const uint8_t* b, float* y) { dq_q8(b, b + 2, y); }
void dq_q8_1(const uint8_t* b, float* y) { dq_q8(b, b + 4, y); }

// Covers only the block types. The null result for others is not checked by dequantize_row, so a
// type added to is_dequantisable needs a converter here or its own case there.
BlockFn block_converter(GgmlType type) {
    switch (type) {
        case GgmlType::Q4_0: return dq_q4_0;
        case GgmlType::Q4_1: return dq_q4_1;
        case GgmlType::Q5_0: return dq_q5_0;
        case GgmlType::Q5_1: return dq_q5_1;
        case GgmlType::Q8_0: return dq_q8_0;
        case GgmlType::Q8_1: return dq_q8_1;
        case GgmlType::Q2_K: return dq_q2_k;
        case GgmlType::Q3_K: return dq_q3_k;
        case GgmlType::Q4_K: return dq_q4_k;
        case GgmlType::Q5_K: return dq_q5_k;
        case GgmlType::Q6_K: return dq_q6_k;
        case GgmlType::Q8_K: return dq_q8_k;
        case GgmlType::IQ4_NL: return dq_iq4_nl;
        case GgmlType::IQ4_XS: return dq_iq4_xs;
        case GgmlType::MXFP4: return dq_mxfp4;
        default: return nullptr;
    }
}

}  // namespace

bool is_dequantisable(GgmlType type) {
    switch (type) {
        case GgmlType::F32: case GgmlType::F16: case GgmlType::Q4_0: case GgmlType::Q4_1:
        case GgmlType::Q5_0: case GgmlType::Q5_1: case GgmlType::Q8_0: case GgmlType::Q8_1:
        case GgmlType::Q2_K: case GgmlType::Q3_K: case GgmlType::Q4_K: case GgmlType::Q5_K:
        case GgmlType::Q6_K: case GgmlType::Q8_K: case GgmlType::IQ4_NL: case GgmlType::IQ4_XS:
        case GgmlType::I8: case GgmlType::I16: case GgmlType::I32: case GgmlType::F64:
        case GgmlType::BF16: case GgmlType::MXFP4:
            return true;
        default:
            return false;
    }
}

// A Q4_0 row of 64 elements is 2 blocks of 18 bytes, so 36; with 40 elements the error reports 32
// expected and 40 actual.
std::expected<uint64_t, ComputeError> row_byte_size(GgmlType type, uint64_t n) {
    if (!is_dequantisable(type)) return std::unexpected(ComputeError::unsupported_quant_type(type));
    const uint64_t block = ggml_block_size(type);
    if (n == 0 || n % block != 0) return std::unexpected(ComputeError::dimension_mismatch(kRowByteSizeContext, block, n));
    // Only an F64 or I32 row of more than 2^61 elements could wrap; refuse rather than wrap.
    const uint64_t blocks = n / block, bytes = ggml_block_bytes(type);
    // Dividing the limit tests for overflow without performing the multiplication. In this case
    // the reported count is a whole number of blocks but too large to size.
    if (blocks > UINT64_MAX / bytes)
        return std::unexpected(ComputeError::dimension_mismatch(kRowByteSizeContext, block, n));
    return blocks * bytes;
}

std::expected<void, ComputeError> dequantize_row(std::span<const uint8_t> bytes, GgmlType type, std::span<float> out) {
    auto expected = row_byte_size(type, out.size());
    if (!expected) return std::unexpected(expected.error());
    // The size must match exactly, so a longer buffer is refused too. All checks come before the
    // first write, and the loops below rely on them instead of testing bounds.
    if (bytes.size() != *expected)
        return std::unexpected(ComputeError::invalid_buffer_size("dequantize_row", *expected, bytes.size()));

    const uint8_t* p = bytes.data();
    float* y = out.data();
    const size_t n = out.size();
    switch (type) {
        case GgmlType::F32:
            std::memcpy(y, p, n * 4);  // keeps NaN payloads
            return {};
        case GgmlType::F16:
            for (size_t i = 0; i < n; ++i) y[i] = f16_to_f32(load_u16(p + 2 * i));
            return {};
        case GgmlType::BF16:
            for (size_t i = 0; i < n; ++i) y[i] = bf16_to_f32(load_u16(p + 2 * i));
            return {};
        case GgmlType::F64:
            for (size_t i = 0; i < n; ++i) {
                double v;
                std::memcpy(&v, p + 8 * i, 8);
                y[i] = static_cast<float>(v);
            }
            return {};
        case GgmlType::I8:
            for (size_t i = 0; i < n; ++i) y[i] = static_cast<float>(static_cast<int8_t>(p[i]));
            return {};
        case GgmlType::I16:
            // The cast to int16_t comes before the float conversion, so bits 0xFFFF give -1 and
            // not 65535.
            for (size_t i = 0; i < n; ++i) y[i] = static_cast<float>(static_cast<int16_t>(load_u16(p + 2 * i)));
            return {};
        case GgmlType::I32:
            // Integers beyond 2^24 in magnitude may be rounded, since f32 has 24 significant bits;
            // the I8 and I16 conversions are exact.
            for (size_t i = 0; i < n; ++i) y[i] = static_cast<float>(static_cast<int32_t>(load_u32(p + 4 * i)));
            return {};
        default:
            break;
    }
    const BlockFn fn = block_converter(type);
    const size_t block = ggml_block_size(type), block_bytes = ggml_block_bytes(type);
    // The division is exact because row_byte_size accepted the count. Input and output advance by
    // different steps: for Q6_K, block 1 reads from byte 210 and writes from y[256].
    for (size_t b = 0; b < n / block; ++b) fn(p + b * block_bytes, y + b * block);
    return {};
}

}  // namespace halvoren
