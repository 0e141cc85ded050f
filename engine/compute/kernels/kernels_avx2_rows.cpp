// AVX2 several-row tiles for processors without AVX-512. One activation (a decode step) runs
// in tiles of R rows side by side, so each activation load serves R rows and each row stream
// is prefetched one tile span ahead, every line once. Several activations (a prompt chunk) run
// in prompt tiles of one row times up to eight tokens (below), each decoded block serving
// every token of a group. Each row keeps its own 8-lane accumulator per token and performs
// exactly the operations of its one-row AVX2 kernel in the same order (the same T32/T16 runs,
// the same scale products), so every result equals that kernel's bit for bit.
#include "engine/compute/kernels/kernels_avx2.h"

#include <algorithm>
#include <cstring>

#include "engine/compute/kernels/kernels_avx2_blocks.h"
#include "engine/compute/kernels/tile_buffer.h"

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

// The prompt side of the 32-value formats: a block is decoded once per row into its 32
// weights and its scale, kDecoded bytes, and then runs against each token of every tile of
// the group: ACC = fma(T32, d, ACC) per token, as the one-row kernel adds it.
struct Block32Tokens {
    static constexpr size_t kPacked = 32, kChunk = 8, kDecoded = 160;
    // Two or three tokens do not pay for the decoding: the several-activation kernels, which
    // decode in registers, ran them 4-6% faster.
    static constexpr size_t kTilesFrom = 4;
    [[gnu::always_inline]] static void store(uint8_t* dst, __m256 w0, __m256 w1, __m256 w2, __m256 w3,
                                             const uint8_t* block) {
        float* wf = reinterpret_cast<float*>(dst);
        _mm256_store_ps(wf, w0);
        _mm256_store_ps(wf + 8, w1);
        _mm256_store_ps(wf + 16, w2);
        _mm256_store_ps(wf + 24, w3);
        wf[32] = _mm_cvtss_f32(_mm_cvtph_ps(_mm_cvtsi32_si128(load_u16(block))));
    }
    template <int T>
    [[gnu::always_inline]] static void tokens(const uint8_t* dec, const float* x, __m256 (&acc)[T]) {
        const float* wf = reinterpret_cast<const float*>(dec);
        const __m256 w0 = _mm256_load_ps(wf), w1 = _mm256_load_ps(wf + 8);
        const __m256 w2 = _mm256_load_ps(wf + 16), w3 = _mm256_load_ps(wf + 24);
        const __m256 d = _mm256_broadcast_ss(wf + 32);
        #pragma GCC unroll 8
        for (int t = 0; t < T; ++t) acc[t] = _mm256_fmadd_ps(t32(w0, w1, w2, w3, x + kPacked * t), d, acc[t]);
    }
};

// ---- formats: one block of R rows against the activation ---------------------------------

// dot_q4_0_f16c per row.
struct Q4_0 : Block32Tokens {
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
    static void decode(const uint8_t* p, uint8_t* dst) {
        const NibbleFloats r0 = nibble_floats(p + 2), r1 = nibble_floats(p + 10);
        store(dst, lo_nib_minus(r0, 8.0f), lo_nib_minus(r1, 8.0f), hi_nib_minus(r0, 8.0f), hi_nib_minus(r1, 8.0f), p);
    }
};

