/*
 * Compares sizes an opened model declares with what its tensors or shard files hold, and returns
 * the first disagreement as a value that message() can print. One walk over the layer tensors
 * keeps the largest width, row count and expert count found, each with the tensor that gave it.
 * The key checks then run against those maxima, so one tensor that is large enough bears a key out
 * for the whole model. The other entry point needs no layout and compares single tensors with
 * their shard's stored bytes.
 */
#include "engine/core/model_size_check.h"

#include <string_view>

#include <fmt/format.h>

#include "platform/directory.h"

namespace halvoren {

namespace {

// The largest of one measure over the layer tensors, and the tensor that has it.
struct LargestHolder {
    uint64_t value = 0;
    std::string tensor;

    void offer(uint64_t v, const std::string& name) {
        // The first offer is taken even when its value is 0, so a measured zero stays distinct
        // from nothing measured. Equal values keep the earlier tensor.
        if (seen() && v <= value) return;
        value = v;
        tensor = name;
    }
    [[nodiscard]] bool seen() const { return !tensor.empty(); }
};

bool size_check_is_bias(std::string_view name) { return name.ends_with(".bias"); }

bool is_ffn_role(TensorRole role) {
    return role == TensorRole::FfnGate || role == TensorRole::FfnUp || role == TensorRole::FfnDown ||
           role == TensorRole::FfnExpert || role == TensorRole::FfnSharedExpert;
}

struct LayerMeasures {
    LargestHolder ffn_width;   // values per embedding row of a feed-forward tensor (experts together)
    LargestHolder query_rows;  // rows of attn_q or of a fused attn_qkv
    LargestHolder key_rows;    // rows of attn_k or of a fused attn_qkv
    LargestHolder experts;     // router outputs, or the expert count of a stacked expert tensor
};

LayerMeasures measure_layers(const GgufModel& model, const ModelLayout& layout, uint64_t embedding) {
    LayerMeasures m;
    for (const LayerTensors& layer : layout.layers) {
        for (const auto& [index, role] : layer.tensors) {
            if (index >= model.tensors.size()) continue;
            const GgufTensorInfo& t = model.tensors[index];
            // One-dimensional tensors and biases say nothing about row counts, and dims[1] below
            // is read only once two dimensions are known to exist.
            if (t.n_dims < 2 || size_check_is_bias(t.name)) continue;
            // Dividing all elements by the embedding length gives the width whichever way round
            // the matrix is stored: 4096 x 11008 values over 4096 give 11008. A zero embedding
            // length is skipped to avoid dividing by zero.
            if (is_ffn_role(role) && embedding != 0) m.ffn_width.offer(t.element_count() / embedding, t.name);
            if (role == TensorRole::AttnQ || role == TensorRole::AttnQkv) m.query_rows.offer(t.dims[1], t.name);
            if (role == TensorRole::AttnK || role == TensorRole::AttnQkv) m.key_rows.offer(t.dims[1], t.name);
            if (role == TensorRole::FfnGateInp) m.experts.offer(t.dims[1], t.name);
            // Only stacked tensors carry the expert count, in their third dimension; a
            // two-dimensional tensor of a single expert offers none.
            if (role == TensorRole::FfnExpert && t.n_dims >= 3) m.experts.offer(t.dims[2], t.name);
        }
    }
    return m;
}

}  // namespace

std::string ModelSizeMismatch::message() const {
    if (holder.empty()) return fmt::format("`{}` needs {} bytes but its file stores {}", key, declared, found);
    return fmt::format("`{}` is {} but the tensors give {} ({})", key, declared, found, holder);
}

std::optional<ModelSizeMismatch> find_model_size_mismatch(const GgufModel& model, const ModelLayout& layout) {
    const ModelArchMeta& meta = layout.meta;
    const auto key = [&](std::string_view k) { return fmt::format("{}.{}", meta.architecture, k); };

    if (meta.embedding_length) {
        if (const GgufTensorInfo* embd = model.find_tensor("token_embd.weight"); embd != nullptr && embd->n_dims >= 2 &&
                                                                                  embd->dims[0] != *meta.embedding_length)
            return ModelSizeMismatch{key("embedding_length"), *meta.embedding_length, embd->dims[0], embd->name};
    }
    // With no embedding_length this is 0, which leaves the feed-forward width unmeasured and,
    // unless key_length is set, head_dim at 0, so the checks that depend on them are passed over.
    const uint64_t embedding = meta.embedding_length.value_or(0);
    const LayerMeasures m = measure_layers(model, layout, embedding);

    if (meta.feed_forward_length && m.ffn_width.seen() && *meta.feed_forward_length > m.ffn_width.value)
        return ModelSizeMismatch{key("feed_forward_length"), *meta.feed_forward_length, m.ffn_width.value,
                                 m.ffn_width.tensor};

    // Heads as the executor sizes them: key_length when set, else embedding / head_count.
    uint64_t head_dim = 0;
    if (meta.key_length && *meta.key_length != 0) {
        head_dim = *meta.key_length;
        // Even a single head needs this many query rows, so the check holds without any
        // head_count.
        if (m.query_rows.seen() && head_dim > m.query_rows.value)
            return ModelSizeMismatch{key("attention.key_length"), head_dim, m.query_rows.value, m.query_rows.tensor};
    } else if (meta.head_count && *meta.head_count != 0 && embedding % *meta.head_count == 0) {
        head_dim = embedding / *meta.head_count;
    }
    // Rows divided by head size give the heads the tensor has room for: embedding 4096 with 32
    // heads makes head_dim 128, and 4096 query rows then allow 32. When head_dim is still 0, both
    // head checks are skipped.
    if (head_dim != 0 && meta.head_count && m.query_rows.seen() &&
        *meta.head_count > m.query_rows.value / head_dim)
        return ModelSizeMismatch{key("attention.head_count"), *meta.head_count, m.query_rows.value / head_dim,
                                 m.query_rows.tensor};
    if (head_dim != 0 && meta.head_count_kv && m.key_rows.seen() && *meta.head_count_kv > m.key_rows.value / head_dim)
        return ModelSizeMismatch{key("attention.head_count_kv"), *meta.head_count_kv, m.key_rows.value / head_dim,
                                 m.key_rows.tensor};

    // A dense model has no router to fill expert outputs: any declared count is a claim of nothing.
    if (meta.expert_count && *meta.expert_count > m.experts.value)
        return ModelSizeMismatch{key("expert_count"), *meta.expert_count, m.experts.value,
                                 m.experts.seen() ? m.experts.tensor : std::string("no expert tensors")};
    return std::nullopt;
}

std::optional<ModelSizeMismatch> find_resident_tensor_overclaim(const GgufModel& model) {
    for (const char* name : {"token_embd.weight", "output_norm.weight", "output.weight"}) {
        const GgufTensorInfo* t = model.find_tensor(name);
        if (t == nullptr || t->shard_index >= model.shard_paths.size()) continue;
        auto st = platform::file_status(model.shard_paths[t->shard_index]);
        // An unreadable status or a zero block count proves nothing about the tensor, so neither
        // is reported as a mismatch.
        if (!st || st->stored_bytes == 0) continue;
        // The empty holder makes message() use its file wording, in bytes.
        if (t->byte_size > st->stored_bytes) return ModelSizeMismatch{name, t->byte_size, st->stored_bytes, {}};
    }
    return std::nullopt;
}

}  // namespace halvoren
