// ModelLayout: what every later stage needs of an opened model without hard-coding an
// architecture: the "{arch}.*" hyper-parameters (ModelArchMeta, absent when missing; no
// defaults applied here) and the tensor table grouped by transformer layer, each layer
// tensor tagged with its TensorRole. Built once per model and shared read-only.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/core/gguf_model.h"

namespace halvoren {

struct ModelArchMeta {
    std::string architecture = "unknown";
    std::optional<std::string> name;
    std::optional<uint32_t> block_count;
    std::optional<uint32_t> context_length;
    std::optional<uint32_t> embedding_length;
    std::optional<uint32_t> head_count;
    std::optional<uint32_t> head_count_kv;
    std::optional<uint32_t> key_length;
    std::optional<uint32_t> feed_forward_length;
    std::optional<uint32_t> expert_count;
    std::optional<uint32_t> expert_used_count;
    std::optional<float> rope_freq_base;
    std::optional<float> rope_local_freq_base;
    std::optional<uint32_t> sliding_window_pattern;
    std::optional<uint32_t> rope_dimension_count;
    std::optional<float> rope_scaling_factor;
    std::optional<float> layer_norm_rms_epsilon;
    std::optional<float> attn_logit_softcapping;
    std::optional<float> final_logit_softcapping;

    [[nodiscard]] static ModelArchMeta from_gguf(const GgufModel& model);
};

enum class TensorRole {
    AttnNorm,
    AttnQ,
    AttnK,
    AttnV,
    AttnQkv,
    AttnQNorm,
    AttnKNorm,
    AttnOutput,
    AttnPostNorm,
    FfnNorm,
    FfnPostNorm,
    FfnGate,
    FfnUp,
    FfnDown,
    FfnGateInp,
    FfnExpert,
    FfnSharedExpert,
    Other,
};

// The variant name, e.g. "FfnSharedExpert".
[[nodiscard]] std::string_view tensor_role_name(TensorRole role);

// The role of a layer tensor from its name after "blk.{n}.".
[[nodiscard]] TensorRole classify_tensor_role(std::string_view rest);

struct LayerTensors {
    uint32_t layer_index = 0;
    // (position in GgufModel::tensors, role), by abs_offset; equal offsets keep table order.
    std::vector<std::pair<size_t, TensorRole>> tensors;
    uint64_t file_start = 0;
    uint64_t file_end = 0;
    uint64_t total_bytes = 0;
    uint64_t file_span = 0;
    uint64_t dense_bytes = 0;
    uint64_t expert_bytes = 0;
};

struct ModelLayout {
    ModelArchMeta meta;
    std::vector<size_t> non_layer_tensors;  // positions in table order
    std::vector<LayerTensors> layers;       // ascending layer number, gaps skipped
    uint64_t total_bytes = 0;
    uint64_t max_layer_bytes = 0;
    uint64_t avg_layer_bytes = 0;

    [[nodiscard]] static ModelLayout from_gguf(const GgufModel& model);
};

// The layer number of "blk.{n}.rest" names and the rest; none for non-layer tensors.
[[nodiscard]] std::optional<std::pair<uint32_t, std::string_view>> split_layer_tensor_name(std::string_view name);

}  // namespace halvoren

template <>
struct fmt::formatter<halvoren::TensorRole> : fmt::formatter<std::string_view> {
    template <typename FormatContext>
    auto format(halvoren::TensorRole role, FormatContext& ctx) const {
        return fmt::formatter<std::string_view>::format(halvoren::tensor_role_name(role), ctx);
    }
};
