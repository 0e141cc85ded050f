// AVX-512 row-pair tiles. Each lane repeats its AVX2 counterpart's operations (the same
// T32 run shape, the same operand order, the same scale products), so the results match the
// AVX2 kernels bit for bit; only the decoding differs: 4-bit codes become floats through a
// 16-entry permute (exactly the values the AVX2 kernels convert and shift), and two rows'
// code bytes are interleaved before widening so one register carries both rows.
//
// Included by each translation unit that compiles the tiles (the plain AVX-512 one and the
// one with VBMI byte permutes). Everything has internal linkage, so each unit keeps the code
// its own flags produced.
#pragma once

// GCC 12's 512-bit intrinsics start from an "undefined" register that its own warnings
// then report as uninitialised at every inlined call.
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <immintrin.h>

#include <algorithm>
#include <cstring>

#include "engine/compute/kernels/block_formats.h"
#include "engine/compute/kernels/prefetch.h"
#include "engine/compute/kernels/tile_buffer.h"

namespace halvoren {
namespace {

using namespace blocks;

// The AVX2 kernels' reduction: ((a0+a4)+(a1+a5)) + ((a2+a6)+(a3+a7)).
inline float reduce8(__m256 a) {
    const __m128 b = _mm_add_ps(_mm256_castps256_ps128(a), _mm256_extractf128_ps(a, 1));
    const __m128 c = _mm_hadd_ps(b, b);
    return _mm_cvtss_f32(_mm_hadd_ps(c, c));
}

inline __m512 bcast8(const float* p) { return _mm512_broadcast_f32x8(_mm256_loadu_ps(p)); }
inline __m128i load16(const uint8_t* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); }
inline __m256i load32(const uint8_t* p) { return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)); }

// A tile reads its rows side by side, several short streams the hardware prefetcher does not
// follow, so each stream fetches the same place of the next tile's rows: the rows are
// consecutive in memory, so that is one tile span ahead. Each stream asks for every line it
// will read, and no more often than that: a format names how many lines it prefetches
// (kPrefetchLines) every how many blocks (kPrefetchEvery), covering at least the bytes read
// meanwhile. One prefetch per block, as before, left most lines of the 144- and 210-byte
// K-quant blocks to demand misses, and asking for the same line several times over the
// 18-byte Q4_0 blocks cost more than it brought. Prefetches never fault, so the last tile
// may look past the matrix.
inline void prefetch(const uint8_t* p, size_t ahead) { prefetch_t0(p + ahead); }

template <typename F, int Q>
[[gnu::always_inline]] inline void prefetch_rows(const uint8_t* const (&a)[Q], const uint8_t* const (&b)[Q], size_t blk,
                                                 size_t ahead) {
    static_assert(F::kPrefetchEvery * F::kBytes <= 64 * F::kPrefetchLines);
    if (blk % F::kPrefetchEvery != 0) return;
    #pragma GCC unroll 16
    for (int q = 0; q < Q; ++q) {
        #pragma GCC unroll 4
        for (size_t l = 0; l < F::kPrefetchLines; ++l) {
            prefetch(a[q] + 64 * l, ahead);
            prefetch(b[q] + 64 * l, ahead);
        }
    }
}

// Every pair's scales at once: the half-precision scales gathered in general registers,
// widened by one conversion, then each pair's two spread over its halves by one permute
// (the same f32 values as widening them one by one).
template <int Q>
[[gnu::always_inline]] inline void pair_scales(const uint8_t* const (&a)[Q], const uint8_t* const (&b)[Q],
                                               __m512 (&d)[Q]) {
    static_assert(Q <= 4);
    uint64_t h[2] = {0, 0};
    #pragma GCC unroll 4
    for (int q = 0; q < Q; ++q) {
        const uint64_t pair = load_u16(a[q]) | (static_cast<uint64_t>(load_u16(b[q])) << 16);
        h[q / 2] |= pair << (32 * (q % 2));
    }
    const __m512 all = _mm512_castps256_ps512(
        _mm256_cvtph_ps(_mm_set_epi64x(static_cast<long long>(h[1]), static_cast<long long>(h[0]))));
    #pragma GCC unroll 4
    for (int q = 0; q < Q; ++q) {
        const int lo = 2 * q, hi = 2 * q + 1;
        const __m512i pick = _mm512_setr_epi32(lo, lo, lo, lo, lo, lo, lo, lo, hi, hi, hi, hi, hi, hi, hi, hi);
        d[q] = _mm512_permutexvar_ps(pick, all);
    }
}

