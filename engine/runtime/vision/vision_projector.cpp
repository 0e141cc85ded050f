#include "engine/runtime/vision/vision_projector.h"

#include <optional>
#include <vector>

#include "engine/core/gguf_reader.h"
#include "platform/file.h"

namespace halvoren {
namespace {

constexpr std::string_view kNoEncoder =
    "mmproj GGUF does not contain a supported vision encoder (`v.patch_embd.weight`)";
constexpr std::string_view kNoEmbeddingLength = "mmproj missing `clip.vision.embedding_length`";
constexpr std::string_view kNoBlockCount = "mmproj missing `clip.vision.block_count`";
constexpr std::string_view kBadDimensions = "invalid vision encoder dimensions in mmproj GGUF";

// Spelled out rather than taken from the defaults: a projector file must keep parsing the
// same way when the model loader's limits change.
GgufParseLimits projector_parse_limits() {
    GgufParseLimits limits;
    limits.max_string_len = 16ULL * 1024 * 1024;
    limits.max_inline_array_len = 4'096;
    limits.max_array_depth = 8;
    limits.max_metadata_kv_count = 1'000'000;
    limits.max_tensor_count = 1'000'000;
    limits.check_tensor_bounds = true;
    return limits;
}

std::string ascii_lower(std::string text) {
    for (char& c : text) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return text;
}

// The first three values, or none for anything else (a read error included).
std::optional<std::array<float, 3>> first_three(const GgufMetadata& metadata, GgufReader& reader,
                                                const std::string& key) {
    auto values = read_meta_f32_array(metadata, reader, key);
    if (!values || !*values || (*values)->size() < 3) return std::nullopt;
    const std::vector<float>& v = **values;
    return std::array<float, 3>{v[0], v[1], v[2]};
}

}  // namespace

const GgufTensorInfo* VisionProjector::find_tensor(std::string_view tensor_name) const {
    auto it = gguf.tensor_index.find(std::string(tensor_name));
    if (it == gguf.tensor_index.end() || it->second >= gguf.tensors.size()) return nullptr;
    return &gguf.tensors[it->second];
}

std::expected<VisionProjector, RuntimeError> VisionProjector::open(const std::string& path) {
    VisionProjector p;
    p.path = path;
    auto model = GgufModel::open(path, projector_parse_limits());
    if (!model) return std::unexpected(RuntimeError(model.error()));
    p.gguf = std::move(*model);
    const GgufModel& g = p.gguf;

    const std::optional<bool> has_encoder = g.find_bool("clip.has_vision_encoder");  // absent: true
    if ((has_encoder && !*has_encoder) || g.tensors.empty() ||
        p.find_tensor("v.patch_embd.weight") == nullptr) {
        return std::unexpected(RuntimeError::invalid_config(kNoEncoder));
    }

    // A substring test, so "GEMMA3" or "gemma3_mm" still name the head; the tensors decide
    // for files that carry no usable type string.
    const std::string* type_text = g.find_string("clip.projector_type");
    const std::string type = ascii_lower(type_text ? *type_text : std::string("mlp"));
    uint32_t default_scale = 1;
    if (type.find("gemma3") != std::string::npos || p.find_tensor("mm.input_projection.weight") != nullptr) {
        p.kind = ProjectorKind::Gemma3;
        default_scale = 4;
    } else if (type.find("idefics3") != std::string::npos || p.find_tensor("mm.model.fc.weight") != nullptr) {
        p.kind = ProjectorKind::Idefics3;
    } else {
        p.kind = ProjectorKind::Mlp;
    }

    p.image_size = g.find_u32("clip.vision.image_size").value_or(384);
    p.patch_size = g.find_u32("clip.vision.patch_size").value_or(14);
    auto embedding = g.find_u32("clip.vision.embedding_length");
    if (!embedding) return std::unexpected(RuntimeError::invalid_config(kNoEmbeddingLength));
    p.embedding_length = *embedding;
    // Unsigned arithmetic: a huge width wraps at 32 bits instead of being undefined.
    p.feed_forward_length = g.find_u32("clip.vision.feed_forward_length").value_or(4U * p.embedding_length);
    auto blocks = g.find_u32("clip.vision.block_count");
    if (!blocks) return std::unexpected(RuntimeError::invalid_config(kNoBlockCount));
    p.block_count = *blocks;
    p.head_count = g.find_u32("clip.vision.attention.head_count").value_or(12);
    p.projection_dim = g.find_u32("clip.vision.projection_dim").value_or(p.embedding_length);
    p.scale_factor = g.find_u32("clip.vision.projector.scale_factor").value_or(default_scale);

    p.layer_norm_eps = g.find_f32("clip.vision.attention.layer_norm_epsilon").value_or(1e-6F);
    p.use_gelu = g.find_bool("clip.use_gelu").value_or(true);

    // Arrays above the inline limit are only located by the parser; a reader over the file
    // fetches them. Failing to reopen the file leaves the defaults.
    if (auto file = platform::File::open(path, platform::OpenMode::Read)) {
        GgufReader reader(*file, 8 * 1024);
        if (auto mean = first_three(g.metadata, reader, "clip.vision.image_mean")) p.image_mean = *mean;
        if (auto stdev = first_three(g.metadata, reader, "clip.vision.image_std")) p.image_std = *stdev;
    }

    const std::string* general_name = g.find_string("general.name");
    p.name = general_name ? *general_name : mmproj_file_name(path);

    if (p.patch_size == 0 || p.patch_size > p.image_size || p.head_count == 0 ||
        p.embedding_length % p.head_count != 0) {
        return std::unexpected(RuntimeError::invalid_config(kBadDimensions));
    }
    return p;
}

}  // namespace halvoren
