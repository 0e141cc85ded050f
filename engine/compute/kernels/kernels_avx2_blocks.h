// Helpers of the AVX2 kernels (lane reduction, code widening, the T32/T16 runs, block
// scales, prefetching), shared by the one-row kernels and the several-row tiles. Included
// only by translation units compiled with the AVX2/FMA/F16C flags; everything has internal
// linkage, so baseline code never links an AVX2 copy.
#pragma once

#include <immintrin.h>

#include <cstddef>
#include <cstdint>

#include "engine/compute/kernels/block_formats.h"
#include "engine/compute/kernels/prefetch.h"

namespace halvoren {
namespace {

using namespace blocks;

inline float reduce8(__m256 a) {
    const __m128 b = _mm_add_ps(_mm256_castps256_ps128(a), _mm256_extractf128_ps(a, 1));
    const __m128 c = _mm_hadd_ps(b, b);  // b0+b1, b2+b3
    return _mm_cvtss_f32(_mm_hadd_ps(c, c));
}

inline __m256 widen8(__m128i bytes) { return _mm256_cvtepi32_ps(_mm256_cvtepi8_epi32(bytes)); }

// T32 over 32 codes held as 16 + 16 bytes (positions 0..15 in lo, 16..31 in hi).
inline __m256 t32(__m128i lo, __m128i hi, const float* x) {
    const __m256 a = _mm256_fmadd_ps(widen8(lo), _mm256_loadu_ps(x),
                                     _mm256_mul_ps(widen8(_mm_unpackhi_epi64(lo, lo)), _mm256_loadu_ps(x + 8)));
    const __m256 b = _mm256_fmadd_ps(widen8(hi), _mm256_loadu_ps(x + 16),
                                     _mm256_mul_ps(widen8(_mm_unpackhi_epi64(hi, hi)), _mm256_loadu_ps(x + 24)));
    return _mm256_add_ps(a, b);
}
inline __m256 t32(__m256i codes, const float* x) {
    return t32(_mm256_castsi256_si128(codes), _mm256_extracti128_si256(codes, 1), x);
}
inline __m256 x32(const float* x) {
    return _mm256_add_ps(_mm256_add_ps(_mm256_loadu_ps(x), _mm256_loadu_ps(x + 8)),
                         _mm256_add_ps(_mm256_loadu_ps(x + 16), _mm256_loadu_ps(x + 24)));
}
inline __m256 t16(__m128i codes, const float* x) {
    return _mm256_fmadd_ps(widen8(codes), _mm256_loadu_ps(x),
                           _mm256_mul_ps(widen8(_mm_unpackhi_epi64(codes, codes)), _mm256_loadu_ps(x + 8)));
}
inline __m256 x16(const float* x) { return _mm256_add_ps(_mm256_loadu_ps(x), _mm256_loadu_ps(x + 8)); }

// Widening straight from memory costs one shuffle per 8 values; zero-extended nibble pairs
// then serve two groups (mask for the low nibble, shift for the high one).
inline __m256i u8x8(const uint8_t* p) {
    return _mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p)));
}
inline __m256 i8x8(const uint8_t* p) {
    return _mm256_cvtepi32_ps(_mm256_cvtepi8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p))));
}
inline __m256 t32(__m256 w0, __m256 w1, __m256 w2, __m256 w3, const float* x) {
    const __m256 a = _mm256_fmadd_ps(w0, _mm256_loadu_ps(x), _mm256_mul_ps(w1, _mm256_loadu_ps(x + 8)));
    const __m256 b = _mm256_fmadd_ps(w2, _mm256_loadu_ps(x + 16), _mm256_mul_ps(w3, _mm256_loadu_ps(x + 24)));
    return _mm256_add_ps(a, b);
}
inline __m256 lo_nib(__m256i v) { return _mm256_cvtepi32_ps(_mm256_and_si256(v, _mm256_set1_epi32(15))); }
inline __m256 hi_nib(__m256i v) { return _mm256_cvtepi32_ps(_mm256_srli_epi32(v, 4)); }

