/*
 * Runs one transformer layer for a single token position, and turns final hidden states into
 * logits. Parameters are derived from the model metadata first; the layer then normalises the
 * hidden state, attends through the KV cache, adds the result back, and repeats this pattern with
 * a dense or mixture-of-experts feed-forward block. Weights are found by role among the layer's
 * staged placements and read as views. The steps share one ForwardScratch, so their order matters:
 * normed and weight_scratch hold a value just until the next step that refills them.
 */
#include "engine/compute/executor/layer_executor.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>

#include "engine/compute/kernels/dequantize.h"
#include "engine/compute/kernels/vec_dot.h"
#include "engine/io_streamer/moe_expert_store.h"
#include "engine/io_streamer/prefetcher.h"

namespace halvoren {
namespace {

// Values per piece of a shared-out activation: enough that taking a piece costs little
// against its exponentials.
constexpr uint64_t kActivationPiece = 1024;

// Shared by the two checks in derive_layer_params that find no usable head size.
constexpr std::string_view kHeadDivisibility = "embedding_length must be divisible by head_count or key_length must be set";

using Clock = std::chrono::steady_clock;

bool ends_with(std::string_view s, std::string_view suffix) {
    return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// The placement's range must lie inside layer.bytes, which is a precondition of subspan. The
// result is a view, valid as long as the staged bytes are.
std::span<const uint8_t> placement_bytes(const LayerWeights& layer, const TensorPlacement& p) {
    return layer.bytes.subspan(static_cast<size_t>(p.staging_offset), static_cast<size_t>(p.byte_size));
}

// Returns a bare std::unexpected so that callers with different expected value types can return it
// directly.
std::unexpected<ComputeError> missing(const LayerWeights& layer, TensorRole role) {
    return std::unexpected(ComputeError::missing_tensor(layer.layer_index, role));
}

std::expected<void, ComputeError> matmul1(const ComputeEngine& engine, const MatrixView& m, std::span<const float> x,
                                          uint64_t batch, std::span<float> out) {
    return engine.matmul(m.bytes, m.type, m.rows, m.cols, x, batch, out);
}

// A required 1-D norm weight, dequantised into scratch.weight_scratch.
std::expected<void, ComputeError> load_norm(const GgufModel& model, const LayerWeights& layer, TensorRole role,
                                            std::vector<float>& into) {
    // An absent norm is an error here, unlike in post_norm, where the tensor is optional.
    auto w = layer.find_tensor(model, role, false);
    if (!w) return missing(layer, role);
    return w->dequantize_into(into);
}

// Computes down · swiglu(gate · x, up · x) for x in s.normed and leaves it in s.expert_out, which
// the caller must have sized. s.normed is left untouched, so several experts can run on the same
// input one after another.
std::expected<void, ComputeError> run_expert(const ComputeEngine& engine, const ExpertMatrices& m,
                                             ForwardScratch& s) {
    s.ffn_gate.resize(m.gate.rows);
    s.ffn_up.resize(m.gate.rows);
    if (auto r = matmul1(engine, m.gate, s.normed, 1, s.ffn_gate); !r) return r;
    if (auto r = matmul1(engine, m.up, s.normed, 1, s.ffn_up); !r) return r;
    if (auto r = swiglu_inplace(s.ffn_gate, s.ffn_up); !r) return r;
    return matmul1(engine, m.down, s.ffn_gate, 1, s.expert_out);
}

// Leaves the weighted sum of the routed experts, plus the shared expert if the layer has one, in
// s.ffn_out. It expects the normalised hidden state in s.normed and does not add the result to the
// hidden state; forward_layer does that.
std::expected<void, ComputeError> moe_block(const ComputeEngine& engine, const GgufModel& model,
                                            const LayerWeights& layer, const LayerParams& p,
                                            const MatrixView& router, ExpertSource* experts, ForwardScratch& s,
                                            LayerForwardStats& stats) {
    if (experts == nullptr) {
        return std::unexpected(ComputeError::invalid_config("MoE layer requires an active MoeExpertStore"));
    }
    s.router_logits.resize(router.rows);
    if (auto r = matmul1(engine, router, s.normed, 1, s.router_logits); !r) return r;
    stats.routed_experts = moe_route_top_k(s.router_logits, p.experts_per_token, true);
    // Zeroed rather than just resized, because the experts accumulate into it and the scratch
    // still holds the previous layer's output.
    s.ffn_out.assign(p.embedding_length, 0.0f);
    s.expert_out.resize(p.embedding_length);
    for (const RoutedExpert& e : stats.routed_experts) {
        // fetch stays in scope until the expert has run, because the matrices sliced below
        // describe the payload it refers to.
        auto fetch = experts->get(layer.layer_index, e.expert);
        if (!fetch) return std::unexpected(fetch.error());
        auto mats = expert_payload_slices(*fetch->payload, model);
        if (!mats) return std::unexpected(mats.error());
        if (auto r = run_expert(engine, *mats, s); !r) return r;
        // expert_out is reused by the next expert, so each result has to be added before the loop
        // goes round. With weights 0.75 and 0.25 the sum becomes 0.75 · out0 + 0.25 · out1.
        if (auto r = add_scaled_assign(s.ffn_out, s.expert_out, e.weight); !r) return r;
        if (fetch->hit) {
            stats.expert_cache_hits += 1;
        } else {
            stats.expert_cache_misses += 1;
        }
    }
    // The shared expert runs outside the routing, so it touches neither the routed list nor the
    // cache counters. If its gate, up or down matrix is not found, the step is skipped without an
    // error.
    if (auto shared = layer.shared_expert_tensors(model)) {
        if (auto r = run_expert(engine, *shared, s); !r) return r;
        float weight = 1.0f;
        if (auto gate = layer.shared_expert_gate(model)) {
            // The shared expert's own input gate scales it by sigmoid(gate · x).
            if (auto r = gate->dequantize_into(s.weight_scratch); !r) return r;
            if (s.weight_scratch.size() != s.normed.size()) {
                return std::unexpected(ComputeError::dimension_mismatch("ffn_gate_inp_shexp", s.normed.size(),
                                                                        s.weight_scratch.size()));
            }
            // A gate product of 0 gives weight 0.5, and a product of 2 gives about 0.88. Without a
            // gate the weight stays at 1.
            weight = 1.0f / (1.0f + std::exp(-dot_f32(s.weight_scratch, s.normed)));
        }
        if (auto r = add_scaled_assign(s.ffn_out, s.expert_out, weight); !r) return r;
    }
    return {};
}

// Post-norm of `vec` through a copy in `normed`, when the layer has one.
std::expected<void, ComputeError> post_norm(const GgufModel& model, const LayerWeights& layer, TensorRole role,
                                            float eps, std::span<float> vec, ForwardScratch& s) {
    auto w = layer.find_tensor(model, role, false);
    if (!w) return {};
    if (auto r = w->dequantize_into(s.weight_scratch); !r) return r;
    // This destroys the pre-normalised state, so a caller must be done with s.normed by now.
    // forward_layer refills it before the feed-forward half and does not read it again after the
    // last post-norm.
    s.normed.assign(vec.begin(), vec.end());
    return rms_norm(vec, s.normed, s.weight_scratch, eps);
}

std::expected<void, ComputeError> add_bias(const GgufModel& model, const LayerWeights& layer, TensorRole role,
                                           std::span<float> vec, ForwardScratch& s) {
    // Biases are optional: a layer without one succeeds with vec unchanged. A present bias is
    // dequantised into weight_scratch, so nothing still needed may be held there.
    auto b = layer.find_tensor(model, role, true);
    if (!b) return {};
    if (auto r = b->dequantize_into(s.weight_scratch); !r) return r;
    return add_assign(vec, s.weight_scratch);
}

}  // namespace

// Applies the gate in place, split into pieces that the engine can hand to several threads. The
// result replaces gate, and up is just read. Mismatched lengths go to the plain kernel so that it
// reports the error, and a piece of 0, which could not be divided by, runs the whole span in one
// call.
std::expected<void, ComputeError> gated_activation(const ComputeEngine& engine, bool gelu, std::span<float> gate,
                                                   std::span<const float> up, uint64_t piece) {
    if (gate.size() != up.size() || piece == 0) return gelu ? geglu_inplace(gate, up) : swiglu_inplace(gate, up);
    // The callback has no captures and gets its state through a pointer. This struct lives on the
    // stack, so share_rows must have finished with it before this function returns.
    struct Pieces {
        bool gelu;
        std::span<float> gate;
        std::span<const float> up;
        uint64_t piece;
    } pieces{gelu, gate, up, piece};
    // The count rounds up: 2500 values in pieces of 1024 give 3 pieces. The last one starts at
    // 2048 and is cut by the min to 452 values. Ranges given to different threads must not
    // overlap, since each writes its own part of gate.
    engine.share_rows((gate.size() + piece - 1) / piece, [](const void* context, uint64_t first, uint64_t last) {
        const Pieces& p = *static_cast<const Pieces*>(context);
        const size_t at = first * p.piece, n = std::min<size_t>(last * p.piece, p.gate.size()) - at;
        // Equal lengths: neither can fail.
        (void)(p.gelu ? geglu_inplace(p.gate.subspan(at, n), p.up.subspan(at, n))
                      : swiglu_inplace(p.gate.subspan(at, n), p.up.subspan(at, n)));
    }, &pieces);
    return {};
}

// Borrows the staged bytes instead of copying them, so the staging memory must stay valid and
// unchanged while the returned weights or views taken from them are in use.
LayerWeights LayerWeights::of(const StagedLayer& staged) {
    const auto bytes = staged.bytes();
    return {std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()),
            staged.placements, staged.layer_index};
}

// Finds the first one-dimensional tensor with this role. A weight and its bias can share a role,
// so the ".bias" suffix tells them apart. Placements whose index lies outside the model's tensor
// list are skipped, and no match gives nullopt.
std::optional<WeightView> LayerWeights::find_tensor(const GgufModel& model, TensorRole role, bool want_bias) const {
    for (const auto& p : placements) {
        if (p.role != role || p.tensor_index >= model.tensors.size()) continue;
        const GgufTensorInfo& info = model.tensors[p.tensor_index];
        if (info.n_dims != 1 || ends_with(info.name, ".bias") != want_bias) continue;
        return WeightView{placement_bytes(*this, p), info.dims[0], info.ggml_type};
    }
    return std::nullopt;
}

// Finds the first matrix with this role. Despite the name, absence is not an error here:
// forward_layer reports it for required weights, but for AttnQkv and FfnGateInp uses it to choose
// between layouts.
std::optional<MatrixView> LayerWeights::require_tensor(const GgufModel& model, TensorRole role) const {
    for (const auto& p : placements) {
        if (p.role != role || p.tensor_index >= model.tensors.size()) continue;
        const GgufTensorInfo& info = model.tensors[p.tensor_index];
        if (info.n_dims < 2 || ends_with(info.name, ".bias")) continue;
        // The first dimension is the row length and the second the row count, so dims {4096, 512}
        // become 512 rows of 4096 columns, taking 4096 inputs to 512 outputs.
        return MatrixView{placement_bytes(*this, p), info.dims[1], info.dims[0], info.ggml_type};
    }
    return std::nullopt;
}

// The three matrices share one role, so they are told apart by name. Should a name occur twice,
// the later placement wins, and the set is returned complete or not at all.
std::optional<ExpertMatrices> LayerWeights::shared_expert_tensors(const GgufModel& model) const {
    std::optional<MatrixView> gate, up, down;
    for (const auto& p : placements) {
        if (p.role != TensorRole::FfnSharedExpert || p.tensor_index >= model.tensors.size()) continue;
        const GgufTensorInfo& info = model.tensors[p.tensor_index];
        if (info.n_dims < 2 || ends_with(info.name, ".bias")) continue;
        // The shared expert's input gate is a vector over the hidden state, not its gate matrix.
        if (info.name.find("ffn_gate_inp") != std::string::npos) continue;
        MatrixView m{placement_bytes(*this, p), info.dims[1], info.dims[0], info.ggml_type};
        // This substring also occurs in "ffn_gate_inp", so the exclusion above has to come first,
        // or the input gate could replace the gate matrix.
        if (info.name.find("ffn_gate") != std::string::npos) {
            gate = m;
        } else if (info.name.find("ffn_up") != std::string::npos) {
            up = m;
        } else if (info.name.find("ffn_down") != std::string::npos) {
            down = m;
        }
    }
    if (!gate || !up || !down) return std::nullopt;
    return ExpertMatrices{*gate, *up, *down};
}

std::optional<WeightView> LayerWeights::shared_expert_gate(const GgufModel& model) const {
    for (const auto& p : placements) {
        if (p.role != TensorRole::FfnSharedExpert || p.tensor_index >= model.tensors.size()) continue;
        const GgufTensorInfo& info = model.tensors[p.tensor_index];
        if (info.name.find("ffn_gate_inp_shexp") == std::string::npos || ends_with(info.name, ".bias")) continue;
        // Stored as a vector or as a matrix of one row; either way it is ne[0] values.
        if (info.element_count() != info.dims[0]) continue;
        return WeightView{placement_bytes(*this, p), info.dims[0], info.ggml_type};
    }
    return std::nullopt;
}

std::expected<ExpertSource::Fetch, ComputeError> MoeStoreExperts::get(uint32_t layer, uint32_t expert) {
    auto fetch = store_.get(layer, expert);
    // Turns the store's error into a ComputeError that keeps its message, so callers deal with a
    // single error type.
    if (!fetch) return std::unexpected(ComputeError::stream(fetch.error().message()));
    return Fetch{fetch->payload, fetch->hit};
}

bool is_gemma_arch(std::string_view a) {
    return a == "gemma" || a == "gemma2" || a == "gemma3" || a == "gemma-embedding";
}

// The result becomes LayerParams::split_half, which is passed to both RoPE calls. Names must match
// exactly, and an unlisted architecture gets false.
bool is_split_half_rope_arch(std::string_view a) {
    static constexpr std::array<std::string_view, 12> kArchs = {"phi3",   "qwen2",   "qwen3",    "gemma",
                                                                "olmo2",  "gemma2",  "gemma3",   "gptneox",
                                                                "qwen2moe", "qwen3moe", "deepseek2", "starcoder2"};
    return std::find(kArchs.begin(), kArchs.end(), a) != kArchs.end();
}

namespace {
// A stored pattern of 0 becomes 1, which keeps the modulo in the callers defined and makes every
// gemma3 layer global.
uint32_t gemma3_pattern(const ModelArchMeta& meta) {
    const uint32_t p = meta.sliding_window_pattern.value_or(6);
    return p == 0 ? 1 : p;
}
}  // namespace

float rope_base_for_layer(const ModelArchMeta& meta, uint32_t layer_index) {
    const float base = meta.rope_freq_base.value_or(10000.0f);
    if (meta.architecture != "gemma3") return base;
    // With the default pattern of 6, layers 5, 11 and 17 are global and use the main base; the
    // others use the local one. The index is widened before adding 1 so that it cannot wrap to 0.
    if ((static_cast<uint64_t>(layer_index) + 1) % gemma3_pattern(meta) == 0) return base;
    return meta.rope_local_freq_base.value_or(10000.0f);
}

// For gemma3 this must use the same test as rope_base_for_layer, so that a layer with a sliding
// window also gets the local RoPE base. For gemma2 the even layers are local.
bool is_local_attention_layer(const ModelArchMeta& meta, uint32_t layer_index) {
    if (meta.architecture == "gemma3") return (static_cast<uint64_t>(layer_index) + 1) % gemma3_pattern(meta) != 0;
    if (meta.architecture == "gemma2") return layer_index % 2 == 0;
    return false;
}

// A non-zero key_length wins, even if it differs from embedding_length / head_count. Otherwise the
// division must be exact: 4096 over 32 heads gives 128, while 4096 over 30 gives nullopt.
std::optional<uint64_t> resolve_head_dim(const ModelArchMeta& meta) {
    if (meta.key_length && *meta.key_length != 0) return *meta.key_length;
    if (meta.embedding_length && meta.head_count && *meta.head_count != 0 &&
        *meta.embedding_length % *meta.head_count == 0) {
        return *meta.embedding_length / *meta.head_count;
    }
    return std::nullopt;
}

// The size check must come first, because std::clamp requires its lower bound not to exceed the
// upper. With head_dim 64, a rope_dim of 0 becomes 2 and one of 128 becomes 64.
std::expected<uint64_t, ComputeError> clamp_rope_dim(uint64_t head_dim, uint64_t rope_dim) {
    if (head_dim < 2) {
        return std::unexpected(ComputeError::invalid_config("RoPE head_dim and rope_dim must be positive even integers"));
    }
    return std::clamp<uint64_t>(rope_dim, 2, head_dim);
}

// Gathers what forward_layer needs from the metadata, filling in defaults for optional values.
// embedding_length and head_count are required; head_count must be non-zero even when key_length
// already gives the head size.
std::expected<LayerParams, ComputeError> derive_layer_params(const GgufModel& model, const ModelArchMeta& meta,
                                                            uint32_t layer_index) {
    LayerParams p;
    if (!meta.embedding_length) {
        return std::unexpected(ComputeError::invalid_config("ModelArchMeta missing embedding_length"));
    }
    if (!meta.head_count) return std::unexpected(ComputeError::invalid_config("ModelArchMeta missing head_count"));
    if (*meta.head_count == 0) return std::unexpected(ComputeError::invalid_config(kHeadDivisibility));
    p.embedding_length = *meta.embedding_length;
    p.n_heads = *meta.head_count;
    // Without a separate count, each query head has its own key and value head. The check below
    // tests for zero before taking the remainder; 32 heads over 8 pass, as groups of 4.
    p.n_kv_heads = meta.head_count_kv.value_or(*meta.head_count);
    auto head_dim = resolve_head_dim(meta);
    if (!head_dim) return std::unexpected(ComputeError::invalid_config(kHeadDivisibility));
    p.head_dim = *head_dim;
    // Checked here so no later division or grouping sees a bad value.
    if (p.n_kv_heads == 0 || p.n_heads % p.n_kv_heads != 0) {
        return std::unexpected(ComputeError::invalid_config("n_heads must be a positive multiple of n_kv_heads"));
    }
    if (meta.rope_dimension_count) {
        auto d = clamp_rope_dim(p.head_dim, *meta.rope_dimension_count);
        if (!d) return std::unexpected(d.error());
        p.rope_dim = *d;
    } else {
        p.rope_dim = p.head_dim;
    }
    p.eps = meta.layer_norm_rms_epsilon.value_or(1e-5f);
    p.freq_base = rope_base_for_layer(meta, layer_index);
    p.rope_scale = meta.rope_scaling_factor.value_or(1.0f);
    p.attn_softcap = meta.attn_logit_softcapping;
    p.experts_per_token = meta.expert_used_count.value_or(2);
    p.split_half = is_split_half_rope_arch(meta.architecture);
    p.gelu = is_gemma_arch(meta.architecture);
    if (is_local_attention_layer(meta, layer_index)) {
        // The window is read from the model under an architecture-specific key. If the key is
        // absent or 0, sliding_window keeps its initial value even on a local layer.
        if (auto w = model.find_u32(meta.architecture + ".attention.sliding_window"); w && *w != 0) {
            p.sliding_window = *w;
        }
    }
    return p;
}

// Sizes the buffers up front to save allocations later. Missing metadata counts as 0, which is
// harmless because the forward functions resize the buffers they use; q, for example, needs more
// than embedding_length when key_length is large.
ForwardScratch ForwardScratch::create(const ModelArchMeta& meta) {
    const size_t e = meta.embedding_length.value_or(0);
    const size_t f = meta.feed_forward_length.value_or(0);
    const size_t x = meta.expert_count.value_or(0);
    ForwardScratch s;
    s.normed.resize(e);
    s.q.resize(e);
    s.k.resize(e);
    s.v.resize(e);
    s.attn_out.resize(e);
    s.attn_proj.resize(e);
    s.ffn_gate.resize(f);
    s.ffn_up.resize(f);
    s.ffn_out.resize(e);
    s.expert_out.resize(e);
    s.router_logits.resize(x);
    s.weight_scratch.resize(e);
    return s;
}

// Advances hidden through one layer in place at the given position. An error can leave partial
// effects: once the attention half is done, the KV cache already holds this position and hidden
// already includes the attention output, so calling again with the same state does not repeat the
// step cleanly.
std::expected<LayerForwardStats, ComputeError> forward_layer(const ComputeEngine& engine, const GgufModel& model,
                                                             const ModelArchMeta& meta, const LayerWeights& layer,
                                                             uint64_t position, std::span<float> hidden, KvCache& kv,
                                                             ExpertSource* experts, ForwardScratch& s) {
    auto params = derive_layer_params(model, meta, layer.layer_index);
    if (!params) return std::unexpected(params.error());
    const LayerParams& p = *params;
    if (hidden.size() != p.embedding_length) {
        return std::unexpected(
            ComputeError::dimension_mismatch("forward_layer hidden state", p.embedding_length, hidden.size()));
    }
    LayerForwardStats stats;
    stats.layer_index = layer.layer_index;
    const auto attn_start = Clock::now();

    if (auto r = load_norm(model, layer, TensorRole::AttnNorm, s.weight_scratch); !r) return std::unexpected(r.error());
    s.normed.resize(p.embedding_length);
    if (auto r = rms_norm(s.normed, hidden, s.weight_scratch, p.eps); !r) return std::unexpected(r.error());

    // Fewer key and value heads make k and v shorter than q. With 8 heads, 2 KV heads and head_dim
    // 64, q has 512 values and k and v have 128 each.
    const uint64_t q_len = p.n_heads * p.head_dim;
    const uint64_t kv_len = p.n_kv_heads * p.head_dim;
    s.q.resize(q_len);
    s.k.resize(kv_len);
    s.v.resize(kv_len);
    if (auto fused = layer.require_tensor(model, TensorRole::AttnQkv)) {
        // The fused output holds q, then k, then v. For the sizes 512, 128 and 128 that makes 768
        // rows, with k starting at 512 and v at 640. The exact check keeps the copies below within
        // qkv.
        const uint64_t want = q_len + 2 * kv_len;
        if (fused->rows != want) {
            return std::unexpected(ComputeError::dimension_mismatch("attn_qkv rows", want, fused->rows));
        }
        s.qkv.resize(fused->rows);
        if (auto r = matmul1(engine, *fused, s.normed, 1, s.qkv); !r) return std::unexpected(r.error());
        if (auto r = add_bias(model, layer, TensorRole::AttnQkv, s.qkv, s); !r) return std::unexpected(r.error());
        std::copy_n(s.qkv.begin(), q_len, s.q.begin());
        std::copy_n(s.qkv.begin() + q_len, kv_len, s.k.begin());
        std::copy_n(s.qkv.begin() + q_len + kv_len, kv_len, s.v.begin());
    } else {
        auto wq = layer.require_tensor(model, TensorRole::AttnQ);
        if (!wq) return missing(layer, TensorRole::AttnQ);
        auto wk = layer.require_tensor(model, TensorRole::AttnK);
        if (!wk) return missing(layer, TensorRole::AttnK);
        auto wv = layer.require_tensor(model, TensorRole::AttnV);
        if (!wv) return missing(layer, TensorRole::AttnV);
        // The three products share the input s.normed, so they go to the engine as one group. The
        // weights are looked up beforehand, so a missing one is reported before any product is
        // run.
        const std::array<MatmulItem, 3> items = {MatmulItem{wq->bytes, s.q, wq->rows, wq->type},
                                                 MatmulItem{wk->bytes, s.k, wk->rows, wk->type},
                                                 MatmulItem{wv->bytes, s.v, wv->rows, wv->type}};
        if (auto r = engine.matmul_group(p.embedding_length, s.normed, 1, items); !r) return std::unexpected(r.error());
        if (auto r = add_bias(model, layer, TensorRole::AttnQ, s.q, s); !r) return std::unexpected(r.error());
        if (auto r = add_bias(model, layer, TensorRole::AttnK, s.k, s); !r) return std::unexpected(r.error());
        if (auto r = add_bias(model, layer, TensorRole::AttnV, s.v, s); !r) return std::unexpected(r.error());
    }
    // The optional q and k norms come before RoPE: their weights belong to fixed positions within
    // a head, and after the rotation those positions would hold mixed values.
    if (auto w = layer.find_tensor(model, TensorRole::AttnQNorm, false)) {
        if (auto r = w->dequantize_into(s.weight_scratch); !r) return std::unexpected(r.error());
        if (auto r = rms_norm_heads_inplace(s.q, p.n_heads, p.head_dim, s.weight_scratch, p.eps); !r) {
            return std::unexpected(r.error());
        }
    }
    if (auto w = layer.find_tensor(model, TensorRole::AttnKNorm, false)) {
        if (auto r = w->dequantize_into(s.weight_scratch); !r) return std::unexpected(r.error());
        if (auto r = rms_norm_heads_inplace(s.k, p.n_kv_heads, p.head_dim, s.weight_scratch, p.eps); !r) {
            return std::unexpected(r.error());
        }
    }
    // Queries and keys are rotated with identical settings, differing just in head count, so that
    // their products depend on relative position. The values are not rotated.
    if (auto r = apply_rope_scaled_inplace(s.q, p.n_heads, p.head_dim, p.rope_dim, position, p.freq_base,
                                           p.rope_scale, p.split_half);
        !r) {
        return std::unexpected(r.error());
    }
    if (auto r = apply_rope_scaled_inplace(s.k, p.n_kv_heads, p.head_dim, p.rope_dim, position, p.freq_base,
                                           p.rope_scale, p.split_half);
        !r) {
        return std::unexpected(r.error());
    }
    // The append has to come before attention, which reads keys and values from the cache;
    // otherwise this position could not attend to itself.
    if (auto r = kv.append(layer.layer_index, position, s.k, s.v); !r) return std::unexpected(r.error());
    s.attn_out.resize(q_len);
    if (auto r = engine.flash_attention(kv, layer.layer_index, position, s.q, p.n_heads, p.attn_softcap,
                                        p.sliding_window, s.attn_out);
        !r) {
        return std::unexpected(r.error());
    }
    auto wo = layer.require_tensor(model, TensorRole::AttnOutput);
    if (!wo) return missing(layer, TensorRole::AttnOutput);
    s.attn_proj.resize(p.embedding_length);
    if (auto r = matmul1(engine, *wo, s.attn_out, 1, s.attn_proj); !r) return std::unexpected(r.error());
    if (auto r = add_bias(model, layer, TensorRole::AttnOutput, s.attn_proj, s); !r) return std::unexpected(r.error());
    // Normalises the projected output before it joins the residual, leaving hidden itself out of
    // the norm. It may overwrite s.normed, which the attention half no longer needs.
    if (auto r = post_norm(model, layer, TensorRole::AttnPostNorm, p.eps, s.attn_proj, s); !r) {
        return std::unexpected(r.error());
    }
    if (auto r = add_assign(hidden, s.attn_proj); !r) return std::unexpected(r.error());
    const auto ffn_start = Clock::now();
    stats.attn_time = ffn_start - attn_start;

    if (auto r = load_norm(model, layer, TensorRole::FfnNorm, s.weight_scratch); !r) return std::unexpected(r.error());
    // The feed-forward half must normalise the updated hidden state, since it builds on the
    // attention result just added.
    s.normed.resize(p.embedding_length);
    if (auto r = rms_norm(s.normed, hidden, s.weight_scratch, p.eps); !r) return std::unexpected(r.error());

    // The presence of a router matrix, not the metadata, decides whether this layer is a mixture
    // of experts. Both branches leave their output in s.ffn_out for the shared steps that follow.
    if (auto router = layer.require_tensor(model, TensorRole::FfnGateInp)) {
        stats.is_moe = true;
        if (auto r = moe_block(engine, model, layer, p, *router, experts, s, stats); !r) {
            return std::unexpected(r.error());
        }
    } else {
        auto gate = layer.require_tensor(model, TensorRole::FfnGate);
        if (!gate) return missing(layer, TensorRole::FfnGate);
        auto up = layer.require_tensor(model, TensorRole::FfnUp);
        if (!up) return missing(layer, TensorRole::FfnUp);
        auto down = layer.require_tensor(model, TensorRole::FfnDown);
        if (!down) return missing(layer, TensorRole::FfnDown);
        // Both buffers take the gate's row count, because the activation pairs their values one to
        // one.
        s.ffn_gate.resize(gate->rows);
        s.ffn_up.resize(gate->rows);
        s.ffn_out.resize(p.embedding_length);
        const std::array<MatmulItem, 2> items = {MatmulItem{gate->bytes, s.ffn_gate, gate->rows, gate->type},
                                                 MatmulItem{up->bytes, s.ffn_up, up->rows, up->type}};
        if (auto r = engine.matmul_group(p.embedding_length, s.normed, 1, items); !r) return std::unexpected(r.error());
        // One step's activation is a few thousand exponentials: shared out, it no longer runs
        // alone on the calling thread while the others wait.
        if (auto act = gated_activation(engine, p.gelu, s.ffn_gate, s.ffn_up, kActivationPiece); !act) {
            return std::unexpected(act.error());
        }
        // The activation left its result in ffn_gate, so that is the input of the down projection;
        // ffn_up is no longer needed.
        if (auto r = matmul1(engine, *down, s.ffn_gate, 1, s.ffn_out); !r) return std::unexpected(r.error());
    }
    if (auto r = post_norm(model, layer, TensorRole::FfnPostNorm, p.eps, s.ffn_out, s); !r) {
        return std::unexpected(r.error());
    }
    if (auto r = add_assign(hidden, s.ffn_out); !r) return std::unexpected(r.error());
    stats.ffn_time = Clock::now() - ffn_start;
    return stats;
}

std::expected<void, ComputeError> compute_logits(const ComputeEngine& engine, std::span<const float> hidden,
                                                 const WeightView& output_norm, const OutputProjection& output,
                                                 float eps, std::optional<float> final_softcap, ForwardScratch& s,
                                                 std::span<float> logits) {
    // Passing the whole length as the width makes this the one-row case, so single and batched
    // states get the same arithmetic. An empty state becomes width 0 and is rejected there.
    return compute_logits_rows(engine, hidden, hidden.size(), output_norm, output, eps, final_softcap, s, logits);
}

// Normalises each row of hidden, projects them all to logits and optionally soft-caps the result.
// hidden holds whole rows of width values back to back; 3 rows of 4096 are 12288 values. A length
// that is not a multiple of the width is an error.
std::expected<void, ComputeError> compute_logits_rows(const ComputeEngine& engine, std::span<const float> hidden,
                                                      uint64_t width, const WeightView& output_norm,
                                                      const OutputProjection& output, float eps,
                                                      std::optional<float> final_softcap, ForwardScratch& s,
                                                      std::span<float> logits) {
    const size_t n = static_cast<size_t>(width);
    s.weight_scratch.resize(n);
    // An empty state has nothing to dequantise; it is reported as the norm's shape error.
    if (n != 0) {
        if (auto r = dequantize_row(output_norm.bytes, output_norm.type, s.weight_scratch); !r) return r;
    }
    if (n == 0) return std::unexpected(ComputeError::dimension_mismatch("rms_norm", 0, 0));
    if (hidden.size() % n != 0) {
        return std::unexpected(ComputeError::dimension_mismatch("compute_logits hidden rows", n, hidden.size() % n));
    }
    const size_t count = hidden.size() / n;
    s.normed.resize(hidden.size());
    for (size_t j = 0; j < count; ++j) {
        const std::span<const float> h = hidden.subspan(j * n, n);
        // Each row gets its own scale. For h = (3, 4) the mean square is 12.5, so with a
        // negligible eps r is about 0.283 and the row becomes (0.85, 1.13) before the norm
        // weights. eps keeps an all-zero row from dividing by zero.
        const float r = 1.0f / std::sqrt(eps + dot_f32(h, h) / static_cast<float>(n));
        float* out = s.normed.data() + j * n;
        for (size_t i = 0; i < n; ++i) out[i] = r * h[i] * s.weight_scratch[i];
    }
    // One pass over the output matrix for every row: each weight row is read once and
    // applied to all of them.
    if (auto m = engine.matmul(output.bytes, output.type, output.rows, n, s.normed, count, logits); !m) return m;
    // Squeezes logits smoothly into the range from -cap to cap and leaves small ones nearly
    // unchanged: with a cap of 30, 3 becomes about 2.99 and 60 about 28.9. A missing or
    // non-positive cap skips this, which also avoids dividing by zero.
    if (final_softcap && *final_softcap > 0.0f) {
        const float cap = *final_softcap;
        const float inv = 1.0f / cap;
        for (float& l : logits) l = cap * std::tanh(l * inv);
    }
    return {};
}

}  // namespace halvoren
