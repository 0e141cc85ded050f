// The layer executor: one decoder block for one token position (forward_layer), a chunk of
// positions (forward_layer_batch), the GPU-resident hand-off, and the final logits.
//
// The executor keeps no state between calls: the KV cache, the scratch vectors and the
// expert source belong to the caller, who gives the call exclusive use of them. A failed
// call leaves the hidden state (and, after the append, the KV cache) partly updated.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <vector>

#include "engine/compute/compute_engine.h"
#include "engine/compute/kernels/compute_error.h"
#include "engine/compute/tensors/kv_cache.h"
#include "engine/compute/tensors/tensor_ops.h"
#include "engine/core/gguf_model.h"
#include "engine/core/model_layout.h"
#include "engine/io_streamer/layer_read_plan.h"

namespace halvoren {

class StagedLayer;
class MoeExpertStore;
struct ExpertPayload;

// One layer's weights as staged bytes plus where each tensor lies in them. Borrowed.
struct LayerWeights {
    std::span<const uint8_t> bytes;
    std::span<const TensorPlacement> placements;
    uint32_t layer_index = 0;

    [[nodiscard]] static LayerWeights of(const StagedLayer& staged);

    // First 1-D placement of `role` whose name ends in ".bias" exactly when want_bias.
    [[nodiscard]] std::optional<WeightView> find_tensor(const GgufModel& model, TensorRole role, bool want_bias) const;
    // First placement of `role` with two or more dimensions, not a bias.
    [[nodiscard]] std::optional<MatrixView> require_tensor(const GgufModel& model, TensorRole role) const;
    // The shared expert's gate, up and down, when all three are staged.
    [[nodiscard]] std::optional<ExpertMatrices> shared_expert_tensors(const GgufModel& model) const;
    // The shared expert's input gate vector ("ffn_gate_inp_shexp"), when staged.
    [[nodiscard]] std::optional<WeightView> shared_expert_gate(const GgufModel& model) const;
};

// Where routed experts come from. MoeExpertStore is adapted by MoeStoreExperts.
class ExpertSource {
public:
    struct Fetch {
        const ExpertPayload* payload = nullptr;  // valid until the source is next used
        bool hit = false;
    };
    virtual ~ExpertSource() = default;
    [[nodiscard]] virtual std::expected<Fetch, ComputeError> get(uint32_t layer, uint32_t expert) = 0;
};

class MoeStoreExperts final : public ExpertSource {
public:
    explicit MoeStoreExperts(MoeExpertStore& store) : store_(store) {}
    [[nodiscard]] std::expected<Fetch, ComputeError> get(uint32_t layer, uint32_t expert) override;

private:
    MoeExpertStore& store_;
};

// Parameters of one layer derived from the model's metadata.
struct LayerParams {
    uint64_t embedding_length = 0;
    uint64_t n_heads = 0;
    uint64_t n_kv_heads = 0;
    uint64_t head_dim = 0;
    uint64_t rope_dim = 0;
    float eps = 1e-5f;
    float freq_base = 10000.0f;
    float rope_scale = 1.0f;
    std::optional<float> attn_softcap;
    std::optional<uint64_t> sliding_window;  // gemma2/gemma3 local layers only
    uint64_t experts_per_token = 2;
    bool split_half = false;
    bool gelu = false;
};

[[nodiscard]] bool is_gemma_arch(std::string_view architecture);
[[nodiscard]] bool is_split_half_rope_arch(std::string_view architecture);
[[nodiscard]] float rope_base_for_layer(const ModelArchMeta& meta, uint32_t layer_index);
[[nodiscard]] std::optional<uint64_t> resolve_head_dim(const ModelArchMeta& meta);
[[nodiscard]] std::expected<uint64_t, ComputeError> clamp_rope_dim(uint64_t head_dim, uint64_t rope_dim);
// True for the layers that attend through the sliding window (gemma2 even layers, gemma3
// layers with (layer + 1) mod pattern != 0).
[[nodiscard]] bool is_local_attention_layer(const ModelArchMeta& meta, uint32_t layer_index);
// All checks of the hyper-parameters come before any division or clamp.
[[nodiscard]] std::expected<LayerParams, ComputeError> derive_layer_params(const GgufModel& model,
                                                                          const ModelArchMeta& meta,
                                                                          uint32_t layer_index);

// Reusable vectors of the executor; they grow to the largest sizes used.
struct ForwardScratch {
    std::vector<float> normed, q, k, v, qkv, attn_out, attn_proj, ffn_gate, ffn_up, ffn_out, expert_out,
        router_logits, weight_scratch;

    [[nodiscard]] static ForwardScratch create(const ModelArchMeta& meta);
};

struct LayerForwardStats {
    std::vector<RoutedExpert> routed_experts;
    std::chrono::nanoseconds attn_time{0};
    std::chrono::nanoseconds ffn_time{0};
    uint64_t expert_cache_hits = 0;
    uint64_t expert_cache_misses = 0;
    uint32_t layer_index = 0;
    bool is_moe = false;
};

[[nodiscard]] std::expected<LayerForwardStats, ComputeError> forward_layer(
    const ComputeEngine& engine, const GgufModel& model, const ModelArchMeta& meta, const LayerWeights& layer,
    uint64_t position, std::span<float> hidden, KvCache& kv, ExpertSource* experts, ForwardScratch& scratch);

// `count` consecutive positions from start_position, rows of embedding_length floats.
// gate = act(gate) · up elementwise (GELU when gelu, else SiLU), in pieces of `piece`
// values shared out over the engine's threads; each element is computed as the whole-array
// call computes it, so the split never shows in the result.
[[nodiscard]] std::expected<void, ComputeError> gated_activation(const ComputeEngine& engine, bool gelu,
                                                                 std::span<float> gate, std::span<const float> up,
                                                                 uint64_t piece);

[[nodiscard]] std::expected<LayerForwardStats, ComputeError> forward_layer_batch(
    const ComputeEngine& engine, const GgufModel& model, const ModelArchMeta& meta, const LayerWeights& layer,
    uint64_t start_position, uint64_t count, std::span<float> hidden_batch, KvCache& kv, ExpertSource* experts,
    ForwardScratch& scratch);

// Hands a dense layer to the engine's GPU-resident path (fails without an accelerator).
[[nodiscard]] std::expected<LayerForwardStats, ComputeError> forward_layer_gpu_resident(
    const ComputeEngine& engine, const GgufModel& model, const ModelArchMeta& meta, const LayerWeights& layer,
    uint64_t start_position, uint64_t n_tokens);

// The output projection of a weight matrix given by bytes, type and vocabulary rows.
struct OutputProjection {
    std::span<const uint8_t> bytes;
    GgmlType type = GgmlType::F32;
    uint64_t rows = 0;
};

[[nodiscard]] std::expected<void, ComputeError> compute_logits(const ComputeEngine& engine,
                                                               std::span<const float> hidden,
                                                               const WeightView& output_norm,
                                                               const OutputProjection& output, float eps,
                                                               std::optional<float> final_softcap,
                                                               ForwardScratch& scratch, std::span<float> logits);
// The same for consecutive rows of `width` floats: logits holds rows × output.rows values,
// row j's at j × output.rows, each equal to compute_logits of that row alone.
[[nodiscard]] std::expected<void, ComputeError> compute_logits_rows(const ComputeEngine& engine,
                                                                    std::span<const float> hidden, uint64_t width,
                                                                    const WeightView& output_norm,
                                                                    const OutputProjection& output, float eps,
                                                                    std::optional<float> final_softcap,
                                                                    ForwardScratch& scratch, std::span<float> logits);

}  // namespace halvoren
