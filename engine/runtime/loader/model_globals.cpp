/*
 * Decides whether a model's layers fit the GPU path and reads its global tensors into host memory.
 * The layer check walks the list in order and stops at the first position that is out of sequence
 * or fails layer_eligible. The global load finds tensors by name, checks the embedding's shape
 * before reading any bytes, and sends each tensor through read_tensor_to_vec. The first failure
 * ends the load, so a caller gets a complete GlobalTensors or an error.
 */
#include "engine/runtime/loader/model_globals.h"

#include <array>
#include <string_view>

namespace halvoren {
namespace {

bool ends_with(std::string_view s, std::string_view suffix) {
    return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// Roles that rule a layer out even when only their bias tensor is present. Keep this list in step
// with the cases that return false in layer_eligible's switch, which handles the non-bias tensors.
bool disqualifying_role(TensorRole role) {
    return role == TensorRole::AttnQkv || role == TensorRole::AttnPostNorm || role == TensorRole::FfnPostNorm ||
           role == TensorRole::FfnGateInp || role == TensorRole::FfnExpert;
}

// A layer must supply a non-bias tensor for each of these roles. The two norms count with any
// number of dimensions, the other seven only with at least two.
constexpr std::array<TensorRole, 9> kRequired = {TensorRole::AttnNorm, TensorRole::AttnQ,     TensorRole::AttnK,
                                                 TensorRole::AttnV,    TensorRole::AttnOutput, TensorRole::FfnNorm,
                                                 TensorRole::FfnGate,  TensorRole::FfnUp,     TensorRole::FfnDown};

bool layer_eligible(const LayerTensors& layer, const GgufModel& model, bool gpu_ready) {
    if (layer.tensors.empty()) return false;
    std::array<bool, kRequired.size()> present{};
    auto record = [&](TensorRole role) {
        for (size_t i = 0; i < kRequired.size(); ++i) {
            if (kRequired[i] == role) present[i] = true;
        }
    };
    for (const auto& [index, role] : layer.tensors) {
        if (index >= model.tensors.size()) return false;
        const GgufTensorInfo& info = model.tensors[index];
        // A bias never satisfies a required role: a layer holding the AttnQ bias but not its
        // weight still fails the final check.
        if (ends_with(info.name, ".bias")) {
            if (disqualifying_role(role)) return false;
            continue;
        }
        switch (role) {
            case TensorRole::AttnQkv:
            case TensorRole::AttnPostNorm:
            case TensorRole::FfnPostNorm:
            case TensorRole::FfnGateInp:
            case TensorRole::FfnExpert: return false;
            // Tolerated but not required: these neither reject the layer nor fill a slot in
            // present.
            case TensorRole::AttnQNorm:
            case TensorRole::AttnKNorm:
            case TensorRole::FfnSharedExpert:
            case TensorRole::Other: break;
            case TensorRole::AttnNorm:
            case TensorRole::FfnNorm: record(role); break;
            case TensorRole::AttnQ:
            case TensorRole::AttnK:
            case TensorRole::AttnV:
            case TensorRole::AttnOutput:
            case TensorRole::FfnGate:
            case TensorRole::FfnUp:
            case TensorRole::FfnDown:
                // A tensor with fewer than two dimensions is passed over, not rejected. The layer
                // then fails only if no other tensor fills the role.
                if (info.n_dims < 2) break;
                record(role);
                // Each eligible layer must reach this test for its matrix weights, so with
                // gpu_ready false no layer can pass, and a non-empty list yields position 0.
                if (!gpu_ready || !gpu_matmul_type(info.ggml_type)) return false;
                break;
        }
    }
    for (bool p : present) {
        if (!p) return false;
    }
    return true;
}

}  // namespace

std::optional<size_t> find_gpu_ineligible_layer_with(const std::vector<LayerTensors>& layers, const GgufModel& model,
                                                     bool gpu_ready) {
    for (size_t p = 0; p < layers.size(); ++p) {
        // Positions and layer indices must agree, so a gap counts as ineligible: indices 0, 1, 3
        // return 2. An empty list returns none.
        if (layers[p].layer_index != p || !layer_eligible(layers[p], model, gpu_ready)) return p;
    }
    return std::nullopt;
}

std::optional<size_t> find_gpu_ineligible_layer(const std::vector<LayerTensors>& layers, const GgufModel& model,
                                                const ComputeEngine& engine) {
    return find_gpu_ineligible_layer_with(layers, model, engine.use_gpu() && engine.cuda() != nullptr);
}

std::expected<std::vector<uint8_t>, RuntimeError> read_tensor_to_vec(const GgufFileReader& reader,
                                                                    const GgufTensorInfo& info) {
    std::vector<uint8_t> bytes;
    // A failed allocation is turned into an error result, so the caller handles it like a failed
    // read.
    try {
        bytes.resize(static_cast<size_t>(info.byte_size));
    } catch (const std::bad_alloc&) {
        return std::unexpected(RuntimeError::invalid_config("tensor too large to read into memory"));
    }
    auto r = reader.read_tensor(info, reinterpret_cast<std::byte*>(bytes.data()), bytes.size());
    // The reader's own error type is dropped here; only its message survives, inside a stream
    // error.
    if (!r) return std::unexpected(RuntimeError::stream(r.error().message()));
    return bytes;
}

std::expected<GlobalTensors, RuntimeError> load_global_tensors(const GgufModel& model, const GgufFileReader& reader,
                                                              uint64_t embedding_length) {
    const GgufTensorInfo* embd = model.find_tensor("token_embd.weight");
    if (embd == nullptr) return std::unexpected(RuntimeError::missing_global_tensor("token_embd.weight"));
    // The dimension count is checked before dims[0] and dims[1] are used as embedding width and
    // vocabulary size.
    if (embd->n_dims < 2) {
        return std::unexpected(
            RuntimeError::invalid_config("token_embd.weight must be a 2D tensor [hidden_dim, vocab_size]"));
    }
    // The width stored in the file must equal the caller's embedding_length; with dims 4096 and
    // 32000, a caller passing 4096 gets a vocab_size of 32000.
    if (embd->dims[0] != embedding_length) {
        return std::unexpected(
            RuntimeError::invalid_config("token_embd.weight dimension 0 does not match embedding_length"));
    }
    GlobalTensors g;
    g.vocab_size = embd->dims[1];
    g.embedding_length = embedding_length;
    g.token_embd_type = embd->ggml_type;
    auto embd_bytes = read_tensor_to_vec(reader, *embd);
    if (!embd_bytes) return std::unexpected(embd_bytes.error());
    g.token_embd = std::move(*embd_bytes);

    const GgufTensorInfo* norm = model.find_tensor("output_norm.weight");
    if (norm == nullptr) return std::unexpected(RuntimeError::missing_global_tensor("output_norm.weight"));
    auto norm_bytes = read_tensor_to_vec(reader, *norm);
    if (!norm_bytes) return std::unexpected(norm_bytes.error());
    g.output_norm = std::move(*norm_bytes);
    g.output_norm_type = norm->ggml_type;

    if (const GgufTensorInfo* out = model.find_tensor("output.weight")) {
        auto out_bytes = read_tensor_to_vec(reader, *out);
        if (!out_bytes) return std::unexpected(out_bytes.error());
        g.output = std::move(*out_bytes);
        g.output_type = out->ggml_type;
    } else {
        // Without output.weight the embedding doubles as the output projection. Its bytes are not
        // copied: output stays empty, so code using the result must test tied_embeddings or output
        // and fall back to token_embd.
        g.output_type = embd->ggml_type;
        g.tied_embeddings = true;
    }
    return g;
}

}  // namespace halvoren
