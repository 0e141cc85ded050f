// AVX2 several-row tiles: the structure of the 512-bit row-pair tiles for processors without
// AVX-512. A tile runs R rows side by side against one activation, so each activation load
// serves R rows and each row stream is prefetched one tile span ahead, every line once. Each
// row keeps its own 8-lane accumulator and performs exactly the operations of its one-row
// AVX2 kernel in the same order (the same T32/T16 runs, the same scale products), so every
// result equals that kernel's bit for bit. Several activations (a prompt chunk) go to the
// several-activation kernels, which decode each block once for a group of tokens.
#include "engine/compute/kernels_avx2.h"

#include "engine/compute/kernels_avx2_blocks.h"

namespace halvoren {
namespace {

// The four 8-lane groups of a run of 32 activations.
struct Run {
    __m256 x0, x1, x2, x3;
};
inline Run load_run(const float* x) {
    return {_mm256_loadu_ps(x), _mm256_loadu_ps(x + 8), _mm256_loadu_ps(x + 16), _mm256_loadu_ps(x + 24)};
}

// T32 = fma(w0, x0, w1·x1) + fma(w2, x2, w3·x3), as the one-row kernels form it.
inline __m256 t32(__m256 w0, __m256 w1, __m256 w2, __m256 w3, const Run& x) {
    const __m256 a = _mm256_fmadd_ps(w0, x.x0, _mm256_mul_ps(w1, x.x1));
    const __m256 b = _mm256_fmadd_ps(w2, x.x2, _mm256_mul_ps(w3, x.x3));
    return _mm256_add_ps(a, b);
}

inline void prefetch_line(const uint8_t* p, size_t ahead) { prefetch_t0(p + ahead); }

// Every line of the next tile's rows at the place this tile reads, asked for once: the
// format's kPrefetchLines lines every kPrefetchEvery blocks cover the bytes read meanwhile.
template <typename F, int R>
inline void prefetch_rows(const uint8_t* const (&p)[R], size_t blk, size_t ahead) {
    static_assert(F::kPrefetchEvery * F::kBytes <= 64 * F::kPrefetchLines);
    if (blk % F::kPrefetchEvery != 0) return;
    #pragma GCC unroll 8
    for (int i = 0; i < R; ++i)
        #pragma GCC unroll 8
        for (size_t l = 0; l < F::kPrefetchLines; ++l) prefetch_line(p[i] + 64 * l, ahead);
}

// The block scales of up to four rows widened by one F16C conversion and kept in memory, so
// each row broadcasts its own from a load (the same f32 as widening them one by one).
template <int R>
[[gnu::always_inline]] inline void row_scales(const uint8_t* const (&p)[R], float (&d)[4]) {
    static_assert(R <= 4);
    uint64_t h = 0;
    #pragma GCC unroll 4
    for (int i = 0; i < R; ++i) h |= static_cast<uint64_t>(load_u16(p[i])) << (16 * i);
    _mm_store_ps(d, _mm_cvtph_ps(_mm_cvtsi64_si128(static_cast<long long>(h))));
}

// ---- formats: one block of R rows against the activation ---------------------------------

// dot_q4_0_f16c per row.
struct Q4_0 {
    static constexpr size_t kBytes = kQ4_0Bytes, kValues = 32, kRows = 4, kPrefetchEvery = 4, kPrefetchLines = 2;
    template <int R>
    [[gnu::always_inline]] static void block(const uint8_t* const (&p)[R], const float* x, __m256 (&acc)[R]) {
        const Run r = load_run(x);
        alignas(16) float d[4];
        row_scales<R>(p, d);
        #pragma GCC unroll 8
        for (int i = 0; i < R; ++i) {
            // positions 0..7 | 16..23, 8..15 | 24..31
            const NibbleFloats r0 = nibble_floats(p[i] + 2), r1 = nibble_floats(p[i] + 10);
            const __m256 t = t32(lo_nib_minus(r0, 8.0f), lo_nib_minus(r1, 8.0f), hi_nib_minus(r0, 8.0f),
                                 hi_nib_minus(r1, 8.0f), r);
            acc[i] = _mm256_fmadd_ps(t, _mm256_broadcast_ss(d + i), acc[i]);
        }
    }
};

// dot_q8_0_f16c per row.
struct Q8_0 {
    static constexpr size_t kBytes = kQ8_0Bytes, kValues = 32, kRows = 4, kPrefetchEvery = 2, kPrefetchLines = 2;
    template <int R>
    [[gnu::always_inline]] static void block(const uint8_t* const (&p)[R], const float* x, __m256 (&acc)[R]) {
        const Run r = load_run(x);
        alignas(16) float d[4];
        row_scales<R>(p, d);
        #pragma GCC unroll 8
        for (int i = 0; i < R; ++i) {
            const uint8_t* q = p[i] + 2;
            const __m256 t = t32(i8x8(q), i8x8(q + 8), i8x8(q + 16), i8x8(q + 24), r);
            acc[i] = _mm256_fmadd_ps(t, _mm256_broadcast_ss(d + i), acc[i]);
        }
    }
};

// dot_q4_k_avx2 per row: per sub-block pair, each row's code bytes are read once for both
// sub-blocks, and the activation sums X32 are added once for all rows.
struct Q4_K {
    static constexpr size_t kBytes = kQ4_KBytes, kValues = 256, kRows = 4, kPrefetchEvery = 1, kPrefetchLines = 3;
    template <int R>
    [[gnu::always_inline]] static void block(const uint8_t* const (&p)[R], const float* x, __m256 (&acc)[R]) {
        alignas(32) float dsc[R][8], dm[R][8];
        #pragma GCC unroll 8
        for (int i = 0; i < R; ++i) k_scale_products<true>(p[i], dsc[i], dm[i]);
        #pragma GCC unroll 4
        for (int q = 0; q < 4; ++q) {
            const float* x0 = x + 64 * q;
            const float* x1 = x0 + 32;
            const __m256 sum0 = x32(x0), sum1 = x32(x1);
            #pragma GCC unroll 8
            for (int i = 0; i < R; ++i) {
                const uint8_t* c = p[i] + 16 + 32 * q;
                const __m256i c0 = u8x8(c), c1 = u8x8(c + 8), c2 = u8x8(c + 16), c3 = u8x8(c + 24);
                const __m256 t0 = t32(lo_nib(c0), lo_nib(c1), lo_nib(c2), lo_nib(c3), x0);
                acc[i] = _mm256_fmadd_ps(t0, _mm256_broadcast_ss(dsc[i] + 2 * q), acc[i]);
                acc[i] = _mm256_fnmadd_ps(_mm256_broadcast_ss(dm[i] + 2 * q), sum0, acc[i]);
                const __m256 t1 = t32(hi_nib(c0), hi_nib(c1), hi_nib(c2), hi_nib(c3), x1);
                acc[i] = _mm256_fmadd_ps(t1, _mm256_broadcast_ss(dsc[i] + 2 * q + 1), acc[i]);
                acc[i] = _mm256_fnmadd_ps(_mm256_broadcast_ss(dm[i] + 2 * q + 1), sum1, acc[i]);
            }
        }
    }
};

// dot_q6_k_avx2 per row: each row's codes of a half are formed by its byte operations, then
// every sub-block's two activation groups are loaded once for all rows.
struct Q6_K {
    static constexpr size_t kBytes = kQ6_KBytes, kValues = 256, kRows = 2, kPrefetchEvery = 1, kPrefetchLines = 4;
    template <int R>
    [[gnu::always_inline]] static void block(const uint8_t* const (&p)[R], const float* x, __m256 (&acc)[R]) {
        // Each row's sixteen d·sc products, one rounding each as the one-row kernel forms them,
        // made 8 lanes at once and broadcast from memory.
        alignas(32) float ds[R][16];
        #pragma GCC unroll 8
        for (int i = 0; i < R; ++i) {
            const __m256 d = _mm256_cvtph_ps(_mm_set1_epi16(static_cast<short>(load_u16(p[i] + 208))));
            const __m128i sc = load16(p[i] + 192);
            _mm256_store_ps(ds[i], _mm256_mul_ps(d, _mm256_cvtepi32_ps(_mm256_cvtepi8_epi32(sc))));
            _mm256_store_ps(ds[i] + 8, _mm256_mul_ps(d, widen8(_mm_unpackhi_epi64(sc, sc))));
        }
        #pragma GCC unroll 8
        for (int h = 0; h < 2; ++h) {
            __m256i codes[R][4];
            #pragma GCC unroll 8
            for (int i = 0; i < R; ++i) q6_k_codes(p[i], h, codes[i]);
            // Sub-blocks 8h+{0,2,4,6} (first 16 of each run of 32), then 8h+{1,3,5,7}.
            #pragma GCC unroll 8
            for (int k = 0; k < 2; ++k) {
                #pragma GCC unroll 8
                for (int q = 0; q < 4; ++q) {
                    const int s = 8 * h + 2 * q + k;
                    const __m256 x0 = _mm256_loadu_ps(x + 16 * s), x1 = _mm256_loadu_ps(x + 16 * s + 8);
                    #pragma GCC unroll 8
                    for (int i = 0; i < R; ++i) {
                        const __m128i c = k == 0 ? _mm256_castsi256_si128(codes[i][q])
                                                 : _mm256_extracti128_si256(codes[i][q], 1);
                        const __m256 t = _mm256_fmadd_ps(widen8(c), x0, _mm256_mul_ps(widen8(_mm_unpackhi_epi64(c, c)), x1));
                        acc[i] = _mm256_fmadd_ps(t, _mm256_broadcast_ss(ds[i] + s), acc[i]);
                    }
                }
            }
        }
    }
};

// ---- tiles --------------------------------------------------------------------------------

// R rows from row r against one activation, over every block.
template <typename F, int R>
void tile(const uint8_t* rows, size_t row_bytes, size_t r, size_t blocks, const float* x, float* out) {
    const uint8_t* p[R];
    #pragma GCC unroll 8
    for (int i = 0; i < R; ++i) p[i] = rows + (r + static_cast<size_t>(i)) * row_bytes;
    __m256 acc[R];
    #pragma GCC unroll 8
    for (int i = 0; i < R; ++i) acc[i] = _mm256_setzero_ps();
    const size_t ahead = R * row_bytes;
    for (size_t blk = 0; blk < blocks; ++blk, x += F::kValues) {
        prefetch_rows<F, R>(p, blk, ahead);
        F::template block<R>(p, x, acc);
        #pragma GCC unroll 8
        for (int i = 0; i < R; ++i) p[i] += F::kBytes;
    }
    #pragma GCC unroll 8
    for (int i = 0; i < R; ++i) out[r + static_cast<size_t>(i)] = reduce8(acc[i]);
}

// One activation: tiles of kRows rows, the last rows one at a time.
template <typename F>
void rows_one(const uint8_t* rows, size_t row_bytes, size_t n_rows, size_t blocks, const float* x, float* out) {
    size_t r = 0;
    for (; r + F::kRows <= n_rows; r += F::kRows) tile<F, F::kRows>(rows, row_bytes, r, blocks, x, out);
    for (; r < n_rows; ++r) tile<F, 1>(rows, row_bytes, r, blocks, x, out);
}

using TokensFn = void (*)(const uint8_t*, size_t, const float*, size_t, size_t, float*, size_t);

template <typename F>
void rows_kernel(const uint8_t* rows, size_t row_bytes, size_t n_rows, size_t blocks, const float* x,
                 size_t x_stride, size_t n, float* out, size_t out_stride, TokensFn tokens) {
    if (n > 1 && tokens != nullptr) {
        for (size_t r = 0; r < n_rows; ++r) tokens(rows + r * row_bytes, blocks, x, x_stride, n, out + r, out_stride);
        return;
    }
    for (size_t j = 0; j < n; ++j) rows_one<F>(rows, row_bytes, n_rows, blocks, x + j * x_stride, out + j * out_stride);
}

}  // namespace

void dot_q4_0_avx2_rows(const uint8_t* rows, size_t row_bytes, size_t n_rows, size_t blocks, const float* x,
                        size_t x_stride, size_t n, float* out, size_t out_stride) {
    rows_kernel<Q4_0>(rows, row_bytes, n_rows, blocks, x, x_stride, n, out, out_stride, dot_q4_0_avx2_tokens);
}

void dot_q8_0_avx2_rows(const uint8_t* rows, size_t row_bytes, size_t n_rows, size_t blocks, const float* x,
                        size_t x_stride, size_t n, float* out, size_t out_stride) {
    rows_kernel<Q8_0>(rows, row_bytes, n_rows, blocks, x, x_stride, n, out, out_stride, dot_q8_0_avx2_tokens);
}

void dot_q4_k_avx2_rows(const uint8_t* rows, size_t row_bytes, size_t n_rows, size_t blocks, const float* x,
                        size_t x_stride, size_t n, float* out, size_t out_stride) {
    rows_kernel<Q4_K>(rows, row_bytes, n_rows, blocks, x, x_stride, n, out, out_stride, dot_q4_k_avx2_tokens);
}

void dot_q6_k_avx2_rows(const uint8_t* rows, size_t row_bytes, size_t n_rows, size_t blocks, const float* x,
                        size_t x_stride, size_t n, float* out, size_t out_stride) {
    rows_kernel<Q6_K>(rows, row_bytes, n_rows, blocks, x, x_stride, n, out, out_stride, nullptr);
}

}  // namespace halvoren
