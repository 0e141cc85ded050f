// Scalar kernels. Sections: float rows; 32-value block types; K-quant super-blocks;
// integer activation kernels. Each block is first decoded into its integer (or table)
// codes w, which are exact in f32, then summed in the type's fixed order.
#include "engine/compute/kernels/kernels_scalar.h"

#include "engine/compute/kernels/block_formats.h"

namespace halvoren {

using namespace blocks;

namespace {

// Dot product of w(0..n-1) with x, where w is a callable that returns the float at an index, so
// f32, f16 and bf16 rows share one summation order. Float addition is not associative, so
// regrouping these sums can change the low bits of the result. An empty row gives 0.
template <typename Load>
float four_lane_dot(const Load& w, const float* x, size_t n) {
    if (n < 4) {
        float s = 0.0f;
        for (size_t i = 0; i < n; ++i) s = s + w(i) * x[i];
        return s;
    }
    float s0 = 0.0f, s1 = 0.0f, s2 = 0.0f, s3 = 0.0f;
    // i is shared by both loops: the tail starts at the first position the lanes did not take.
    size_t i = 0;
    for (; i + 4 <= n; i += 4) {
        s0 = s0 + w(i) * x[i];
        s1 = s1 + w(i + 1) * x[i + 1];
        s2 = s2 + w(i + 2) * x[i + 2];
        s3 = s3 + w(i + 3) * x[i + 3];
    }
    // The lanes are joined in pairs before the tail, whose terms then go one by one onto the
    // joined sum. For n = 6, positions 0..3 fill the lanes once, then 4 and 5 are added in turn.
    float s = (s0 + s1) + (s2 + s3);
    for (; i < n; ++i) s = s + w(i) * x[i];
    return s;
}

// Codes of the nibble-packed 32-value formats: low nibbles are positions 0..15.
void nibble_codes(const uint8_t* qs, int w[32]) {
    for (int j = 0; j < 16; ++j) {
        w[j] = qs[j] & 15;
        w[j + 16] = qs[j] >> 4;
    }
}

// L over positions 0..15, H over 16..31, block value (L + H).
float split_halves(const float* wf, const float* x) {
    float L = 0.0f, H = 0.0f;
    for (int j = 0; j < 16; ++j) L = L + wf[j] * x[j];
    for (int j = 0; j < 16; ++j) H = H + wf[j + 16] * x[j + 16];
    return L + H;
}

// Q4_1 / Q5_1 order: paired terms, then d·A + m·X.
float offset_block(const int w[32], const float* x, float d, float m) {
    float A = 0.0f, X = 0.0f;
    for (int j = 0; j < 16; ++j) {
        A = A + (static_cast<float>(w[j]) * x[j] + static_cast<float>(w[j + 16]) * x[j + 16]);
        X = X + (x[j] + x[j + 16]);
    }
    return d * A + m * X;
}

// Q4_K / Q5_K: one chunk of 64 positions (sub-blocks 2c, 2c + 1).
float k_chunk(const int w[64], const float* x, float d, float dmin, ScaleMin a, ScaleMin b) {
    float A = 0.0f, B = 0.0f, XA = 0.0f, XB = 0.0f;
    for (int j = 0; j < 32; ++j) {
        A = A + static_cast<float>(w[j]) * x[j];
        B = B + static_cast<float>(w[32 + j]) * x[32 + j];
        XA = XA + x[j];
        XB = XB + x[32 + j];
    }
    const float vA = (d * static_cast<float>(a.scale)) * A - (dmin * static_cast<float>(a.min)) * XA;
    const float vB = (d * static_cast<float>(b.scale)) * B - (dmin * static_cast<float>(b.min)) * XB;
    return vA + vB;
}

// Both sub16 helpers cover one 16-value sub-block in a single running sum. Callers offset w and x
// by the same 16 * s.
float sub16_products(const int* w, const float* x) {
    float A = 0.0f;
    for (int j = 0; j < 16; ++j) A = A + static_cast<float>(w[j]) * x[j];
    return A;
}
float sub16_sum(const float* x) {
    float X = 0.0f;
    for (int j = 0; j < 16; ++j) X = X + x[j];
    return X;
}

}  // namespace

// ---- float rows -------------------------------------------------------------------------

float dot_f32_scalar(const float* a, const float* b, size_t m) {
    return four_lane_dot([a](size_t i) { return a[i]; }, b, m);
}

// The row is addressed in bytes, two per value, hence 2 * i; each value is widened to f32 before
// its product.
float dot_f16_scalar(const uint8_t* row, const float* x, size_t n) {
    return four_lane_dot([row](size_t i) { return load_f16(row + 2 * i); }, x, n);
}

float dot_bf16_scalar(const uint8_t* row, const float* x, size_t n) {
    return four_lane_dot([row](size_t i) { return bf16_to_f32(load_u16(row + 2 * i)); }, x, n);
}

// ---- 32-value block types ---------------------------------------------------------------

float dot_q4_0_scalar(const uint8_t* row, size_t blocks, const float* x) {
    float R = 0.0f;
    for (size_t b = 0; b < blocks; ++b, row += kQ4_0Bytes, x += 32) {
        int w[32];
        float wf[32];
        nibble_codes(row + 2, w);
        // Subtracting 8 centres the code: 0..15 becomes -8..7.
        for (int j = 0; j < 32; ++j) wf[j] = static_cast<float>(w[j] - 8);
        R = R + split_halves(wf, x) * load_f16(row);
    }
    return R;
}

float dot_q5_0_scalar(const uint8_t* row, size_t blocks, const float* x) {
    float R = 0.0f;
    for (size_t b = 0; b < blocks; ++b, row += kQ5_0Bytes, x += 32) {
        // Bit j of this word is the fifth bit of position j, counted in decoded order and not in
        // byte order.
        const uint32_t qh = load_u32(row + 2);
        int w[32];
        float wf[32];
        nibble_codes(row + 6, w);
        // The shift binds tighter than the OR, so the high bit lands at 16 before the merge.
        // Nibble 3 with its bit set gives 19 - 16 = 3; with it clear, 3 - 16 = -13.
        for (int j = 0; j < 32; ++j) wf[j] = static_cast<float>((w[j] | static_cast<int>((qh >> j) & 1u) << 4) - 16);
        R = R + split_halves(wf, x) * load_f16(row);
    }
    return R;
}

float dot_iq4_nl_scalar(const uint8_t* row, size_t blocks, const float* x) {
    float R = 0.0f;
    for (size_t b = 0; b < blocks; ++b, row += kIq4NlBytes, x += 32) {
        int w[32];
        float wf[32];
        nibble_codes(row + 2, w);
        // The nibble is an index into a 16-level table, so the levels need not be evenly spaced
        // and no centring is applied.
        for (int j = 0; j < 32; ++j) wf[j] = static_cast<float>(kIq4NlValues[w[j]]);
        R = R + split_halves(wf, x) * load_f16(row);
    }
    return R;
}

float dot_mxfp4_scalar(const uint8_t* row, size_t blocks, const float* x) {
    float R = 0.0f;
    for (size_t b = 0; b < blocks; ++b, row += kMxfp4Bytes, x += 32) {
        int w[32];
        float wf[32];
        // The scale here is a single byte, so the nibbles start at offset 1 and mxfp4_scale turns
        // that byte into a float.
        nibble_codes(row + 1, w);
        for (int j = 0; j < 32; ++j) wf[j] = kMxfp4Values[w[j]];
        R = R + split_halves(wf, x) * mxfp4_scale(row[0]);
    }
    return R;
}

float dot_q4_1_scalar(const uint8_t* row, size_t blocks, const float* x) {
    float R = 0.0f;
    for (size_t b = 0; b < blocks; ++b, row += kQ4_1Bytes, x += 32) {
        int w[32];
        nibble_codes(row + 4, w);
        // Codes stay unsigned at 0..15; the second f16, at offset 2, supplies the offset.
        R = R + offset_block(w, x, load_f16(row), load_f16(row + 2));
    }
    return R;
}

float dot_q5_1_scalar(const uint8_t* row, size_t blocks, const float* x) {
    float R = 0.0f;
    for (size_t b = 0; b < blocks; ++b, row += kQ5_1Bytes, x += 32) {
        const uint32_t qh = load_u32(row + 4);
        int w[32];
        nibble_codes(row + 8, w);
        // The fifth bit widens codes to 0..31. They are not centred as in Q5_0, since m carries
        // the offset. The header is d, m, then the 4-byte bit word, which puts the nibbles at
        // offset 8.
        for (int j = 0; j < 32; ++j) w[j] |= static_cast<int>((qh >> j) & 1u) << 4;
        R = R + offset_block(w, x, load_f16(row), load_f16(row + 2));
    }
    return R;
}

float dot_q8_0_scalar(const uint8_t* row, size_t blocks, const float* x) {
    float R = 0.0f;
    for (size_t b = 0; b < blocks; ++b, row += kQ8_0Bytes, x += 32) {
        const int8_t* qs = reinterpret_cast<const int8_t*>(row + 2);
        // Four running sums, position j + r going to lane r, so a lane takes every fourth value.
        // This differs from the two halves of the nibble types and must stay in this order to keep
        // the same bits.
        float s[4] = {0.0f, 0.0f, 0.0f, 0.0f};
        for (int j = 0; j < 32; j += 4)
            for (int r = 0; r < 4; ++r) s[r] = s[r] + static_cast<float>(qs[j + r]) * x[j + r];
        R = R + ((s[0] + s[1]) + (s[2] + s[3])) * load_f16(row);
    }
    return R;
}

float dot_q8_1_scalar(const uint8_t* row, size_t blocks, const float* x) {
    float R = 0.0f;
    for (size_t b = 0; b < blocks; ++b, row += kQ8_1Bytes, x += 32) {
        // Codes start after a 4-byte header, of which this kernel reads the first two bytes, the
        // scale.
        const int8_t* qs = reinterpret_cast<const int8_t*>(row + 4);
        // One running sum over 32 positions, with no lanes as in Q8_0.
        float s = 0.0f;
        for (int j = 0; j < 32; ++j) s = s + static_cast<float>(qs[j]) * x[j];
        R = R + load_f16(row) * s;
    }
    return R;
}

// ---- K-quant super-blocks ---------------------------------------------------------------

float dot_q2_k_scalar(const uint8_t* row, size_t blocks, const float* x) {
    float R = 0.0f;
    for (size_t b = 0; b < blocks; ++b, row += kQ2_KBytes, x += 256) {
        const uint8_t* scales = row;
        const uint8_t* qs = row + 16;
        const float d = load_f16(row + 80), dmin = load_f16(row + 82);
        int w[256];
        // A byte holds four 2-bit codes whose positions are 32 apart, lowest bits first. With
        // qs[0] = 0xE4, w[0], w[32], w[64] and w[96] become 0, 1, 2 and 3.
        for (int h = 0; h < 2; ++h)
            for (int j = 0; j < 4; ++j)
                for (int l = 0; l < 32; ++l) w[128 * h + 32 * j + l] = (qs[32 * h + l] >> (2 * j)) & 3;
        // Sixteen sub-blocks of 16 are taken in pairs, and a pair is summed before it joins R.
        // Adding v[0] and v[1] to R separately could round differently.
        for (int p = 0; p < 8; ++p) {
            float v[2];
            for (int k = 0; k < 2; ++k) {
                const int s = 2 * p + k;
                const float A = sub16_products(w + 16 * s, x + 16 * s);
                const float X = sub16_sum(x + 16 * s);
                // The low nibble of the scale byte multiplies d and the high nibble multiplies
                // dmin. Codes are unsigned, so the subtracted term is what makes negative weights
                // possible.
                v[k] = A * (static_cast<float>(scales[s] & 15) * d) - X * (static_cast<float>(scales[s] >> 4) * dmin);
            }
            R = R + (v[0] + v[1]);
        }
    }
    return R;
}

float dot_q3_k_scalar(const uint8_t* row, size_t blocks, const float* x) {
    float R = 0.0f;
    for (size_t b = 0; b < blocks; ++b, row += kQ3_KBytes, x += 256) {
        const uint8_t* hmask = row;
        const uint8_t* qs = row + 32;
        uint8_t sc[16];
        // Unpacks the 12 packed bytes at offset 96 into 16 sub-block scales, which the code below
        // centres by subtracting 32.
        q3_k_scales(row + 96, sc);
        const float d = load_f16(row + 108);
        int w[256];
        for (int h = 0; h < 2; ++h)
            for (int j = 0; j < 4; ++j)
                for (int l = 0; l < 32; ++l) {
                    int q = (qs[32 * h + l] >> (2 * j)) & 3;
                    // The third bit is stored apart, in hmask, and a clear bit means minus 4,
                    // giving -4..3. Low bits 2 yield 2 with the bit set and -2 without. For h = 1,
                    // j = 2, l = 5 (position 197), the low bits are bits 4 and 5 of qs[37], and
                    // the third is bit 6 of hmask[5].
                    if (!((hmask[l] >> (4 * h + j)) & 1)) q -= 4;
                    w[128 * h + 32 * j + l] = q;
                }
        for (int p = 0; p < 8; ++p) {
            float v[2];
            for (int k = 0; k < 2; ++k) {
                const int s = 2 * p + k;
                // sc[s] is promoted to int before the subtraction, so a scale below 32 turns
                // negative instead of wrapping.
                v[k] = sub16_products(w + 16 * s, x + 16 * s) * (static_cast<float>(sc[s] - 32) * d);
            }
            R = R + (v[0] + v[1]);
        }
    }
    return R;
}

float dot_q4_k_scalar(const uint8_t* row, size_t blocks, const float* x) {
    float R = 0.0f;
    for (size_t b = 0; b < blocks; ++b, row += kQ4_KBytes, x += 256) {
        const float d = load_f16(row), dmin = load_f16(row + 2);
        const uint8_t* qs = row + 16;
        for (int c = 0; c < 4; ++c) {
            int w[64];
            // Low nibbles of 32 bytes fill the first half of the chunk and high nibbles the
            // second. The stride is 32, not the 16 of nibble_codes, so that helper does not fit
            // here.
            for (int l = 0; l < 32; ++l) {
                w[l] = qs[32 * c + l] & 15;
                w[32 + l] = qs[32 * c + l] >> 4;
            }
            // R grows once per chunk, four times per block. Sub-blocks 2c and 2c + 1 match the two
            // halves of w.
            R = R + k_chunk(w, x + 64 * c, d, dmin, k_scale_min(row + 4, 2 * c), k_scale_min(row + 4, 2 * c + 1));
        }
    }
    return R;
}

float dot_q5_k_scalar(const uint8_t* row, size_t blocks, const float* x) {
    float R = 0.0f;
    for (size_t b = 0; b < blocks; ++b, row += kQ5_KBytes, x += 256) {
        const float d = load_f16(row), dmin = load_f16(row + 2);
        const uint8_t* qh = row + 16;
        const uint8_t* qs = row + 48;
        for (int c = 0; c < 4; ++c) {
            int w[64];
            for (int l = 0; l < 32; ++l) {
                // The 32 bytes of qh serve all four chunks: chunk c takes bits 2c and 2c + 1 of
                // qh[l], so the last chunk uses bits 6 and 7.
                w[l] = (qs[32 * c + l] & 15) | (((qh[l] >> (2 * c)) & 1) << 4);
                w[32 + l] = (qs[32 * c + l] >> 4) | (((qh[l] >> (2 * c + 1)) & 1) << 4);
            }
            R = R + k_chunk(w, x + 64 * c, d, dmin, k_scale_min(row + 4, 2 * c), k_scale_min(row + 4, 2 * c + 1));
        }
    }
    return R;
}

float dot_q6_k_scalar(const uint8_t* row, size_t blocks, const float* x) {
    float R = 0.0f;
    for (size_t b = 0; b < blocks; ++b, row += kQ6_KBytes, x += 256) {
        // Sixteen signed sub-block scales sit after 128 bytes of low nibbles and 64 bytes of high
        // bits; the f16 block scale follows them at 208.
        const int8_t* sc = reinterpret_cast<const int8_t*>(row + 192);
        float E = 0.0f;
        for (int h = 0; h < 2; ++h) {
            const uint8_t* L = row + 64 * h;
            const uint8_t* H = row + 128 + 32 * h;
            for (int u = 0; u < 32; ++u) {
                // One byte H[u] holds the top two bits of four codes 32 positions apart, so they
                // are decoded together. Subtracting 32 maps 0..63 to -32..31.
                const int w[4] = {
                    ((L[u] & 15) | ((H[u] & 3) << 4)) - 32,
                    ((L[u + 32] & 15) | (((H[u] >> 2) & 3) << 4)) - 32,
                    ((L[u] >> 4) | (((H[u] >> 4) & 3) << 4)) - 32,
                    ((L[u + 32] >> 4) | (((H[u] >> 6) & 3) << 4)) - 32,
                };
                float z[4];
                for (int q = 0; q < 4; ++q) {
                    const int pos = 128 * h + 32 * q + u;
                    // Code times sub-block scale is at most 32 * 128 = 4096 in magnitude, hence
                    // exact in f32; rounding starts with the product by x. For h = 1, q = 2, u =
                    // 20, pos is 212 and the scale is sc[13].
                    z[q] = (static_cast<float>(w[q]) * static_cast<float>(sc[pos / 16])) * x[pos];
                }
                // The four terms are joined before they reach E, so the sum runs across sub-blocks
                // by u. That is why the scales go inside the sum and only d is applied at the end.
                E = E + (((z[0] + z[1]) + z[2]) + z[3]);
            }
        }
        R = R + E * load_f16(row + 208);
    }
    return R;
}

float dot_q8_k_scalar(const uint8_t* row, size_t blocks, const float* x) {
    float R = 0.0f;
    for (size_t b = 0; b < blocks; ++b, row += kQ8_KBytes, x += 256) {
        const int8_t* qs = reinterpret_cast<const int8_t*>(row + 4);
        float s = 0.0f;
        for (int j = 0; j < 256; ++j) s = s + static_cast<float>(qs[j]) * x[j];
        // The block scale is a full f32 in the first four bytes, unlike the f16 scales of the
        // other block types.
        R = R + load_f32(row) * s;
    }
    return R;
}

float dot_iq4_xs_scalar(const uint8_t* row, size_t blocks, const float* x) {
    float R = 0.0f;
    for (size_t b = 0; b < blocks; ++b, row += kIq4XsBytes, x += 256) {
        const float d = load_f16(row);
        const uint16_t scales_h = load_u16(row + 2);
        for (int s = 0; s < 8; ++s) {
            // Eight sub-blocks of 32 values, 16 bytes each, follow an 8-byte header. Within one,
            // the nibble layout is that of nibble_codes.
            const uint8_t* qs = row + 8 + 16 * s;
            float wf[32];
            for (int j = 0; j < 16; ++j) {
                wf[j] = static_cast<float>(kIq4NlValues[qs[j] & 15]);
                wf[j + 16] = static_cast<float>(kIq4NlValues[qs[j] >> 4]);
            }
            // Each sub-block scale is assembled from scales_h and the bytes at row + 4, then
            // centred by 32, so it can be negative or zero.
            const float scale = static_cast<float>(iq4_xs_scale(scales_h, row + 4, s) - 32) * d;
            R = R + split_halves(wf, x + 32 * s) * scale;
        }
    }
    return R;
}

// ---- integer activation kernels ---------------------------------------------------------

namespace {

// Shared loop for rows whose blocks begin with an f16 scale, against activations quantized in
// blocks of 32 with one float scale each. The codes callable must write all 32 entries of w, since
// w starts uninitialized.
template <typename Codes>
float q8_blocks(const uint8_t* row, size_t blocks, size_t block_bytes, const float* scales, const int8_t* quants,
                const Codes& codes) {
    float R = 0.0f;
    for (size_t b = 0; b < blocks; ++b, row += block_bytes, quants += 32) {
        int w[32];
        codes(row, w);
        int32_t I = 0;
        // The sum is exact in integers, so its order does not matter, unlike in the float kernels.
        // For two int8 operands it is at most 32 * 128 * 128 = 524288, which fits int32 and
        // converts to f32 exactly.
        for (int p = 0; p < 32; ++p) I += w[p] * quants[p];
        // The two scales are multiplied first, then applied to the integer sum; another grouping
        // could round differently.
        const float D = load_f16(row) * scales[b];
        R = R + static_cast<float>(I) * D;
    }
    return R;
}

}  // namespace

float dot_q4_0_q8_scalar(const uint8_t* row, size_t blocks, const float* scales, const int8_t* quants) {
    return q8_blocks(row, blocks, kQ4_0Bytes, scales, quants, [](const uint8_t* blk, int w[32]) {
        nibble_codes(blk + 2, w);
        for (int j = 0; j < 32; ++j) w[j] -= 8;
    });
}

float dot_q8_0_q8_scalar(const uint8_t* row, size_t blocks, const float* scales, const int8_t* quants) {
    return q8_blocks(row, blocks, kQ8_0Bytes, scales, quants, [](const uint8_t* blk, int w[32]) {
        // The cast reinterprets the stored byte as signed before it widens to int: 255 becomes -1.
        for (int j = 0; j < 32; ++j) w[j] = static_cast<int8_t>(blk[2 + j]);
    });
}

float dot_iq4_nl_q8_scalar(const uint8_t* row, size_t blocks, const float* scales, const int8_t* quants) {
    return q8_blocks(row, blocks, kIq4NlBytes, scales, quants, [](const uint8_t* blk, int w[32]) {
        nibble_codes(blk + 2, w);
        // Replaced in place: each entry is read as a table index, then overwritten by its level.
        for (int j = 0; j < 32; ++j) w[j] = kIq4NlValues[w[j]];
    });
}

}  // namespace halvoren
