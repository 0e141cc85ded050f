// VisionProjector: an opened vision projector ("mmproj") GGUF file: its metadata, tensor
// table and name index, the vision tower's hyper-parameters read from the "clip." keys,
// and which projector head the file carries. It holds no tensor data and no open file:
// whoever encodes an image opens `path` again and reads weights through
// vision_tensors.h. Immutable after open(); movable, safe to share read-only.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "engine/core/gguf_model.h"
#include "engine/runtime/error/runtime_error.h"
#include "engine/runtime/vision/image_embeddings.h"
#include "engine/runtime/vision/rgb_image.h"

namespace halvoren {

class ComputeEngine;

// The projector head; the order is part of the type.
enum class ProjectorKind : uint8_t { Idefics3, Gemma3, Mlp };

struct VisionProjector {
    GgufModel gguf;
    std::string path;  // as given to open(); reopened for every image
    std::string name;  // "general.name", else the file name, else "mmproj.gguf"
    uint32_t image_size = 384;
    uint32_t patch_size = 14;
    uint32_t embedding_length = 0;
    uint32_t feed_forward_length = 0;  // only when the FFN tensors do not state it
    uint32_t block_count = 0;
    uint32_t head_count = 12;
    uint32_t projection_dim = 0;  // must equal the language model's hidden size
    uint32_t scale_factor = 1;    // kept as stored, 0 included; the heads decide what 0 means
    float layer_norm_eps = 1e-6F;
    std::array<float, 3> image_mean{0.5F, 0.5F, 0.5F};  // R, G, B
    std::array<float, 3> image_std{0.5F, 0.5F, 0.5F};
    bool use_gelu = true;  // tanh GELU; false: x * sigmoid(1.702 x)
    ProjectorKind kind = ProjectorKind::Mlp;

    // Opens and checks the file. Errors: GgufModel::open's as Core (or Io) unchanged;
    // InvalidConfig for a file without a vision encoder, without the embedding length or
    // block count, or with inconsistent dimensions. Reads no tensor data.
    [[nodiscard]] static std::expected<VisionProjector, RuntimeError> open(const std::string& path);

    // The image's rows for the prompt, `hidden_dim` wide (vision_encoder.cpp). Opens the
    // file again and reads every weight it uses; nothing is cached between images. A
    // projection width other than hidden_dim fails before anything is read; so do a grid
    // above 128 x 128 or a buffer above 2 GiB (InvalidConfig). Runs the norms and attention
    // on the calling thread, the products on the engine.
    [[nodiscard]] std::expected<ImageEmbeddings, RuntimeError> encode_image(const ComputeEngine& engine,
                                                                          const RgbImage& image,
                                                                          uint64_t hidden_dim) const;

    // The tensor of that name when the name index holds it at a valid position, else null.
    [[nodiscard]] const GgufTensorInfo* find_tensor(std::string_view tensor_name) const;
};

// The refusal of a projector whose output width is not the language model's hidden size.
[[nodiscard]] RuntimeError projector_width_mismatch(uint64_t projection, uint64_t hidden);

}  // namespace halvoren
