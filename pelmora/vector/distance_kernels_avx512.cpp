// The AVX-512 route: the sixteen lanes are one register; products and sums as separate
// instructions (no fused multiply-add), so every lane adds as the scalar route does.
#include <immintrin.h>

#include "pelmora/vector/distance_kernels.h"

namespace pelmora::distance_detail {

float lanes16_dot_avx512(const float* a, const float* b, size_t n) {
    __m512 s = _mm512_setzero_ps();
    size_t i = 0;
    for (; i + 16 <= n; i += 16) s = _mm512_add_ps(s, _mm512_mul_ps(_mm512_loadu_ps(a + i), _mm512_loadu_ps(b + i)));
    alignas(64) float lanes[16];
    _mm512_store_ps(lanes, s);
    return finish_dot(lanes, a, b, i, n);
}

// Four independent sums: one sum waits on its adder's latency, four keep it busy. Rows
// of a large index come from memory: each step asks for the next rows' line at the same
// offset, so their loads overlap these sums instead of waiting behind them.
void lanes16_dot_x4_avx512(const float* a, const float* const b[4], size_t n, float out[4],
                           const float* const ahead[4]) {
    __m512 s0 = _mm512_setzero_ps(), s1 = s0, s2 = s0, s3 = s0;
    const float *b0 = b[0], *b1 = b[1], *b2 = b[2], *b3 = b[3];
    const float *n0 = ahead[0], *n1 = ahead[1], *n2 = ahead[2], *n3 = ahead[3];
    size_t i = 0;
    for (; i + 16 <= n; i += 16) {
        _mm_prefetch(reinterpret_cast<const char*>(n0 + i), _MM_HINT_T0);
        _mm_prefetch(reinterpret_cast<const char*>(n1 + i), _MM_HINT_T0);
        _mm_prefetch(reinterpret_cast<const char*>(n2 + i), _MM_HINT_T0);
        _mm_prefetch(reinterpret_cast<const char*>(n3 + i), _MM_HINT_T0);
        const __m512 x = _mm512_loadu_ps(a + i);
        s0 = _mm512_add_ps(s0, _mm512_mul_ps(x, _mm512_loadu_ps(b0 + i)));
        s1 = _mm512_add_ps(s1, _mm512_mul_ps(x, _mm512_loadu_ps(b1 + i)));
        s2 = _mm512_add_ps(s2, _mm512_mul_ps(x, _mm512_loadu_ps(b2 + i)));
        s3 = _mm512_add_ps(s3, _mm512_mul_ps(x, _mm512_loadu_ps(b3 + i)));
    }
    alignas(64) float lanes[4][16];
    _mm512_store_ps(lanes[0], s0);
    _mm512_store_ps(lanes[1], s1);
    _mm512_store_ps(lanes[2], s2);
    _mm512_store_ps(lanes[3], s3);
    for (int k = 0; k < 4; ++k) out[k] = finish_dot(lanes[k], a, b[k], i, n);
}

bool lanes16_l2_avx512(const float* a, const float* b, size_t n, double stop_sq, float& sum) {
    __m512 s = _mm512_setzero_ps();
    size_t i = 0;
    for (size_t block = 1; i + 16 <= n; i += 16, ++block) {
        const __m512 d = _mm512_sub_ps(_mm512_loadu_ps(a + i), _mm512_loadu_ps(b + i));
        s = _mm512_add_ps(s, _mm512_mul_ps(d, d));
        if (stop_sq >= 0 && (block & 3) == 0) {
            // Through memory: GCC 12's 512-bit extract and cast intrinsics warn spuriously.
            alignas(64) float part[16];
            _mm512_store_ps(part, s);
            const __m256 t8 = _mm256_add_ps(_mm256_load_ps(part), _mm256_load_ps(part + 8));
            __m128 t = _mm_add_ps(_mm256_castps256_ps128(t8), _mm256_extractf128_ps(t8, 1));
            t = _mm_add_ps(t, _mm_movehl_ps(t, t));
            t = _mm_add_ss(t, _mm_shuffle_ps(t, t, 1));
            if (lanes_reach(_mm_cvtss_f32(t), stop_sq)) return false;
        }
    }
    alignas(64) float lanes[16];
    _mm512_store_ps(lanes, s);
    sum = finish_l2(lanes, a, b, i, n);
    return true;
}

}  // namespace pelmora::distance_detail