// The same floats as lo_nib / hi_nib minus `bias`, without a conversion: the code byte under an
// exponent byte makes a float whose low mantissa bits are the nibble, 2^23 + n for the low one
// and 2^19 + n for the high one (its bits sit four places up, so an exponent four lower), and one
// exact subtraction leaves n − bias. A nibble pair costs an OR, two masks and two subtractions
// instead of a mask, a shift, two conversions and two bias subtractions; the tiles are bound by
// their count of vector operations, so this pays where a bias is taken off (Q4_0) and not
// where none is.
struct NibbleFloats {
    __m256i bits;  // the zero-extended code bytes, exponent byte set
};
inline NibbleFloats nibble_floats(const uint8_t* p) {
    __m256i bits = _mm256_or_si256(u8x8(p), _mm256_set1_epi32(0x4B000000));
    // Opaque to the compiler, which would otherwise push the OR into both masks.
    asm("" : "+x"(bits));
    return {bits};
}
inline __m256 lo_nib_minus(NibbleFloats v, float bias) {
    const __m256 f = _mm256_castsi256_ps(_mm256_and_si256(v.bits, _mm256_set1_epi32(static_cast<int>(0xFF00000Fu))));
    return _mm256_sub_ps(f, _mm256_set1_ps(8388608.0f + bias));
}
inline __m256 hi_nib_minus(NibbleFloats v, float bias) {
    const __m256 f = _mm256_castsi256_ps(_mm256_and_si256(v.bits, _mm256_set1_epi32(static_cast<int>(0xFD0000F0u))));
    return _mm256_sub_ps(f, _mm256_set1_ps(524288.0f + bias));
}

inline __m128i low_nibbles(__m128i v) { return _mm_and_si128(v, _mm_set1_epi8(15)); }
inline __m128i high_nibbles(__m128i v) { return _mm_and_si128(_mm_srli_epi16(v, 4), _mm_set1_epi8(15)); }
inline __m128i load16(const uint8_t* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); }
inline __m256i load32(const uint8_t* p) { return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)); }

// 0xFF in byte j where bit j of `bits` is set.
inline __m256i bit_mask_bytes(uint32_t bits) {
    const __m256i pick = _mm256_setr_epi64x(0, 0x0101010101010101LL, 0x0202020202020202LL, 0x0303030303030303LL);
    const __m256i v = _mm256_shuffle_epi8(_mm256_set1_epi32(static_cast<int>(bits)), pick);
    const __m256i others = _mm256_set1_epi64x(0x7FBFDFEFF7FBFDFELL);  // every bit but bit k in byte k
    return _mm256_cmpeq_epi8(_mm256_or_si256(v, others), _mm256_set1_epi64x(-1));
}

// Rows stream from memory once per product; fetching a little ahead keeps loads in flight
// past 4 KiB page ends, where the hardware prefetcher stops, while the single accumulator
// chain serialises the arithmetic.
constexpr size_t kPrefetchAhead = 1024;
inline void prefetch_block(const uint8_t* block, size_t bytes) {
    for (size_t off = 0; off < bytes; off += 64)
        prefetch_t0(block + kPrefetchAhead + off);
}

inline __m128i table_lookup(const int8_t* table, __m128i idx) {
    return _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(table)), idx);
}


// The block scale in all lanes. With F16C the widening is one instruction instead of the
// portable bit handling; both give the same f32 for every half value, NaNs included
// (quiet, payload in the top mantissa bits).
template <bool kF16c>
inline __m256 half_scale8(const uint8_t* p) {
    if constexpr (kF16c) {
        return _mm256_cvtph_ps(_mm_set1_epi16(static_cast<short>(load_u16(p))));
    } else {
        return _mm256_set1_ps(load_f16(p));
    }
}


