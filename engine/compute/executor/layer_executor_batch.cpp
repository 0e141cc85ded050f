// forward_layer_batch and the GPU-resident hand-off. The batched path reads each weight
// once per chunk; only rotary embedding, the KV append and the norms run row by row, in
// ascending position order. Attention runs after every row is appended, rows side by side;
// row i attends to positions up to its own only, so it never sees a later row of the batch.
#include <algorithm>
#include <array>
#include <limits>
#include <mutex>
#include <optional>

#include "engine/compute/executor/layer_executor.h"

namespace halvoren {
namespace {

using Clock = std::chrono::steady_clock;

// The bare std::unexpected converts to any std::expected whose error type is ComputeError, so
// helpers that return void and functions that return LayerForwardStats can both return it
// directly.
std::unexpected<ComputeError> missing(const LayerWeights& layer, TensorRole role) {
    return std::unexpected(ComputeError::missing_tensor(layer.layer_index, role));
}

// Returns a view into v, not a copy, so a later resize or assign of v can leave it dangling. The
// caller must already have sized v to at least (i + 1) × width; with i = 2 and width = 4 the view
// covers elements 8 to 11.
template <typename T>
std::span<T> row(std::vector<T>& v, uint64_t i, uint64_t width) {
    return std::span<T>(v).subspan(static_cast<size_t>(i * width), static_cast<size_t>(width));
}

// Adds an optional bias of `role` to every row of `vec`.
std::expected<void, ComputeError> add_bias_rows(const GgufModel& model, const LayerWeights& layer, TensorRole role,
                                                std::vector<float>& vec, uint64_t count, uint64_t width,
                                                std::vector<float>& scratch) {
    // A layer without this bias is valid, so an absent tensor counts as success and leaves vec
    // unchanged. A present bias is decoded once into scratch, replacing the weights held there,
    // and then added to each row.
    auto b = layer.find_tensor(model, role, true);
    if (!b) return {};
    if (auto r = b->dequantize_into(scratch); !r) return r;
    for (uint64_t i = 0; i < count; ++i) {
        if (auto r = add_assign(row(vec, i, width), scratch); !r) return r;
    }
    return {};
}

// Each row is normalized separately, so its scale does not depend on the rest of the chunk. Both
// out and in must hold count × width floats. The loop stops at the first failing row and leaves
// the earlier rows written.
std::expected<void, ComputeError> norm_rows(std::span<float> out, std::span<const float> in,
                                            std::span<const float> weight, uint64_t count, uint64_t width,
                                            float eps) {
    for (uint64_t i = 0; i < count; ++i) {
        if (auto r = rms_norm(out.subspan(i * width, width), in.subspan(i * width, width), weight, eps); !r) return r;
    }
    return {};
}

// Normalizes vec in place when the layer carries this norm and leaves it alone otherwise. The copy
// in s.normed gives norm_rows an input separate from its output. Both s.weight_scratch and
// s.normed are overwritten, so the caller must have finished with the pre-norm output;
// batched_dense calls this only after the projections that read it.
std::expected<void, ComputeError> post_norm_rows(const GgufModel& model, const LayerWeights& layer, TensorRole role,
                                                 float eps, std::vector<float>& vec, uint64_t count, uint64_t width,
                                                 ForwardScratch& s) {
    auto w = layer.find_tensor(model, role, false);
    if (!w) return {};
    if (auto r = w->dequantize_into(s.weight_scratch); !r) return r;
    s.normed.assign(vec.begin(), vec.end());
    return norm_rows(vec, s.normed, s.weight_scratch, count, width, eps);
}

// Optional query or key norm, applied per head. A row is taken as heads × head_dim floats, so
// queries must come with n_heads and keys with n_kv_heads. It has to run before rope_and_append,
// which rotates these vectors and stores the keys.
std::expected<void, ComputeError> heads_norm_rows(const GgufModel& model, const LayerWeights& layer, TensorRole role,
                                                  std::vector<float>& vec, uint64_t count, uint64_t heads,
                                                  uint64_t head_dim, float eps, std::vector<float>& scratch) {
    auto w = layer.find_tensor(model, role, false);
    if (!w) return {};
    if (auto r = w->dequantize_into(scratch); !r) return r;
    for (uint64_t i = 0; i < count; ++i) {
        if (auto r = rms_norm_heads_inplace(row(vec, i, heads * head_dim), heads, head_dim, scratch, eps); !r) {
            return r;
        }
    }
    return {};
}


// Row i of a chunk: its query and key rotated at start_position + i, its key and value stored
// at that position. Rows are independent, so they are shared out over the engine's threads
// (a chunk's first touch of fresh cache pages is most of the cost); row 0 goes first on the
// calling thread, so every error that depends only on the shapes comes from it before
// anything else is stored, and when the chunk's last position would not fit the rows go one
// by one, so the rows before the failing one are stored as a row-by-row pass stores them.
struct RopeAppendRows {
    // The job borrows the parameters, scratch and cache by reference, so it must not outlive the
    // call that built it, and s.q, s.k and s.v must not be resized while rows are running.
    const LayerParams& p;
    uint64_t start, q_len, kv_len;
    uint32_t layer;
    uint64_t first_row;  // the rows a shared job's range counts from
    ForwardScratch& s;
    KvCache& kv;
    std::mutex failure_mutex;
    uint64_t failed_row;  // guarded by failure_mutex: the lowest row that failed
    std::optional<ComputeError> failure;