// The 8 activation groups of a run of 32, broadcast to both halves.
struct Run {
    __m512 x0, x1, x2, x3;
};
[[gnu::always_inline]] inline Run load_run(const float* x) { return {bcast8(x), bcast8(x + 8), bcast8(x + 16), bcast8(x + 24)}; }

// X32 = (x0 + x1) + (x2 + x3), the sum of a run's 32 activations in each lane.
[[gnu::always_inline]] inline __m512 run_sum(const Run& r) {
    return _mm512_add_ps(_mm512_add_ps(r.x0, r.x1), _mm512_add_ps(r.x2, r.x3));
}

// T32 = fma(w0, x0, w1·x1) + fma(w2, x2, w3·x3).
[[gnu::always_inline]] inline __m512 t32(const __m512 (&w)[4], const Run& x) {
    const __m512 a = _mm512_fmadd_ps(w[0], x.x0, _mm512_mul_ps(w[1], x.x1));
    const __m512 b = _mm512_fmadd_ps(w[2], x.x2, _mm512_mul_ps(w[3], x.x3));
    return _mm512_add_ps(a, b);
}

// Four code groups of a run (positions p..p+7, p+8.., p+16.., p+24..), each as two rows'
// bytes side by side: the low 8 bytes row a's, the high 8 row b's.
[[gnu::always_inline]] inline void interleave32(__m256i a, __m256i b, __m128i (&g)[4]) {
    const __m256i lo = _mm256_unpacklo_epi64(a, b), hi = _mm256_unpackhi_epi64(a, b);
    g[0] = _mm256_castsi256_si128(lo);
    g[1] = _mm256_castsi256_si128(hi);
    g[2] = _mm256_extracti128_si256(lo, 1);
    g[3] = _mm256_extracti128_si256(hi, 1);
}

// Sixteen code bytes of two rows' blocks, the low byte of each 32-bit lane: r0 holds
// bytes 0..7 of row a then 0..7 of row b, r1 bytes 8..15 of each. With VBMI one byte permute
// puts byte k + 8 above byte k in each lane and a shift brings it down for r1; otherwise the
// halves are joined and widened.
[[gnu::always_inline]] inline void spread_codes(const uint8_t* a, const uint8_t* b, __m512i& r0, __m512i& r1) {
#ifdef __AVX512VBMI__
    const __m512i qa = _mm512_castsi128_si512(load16(a)), qb = _mm512_castsi128_si512(load16(b));
    const __m512i pick = _mm512_setr_epi32(0x0800, 0x0901, 0x0A02, 0x0B03, 0x0C04, 0x0D05, 0x0E06, 0x0F07, 0x4840,
                                           0x4941, 0x4A42, 0x4B43, 0x4C44, 0x4D45, 0x4E46, 0x4F47);
    r0 = _mm512_permutex2var_epi8(qa, pick, qb);
    r1 = _mm512_srli_epi32(r0, 8);
#else
    const __m128i qa = load16(a), qb = load16(b);
    r0 = _mm512_cvtepu8_epi32(_mm_unpacklo_epi64(qa, qb));
    r1 = _mm512_cvtepu8_epi32(_mm_unpackhi_epi64(qa, qb));
#endif
}

// ---- formats: decode one row pair's block and add it into the tile's accumulators ---------

template <int Q, int T>
using Acc = __m512[Q][T];