// dot_q8_0_f16c per row.
struct Q8_0 : Block32Tokens {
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
    static void decode(const uint8_t* p, uint8_t* dst) {
        const uint8_t* q = p + 2;
        store(dst, i8x8(q), i8x8(q + 8), i8x8(q + 16), i8x8(q + 24), p);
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
    // A token's packed block: its 256 values, then the eight runs' X32 as x32 forms them. A
    // decoded block: the 256 codes in position order, then the eight d·sc and dmin·m.
    static constexpr size_t kPacked = 256 + 8 * 8, kChunk = 1, kSums = 8, kDecoded = 256 + 64, kTilesFrom = 2;
    static void decode(const uint8_t* p, uint8_t* dst) {
        float* scales = reinterpret_cast<float*>(dst + 256);
        k_scale_products<true>(p, scales, scales + 8);
        const __m256i fifteen = _mm256_set1_epi8(15);
        #pragma GCC unroll 4
        for (int q = 0; q < 4; ++q) {
            const __m256i v = load32(p + 16 + 32 * q);
            _mm256_store_si256(reinterpret_cast<__m256i*>(dst + 64 * q), _mm256_and_si256(v, fifteen));
            _mm256_store_si256(reinterpret_cast<__m256i*>(dst + 64 * q + 32),
                               _mm256_and_si256(_mm256_srli_epi16(v, 4), fifteen));
        }
    }
    template <int T>
    [[gnu::always_inline]] static void tokens(const uint8_t* dec, const float* x, __m256 (&acc)[T]) {
        const float* scales = reinterpret_cast<const float*>(dec + 256);
        #pragma GCC unroll 1
        for (int s = 0; s < 8; ++s) {
            const uint8_t* c = dec + 32 * s;
            const __m256 w0 = i8x8(c), w1 = i8x8(c + 8), w2 = i8x8(c + 16), w3 = i8x8(c + 24);
            const __m256 ds = _mm256_broadcast_ss(scales + s), dmin = _mm256_broadcast_ss(scales + 8 + s);
            #pragma GCC unroll 8
            for (int t = 0; t < T; ++t) {
                const float* xt = x + kPacked * t;
                acc[t] = _mm256_fmadd_ps(t32(w0, w1, w2, w3, xt + 32 * s), ds, acc[t]);
                acc[t] = _mm256_fnmadd_ps(dmin, _mm256_load_ps(xt + 256 + 8 * s), acc[t]);
            }
        }
    }
};

// dot_q6_k_avx2 per row: each row's codes of a half are formed by its byte operations, then
// every sub-block's two activation groups are loaded once for all rows.
struct Q6_K {
    static constexpr size_t kBytes = kQ6_KBytes, kValues = 256, kRows = 2, kPrefetchEvery = 1, kPrefetchLines = 4;
    // fn(q, k, s) for the sub-blocks s of half h in the one-row kernel's order: 8h+{0,2,4,6}
    // (the first 16 values of each run q of 32, k = 0), then 8h+{1,3,5,7}.
    template <typename Fn>
    [[gnu::always_inline]] static void half_sub_blocks(int h, const Fn& fn) {
        #pragma GCC unroll 2
        for (int k = 0; k < 2; ++k) {
            #pragma GCC unroll 4
            for (int q = 0; q < 4; ++q) fn(q, k, 8 * h + 2 * q + k);
        }
    }
    // The sixteen d·sc products, one rounding each as the one-row kernel forms them, made
    // 8 lanes at once and broadcast from memory.
    [[gnu::always_inline]] static void scales(const uint8_t* block, float* ds) {
        const __m256 d = _mm256_cvtph_ps(_mm_set1_epi16(static_cast<short>(load_u16(block + 208))));
        const __m128i sc = load16(block + 192);
        _mm256_store_ps(ds, _mm256_mul_ps(d, _mm256_cvtepi32_ps(_mm256_cvtepi8_epi32(sc))));
        _mm256_store_ps(ds + 8, _mm256_mul_ps(d, widen8(_mm_unpackhi_epi64(sc, sc))));
    }
    template <int R>
    [[gnu::always_inline]] static void block(const uint8_t* const (&p)[R], const float* x, __m256 (&acc)[R]) {
        alignas(32) float ds[R][16];
        #pragma GCC unroll 8
        for (int i = 0; i < R; ++i) scales(p[i], ds[i]);
        #pragma GCC unroll 8
        for (int h = 0; h < 2; ++h) {
            __m256i codes[R][4];
            #pragma GCC unroll 8
            for (int i = 0; i < R; ++i) q6_k_codes(p[i], h, codes[i]);
            half_sub_blocks(h, [&](int q, int k, int s) [[gnu::always_inline]] {
                const __m256 x0 = _mm256_loadu_ps(x + 16 * s), x1 = _mm256_loadu_ps(x + 16 * s + 8);
                #pragma GCC unroll 8
                for (int i = 0; i < R; ++i) {
                    const __m128i c = k == 0 ? _mm256_castsi256_si128(codes[i][q]) : _mm256_extracti128_si256(codes[i][q], 1);
                    const __m256 t = _mm256_fmadd_ps(widen8(c), x0, _mm256_mul_ps(widen8(_mm_unpackhi_epi64(c, c)), x1));
                    acc[i] = _mm256_fmadd_ps(t, _mm256_broadcast_ss(ds[i] + s), acc[i]);
                }
            });
        }
    }
    // A decoded block: the 256 codes in position order, then the sixteen d·sc.
    static constexpr size_t kPacked = 256, kChunk = 1, kDecoded = 256 + 64, kTilesFrom = 2;
    static void decode(const uint8_t* p, uint8_t* dst) {
        scales(p, reinterpret_cast<float*>(dst + 256));
        #pragma GCC unroll 2
        for (int h = 0; h < 2; ++h) {
            __m256i c[4];
            q6_k_codes(p, h, c);
            #pragma GCC unroll 4
            for (int q = 0; q < 4; ++q) _mm256_store_si256(reinterpret_cast<__m256i*>(dst + 128 * h + 32 * q), c[q]);
        }
    }
    template <int T>
    [[gnu::always_inline]] static void tokens(const uint8_t* dec, const float* x, __m256 (&acc)[T]) {
        const float* ds = reinterpret_cast<const float*>(dec + 256);
        #pragma GCC unroll 1
        for (int h = 0; h < 2; ++h) {
            half_sub_blocks(h, [&](int, int, int s) [[gnu::always_inline]] {
                const __m256 w0 = i8x8(dec + 16 * s), w1 = i8x8(dec + 16 * s + 8);
                const __m256 scale = _mm256_broadcast_ss(ds + s);
                #pragma GCC unroll 8
                for (int t = 0; t < T; ++t) {
                    const float* xt = x + kPacked * t + 16 * s;
                    const __m256 t16 = _mm256_fmadd_ps(w0, _mm256_loadu_ps(xt), _mm256_mul_ps(w1, _mm256_loadu_ps(xt + 8)));
                    acc[t] = _mm256_fmadd_ps(t16, scale, acc[t]);
                }
            });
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

// ---- prompt tiles -------------------------------------------------------------------------
//
// A prompt tile is one row times T <= 8 tokens: the T accumulators, the block's weights, its
// scales and two temporaries fill the 16 registers, and each activation group is the memory
// operand of the product that takes it, so the tile runs at the FMA pipes' rate as long as its
// activations come from the first-level cache. The tokens of a group are packed first, per
// tile of eight: block by block, each token's values one after the other (for Q4_K with the
// X32 sums of its runs), so a tile reads one contiguous stretch. The rows go in blocks of
// kTileRows and the blocks of a row in chunks of F::kChunk; a chunk of every tile of the
// group stays in the first-level cache while the row block passes over it. Each row's chunk
// is decoded once (the 32-value formats to floats, the K formats to code bytes, which cost a
// quarter of the stores) and serves every tile of the group, and each row's accumulators wait
// in memory from one chunk to the next, stored and loaded as they are, so the sums are those
// of one pass over the row. Every step of the layout (token group, tiles per group, row
// block, chunk) was measured on a processor with a 32 KiB first-level cache: larger ones
// spill it, smaller ones decode or reload more often.

constexpr size_t kTileTokens = 8, kGroupTiles = 2, kGroupTokens = kTileTokens * kGroupTiles, kTileRows = 16;

// Tokens [0, n) of x, n <= kTileTokens, packed for one tile: block b of token t at
// out + (b·n + t)·F::kPacked.
template <typename F>
void pack_tokens(const float* x, size_t x_stride, size_t n, size_t blocks, float* out) {
    for (size_t b = 0; b < blocks; ++b) {
        for (size_t t = 0; t < n; ++t, out += F::kPacked) {
            const float* src = x + t * x_stride + b * F::kValues;
            std::memcpy(out, src, F::kValues * sizeof(float));
            if constexpr (F::kPacked > F::kValues) {
                #pragma GCC unroll 8
                for (size_t s = 0; s < F::kSums; ++s) _mm256_store_ps(out + F::kValues + 8 * s, x32(src + 32 * s));
            }
        }
    }
}

// One row's decoded blocks [0, count) against T packed tokens, the accumulators taken from
// acc_out (zero when `first`) and put back.
template <typename F, int T>
void prompt_tile(const uint8_t* dec, size_t count, const float* x, float* acc_out, bool first) {
    __m256 acc[T];
    #pragma GCC unroll 8
    for (int t = 0; t < T; ++t) acc[t] = first ? _mm256_setzero_ps() : _mm256_load_ps(acc_out + 8 * t);
    for (size_t b = 0; b < count; ++b, dec += F::kDecoded, x += T * F::kPacked) F::template tokens<T>(dec, x, acc);
    #pragma GCC unroll 8
    for (int t = 0; t < T; ++t) _mm256_store_ps(acc_out + 8 * t, acc[t]);
}

using PromptTileFn = void (*)(const uint8_t*, size_t, const float*, float*, bool);

template <typename F>
PromptTileFn prompt_tile_for(size_t tokens) {
    static constexpr PromptTileFn kTiles[] = {nullptr,
                                              prompt_tile<F, 1>,
                                              prompt_tile<F, 2>,
                                              prompt_tile<F, 3>,
                                              prompt_tile<F, 4>,
                                              prompt_tile<F, 5>,
                                              prompt_tile<F, 6>,
                                              prompt_tile<F, 7>,
                                              prompt_tile<F, 8>};
    return kTiles[tokens];
}

inline void prefetch_span(const uint8_t* p, size_t bytes) {
    for (size_t off = 0; off < bytes; off += 64) prefetch_t0(p + off);
    prefetch_t0(p + bytes - 1);
}

// Rows [0, n_rows) times tokens [0, n); false, with nothing written, when the packing buffer
// cannot be had.
template <typename F>
bool prompt_rows(const uint8_t* rows, size_t row_bytes, size_t n_rows, size_t blocks, const float* x,
                 size_t x_stride, size_t n, float* out, size_t out_stride) {
    const size_t token_floats = blocks * F::kPacked;
    thread_local TileBuffer buffer;
    float* packed = buffer.reserve(std::min(n, kGroupTokens) * token_floats);
    if (packed == nullptr) return false;
    constexpr size_t kChunkBytes = F::kChunk * F::kBytes;
    alignas(32) float acc[kTileRows][kGroupTokens][8];
    // A chunk of one row's decoded blocks, F::kDecoded bytes each: floats (weights and scales)
    // and, for the K formats, code bytes beside them.
    alignas(32) float decoded_floats[F::kChunk * F::kDecoded / sizeof(float)];
    uint8_t* const decoded = reinterpret_cast<uint8_t*>(decoded_floats);
    for (size_t j0 = 0; j0 < n; j0 += kGroupTokens) {
        const size_t group = std::min(kGroupTokens, n - j0);
        const size_t tiles = (group + kTileTokens - 1) / kTileTokens;
        for (size_t i = 0; i < tiles; ++i) {
            const size_t first = kTileTokens * i, count = std::min(kTileTokens, group - first);
            pack_tokens<F>(x + (j0 + first) * x_stride, x_stride, count, blocks, packed + first * token_floats);
        }
        for (size_t r0 = 0; r0 < n_rows; r0 += kTileRows) {
            const size_t m = std::min(kTileRows, n_rows - r0);
            for (size_t c0 = 0; c0 < blocks; c0 += F::kChunk) {
                const size_t cb = std::min(F::kChunk, blocks - c0);
                for (size_t r = 0; r < m; ++r) {
                    const uint8_t* w = rows + (r0 + r) * row_bytes + c0 * F::kBytes;
                    // The row's next chunk, or the next row block's first one, while this
                    // chunk's tiles run.
                    prefetch_span(c0 + F::kChunk < blocks ? w + kChunkBytes : rows + (r0 + r + kTileRows) * row_bytes,
                                  kChunkBytes);
                    for (size_t b = 0; b < cb; ++b) F::decode(w + b * F::kBytes, decoded + b * F::kDecoded);
                    for (size_t i = 0; i < tiles; ++i) {
                        const size_t first = kTileTokens * i, count = std::min(kTileTokens, group - first);
                        const float* xc = packed + first * token_floats + c0 * count * F::kPacked;
                        prompt_tile_for<F>(count)(decoded, cb, xc, acc[r][first], c0 == 0);
                    }
                }
            }
            for (size_t t = 0; t < group; ++t)
                for (size_t r = 0; r < m; ++r) out[(j0 + t) * out_stride + r0 + r] = reduce8(_mm256_load_ps(acc[r][t]));
        }
    }
    return true;
}

using TokensFn = void (*)(const uint8_t*, size_t, const float*, size_t, size_t, float*, size_t);

template <typename F>
void rows_kernel(const uint8_t* rows, size_t row_bytes, size_t n_rows, size_t blocks, const float* x,
                 size_t x_stride, size_t n, float* out, size_t out_stride, TokensFn tokens) {
    if (n >= F::kTilesFrom && prompt_rows<F>(rows, row_bytes, n_rows, blocks, x, x_stride, n, out, out_stride)) return;
    // Few tokens, or no room to pack: the several-activation kernels row by row, or one token
    // at a time.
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
