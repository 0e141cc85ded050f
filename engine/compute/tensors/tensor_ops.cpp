/*
 * Provides the stateless math between the matrix products of a transformer layer: normalisation,
 * rotary position encoding, gated activations, vector sums, embedding lookup and
 * mixture-of-experts routing. The functions share no data, and the caller decides their order.
 * Those that take several spans compare the lengths first and return a ComputeError before
 * changing any element. For expert layers, moe_route_top_k chooses experts and their weights, and
 * expert_payload_slices turns a loaded expert's bytes into the three matrices its feed-forward
 * step needs.
 */
#include "engine/compute/tensors/tensor_ops.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>

#include "engine/compute/kernels/dequantize.h"
#include "engine/compute/kernels/vec_dot.h"
#include "engine/core/gguf_model.h"
#include "engine/io_streamer/moe_expert_store.h"

namespace halvoren {
namespace {

constexpr std::string_view kRopeShape = "RoPE head_dim and rope_dim must be positive even integers";

// Returns std::unexpected, not a full result, so it converts to any std::expected whose error type
// is ComputeError.
std::unexpected<ComputeError> mismatch(std::string_view context, uint64_t expected, uint64_t actual) {
    return std::unexpected(ComputeError::dimension_mismatch(context, expected, actual));
}

// IEEE 754 total order on f32 as a signed integer key.
int32_t total_order_key(float f) {
    // Negative floats have the sign bit set and grow in magnitude as their bits grow, so as plain
    // integers they would sort backwards. Flipping the other 31 bits reverses them: -1.0 becomes
    // 0xC07FFFFF and -2.0 becomes 0xBFFFFFFF, which is lower as it should be. Negative zero lands
    // just below positive zero, and NaNs get a fixed place too.
    const int32_t i = std::bit_cast<int32_t>(f);
    return i < 0 ? static_cast<int32_t>(static_cast<uint32_t>(i) ^ 0x7FFFFFFFu) : i;
}

bool ends_with(std::string_view s, std::string_view suffix) {
    // The length test must come first: with a longer suffix the subtraction would wrap and substr
    // would throw.
    return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

}  // namespace

std::expected<void, ComputeError> WeightView::dequantize_into(std::vector<float>& out) const {
    // Resizing keeps the vector's capacity, so a buffer reused across calls stops reallocating
    // once it has held the largest tensor.
    out.resize(static_cast<size_t>(elements));
    return dequantize_row(bytes, type, out);
}

std::expected<void, ComputeError> rms_norm(std::span<float> out, std::span<const float> x,
                                           std::span<const float> weight, float eps) {
    if (x.size() != out.size()) return mismatch("rms_norm", x.size(), out.size());
    // An empty x is refused as well, because its length is the divisor below.
    if (x.size() != weight.size() || x.empty()) return mismatch("rms_norm", x.size(), weight.size());
    const float n = static_cast<float>(x.size());
    // eps keeps the square root above zero for an all-zero row.
    const float r = 1.0f / std::sqrt(dot_f32(x, x) / n + eps);
    for (size_t i = 0; i < x.size(); ++i) out[i] = x[i] * r * weight[i];
    return {};
}

std::expected<void, ComputeError> rms_norm_heads_inplace(std::span<float> x, uint64_t n_heads, uint64_t head_dim,
                                                         std::span<const float> weight, float eps) {
    uint64_t total = 0;
    if (head_dim == 0 || __builtin_mul_overflow(n_heads, head_dim, &total) || total != x.size()) {
        return mismatch("rms_norm_heads_inplace vec", total, x.size());
    }
    // The weight length selects the mode. With 4 heads of 64 values, a weight of 64 normalises
    // each head by its own mean square and is reused for all of them, while a weight of 256
    // normalises the vector as a whole. With a single head both lengths agree and so do the
    // results.
    if (weight.size() == head_dim) {
        const float n = static_cast<float>(head_dim);
        for (uint64_t h = 0; h < n_heads; ++h) {
            auto head = x.subspan(h * head_dim, head_dim);
            const float r = 1.0f / std::sqrt(dot_f32(head, head) / n + eps);
            for (size_t j = 0; j < head.size(); ++j) head[j] = head[j] * r * weight[j];
        }
        return {};
    }
    if (weight.size() == x.size()) {
        const float n = static_cast<float>(x.size());
        const float r = 1.0f / std::sqrt(eps + dot_f32(x, x) / n);
        for (size_t i = 0; i < x.size(); ++i) x[i] = x[i] * r * weight[i];
        return {};
    }
    // Neither length matched, and x has not been touched.
    return mismatch("rms_norm_heads_inplace weight", head_dim, weight.size());
}

std::expected<void, ComputeError> layer_norm(std::span<float> out, std::span<const float> x,
                                             std::span<const float> weight,
                                             std::optional<std::span<const float>> bias, float eps) {
    if (x.size() != out.size()) return mismatch("layer_norm", x.size(), out.size());
    if (x.size() != weight.size() || x.empty()) return mismatch("layer_norm", x.size(), weight.size());
    if (bias && bias->size() != x.size()) return mismatch("layer_norm bias", x.size(), bias->size());
    // Takes one pass for the mean and a second for the variance, which divides by n, not n - 1.
    // For {1, 3} the mean is 2 and the variance 1, so the outputs before weight and bias are close
    // to -1 and 1.
    const float inv_n = 1.0f / static_cast<float>(x.size());
    float sum = 0.0f;
    for (float v : x) sum += v;
    const float mean = sum * inv_n;
    float var = 0.0f;
    for (float v : x) var += (v - mean) * (v - mean);
    const float r = 1.0f / std::sqrt(eps + inv_n * var);
    for (size_t i = 0; i < x.size(); ++i) {
        float y = (x[i] - mean) * r * weight[i];
        if (bias) y += (*bias)[i];
        out[i] = y;
    }
    return {};
}

// Rotates pairs of values in each head by an angle that grows with position and shrinks with the
// pair index. Only the first d values of a head turn; the rest pass through unchanged. The sine
// and cosine are computed once per pair and reused for all heads, which is why the head loop is
// the inner one.
std::expected<void, ComputeError> apply_rope_scaled_inplace(std::span<float> x, uint64_t n_heads, uint64_t head_dim,
                                                            uint64_t rope_dim, uint64_t position, float freq_base,
                                                            float rope_scale, bool split_half) {
    uint64_t total = 0;
    if (__builtin_mul_overflow(n_heads, head_dim, &total) || total != x.size()) {
        return mismatch("apply_rope_scaled_inplace", total, x.size());
    }
    // Has to precede the clamp, whose lower bound of 2 must not exceed head_dim.
    if (head_dim < 2) return std::unexpected(ComputeError::invalid_config(kRopeShape));
    // A rope_dim of 0 becomes 2, and one larger than the head becomes head_dim.
    const uint64_t d = std::clamp<uint64_t>(rope_dim, 2, head_dim);
    if (head_dim % 2 != 0 || d % 2 != 0) return std::unexpected(ComputeError::invalid_config(kRopeShape));
    float p = static_cast<float>(position);
    // Stretches the usable context: with a scale of 4, position 100 gets the angles of position
    // 25. Zero or a negative scale leaves the position as it is.
    if (rope_scale > 0.0f) p = p / rope_scale;
    const float log_base = std::log(freq_base);
    const float step = -2.0f / static_cast<float>(d);
    const uint64_t half = d / 2;
    for (uint64_t i = 0; i < half; ++i) {
        // Equals freq_base to the power -2i/d, computed through exp and log. With d = 4 and a base
        // of 10000 the two pairs get 1 and 0.01.
        const float theta = std::exp(static_cast<float>(i) * step * log_base);
        const float angle = theta * p;
        const float c = std::cos(angle);
        const float s = std::sin(angle);
        for (uint64_t h = 0; h < n_heads; ++h) {
            float* head = x.data() + h * head_dim;
            // The two layouts pair different elements. For d = 4, split_half pairs 0 with 2 and 1
            // with 3, while the interleaved form pairs 0 with 1 and 2 with 3. It must match how
            // the model's weights were laid out, as a wrong choice raises no error.
            const uint64_t ia = split_half ? i : 2 * i;
            const uint64_t ib = split_half ? i + half : 2 * i + 1;
            // Both values are read before either is written, since each result needs both old
            // values.
            const float a = head[ia];
            const float b = head[ib];
            head[ia] = a * c - b * s;
            head[ib] = a * s + b * c;
        }
    }
    return {};
}

std::expected<void, ComputeError> geglu_inplace(std::span<float> gate, std::span<const float> up) {
    if (gate.size() != up.size()) return mismatch("geglu_inplace", gate.size(), up.size());
    constexpr float kCubic = 0.044715f;
    constexpr float kSqrt2OverPi = 0.7978846f;
    for (size_t i = 0; i < gate.size(); ++i) {
        const float g = gate[i];
        // The tanh approximation of GELU: a gate of 1 gives about 0.841, which then multiplies the
        // matching up value.
        const float gelu = 0.5f * g * (1.0f + std::tanh((g * kCubic * g * g + g) * kSqrt2OverPi));
        gate[i] = gelu * up[i];
    }
    return {};
}

std::expected<void, ComputeError> swiglu_inplace(std::span<float> gate, std::span<const float> up) {
    if (gate.size() != up.size()) return mismatch("swiglu_inplace", gate.size(), up.size());
    for (size_t i = 0; i < gate.size(); ++i) {
        const float g = gate[i];
        // This is g times the sigmoid of g: 2 gives about 1.76. For a very negative gate exp
        // overflows to infinity and the quotient becomes a zero, not a NaN.
        gate[i] = g / (1.0f + std::exp(-g)) * up[i];
    }
    return {};
}

std::expected<void, ComputeError> add_assign(std::span<float> dst, std::span<const float> src) {
    if (dst.size() != src.size()) return mismatch("add_assign", dst.size(), src.size());
    for (size_t i = 0; i < dst.size(); ++i) dst[i] += src[i];
    return {};
}

std::expected<void, ComputeError> add_scaled_assign(std::span<float> dst, std::span<const float> src, float w) {
    if (dst.size() != src.size()) return mismatch("add_scaled_assign", dst.size(), src.size());
    for (size_t i = 0; i < dst.size(); ++i) dst[i] = w * src[i] + dst[i];
    return {};
}

// Decodes one token's row straight from the stored table. With F32 rows of 4 values a row is 16
// bytes, so token 3 reads bytes 48 to 63, and token 4 fails on a 64-byte table because its end
// would be 80.
std::expected<void, ComputeError> dequantize_embedding_row(std::span<const uint8_t> table, uint64_t row_width,
                                                           GgmlType type, uint64_t token_id, std::span<float> out) {
    if (out.size() != row_width) return mismatch("dequantize_embedding_row", row_width, out.size());
    auto row_bytes = row_byte_size(type, row_width);
    if (!row_bytes) return std::unexpected(row_bytes.error());
    uint64_t offset = 0;
    uint64_t end = 0;
    // A wrapped offset could fall back inside the table and silently return another token's row,
    // so overflow is an error of its own.
    if (__builtin_mul_overflow(token_id, *row_bytes, &offset)) {
        return std::unexpected(ComputeError::invalid_config("token_id byte offset overflow"));
    }
    if (__builtin_add_overflow(offset, *row_bytes, &end)) {
        return std::unexpected(ComputeError::invalid_config("token_id end offset overflow"));
    }
    if (end > table.size()) {
        return std::unexpected(ComputeError::invalid_buffer_size("dequantize_embedding_row", end, table.size()));
    }
    return dequantize_row(table.subspan(offset, *row_bytes), type, out);
}

// Applies softmax over all experts and keeps the k heaviest. Logits {2, 1, 0} give about 0.665,
// 0.245 and 0.090; with k = 2 and renormalize, the kept pair becomes 0.731 and 0.269. No logits or
// a k of 0 gives an empty list.
std::vector<RoutedExpert> moe_route_top_k(std::span<const float> router_logits, uint64_t k, bool renormalize) {
    if (router_logits.empty() || k == 0) return {};
    float m = -std::numeric_limits<float>::infinity();
    for (float v : router_logits) {
        if (v > m) m = v;
    }
    std::vector<float> p(router_logits.begin(), router_logits.end());
    float total = 0.0f;
    for (float& v : p) {
        // With the maximum subtracted, finite logits give exponents of at most zero, so large
        // logits cannot overflow.
        v = std::exp(v - m);
        total += v;
    }
    if (total > 0.0f) {
        const float inv = 1.0f / total;
        for (float& v : p) v *= inv;
    }
    std::vector<RoutedExpert> pairs(p.size());
    for (size_t i = 0; i < p.size(); ++i) pairs[i] = {static_cast<uint32_t>(i), p[i]};
    // Sorts heaviest first, with ties going to the lower expert index so that routing is
    // repeatable. The integer keys keep the comparison a valid ordering even when a weight is NaN,
    // which a plain float comparison would not.
    std::stable_sort(pairs.begin(), pairs.end(), [](const RoutedExpert& a, const RoutedExpert& b) {
        const int32_t ka = total_order_key(a.weight);
        const int32_t kb = total_order_key(b.weight);
        if (ka != kb) return ka > kb;
        return a.expert < b.expert;
    });
    // A k beyond the number of experts returns them all.
    pairs.resize(static_cast<size_t>(std::min<uint64_t>(k, pairs.size())));
    // Without this step the weights keep their share of the full softmax, so they sum to less than
    // one whenever a dropped expert had some weight.
    if (renormalize) {
        float w = 0.0f;
        for (const auto& e : pairs) w += e.weight;
        if (w > 0.0f) {
            const float inv = 1.0f / w;
            for (auto& e : pairs) e.weight *= inv;
        }
    }
    return pairs;
}

// Builds views into the payload's bytes without copying them, so the payload must outlive the
// returned matrices. Slices may come in any order because tensors are matched by name, and if two
// match the same role the later one wins.
std::expected<ExpertMatrices, ComputeError> expert_payload_slices(const ExpertPayload& payload,
                                                                  const GgufModel& model) {
    std::optional<MatrixView> gate, up, down;
    const auto* base = reinterpret_cast<const uint8_t*>(payload.data.data());
    const uint64_t size = payload.data.len();
    for (const ExpertSlice& slice : payload.slices) {
        if (slice.tensor_index >= model.tensors.size()) {
            return std::unexpected(ComputeError::invalid_config("ExpertPayload slice bytes out of bounds"));
        }
        const GgufTensorInfo& info = model.tensors[slice.tensor_index];
        // Skipped before the dimension check, so a one-dimensional bias does not fail the whole
        // expert.
        if (ends_with(info.name, ".bias")) continue;
        if (info.n_dims < 2) {
            return std::unexpected(
                ComputeError::invalid_config("MoE expert weight tensor must have at least 2 dimensions"));
        }
        uint64_t end = 0;
        // Catches both a sum that wraps and a slice that runs past the end: offset 900 with length
        // 200 is refused in a 1000-byte payload.
        if (__builtin_add_overflow(slice.offset, slice.length, &end) || end > size) {
            return std::unexpected(ComputeError::invalid_config("ExpertPayload slice bytes out of bounds"));
        }
        // GGUF lists the innermost dimension first, so dims[0] is the length of a row and dims[1]
        // the number of rows.
        MatrixView view{std::span<const uint8_t>(base + slice.offset, slice.length), info.dims[1], info.dims[0],
                        info.ggml_type};
        if (info.name.find("ffn_gate") != std::string::npos) {
            gate = view;
        } else if (info.name.find("ffn_up") != std::string::npos) {
            up = view;
        } else if (info.name.find("ffn_down") != std::string::npos) {
            down = view;
        }
    }
    // Checked in a fixed order, so when several matrices are absent the error names the first of
    // gate, up and down.
    if (!gate) return std::unexpected(ComputeError::missing_expert_tensor(payload.layer_index, payload.expert_id, "ffn_gate"));
    if (!up) return std::unexpected(ComputeError::missing_expert_tensor(payload.layer_index, payload.expert_id, "ffn_up"));
    if (!down) return std::unexpected(ComputeError::missing_expert_tensor(payload.layer_index, payload.expert_id, "ffn_down"));
    return ExpertMatrices{*gate, *up, *down};
}

}  // namespace halvoren