    // Touches only slice i of s.q, s.k and s.v and cache position start + i, which is what lets
    // rows run side by side. The rotated query stays in s.q for the attention step. The key is
    // rotated before it is stored, while the value is stored unrotated. The cache length is left
    // to rope_and_append, since rows may finish in any order.
    std::expected<void, ComputeError> row(uint64_t i) {
        const uint64_t pos = start + i;
        auto qi = std::span<float>(s.q).subspan(i * q_len, q_len);
        auto ki = std::span<float>(s.k).subspan(i * kv_len, kv_len);
        if (auto r = apply_rope_scaled_inplace(qi, p.n_heads, p.head_dim, p.rope_dim, pos, p.freq_base, p.rope_scale,
                                               p.split_half);
            !r) {
            return r;
        }
        if (auto r = apply_rope_scaled_inplace(ki, p.n_kv_heads, p.head_dim, p.rope_dim, pos, p.freq_base,
                                               p.rope_scale, p.split_half);
            !r) {
            return r;
        }
        return kv.store_position(layer, pos, ki, std::span<const float>(s.v).subspan(i * kv_len, kv_len));
    }
    // Static with an untyped context so that it can be passed to share_rows as a plain function.
    // The cast drops const from a job that rope_and_append declares non-const, so writing the
    // failure fields through it is well defined.
    static void rows(const void* context, uint64_t first, uint64_t last) {
        auto& self = *const_cast<RopeAppendRows*>(static_cast<const RopeAppendRows*>(context));
        // The range is half-open and counts from first_row. With first_row = 1, a piece [0, 3)
        // handles rows 1, 2 and 3, because row 0 has already been done by the caller.
        for (uint64_t i = self.first_row + first; i < self.first_row + last; ++i) {
            if (auto r = self.row(i); !r) {
                std::lock_guard lock(self.failure_mutex);
                // Keeping the lowest failing row makes the reported error independent of thread
                // timing. A failure does not end the loop, so later rows of the same piece are
                // still attempted and may be stored.
                if (i < self.failed_row) {
                    self.failed_row = i;
                    self.failure = r.error();
                }
            }
        }
    }
};

// Needs count of at least 1, since row 0 is processed unconditionally. The cache length is raised
// only over an unbroken run of stored rows, whichever of the paths below is taken.
std::expected<void, ComputeError> rope_and_append(const ComputeEngine& engine, const LayerWeights& layer,
                                                  const LayerParams& p, uint64_t start_position, uint64_t count,
                                                  ForwardScratch& s, KvCache& kv) {
    const uint64_t q_len = p.n_heads * p.head_dim;
    const uint64_t kv_len = p.n_kv_heads * p.head_dim;
    // first_row is 1 because row 0 runs separately. failed_row starts at count, which is above
    // every valid row index, so the first failure recorded always replaces it.
    RopeAppendRows job{p, start_position, q_len, kv_len, layer.layer_index, 1, s, kv, {}, count, std::nullopt};
    // The complete step for one row: check that the position fits, rotate and store, then raise
    // the length past it. Raising last means that a row whose check, rotation or store fails is
    // not counted in the length.
    auto one = [&](uint64_t i) -> std::expected<void, ComputeError> {
        if (auto r = kv.check_append(layer.layer_index, start_position + i, kv_len, kv_len); !r) return r;
        if (auto r = job.row(i); !r) return r;
        kv.raise_len(start_position + i + 1);
        return {};
    };
    if (auto r = one(0); !r || count == 1) return r;
    // Positions rise and every row has the same widths, so when the last row fits, all do.
    if (!kv.check_append(layer.layer_index, start_position + count - 1, kv_len, kv_len)) {
        for (uint64_t i = 1; i < count; ++i) {
            if (auto r = one(i); !r) return r;
        }
        return {};
    }
    // Shares out rows 1 to count - 1, so a chunk of 8 passes 7. The job lives on this stack frame
    // and its failure is read without the lock just below, so this relies on share_rows returning
    // only after its rows have finished.
    engine.share_rows(count - 1, RopeAppendRows::rows, &job);
    if (job.failure) {
        // Rows above the failed one may already be stored, but the length must stop at the first
        // gap. With start_position 100 and failures at rows 5 and 3, failed_row is 3 and the
        // length is raised to 103, covering positions 100 to 102.
        kv.raise_len(start_position + job.failed_row);
        return std::unexpected(*job.failure);
    }
    kv.raise_len(start_position + count);
    return {};
}

// The gated activation of every row of a chunk, rows shared out over the engine's threads;
// each element is computed as the whole-array call computes it.
std::expected<void, ComputeError> activate_rows(const ComputeEngine& engine, const LayerParams& p, uint64_t count,
                                                uint64_t width, ForwardScratch& s) {
    if (s.ffn_gate.size() != s.ffn_up.size() || s.ffn_gate.size() != count * width) {
        return p.gelu ? geglu_inplace(s.ffn_gate, s.ffn_up) : swiglu_inplace(s.ffn_gate, s.ffn_up);
    }
    // Using the row width as the piece size makes each piece one row of the chunk, so 8 rows give
    // 8 pieces to share out.
    return gated_activation(engine, p.gelu, s.ffn_gate, s.ffn_up, width);
}

// Runs attention and then the feed-forward half for a layer with separate Q, K and V matrices and
// no expert routing. s.weight_scratch holds one decoded vector at a time, so each norm or bias
// must be used before the next is loaded. Until the attention result is added, hidden is only
// read; an error in the feed-forward half leaves that addition in place.
std::expected<void, ComputeError> batched_dense(const ComputeEngine& engine, const GgufModel& model,
                                                const LayerWeights& layer, const LayerParams& p,
                                                uint64_t start_position, uint64_t count, std::span<float> hidden,
                                                KvCache& kv, ForwardScratch& s, LayerForwardStats& stats) {
    const uint64_t e = p.embedding_length;
    const uint64_t q_len = p.n_heads * p.head_dim;
    const uint64_t kv_len = p.n_kv_heads * p.head_dim;
    const auto attn_start = Clock::now();

    auto attn_norm = layer.find_tensor(model, TensorRole::AttnNorm, false);
    if (!attn_norm) return missing(layer, TensorRole::AttnNorm);
    if (auto r = attn_norm->dequantize_into(s.weight_scratch); !r) return r;
    s.normed.resize(count * e);
    if (auto r = norm_rows(s.normed, hidden, s.weight_scratch, count, e, p.eps); !r) return r;

    auto wq = layer.require_tensor(model, TensorRole::AttnQ);
    if (!wq) return missing(layer, TensorRole::AttnQ);
    auto wk = layer.require_tensor(model, TensorRole::AttnK);
    if (!wk) return missing(layer, TensorRole::AttnK);
    auto wv = layer.require_tensor(model, TensorRole::AttnV);
    if (!wv) return missing(layer, TensorRole::AttnV);
    // Projections come out position-major from the engine (out[j × rows + r]).
    s.q.resize(count * wq->rows);
    s.k.resize(count * wk->rows);
    s.v.resize(count * wv->rows);
    const std::array<MatmulItem, 3> qkv = {MatmulItem{wq->bytes, s.q, wq->rows, wq->type},
                                           MatmulItem{wk->bytes, s.k, wk->rows, wk->type},
                                           MatmulItem{wv->bytes, s.v, wv->rows, wv->type}};
    if (auto r = engine.matmul_group(e, s.normed, count, qkv); !r) return r;
    // The steps below slice s.q by q_len and s.k and s.v by kv_len, so a different row count would
    // make them read across row boundaries. With 32 heads, 8 key/value heads and head_dim 128,
    // attn_q must have 4096 rows and attn_k and attn_v 1024 each.
    if (wq->rows != q_len) return std::unexpected(ComputeError::dimension_mismatch("attn_q rows", q_len, wq->rows));
    if (wk->rows != kv_len || wv->rows != kv_len) {
        return std::unexpected(ComputeError::dimension_mismatch("KvCache::append", kv_len,
                                                                wk->rows != kv_len ? wk->rows : wv->rows));
    }
    // The order matters: bias first, then the optional per-head norm, then rotation. Values get a
    // bias but neither norm nor rotation.
    if (auto r = add_bias_rows(model, layer, TensorRole::AttnQ, s.q, count, q_len, s.weight_scratch); !r) return r;
    if (auto r = add_bias_rows(model, layer, TensorRole::AttnK, s.k, count, kv_len, s.weight_scratch); !r) return r;
    if (auto r = add_bias_rows(model, layer, TensorRole::AttnV, s.v, count, kv_len, s.weight_scratch); !r) return r;
    if (auto r = heads_norm_rows(model, layer, TensorRole::AttnQNorm, s.q, count, p.n_heads, p.head_dim, p.eps,
                                 s.weight_scratch);
        !r) {
        return r;
    }
    if (auto r = heads_norm_rows(model, layer, TensorRole::AttnKNorm, s.k, count, p.n_kv_heads, p.head_dim, p.eps,
                                 s.weight_scratch);
        !r) {
        return r;
    }
    s.attn_out.resize(count * q_len);
    if (auto r = rope_and_append(engine, layer, p, start_position, count, s, kv); !r) return r;
    // Every row's keys and values are in the cache before any row attends; row i still reads
    // only positions up to its own, so it sees exactly what a row-by-row pass shows it.
    if (auto r = engine.flash_attention_rows(kv, layer.layer_index, start_position, count, s.q, p.n_heads,
                                             p.attn_softcap, p.sliding_window, s.attn_out);
        !r) {
        return r;
    }
    auto wo = layer.require_tensor(model, TensorRole::AttnOutput);
    if (!wo) return missing(layer, TensorRole::AttnOutput);
    s.attn_proj.resize(count * wo->rows);
    if (auto r = engine.matmul(wo->bytes, wo->type, wo->rows, wo->cols, s.attn_out, count, s.attn_proj); !r) return r;
    if (auto r = add_bias_rows(model, layer, TensorRole::AttnOutput, s.attn_proj, count, wo->rows, s.weight_scratch);
        !r) {
        return r;
    }
    if (auto r = post_norm_rows(model, layer, TensorRole::AttnPostNorm, p.eps, s.attn_proj, count, e, s); !r) return r;
    // The residual addition changes hidden for the whole chunk. The feed-forward norm below must
    // read this updated state, so it cannot be moved ahead of this line.
    if (auto r = add_assign(hidden, s.attn_proj); !r) return r;
    const auto ffn_start = Clock::now();
    stats.attn_time = ffn_start - attn_start;

    auto ffn_norm = layer.find_tensor(model, TensorRole::FfnNorm, false);
    if (!ffn_norm) return missing(layer, TensorRole::FfnNorm);
    if (auto r = ffn_norm->dequantize_into(s.weight_scratch); !r) return r;
    // s.normed is sized again because it is shared scratch: the optional attention post-norm may
    // have refilled it with a copy of s.attn_proj.
    s.normed.resize(count * e);
    if (auto r = norm_rows(s.normed, hidden, s.weight_scratch, count, e, p.eps); !r) return r;
    auto gate = layer.require_tensor(model, TensorRole::FfnGate);
    if (!gate) return missing(layer, TensorRole::FfnGate);
    auto up = layer.require_tensor(model, TensorRole::FfnUp);
    if (!up) return missing(layer, TensorRole::FfnUp);
    auto down = layer.require_tensor(model, TensorRole::FfnDown);
    if (!down) return missing(layer, TensorRole::FfnDown);
    s.ffn_gate.resize(count * gate->rows);
    s.ffn_up.resize(count * gate->rows);
    s.ffn_out.resize(count * e);
    const std::array<MatmulItem, 2> gu = {MatmulItem{gate->bytes, s.ffn_gate, gate->rows, gate->type},
                                          MatmulItem{up->bytes, s.ffn_up, up->rows, up->type}};
    if (auto r = engine.matmul_group(e, s.normed, count, gu); !r) return r;
    // The activated product replaces the contents of s.ffn_gate, which is why the down projection
    // below takes s.ffn_gate as its input and s.ffn_up is not read again.
    if (auto act = activate_rows(engine, p, count, gate->rows, s); !act) return act;
    if (auto r = engine.matmul(down->bytes, down->type, down->rows, down->cols, s.ffn_gate, count, s.ffn_out); !r) {
        return r;
    }
    if (auto r = post_norm_rows(model, layer, TensorRole::FfnPostNorm, p.eps, s.ffn_out, count, e, s); !r) return r;
    if (auto r = add_assign(hidden, s.ffn_out); !r) return r;
    stats.ffn_time = Clock::now() - ffn_start;
    return {};
}

}  // namespace

// Picks between the batched path and a row-by-row pass through forward_layer. Rows of hidden_batch
// are updated in place, row i belonging to position start_position + i. The experts source is used
// only by the forward_layer calls, as batched_dense does not take one.
std::expected<LayerForwardStats, ComputeError> forward_layer_batch(const ComputeEngine& engine, const GgufModel& model,
                                                                   const ModelArchMeta& meta,
                                                                   const LayerWeights& layer, uint64_t start_position,
                                                                   uint64_t count, std::span<float> hidden_batch,
                                                                   KvCache& kv, ExpertSource* experts,
                                                                   ForwardScratch& scratch) {
    if (count == 1) {
        return forward_layer(engine, model, meta, layer, start_position, hidden_batch, kv, experts, scratch);
    }
    // An empty chunk succeeds before the parameters are derived or the buffer size is checked, so
    // it touches neither the hidden state nor the cache.
    if (count == 0) {
        LayerForwardStats stats;
        stats.layer_index = layer.layer_index;
        return stats;
    }
    auto params = derive_layer_params(model, meta, layer.layer_index);
    if (!params) return std::unexpected(params.error());
    const uint64_t e = params->embedding_length;
    uint64_t total = 0;
    // On overflow the product is replaced by the largest uint64_t, a size no float span can have,
    // so the comparison below rejects the call instead of accepting a wrapped value. In the normal
    // case, 16 rows of 4096 need exactly 65536 floats.
    if (__builtin_mul_overflow(count, e, &total)) total = std::numeric_limits<uint64_t>::max();
    if (total != hidden_batch.size()) {
        return std::unexpected(
            ComputeError::dimension_mismatch("forward_layer_batch hidden_batch", total, hidden_batch.size()));
    }
    // The choice rests on which tensors are staged, not on the architecture name. Routed experts
    // and a fused QKV matrix are not handled by batched_dense, so either one sends the chunk
    // through forward_layer.
    if (layer.require_tensor(model, TensorRole::FfnGateInp) || layer.require_tensor(model, TensorRole::AttnQkv)) {
        LayerForwardStats combined;
        combined.layer_index = layer.layer_index;
        for (uint64_t i = 0; i < count; ++i) {
            // Rows must go in ascending order because each one attends to the keys and values
            // stored by those before it. If row i fails, the earlier rows keep their updates and
            // the statistics gathered so far are dropped.
            auto r = forward_layer(engine, model, meta, layer, start_position + i, hidden_batch.subspan(i * e, e), kv,
                                   experts, scratch);
            if (!r) return std::unexpected(r.error());
            combined.attn_time += r->attn_time;
            combined.ffn_time += r->ffn_time;
            combined.expert_cache_hits += r->expert_cache_hits;
            combined.expert_cache_misses += r->expert_cache_misses;
            // Times and cache counts are summed over the chunk, but the routed experts are
            // replaced each time, so the result lists those of the last row only.
            combined.routed_experts = std::move(r->routed_experts);
            combined.layer_index = r->layer_index;
            combined.is_moe = r->is_moe;
        }
        return combined;
    }
    LayerForwardStats stats;
    stats.layer_index = layer.layer_index;
    if (auto r = batched_dense(engine, model, layer, *params, start_position, count, hidden_batch, kv, scratch, stats);
        !r) {
        return std::unexpected(r.error());
    }
    return stats;
}

// Fills one descriptor with the layer's parameters and tensor views and passes it to the engine in
// a single call. No hidden values or KvCache are passed, only the start position and token count,
// so the engine must already hold that state.
std::expected<LayerForwardStats, ComputeError> forward_layer_gpu_resident(const ComputeEngine& engine,
                                                                          const GgufModel& model,
                                                                          const ModelArchMeta& meta,
                                                                          const LayerWeights& layer,
                                                                          uint64_t start_position, uint64_t n_tokens) {
    auto params = derive_layer_params(model, meta, layer.layer_index);
    if (!params) return std::unexpected(params.error());
    const LayerParams& p = *params;
    GpuDenseLayer d;
    d.start_position = start_position;
    d.n_tokens = n_tokens;
    d.embedding_length = p.embedding_length;
    d.n_heads = p.n_heads;
    d.n_kv_heads = p.n_kv_heads;
    d.head_dim = p.head_dim;
    d.rope_dim = p.rope_dim;
    d.freq_base = p.freq_base;
    d.rope_scale = p.rope_scale;
    d.split_half = p.split_half;
    d.eps = p.eps;
    d.layer_index = layer.layer_index;
    // Both lambdas write the view only when the tensor is found and report whether it was, so each
    // required tensor below can fail with an error naming its own role.
    auto vec = [&](TensorRole role, WeightView& into) -> bool {
        auto w = layer.find_tensor(model, role, false);
        if (w) into = *w;
        return w.has_value();
    };
    auto mat = [&](TensorRole role, MatrixView& into) -> bool {
        auto m = layer.require_tensor(model, role);
        if (m) into = *m;
        return m.has_value();
    };
    if (!vec(TensorRole::AttnNorm, d.attn_norm)) return missing(layer, TensorRole::AttnNorm);
    if (!mat(TensorRole::AttnQ, d.attn_q)) return missing(layer, TensorRole::AttnQ);
    if (!mat(TensorRole::AttnK, d.attn_k)) return missing(layer, TensorRole::AttnK);
    if (!mat(TensorRole::AttnV, d.attn_v)) return missing(layer, TensorRole::AttnV);
    if (!mat(TensorRole::AttnOutput, d.attn_output)) return missing(layer, TensorRole::AttnOutput);
    if (!vec(TensorRole::FfnNorm, d.ffn_norm)) return missing(layer, TensorRole::FfnNorm);
    if (!mat(TensorRole::FfnGate, d.ffn_gate)) return missing(layer, TensorRole::FfnGate);
    if (!mat(TensorRole::FfnUp, d.ffn_up)) return missing(layer, TensorRole::FfnUp);
    if (!mat(TensorRole::FfnDown, d.ffn_down)) return missing(layer, TensorRole::FfnDown);
    // These tensors are optional: an absent one stays an empty optional in the descriptor and is
    // not reported as missing.
    d.q_bias = layer.find_tensor(model, TensorRole::AttnQ, true);
    d.k_bias = layer.find_tensor(model, TensorRole::AttnK, true);
    d.v_bias = layer.find_tensor(model, TensorRole::AttnV, true);
    d.q_norm = layer.find_tensor(model, TensorRole::AttnQNorm, false);
    d.k_norm = layer.find_tensor(model, TensorRole::AttnKNorm, false);
    d.output_bias = layer.find_tensor(model, TensorRole::AttnOutput, true);
    const auto start = Clock::now();
    if (auto r = engine.gpu_forward_dense_layer(d); !r) return std::unexpected(r.error());
    LayerForwardStats stats;
    // The engine runs the layer as one call, so the whole duration is booked as attention time and
    // ffn_time stays zero.
    stats.attn_time = Clock::now() - start;
    stats.layer_index = layer.layer_index;
    return stats;
}

}  // namespace halvoren
