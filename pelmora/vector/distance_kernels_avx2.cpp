// The AVX2 route: sixteen lanes as two 8-wide registers, products and sums as separate
// instructions (no fused multiply-add), so every lane adds as the scalar route does.
#include <immintrin.h>

#include "pelmora/vector/distance_kernels.h"

namespace pelmora::distance_detail {

// s0 holds lanes 0 to 7 and s1 lanes 8 to 15, so storing them side by side rebuilds the scalar
// route's lane array for finish_dot. The inputs are loaded unaligned, since callers promise no
// alignment.
float lanes16_dot_avx2(const float* a, const float* b, size_t n) {
    __m256 s0 = _mm256_setzero_ps(), s1 = s0;
    size_t i = 0;
    for (; i + 16 <= n; i += 16) {
        s0 = _mm256_add_ps(s0, _mm256_mul_ps(_mm256_loadu_ps(a + i), _mm256_loadu_ps(b + i)));
        s1 = _mm256_add_ps(s1, _mm256_mul_ps(_mm256_loadu_ps(a + i + 8), _mm256_loadu_ps(b + i + 8)));
    }
    alignas(32) float lanes[16];
    _mm256_store_ps(lanes, s0);
    _mm256_store_ps(lanes + 8, s1);
    return finish_dot(lanes, a, b, i, n);
}

// Four independent sums keep both adders busy where one sum waits on its own latency; the
// next rows' lines are asked for as these are summed (see the AVX-512 route).
void lanes16_dot_x4_avx2(const float* a, const float* const b[4], size_t n, float out[4],
                         const float* const ahead[4]) {
    // The first digit is the row and the second the half: s21 holds lanes 8 to 15 of row 2.
    __m256 s00 = _mm256_setzero_ps(), s01 = s00, s10 = s00, s11 = s00;
    __m256 s20 = s00, s21 = s00, s30 = s00, s31 = s00;
    const float *b0 = b[0], *b1 = b[1], *b2 = b[2], *b3 = b[3];
    // All four entries are read even when n is below 16, so ahead must point to four pointers.
    const float *n0 = ahead[0], *n1 = ahead[1], *n2 = ahead[2], *n3 = ahead[3];
    size_t i = 0;
    for (; i + 16 <= n; i += 16) {
        // One step covers 16 floats, 64 bytes, so a single request per row and step keeps pace
        // with the sums.
        _mm_prefetch(reinterpret_cast<const char*>(n0 + i), _MM_HINT_T0);
        _mm_prefetch(reinterpret_cast<const char*>(n1 + i), _MM_HINT_T0);
        _mm_prefetch(reinterpret_cast<const char*>(n2 + i), _MM_HINT_T0);
        _mm_prefetch(reinterpret_cast<const char*>(n3 + i), _MM_HINT_T0);
        const __m256 x0 = _mm256_loadu_ps(a + i), x1 = _mm256_loadu_ps(a + i + 8);
        s00 = _mm256_add_ps(s00, _mm256_mul_ps(x0, _mm256_loadu_ps(b0 + i)));
        s01 = _mm256_add_ps(s01, _mm256_mul_ps(x1, _mm256_loadu_ps(b0 + i + 8)));
        s10 = _mm256_add_ps(s10, _mm256_mul_ps(x0, _mm256_loadu_ps(b1 + i)));
        s11 = _mm256_add_ps(s11, _mm256_mul_ps(x1, _mm256_loadu_ps(b1 + i + 8)));
        s20 = _mm256_add_ps(s20, _mm256_mul_ps(x0, _mm256_loadu_ps(b2 + i)));
        s21 = _mm256_add_ps(s21, _mm256_mul_ps(x1, _mm256_loadu_ps(b2 + i + 8)));
        s30 = _mm256_add_ps(s30, _mm256_mul_ps(x0, _mm256_loadu_ps(b3 + i)));
        s31 = _mm256_add_ps(s31, _mm256_mul_ps(x1, _mm256_loadu_ps(b3 + i + 8)));
    }
    // Each row of the array is 64 bytes, so every store below lands on the 32-byte boundary that
    // _mm256_store_ps requires.
    alignas(32) float lanes[4][16];
    _mm256_store_ps(lanes[0], s00);
    _mm256_store_ps(lanes[0] + 8, s01);
    _mm256_store_ps(lanes[1], s10);
    _mm256_store_ps(lanes[1] + 8, s11);
    _mm256_store_ps(lanes[2], s20);
    _mm256_store_ps(lanes[2] + 8, s21);
    _mm256_store_ps(lanes[3], s30);
    _mm256_store_ps(lanes[3] + 8, s31);
    for (int k = 0; k < 4; ++k) out[k] = finish_dot(lanes[k], a, b[k], i, n);
}

bool lanes16_l2_avx2(const float* a, const float* b, size_t n, double stop_sq, float& sum) {
    __m256 s0 = _mm256_setzero_ps(), s1 = s0;
    size_t i = 0;
    for (size_t block = 1; i + 16 <= n; i += 16, ++block) {
        const __m256 d0 = _mm256_sub_ps(_mm256_loadu_ps(a + i), _mm256_loadu_ps(b + i));
        const __m256 d1 = _mm256_sub_ps(_mm256_loadu_ps(a + i + 8), _mm256_loadu_ps(b + i + 8));
        s0 = _mm256_add_ps(s0, _mm256_mul_ps(d0, d0));
        s1 = _mm256_add_ps(s1, _mm256_mul_ps(d1, d1));
        if (stop_sq >= 0 && (block & 3) == 0) {
            // Folds the lanes in halves, 16 to 8 to 4 to 2 to 1, which is quicker than lane order
            // but may round differently. That is why it serves only the stop test, whose margin
            // absorbs the difference. If every lane holds 1, the folds give 2, 4, 8 and 16;
            // lowered to 15.99984, that stops a bound of 15.9 but not one of 16.
            const __m256 t8 = _mm256_add_ps(s0, s1);
            __m128 t = _mm_add_ps(_mm256_castps256_ps128(t8), _mm256_extractf128_ps(t8, 1));
            t = _mm_add_ps(t, _mm_movehl_ps(t, t));
            t = _mm_add_ss(t, _mm_shuffle_ps(t, t, 1));
            // An infinite or NaN estimate never stops the walk, so such a sum reaches the caller
            // through sum.
            if (lanes_reach(_mm_cvtss_f32(t), stop_sq)) return false;
        }
    }
    alignas(32) float lanes[16];
    _mm256_store_ps(lanes, s0);
    _mm256_store_ps(lanes + 8, s1);
    // The returned sum is added afresh in lane order, never taken from the folded estimate, so it
    // has the scalar route's bits.
    sum = finish_l2(lanes, a, b, i, n);
    return true;
}

}  // namespace pelmora::distance_detail
