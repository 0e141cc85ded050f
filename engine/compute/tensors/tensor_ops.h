// Element-wise and per-vector operations of a transformer layer on f32 slices, the token
// embedding lookup, the mixture-of-experts router and the slicing of one expert's matrices.
// Every operation checks its shapes first and writes nothing when a check fails; none
// allocates except moe_route_top_k. All are pure functions, safe from any thread.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <vector>

#include "engine/compute/kernels/compute_error.h"
#include "engine/core/ggml_type.h"

namespace halvoren {

struct GgufModel;
struct ExpertPayload;

// A borrowed weight matrix: rows = ne[1], cols = ne[0].
struct MatrixView {
    std::span<const uint8_t> bytes;
    uint64_t rows = 0;
    uint64_t cols = 0;
    GgmlType type = GgmlType::F32;
};

// A borrowed 1-D weight (norm weight, bias): ne[0] elements of `type`.
struct WeightView {
    std::span<const uint8_t> bytes;
    uint64_t elements = 0;
    GgmlType type = GgmlType::F32;

    // Resizes `out` to `elements` and dequantises the bytes into it.
    [[nodiscard]] std::expected<void, ComputeError> dequantize_into(std::vector<float>& out) const;
};

struct RoutedExpert {
    uint32_t expert = 0;
    float weight = 0.0f;
    friend bool operator==(const RoutedExpert&, const RoutedExpert&) = default;
};

[[nodiscard]] std::expected<void, ComputeError> rms_norm(std::span<float> out, std::span<const float> x,
                                                         std::span<const float> weight, float eps);
[[nodiscard]] std::expected<void, ComputeError> rms_norm_heads_inplace(std::span<float> x, uint64_t n_heads,
                                                                       uint64_t head_dim,
                                                                       std::span<const float> weight, float eps);
[[nodiscard]] std::expected<void, ComputeError> layer_norm(std::span<float> out, std::span<const float> x,
                                                           std::span<const float> weight,
                                                           std::optional<std::span<const float>> bias, float eps);
// Rotary embedding of n_heads heads; split_half pairs (i, i + d/2), else (2i, 2i + 1).
[[nodiscard]] std::expected<void, ComputeError> apply_rope_scaled_inplace(std::span<float> x, uint64_t n_heads,
                                                                          uint64_t head_dim, uint64_t rope_dim,
                                                                          uint64_t position, float freq_base,
                                                                          float rope_scale, bool split_half);
[[nodiscard]] std::expected<void, ComputeError> geglu_inplace(std::span<float> gate, std::span<const float> up);
[[nodiscard]] std::expected<void, ComputeError> swiglu_inplace(std::span<float> gate, std::span<const float> up);
[[nodiscard]] std::expected<void, ComputeError> add_assign(std::span<float> dst, std::span<const float> src);
[[nodiscard]] std::expected<void, ComputeError> add_scaled_assign(std::span<float> dst, std::span<const float> src,
                                                                  float w);
// One token's row of the embedding table; a token past the table is InvalidBufferSize.
[[nodiscard]] std::expected<void, ComputeError> dequantize_embedding_row(std::span<const uint8_t> table,
                                                                         uint64_t row_width, GgmlType type,
                                                                         uint64_t token_id, std::span<float> out);
// Softmax over all logits, the best k kept (ties by lower index), optionally renormalised.
[[nodiscard]] std::vector<RoutedExpert> moe_route_top_k(std::span<const float> router_logits, uint64_t k,
                                                        bool renormalize);

struct ExpertMatrices {
    MatrixView gate;
    MatrixView up;
    MatrixView down;
};

// The gate, up and down matrices of one expert payload, by tensor name.
[[nodiscard]] std::expected<ExpertMatrices, ComputeError> expert_payload_slices(const ExpertPayload& payload,
                                                                                const GgufModel& model);

}  // namespace halvoren
