// AVX2 kernels. Sections: float rows; 32-value block types; K-quant super-blocks; integer
// activation kernels; several activations over one row. The helpers they share with the
// several-row kernels are in kernels_avx2_blocks.h.
//
// Every block is decoded in registers into signed byte codes in position order, widened
// 8 at a time to f32 (exact), and multiplied with the activation in the fixed run shape
//   T32 = fma(w0, x0, w1*x1) + fma(w2, x2, w3*x3),   T16 = fma(w0, x0, w1*x1)
// where wi/xi are the 8-lane groups at positions p+8i. Scales are formed in scalar f32
// (one rounding) and broadcast.
#include "engine/compute/kernels/kernels_avx2.h"

#include <immintrin.h>

#include <cstring>

#include "engine/compute/kernels/kernels_avx2_blocks.h"

namespace halvoren {

// ---- float rows -------------------------------------------------------------------------

float dot_f32_avx2(const float* a, const float* b, size_t m) {
    // Two accumulators form independent chains, so one fused multiply-add need not wait for the
    // previous one. The grouping also fixes the rounding: changing the number of lanes or the
    // order of the merge changes the last bits of the result.
    __m256 A = _mm256_setzero_ps(), B = _mm256_setzero_ps();
    size_t i = 0;
    for (; i + 16 <= m; i += 16) {
        A = _mm256_fmadd_ps(_mm256_loadu_ps(a + i), _mm256_loadu_ps(b + i), A);
        B = _mm256_fmadd_ps(_mm256_loadu_ps(a + i + 8), _mm256_loadu_ps(b + i + 8), B);
    }
    A = _mm256_add_ps(A, B);
    // At most one more group of eight can remain, and it goes into the merged accumulator. With m
    // = 27 the loop above covers 16 elements, this step takes 8, and the scalar loop adds the last
    // 3.
    if (i + 8 <= m) {
        A = _mm256_fmadd_ps(_mm256_loadu_ps(a + i), _mm256_loadu_ps(b + i), A);
        i += 8;
    }
    float s = reduce8(A);
    for (; i < m; ++i) s = s + a[i] * b[i];
    return s;
}

// Element i lives at byte 2 * i of the row, so the row pointer needs no 2-byte alignment. There is
// no 8-lane step after the main loop: n = 30 runs one vector pass and leaves 14 elements to the
// scalar loop.
float dot_f16_avx2(const uint8_t* row, const float* x, size_t n) {
    __m256 A = _mm256_setzero_ps(), B = _mm256_setzero_ps();
    size_t i = 0;
    for (; i + 16 <= n; i += 16) {
        const __m256 w0 = _mm256_cvtph_ps(load16(row + 2 * i));
        const __m256 w1 = _mm256_cvtph_ps(load16(row + 2 * i + 16));
        A = _mm256_fmadd_ps(w0, _mm256_loadu_ps(x + i), A);
        B = _mm256_fmadd_ps(w1, _mm256_loadu_ps(x + i + 8), B);
    }
    float s = reduce8(_mm256_add_ps(A, B));
    for (; i < n; ++i) s = s + load_f16(row + 2 * i) * x[i];
    return s;
}

float dot_bf16_avx2(const uint8_t* row, const float* x, size_t n) {
    __m256 A = _mm256_setzero_ps(), B = _mm256_setzero_ps();
    size_t i = 0;
    for (; i + 16 <= n; i += 16) {
        // Each 16-bit value is zero-extended to a 32-bit lane and shifted into the upper half,
        // which already is the f32 bit pattern: 0x3F80 becomes 0x3F800000, or 1.0. No F16C is
        // needed, so this kernel is available with AVX2 and FMA alone.
        const __m256 w0 = _mm256_castsi256_ps(_mm256_slli_epi32(_mm256_cvtepu16_epi32(load16(row + 2 * i)), 16));
        const __m256 w1 = _mm256_castsi256_ps(_mm256_slli_epi32(_mm256_cvtepu16_epi32(load16(row + 2 * i + 16)), 16));
        A = _mm256_fmadd_ps(w0, _mm256_loadu_ps(x + i), A);
        B = _mm256_fmadd_ps(w1, _mm256_loadu_ps(x + i + 8), B);
    }
    float s = reduce8(_mm256_add_ps(A, B));
    for (; i < n; ++i) s = s + bf16_to_f32(load_u16(row + 2 * i)) * x[i];
    return s;
}

// ---- KV cache rows ----------------------------------------------------------------------

void f16_store_row_f16c(const float* src, uint8_t* dst, size_t n) {
    size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        // The rounding mode is given in the instruction, so the thread's current MXCSR rounding
        // setting has no effect. A tie goes to the even neighbour: 1 + 2^-11 lies halfway between
        // two halves and is stored as 1.0.
        const __m128i h = _mm256_cvtps_ph(_mm256_loadu_ps(src + i), _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + 2 * i), h);
    }
    for (; i < n; ++i) {
        // The tail uses the same conversion on a single lane, so an element's stored bits do not
        // depend on whether it falls in a full group of eight. The copy through memcpy keeps an
        // unaligned destination valid.
        const __m128i h = _mm_cvtps_ph(_mm_set_ss(src[i]), _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
        const uint16_t bits = static_cast<uint16_t>(_mm_extract_epi16(h, 0));
        std::memcpy(dst + 2 * i, &bits, 2);
    }
}

