/*
 * Turns a parsed model's tensor table into per-layer groups with byte totals and file ranges. Each
 * tensor name is split into a layer number and a remainder, the remainder is classified into a
 * role, and the role decides whether the bytes count as expert or dense. Names without a layer
 * number are listed separately. The layout stores positions in the model's tensor vector, not
 * copies, so it is meaningful only beside that same model. Sums stop at the largest 64-bit value
 * instead of wrapping.
 */
#include "engine/core/model_layout.h"

#include <algorithm>
#include <map>

#include <fmt/format.h>

namespace halvoren {

namespace {

uint64_t sat_add(uint64_t a, uint64_t b) {
    uint64_t r;
    return __builtin_add_overflow(a, b, &r) ? UINT64_MAX : r;
}

bool ends_with(std::string_view s, std::string_view suffix) {
    return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// An empty string is refused, which is why names such as "blk..x" have no layer number.
bool all_ascii_digits(std::string_view s) {
    return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Unsigned 32-bit decimal: optional '+', digits only, leading zeros allowed.
std::optional<uint32_t> parse_layer_number(std::string_view s) {
    // Removes one sign at most, so "+7" is 7 while "+" and "++7" fail the digit test.
    if (!s.empty() && s[0] == '+') s.remove_prefix(1);
    if (!all_ascii_digits(s)) return std::nullopt;
    uint64_t v = 0;
    for (char c : s) {
        v = v * 10 + static_cast<uint64_t>(c - '0');
        // Tested after every digit, so v never exceeds about 43 billion and cannot overflow,
        // however long the input. 4294967295 is accepted and 4294967296 is not.
        if (v > UINT32_MAX) return std::nullopt;
    }
    return static_cast<uint32_t>(v);
}

}  // namespace

std::string_view tensor_role_name(TensorRole role) {
    switch (role) {
        case TensorRole::AttnNorm: return "AttnNorm";
        case TensorRole::AttnQ: return "AttnQ";
        case TensorRole::AttnK: return "AttnK";
        case TensorRole::AttnV: return "AttnV";
        case TensorRole::AttnQkv: return "AttnQkv";
        case TensorRole::AttnQNorm: return "AttnQNorm";
        case TensorRole::AttnKNorm: return "AttnKNorm";
        case TensorRole::AttnOutput: return "AttnOutput";
        case TensorRole::AttnPostNorm: return "AttnPostNorm";
        case TensorRole::FfnNorm: return "FfnNorm";
        case TensorRole::FfnPostNorm: return "FfnPostNorm";
        case TensorRole::FfnGate: return "FfnGate";
        case TensorRole::FfnUp: return "FfnUp";
        case TensorRole::FfnDown: return "FfnDown";
        case TensorRole::FfnGateInp: return "FfnGateInp";
        case TensorRole::FfnExpert: return "FfnExpert";
        case TensorRole::FfnSharedExpert: return "FfnSharedExpert";
        case TensorRole::Other: return "Other";
    }
    return "Other";
}

// Drops one trailing ".weight" or ".bias", then tries exact names, then expert markers, then the
// numbered expert form. For example "ffn_gate_exps.weight" becomes "ffn_gate_exps", matches no
// exact name, and is an expert tensor by its "_exps".
TensorRole classify_tensor_role(std::string_view s) {
    std::string_view base = s;
    if (ends_with(s, ".weight")) {
        base = s.substr(0, s.size() - 7);
    } else if (ends_with(s, ".bias")) {
        base = s.substr(0, s.size() - 5);
    }
    // Compared as whole names, so "attn_q_norm" is not mistaken for "attn_q".
    static const std::pair<std::string_view, TensorRole> kExact[] = {
        {"attn_norm", TensorRole::AttnNorm},
        {"attn_q", TensorRole::AttnQ},
        {"attn_k", TensorRole::AttnK},
        {"attn_v", TensorRole::AttnV},
        {"attn_qkv", TensorRole::AttnQkv},
        {"attn_q_norm", TensorRole::AttnQNorm},
        {"attn_k_norm", TensorRole::AttnKNorm},
        {"attn_output", TensorRole::AttnOutput},
        {"attn_post_norm", TensorRole::AttnPostNorm},
        {"ffn_norm", TensorRole::FfnNorm},
        {"post_attention_norm", TensorRole::FfnNorm},
        {"ffn_post_norm", TensorRole::FfnPostNorm},
        {"post_ffw_norm", TensorRole::FfnPostNorm},
        {"ffn_gate", TensorRole::FfnGate},
        {"ffn_up", TensorRole::FfnUp},
        {"ffn_down", TensorRole::FfnDown},
        {"ffn_gate_inp", TensorRole::FfnGateInp},
    };
    for (const auto& [name, role] : kExact)
        if (base == name) return role;
    // Comes first, so a name with both markers counts as a shared expert, whose bytes end up in
    // the dense total.
    if (base.find("_shexp") != std::string_view::npos) return TensorRole::FfnSharedExpert;
    if (base.find("_exps") != std::string_view::npos) return TensorRole::FfnExpert;
    // Handles experts stored one by one: "ffn_up.3.weight" has been cut to "ffn_up.3" and matches,
    // while "ffn_up.x" falls through to Other.
    if (size_t dot = base.find('.'); dot != std::string_view::npos) {
        std::string_view head = base.substr(0, dot);
        if ((head == "ffn_up" || head == "ffn_gate" || head == "ffn_down") && all_ascii_digits(base.substr(dot + 1)))
            return TensorRole::FfnExpert;
    }
    return TensorRole::Other;
}

// Splits "blk.12.attn_q.weight" into 12 and "attn_q.weight". The returned view points into name,
// so the name's storage must outlive it. Since leading zeros are allowed, "blk.07." and "blk.7."
// mean the same layer.
std::optional<std::pair<uint32_t, std::string_view>> split_layer_tensor_name(std::string_view name) {
    if (!name.starts_with("blk.")) return std::nullopt;
    std::string_view after = name.substr(4);
    size_t dot = after.find('.');
    if (dot == std::string_view::npos) return std::nullopt;
    auto n = parse_layer_number(after.substr(0, dot));
    if (!n) return std::nullopt;
    return std::pair{*n, after.substr(dot + 1)};
}

// The architecture is read first because the key helper puts it in front of every later lookup, as
// in "llama.block_count". A key that is missing, has an unsuitable type or does not fit in 32 bits
// leaves its field without a value.
ModelArchMeta ModelArchMeta::from_gguf(const GgufModel& model) {
    ModelArchMeta m;
    if (const auto* v = model.find_metadata("general.architecture"))
        if (const auto* s = v->as_string()) m.architecture = *s;
    if (const auto* v = model.find_metadata("general.name"))
        if (const auto* s = v->as_string()) m.name = *s;

    auto key = [&](std::string_view k) { return fmt::format("{}.{}", m.architecture, k); };
    auto u32 = [&](std::string_view k) -> std::optional<uint32_t> {
        const auto* v = model.find_metadata(key(k));
        return v ? v->as_u32() : std::nullopt;
    };
    auto f32 = [&](std::string_view k) -> std::optional<float> {
        const auto* v = model.find_metadata(key(k));
        return v ? v->as_f32() : std::nullopt;
    };
    m.block_count = u32("block_count");
    m.context_length = u32("context_length");
    m.embedding_length = u32("embedding_length");
    m.head_count = u32("attention.head_count");
    m.head_count_kv = u32("attention.head_count_kv");
    m.key_length = u32("attention.key_length");
    m.feed_forward_length = u32("feed_forward_length");
    m.expert_count = u32("expert_count");
    m.expert_used_count = u32("expert_used_count");
    m.rope_freq_base = f32("rope.freq_base");
    m.rope_local_freq_base = f32("rope.local_freq_base");
    m.sliding_window_pattern = u32("attention.sliding_window_pattern");
    m.rope_dimension_count = u32("rope.dimension_count");
    m.rope_scaling_factor = f32("rope.scaling.factor");
    // The second key is consulted only when the first gave no usable float.
    if (!m.rope_scaling_factor) m.rope_scaling_factor = f32("rope.scale_linear");
    m.layer_norm_rms_epsilon = f32("attention.layer_norm_rms_epsilon");
    m.attn_logit_softcapping = f32("attention.logit_softcapping");
    m.final_logit_softcapping = f32("final_logit_softcapping");
    return m;
}

ModelLayout ModelLayout::from_gguf(const GgufModel& model) {
    ModelLayout layout;
    layout.meta = ModelArchMeta::from_gguf(model);

    // An ordered map, so layers come out by rising number. Numbers may have gaps, so a layer's
    // place in the list need not equal its layer_index.
    std::map<uint32_t, std::vector<std::pair<size_t, TensorRole>>> by_layer;
    for (size_t i = 0; i < model.tensors.size(); ++i) {
        const auto& t = model.tensors[i];
        layout.total_bytes = sat_add(layout.total_bytes, t.byte_size);
        if (auto split = split_layer_tensor_name(t.name)) {
            by_layer[split->first].emplace_back(i, classify_tensor_role(split->second));
        } else {
            layout.non_layer_tensors.push_back(i);
        }
    }

    uint64_t layer_sum = 0;
    for (auto& [index, list] : by_layer) {
        // Puts each layer's tensors in file order; those with equal offsets keep their table
        // order.
        std::stable_sort(list.begin(), list.end(), [&](const auto& a, const auto& b) {
            return model.tensors[a.first].abs_offset < model.tensors[b.first].abs_offset;
        });
        LayerTensors layer;
        layer.layer_index = index;
        // Starts at the maximum so that the first tensor's offset replaces it.
        layer.file_start = UINT64_MAX;
        for (const auto& [pos, role] : list) {
            const auto& t = model.tensors[pos];
            layer.file_start = std::min(layer.file_start, t.abs_offset);
            layer.file_end = std::max(layer.file_end, sat_add(t.abs_offset, t.byte_size));
            layer.total_bytes = sat_add(layer.total_bytes, t.byte_size);
            if (role == TensorRole::FfnExpert) {
                layer.expert_bytes = sat_add(layer.expert_bytes, t.byte_size);
            } else {
                layer.dense_bytes = sat_add(layer.dense_bytes, t.byte_size);
            }
        }
        // The span includes gaps between tensors: two 100-byte tensors at 1000 and 1200 span 300
        // bytes but total 200.
        layer.file_span = layer.file_end >= layer.file_start ? layer.file_end - layer.file_start : 0;
        // Comes after the loop because the move takes the list's contents.
        layer.tensors = std::move(list);
        layout.max_layer_bytes = std::max(layout.max_layer_bytes, layer.total_bytes);
        layer_sum = sat_add(layer_sum, layer.total_bytes);
        layout.layers.push_back(std::move(layer));
    }
    // The average is over layers that have tensors, not over block_count, and rounds down: 10
    // bytes in 3 layers give 3. The guard avoids dividing by zero.
    if (!layout.layers.empty()) layout.avg_layer_bytes = layer_sum / layout.layers.size();
    return layout;
}

}  // namespace halvoren
