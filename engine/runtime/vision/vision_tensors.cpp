/*
 * Looks tensors up by name in the projector's index, reads their stored bytes from the file, and
 * either widens them to f32 or multiplies with them as stored. read_tensor_f32 is the common path
 * for whatever is wanted as floats; the two load functions differ only in what an absent name
 * means, an error or an empty optional. vision_linear takes the other path for its weight and
 * returns to the float path for its bias, which add_row_bias adds to the finished product.
 */
#include "engine/runtime/vision/vision_tensors.h"

#include <algorithm>
#include <new>
#include <string>

#include <fmt/format.h>

#include "engine/compute/kernels/dequantize.h"
#include "engine/runtime/loader/model_globals.h"

namespace halvoren {
namespace {

RuntimeError missing_tensor(std::string_view name) {
    return RuntimeError::http(fmt::format("mmproj missing tensor `{}`", name));
}

}  // namespace

std::expected<std::vector<float>, RuntimeError> read_tensor_f32(const GgufFileReader& reader,
                                                                const GgufTensorInfo& info) {
    auto bytes = read_tensor_to_vec(reader, info);
    if (!bytes) return std::unexpected(bytes.error());
    // Unused dimensions are 1, so a tensor of no dimensions counts one element.
    const uint64_t count = info.element_count();
    std::vector<float> values;
    // The element count comes from the file's tensor table, so it can ask for more than can be
    // allocated. Both ways resize can refuse, no memory or a count above the vector's maximum,
    // become an InvalidConfig error instead of an exception leaving the function.
    try {
        values.resize(static_cast<size_t>(count));
    } catch (const std::bad_alloc&) {
        return std::unexpected(RuntimeError::invalid_config("tensor too large to read into memory"));
    } catch (const std::length_error&) {
        return std::unexpected(RuntimeError::invalid_config("tensor too large to read into memory"));
    }
    if (auto r = dequantize_row(*bytes, info.ggml_type, values); !r) {
        return std::unexpected(RuntimeError::compute(r.error().message()));
    }
    return values;
}

std::expected<std::vector<float>, RuntimeError> load_vision_tensor(const GgufFileReader& reader,
                                                                   const VisionProjector& projector,
                                                                   std::string_view name) {
    const GgufTensorInfo* info = projector.find_tensor(name);
    if (info == nullptr) return std::unexpected(missing_tensor(name));
    return read_tensor_f32(reader, *info);
}

// The two layers keep absence and failure apart: an empty optional means the name is not in the
// index, while a tensor that is listed but cannot be read or converted is still an error.
std::expected<std::optional<std::vector<float>>, RuntimeError> load_optional_vision_tensor(
    const GgufFileReader& reader, const VisionProjector& projector, std::string_view name) {
    const GgufTensorInfo* info = projector.find_tensor(name);
    if (info == nullptr) return std::optional<std::vector<float>>{};
    auto values = read_tensor_f32(reader, *info);
    if (!values) return std::unexpected(values.error());
    return std::optional<std::vector<float>>(std::move(*values));
}

// matmul takes out_width before in_width, the reverse of the order here; swapping them goes
// unnoticed by the compiler because both are uint64_t.
std::expected<void, RuntimeError> vision_linear(const ComputeEngine& engine, const GgufFileReader& reader,
                                                const VisionProjector& projector, std::string_view weight_name,
                                                std::optional<std::string_view> bias_name,
                                                std::span<const float> input, uint64_t rows, uint64_t in_width,
                                                uint64_t out_width, std::span<float> output) {
    const GgufTensorInfo* weight = projector.find_tensor(weight_name);
    if (weight == nullptr) return std::unexpected(missing_tensor(weight_name));
    auto bytes = read_tensor_to_vec(reader, *weight);
    if (!bytes) return std::unexpected(bytes.error());
    // matmul checks the input, output and weight sizes against rows and widths, so a weight
    // whose shape disagrees with the caller's widths is an error, not a read past its end.
    auto product = engine.matmul(*bytes, weight->ggml_type, out_width, in_width, input, rows, output);
    if (!product) return std::unexpected(RuntimeError::compute(product.error().message()));
    if (!bias_name) return {};
    // The bias is read only after the product has been written, so when this read fails `output`
    // already holds the product without its bias.
    auto bias = load_optional_vision_tensor(reader, projector, *bias_name);
    if (!bias) return std::unexpected(bias.error());
    if (*bias) add_row_bias(output, rows, out_width, **bias);
    return {};
}

void add_row_bias(std::span<float> matrix, uint64_t rows, uint64_t width, std::span<const float> bias) {
    if (rows == 0 || width == 0 || bias.size() < width) return;
    // The early return above keeps this division from having a zero divisor. With 10 values, width
    // 4 and rows 3 it gives 2 whole rows, and the last 2 values stay as they were.
    const uint64_t whole_rows = std::min<uint64_t>(rows, matrix.size() / width);
    for (uint64_t r = 0; r < whole_rows; ++r) {
        float* row = matrix.data() + r * width;
        for (uint64_t i = 0; i < width; ++i) row[i] += bias[i];
    }
}

}  // namespace halvoren