void f16_add_scaled_row_f16c(float* out, const uint8_t* v, float w, size_t n) {
    const __m256 ws = _mm256_set1_ps(w);
    size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        const __m256 a = _mm256_cvtph_ps(load16(v + 2 * i));
        // Written as a multiply followed by an add, the same two steps as the tail loop. A fused
        // operation rounds once instead of twice and could differ from the portable loop in the
        // last bit.
        _mm256_storeu_ps(out + i, _mm256_add_ps(_mm256_loadu_ps(out + i), _mm256_mul_ps(a, ws)));
    }
    for (; i < n; ++i) out[i] = out[i] + load_f16(v + 2 * i) * w;
}

// ---- 32-value block types ---------------------------------------------------------------

namespace {

// A block is a 2-byte half scale followed by 16 bytes of nibbles. Byte i holds position i in its
// low nibble and position 16 + i in its high one, each stored with an offset of 8. A first data
// byte of 0xA3 therefore gives 3 - 8 = -5 at position 0 and 10 - 8 = 2 at position 16. kF16c only
// selects how the scale is converted; the arithmetic is shared by both variants.
template <bool kF16c>
inline float q4_0_row(const uint8_t* row, size_t blocks, const float* x) {
    __m256 acc = _mm256_setzero_ps();
    const __m256 eight = _mm256_set1_ps(8.0f);
    for (size_t b = 0; b < blocks; ++b, row += kQ4_0Bytes, x += 32) {
        prefetch_block(row, kQ4_0Bytes);
        const __m256i r0 = u8x8(row + 2), r1 = u8x8(row + 10);  // positions 0..7 | 16..23, 8..15 | 24..31
        const __m256 t = t32(_mm256_sub_ps(lo_nib(r0), eight), _mm256_sub_ps(lo_nib(r1), eight),
                             _mm256_sub_ps(hi_nib(r0), eight), _mm256_sub_ps(hi_nib(r1), eight), x);
        // The scale is applied once to the eight partial sums of the block, and the lanes are
        // added together only after the last block. With zero blocks the accumulator is still
        // zero, so the result is 0.
        acc = _mm256_fmadd_ps(t, half_scale8<kF16c>(row), acc);
    }
    return reduce8(acc);
}

// The 32 codes after the 2-byte scale are plain signed bytes in position order, so no offset is
// removed: 0xFF is -1.
template <bool kF16c>
inline float q8_0_row(const uint8_t* row, size_t blocks, const float* x) {
    __m256 acc = _mm256_setzero_ps();
    for (size_t b = 0; b < blocks; ++b, row += kQ8_0Bytes, x += 32) {
        prefetch_block(row, kQ8_0Bytes);
        const uint8_t* q = row + 2;
        const __m256 t = t32(i8x8(q), i8x8(q + 8), i8x8(q + 16), i8x8(q + 24), x);
        acc = _mm256_fmadd_ps(t, half_scale8<kF16c>(row), acc);
    }
    return reduce8(acc);
}

}  // namespace

float dot_q4_0_avx2(const uint8_t* row, size_t blocks, const float* x) { return q4_0_row<false>(row, blocks, x); }
float dot_q4_0_f16c(const uint8_t* row, size_t blocks, const float* x) { return q4_0_row<true>(row, blocks, x); }

