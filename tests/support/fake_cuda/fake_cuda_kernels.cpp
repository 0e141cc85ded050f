/*
 * Runs C++ models of the GPU kernels on host memory. A launch arrives with its grid, block width
 * and parameter array; the model picked from the table at the end reads its arguments by position,
 * checks that the launch shape is what those arguments call for, and computes the result in plain
 * loops. Returning false means the launch was refused before any output was written. Sums and
 * angles are worked out in double and rounded to float when stored, so results may differ from a
 * float kernel in the last bits.
 */
#include "tests/support/fake_cuda/fake_cuda_kernels.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <vector>

namespace fake_cuda {
namespace {

// Each parameter slot points at the argument's value. T must match the width the caller stored,
// because sizeof(T) bytes are copied without a check.
template <typename T>
T arg(const Launch& l, int i) {
    T v;
    std::memcpy(&v, l.params[i], sizeof v);
    return v;
}
// A device pointer is passed as a 64-bit integer and is already a host address, so a cast is
// enough.
template <typename T>
T* ptr(const Launch& l, int i) {
    return reinterpret_cast<T*>(static_cast<uintptr_t>(arg<uint64_t>(l, i)));
}
// Rounds up and never returns 0, since a launch needs at least one block: with 256 per block, 0
// gives 1, 256 gives 1 and 257 gives 2.
unsigned blocks(uint64_t n, uint64_t per) { return static_cast<unsigned>(std::max<uint64_t>(1, (n + per - 1) / per)); }

// Arithmetic binary16 conversion of the weights: the all-ones exponent is not special.
float h2f_sw(uint16_t h) {
    const uint32_t sign = static_cast<uint32_t>(h & 0x8000u) << 16;
    const uint32_t mag = h & 0x7FFFu;
    // Zero and subnormals count in steps of 2^-24, which is the constant below. The sign is added
    // as a bit afterwards so that negative zero survives.
    if (mag < 0x400u) {
        const float v = static_cast<float>(mag) * 5.9604644775390625e-8f;
        return std::bit_cast<float>(std::bit_cast<uint32_t>(v) | sign);
    }
    // Adding 0x1C000 raises the exponent by 112, the difference between the biases 127 and 15.
    // 0x3C00 becomes 0x3F800000, which is 1.0; 0x7C00 becomes 65536 instead of infinity.
    return std::bit_cast<float>(sign | ((mag + 0x1C000u) << 13));
}
// IEEE conversion (the hardware instruction).
float h2f_hw(uint16_t h) {
    const uint32_t mag = h & 0x7FFFu;
    // Exponent 31 means infinity or NaN here, and the mantissa bits are carried over. For other
    // inputs both conversions agree.
    if ((mag >> 10) == 0x1F) {
        const uint32_t sign = static_cast<uint32_t>(h & 0x8000u) << 16;
        return std::bit_cast<float>(sign | 0x7F800000u | ((h & 0x3FFu) << 13));
    }
    return h2f_sw(h);
}
// Rounds float to binary16, to nearest with ties to even.
uint16_t f2h_rn(float f) {
    const uint32_t x = std::bit_cast<uint32_t>(f);
    const uint32_t sign = (x >> 16) & 0x8000u;
    const uint32_t e = (x >> 23) & 0xFF;
    uint32_t m = x & 0x7FFFFF;
    // Infinity stays infinity; any NaN becomes a quiet NaN with its payload dropped.
    if (e == 0xFF) return static_cast<uint16_t>(sign | 0x7C00u | (m ? 0x200u : 0));
    int ne = static_cast<int>(e) - 127 + 15;
    if (ne >= 31) return static_cast<uint16_t>(sign | 0x7C00u);
    if (ne <= 0) {
        // Below 2^-25, half the smallest subnormal, nothing is left but the sign.
        if (ne < -10) return static_cast<uint16_t>(sign);
        // Makes the implied leading one explicit, because a subnormal result has none. For 2^-24,
        // ne is -9 and the shift 23, which leaves 1, the smallest subnormal.
        m |= 0x800000u;
        const int shift = 14 - ne;
        uint32_t h = m >> shift;
        const uint32_t rem = m & ((1u << shift) - 1), half = 1u << (shift - 1);
        if (rem > half || (rem == half && (h & 1))) ++h;
        return static_cast<uint16_t>(sign | h);
    }
    uint32_t h = (static_cast<uint32_t>(ne) << 10) | (m >> 13);
    const uint32_t rem = m & 0x1FFF;
    // A carry out of the mantissa runs into the exponent, which is the right result: 65520 starts
    // as 0x7BFF with a tie, rounds up to 0x7C00 and so becomes infinity.
    if (rem > 0x1000 || (rem == 0x1000 && (h & 1))) ++h;
    return static_cast<uint16_t>(sign | h);
}
// Reads little-endian from single bytes, so p needs no alignment.
uint16_t u16_at(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }

// ---- weights: one row decoded to floats ---------------------------------------------------

void scale_min_k4(int is, const uint8_t* q, int& sc, int& m) {
    // Twelve bytes hold eight 6-bit scales and eight 6-bit minimums. The first four of each sit in
    // the low bits of bytes 0 to 7. The last four take their low nibble from bytes 8 to 11 and
    // their top two bits from the spare bits of bytes 0 to 7: for is = 5 the scale uses q[9] and
    // q[1], the minimum q[9] and q[5].
    if (is < 4) {
        sc = q[is] & 63;
        m = q[is + 4] & 63;
    } else {
        sc = (q[is + 4] & 0xF) | ((q[is - 4] >> 6) << 4);
        m = (q[is + 4] >> 4) | ((q[is] >> 6) << 4);
    }
}

enum class W { F32, F16, Q8_0, Q4_0, Q5_0, Q5_1, Q4_K, Q5_K, Q6_K };

// Bytes from one row to the next. Block formats need cols to be a multiple of 32 or 256, as the
// division drops a partial block. 64 columns of Q4_0 take 2 * 18 = 36 bytes.
uint64_t row_bytes(W t, uint64_t cols) {
    switch (t) {
        case W::F32: return cols * 4;
        case W::F16: return cols * 2;
        case W::Q8_0: return cols / 32 * 34;
        case W::Q4_0: return cols / 32 * 18;
        case W::Q5_0: return cols / 32 * 22;
        case W::Q5_1: return cols / 32 * 24;
        case W::Q4_K: return cols / 256 * 144;
        case W::Q5_K: return cols / 256 * 176;
        case W::Q6_K: return cols / 256 * 210;
    }
    return 0;
}

// Writes cols floats to out. Scales and half-precision weights go through h2f_sw, so this path
// yields no infinity or NaN from a half.
void decode_row(W t, const uint8_t* r, uint64_t cols, float* out) {
    switch (t) {
        case W::F32: std::memcpy(out, r, cols * 4); return;
        case W::F16:
            for (uint64_t c = 0; c < cols; ++c) out[c] = h2f_sw(u16_at(r + 2 * c));
            return;
        case W::Q8_0:
            for (uint64_t b = 0; b < cols / 32; ++b) {
                const uint8_t* k = r + b * 34;
                const float d = h2f_sw(u16_at(k));
                // The codes are signed bytes; without the int8_t cast 0xFF would read as 255
                // instead of -1.
                for (int i = 0; i < 32; ++i) out[b * 32 + i] = static_cast<float>(static_cast<int8_t>(k[2 + i])) * d;
            }
            return;
        case W::Q4_0:
        case W::Q5_0:
        case W::Q5_1: {
            // A block is a 2-byte scale, for Q5_1 a 2-byte minimum, for the five-bit kinds 4 bytes
            // of high bits, then 16 bytes of nibbles: 18, 22 or 24 bytes.
            const uint64_t bb = t == W::Q4_0 ? 18 : t == W::Q5_0 ? 22 : 24;
            for (uint64_t b = 0; b < cols / 32; ++b) {
                const uint8_t* k = r + b * bb;
                const float d = h2f_sw(u16_at(k));
                const float m = t == W::Q5_1 ? h2f_sw(u16_at(k + 2)) : 0.0f;
                const uint8_t* qh = k + (t == W::Q5_1 ? 4 : 2);
                // The top byte is widened to unsigned before its shift, which could overflow a
                // signed int.
                const uint32_t high = t == W::Q4_0 ? 0 : (qh[0] | qh[1] << 8 | qh[2] << 16 | static_cast<uint32_t>(qh[3]) << 24);
                const uint8_t* qs = k + (t == W::Q4_0 ? 2 : t == W::Q5_0 ? 6 : 8);
                for (int i = 0; i < 32; ++i) {
                    // Values 0 to 15 are the low nibbles and 16 to 31 the high nibbles of the same
                    // 16 bytes, not neighbours within a byte.
                    const int nib = i < 16 ? (qs[i] & 0xF) : (qs[i - 16] >> 4);
                    // The high bit adds 16. Nibble 3 with its bit set is code 19, which Q5_0
                    // centres to 3 * d; Q5_1 is not centred and adds its minimum instead.
                    const int code = nib | static_cast<int>(((high >> i) & 1u) << 4);
                    out[b * 32 + i] = t == W::Q4_0   ? static_cast<float>(code - 8) * d
                                      : t == W::Q5_0 ? static_cast<float>(code - 16) * d
                                                     : static_cast<float>(code) * d + m;
                }
            }
            return;
        }
        case W::Q4_K:
        case W::Q5_K: {
            // Two 2-byte scales and 12 packed bytes come first, then for Q5_K 32 bytes of high
            // bits, then 128 bytes of nibbles.
            const uint64_t bb = t == W::Q4_K ? 144 : 176;
            for (uint64_t b = 0; b < cols / 256; ++b) {
                const uint8_t* k = r + b * bb;
                const float d = h2f_sw(u16_at(k)), dmin = h2f_sw(u16_at(k + 2));
                // Read for Q5_K only; in a Q4_K block these same bytes are the nibbles.
                const uint8_t* qh = k + 16;
                const uint8_t* qs = k + (t == W::Q4_K ? 16 : 48);
                // Each pass covers 64 values from 32 bytes: the low nibbles are the first 32
                // values, the high nibbles the next 32, each half with its own scale and minimum.
                for (int j = 0; j < 4; ++j) {
                    int sc0, m0, sc1, m1;
                    scale_min_k4(2 * j, k + 4, sc0, m0);
                    scale_min_k4(2 * j + 1, k + 4, sc1, m1);
                    for (int lane = 0; lane < 32; ++lane) {
                        const int byte = qs[32 * j + lane];
                        int lo = byte & 0xF, hi = byte >> 4;
                        if (t == W::Q5_K) {
                            // One byte of high bits serves its lane in all eight groups: bit 2j
                            // for the low nibble, bit 2j + 1 for the high one.
                            lo += ((qh[lane] >> (2 * j)) & 1) << 4;
                            hi += ((qh[lane] >> (2 * j + 1)) & 1) << 4;
                        }
                        // The minimum is stored as a positive amount and subtracted. With d 0.5,
                        // scale 2, code 7, dmin 0.25 and minimum 4 the value is 7 - 1 = 6.
                        out[b * 256 + 64 * j + lane] = d * sc0 * lo - dmin * m0;
                        out[b * 256 + 64 * j + 32 + lane] = d * sc1 * hi - dmin * m1;
                    }
                }
            }
            return;
        }
        case W::Q6_K:
            for (uint64_t b = 0; b < cols / 256; ++b) {
                const uint8_t* k = r + b * 210;
                // This format keeps its scale at the end, after 128 bytes of nibbles, 64 of high
                // bit pairs and 16 signed group scales.
                const float d = h2f_sw(u16_at(k + 208));
                for (int h = 0; h < 2; ++h) {
                    for (int lane = 0; lane < 32; ++lane) {
                        const int l0 = k[64 * h + lane], l1 = k[64 * h + 32 + lane], hb = k[128 + 32 * h + lane];
                        // Each group scale covers 16 consecutive values. For h 1, lane 20 and q 2
                        // the output index is 212 and the scale index 8 + 1 + 4 = 13, which is 212
                        // / 16 rounded down.
                        const auto* sc = reinterpret_cast<const int8_t*>(k + 192 + 8 * h + lane / 16);
                        // Four nibbles and the four bit pairs of one byte give four 6-bit codes,
                        // shifted from 0..63 to -32..31.
                        const int c[4] = {((l0 & 0xF) | ((hb & 3) << 4)) - 32, ((l1 & 0xF) | (((hb >> 2) & 3) << 4)) - 32,
                                          ((l0 >> 4) | (((hb >> 4) & 3) << 4)) - 32, ((l1 >> 4) | (((hb >> 6) & 3) << 4)) - 32};
                        for (int q = 0; q < 4; ++q) out[b * 256 + 128 * h + lane + 32 * q] = d * static_cast<float>(sc[2 * q] * c[q]);
                    }
                }
            }
            return;
    }
}

bool matvec_rows(W t, const Launch& l, int vectors) {
    const auto* w = ptr<const uint8_t>(l, 0);
    const auto* x = ptr<const float>(l, 1);
    auto* y = ptr<float>(l, 2);
    const auto rows = arg<uint32_t>(l, 3), cols = arg<uint32_t>(l, 4);
    // Each block handles 4 rows, so 10 rows need a grid of 3.
    if (l.block_x != 128 || l.grid_x != blocks(rows, 4) || l.grid_y != 1) return false;
    std::vector<float> row(cols);
    const uint64_t rb = row_bytes(t, cols);
    for (uint64_t r = 0; r < rows; ++r) {
        // A row is decoded once and used for all vectors.
        decode_row(t, w + r * rb, cols, row.data());
        for (int v = 0; v < vectors; ++v) {
            const float* xv = x + static_cast<uint64_t>(v) * cols;
            double acc = 0.0;
            for (uint64_t c = 0; c < cols; ++c) acc += static_cast<double>(row[c]) * xv[c];
            // Inputs and outputs lie vector after vector: output v starts at v * rows.
            y[static_cast<uint64_t>(v) * rows + r] = static_cast<float>(acc);
        }
    }
    return true;
}

template <W T>
bool matvec(const Launch& l) { return matvec_rows(T, l, 1); }
// The batch width of 8 is fixed by the kernel, not passed as an argument, so x must hold 8 * cols
// floats and y 8 * rows.
template <W T>
bool matmul_b8(const Launch& l) { return matvec_rows(T, l, 8); }

// ---- attention -------------------------------------------------------------------------

template <bool F16>
float kv_at(const void* base, uint64_t i) {
    // Cached halves use the IEEE conversion, so an infinity or NaN in the cache comes through,
    // unlike in the weights.
    if constexpr (F16) return h2f_hw(static_cast<const uint16_t*>(base)[i]);
    return static_cast<const float*>(base)[i];
}

// Attention for one query head over positions from..to, end excluded, in a single pass with no
// stored scores. The cache is laid out by position, then key/value head g, then element.
template <bool F16>
void attend(const float* q, const void* k, const void* v, float* out, uint32_t n_kv, uint32_t head_dim, uint32_t g,
            uint32_t from, uint32_t to, float scale) {
    std::vector<double> o(head_dim, 0.0);
    // m is the highest score so far; l and o are the sums of weights and weighted values, both
    // relative to exp(m).
    double m = -1e300, l = 0.0;
    for (uint32_t pos = from; pos < to; ++pos) {
        const uint64_t base = (static_cast<uint64_t>(pos) * n_kv + g) * head_dim;
        double dot = 0.0;
        for (uint32_t d = 0; d < head_dim; ++d) dot += static_cast<double>(q[d]) * kv_at<F16>(k, base + d);
        const double s = dot * scale, mn = std::max(m, s);
        // When a new maximum arrives, a shrinks the old sums to match it. Neither exponent is
        // above 0, so exp cannot overflow. Scores 2 then 3 give l = 1, then 0.368 + 1, hence final
        // weights 0.269 and 0.731.
        const double a = std::exp(m - mn), p = std::exp(s - mn);
        l = l * a + p;
        m = mn;
        for (uint32_t d = 0; d < head_dim; ++d) o[d] = o[d] * a + p * kv_at<F16>(v, base + d);
    }
    // An empty range leaves l at 0 and writes zeros instead of dividing by it.
    for (uint32_t d = 0; d < head_dim; ++d) out[d] = l > 0 ? static_cast<float>(o[d] / l) : 0.0f;
}

template <bool F16>
bool flash_attn(const Launch& l) {
    const auto n_heads = arg<uint32_t>(l, 4), n_kv = arg<uint32_t>(l, 5), hd = arg<uint32_t>(l, 6);
    const auto start = arg<uint32_t>(l, 7), len = arg<uint32_t>(l, 8);
    const auto scale = arg<float>(l, 9);
    // n_kv is tested for 0 before the remainder is taken. Query heads must split evenly over the
    // key/value heads.
    if (l.block_x != 32 || l.grid_x != n_heads || l.grid_y != 1 || hd > 256 || n_kv == 0 || n_heads % n_kv) return false;
    for (uint32_t h = 0; h < n_heads; ++h) {
        // Consecutive query heads share a key/value head: with 8 and 2, heads 0 to 3 use 0 and
        // heads 4 to 7 use 1. The last position argument is an end, not a count, so the range is
        // start up to but excluding len.
        attend<F16>(ptr<const float>(l, 0) + static_cast<uint64_t>(h) * hd, ptr<const void>(l, 1), ptr<const void>(l, 2),
                    ptr<float>(l, 3) + static_cast<uint64_t>(h) * hd, n_kv, hd, h / (n_heads / n_kv), start, len, scale);
    }
    return true;
}

bool flash_attn_batch(const Launch& l) {
    const auto n_heads = arg<uint32_t>(l, 4), n_kv = arg<uint32_t>(l, 5), hd = arg<uint32_t>(l, 6);
    const auto start = arg<uint32_t>(l, 7), batch = arg<uint32_t>(l, 8);
    const auto scale = arg<float>(l, 9);
    // One block per head and batch row: heads along x, rows along y.
    if (l.block_x != 256 || l.grid_x != n_heads || l.grid_y != batch || hd > 256 || n_kv == 0 || n_heads % n_kv) {
        return false;
    }
    for (uint32_t b = 0; b < batch; ++b) {
        for (uint32_t h = 0; h < n_heads; ++h) {
            const uint64_t at = (static_cast<uint64_t>(b) * n_heads + h) * hd;
            // Row b sees positions 0 to start + b, its own included and later rows excluded. With
            // start 10, row 2 reads 13 positions. The batch's keys and values must therefore be in
            // the cache before this runs.
            attend<true>(ptr<const float>(l, 0) + at, ptr<const void>(l, 1), ptr<const void>(l, 2), ptr<float>(l, 3) + at,
                         n_kv, hd, h / (n_heads / n_kv), 0, start + b + 1, scale);
        }
    }
    return true;
}

// ---- norms, rotary embedding, cache append, element-wise ---------------------------------

bool rmsnorm(const Launch& l) {
    auto* out = ptr<float>(l, 0);
    const auto* x = ptr<const float>(l, 1);
    const auto* w = ptr<const float>(l, 2);
    const auto rows = arg<uint32_t>(l, 3), dim = arg<uint32_t>(l, 4);
    const auto eps = arg<float>(l, 5);
    if (l.block_x != 256 || l.grid_x != rows || l.grid_y != 1) return false;
    for (uint64_t r = 0; r < rows; ++r) {
        double ss = 0.0;
        for (uint32_t i = 0; i < dim; ++i) ss += static_cast<double>(x[r * dim + i]) * x[r * dim + i];
        // eps sits inside the root, so with a positive eps a row of zeros gives a finite factor.
        // For the row (3, 4) the mean square is 12.5 and the factor about 0.283.
        const float inv = static_cast<float>(1.0 / std::sqrt(ss / dim + eps));
        for (uint32_t i = 0; i < dim; ++i) out[r * dim + i] = (x[r * dim + i] * inv) * w[i];
    }
    return true;
}

bool rmsnorm_heads(const Launch& l) {
    auto* x = ptr<float>(l, 0);
    const auto* w = ptr<const float>(l, 1);
    const auto total = arg<uint32_t>(l, 2), hd = arg<uint32_t>(l, 3);
    const auto eps = arg<float>(l, 4);
    if (l.block_x != 32 || l.grid_x != total || l.grid_y != 1) return false;
    // Works in place: the sum over a head is finished before any of its values change. All heads
    // share the same hd weights.
    for (uint64_t k = 0; k < total; ++k) {
        float* xh = x + k * hd;
        double ss = 0.0;
        for (uint32_t d = 0; d < hd; ++d) ss += static_cast<double>(xh[d]) * xh[d];
        const float inv = static_cast<float>(1.0 / std::sqrt(ss / hd + eps));
        for (uint32_t d = 0; d < hd; ++d) xh[d] = (xh[d] * inv) * w[d];
    }
    return true;
}

bool rope(const Launch& l) {
    auto* x = ptr<float>(l, 0);
    const auto rows = arg<uint32_t>(l, 1), n_heads = arg<uint32_t>(l, 2), hd = arg<uint32_t>(l, 3);
    const auto half = arg<uint32_t>(l, 4), start = arg<uint32_t>(l, 5);
    const auto inv_scale = arg<float>(l, 6), log2_base = arg<float>(l, 7);
    const auto neox = arg<uint32_t>(l, 8);
    // The block is half rounded up to a multiple of 32, at least 32: half 48 needs 64.
    const unsigned want_block = std::max<uint32_t>(32, (half + 31) / 32 * 32);
    // Elements of a head beyond 2 * half are left unrotated.
    if (l.block_x != want_block || l.grid_x != rows * n_heads || l.grid_y != 1 || 2 * half > hd) return false;
    for (uint64_t k = 0; k < static_cast<uint64_t>(rows) * n_heads; ++k) {
        float* xh = x + k * hd;
        // Heads of one row are adjacent, so the integer division gives the row, and all its heads
        // turn by the same position.
        const double pos = static_cast<double>(start + k / n_heads);
        for (uint32_t i = 0; i < half; ++i) {
            // Pair i turns at 2^(i * log2_base) times the rate of pair 0: with log2_base -1, pair
            // 3 turns at an eighth of it.
            const double angle = pos * inv_scale * std::exp2(static_cast<double>(i) * log2_base);
            const double c = std::cos(angle), s = std::sin(angle);
            // A nonzero flag pairs element i with i + half; zero pairs the neighbours 2i and 2i +
            // 1.
            const uint32_t i0 = neox ? i : 2 * i, i1 = neox ? i + half : 2 * i + 1;
            // Both values are read before either is written, since each result needs both.
            const double x0 = xh[i0], x1 = xh[i1];
            xh[i0] = static_cast<float>(x0 * c - x1 * s);
            xh[i1] = static_cast<float>(x1 * c + x0 * s);
        }
    }
    return true;
}

bool kv_append(const Launch& l) {
    auto* kc = ptr<uint16_t>(l, 0);
    auto* vc = ptr<uint16_t>(l, 1);
    const auto* ki = ptr<const float>(l, 2);
    const auto* vi = ptr<const float>(l, 3);
    const auto kv_dim = arg<uint32_t>(l, 4), start = arg<uint32_t>(l, 5), batch = arg<uint32_t>(l, 6);
    // Widened before multiplying so that the product cannot wrap at 32 bits. A kv_dim of 0 gives n
    // = 0, so the divisions in the loop never run.
    const uint64_t n = static_cast<uint64_t>(batch) * kv_dim;
    if (l.block_x != 256 || l.grid_x != blocks(n, 256) || l.grid_y != 1) return false;
    for (uint64_t i = 0; i < n; ++i) {
        // Row i / kv_dim of the batch lands at position start plus that row. With start 5 and
        // kv_dim 4, i = 6 goes to row 6, column 2, index 26.
        const uint64_t at = (start + i / kv_dim) * kv_dim + i % kv_dim;
        // Rounded to half here and read back through h2f_hw in attention, so values too large for
        // a half come back as infinity.
        kc[at] = f2h_rn(ki[i]);
        vc[at] = f2h_rn(vi[i]);
    }
    return true;
}

bool add_inplace(const Launch& l) {
    auto* dst = ptr<float>(l, 0);
    const auto* src = ptr<const float>(l, 1);
    const auto n = arg<uint32_t>(l, 2);
    if (l.block_x != 256 || l.grid_x != blocks(n, 256)) return false;
    for (uint64_t i = 0; i < n; ++i) dst[i] = dst[i] + src[i];
    return true;
}

bool add_bias(const Launch& l) {
    auto* y = ptr<float>(l, 0);
    const auto* b = ptr<const float>(l, 1);
    const auto total = arg<uint32_t>(l, 2), dim = arg<uint32_t>(l, 3);
    if (l.block_x != 256 || l.grid_x != blocks(total, 256) || dim == 0) return false;
    // The bias repeats every dim elements, once per row; dim 0 was refused above because of this
    // remainder.
    for (uint64_t i = 0; i < total; ++i) y[i] = y[i] + b[i % dim];
    return true;
}

bool swiglu(const Launch& l) {
    auto* gate = ptr<float>(l, 0);
    const auto* up = ptr<const float>(l, 1);
    const auto n = arg<uint32_t>(l, 2);
    if (l.block_x != 256 || l.grid_x != blocks(n, 256)) return false;
    for (uint64_t i = 0; i < n; ++i) {
        // Copied because the gate buffer also takes the result.
        const float g = gate[i];
        // Computes g * sigmoid(g) * up. For a very negative g the exponential becomes infinite in
        // double and the quotient goes to zero, not NaN.
        gate[i] = static_cast<float>(g / (1.0 + std::exp(-static_cast<double>(g)))) * up[i];
    }
    return true;
}

// Names must match the .entry names in the program text exactly, as cuModuleGetFunction requires
// both. Entries stay in place while the library is loaded, so pointers to them serve as function
// handles. A new kernel needs a row here.
const KernelModel kModels[] = {
    {"halvoren_matvec_f32", matvec<W::F32>},
    {"halvoren_matvec_f16", matvec<W::F16>},
    {"halvoren_matvec_q8_0", matvec<W::Q8_0>},
    {"halvoren_matvec_q4_0", matvec<W::Q4_0>},
    {"halvoren_matvec_q5_0", matvec<W::Q5_0>},
    {"halvoren_matvec_q5_1", matvec<W::Q5_1>},
    {"halvoren_matvec_q4_k", matvec<W::Q4_K>},
    {"halvoren_matvec_q5_k", matvec<W::Q5_K>},
    {"halvoren_matvec_q6_k", matvec<W::Q6_K>},
    {"halvoren_matmul_q4_k_b8", matmul_b8<W::Q4_K>},
    {"halvoren_matmul_q6_k_b8", matmul_b8<W::Q6_K>},
    {"halvoren_flash_attn_f32", flash_attn<false>},
    {"halvoren_flash_attn_f16", flash_attn<true>},
    {"halvoren_rmsnorm_f32", rmsnorm},
    {"halvoren_rmsnorm_heads_f32", rmsnorm_heads},
    {"halvoren_rope_f32", rope},
    {"halvoren_kv_append_f16", kv_append},
    {"halvoren_flash_attn_f16_batch", flash_attn_batch},
    {"halvoren_add_inplace_f32", add_inplace},
    {"halvoren_add_bias_f32", add_bias},
    {"halvoren_swiglu_inplace_f32", swiglu},
};

}  // namespace

// Returns null for an unknown name, which the caller turns into an error.
const KernelModel* find_kernel_model(const char* name) {
    for (const KernelModel& m : kModels) {
        if (std::strcmp(m.name, name) == 0) return &m;
    }
    return nullptr;
}

}  // namespace fake_cuda