// Q4_K / Q5_K: the eight d·sc and dmin·m products of a super-block, each one f32 rounding,
// formed 8 lanes at once and kept in memory so the kernels broadcast them from a load. With
// F16C, d and dmin are widened together by one conversion instead of the portable bit
// handling (the same f32 for every half value).
template <bool kF16c = false>
inline void k_scale_products(const uint8_t* block, float dsc[8], float dm[8]) {
    const uint32_t a0 = load_u32(block + 4), a1 = load_u32(block + 8), a2 = load_u32(block + 12);
    const uint64_t sc = (a0 & 0x3F3F3F3Fu) | static_cast<uint64_t>((a2 & 0x0F0F0F0Fu) | ((a0 >> 2) & 0x30303030u)) << 32;
    const uint64_t mn = (a1 & 0x3F3F3F3Fu) | static_cast<uint64_t>(((a2 >> 4) & 0x0F0F0F0Fu) | ((a1 >> 2) & 0x30303030u)) << 32;
    const __m256 scf = _mm256_cvtepi32_ps(_mm256_cvtepu8_epi32(_mm_cvtsi64_si128(static_cast<long long>(sc))));
    const __m256 mnf = _mm256_cvtepi32_ps(_mm256_cvtepu8_epi32(_mm_cvtsi64_si128(static_cast<long long>(mn))));
    if constexpr (kF16c) {
        const __m128 dd = _mm_cvtph_ps(_mm_cvtsi32_si128(static_cast<int>(load_u32(block))));
        _mm256_store_ps(dsc, _mm256_mul_ps(_mm256_broadcastss_ps(dd), scf));
        _mm256_store_ps(dm, _mm256_mul_ps(_mm256_broadcastss_ps(_mm_movehdup_ps(dd)), mnf));
    } else {
        _mm256_store_ps(dsc, _mm256_mul_ps(_mm256_set1_ps(load_f16(block)), scf));
        _mm256_store_ps(dm, _mm256_mul_ps(_mm256_set1_ps(load_f16(block + 2)), mnf));
    }
}

// ACC = fma(T32, d·sc, ACC), then ACC − (dmin·m)·X32 fused.
inline __m256 k_sub_block(__m256 acc, __m256 t, const float* xs, const float* dsc, const float* dm) {
    acc = _mm256_fmadd_ps(t, _mm256_broadcast_ss(dsc), acc);
    return _mm256_fnmadd_ps(_mm256_broadcast_ss(dm), x32(xs), acc);
}

// Q6_K: the 6-bit codes minus 32 of half h (128 values) of a block as signed bytes, run q of
// 32 values in codes[q] (positions 128h + 32q ..), low and high two bits joined per byte.
inline void q6_k_codes(const uint8_t* block, int h, __m256i (&codes)[4]) {
    const __m256i mask4 = _mm256_set1_epi8(15), mask2 = _mm256_set1_epi8(3), bias = _mm256_set1_epi8(32);
    const __m256i L0 = load32(block + 64 * h), L1 = load32(block + 64 * h + 32);
    const __m256i H = load32(block + 128 + 32 * h);
    const __m256i hi2[4] = {
        _mm256_slli_epi16(_mm256_and_si256(H, mask2), 4),
        _mm256_slli_epi16(_mm256_and_si256(_mm256_srli_epi16(H, 2), mask2), 4),
        _mm256_slli_epi16(_mm256_and_si256(_mm256_srli_epi16(H, 4), mask2), 4),
        _mm256_slli_epi16(_mm256_and_si256(_mm256_srli_epi16(H, 6), mask2), 4),
    };
    const __m256i low4[4] = {
        _mm256_and_si256(L0, mask4),
        _mm256_and_si256(L1, mask4),
        _mm256_and_si256(_mm256_srli_epi16(L0, 4), mask4),
        _mm256_and_si256(_mm256_srli_epi16(L1, 4), mask4),
    };
    for (int q = 0; q < 4; ++q) codes[q] = _mm256_sub_epi8(_mm256_or_si256(low4[q], hi2[q]), bias);
}

}  // namespace
}  // namespace halvoren