float dot_q4_1_avx2(const uint8_t* row, size_t blocks, const float* x) {
    __m256 acc = _mm256_setzero_ps();
    for (size_t b = 0; b < blocks; ++b, row += kQ4_1Bytes, x += 32) {
        prefetch_block(row, kQ4_1Bytes);
        const __m256i r0 = u8x8(row + 4), r1 = u8x8(row + 12);
        const __m256 t = t32(lo_nib(r0), lo_nib(r1), hi_nib(r0), hi_nib(r1), x);
        acc = _mm256_fmadd_ps(t, _mm256_set1_ps(load_f16(row)), acc);
        acc = _mm256_fmadd_ps(x32(x), _mm256_set1_ps(load_f16(row + 2)), acc);
    }
    return reduce8(acc);
}

float dot_q5_0_avx2(const uint8_t* row, size_t blocks, const float* x) {
    __m256 acc = _mm256_setzero_ps();
    for (size_t b = 0; b < blocks; ++b, row += kQ5_0Bytes, x += 32) {
        prefetch_block(row, kQ5_0Bytes);
        const __m128i v = load16(row + 6);
        const __m256i nib = _mm256_set_m128i(high_nibbles(v), low_nibbles(v));
        // The 32-bit word at offset 2 carries the fifth bit of each code, one bit per position,
        // and becomes 16 or 0 in the matching byte.
        const __m256i fifth = _mm256_and_si256(bit_mask_bytes(load_u32(row + 2)), _mm256_set1_epi8(16));
        // Removing the offset of 16 gives signed codes from -16 to 15. A nibble of 3 with its
        // fifth bit set is 19 - 16 = 3; with the bit clear it is 3 - 16 = -13.
        const __m256i codes = _mm256_sub_epi8(_mm256_or_si256(nib, fifth), _mm256_set1_epi8(16));
        acc = _mm256_fmadd_ps(t32(codes, x), _mm256_set1_ps(load_f16(row)), acc);
    }
    return reduce8(acc);
}

float dot_q8_0_avx2(const uint8_t* row, size_t blocks, const float* x) { return q8_0_row<false>(row, blocks, x); }
float dot_q8_0_f16c(const uint8_t* row, size_t blocks, const float* x) { return q8_0_row<true>(row, blocks, x); }

float dot_q8_1_avx2(const uint8_t* row, size_t blocks, const float* x) {
    __m256 acc = _mm256_setzero_ps();
    for (size_t b = 0; b < blocks; ++b, row += kQ8_1Bytes, x += 32) {
        prefetch_block(row, kQ8_1Bytes);
        // The codes start at offset 4 and the scale is the half at offset 0. The two bytes between
        // them take no part in the product.
        const uint8_t* q = row + 4;
        const __m256 t = t32(i8x8(q), i8x8(q + 8), i8x8(q + 16), i8x8(q + 24), x);
        acc = _mm256_fmadd_ps(t, _mm256_set1_ps(load_f16(row)), acc);
    }
    return reduce8(acc);
}

float dot_iq4_nl_avx2(const uint8_t* row, size_t blocks, const float* x) {
    __m256 acc = _mm256_setzero_ps();
    for (size_t b = 0; b < blocks; ++b, row += kIq4NlBytes, x += 32) {
        prefetch_block(row, kIq4NlBytes);
        const __m128i v = load16(row + 2);
        // Each nibble is an index into a table of signed bytes, not a number itself, so no offset
        // is subtracted. Low nibbles supply positions 0 to 15 and high nibbles 16 to 31.
        const __m256 t = t32(table_lookup(kIq4NlValues, low_nibbles(v)),
                             table_lookup(kIq4NlValues, high_nibbles(v)), x);
        acc = _mm256_fmadd_ps(t, _mm256_set1_ps(load_f16(row)), acc);
    }
    return reduce8(acc);
}

float dot_mxfp4_avx2(const uint8_t* row, size_t blocks, const float* x) {
    __m256 acc = _mm256_setzero_ps();
    for (size_t b = 0; b < blocks; ++b, row += kMxfp4Bytes, x += 32) {
        prefetch_block(row, kMxfp4Bytes);
        const __m128i v = load16(row + 1);
        // The format has values in steps of one half, so the table holds them doubled to fit
        // signed bytes. mxfp4_half_scale builds the scale from the block's first byte with the
        // matching halving; the table and the scale must change together.
        const __m256 t = t32(table_lookup(kMxfp4Doubled, low_nibbles(v)),
                             table_lookup(kMxfp4Doubled, high_nibbles(v)), x);
        acc = _mm256_fmadd_ps(t, _mm256_set1_ps(mxfp4_half_scale(row[0])), acc);
    }
    return reduce8(acc);
}

