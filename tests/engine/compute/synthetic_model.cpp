/*
 * Builds small random transformer models in memory and runs them through a plain double-precision
 * forward pass that serves as the expected result. The constructor draws the weights, and
 * add_tensor encodes each tensor, decodes the stored bytes again and keeps both forms, so the
 * forward pass works with exactly the values the bytes stand for. The forward pass handles one
 * position per call and keeps keys and values per layer, so positions must come in order from 0. A
 * final step turns its hidden vector into logits. The draws share one seeded generator, so the
 * order of the tensor calls determines the model.
 */
#include "synthetic_model.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "engine/compute/kernels/dequantize.h"
#include "engine/compute/kernels/half.h"
#include "engine/compute/kernels/quantize_q4_0.h"
#include "engine/compute/kernels/quantize_q8_0.h"
#include "random_blocks.h"
#include "reference_blocks.h"

namespace halvoren::testing {
namespace {

// The block formats hold 32 values per block, so the length must be a multiple of 32; a remainder
// would get no block, and the size comparison in add_tensor would abort.
std::vector<uint8_t> encode(GgmlType type, const std::vector<float>& v) {
    std::vector<uint8_t> out;
    switch (type) {
        case GgmlType::F32:
            out.resize(v.size() * 4);
            std::memcpy(out.data(), v.data(), out.size());
            break;
        case GgmlType::F16:
            out.resize(v.size() * 2);
            for (size_t i = 0; i < v.size(); ++i) {
                const uint16_t h = f32_to_f16(v[i]);
                std::memcpy(out.data() + 2 * i, &h, 2);
            }
            break;
        case GgmlType::Q8_0:
            out.resize(v.size() / 32 * 34);
            (void)quantize_f32_to_q8_0(v, out);
            break;
        case GgmlType::Q4_0:
            out.resize(v.size() / 32 * 18);
            (void)quantize_f32_to_q4_0(v, out);
            break;
        default: std::abort();
    }
    return out;
}

std::string blk(uint32_t layer, const std::string& rest) { return "blk." + std::to_string(layer) + "." + rest; }

}  // namespace

SynthModel::SynthModel(const SynthSpec& s) : spec(s), rng_(s.seed) {
    meta.architecture = s.arch;
    meta.block_count = s.layers;
    meta.embedding_length = s.embd;
    meta.head_count = s.heads;
    meta.head_count_kv = s.kv_heads;
    meta.feed_forward_length = s.ffn;
    // This epsilon and the rotary bases 10000 and 5000 appear again as literals in the reference
    // code below, so a change here must be made there too.
    meta.layer_norm_rms_epsilon = 1e-5f;
    meta.rope_freq_base = 10000.0f;
    meta.attn_logit_softcapping = s.attn_softcap;
    meta.final_logit_softcapping = s.final_softcap;
    meta.sliding_window_pattern = s.sliding_window_pattern;
    if (s.arch == "gemma3") meta.rope_local_freq_base = 5000.0f;
    if (s.experts != 0) {
        meta.expert_count = s.experts;
        meta.expert_used_count = s.experts_used;
    }
    if (s.sliding_window) {
        // The window is stored under a key made from the architecture name, such as
        // gemma2.attention.sliding_window, and is left out when the spec has none.
        model.metadata[s.arch + ".attention.sliding_window"] = GgufValue(GgufValue::Storage(uint32_t{*s.sliding_window}));
    }
    const uint64_t e = s.embd;
    // With embd 64, 4 heads and 2 key/value heads, hd is 16, q is 64 and kv is 32. The head count
    // must not be zero.
    const uint64_t hd = e / s.heads;
    const uint64_t q = s.heads * hd;
    const uint64_t kv = s.kv_heads * hd;
    // Draws from the generator shared by the whole model, so an added or moved call changes each
    // weight drawn after it.
    auto uniform = [&](size_t n, float a, float center = 0.0f) {
        std::uniform_real_distribution<float> d(center - a, center + a);
        std::vector<float> v(n);
        for (float& x : v) x = d(rng_);
        return v;
    };
    // A bound of 1/sqrt(cols) gives each weight a variance of 1/(3 cols), so the size of a product
    // does not grow with the row width.
    auto matrix = [&](uint64_t rows, uint64_t cols) { return uniform(rows * cols, 1.0f / std::sqrt(float(cols))); };

    // The first dimension is the length of a contiguous row, so each token's vector is e
    // consecutive values, as embedding() expects. The null pointers keep these model-wide tensors
    // out of the layer buffers.
    add_tensor("token_embd.weight", {e, s.vocab}, GgmlType::F32, uniform(e * s.vocab, 1.0f), nullptr, nullptr);
    add_tensor("output_norm.weight", {e}, GgmlType::F32, uniform(e, 0.2f, 1.0f), nullptr, nullptr);
    add_tensor("output.weight", {e, s.vocab}, s.weight_type, matrix(s.vocab, e), nullptr, nullptr);

    // Sized before the loop so that each pass can take the address of its own entries.
    layer_bytes_.resize(s.layers);
    placements_.resize(s.layers);
    const GgmlType wt = s.weight_type;
    for (uint32_t l = 0; l < s.layers; ++l) {
        auto* buf = &layer_bytes_[l];
        auto* pl = &placements_[l];
        auto norm = [&](const std::string& n, uint64_t len) {
            add_tensor(blk(l, n), {len}, GgmlType::F32, uniform(len, 0.2f, 1.0f), buf, pl);
        };
        norm("attn_norm.weight", e);
        add_tensor(blk(l, "attn_q.weight"), {e, q}, wt, matrix(q, e), buf, pl);
        add_tensor(blk(l, "attn_k.weight"), {e, kv}, wt, matrix(kv, e), buf, pl);
        add_tensor(blk(l, "attn_v.weight"), {e, kv}, wt, matrix(kv, e), buf, pl);
        if (s.biases) {
            add_tensor(blk(l, "attn_q.bias"), {q}, GgmlType::F32, uniform(q, 0.1f), buf, pl);
            add_tensor(blk(l, "attn_k.bias"), {kv}, GgmlType::F32, uniform(kv, 0.1f), buf, pl);
            add_tensor(blk(l, "attn_v.bias"), {kv}, GgmlType::F32, uniform(kv, 0.1f), buf, pl);
        }
        if (s.qk_norm) {
            // The length is hd, not q, because this norm is applied to each head separately.
            norm("attn_q_norm.weight", hd);
            norm("attn_k_norm.weight", hd);
        }
        add_tensor(blk(l, "attn_output.weight"), {q, e}, wt, matrix(e, q), buf, pl);
        if (s.post_norms) norm("attn_post_norm.weight", e);
        norm("ffn_norm.weight", e);
        if (s.experts == 0) {
            add_tensor(blk(l, "ffn_gate.weight"), {e, s.ffn}, wt, matrix(s.ffn, e), buf, pl);
            add_tensor(blk(l, "ffn_up.weight"), {e, s.ffn}, wt, matrix(s.ffn, e), buf, pl);
            add_tensor(blk(l, "ffn_down.weight"), {s.ffn, e}, wt, matrix(e, s.ffn), buf, pl);
        } else {
            add_tensor(blk(l, "ffn_gate_inp.weight"), {e, s.experts}, GgmlType::F32, matrix(s.experts, e), buf, pl);
            for (uint32_t x = 0; x < s.experts; ++x) {
                ExpertPayload payload;
                payload.layer_index = l;
                payload.expert_id = x;
                std::vector<uint8_t> data;
                for (const char* kind : {"ffn_gate", "ffn_up", "ffn_down"}) {
                    const bool down = std::string(kind) == "ffn_down";
                    const uint64_t rows = down ? e : s.ffn;
                    const uint64_t cols = down ? s.ffn : e;
                    const std::string name = blk(l, std::string(kind) + "." + std::to_string(x) + ".weight");
                    // Expert tensors are registered without a layer buffer; their bytes go into
                    // the expert's own payload instead.
                    const size_t index = add_tensor(name, {cols, rows}, wt, matrix(rows, cols), nullptr, nullptr);
                    // Rounds the next slice's start up to a multiple of 64, so 100 becomes 128. It
                    // must come before the slice is recorded, because data.size() is then used as
                    // its offset.
                    data.resize((data.size() + 63) / 64 * 64);
                    const auto& b = bytes_.at(name);
                    payload.slices.push_back({index, data.size(), b.size(), TensorRole::FfnExpert, true});
                    data.insert(data.end(), b.begin(), b.end());
                }
                // The vector was only scratch space. The payload gets its own buffer with 64-byte
                // alignment, which together with the rounded offsets aligns each slice.
                payload.data = AlignedBuffer::zeroed(data.size(), 64);
                payload.data.set_len(data.size());
                std::memcpy(payload.data.data(), data.data(), data.size());
                payload.bytes = data.size();
                experts_.payloads.emplace(std::make_pair(l, x), std::move(payload));
            }
            if (s.shared_expert) {
                // Unlike the routed experts, the shared expert is part of the layer buffer.
                add_tensor(blk(l, "ffn_gate_shexp.weight"), {e, s.ffn}, wt, matrix(s.ffn, e), buf, pl);
                add_tensor(blk(l, "ffn_up_shexp.weight"), {e, s.ffn}, wt, matrix(s.ffn, e), buf, pl);
                add_tensor(blk(l, "ffn_down_shexp.weight"), {s.ffn, e}, wt, matrix(e, s.ffn), buf, pl);
                if (s.shared_gate) {
                    add_tensor(blk(l, "ffn_gate_inp_shexp.weight"), {e}, GgmlType::F32, uniform(e, 0.3f), buf, pl);
                }
            }
        }
        if (s.post_norms) norm("post_ffw_norm.weight", e);
    }
}

// Registers a tensor and returns its index in model.tensors. Buffer and placements must both be
// given or both be null, as only buffer is tested.
size_t SynthModel::add_tensor(const std::string& name, std::vector<uint64_t> dims, GgmlType type,
                              std::vector<float> v, std::vector<uint8_t>* buffer,
                              std::vector<TensorPlacement>* placements) {
    GgufTensorInfo info;
    info.name = name;
    info.n_dims = static_cast<uint8_t>(dims.size());
    for (size_t i = 0; i < dims.size(); ++i) info.dims[i] = dims[i];
    info.ggml_type = type;
    // K-quants have no quantiser here: their matrices are random blocks, used as stored.
    const bool k_quant = type == GgmlType::Q4_K || type == GgmlType::Q6_K;
    // For the K formats only the length of v matters, at 256 values per block: a 64 by 64 matrix
    // becomes 16 blocks. The values in v are discarded.
    std::vector<uint8_t> bytes = k_quant ? random_row(type, v.size() / 256, rng_) : encode(type, v);
    info.byte_size = bytes.size();
    std::vector<float> back = reference_dequantize(bytes, type);
    // Catches lengths that do not fill whole blocks before a tensor of the wrong size is
    // registered.
    if (back.size() != v.size()) std::abort();
    // Keeps the decoded values rather than v, so quantisation error does not count as a difference
    // between engine and reference.
    values_[name] = back;
    bytes_[name] = bytes;
    const size_t index = model.tensors.size();
    model.tensors.push_back(info);
    model.tensor_index[name] = index;
    if (buffer != nullptr) {
        // Pads to a multiple of 32 before the offset is taken, so 100 bytes become 128. The
        // padding is not counted in byte_size.
        buffer->resize((buffer->size() + 31) / 32 * 32);
        TensorPlacement p;
        p.tensor_index = index;
        p.staging_offset = buffer->size();
        p.byte_size = bytes.size();
        // Searching from index 4 skips the dot in "blk." and finds the one after the layer number:
        // "blk.12.attn_q.weight" leaves "attn_q.weight".
        const std::string rest = name.substr(name.find('.', 4) + 1);
        p.role = classify_tensor_role(rest);
        buffer->insert(buffer->end(), bytes.begin(), bytes.end());
        placements->push_back(p);
    }
    return index;
}

// Removes only the placements whose tensor name ends in suffix. The bytes and the tensor list
// stay, so the remaining offsets and indices still hold. An empty suffix matches every placement
// in the layer.
void SynthModel::drop_tensor(uint32_t layer, const std::string& suffix) {
    auto& pl = placements_[layer];
    std::erase_if(pl, [&](const TensorPlacement& p) {
        const std::string& n = model.tensors[p.tensor_index].name;
        return n.size() >= suffix.size() && n.compare(n.size() - suffix.size(), suffix.size(), suffix) == 0;
    });
}

LayerWeights SynthModel::layer(uint32_t i) const { return {layer_bytes_[i], placements_[i], i}; }

WeightView SynthModel::output_norm() const {
    const auto& b = bytes_.at("output_norm.weight");
    return {b, spec.embd, GgmlType::F32};
}

OutputProjection SynthModel::output() const { return {bytes_.at("output.weight"), spec.weight_type, spec.vocab}; }

// The token must be below the vocabulary size; no range check is made.
std::vector<float> SynthModel::embedding(uint32_t token) const {
    const auto& t = values_.at("token_embd.weight");
    return {t.begin() + token * spec.embd, t.begin() + (token + 1) * spec.embd};
}

std::expected<ExpertSource::Fetch, ComputeError> SynthModel::Experts::get(uint32_t layer, uint32_t expert) {
    auto it = payloads.find({layer, expert});
    if (it == payloads.end()) return std::unexpected(ComputeError::stream("no such expert"));
    // Reports a miss on the first fetch of an expert and a hit on later ones; an unknown expert
    // returns above and leaves no mark.
    const bool hit = seen[{layer, expert}];
    seen[{layer, expert}] = true;
    return Fetch{&it->second, hit};
}

// ---- reference ----

namespace {

using Vec = std::vector<double>;

Vec rms(const Vec& x, const std::vector<float>& w, double eps) {
    double ss = 0;
    for (double v : x) ss += v * v;
    // The epsilon inside the root keeps an all-zero x finite, and the result is then zero.
    const double r = 1.0 / std::sqrt(ss / double(x.size()) + eps);
    Vec out(x.size());
    for (size_t i = 0; i < x.size(); ++i) out[i] = x[i] * r * w[i];
    return out;
}

// y = W x, W stored row-major rows × cols.
Vec matvec(const std::vector<float>& w, const Vec& x) {
    // The shape is inferred: x gives the columns and the size of w the rows, so 2048 weights with
    // a 64-element x give 32 rows. x must not be empty.
    const size_t cols = x.size();
    Vec y(w.size() / cols, 0.0);
    for (size_t r = 0; r < y.size(); ++r) {
        double acc = 0;
        for (size_t c = 0; c < cols; ++c) acc += double(w[r * cols + c]) * x[c];
        y[r] = acc;
    }
    return y;
}

void add(Vec& a, const Vec& b, double w = 1.0) {
    for (size_t i = 0; i < a.size(); ++i) a[i] += w * b[i];
}

void rope(Vec& x, size_t heads, size_t hd, uint64_t pos, double base, bool split) {
    for (size_t h = 0; h < heads; ++h) {
        double* v = x.data() + h * hd;
        for (size_t i = 0; i < hd / 2; ++i) {
            const double theta = std::pow(base, -2.0 * double(i) / double(hd));
            const double c = std::cos(theta * double(pos));
            const double s = std::sin(theta * double(pos));
            // Chooses which two elements turn together. With hd = 8 and i = 1, split pairs
            // elements 1 and 5, otherwise 2 and 3.
            const size_t a = split ? i : 2 * i;
            const size_t b = split ? i + hd / 2 : 2 * i + 1;
            // Both values are read before either is written, as each result needs both old ones.
            const double xa = v[a], xb = v[b];
            v[a] = xa * c - xb * s;
            v[b] = xa * s + xb * c;
        }
    }
}

double silu(double g) { return g / (1.0 + std::exp(-g)); }
// The tanh approximation of GELU, not the exact error-function form.
double gelu(double g) { return 0.5 * g * (1.0 + std::tanh(std::sqrt(2.0 / M_PI) * (g + 0.044715 * g * g * g))); }

Vec gated(const std::vector<float>& gw, const std::vector<float>& uw, const std::vector<float>& dw, const Vec& x,
          bool use_gelu) {
    Vec g = matvec(gw, x);
    const Vec u = matvec(uw, x);
    // The activated gate scales the up projection element by element, and dw then maps the product
    // back to the model width.
    for (size_t i = 0; i < g.size(); ++i) g[i] = (use_gelu ? gelu(g[i]) : silu(g[i])) * u[i];
    return matvec(dw, g);
}

}  // namespace

// Takes the hidden vector for one position through the layers and returns it before the output
// norm. Each call stores its keys and values at index pos, and attention reads the earlier
// entries, so a skipped position would leave an empty one.
std::vector<double> ReferenceTransformer::forward(std::vector<double> x, uint64_t pos) {
    const SynthSpec& s = m_.spec;
    const size_t hd = s.embd / s.heads;
    const double eps = 1e-5;
    const bool gemma = s.arch.rfind("gemma", 0) == 0;
    const bool split = s.arch != "llama";
    for (uint32_t l = 0; l < s.layers; ++l) {
        auto W = [&](const std::string& rest) -> const std::vector<float>& {
            return m_.values("blk." + std::to_string(l) + "." + rest);
        };
        auto has = [&](const std::string& rest) { return m_.has("blk." + std::to_string(l) + "." + rest); };
        Vec n = rms(x, W("attn_norm.weight"), eps);
        Vec q = matvec(W("attn_q.weight"), n), k = matvec(W("attn_k.weight"), n), v = matvec(W("attn_v.weight"), n);
        // The query bias stands for all three, which the constructor adds together.
        if (has("attn_q.bias")) {
            const auto& bq = W("attn_q.bias");
            const auto& bk = W("attn_k.bias");
            const auto& bv = W("attn_v.bias");
            for (size_t i = 0; i < q.size(); ++i) q[i] += bq[i];
            for (size_t i = 0; i < k.size(); ++i) k[i] += bk[i], v[i] += bv[i];
        }
        if (has("attn_q_norm.weight")) {
            for (size_t h = 0; h < s.heads; ++h) {
                Vec part(q.begin() + h * hd, q.begin() + (h + 1) * hd);
                part = rms(part, W("attn_q_norm.weight"), eps);
                std::copy(part.begin(), part.end(), q.begin() + h * hd);
            }
            for (size_t h = 0; h < s.kv_heads; ++h) {
                Vec part(k.begin() + h * hd, k.begin() + (h + 1) * hd);
                part = rms(part, W("attn_k_norm.weight"), eps);
                std::copy(part.begin(), part.end(), k.begin() + h * hd);
            }
        }
        double base = 10000.0;
        bool local = false;
        if (s.arch == "gemma3") {
            const uint32_t p = s.sliding_window_pattern.value_or(6);
            // With the default pattern of 6, layers 5 and 11 are global and those between are
            // local. A pattern of 0 is treated as 1, which makes every layer global.
            local = (l + 1) % (p == 0 ? 1 : p) != 0;
            if (local) base = 5000.0;
        } else if (s.arch == "gemma2") {
            // Here even layers are local, and the rotary base stays the same.
            local = l % 2 == 0;
        }
        rope(q, s.heads, hd, pos, base, split);
        // Keys are rotated before they are stored, so each one keeps the angle of its own position
        // and is not rotated again later.
        rope(k, s.kv_heads, hd, pos, base, split);
        if (k_[l].size() <= pos) k_[l].resize(pos + 1), v_[l].resize(pos + 1);
        k_[l][pos] = k;
        v_[l][pos] = v;
        uint64_t start = 0;
        // The window includes the current position: at pos 9 with a window of 4, start is 6 and
        // positions 6..9 are seen.
        if (local && s.sliding_window && pos + 1 >= *s.sliding_window) start = pos + 1 - *s.sliding_window;
        Vec att(s.heads * hd, 0.0);
        for (size_t h = 0; h < s.heads; ++h) {
            // Several query heads share one key/value head. With 8 and 2, heads 0..3 use 0 and
            // heads 4..7 use 1; the counts must divide evenly.
            const size_t kvh = h / (s.heads / s.kv_heads);
            std::vector<double> scores;
            for (uint64_t p = start; p <= pos; ++p) {
                double d = 0;
                for (size_t j = 0; j < hd; ++j) d += q[h * hd + j] * k_[l][p][kvh * hd + j];
                d /= std::sqrt(double(hd));
                // Bounds the score to the cap while hardly changing small ones. It follows the
                // division by sqrt(hd) and comes before the softmax.
                if (s.attn_softcap) d = *s.attn_softcap * std::tanh(d / *s.attn_softcap);
                scores.push_back(d);
            }
            // Subtracting the maximum makes the largest exponent 0, so exp cannot overflow; the
            // common factor cancels in the division by sum.
            const double mx = *std::max_element(scores.begin(), scores.end());
            double sum = 0;
            // Replaces each score with its exponential while adding up, so the loop below only has
            // to divide.
            for (double& sc : scores) sum += (sc = std::exp(sc - mx));
            for (uint64_t p = start; p <= pos; ++p) {
                for (size_t j = 0; j < hd; ++j) att[h * hd + j] += scores[p - start] / sum * v_[l][p][kvh * hd + j];
            }
        }
        Vec o = matvec(W("attn_output.weight"), att);
        if (has("attn_post_norm.weight")) o = rms(o, W("attn_post_norm.weight"), eps);
        add(x, o);
        n = rms(x, W("ffn_norm.weight"), eps);
        Vec f;
        if (s.experts == 0) {
            f = gated(W("ffn_gate.weight"), W("ffn_up.weight"), W("ffn_down.weight"), n, gemma);
        } else {
            Vec logits = matvec(W("ffn_gate_inp.weight"), n);
            std::vector<size_t> order(logits.size());
            for (size_t i = 0; i < order.size(); ++i) order[i] = i;
            // The stable sort keeps the lower index first among equal logits, so the choice of
            // experts is deterministic.
            std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return logits[a] > logits[b]; });
            order.resize(std::min<size_t>(s.experts_used, order.size()));
            double total = 0;
            // The softmax runs over the chosen experts only. Logits 2, 1, 0 with two used give
            // weights of about 0.731 and 0.269.
            for (size_t i : order) total += std::exp(logits[i] - logits[order[0]]);
            f.assign(s.embd, 0.0);
            for (size_t i : order) {
                const double w = std::exp(logits[i] - logits[order[0]]) / total;
                const std::string x_ = "." + std::to_string(i) + ".weight";
                add(f, gated(W("ffn_gate" + x_), W("ffn_up" + x_), W("ffn_down" + x_), n, false), w);
            }
            if (has("ffn_gate_shexp.weight")) {
                // The shared expert stands outside that softmax. Its output is added in full, or
                // scaled by a sigmoid of the gate's dot product when a gate exists.
                double g = 1.0;
                if (has("ffn_gate_inp_shexp.weight")) {
                    double d = 0;
                    const auto& gw = W("ffn_gate_inp_shexp.weight");
                    for (size_t i = 0; i < n.size(); ++i) d += gw[i] * n[i];
                    g = 1.0 / (1.0 + std::exp(-d));
                }
                add(f, gated(W("ffn_gate_shexp.weight"), W("ffn_up_shexp.weight"), W("ffn_down_shexp.weight"), n,
                             false),
                    g);
            }
        }
        // Normalises the combined feed-forward output before it joins the residual.
        if (has("post_ffw_norm.weight")) f = rms(f, W("post_ffw_norm.weight"), eps);
        add(x, f);
    }
    return x;
}

// Works on a copy and does not touch the caches, so it can be called at any position.
std::vector<double> ReferenceTransformer::logits(const std::vector<double>& hidden) const {
    Vec n = rms(hidden, m_.values("output_norm.weight"), 1e-5);
    Vec out = matvec(m_.values("output.weight"), n);
    if (m_.spec.final_softcap) {
        for (double& v : out) v = *m_.spec.final_softcap * std::tanh(v / *m_.spec.final_softcap);
    }
    return out;
}

// Divides the largest absolute difference by the largest magnitude in b, so entries near zero do
// not inflate the result: {4.5, 0.25} against {4, 0} gives 0.125. a must be at least as long as b.
double relative_error(const std::vector<float>& a, const std::vector<double>& b) {
    double diff = 0, scale = 0;
    for (size_t i = 0; i < b.size(); ++i) {
        diff = std::max(diff, std::fabs(double(a[i]) - b[i]));
        scale = std::max(scale, std::fabs(b[i]));
    }
    // When b is all zeros there is nothing to scale by, so the absolute difference is returned.
    return scale == 0 ? diff : diff / scale;
}

}  // namespace halvoren::testing
