// AVX-512 one-token tiles for Q4_K, the row products of a decode step. Each lane
// repeats the operations of its AVX2 counterpart's lane in the same order, as the row-pair
// tiles do; only where the lanes sit differs. A row pair interleaves its lanes: lane 2k
// carries row a's lane k and lane 2k + 1 row b's. The pair's two scales then sit side by side
// in memory, and one 64-bit broadcast load gives the scale vector, where the split halves
// take a masked broadcast per scale, which runs on the permute pipes the weight decoding
// already fills. The activation is laid out doubled once per call (each value twice), so
// each of its groups is one plain load. Q4_0 keeps the split halves: with the doubled
// activation its tile no longer fits the first-level cache, and it measured slower.
//
// Included by the translation units that compile the tiles; internal linkage, as there.
#pragma once

#include <vector>

#include "engine/compute/kernels/kernels_avx512_tiles.h"

namespace halvoren {
namespace {

// Activations up to this long are doubled on the stack.
constexpr size_t kDoubledValues = 16384;

// x2[2i] = x2[2i + 1] = x[i] for i < n.
inline void double_values(const float* x, size_t n, float* x2) {
    const __m512i lo = _mm512_setr_epi32(0, 0, 1, 1, 2, 2, 3, 3, 4, 4, 5, 5, 6, 6, 7, 7);
    const __m512i hi = _mm512_add_epi32(lo, _mm512_set1_epi32(8));
    size_t i = 0;
    for (; i + 16 <= n; i += 16) {
        const __m512 v = _mm512_loadu_ps(x + i);
        _mm512_storeu_ps(x2 + 2 * i, _mm512_permutexvar_ps(lo, v));
        _mm512_storeu_ps(x2 + 2 * i + 16, _mm512_permutexvar_ps(hi, v));
    }
    for (; i < n; ++i) x2[2 * i] = x2[2 * i + 1] = x[i];
}

// p[0] in the even lanes, p[1] in the odd ones: one broadcast load. Written as asm because
// GCC otherwise forwards the stored scales through shuffles, one or two per pair.
struct FloatPair {
    float v[2];
};
[[gnu::always_inline]] inline __m512 pair_bcast(const float* p) {
    __m512 r;
    asm("vbroadcastsd %1, %0" : "=v"(r) : "m"(*reinterpret_cast<const FloatPair*>(p)));
    return r;
}

// The doubled activation's four groups of a run of 32 values starting at x2 (already doubled).
[[gnu::always_inline]] inline Run load_run2(const float* x2) {
    return {_mm512_loadu_ps(x2), _mm512_loadu_ps(x2 + 16), _mm512_loadu_ps(x2 + 32), _mm512_loadu_ps(x2 + 48)};
}

// Row a's result from the even lanes, row b's from the odd ones, each by the AVX2 reduction.
[[gnu::always_inline]] inline void reduce_pair(__m512 acc, float& a, float& b) {
    const __m512i split = _mm512_setr_epi32(0, 2, 4, 6, 8, 10, 12, 14, 1, 3, 5, 7, 9, 11, 13, 15);
    const __m512 s = _mm512_permutexvar_ps(split, acc);
    a = reduce8(_mm512_castps512_ps256(s));
    b = reduce8(_mm512_extractf32x8_ps(s, 1));
}

// ---- formats: one block of P row pairs against the doubled activation ----------------------

// The eight d·sc and dmin·m products of a row pair's super-blocks, interleaved (row a's for
// sub-block s at 2s, row b's at 2s + 1), one f32 rounding each as the AVX2 kernel forms them.
[[gnu::always_inline]] inline void k_scales_pair(const uint8_t* a, const uint8_t* b, float* dsc, float* dm) {
    auto six_bits = [](const uint8_t* block, uint64_t& sc, uint64_t& mn) {
        const uint32_t a0 = load_u32(block + 4), a1 = load_u32(block + 8), a2 = load_u32(block + 12);
        sc = (a0 & 0x3F3F3F3Fu) | static_cast<uint64_t>((a2 & 0x0F0F0F0Fu) | ((a0 >> 2) & 0x30303030u)) << 32;
        mn = (a1 & 0x3F3F3F3Fu) | static_cast<uint64_t>(((a2 >> 4) & 0x0F0F0F0Fu) | ((a1 >> 2) & 0x30303030u)) << 32;
    };
    uint64_t sca = 0, mna = 0, scb = 0, mnb = 0;
    six_bits(a, sca, mna);
    six_bits(b, scb, mnb);
    const __m128i sc = _mm_unpacklo_epi8(_mm_cvtsi64_si128(static_cast<long long>(sca)),
                                         _mm_cvtsi64_si128(static_cast<long long>(scb)));
    const __m128i mn = _mm_unpacklo_epi8(_mm_cvtsi64_si128(static_cast<long long>(mna)),
                                         _mm_cvtsi64_si128(static_cast<long long>(mnb)));
    // d of both rows, then dmin of both, widened together by F16C.
    const uint64_t h = load_u16(a) | static_cast<uint64_t>(load_u16(b)) << 16 | static_cast<uint64_t>(load_u16(a + 2)) << 32 |
                       static_cast<uint64_t>(load_u16(b + 2)) << 48;
    alignas(16) float dd[4];
    _mm_store_ps(dd, _mm_cvtph_ps(_mm_cvtsi64_si128(static_cast<long long>(h))));
    _mm512_store_ps(dsc, _mm512_mul_ps(pair_bcast(dd), _mm512_cvtepi32_ps(_mm512_cvtepu8_epi32(sc))));
    _mm512_store_ps(dm, _mm512_mul_ps(pair_bcast(dd + 2), _mm512_cvtepi32_ps(_mm512_cvtepu8_epi32(mn))));
}

// Q4_K weights of a row pair for sub-block pair p, interleaved: w[g] lane 2k is row a's
// position 8g + k, lane 2k + 1 row b's; `odd` picks the high nibbles (sub-block 2p + 1).
#ifdef __AVX512VBMI__
// The row-pair tiles' codes and weights, with the dwords gathered interleaved: dword 2k holds
// bytes k, k+8, k+16, k+24 of row a, dword 2k + 1 those of row b.
using Q4KPairCodes = Q4KCodes;
[[gnu::always_inline]] inline Q4KPairCodes q4_k_pair_codes(const uint8_t* a, const uint8_t* b, int p) {
    const __m512i gather = _mm512_setr_epi32(0x18100800, 0x58504840, 0x19110901, 0x59514941, 0x1A120A02, 0x5A524A42,
                                             0x1B130B03, 0x5B534B43, 0x1C140C04, 0x5C544C44, 0x1D150D05, 0x5D554D45,
                                             0x1E160E06, 0x5E564E46, 0x1F170F07, 0x5F574F47);
    return {_mm512_permutex2var_epi8(_mm512_castsi256_si512(load32(a + 16 + 32 * p)), gather,
                                     _mm512_castsi256_si512(load32(b + 16 + 32 * p)))};
}
[[gnu::always_inline]] inline void q4_k_pair_weights(const Q4KPairCodes& c, int odd, __m512 (&w)[4]) {
    q4_k_weights(c, odd, w);
}
#else
struct Q4KPairCodes {
    __m256i lo, hi;  // the two rows' code bytes interleaved: groups 0 and 2 in lo, 1 and 3 in hi
};
[[gnu::always_inline]] inline Q4KPairCodes q4_k_pair_codes(const uint8_t* a, const uint8_t* b, int p) {
    const __m256i ca = load32(a + 16 + 32 * p), cb = load32(b + 16 + 32 * p);
    return {_mm256_unpacklo_epi8(ca, cb), _mm256_unpackhi_epi8(ca, cb)};
}
[[gnu::always_inline]] inline void q4_k_pair_weights(const Q4KPairCodes& c, int odd, __m512 (&w)[4]) {
    const __m512 table = _mm512_setr_ps(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
    const __m128i g[4] = {_mm256_castsi256_si128(c.lo), _mm256_castsi256_si128(c.hi), _mm256_extracti128_si256(c.lo, 1),
                          _mm256_extracti128_si256(c.hi, 1)};
    #pragma GCC unroll 4
    for (int k = 0; k < 4; ++k) {
        const __m512i v = _mm512_cvtepu8_epi32(g[k]);
        w[k] = _mm512_permutexvar_ps(odd ? _mm512_srli_epi32(v, 4) : v, table);
    }
}
#endif

// Q4_K: each pair's weights are used as soon as they are decoded, so only one sub-block
// pair's codes per row pair stay in registers beside the accumulators.
struct Q4_KDecode {
    using Format = Q4_K;
    static constexpr int kPairs = 3;
    static constexpr size_t kScaleFloats = 4 * 32;
    // Per pair q: d·sc at 32q, dmin·m at 32q + 16.
    template <int P>
    [[gnu::always_inline]] static void scales(const uint8_t* const (&a)[P], const uint8_t* const (&b)[P], float* d) {
        static_assert(P <= 4);
        #pragma GCC unroll 4
        for (int q = 0; q < P; ++q) k_scales_pair(a[q], b[q], d + 32 * q, d + 32 * q + 16);
    }
    template <int P>
    [[gnu::always_inline]] static void block(const uint8_t* const (&a)[P], const uint8_t* const (&b)[P], const float* x2,
                                             const float* d, __m512 (&acc)[P]) {
        #pragma GCC unroll 1
        for (int p = 0; p < 4; ++p) {
            Q4KPairCodes codes[P];
            #pragma GCC unroll 4
            for (int q = 0; q < P; ++q) codes[q] = q4_k_pair_codes(a[q], b[q], p);
            #pragma GCC unroll 2
            for (int odd = 0; odd < 2; ++odd) {
                const int s = 2 * p + odd;
                const Run r = load_run2(x2 + 64 * s);
                const __m512 sum = _mm512_add_ps(_mm512_add_ps(r.x0, r.x1), _mm512_add_ps(r.x2, r.x3));
                __m512 w[P][4];
                #pragma GCC unroll 4
                for (int q = 0; q < P; ++q) q4_k_pair_weights(codes[q], odd, w[q]);
                #pragma GCC unroll 4
                for (int q = 0; q < P; ++q) {
                    acc[q] = _mm512_fmadd_ps(t32(w[q], r), pair_bcast(d + 32 * q + 2 * s), acc[q]);
                    acc[q] = _mm512_fnmadd_ps(pair_bcast(d + 32 * q + 16 + 2 * s), sum, acc[q]);
                }
            }
        }
    }
};

// ---- tiles --------------------------------------------------------------------------------

// P row pairs from row r against the doubled activation, over every block. A pair whose
// second row lies past n_rows runs its first row twice and stores one result.
template <typename D, int P>
void decode_tile(const uint8_t* rows, size_t row_bytes, size_t n_rows, size_t r, size_t blocks, const float* x2,
                 float* out) {
    using F = typename D::Format;
    const uint8_t* a[P];
    const uint8_t* b[P];
    pair_rows<P>(rows, row_bytes, n_rows, r, a, b);
    const size_t ahead = 2 * P * row_bytes;
    __m512 acc[P];
    #pragma GCC unroll 4
    for (int q = 0; q < P; ++q) acc[q] = _mm512_setzero_ps();
    alignas(64) float scales[D::kScaleFloats];
    for (size_t blk = 0; blk < blocks; ++blk) {
        prefetch_rows<F, P>(a, b, blk, ahead);
        D::template scales<P>(a, b, scales);
        D::template block<P>(a, b, x2, scales, acc);
        #pragma GCC unroll 4
        for (int q = 0; q < P; ++q) {
            a[q] += F::kBytes;
            b[q] += F::kBytes;
        }
        x2 += 2 * F::kValues;
    }
    #pragma GCC unroll 4
    for (int q = 0; q < P; ++q) {
        const size_t ra = r + 2 * static_cast<size_t>(q);
        float lo = 0, hi = 0;
        reduce_pair(acc[q], lo, hi);
        out[ra] = lo;
        if (ra + 1 < n_rows) out[ra + 1] = hi;
    }
}

// Every row against one activation: tiles of the format's decode pairs, then of two pairs
// and one.
template <typename D>
void decode_rows(const uint8_t* rows, size_t row_bytes, size_t n_rows, size_t blocks, const float* x2, float* out) {
    constexpr int P = D::kPairs;
    size_t r = 0;
    for (; r + 2 * P - 1 <= n_rows; r += 2 * P) decode_tile<D, P>(rows, row_bytes, n_rows, r, blocks, x2, out);
    for (; r < n_rows; r += 4) {
        if (n_rows - r > 2) {
            decode_tile<D, 2>(rows, row_bytes, n_rows, r, blocks, x2, out);
        } else {
            decode_tile<D, 1>(rows, row_bytes, n_rows, r, blocks, x2, out);
        }
    }
}

// One activation goes to the one-token tiles, several to the row-pair tiles. The doubled
// activation lives on the stack up to kDoubledValues values; a longer one in a buffer of the
// thread's own, grown once to the longest row it has met.
template <typename D>
void rows_kernel_decode(const uint8_t* rows, size_t row_bytes, size_t n_rows, size_t blocks, const float* x,
                        size_t x_stride, size_t n, float* out, size_t out_stride) {
    using F = typename D::Format;
    if (n != 1) {
        rows_kernel<F>(rows, row_bytes, n_rows, blocks, x, x_stride, n, out, out_stride);
        return;
    }
    const size_t values = blocks * F::kValues;
    if (values <= kDoubledValues) {
        alignas(64) float x2[2 * kDoubledValues];
        double_values(x, values, x2);
        decode_rows<D>(rows, row_bytes, n_rows, blocks, x2, out);
        return;
    }
    thread_local std::vector<float> long_x2;
    if (long_x2.size() < 2 * values) long_x2.resize(2 * values);
    double_values(x, values, long_x2.data());
    decode_rows<D>(rows, row_bytes, n_rows, blocks, long_x2.data(), out);
}

}  // namespace
}  // namespace halvoren