// ---- K-quant super-blocks ---------------------------------------------------------------

float dot_q2_k_avx2(const uint8_t* row, size_t blocks, const float* x) {
    // A super-block has 256 values in sixteen sub-blocks of 16: sixteen scale bytes, 64 bytes of
    // 2-bit codes, then the halves d and dmin. A value is d * scale * q - dmin * min, where the
    // scale is the low nibble of the sub-block's byte and the min the high nibble. A scale byte of
    // 0x52 means scale 2 and min 5.
    __m256 acc = _mm256_setzero_ps();
    const __m256i three = _mm256_set1_epi8(3);
    for (size_t b = 0; b < blocks; ++b, row += kQ2_KBytes, x += 256) {
        prefetch_block(row, kQ2_KBytes);
        const uint8_t* scales = row;
        const float d = load_f16(row + 80), dmin = load_f16(row + 82);
        for (int h = 0; h < 2; ++h) {
            const __m256i q = load32(row + 16 + 32 * h);
            for (int j = 0; j < 4; ++j) {
                // AVX2 has no 8-bit shift, so the 16-bit one drags bits of the upper byte into the
                // lower; the mask with 3 removes them. Field j of byte i is position 128 * h + 32
                // * j + i, so one masked register holds 32 consecutive positions, or two
                // sub-blocks.
                const __m256i codes = _mm256_and_si256(_mm256_srli_epi16(q, 2 * j), three);
                const __m128i halves[2] = {_mm256_castsi256_si128(codes), _mm256_extracti128_si256(codes, 1)};
                for (int k = 0; k < 2; ++k) {
                    // For h = 1, j = 2, k = 1 this is sub-block 13, whose activations start at x +
                    // 208.
                    const int s = 8 * h + 2 * j + k;
                    const float* xs = x + 16 * s;
                    acc = _mm256_fmadd_ps(t16(halves[k], xs), _mm256_set1_ps(d * static_cast<float>(scales[s] & 15)), acc);
                    acc = _mm256_fnmadd_ps(_mm256_set1_ps(dmin * static_cast<float>(scales[s] >> 4)), x16(xs), acc);
                }
            }
        }
    }
    return reduce8(acc);
}

float dot_q3_k_avx2(const uint8_t* row, size_t blocks, const float* x) {
    __m256 acc = _mm256_setzero_ps();
    const __m256i three = _mm256_set1_epi8(3), four = _mm256_set1_epi8(4), zero = _mm256_setzero_si256();
    for (size_t b = 0; b < blocks; ++b, row += kQ3_KBytes, x += 256) {
        prefetch_block(row, kQ3_KBytes);
        uint8_t sc[16];
        q3_k_scales(row + 96, sc);
        const float d = load_f16(row + 108);
        const __m256i hmask = load32(row);
        for (int h = 0; h < 2; ++h) {
            const __m256i q = load32(row + 32 + 32 * h);
            for (int j = 0; j < 4; ++j) {
                const __m256i low = _mm256_and_si256(_mm256_srli_epi16(q, 2 * j), three);
                // The first 32 bytes of the block hold the third bit of every code. Byte i, bit 4
                // * h + j belongs to position 128 * h + 32 * j + i, so h = 1, j = 2, byte 5 is
                // position 197.
                const __m256i bit = _mm256_set1_epi8(static_cast<char>(1 << (4 * h + j)));
                const __m256i clear = _mm256_cmpeq_epi8(_mm256_and_si256(hmask, bit), zero);
                // A clear third bit subtracts 4, which gives codes from -4 to 3: low bits 3 stay 3
                // when the bit is set and become -1 when it is clear.
                const __m256i codes = _mm256_sub_epi8(low, _mm256_and_si256(clear, four));
                const __m128i halves[2] = {_mm256_castsi256_si128(codes), _mm256_extracti128_si256(codes, 1)};
                for (int k = 0; k < 2; ++k) {
                    const int s = 8 * h + 2 * j + k;
                    // Scales are stored with an offset of 32, so a stored 30 multiplies d by -2.
                    // Unlike Q2_K there is no separate minimum term.
                    acc = _mm256_fmadd_ps(t16(halves[k], x + 16 * s),
                                          _mm256_set1_ps(d * static_cast<float>(sc[s] - 32)), acc);
                }
            }
        }
    }
    return reduce8(acc);
}


