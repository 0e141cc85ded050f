// Tensor access for the vision tower and the projector heads. The projector supplies the
// tensor table and name index; `reader` is a GgufFileReader opened on the projector's
// path by whoever encodes the image. Nothing is cached: every call reads the file.
//
// Weight matrices are applied only through vision_linear, which hands the stored bytes
// to ComputeEngine::matmul with their element type, so a quantised weight is never
// widened to f32 for a product. Biases and norms are read as f32.
//
// Errors: a needed tensor absent from the index is Http "mmproj missing tensor `<name>`";
// a failed read is Stream; a failed conversion or product is Compute.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "engine/compute/compute_engine.h"
#include "engine/core/gguf_model.h"
#include "engine/io_streamer/gguf_file_reader.h"
#include "engine/runtime/error/runtime_error.h"
#include "engine/runtime/vision/vision_projector.h"

namespace halvoren {

// All elements of one tensor as f32 (a tensor of no dimensions has one element).
[[nodiscard]] std::expected<std::vector<float>, RuntimeError> read_tensor_f32(const GgufFileReader& reader,
                                                                             const GgufTensorInfo& info);

// The named tensor as f32; absent is an error.
[[nodiscard]] std::expected<std::vector<float>, RuntimeError> load_vision_tensor(const GgufFileReader& reader,
                                                                                const VisionProjector& projector,
                                                                                std::string_view name);

// The named tensor as f32, or none when the file does not hold it.
[[nodiscard]] std::expected<std::optional<std::vector<float>>, RuntimeError> load_optional_vision_tensor(
    const GgufFileReader& reader, const VisionProjector& projector, std::string_view name);

// output[r] = W × input[r] (+ bias) for r < rows, W the named [in_width → out_width] weight
// as stored. `input` holds rows × in_width values, `output` rows × out_width (both row by
// row); any other size, or a weight of another shape, is a Compute error. A bias name
// whose tensor is absent is skipped; so is a bias shorter than out_width.
[[nodiscard]] std::expected<void, RuntimeError> vision_linear(const ComputeEngine& engine,
                                                              const GgufFileReader& reader,
                                                              const VisionProjector& projector,
                                                              std::string_view weight_name,
                                                              std::optional<std::string_view> bias_name,
                                                              std::span<const float> input, uint64_t rows,
                                                              uint64_t in_width, uint64_t out_width,
                                                              std::span<float> output);

// Adds bias[0..width) to each of `rows` rows of `matrix` (row by row, `width` apart). Does
// nothing without rows, with width 0 or with a bias shorter than width; rows that would
// reach past the end of `matrix` are left alone.
void add_row_bias(std::span<float> matrix, uint64_t rows, uint64_t width, std::span<const float> bias);

}  // namespace halvoren