// A 32-value block of Q row pairs, decoded into w, added into every token's accumulators:
// ACC = fma(T32, d, ACC).
template <int Q, int T>
[[gnu::always_inline]] inline void add_block_runs(const uint8_t* const (&a)[Q], const uint8_t* const (&b)[Q],
                                                  const __m512 (&w)[Q][4], const float* const (&x)[T], Acc<Q, T>& acc) {
    __m512 d[Q];
    pair_scales<Q>(a, b, d);
    #pragma GCC unroll 16
    for (int t = 0; t < T; ++t) {
        const Run r = load_run(x[t]);
        #pragma GCC unroll 16
        for (int q = 0; q < Q; ++q) acc[q][t] = _mm512_fmadd_ps(t32(w[q], r), d[q], acc[q][t]);
    }
}

struct Q4_0 {
    static constexpr size_t kBytes = kQ4_0Bytes, kValues = 32, kTokens = 8, kDecodePairs = 4;
    static constexpr size_t kPrefetchEvery = 4, kPrefetchLines = 2, kRunSums = 0;
    template <int Q, int T, bool Sums = false>
    [[gnu::always_inline]] static void block(const uint8_t* const (&a)[Q], const uint8_t* const (&b)[Q], const float* const (&x)[T],
                      Acc<Q, T>& acc) {
        const __m512 table = _mm512_setr_ps(-8, -7, -6, -5, -4, -3, -2, -1, 0, 1, 2, 3, 4, 5, 6, 7);
        __m512 w[Q][4];
        #pragma GCC unroll 16
        for (int q = 0; q < Q; ++q) {
            __m512i r0, r1;  // 0..7 | 16..23 and 8..15 | 24..31, one code byte low in each lane
            spread_codes(a[q] + 2, b[q] + 2, r0, r1);
            w[q][0] = _mm512_permutexvar_ps(r0, table);  // the index is the low 4 bits
            w[q][1] = _mm512_permutexvar_ps(r1, table);
            w[q][2] = _mm512_permutexvar_ps(_mm512_srli_epi32(r0, 4), table);
            w[q][3] = _mm512_permutexvar_ps(_mm512_srli_epi32(r1, 4), table);
        }
        add_block_runs<Q, T>(a, b, w, x, acc);
    }
};

struct Q8_0 {
    static constexpr size_t kBytes = kQ8_0Bytes, kValues = 32, kTokens = 8, kDecodePairs = 4;
    static constexpr size_t kPrefetchEvery = 2, kPrefetchLines = 2, kRunSums = 0;
    template <int Q, int T, bool Sums = false>
    [[gnu::always_inline]] static void block(const uint8_t* const (&a)[Q], const uint8_t* const (&b)[Q], const float* const (&x)[T],
                      Acc<Q, T>& acc) {
        __m512 w[Q][4];
        #pragma GCC unroll 16
        for (int q = 0; q < Q; ++q) {
            __m128i g[4];
            interleave32(load32(a[q] + 2), load32(b[q] + 2), g);
            #pragma GCC unroll 16
            for (int k = 0; k < 4; ++k) w[q][k] = _mm512_cvtepi32_ps(_mm512_cvtepi8_epi32(g[k]));
        }
        add_block_runs<Q, T>(a, b, w, x, acc);
    }
};

// The eight d·sc and dmin·m products of a super-block (one f32 rounding each, as the AVX2
// kernel forms them), stored to dsc[0..7] and dm[0..7].
[[gnu::always_inline]] inline void k_scales(const uint8_t* block, float* dsc, float* dm) {
    const uint32_t a0 = load_u32(block + 4), a1 = load_u32(block + 8), a2 = load_u32(block + 12);
    const uint64_t sc = (a0 & 0x3F3F3F3Fu) | static_cast<uint64_t>((a2 & 0x0F0F0F0Fu) | ((a0 >> 2) & 0x30303030u)) << 32;
    const uint64_t mn = (a1 & 0x3F3F3F3Fu) | static_cast<uint64_t>(((a2 >> 4) & 0x0F0F0F0Fu) | ((a1 >> 2) & 0x30303030u)) << 32;
    const __m256 scf = _mm256_cvtepi32_ps(_mm256_cvtepu8_epi32(_mm_cvtsi64_si128(static_cast<long long>(sc))));
    const __m256 mnf = _mm256_cvtepi32_ps(_mm256_cvtepu8_epi32(_mm_cvtsi64_si128(static_cast<long long>(mn))));
    // d and dmin widened together by F16C: the same f32 as the portable widening.
    const __m128 dd = _mm_cvtph_ps(_mm_cvtsi32_si128(static_cast<int>(load_u32(block))));
    _mm256_store_ps(dsc, _mm256_mul_ps(_mm256_broadcastss_ps(dd), scf));
    _mm256_store_ps(dm, _mm256_mul_ps(_mm256_broadcastss_ps(_mm_movehdup_ps(dd)), mnf));
}