float dot_q4_k_avx2(const uint8_t* row, size_t blocks, const float* x) {
    __m256 acc = _mm256_setzero_ps();
    alignas(32) float dsc[8], dm[8];
    for (size_t b = 0; b < blocks; ++b, row += kQ4_KBytes, x += 256) {
        prefetch_block(row, kQ4_KBytes);
        // Produces the eight scale products and eight minimum products once per super-block.
        // k_sub_block then takes one of each per 32-value sub-block.
        k_scale_products(row, dsc, dm);
        for (int p = 0; p < 4; ++p) {
            const uint8_t* q = row + 16 + 32 * p;
            const __m256i r0 = u8x8(q), r1 = u8x8(q + 8), r2 = u8x8(q + 16), r3 = u8x8(q + 24);
            const float* xs = x + 64 * p;
            // Each 32-byte run covers 64 positions: low nibbles are the first 32 and high nibbles
            // the next 32, unlike Q4_0, where the two halves are 16 apart. For p = 1, byte 3 holds
            // positions 67 and 99. Even sub-blocks thus come from low nibbles and odd ones from
            // high nibbles.
            acc = k_sub_block(acc, t32(lo_nib(r0), lo_nib(r1), lo_nib(r2), lo_nib(r3), xs), xs, dsc + 2 * p, dm + 2 * p);
            acc = k_sub_block(acc, t32(hi_nib(r0), hi_nib(r1), hi_nib(r2), hi_nib(r3), xs + 32), xs + 32,
                              dsc + 2 * p + 1, dm + 2 * p + 1);
        }
    }
    return reduce8(acc);
}

float dot_q5_k_avx2(const uint8_t* row, size_t blocks, const float* x) {
    __m256 acc = _mm256_setzero_ps();
    alignas(32) float dsc[8], dm[8];
    const __m256i fifteen = _mm256_set1_epi32(15), sixteen = _mm256_set1_epi32(16);
    for (size_t b = 0; b < blocks; ++b, row += kQ5_KBytes, x += 256) {
        prefetch_block(row, kQ5_KBytes);
        k_scale_products(row, dsc, dm);
        const uint8_t* qh = row + 16;
        // Fifth bits of pair p sit at bits 2p and 2p + 1; shift them down two per pair.
        __m256i h[4] = {u8x8(qh), u8x8(qh + 8), u8x8(qh + 16), u8x8(qh + 24)};
        for (int p = 0; p < 4; ++p) {
            const uint8_t* q = row + 48 + 32 * p;
            const __m256i r[4] = {u8x8(q), u8x8(q + 8), u8x8(q + 16), u8x8(q + 24)};
            __m256 lo[4], hi[4];
            for (int g = 0; g < 4; ++g) {
                // The current pair's two fifth bits are in bits 0 and 1 of h[g]. Shifting left by
                // 4 and by 3 brings each to the value 16. With h bits 10 in binary and a code byte
                // of 0xA3, the low code is 3 and the high code is 10 + 16 = 26.
                const __m256i b_lo = _mm256_and_si256(_mm256_slli_epi32(h[g], 4), sixteen);
                const __m256i b_hi = _mm256_and_si256(_mm256_slli_epi32(h[g], 3), sixteen);
                lo[g] = _mm256_cvtepi32_ps(_mm256_or_si256(_mm256_and_si256(r[g], fifteen), b_lo));
                hi[g] = _mm256_cvtepi32_ps(_mm256_or_si256(_mm256_srli_epi32(r[g], 4), b_hi));
                // Moves the next pair's bits into place after both current ones are used. This
                // state carries over between iterations, so the loop over p must run upwards from
                // 0 without skipping a step.
                h[g] = _mm256_srli_epi32(h[g], 2);
            }
            const float* xs = x + 64 * p;
            acc = k_sub_block(acc, t32(lo[0], lo[1], lo[2], lo[3], xs), xs, dsc + 2 * p, dm + 2 * p);
            acc = k_sub_block(acc, t32(hi[0], hi[1], hi[2], hi[3], xs + 32), xs + 32, dsc + 2 * p + 1, dm + 2 * p + 1);
        }
    }
    return reduce8(acc);
}

