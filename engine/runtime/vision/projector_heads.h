// The projector heads: the last stage of an image encoding. They take the vision tower's
// hidden states (grid x grid rows of width embedding_length, row-major patch order) and
// give the image's rows at the language model's hidden size. Every weight is applied
// through vision_linear (stored type), except a Gemma3 input projection stored
// input-major, which is transposed once as f32.
//
//   Mlp       grid x grid rows              (first layer's width without "mm.2.weight")
//   Gemma3    (grid / k)^2 rows, k = max(4, scale_factor): average pooling, RMS norm
//   Idefics3  (grid / s)^2 rows, s = scale_factor (0 taken as 1): pixel shuffle
#pragma once

#include <cstdint>
#include <expected>
#include <span>

#include "engine/compute/compute_engine.h"
#include "engine/io_streamer/gguf_file_reader.h"
#include "engine/runtime/error/runtime_error.h"
#include "engine/runtime/vision/image_embeddings.h"
#include "engine/runtime/vision/vision_projector.h"

namespace halvoren {

// The head of projector.kind over `hidden` (grid x grid rows of embedding_length).
[[nodiscard]] std::expected<ImageEmbeddings, RuntimeError> apply_projector_head(
    const ComputeEngine& engine, const GgufFileReader& reader, const VisionProjector& projector,
    std::span<const float> hidden, uint64_t grid, uint64_t hidden_size);

[[nodiscard]] std::expected<ImageEmbeddings, RuntimeError> apply_mlp_head(const ComputeEngine& engine,
                                                                          const GgufFileReader& reader,
                                                                          const VisionProjector& projector,
                                                                          std::span<const float> hidden,
                                                                          uint64_t grid, uint64_t hidden_size);
[[nodiscard]] std::expected<ImageEmbeddings, RuntimeError> apply_gemma3_head(const ComputeEngine& engine,
                                                                             const GgufFileReader& reader,
                                                                             const VisionProjector& projector,
                                                                             std::span<const float> hidden,
                                                                             uint64_t grid, uint64_t hidden_size);
[[nodiscard]] std::expected<ImageEmbeddings, RuntimeError> apply_idefics3_head(const ComputeEngine& engine,
                                                                               const GgufFileReader& reader,
                                                                               const VisionProjector& projector,
                                                                               std::span<const float> hidden,
                                                                               uint64_t grid, uint64_t hidden_size);

// "mm.input_projection.weight" over `rows` rows, in_width to out_width, no bias.
[[nodiscard]] std::expected<void, RuntimeError> project_gemma3_input(const ComputeEngine& engine,
                                                                     const GgufFileReader& reader,
                                                                     const VisionProjector& projector,
                                                                     std::span<const float> input, uint64_t rows,
                                                                     uint64_t in_width, uint64_t out_width,
                                                                     std::span<float> output);

// 0.5 x (1 + tanh(0.7978846 (x + 0.044715 x^3))).
[[nodiscard]] float gelu_tanh(float x);

// A buffer of `count` elements of `element_size` bytes may be made by one encoding: false
// above 2 GiB (or when the size does not fit 64 bits).
[[nodiscard]] bool vision_buffer_fits(uint64_t count, uint64_t element_size);

}  // namespace halvoren
