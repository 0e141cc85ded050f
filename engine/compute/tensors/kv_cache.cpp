/*
 * Stores key and value rows for a model's layers and computes grouped-query attention over them.
 * create fixes the strides and allocates both buffers. append then runs check_append, maps pages
 * ahead, writes the rows through store_position and store_kv_row, and raises the length mark. On
 * the read side, compute_flash_attention_gqa validates through attention_span_start, asks
 * attention_fans_out whether threads pay, and hands ranges of heads to attend_heads, which calls
 * attend_head per head. row_offset gives writers and readers the same byte address for a row, and
 * attention must run only after the positions in its span have been stored.
 */
#include "engine/compute/tensors/kv_cache.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <limits>
#include <system_error>
#include <thread>

#include "engine/compute/kernels/dequantize.h"
#include "engine/compute/kernels/half.h"
#include "engine/compute/kernels/kernel_table.h"
#include "engine/compute/kernels/quantize_q8_0.h"
#include "engine/compute/kernels/vec_dot.h"

namespace halvoren {
namespace {

// Positions scored per pass in attend_head. The scores of one tile fit a fixed stack array, so the
// span length never causes an allocation: 150 positions run as tiles of 64, 64 and 22.
constexpr uint64_t kTile = 64;
// Positions whose pages append maps at once: a fault per 4 KiB page costs about ten times
// what mapping the same pages in one call does on this kind of VM, and a decode step
// writes a few pages per layer.
constexpr uint64_t kPrefaultPositions = 32;
constexpr std::string_view kLayerBounds = "KV-cache layer_idx out of bounds";

// Returns true on overflow. The wrapped product is still written to out, so callers must test the
// result before using it.
bool mul_overflows(uint64_t a, uint64_t b, uint64_t* out) { return __builtin_mul_overflow(a, b, out); }

}  // namespace

// The type handed to vec_dot when attend_head reads a stored row, so it has to match the bytes
// that store_kv_row writes for the same precision. The return after the switch covers a value
// outside the enum.
GgmlType kv_precision_ggml_type(KvPrecision precision) {
    switch (precision) {
        case KvPrecision::F32: return GgmlType::F32;
        case KvPrecision::F16: return GgmlType::F16;
        case KvPrecision::Q8: return GgmlType::Q8_0;
    }
    return GgmlType::F32;
}

// Only Q8 packs values in groups, so it alone limits which head_dim create accepts: 64 passes, 48
// is refused.
uint64_t kv_precision_block_size(KvPrecision precision) { return precision == KvPrecision::Q8 ? 32 : 1; }

// A Q8 block is a 2-byte half-float scale followed by 32 signed bytes, 34 in total, which is the
// layout attend_head decodes. A row of 64 values therefore takes 256 bytes as F32, 128 as F16 and
// 68 as Q8.
uint64_t kv_precision_block_bytes(KvPrecision precision) {
    switch (precision) {
        case KvPrecision::F32: return 4;
        case KvPrecision::F16: return 2;
        case KvPrecision::Q8: return 34;
    }
    return 4;
}

std::expected<void, ComputeError> store_kv_row(KvPrecision precision, std::span<const float> source,
                                               std::span<uint8_t> destination) {
    switch (precision) {
        case KvPrecision::F32: {
            // F32 and F16 convert as many values as both spans hold and report no error when the
            // lengths differ. store_position passes spans of exactly one row, so nothing is cut
            // there.
            const size_t n = std::min(destination.size() / 4, source.size());
            // memcpy must not be given null pointers even for a count of zero, and an empty span
            // may hold one.
            if (n != 0) std::memcpy(destination.data(), source.data(), n * 4);
            return {};
        }
        case KvPrecision::F16: {
            const size_t n = std::min(destination.size() / 2, source.size());
            if (const F16StoreFn store = active_kernel_table().f16_store) {
                store(source.data(), destination.data(), n);
                return {};
            }
            // Scalar fallback for a kernel table with no F16 store. memcpy writes each half
            // without requiring the byte buffer to be aligned for uint16_t.
            for (size_t i = 0; i < n; ++i) {
                const uint16_t h = f32_to_f16(source[i]);
                std::memcpy(destination.data() + 2 * i, &h, 2);
            }
            return {};
        }
        case KvPrecision::Q8: return quantize_f32_to_q8_0(source, destination);
    }
    return {};
}

std::expected<KvCache, ComputeError> KvCache::create(uint64_t n_layers, uint64_t n_kv_heads, uint64_t head_dim,
                                                     uint64_t max_seq_len, KvPrecision precision) {
    if (n_layers == 0 || n_kv_heads == 0 || head_dim == 0 || max_seq_len == 0) {
        return std::unexpected(ComputeError::invalid_config(
            "KvCache dimensions (n_layers, n_kv_heads, head_dim, max_seq_len) must be > 0"));
    }
    const uint64_t block = kv_precision_block_size(precision);
    if (head_dim % block != 0) {
        return std::unexpected(ComputeError::dimension_mismatch(kRowByteSizeContext, block, head_dim));
    }
    KvCache cache;
    // The strides nest: row_bytes_ is one head's row, pos_stride_ the rows of all KV heads at one
    // position, layer_stride_ all positions of one layer. With F16, head_dim 64, 8 KV heads and
    // 4096 positions they are 128, 1024 and 4194304 bytes.
    cache.row_bytes_ = head_dim / block * kv_precision_block_bytes(precision);
    if (mul_overflows(n_kv_heads, cache.row_bytes_, &cache.pos_stride_)) {
        return std::unexpected(ComputeError::invalid_config("KV pos stride overflow"));
    }
    if (mul_overflows(max_seq_len, cache.pos_stride_, &cache.layer_stride_)) {
        return std::unexpected(ComputeError::invalid_config("KV layer stride overflow"));
    }
    uint64_t total = 0;
    // Bounds one buffer to half the address range, because keys and values each take total bytes
    // and their sum must still fit size_t.
    if (mul_overflows(n_layers, cache.layer_stride_, &total) || total > std::numeric_limits<size_t>::max() / 2) {
        return std::unexpected(ComputeError::invalid_config("KV total buffer overflow"));
    }
    cache.k_ = platform::ZeroedBytes::allocate(total);
    cache.v_ = platform::ZeroedBytes::allocate(total);
    // A failed allocation shows up here as a size other than the one requested.
    if (cache.k_.size() != total || cache.v_.size() != total) {
        return std::unexpected(ComputeError::invalid_config("KV cache allocation failed"));
    }
    cache.n_layers_ = n_layers;
    cache.n_kv_heads_ = n_kv_heads;
    cache.head_dim_ = head_dim;
    cache.max_seq_len_ = max_seq_len;
    cache.precision_ = precision;
    // Zero means nothing has been mapped ahead yet, so the first append to each layer prefaults.
    cache.prefaulted_.assign(n_layers, 0);
    return cache;
}

std::expected<void, ComputeError> KvCache::check_append(uint64_t layer_idx, uint64_t position, size_t k_len,
                                                        size_t v_len) const {
    if (layer_idx >= n_layers_) return std::unexpected(ComputeError::invalid_config(kLayerBounds));
    if (position >= max_seq_len_) return std::unexpected(ComputeError::context_overflow(position, max_seq_len_));
    // Counts KV heads, not query heads: under grouped-query attention, several query heads share
    // each stored row.
    const uint64_t width = n_kv_heads_ * head_dim_;
    if (k_len != width) return std::unexpected(ComputeError::dimension_mismatch("KvCache::append", width, k_len));
    if (v_len != k_len) return std::unexpected(ComputeError::dimension_mismatch("KvCache::append", width, v_len));
    return {};
}

// Slices the incoming rows by head and stores the key and value of each at the same offset in
// their buffers. It indexes without checks, so check_append must have passed. An error part way
// leaves the earlier heads written, and append then returns before raising the length mark. It
// does not touch prefaulted_ either, which is plain shared state that concurrent callers would
// race on.
std::expected<void, ComputeError> KvCache::store_position(uint64_t layer_idx, uint64_t position,
                                                          std::span<const float> k_row, std::span<const float> v_row) {
    for (uint64_t h = 0; h < n_kv_heads_; ++h) {
        const uint64_t off = row_offset(layer_idx, position, h);
        auto k_dst = k_.span().subspan(off, row_bytes_);
        auto v_dst = v_.span().subspan(off, row_bytes_);
        if (auto r = store_kv_row(precision_, k_row.subspan(h * head_dim_, head_dim_), k_dst); !r) return r;
        if (auto r = store_kv_row(precision_, v_row.subspan(h * head_dim_, head_dim_), v_dst); !r) return r;
    }
    return {};
}

std::expected<void, ComputeError> KvCache::append(uint64_t layer_idx, uint64_t position, std::span<const float> k_row,
                                                  std::span<const float> v_row) {
    if (auto r = check_append(layer_idx, position, k_row.size(), v_row.size()); !r) return r;
    // Runs once per 32 sequential positions: position 0 maps 0 to 31 and the next call comes at
    // position 32. The end is capped at max_seq_len_ so that the range stays inside this layer.
    // After a jump forward the skipped positions are not mapped here, since the mark moves
    // straight to the new end; their pages are mapped when first touched.
    if (position >= prefaulted_[layer_idx]) {
        const uint64_t end = std::min(max_seq_len_, position + kPrefaultPositions);
        const uint64_t offset = layer_idx * layer_stride_ + position * pos_stride_;
        k_.prefault(offset, (end - position) * pos_stride_);
        v_.prefault(offset, (end - position) * pos_stride_);
        prefaulted_[layer_idx] = end;
    }
    if (auto r = store_position(layer_idx, position, k_row, v_row); !r) return r;
    // Raised only after the rows are stored, so a failed store does not advance the length.
    raise_len(position + 1);
    return {};
}

// Computes a softmax-weighted sum of value rows in one sweep, without keeping all the scores. m is
// the largest score so far, s the sum of exp(score - m), and out_head the value rows under those
// same weights. When a tile raises m, both s and out_head are rescaled to the new maximum, and the
// final division by s completes the softmax. Subtracting the maximum keeps each exponent at or
// below zero, so exp cannot overflow.
void KvCache::attend_head(uint64_t layer_idx, uint64_t start, uint64_t end, uint64_t kv_head,
                          std::span<const float> q_head, float scale, std::optional<float> attn_softcap,
                          std::span<float> out_head) const {
    std::fill(out_head.begin(), out_head.end(), 0.0f);
    // An empty span leaves the output at zero.
    if (start >= end) return;
    const GgmlType type = kv_precision_ggml_type(precision_);
    // A missing cap and a cap of zero or less both turn soft-capping off, which also keeps the
    // division below away from zero.
    const bool softcap = attn_softcap.has_value() && *attn_softcap > 0.0f;
    const float cap = softcap ? *attn_softcap : 0.0f;
    const float inv_cap = softcap ? 1.0f / cap : 0.0f;
    const size_t dim = static_cast<size_t>(head_dim_);
    const KernelTable& kernels = active_kernel_table();
    const F16AddScaledFn add_scaled = kernels.f16_add_scaled;
    // The kernel vec_dot would pick for every row of this head, taken once: F16 rows of at
    // least 16 values go to the vector kernel when the table has one.
    const HalfRowDotFn f16_dot = precision_ == KvPrecision::F16 && dim >= 16 ? kernels.dot_f16_vector : nullptr;
    float m = -std::numeric_limits<float>::infinity();
    float s = 0.0f;
    std::array<float, kTile> scores;

    for (uint64_t tile = start; tile < end; tile += kTile) {
        const uint64_t n = std::min<uint64_t>(kTile, end - tile);
        float tile_max = -std::numeric_limits<float>::infinity();
        for (uint64_t i = 0; i < n; ++i) {
            const uint8_t* row = k_.data() + row_offset(layer_idx, tile + i, kv_head);
            float dot;
            if (precision_ == KvPrecision::F32) {
                // F32 row offsets are multiples of 4, so the cast keeps whatever float alignment
                // the start of the buffer has.
                dot = dot_f32(std::span<const float>(reinterpret_cast<const float*>(row), dim), q_head);
            } else if (f16_dot != nullptr) {
                dot = f16_dot(row, q_head.data(), dim);
            } else {
                dot = vec_dot(std::span<const uint8_t>(row, row_bytes_), type, q_head);
            }
            float x = dot * scale;
            // Squeezes the score smoothly into the range from -cap to cap: with a cap of 50, a
            // score of 100 becomes tanh(2) * 50, about 48.2.
            if (softcap) x = std::tanh(x * inv_cap) * cap;
            scores[i] = x;
            if (x > tile_max) tile_max = x;  // a NaN never becomes the maximum
        }
        const float m_new = std::max(m, tile_max);
        // Converts the earlier totals to the new maximum. If m goes from 2 to 3, weights taken
        // relative to 2 shrink by exp(-1), about 0.368. Before the first tile m is minus infinity
        // and nothing has accumulated, so the factor is set to 0 without evaluating exp on
        // infinities.
        const float c = std::isfinite(m) ? std::exp(m - m_new) : 0.0f;
        // A factor of 1 means the maximum did not rise, so the pass over out_head is skipped.
        if (c != 1.0f && s > 0.0f) {
            for (float& o : out_head) o *= c;
            s *= c;
        }
        float tile_sum = 0.0f;
        for (uint64_t i = 0; i < n; ++i) {
            // exp rounds to +0 below -104 (e^-104 is under half the least subnormal), but the
            // library reaches that 0 through its underflow path, which a long prompt's far
            // scores took often enough to show; the same 0 without the call.
            const float d = scores[i] - m_new;
            const float w = d < -104.0f ? 0.0f : std::exp(d);
            // A zero weight adds nothing, so the value row is not even read.
            if (w == 0.0f) continue;
            tile_sum += w;
            const uint8_t* row = v_.data() + row_offset(layer_idx, tile + i, kv_head);
            switch (precision_) {
                case KvPrecision::F32: {
                    const float* v = reinterpret_cast<const float*>(row);
                    for (size_t j = 0; j < dim; ++j) out_head[j] += v[j] * w;
                    break;
                }
                case KvPrecision::F16: {
                    if (add_scaled != nullptr) {
                        add_scaled(out_head.data(), row, w, dim);
                        break;
                    }
                    for (size_t j = 0; j < dim; ++j) {
                        uint16_t h;
                        std::memcpy(&h, row + 2 * j, 2);
                        out_head[j] += f16_to_f32(h) * w;
                    }
                    break;
                }
                case KvPrecision::Q8: {
                    for (size_t b = 0; b < dim / 32; ++b) {
                        const uint8_t* block = row + 34 * b;
                        uint16_t dh;
                        std::memcpy(&dh, block, 2);
                        // Folds the block's scale and the attention weight into one factor: a
                        // scale of 0.5 and a weight of 0.25 give 0.125, so a stored 8 adds 1.0.
                        // Block b feeds outputs 32b to 32b + 31.
                        const float dw = f16_to_f32(dh) * w;
                        const int8_t* q = reinterpret_cast<const int8_t*>(block + 2);
                        for (size_t k = 0; k < 32; ++k) out_head[32 * b + k] += static_cast<float>(q[k]) * dw;
                    }
                    break;
                }
            }
        }
        s += tile_sum;
        m = m_new;
    }
    // s is in the same units as out_head, so dividing makes the weights sum to one. Without a
    // positive sum the output is left as it is.
    if (s > 0.0f) {
        const float inv = 1.0f / s;
        for (float& o : out_head) o *= inv;
    }
}

std::expected<uint64_t, ComputeError> KvCache::attention_span_start(uint64_t layer_idx, uint64_t position,
                                                                   std::span<const float> q, uint64_t n_heads,
                                                                   std::optional<uint64_t> sliding_window,
                                                                   std::span<const float> out) const {
    if (layer_idx >= n_layers_) return std::unexpected(ComputeError::invalid_config(kLayerBounds));
    if (position >= max_seq_len_) return std::unexpected(ComputeError::context_overflow(position, max_seq_len_));
    if (n_heads == 0 || n_heads % n_kv_heads_ != 0) {
        return std::unexpected(ComputeError::invalid_config("n_heads must be a positive multiple of n_kv_heads"));
    }
    constexpr std::string_view kContext = "KvCache::compute_flash_attention_gqa";
    // Starts at 0 and receives the wrapped product on overflow, so the error for an overflowing
    // size reports that wrapped number as expected.
    uint64_t width = 0;
    if (mul_overflows(n_heads, head_dim_, &width) || q.size() != width) {
        return std::unexpected(ComputeError::dimension_mismatch(kContext, width, q.size()));
    }
    if (out.size() != q.size()) return std::unexpected(ComputeError::dimension_mismatch(kContext, width, out.size()));
    uint64_t start = 0;
    // The window counts the query position itself: position 9 with a window of 4 starts at 6 and
    // covers 6 to 9. The comparison stops the unsigned subtraction from wrapping when the window
    // is longer than the history, and a window of 0 means no limit.
    if (sliding_window && *sliding_window > 0 && position + 1 >= *sliding_window) {
        start = position + 1 - *sliding_window;
    }
    return start;
}

// Expects start to be at most position, as attention_span_start returns it; otherwise the
// subtraction wraps. For 8 heads of 64 values, a span of 255 positions stays on the calling
// thread, while 256 gives 131072, one above kFanOutWork, and fans out.
bool KvCache::attention_fans_out(uint64_t start, uint64_t position, uint64_t n_heads, uint64_t threads) const {
    // Work = span × heads × head_dim, saturating: a long context is exactly where fan-out pays.
    uint64_t width = 0, work = 0;
    if (mul_overflows(n_heads, head_dim_, &width) || mul_overflows(position + 1 - start, width, &work)) {
        work = std::numeric_limits<uint64_t>::max();
    }
    return threads >= 2 && n_heads >= 4 && work > kFanOutWork;
}

void KvCache::attend_heads(uint64_t layer_idx, uint64_t start, uint64_t position, std::span<const float> q,
                           uint64_t n_heads, std::optional<float> attn_softcap, uint64_t first, uint64_t last,
                           std::span<float> out) const {
    // Consecutive query heads share a KV head: with 8 query heads and 2 KV heads the group is 4,
    // so heads 0 to 3 read KV head 0 and heads 4 to 7 read KV head 1.
    const uint64_t group = n_heads / n_kv_heads_;
    const float scale = 1.0f / std::sqrt(static_cast<float>(head_dim_));
    const size_t dim = static_cast<size_t>(head_dim_);
    for (uint64_t h = first; h < last; ++h) {
        // Each head writes only its own slice of out, which is what lets threads run disjoint head
        // ranges without locks.
        attend_head(layer_idx, start, position + 1, h / group, q.subspan(h * dim, dim), scale, attn_softcap,
                    out.subspan(h * dim, dim));
    }
}

std::expected<void, ComputeError> KvCache::compute_flash_attention_gqa(
    uint64_t layer_idx, uint64_t position, std::span<const float> q, uint64_t n_heads,
    std::optional<float> attn_softcap, std::optional<uint64_t> sliding_window, uint64_t threads,
    std::span<float> out) const {
    auto checked = attention_span_start(layer_idx, position, q, n_heads, sliding_window, out);
    if (!checked) return std::unexpected(checked.error());
    const uint64_t start = *checked;
    // Captures locals by reference, so every thread that runs it must be joined before this
    // function returns.
    auto run_heads = [&](uint64_t first, uint64_t last) {
        attend_heads(layer_idx, start, position, q, n_heads, attn_softcap, first, last, out);
    };
    if (attention_fans_out(start, position, n_heads, threads)) {
        const uint64_t workers = std::min(n_heads, threads);
        // Rounds up so that the chunks cover all heads, which can leave fewer chunks than workers:
        // 5 heads on 4 threads give chunks of 2, 2 and 1.
        const uint64_t per_chunk = (n_heads + workers - 1) / workers;
        std::vector<std::thread> started;
        std::vector<std::pair<uint64_t, uint64_t>> unstarted;
        for (uint64_t first = 0; first < n_heads; first += per_chunk) {
            const uint64_t last = std::min(n_heads, first + per_chunk);
            try {
                started.emplace_back(run_heads, first, last);
            } catch (const std::system_error&) {
                unstarted.emplace_back(first, last);  // computed here instead
            }
        }
        // Ranges whose thread could not be created run here before the joins, alongside the
        // threads that did start, so every head is still computed.
        for (auto [first, last] : unstarted) run_heads(first, last);
        for (auto& t : started) t.join();
        return {};
    }
    run_heads(0, n_heads);
    return {};
}

}  // namespace halvoren