float dot_q6_k_avx2(const uint8_t* row, size_t blocks, const float* x) {
    __m256 acc = _mm256_setzero_ps();
    for (size_t b = 0; b < blocks; ++b, row += kQ6_KBytes, x += 256) {
        prefetch_block(row, kQ6_KBytes);
        // Sub-block scales are signed bytes and there is no minimum term, so a negative scale
        // simply flips the sign of its sixteen values.
        const int8_t* sc = reinterpret_cast<const int8_t*>(row + 192);
        const float d = load_f16(row + 208);
        for (int h = 0; h < 2; ++h) {
            __m256i codes[4];
            q6_k_codes(row, h, codes);
            // Sub-blocks 8h+{0,2,4,6} (first 16 of each run of 32), then 8h+{1,3,5,7}.
            for (int k = 0; k < 2; ++k)
                for (int q = 0; q < 4; ++q) {
                    // The loops add the low halves of all four registers before the high halves,
                    // so sub-blocks are accumulated as 0, 2, 4, 6, 1, 3, 5, 7. Float addition is
                    // not associative: swapping the loops would change result bits and break
                    // equality with kernels that follow this order.
                    const __m128i c = k == 0 ? _mm256_castsi256_si128(codes[q]) : _mm256_extracti128_si256(codes[q], 1);
                    const int s = 8 * h + 2 * q + k;
                    acc = _mm256_fmadd_ps(t16(c, x + 16 * s), _mm256_set1_ps(d * static_cast<float>(sc[s])), acc);
                }
        }
    }
    return reduce8(acc);
}

float dot_q8_k_avx2(const uint8_t* row, size_t blocks, const float* x) {
    __m256 acc = _mm256_setzero_ps();
    for (size_t b = 0; b < blocks; ++b, row += kQ8_KBytes, x += 256) {
        prefetch_block(row, kQ8_KBytes);
        __m256 S = _mm256_setzero_ps();
        // One scale covers all 256 values, so the sixteen groups are summed unscaled and
        // multiplied once below. That scale is a full f32 at offset 0, which puts the codes at
        // offset 4.
        for (int r = 0; r < 16; ++r) S = _mm256_add_ps(S, t16(load16(row + 4 + 16 * r), x + 16 * r));
        acc = _mm256_fmadd_ps(S, _mm256_set1_ps(load_f32(row)), acc);
    }
    return reduce8(acc);
}

float dot_iq4_xs_avx2(const uint8_t* row, size_t blocks, const float* x) {
    __m256 acc = _mm256_setzero_ps();
    for (size_t b = 0; b < blocks; ++b, row += kIq4XsBytes, x += 256) {
        prefetch_block(row, kIq4XsBytes);
        const float d = load_f16(row);
        const uint16_t scales_h = load_u16(row + 2);
        for (int s = 0; s < 8; ++s) {
            const __m128i v = load16(row + 8 + 16 * s);
            const __m256 t = t32(table_lookup(kIq4NlValues, low_nibbles(v)),
                                 table_lookup(kIq4NlValues, high_nibbles(v)), x + 32 * s);
            // The stored scale has an offset of 32, so 40 means 8 and 30 means -2. iq4_xs_scale
            // assembles it for sub-block s from the 16-bit word at offset 2 and the bytes from
            // offset 4.
            const float scale = d * static_cast<float>(iq4_xs_scale(scales_h, row + 4, s) - 32);
            acc = _mm256_fmadd_ps(t, _mm256_set1_ps(scale), acc);
        }
    }
    return reduce8(acc);
}

// ---- integer activation kernels ---------------------------------------------------------

namespace {

// Lane k: the exact sum of w·a over bytes 4k..4k+3 (|w| <= 128, |a| <= 127: no saturation).
inline __m256i int_dot32(__m256i w, __m256i a) {
    // maddubs wants an unsigned and a signed operand, so the sign of w moves onto a: w = -3, a = 5
    // is computed as 3 * -5. A w of -128 becomes 0x80, read correctly as 128. Two products add up
    // to at most 2 * 128 * 127 = 32512, which fits 16 bits. The activation must not be -128, since
    // its negation does not fit a signed byte.
    const __m256i prod16 = _mm256_maddubs_epi16(_mm256_abs_epi8(w), _mm256_sign_epi8(a, w));
    return _mm256_madd_epi16(prod16, _mm256_set1_epi16(1));
}

// Shared loop for activations already quantised to signed bytes in blocks of 32, with scales[b]
// belonging to block b. codes must return the block's 32 weights as signed bytes in position
// order, because they are paired with quants byte by byte. The row scale is read from offset 0 for
// every type that uses this loop.
template <typename Codes>
inline float q8_rows(const uint8_t* row, size_t blocks, size_t block_bytes, const float* scales,
                     const int8_t* quants, const Codes& codes) {
    __m256 acc = _mm256_setzero_ps();
    for (size_t b = 0; b < blocks; ++b, row += block_bytes, quants += 32) {
        prefetch_block(row, block_bytes);
        const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(quants));
        const __m256i I = int_dot32(codes(row), a);
        // A lane is at most 4 * 128 * 127 = 65024 in magnitude, so the conversion to f32 is exact.
        // Rounding enters only through the product of the two scales and the fused accumulation.
        acc = _mm256_fmadd_ps(_mm256_cvtepi32_ps(I), _mm256_set1_ps(load_f16(row) * scales[b]), acc);
    }
    return reduce8(acc);
}

}  // namespace

