/*
 * Turns the vision tower's patch rows into embedding rows of the language model's width.
 * apply_projector_head picks one of three paths by projector.kind: one or two linear layers with a
 * GELU after the first, block averaging before a projection, or neighbouring patches joined into
 * wider rows before a projection. Work buffers come from float_buffer, and the averaging path
 * relies on its zero fill as the starting sum. A failing step returns its RuntimeError at once, so
 * a caller gets a complete set of rows or none. The image encoder also uses gelu_tanh and
 * vision_buffer_fits for its own steps.
 */
#include "engine/runtime/vision/projector_heads.h"

#include <cmath>
#include <new>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "engine/compute/tensors/tensor_ops.h"
#include "engine/runtime/vision/vision_tensors.h"

namespace halvoren {
namespace {

constexpr std::string_view kBadDimensions = "invalid vision encoder dimensions in mmproj GGUF";

RuntimeError too_large() { return RuntimeError::invalid_config(kBadDimensions); }

// A zeroed buffer of rows x width floats, or the dimensions error when it is too large to
// make.
std::expected<std::vector<float>, RuntimeError> float_buffer(uint64_t rows, uint64_t width = 1) {
    uint64_t count = 0;
    // The overflow test has to come first: a wrapped product could look small enough to pass the
    // size limit and give a buffer shorter than the loops that fill it expect.
    if (__builtin_mul_overflow(rows, width, &count) || !vision_buffer_fits(count, sizeof(float))) {
        return std::unexpected(too_large());
    }
    try {
        return std::vector<float>(static_cast<size_t>(count), 0.0F);
    } catch (const std::bad_alloc&) {
        // Memory running out is reported like a bad dimension, so callers handle one error path
        // and no exception for it.
        return std::unexpected(too_large());
    }
}

}  // namespace

bool vision_buffer_fits(uint64_t count, uint64_t element_size) {
    // 2,147,483,648 bytes, inclusive, which allows 536,870,912 floats. The 64-bit type is needed
    // because 2 << 30 does not fit an int.
    constexpr uint64_t kLimit = uint64_t{2} << 30;
    uint64_t bytes = 0;
    return !__builtin_mul_overflow(count, element_size, &bytes) && bytes <= kLimit;
}

// Close to x for large positive input and close to 0 for large negative input, with a smooth
// passage between: x = 1 gives about 0.841.
float gelu_tanh(float x) { return 0.5F * x * (1.0F + std::tanh(0.7978846F * (x + 0.044715F * x * x * x))); }

std::expected<ImageEmbeddings, RuntimeError> apply_projector_head(const ComputeEngine& engine,
                                                                  const GgufFileReader& reader,
                                                                  const VisionProjector& projector,
                                                                  std::span<const float> hidden, uint64_t grid,
                                                                  uint64_t hidden_size) {
    switch (projector.kind) {
        case ProjectorKind::Idefics3:
            return apply_idefics3_head(engine, reader, projector, hidden, grid, hidden_size);
        case ProjectorKind::Gemma3:
            return apply_gemma3_head(engine, reader, projector, hidden, grid, hidden_size);
        case ProjectorKind::Mlp:
            // Leaves the switch for the common return below, which also takes a kind value
            // matching none of the cases.
            break;
    }
    return apply_mlp_head(engine, reader, projector, hidden, grid, hidden_size);
}

// Runs "mm.0" over the patch rows, applies the GELU, then runs "mm.2" if the projector has it. The
// row count does not change, so a grid of 24 gives 576 rows.
std::expected<ImageEmbeddings, RuntimeError> apply_mlp_head(const ComputeEngine& engine,
                                                            const GgufFileReader& reader,
                                                            const VisionProjector& projector,
                                                            std::span<const float> hidden, uint64_t grid,
                                                            uint64_t hidden_size) {
    const GgufTensorInfo* first = projector.find_tensor("mm.0.weight");
    if (first == nullptr) return std::unexpected(RuntimeError::missing_global_tensor("mm.0.weight"));
    const uint64_t n = grid * grid;
    const uint64_t d = projector.embedding_length;
    // dims[1] is the layer's output width, dims[0] its input width. A tensor with fewer than two
    // dimensions cannot tell, so the projector's declared width stands in.
    const uint64_t m = first->n_dims >= 2 ? first->dims[1] : projector.projection_dim;
    const bool second = projector.find_tensor("mm.2.weight") != nullptr;
    // Without a second layer the first layer's width reaches the language model; it must
    // be the hidden size like every other head's.
    if (!second && m != hidden_size) return std::unexpected(projector_width_mismatch(m, hidden_size));
    auto h = float_buffer(n, m);
    if (!h) return std::unexpected(std::move(h.error()));
    if (auto r = vision_linear(engine, reader, projector, "mm.0.weight", "mm.0.bias", hidden, n, d, m, *h); !r) {
        return std::unexpected(std::move(r.error()));
    }
    // Applied even when there is no second layer, so the single-layer result is the activated one.
    for (float& v : *h) v = gelu_tanh(v);
    ImageEmbeddings result;
    result.token_count = n;
    if (!second) {
        // Here m equals hidden_size, as checked above, so the buffer can be handed over without a
        // copy.
        result.values = std::move(*h);
        return result;
    }
    auto out = float_buffer(n, hidden_size);
    if (!out) return std::unexpected(std::move(out.error()));
    if (auto r = vision_linear(engine, reader, projector, "mm.2.weight", "mm.2.bias", *h, n, m, hidden_size, *out);
        !r) {
        return std::unexpected(std::move(r.error()));
    }
    result.values = std::move(*out);
    return result;
}

// Averages k x k blocks of patches into one row, normalises the rows if the file has the norm
// weight, then projects them from d to hidden_size.
std::expected<ImageEmbeddings, RuntimeError> apply_gemma3_head(const ComputeEngine& engine,
                                                               const GgufFileReader& reader,
                                                               const VisionProjector& projector,
                                                               std::span<const float> hidden, uint64_t grid,
                                                               uint64_t hidden_size) {
    // Factors 0 to 4 give 4, larger ones are used as they are.
    const uint64_t k = projector.scale_factor >= 5 ? projector.scale_factor : 4;
    // Rounds down, so patches beyond g * k are left out: a grid of 30 with k = 4 gives g = 7, and
    // patch rows and columns 28 and 29 do not contribute.
    const uint64_t g = grid / k;
    const uint64_t d = projector.embedding_length;
    auto pooled = float_buffer(g * g, d);
    if (!pooled) return std::unexpected(std::move(pooled.error()));
    // With k > grid, g is already 0 and the head goes on with no rows.
    if (k <= grid && d != 0) {
        const float inv = 1.0F / static_cast<float>(k * k);
        for (uint64_t py = 0; py < g; ++py) {
            for (uint64_t px = 0; px < g; ++px) {
                float* out = pooled->data() + (py * g + px) * d;
                for (uint64_t dy = 0; dy < k; ++dy) {
                    for (uint64_t dx = 0; dx < k; ++dx) {
                        // Finds the patch in the row-major grid: with grid 64, k 4, py 1, px 2, dy
                        // 3 and dx 1 it is patch 7 * 64 + 9 = 457.
                        const float* in = hidden.data() + ((py * k + dy) * grid + px * k + dx) * d;
                        // Each patch is scaled before it is added, so out holds the finished
                        // average after the k * k passes and needs no division afterwards.
                        for (uint64_t i = 0; i < d; ++i) out[i] += in[i] * inv;
                    }
                }
            }
        }
    }
    const uint64_t rows = g * g;
    auto norm = load_optional_vision_tensor(reader, projector, "mm.soft_emb_norm.weight");
    if (!norm) return std::unexpected(std::move(norm.error()));
    if (*norm) {
        for (uint64_t r = 0; r < rows; ++r) {
            // The same span serves as input and output, so the pooled rows are replaced and the
            // projection below reads the normalised values.
            const std::span<float> row(pooled->data() + r * d, d);
            if (auto e = rms_norm(row, row, **norm, projector.layer_norm_eps); !e) {
                return std::unexpected(RuntimeError::compute(e.error().message()));
            }
        }
    }
    auto out = float_buffer(rows, hidden_size);
    if (!out) return std::unexpected(std::move(out.error()));
    if (auto p = project_gemma3_input(engine, reader, projector, *pooled, rows, d, hidden_size, *out); !p) {
        return std::unexpected(std::move(p.error()));
    }
    ImageEmbeddings result;
    result.values = std::move(*out);
    result.token_count = rows;
    return result;
}

// Handles both layouts of the weight. The usual one, dims[0] = in_width, goes through
// vision_linear; the swapped one is read as f32, transposed and multiplied directly.
std::expected<void, RuntimeError> project_gemma3_input(const ComputeEngine& engine, const GgufFileReader& reader,
                                                       const VisionProjector& projector,
                                                       std::span<const float> input, uint64_t rows,
                                                       uint64_t in_width, uint64_t out_width,
                                                       std::span<float> output) {
    constexpr std::string_view kName = "mm.input_projection.weight";
    const GgufTensorInfo* w = projector.find_tensor(kName);
    if (w == nullptr) return std::unexpected(RuntimeError::http(fmt::format("mmproj missing tensor `{}`", kName)));
    // With widths 1152 to 2560, dims {2560, 1152} are input-major and dims {1152, 2560} are not.
    // Equal widths cannot be told apart by shape and are taken as the usual layout.
    const bool input_major =
        w->n_dims >= 2 && w->dims[0] == out_width && in_width != out_width && w->dims[1] == in_width;
    if (!input_major) {
        return vision_linear(engine, reader, projector, kName, std::nullopt, input, rows, in_width, out_width,
                             output);
    }
    auto stored = read_tensor_f32(reader, *w);
    if (!stored) return std::unexpected(std::move(stored.error()));
    auto transposed = float_buffer(out_width, in_width);
    if (!transposed) return std::unexpected(std::move(transposed.error()));
    for (uint64_t i = 0; i < in_width; ++i) {
        // Turns in_width rows of out_width into out_width rows of in_width. For 2 inputs and 3
        // outputs, the value at i=1, o=0 moves from index 3 to index 1.
        for (uint64_t o = 0; o < out_width; ++o) (*transposed)[o * in_width + i] = (*stored)[i * out_width + o];
    }
    // A view, not a copy: transposed has to stay alive until matmul returns.
    const std::span<const uint8_t> bytes(reinterpret_cast<const uint8_t*>(transposed->data()),
                                         transposed->size() * sizeof(float));
    if (auto r = engine.matmul(bytes, GgmlType::F32, out_width, in_width, input, rows, output); !r) {
        return std::unexpected(RuntimeError::compute(r.error().message()));
    }
    return {};
}

// Joins s x s neighbouring patches end to end into one row, so no value is averaged away, then
// projects the wide rows to hidden_size.
std::expected<ImageEmbeddings, RuntimeError> apply_idefics3_head(const ComputeEngine& engine,
                                                                 const GgufFileReader& reader,
                                                                 const VisionProjector& projector,
                                                                 std::span<const float> hidden, uint64_t grid,
                                                                 uint64_t hidden_size) {
    // Zero would divide by zero on the next line; 1 keeps the patches unmerged.
    const uint64_t s = projector.scale_factor == 0 ? 1 : projector.scale_factor;
    const uint64_t g = grid / s;
    const uint64_t d = projector.embedding_length;
    const uint64_t rows = g * g;
    // s <= grid <= 128 whenever there are rows; without rows the width is never used.
    const uint64_t merged_width = rows == 0 ? 0 : s * s * d;
    auto merged = float_buffer(rows, merged_width);
    if (!merged) return std::unexpected(std::move(merged.error()));
    if (s <= grid) {
        for (uint64_t oy = 0; oy < g; ++oy) {
            for (uint64_t ox = 0; ox < g; ++ox) {
                float* out = merged->data() + (oy * g + ox) * merged_width;
                for (uint64_t dy = 0; dy < s; ++dy) {
                    for (uint64_t dx = 0; dx < s; ++dx) {
                        const float* in = hidden.data() + ((oy * s + dy) * grid + ox * s + dx) * d;
                        // Inside a merged row the patches keep their row-major order, which the
                        // weight's columns depend on. With s = 2 and d = 768 the row is 3072 wide,
                        // and the patch at dy=1, dx=0 starts at 1536.
                        std::copy_n(in, d, out + (dy * s + dx) * d);
                    }
                }
            }
        }
    }
    auto out = float_buffer(rows, hidden_size);
    if (!out) return std::unexpected(std::move(out.error()));
    if (auto r = vision_linear(engine, reader, projector, "mm.model.fc.weight", "mm.model.fc.bias", *merged, rows,
                               merged_width, hidden_size, *out);
        !r) {
        return std::unexpected(std::move(r.error()));
    }
    ImageEmbeddings result;
    result.values = std::move(*out);
    result.token_count = rows;
    return result;
}

}  // namespace halvoren
