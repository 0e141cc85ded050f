// KvCache: the key and value rows of every layer and position of one loaded model, and
// grouped-query attention of one query position over them on the CPU.
//
// Layout of both buffers: [layer][position][kv_head][row]. Nothing is freed or moved while
// the cache lives. `len` is a high-water mark that append raises and the owner (the
// inference session) lowers to reuse a prefix or to clear; attention never reads it.
// One generation uses a cache at a time; a fanned-out attention call only reads it.
#pragma once

#include <algorithm>

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <vector>

#include "engine/compute/kernels/compute_error.h"
#include "engine/core/ggml_type.h"
#include "platform/aligned_memory.h"

namespace halvoren {

enum class KvPrecision : uint8_t { F32 = 0, F16 = 1, Q8 = 2 };

[[nodiscard]] GgmlType kv_precision_ggml_type(KvPrecision precision);
[[nodiscard]] uint64_t kv_precision_block_size(KvPrecision precision);
[[nodiscard]] uint64_t kv_precision_block_bytes(KvPrecision precision);

// Converts one head's row into its stored form (see the precision table in kv_cache.cpp).
[[nodiscard]] std::expected<void, ComputeError> store_kv_row(KvPrecision precision, std::span<const float> source,
                                                             std::span<uint8_t> destination);

class KvCache {
public:
    // Fails on zero dimensions, a Q8 head_dim that is not a multiple of 32, or stride overflow.
    [[nodiscard]] static std::expected<KvCache, ComputeError> create(uint64_t n_layers, uint64_t n_kv_heads,
                                                                     uint64_t head_dim, uint64_t max_seq_len,
                                                                     KvPrecision precision);

    // Stores one position of one layer (k_row and v_row: n_kv_heads × head_dim floats).
    // Equal to check_append, then store_position, then raise_len(position + 1).
    [[nodiscard]] std::expected<void, ComputeError> append(uint64_t layer_idx, uint64_t position,
                                                           std::span<const float> k_row,
                                                           std::span<const float> v_row);
    // append's checks, in its order, for rows of these lengths.
    [[nodiscard]] std::expected<void, ComputeError> check_append(uint64_t layer_idx, uint64_t position,
                                                                 size_t k_len, size_t v_len) const;
    // append's stores once its checks have passed, without touching len: threads may store
    // distinct positions at once (a prompt chunk's rows).
    [[nodiscard]] std::expected<void, ComputeError> store_position(uint64_t layer_idx, uint64_t position,
                                                                   std::span<const float> k_row,
                                                                   std::span<const float> v_row);
    // Raises the high-water mark to `len` when that is higher.
    void raise_len(uint64_t len) { len_ = std::max(len_, len); }

    // Attention of `n_heads` query heads at `position` over [start, position] of one layer,
    // start lowered by an optional sliding window. `threads` >= 2 may fan out across new
    // threads for long spans; the result does not depend on it.
    [[nodiscard]] std::expected<void, ComputeError> compute_flash_attention_gqa(
        uint64_t layer_idx, uint64_t position, std::span<const float> q, uint64_t n_heads,
        std::optional<float> attn_softcap, std::optional<uint64_t> sliding_window, uint64_t threads,
        std::span<float> out) const;

    // The checks of compute_flash_attention_gqa (same errors); on success the first position
    // of the span the sliding window leaves.
    [[nodiscard]] std::expected<uint64_t, ComputeError> attention_span_start(uint64_t layer_idx, uint64_t position,
                                                                           std::span<const float> q, uint64_t n_heads,
                                                                           std::optional<uint64_t> sliding_window,
                                                                           std::span<const float> out) const;
    // Whether the attention over [start, position] is long enough to share its heads out
    // among `threads`.
    [[nodiscard]] bool attention_fans_out(uint64_t start, uint64_t position, uint64_t n_heads, uint64_t threads) const;
    // Heads [first, last) of compute_flash_attention_gqa over [start, position], once its
    // checks have passed: each head's output is the same whoever computes it.
    void attend_heads(uint64_t layer_idx, uint64_t start, uint64_t position, std::span<const float> q,
                      uint64_t n_heads, std::optional<float> attn_softcap, uint64_t first, uint64_t last,
                      std::span<float> out) const;

    // One head over positions [start, end) of one layer; the caller has checked the bounds.
    void attend_head(uint64_t layer_idx, uint64_t start, uint64_t end, uint64_t kv_head,
                     std::span<const float> q_head, float scale, std::optional<float> attn_softcap,
                     std::span<float> out_head) const;

    [[nodiscard]] uint64_t n_layers() const { return n_layers_; }
    [[nodiscard]] uint64_t n_kv_heads() const { return n_kv_heads_; }
    [[nodiscard]] uint64_t head_dim() const { return head_dim_; }
    [[nodiscard]] uint64_t max_seq_len() const { return max_seq_len_; }
    [[nodiscard]] KvPrecision precision() const { return precision_; }
    [[nodiscard]] uint64_t row_bytes() const { return row_bytes_; }
    [[nodiscard]] uint64_t pos_stride() const { return pos_stride_; }
    [[nodiscard]] uint64_t layer_stride() const { return layer_stride_; }
    [[nodiscard]] std::span<const uint8_t> k_bytes() const { return k_.span(); }
    [[nodiscard]] std::span<const uint8_t> v_bytes() const { return v_.span(); }

    [[nodiscard]] uint64_t len() const { return len_; }
    // The owner lowers the high-water mark to keep a prefix (0 clears); buffers stay.
    void set_len(uint64_t len) { len_ = len; }

    // Attention work (span × heads × head_dim) above which the heads are shared out.
    static constexpr uint64_t kFanOutWork = 0x1FFFF;

private:
    KvCache() = default;
    [[nodiscard]] uint64_t row_offset(uint64_t layer, uint64_t position, uint64_t kv_head) const {
        return layer * layer_stride_ + position * pos_stride_ + kv_head * row_bytes_;
    }

    // Zeroed lazily: a long context costs memory only as positions are written.
    platform::ZeroedBytes k_;
    platform::ZeroedBytes v_;
    // Per layer, the positions below which append has had the pages mapped ahead.
    std::vector<uint64_t> prefaulted_;
    uint64_t n_layers_ = 0;
    uint64_t n_kv_heads_ = 0;
    uint64_t head_dim_ = 0;
    uint64_t max_seq_len_ = 0;
    KvPrecision precision_ = KvPrecision::F32;
    uint64_t row_bytes_ = 0;
    uint64_t pos_stride_ = 0;
    uint64_t layer_stride_ = 0;
    uint64_t len_ = 0;
};

}  // namespace halvoren