float dot_q4_0_q8_avx2(const uint8_t* row, size_t blocks, const float* scales, const int8_t* quants) {
    return q8_rows(row, blocks, kQ4_0Bytes, scales, quants, [](const uint8_t* blk) {
        const __m128i v = load16(blk + 2);
        // _mm256_set_m128i takes the upper half first, so the low nibbles land in bytes 0 to 15,
        // matching positions 0 to 15 of the activation.
        const __m256i nib = _mm256_set_m128i(high_nibbles(v), low_nibbles(v));
        return _mm256_sub_epi8(nib, _mm256_set1_epi8(8));
    });
}

float dot_q8_0_q8_avx2(const uint8_t* row, size_t blocks, const float* scales, const int8_t* quants) {
    return q8_rows(row, blocks, kQ8_0Bytes, scales, quants, [](const uint8_t* blk) { return load32(blk + 2); });
}

float dot_iq4_nl_q8_avx2(const uint8_t* row, size_t blocks, const float* scales, const int8_t* quants) {
    return q8_rows(row, blocks, kIq4NlBytes, scales, quants, [](const uint8_t* blk) {
        const __m128i v = load16(blk + 2);
        return _mm256_set_m128i(table_lookup(kIq4NlValues, high_nibbles(v)),
                                table_lookup(kIq4NlValues, low_nibbles(v)));
    });
}

}  // namespace halvoren

// ---- several activations over one row ---------------------------------------------------
//
// Prompt chunks multiply each row with several tokens' activations. These kernels decode a
// block once and run it against up to four activations, each with its own accumulator and
// exactly the operations of the one-activation kernel above, so every output equals that
// kernel's result bit for bit.