// Q4_K weights of a row pair, in the four groups of 8 (row a in lanes 0..7, row b in 8..15).
// The code bytes of sub-blocks 2p and 2p + 1 are shared (low and high nibbles). With VBMI one
// two-source byte permute gathers the pair's 32 code bytes of sub-block pair p so that dword
// lane k holds bytes k, k+8, k+16, k+24, once for both sub-blocks; shifting by 8g (+4 for the
// high nibbles of the odd sub-block) brings group g's code into the low bits the 16-entry
// permute reads. Otherwise each group's bytes are interleaved and widened per sub-block.
#ifdef __AVX512VBMI__
struct Q4KCodes {
    __m512i r;
};
[[gnu::always_inline]] inline Q4KCodes q4_k_codes(const uint8_t* a, const uint8_t* b, int p) {
    // Dword k: bytes k, k+8, k+16, k+24 of row a (k < 8) or of row b (index bit 6).
    const __m512i gather = _mm512_setr_epi32(0x18100800, 0x19110901, 0x1A120A02, 0x1B130B03, 0x1C140C04, 0x1D150D05,
                                             0x1E160E06, 0x1F170F07, 0x58504840, 0x59514941, 0x5A524A42, 0x5B534B43,
                                             0x5C544C44, 0x5D554D45, 0x5E564E46, 0x5F574F47);
    const __m512i ca = _mm512_castsi256_si512(load32(a + 16 + 32 * p));
    const __m512i cb = _mm512_castsi256_si512(load32(b + 16 + 32 * p));
    return {_mm512_permutex2var_epi8(ca, gather, cb)};
}
[[gnu::always_inline]] inline void q4_k_weights(const Q4KCodes& c, int odd, __m512 (&w)[4]) {
    const __m512 table = _mm512_setr_ps(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
    const __m512i r = _mm512_srl_epi32(c.r, _mm_cvtsi32_si128(4 * odd));
    w[0] = _mm512_permutexvar_ps(r, table);
    w[1] = _mm512_permutexvar_ps(_mm512_srli_epi32(r, 8), table);
    w[2] = _mm512_permutexvar_ps(_mm512_srli_epi32(r, 16), table);
    w[3] = _mm512_permutexvar_ps(_mm512_srli_epi32(r, 24), table);
}
#else
struct Q4KCodes {
    const uint8_t* a;
    const uint8_t* b;
};
[[gnu::always_inline]] inline Q4KCodes q4_k_codes(const uint8_t* a, const uint8_t* b, int p) {
    return {a + 16 + 32 * p, b + 16 + 32 * p};
}
[[gnu::always_inline]] inline void q4_k_weights(const Q4KCodes& c, int odd, __m512 (&w)[4]) {
    const __m512 table = _mm512_setr_ps(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
    const __m128i nibble = _mm_cvtsi32_si128(4 * odd);
    __m128i g[4];
    interleave32(load32(c.a), load32(c.b), g);
    #pragma GCC unroll 4
    for (int k = 0; k < 4; ++k) w[k] = _mm512_permutexvar_ps(_mm512_srl_epi32(_mm512_cvtepu8_epi32(g[k]), nibble), table);
}
#endif

// a in lanes 0..7, b in 8..15: two broadcast loads and a blend, no shuffle.
[[gnu::always_inline]] inline __m512 halves(const float& a, const float& b) {
    return _mm512_mask_blend_ps(0xFF00, _mm512_set1_ps(a), _mm512_set1_ps(b));
}

// Q4_K, one sub-block of 32 values at a time. The scale products of both rows of a pair sit
// in a 16-float array, row a's first, and sub-block s's pair is broadcast over the halves.
// Per sub-block only the pairs' weights and scales are live beside the accumulators, so
// 2 pairs × 8 tokens fit the registers. A decode step takes the one-token tiles of
// kernels_avx512_decode.h instead.
//
// A prompt tile would add three X32 sums per token and sub-block, on the pipes the permutes
// and the T32 sums already crowd; with kRunSums the prompt rows bring each block's eight X32
// along, formed once per token group (`Sums`: they follow the block's values).
struct Q4_K {
    static constexpr size_t kBytes = kQ4_KBytes, kValues = 256, kTokens = 8, kDecodePairs = 3;
    static constexpr size_t kPrefetchEvery = 1, kPrefetchLines = 3, kRunSums = 8;
    template <int Q, int T, bool Sums = false>
    [[gnu::always_inline]] static void block(const uint8_t* const (&a)[Q], const uint8_t* const (&b)[Q], const float* const (&x)[T],
                      Acc<Q, T>& acc) {
        alignas(64) float dsc[Q][16], dm[Q][16];
        #pragma GCC unroll 16
        for (int q = 0; q < Q; ++q) {
            k_scales(a[q], dsc[q], dm[q]);
            k_scales(b[q], dsc[q] + 8, dm[q] + 8);
        }
        #pragma GCC unroll 1
        for (int p = 0; p < 4; ++p) {
            #pragma GCC unroll 2
            for (int odd = 0; odd < 2; ++odd) {
                const int s = 2 * p + odd;
                __m512 w[Q][4], ds[Q], dmin[Q];
                #pragma GCC unroll 16
                for (int q = 0; q < Q; ++q) {
                    q4_k_weights(q4_k_codes(a[q], b[q], p), odd, w[q]);
                    ds[q] = halves(dsc[q][s], dsc[q][8 + s]);
                    dmin[q] = halves(dm[q][s], dm[q][8 + s]);
                }
                #pragma GCC unroll 16
                for (int t = 0; t < T; ++t) {
                    const Run r = load_run(x[t] + 32 * s);
                    const __m512 sum = Sums ? _mm512_load_ps(x[t] + kValues + 16 * s) : run_sum(r);
                    #pragma GCC unroll 16
                    for (int q = 0; q < Q; ++q) {
                        acc[q][t] = _mm512_fmadd_ps(t32(w[q], r), ds[q], acc[q][t]);
                        acc[q][t] = _mm512_fnmadd_ps(dmin[q], sum, acc[q][t]);
                    }
                }
            }
        }
    }
};

// Q6_K: both rows' 6-bit codes are formed in one register (row a's 32 bytes of a run in the
// low half, row b's in the high half) by the AVX2 kernel's byte operations, then split into
// the two rows' groups of 8 and widened. Sub-blocks in the AVX2 kernel's order: per half h,
// first the low 16 of each run q (8h + 2q), then the high 16 (8h + 2q + 1).
//
// Each sub-block of 16 values costs a pair a dozen widening and converting operations on the
// permute and convert pipes for three FMA-pipe operations per token, so a tile of eight tokens
// (not four) keeps those pipes off the FMAs' path: it ran 10-15% faster, spills and all.
struct Q6_K {
    static constexpr size_t kBytes = kQ6_KBytes, kValues = 256, kTokens = 8, kDecodePairs = 2;
    static constexpr size_t kPrefetchEvery = 1, kPrefetchLines = 4, kRunSums = 0;
    // d · sc_s of one row in lane s, each one f32 rounding as the AVX2 kernel forms it.
    [[gnu::always_inline]] static __m512 scales(const uint8_t* block) {
        const __m512 sc = _mm512_cvtepi32_ps(_mm512_cvtepi8_epi32(load16(block + 192)));
        const __m512 d = _mm512_cvtph_ps(_mm256_set1_epi16(static_cast<short>(load_u16(block + 208))));
        return _mm512_mul_ps(d, sc);
    }
    [[gnu::always_inline]] static __m512i pair32(const uint8_t* a, const uint8_t* b) {
        return _mm512_inserti64x4(_mm512_castsi256_si512(load32(a)), load32(b), 1);
    }
    template <int Q, int T, bool Sums = false>
    [[gnu::always_inline]] static void block(const uint8_t* const (&a)[Q], const uint8_t* const (&b)[Q], const float* const (&x)[T],
                      Acc<Q, T>& acc) {
        const __m512i mask4 = _mm512_set1_epi8(15), mask2 = _mm512_set1_epi8(3), bias = _mm512_set1_epi8(32);
        __m512 sa[Q], sb[Q];
        #pragma GCC unroll 16
        for (int q = 0; q < Q; ++q) {
            sa[q] = scales(a[q]);
            sb[q] = scales(b[q]);
        }
        #pragma GCC unroll 2
        for (int h = 0; h < 2; ++h) {
            __m512i codes[Q][4];
            #pragma GCC unroll 16
            for (int q = 0; q < Q; ++q) {
                const __m512i L0 = pair32(a[q] + 64 * h, b[q] + 64 * h);
                const __m512i L1 = pair32(a[q] + 64 * h + 32, b[q] + 64 * h + 32);
                const __m512i H = pair32(a[q] + 128 + 32 * h, b[q] + 128 + 32 * h);
                const __m512i hi2[4] = {
                    _mm512_slli_epi16(_mm512_and_si512(H, mask2), 4),
                    _mm512_slli_epi16(_mm512_and_si512(_mm512_srli_epi16(H, 2), mask2), 4),
                    _mm512_slli_epi16(_mm512_and_si512(_mm512_srli_epi16(H, 4), mask2), 4),
                    _mm512_slli_epi16(_mm512_and_si512(_mm512_srli_epi16(H, 6), mask2), 4),
                };
                const __m512i low4[4] = {
                    _mm512_and_si512(L0, mask4),
                    _mm512_and_si512(L1, mask4),
                    _mm512_and_si512(_mm512_srli_epi16(L0, 4), mask4),
                    _mm512_and_si512(_mm512_srli_epi16(L1, 4), mask4),
                };
                #pragma GCC unroll 4
                for (int r = 0; r < 4; ++r) codes[q][r] = _mm512_sub_epi8(_mm512_or_si512(low4[r], hi2[r]), bias);
            }
            #pragma GCC unroll 2
            for (int k = 0; k < 2; ++k) {
                #pragma GCC unroll 4
                for (int r = 0; r < 4; ++r) {
                    const int s = 8 * h + 2 * r + k;
                    const __m512i pick = _mm512_setr_epi32(s, s, s, s, s, s, s, s, s + 16, s + 16, s + 16, s + 16,
                                                           s + 16, s + 16, s + 16, s + 16);
                    __m512 lo[Q], hi[Q], scale[Q];
                    #pragma GCC unroll 16
                    for (int q = 0; q < Q; ++q) {
                        __m128i g[4];
                        interleave32(_mm512_castsi512_si256(codes[q][r]), _mm512_extracti64x4_epi64(codes[q][r], 1), g);
                        lo[q] = _mm512_cvtepi32_ps(_mm512_cvtepi8_epi32(g[2 * k]));
                        hi[q] = _mm512_cvtepi32_ps(_mm512_cvtepi8_epi32(g[2 * k + 1]));
                        scale[q] = _mm512_permutex2var_ps(sa[q], pick, sb[q]);
                    }
                    #pragma GCC unroll 16
                    for (int t = 0; t < T; ++t) {
                        const __m512 x0 = bcast8(x[t] + 16 * s), x1 = bcast8(x[t] + 16 * s + 8);
                        #pragma GCC unroll 16
                        for (int q = 0; q < Q; ++q) {
                            const __m512 t16 = _mm512_fmadd_ps(lo[q], x0, _mm512_mul_ps(hi[q], x1));
                            acc[q][t] = _mm512_fmadd_ps(t16, scale[q], acc[q][t]);
                        }
                    }
                }
            }
        }
    }
};

// ---- tiles ------------------------------------------------------------------------------

// Activations with each block's X32 after its values: what a token of `Sums` tiles takes.
template <typename F>
constexpr size_t kSummedValues = F::kValues + 16 * F::kRunSums;

// The first rows of Q pairs from row r (a) and their second rows (b); a second row past
// n_rows is its first row again.
template <int Q>
[[gnu::always_inline]] inline void pair_rows(const uint8_t* rows, size_t row_bytes, size_t n_rows, size_t r,
                                             const uint8_t* (&a)[Q], const uint8_t* (&b)[Q]) {
    #pragma GCC unroll 16
    for (int q = 0; q < Q; ++q) {
        const size_t ra = r + 2 * static_cast<size_t>(q);
        a[q] = rows + ra * row_bytes;
        b[q] = ra + 1 < n_rows ? a[q] + row_bytes : a[q];
    }
}

// Q row pairs starting at row r times T tokens starting at token j, over every block. A pair
// whose second row lies past n_rows runs its first row twice and stores one result.
template <typename F, int Q, int T, bool Sums = false>
void tile(const uint8_t* rows, size_t row_bytes, size_t n_rows, size_t r, size_t blocks, const float* x,
          size_t x_stride, size_t j, float* out, size_t out_stride) {
    const uint8_t* a[Q];
    const uint8_t* b[Q];
    pair_rows<Q>(rows, row_bytes, n_rows, r, a, b);
    const float* xs[T];
    #pragma GCC unroll 16
    for (int t = 0; t < T; ++t) xs[t] = x + (j + static_cast<size_t>(t)) * x_stride;
    const size_t ahead = 2 * Q * row_bytes;
    Acc<Q, T> acc;
    #pragma GCC unroll 16
    for (int q = 0; q < Q; ++q)
        #pragma GCC unroll 16
        for (int t = 0; t < T; ++t) acc[q][t] = _mm512_setzero_ps();
    for (size_t blk = 0; blk < blocks; ++blk) {
        prefetch_rows<F, Q>(a, b, blk, ahead);
        F::template block<Q, T, Sums>(a, b, xs, acc);
        #pragma GCC unroll 16
        for (int q = 0; q < Q; ++q) {
            a[q] += F::kBytes;
            b[q] += F::kBytes;
        }
        #pragma GCC unroll 16
        for (int t = 0; t < T; ++t) xs[t] += Sums ? kSummedValues<F> : F::kValues;
    }
    #pragma GCC unroll 16
    for (int q = 0; q < Q; ++q) {
        const size_t ra = r + 2 * static_cast<size_t>(q);
        #pragma GCC unroll 16
        for (int t = 0; t < T; ++t) {
            float* o = out + (j + static_cast<size_t>(t)) * out_stride + ra;
            o[0] = reduce8(_mm512_castps512_ps256(acc[q][t]));
            if (ra + 1 < n_rows) o[1] = reduce8(_mm512_extractf32x8_ps(acc[q][t], 1));
        }
    }
}

template <typename F, int Q, int T, bool Sums>
void tile_tokens(const uint8_t* rows, size_t row_bytes, size_t n_rows, size_t r, size_t blocks, const float* x,
                 size_t x_stride, size_t j, size_t left, float* out, size_t out_stride) {
    if constexpr (T > 1) {
        if (left < T) {
            tile_tokens<F, Q, T - 1, Sums>(rows, row_bytes, n_rows, r, blocks, x, x_stride, j, left, out, out_stride);
            return;
        }
    }
    tile<F, Q, T, Sums>(rows, row_bytes, n_rows, r, blocks, x, x_stride, j, out, out_stride);
}

// Tokens [0, n) of x copied to out in the kSummedValues<F> layout, token j at
// out + j·blocks·kSummedValues<F>: each block's values, then its runs' X32 as a tile forms them.
template <typename F>
void add_run_sums(const float* x, size_t x_stride, size_t n, size_t blocks, float* out) {
    for (size_t j = 0; j < n; ++j) {
        const float* src = x + j * x_stride;
        for (size_t blk = 0; blk < blocks; ++blk, src += F::kValues, out += kSummedValues<F>) {
            std::memcpy(out, src, F::kValues * sizeof(float));
            #pragma GCC unroll 8
            for (size_t s = 0; s < F::kRunSums; ++s)
                _mm512_store_ps(out + F::kValues + 16 * s, run_sum(load_run(src + 32 * s)));
        }
    }
}


// Row pairs of [0, n_rows) times tokens [0, n) of x (token stride x_stride), in token tiles of T.
template <typename F, bool Sums>
void token_tiles(const uint8_t* rows, size_t row_bytes, size_t n_rows, size_t blocks, const float* x,
                 size_t x_stride, size_t n, float* out, size_t out_stride) {
    constexpr size_t kPairs = 2, T = F::kTokens;
    for (size_t r = 0; r < n_rows; r += 2 * kPairs) {
        for (size_t j = 0; j < n; j += T) {
            const size_t left = std::min(T, n - j);
            if (n_rows - r > 2) {
                tile_tokens<F, 2, T, Sums>(rows, row_bytes, n_rows, r, blocks, x, x_stride, j, left, out, out_stride);
            } else {
                tile_tokens<F, 1, T, Sums>(rows, row_bytes, n_rows, r, blocks, x, x_stride, j, left, out, out_stride);
            }
        }
    }
}

// Tokens in groups small enough that their activations stay in the core's second-level
// cache while every row pair of the range passes over them, beside the weights streaming
// through it (half of that cache: 768 KiB groups ran 3-4% slower than 512 KiB ones); each
// row pair's blocks come back from that cache across the group's tiles.
template <typename F>
size_t token_group(size_t token_bytes) {
    constexpr size_t T = F::kTokens;
    return std::clamp<size_t>((size_t{512} << 10) / std::max<size_t>(token_bytes, 1) / T * T, T, 64 * T);
}

// Where each row tile would form the X32 sums itself, they are formed once per token group
// when the range has rows enough to pay for the copy (at least kSumsRows; a worker's chunk
// of a many-thread product has 128 or more) and the summed group still holds two token tiles
// (with one, as for the 11008-wide rows of the 7B shape, the copy cost more than the sums).
constexpr size_t kSumsRows = 128;

template <typename F>
void rows_kernel(const uint8_t* rows, size_t row_bytes, size_t n_rows, size_t blocks, const float* x,
                 size_t x_stride, size_t n, float* out, size_t out_stride) {
    constexpr size_t kPairs = 2;
    if (n == 1) {
        // A decode step: one activation, so each row tile loads it once for as many row
        // pairs as the format's decoded blocks leave the registers for.
        size_t r = 0;
        constexpr int P = static_cast<int>(F::kDecodePairs);
        if constexpr (P > 2) {
            for (; r + 2 * P - 1 <= n_rows; r += 2 * P)
                tile<F, P, 1>(rows, row_bytes, n_rows, r, blocks, x, x_stride, 0, out, out_stride);
        }
        for (; r < n_rows; r += 2 * kPairs) {
            if (n_rows - r > 2) {
                tile<F, 2, 1>(rows, row_bytes, n_rows, r, blocks, x, x_stride, 0, out, out_stride);
            } else {
                tile<F, 1, 1>(rows, row_bytes, n_rows, r, blocks, x, x_stride, 0, out, out_stride);
            }
        }
        return;
    }
    if constexpr (F::kRunSums > 0) {
        const size_t stride = blocks * kSummedValues<F>;
        const size_t group = token_group<F>(stride * sizeof(float));
        if (n_rows >= kSumsRows && group >= 2 * F::kTokens) {
            thread_local TileBuffer buffer;
            if (float* summed = buffer.reserve(std::min(n, group) * stride)) {
                for (size_t j0 = 0; j0 < n; j0 += group) {
                    const size_t count = std::min(group, n - j0);
                    add_run_sums<F>(x + j0 * x_stride, x_stride, count, blocks, summed);
                    token_tiles<F, true>(rows, row_bytes, n_rows, blocks, summed, stride, count, out + j0 * out_stride,
                                         out_stride);
                }
                return;
            }
        }
    }
    const size_t group = token_group<F>(x_stride * sizeof(float));
    for (size_t j0 = 0; j0 < n; j0 += group) {
        token_tiles<F, false>(rows, row_bytes, n_rows, blocks, x + j0 * x_stride, x_stride, std::min(group, n - j0),
                              out + j0 * out_stride, out_stride);
    }
}

}  // namespace
}  // namespace halvoren