namespace halvoren {
namespace {

// Runs T activations over one row. The row pointer advances by blocks while x stays put, and block
// receives the position b * block_values to add to each activation's start. Passing acc as an
// array keeps T in its type, which is how the callbacks recover it. Both strides count floats, and
// results are written only after the last block.
template <int T, typename Block>
inline void token_group(const uint8_t* row, size_t blocks, size_t block_bytes, size_t block_values, const float* x,
                        size_t x_stride, float* out, size_t out_stride, const Block& block) {
    __m256 acc[T];
    for (int t = 0; t < T; ++t) acc[t] = _mm256_setzero_ps();
    for (size_t b = 0; b < blocks; ++b, row += block_bytes) {
        prefetch_block(row, block_bytes);
        block(row, b * block_values, x, x_stride, acc);
    }
    for (int t = 0; t < T; ++t) out[t * out_stride] = reduce8(acc[t]);
}

template <typename Block>
void token_groups(const uint8_t* row, size_t blocks, size_t block_bytes, size_t block_values, const float* x,
                  size_t x_stride, size_t n, float* out, size_t out_stride, const Block& block) {
    size_t j = 0;
    // Groups of four come first and the remainder is one smaller group. With n = 7, activations 0
    // to 3 run together and 4 to 6 follow as a group of three; n = 0 writes nothing. The group
    // size is a template argument, so the remainder needs a switch rather than a variable.
    for (; j + 4 <= n; j += 4)
        token_group<4>(row, blocks, block_bytes, block_values, x + j * x_stride, x_stride, out + j * out_stride,
                       out_stride, block);
    switch (n - j) {
        case 3: token_group<3>(row, blocks, block_bytes, block_values, x + j * x_stride, x_stride, out + j * out_stride, out_stride, block); break;
        case 2: token_group<2>(row, blocks, block_bytes, block_values, x + j * x_stride, x_stride, out + j * out_stride, out_stride, block); break;
        case 1: token_group<1>(row, blocks, block_bytes, block_values, x + j * x_stride, x_stride, out + j * out_stride, out_stride, block); break;
        default: break;
    }
}

}  // namespace

void dot_q4_0_avx2_tokens(const uint8_t* row, size_t blocks, const float* x, size_t x_stride, size_t n, float* out,
                          size_t out_stride) {
    token_groups(row, blocks, kQ4_0Bytes, 32, x, x_stride, n, out, out_stride,
                 [](const uint8_t* blk, size_t at, const float* xs, size_t stride, auto& acc) {
                     const __m256 eight = _mm256_set1_ps(8.0f);
                     const __m256i r0 = u8x8(blk + 2), r1 = u8x8(blk + 10);
                     const __m256 w0 = _mm256_sub_ps(lo_nib(r0), eight), w1 = _mm256_sub_ps(lo_nib(r1), eight);
                     const __m256 w2 = _mm256_sub_ps(hi_nib(r0), eight), w3 = _mm256_sub_ps(hi_nib(r1), eight);
                     // Converts the scale with F16C regardless of the caller, so this kernel may
                     // run only where that feature was detected; the kernel table installs it
                     // under that condition.
                     const __m256 d = half_scale8<true>(blk);
                     constexpr int T = sizeof(acc) / sizeof(acc[0]);
                     // The decoded weights and scale are reused for each activation, and only the
                     // activation pointer and accumulator change. Any change to the order or
                     // fusing of operations must be made in q4_0_row as well, or the outputs stop
                     // matching.
                     for (int t = 0; t < T; ++t)
                         acc[t] = _mm256_fmadd_ps(t32(w0, w1, w2, w3, xs + t * stride + at), d, acc[t]);
                 });
}

void dot_q8_0_avx2_tokens(const uint8_t* row, size_t blocks, const float* x, size_t x_stride, size_t n, float* out,
                          size_t out_stride) {
    token_groups(row, blocks, kQ8_0Bytes, 32, x, x_stride, n, out, out_stride,
                 [](const uint8_t* blk, size_t at, const float* xs, size_t stride, auto& acc) {
                     const uint8_t* q = blk + 2;
                     // Codes are widened once per block, so extra activations cost only their own
                     // multiplications and additions.
                     const __m256 w0 = i8x8(q), w1 = i8x8(q + 8), w2 = i8x8(q + 16), w3 = i8x8(q + 24);
                     const __m256 d = half_scale8<true>(blk);
                     constexpr int T = sizeof(acc) / sizeof(acc[0]);
                     for (int t = 0; t < T; ++t)
                         acc[t] = _mm256_fmadd_ps(t32(w0, w1, w2, w3, xs + t * stride + at), d, acc[t]);
                 });
}

void dot_q4_k_avx2_tokens(const uint8_t* row, size_t blocks, const float* x, size_t x_stride, size_t n, float* out,
                          size_t out_stride) {
    token_groups(row, blocks, kQ4_KBytes, 256, x, x_stride, n, out, out_stride,
                 [](const uint8_t* blk, size_t at, const float* xs, size_t stride, auto& acc) {
                     alignas(32) float dsc[8], dm[8];
                     k_scale_products(blk, dsc, dm);
                     constexpr int T = sizeof(acc) / sizeof(acc[0]);
                     for (int p = 0; p < 4; ++p) {
                         const uint8_t* q = blk + 16 + 32 * p;
                         const __m256i r0 = u8x8(q), r1 = u8x8(q + 8), r2 = u8x8(q + 16), r3 = u8x8(q + 24);
                         const __m256 l0 = lo_nib(r0), l1 = lo_nib(r1), l2 = lo_nib(r2), l3 = lo_nib(r3);
                         const __m256 h0 = hi_nib(r0), h1 = hi_nib(r1), h2 = hi_nib(r2), h3 = hi_nib(r3);
                         // The activation loop sits inside the loop over p, so 64 decoded values
                         // serve all T activations before the next run is read. For any one
                         // activation the order is still low nibbles, then high, with p rising, as
                         // in dot_q4_k_avx2, which bit equality requires.
                         for (int t = 0; t < T; ++t) {
                             // Activation t starts at t * stride, block b at at = 256 * b, and run
                             // p adds 64 * p. In the second block, t = 2 and p = 1 give 2 * stride
                             // + 320.
                             const float* x0 = xs + t * stride + at + 64 * p;
                             acc[t] = k_sub_block(acc[t], t32(l0, l1, l2, l3, x0), x0, dsc + 2 * p, dm + 2 * p);
                             acc[t] = k_sub_block(acc[t], t32(h0, h1, h2, h3, x0 + 32), x0 + 32, dsc + 2 * p + 1,
                                                  dm + 2 * p + 1);
                         }
                     }
                 });
}

}  // namespace halvoren
