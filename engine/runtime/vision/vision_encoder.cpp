// VisionProjector::encode_image: width check, per-image file access, resizing, patches,
// the transformer tower and its final norm; the head (projector_heads.cpp) ends it.
//
// Every buffer of the call is sized before it is made and refused above 2 GiB: the sizes
// come from the projector file, which a load request can name.
#include "engine/runtime/vision/vision_encoder.h"

#include <algorithm>
#include <cmath>
#include <new>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "engine/compute/compute_engine.h"
#include "engine/compute/kernels/vec_dot.h"
#include "engine/compute/tensors/tensor_ops.h"
#include "engine/runtime/vision/projector_heads.h"
#include "engine/runtime/vision/vision_projector.h"
#include "engine/runtime/vision/vision_tensors.h"

namespace halvoren {
namespace {

constexpr std::string_view kBadDimensions = "invalid vision encoder dimensions in mmproj GGUF";

RuntimeError too_large() { return RuntimeError::invalid_config(kBadDimensions); }

std::expected<std::vector<float>, RuntimeError> buffer(uint64_t rows, uint64_t width) {
    uint64_t count = 0;
    // Tests for overflow before size, since a wrapped product could pass the limit and yield a
    // buffer too short for its rows.
    if (__builtin_mul_overflow(rows, width, &count) || !vision_buffer_fits(count, sizeof(float))) {
        return std::unexpected(too_large());
    }
    try {
        return std::vector<float>(static_cast<size_t>(count), 0.0F);
    } catch (const std::bad_alloc&) {
        // An allocation that fails below the limit gives the same error as one above it, not an
        // exception.
        return std::unexpected(too_large());
    }
}

RuntimeError compute_error(const ComputeError& e) { return RuntimeError::compute(e.message()); }

// Layer norm of every row in place, with an optional bias tensor.
std::expected<void, RuntimeError> norm_rows(const GgufFileReader& reader, const VisionProjector& p,
                                            std::span<float> rows, uint64_t d, const std::vector<float>& weight,
                                            const std::string& bias_name) {
    auto bias = load_optional_vision_tensor(reader, p, bias_name);
    if (!bias) return std::unexpected(std::move(bias.error()));
    std::optional<std::span<const float>> b;
    // Only a view: it points into bias, which therefore has to outlive the loop.
    if (*bias) b = std::span<const float>(**bias);
    // rows.size() must be a multiple of d. A d of 0 comes with an empty span, so the loop is not
    // entered and cannot stall on a zero step.
    for (uint64_t off = 0; off < rows.size(); off += d) {
        const std::span<float> row = rows.subspan(off, d);
        // Input and output are the same row, so no second buffer is needed here.
        if (auto e = layer_norm(row, row, weight, b, p.layer_norm_eps); !e) {
            return std::unexpected(compute_error(e.error()));
        }
    }
    return {};
}

// out = LN(in) with the named weight (required) and bias (optional).
std::expected<void, RuntimeError> layer_norm_named(const GgufFileReader& reader, const VisionProjector& p,
                                                   std::span<const float> in, std::span<float> out, uint64_t d,
                                                   const std::string& prefix) {
    auto weight = load_vision_tensor(reader, p, prefix + ".weight");
    if (!weight) return std::unexpected(std::move(weight.error()));
    // Norming a copy leaves `in` untouched; run_block needs the un-normed hidden rows afterwards
    // for its residual sums.
    std::copy(in.begin(), in.end(), out.begin());
    return norm_rows(reader, p, out, d, *weight, prefix + ".bias");
}

// All patches attend to all patches, head by head; scores of exactly 0 add nothing.
void attention(std::span<const float> q, std::span<const float> k, std::span<const float> v, uint64_t n,
               uint64_t d, uint64_t heads, std::span<float> out, std::vector<float>& scores) {
    // Width of one head's slice of a row. With d = 1152 and 16 heads it is 72, and the scores are
    // scaled by 1 / sqrt(72), about 0.118.
    const uint64_t hw = d / heads;
    const float scale = 1.0F / std::sqrt(static_cast<float>(hw));
    // One score per patch, reused for each query. The size must be exactly n because
    // softmax_in_place normalises the whole vector.
    scores.resize(n);
    // The weighted values are added up in out, so old contents would leak into the result.
    // run_block passes a buffer that still holds the normed input.
    std::fill(out.begin(), out.end(), 0.0F);
    for (uint64_t h = 0; h < heads; ++h) {
        for (uint64_t i = 0; i < n; ++i) {
            // Heads sit side by side within a row, so slicing replaces any reshaping: head 2 of
            // width 72 covers columns 144 to 215.
            const std::span<const float> qi = q.subspan(i * d + h * hw, hw);
            for (uint64_t j = 0; j < n; ++j) scores[j] = dot_f32(qi, k.subspan(j * d + h * hw, hw)) * scale;
            softmax_in_place(scores);
            float* oi = out.data() + i * d + h * hw;
            for (uint64_t j = 0; j < n; ++j) {
                const float s = scores[j];
                // Zeros arise when a score lies so far below the largest that its exponential
                // underflows.
                if (s == 0.0F) continue;
                const float* vj = v.data() + j * d + h * hw;
                for (uint64_t t = 0; t < hw; ++t) oi[t] += s * vj[t];
            }
        }
    }
}

// The residual sum. dst sets the length, so src must hold at least as many values.
void add_into(std::span<float> dst, std::span<const float> src) {
    for (size_t i = 0; i < dst.size(); ++i) dst[i] += src[i];
}

// One transformer block over `hidden` (n rows of d).
std::expected<void, RuntimeError> run_block(const ComputeEngine& engine, const GgufFileReader& reader,
                                            const VisionProjector& p, uint32_t block, std::span<float> hidden,
                                            uint64_t n, uint64_t d) {
    const std::string base = fmt::format("v.blk.{}", block);
    const uint64_t nd = n * d;
    // These four vectors are made without a size check of their own. They rely on encode_image
    // having bounded n * d for several such buffers at once.
    std::vector<float> normed(nd);
    std::vector<float> q(nd);
    std::vector<float> k(nd);
    std::vector<float> v(nd);
    if (auto e = layer_norm_named(reader, p, hidden, normed, d, base + ".ln1"); !e) return e;
    // The three projections read the same normed rows, so all of them must finish before attention
    // writes its output over normed.
    for (auto [name, out] : {std::pair{".attn_q", &q}, std::pair{".attn_k", &k}, std::pair{".attn_v", &v}}) {
        const std::string w = base + name + ".weight";
        const std::string b = base + name + ".bias";
        if (auto e = vision_linear(engine, reader, p, w, b, normed, n, d, d, *out); !e) return e;
    }
    {
        std::vector<float> scores;
        attention(q, k, v, n, d, p.head_count, normed, scores);  // normed now holds the attention output
    }
    // The queries are no longer needed once attention has run, so q takes the projected output.
    if (auto e = vision_linear(engine, reader, p, base + ".attn_out.weight", base + ".attn_out.bias", normed, n, d,
                               d, q);
        !e) {
        return e;
    }
    add_into(hidden, q);
    // Has to follow the add above: the feed-forward half works on hidden with the attention result
    // already in it.
    if (auto e = layer_norm_named(reader, p, hidden, normed, d, base + ".ln2"); !e) return e;

    const std::string up = base + ".ffn_up";
    const std::string down = base + ".ffn_down";
    const GgufTensorInfo* up_t = p.find_tensor(up + ".weight");
    if (up_t == nullptr) return std::unexpected(RuntimeError::http(fmt::format("mmproj missing tensor `{}`", up + ".weight")));
    const GgufTensorInfo* down_t = p.find_tensor(down + ".weight");
    if (down_t == nullptr) {
        return std::unexpected(RuntimeError::http(fmt::format("mmproj missing tensor `{}`", down + ".weight")));
    }
    // Files name the two projections either way round; the shapes tell which comes first.
    const bool up_first = up_t->n_dims >= 2 && up_t->dims[0] == d && up_t->dims[1] > d;
    // With d = 1152, ffn_up dims of {1152, 4304} put up first. Dims of {4304, 1152} put down
    // first, since the first layer must accept rows of width d.
    const std::string& first = up_first ? up : down;
    const std::string& second = up_first ? down : up;
    uint64_t ffn = 0;
    if (up_first) {
        ffn = up_t->dims[1];
    } else {
        // The inner width comes from the tensor that runs first; the projector's declared length
        // is used when that tensor has fewer than two dimensions.
        ffn = down_t->n_dims >= 2 ? down_t->dims[1] : p.feed_forward_length;
    }
    // ffn comes from the file and is not covered by the n * d check, so this buffer goes through
    // the checked allocation.
    auto act = buffer(n, ffn);
    if (!act) return std::unexpected(std::move(act.error()));
    if (auto e = vision_linear(engine, reader, p, first + ".weight", first + ".bias", normed, n, d, ffn, *act); !e) {
        return e;
    }
    if (p.use_gelu) {
        for (float& x : *act) x = gelu_tanh(x);
    } else {
        // x times the sigmoid of 1.702x: x = 1 gives about 0.846. For strongly negative x the
        // exponential becomes infinite and the quotient goes to zero, not NaN.
        for (float& x : *act) x = x / (1.0F + std::exp(-1.702F * x));
    }
    if (auto e = vision_linear(engine, reader, p, second + ".weight", second + ".bias", *act, n, ffn, d, q); !e) {
        return e;
    }
    // Second residual sum; hidden now holds the block's output and is the next block's input.
    add_into(hidden, q);
    return {};
}

// Channel-major patches: all R values of the patch row by row, then G, then B, each
// normalised with the projector's mean and standard deviation.
void build_patches(const VisionProjector& p, const RgbImage& image, uint64_t grid, std::span<float> patches) {
    const uint64_t ps = p.patch_size;
    const uint64_t plen = 3 * ps * ps;
    std::array<float, 3> scale{};
    // Stored as a factor so the pixel loop multiplies. A deviation of practically zero counts as 1
    // and leaves the channel unscaled. With mean and deviation 0.5, byte 0 becomes -1 and byte 255
    // becomes 1.
    for (int c = 0; c < 3; ++c) scale[c] = std::fabs(p.image_std[c]) > 1e-8F ? 1.0F / p.image_std[c] : 1.0F;
    for (uint64_t gy = 0; gy < grid; ++gy) {
        for (uint64_t gx = 0; gx < grid; ++gx) {
            // Patches are laid out row by row over the grid, the order the projector heads index
            // by.
            float* out = patches.data() + (gy * grid + gx) * plen;
            for (uint64_t c = 0; c < 3; ++c) {
                for (uint64_t py = 0; py < ps; ++py) {
                    // First byte of channel c in this patch row; the pixels are interleaved, hence
                    // the step of 3 below. Rows are image.width apart, not grid * ps, so leftover
                    // pixels are skipped: side 384 with patch size 14 uses 27 x 14 = 378.
                    const uint8_t* src = image.pixels.data() + ((gy * ps + py) * image.width + gx * ps) * 3 + c;
                    for (uint64_t px = 0; px < ps; ++px) {
                        const float value = static_cast<float>(src[px * 3]) / 255.0F;
                        *out++ = (value - p.image_mean[c]) * scale[c];
                    }
                }
            }
        }
    }
}

void add_positions(std::span<float> hidden, const std::vector<float>& table, uint64_t n, uint64_t d) {
    // Rows in the position table. d must not be 0, which encode_image ensures before calling.
    const uint64_t r = table.size() / d;
    if (r == n) {
        const size_t m = std::min(hidden.size(), table.size());
        for (size_t i = 0; i < m; ++i) hidden[i] += table[i];
    } else if (r == n + 1) {
        // The first row belongs to a class token the tower does not have.
        const size_t m = std::min<size_t>(hidden.size(), table.size() - d);
        for (size_t i = 0; i < m; ++i) hidden[i] += table[d + i];
    } else if (n > 0 && table.size() >= d) {
        for (uint64_t i = 0; i < n; ++i) {
            // Picks the nearest lower row in proportion to the flat patch index: with r = 9 and n
            // = 4, patches 0 to 3 take rows 0, 2, 4 and 6. The size test above guarantees r >= 1,
            // so r - 1 cannot wrap.
            const uint64_t row = std::min(i * r / n, r - 1);
            for (uint64_t t = 0; t < d; ++t) hidden[i * d + t] += table[row * d + t];
        }
    }
}

}  // namespace

void softmax_in_place(std::span<float> values) {
    if (values.empty()) return;
    // Subtracting the maximum makes the largest exponent 0, so exp cannot overflow on finite
    // scores: {1000, 1000} becomes {1, 1} and then {0.5, 0.5}.
    const float max = *std::max_element(values.begin(), values.end());
    float sum = 0.0F;
    for (float& v : values) {
        v = std::exp(v - max);
        sum += v;
    }
    // Finite input gives a sum of at least 1, from the maximum itself. A NaN sum fails the test
    // and the values stay undivided.
    if (sum > 0.0F) {
        for (float& v : values) v /= sum;
    }
}

// Blends the four source pixels around each target position. Each axis is scaled on its own, so
// the aspect ratio is not kept.
RgbImage resize_bilinear(const RgbImage& image, uint64_t width, uint64_t height) {
    if (image.width == width && image.height == height) return image;
    RgbImage out;
    out.width = width;
    out.height = height;
    out.pixels.assign(static_cast<size_t>(width * height * 3), 0);
    // An empty source gives a black image of the requested size. Returning here also keeps limit -
    // 1 below from wrapping.
    if (image.width == 0 || image.height == 0) return out;
    const float src_h = static_cast<float>(image.height);
    const float src_w = static_cast<float>(image.width);
    const float dst_h = static_cast<float>(height == 0 ? 1 : height);
    const float dst_w = static_cast<float>(width == 0 ? 1 : width);
    // Sampling position along one axis: the two source indices and the share f that goes to i1.
    struct Tap {
        uint64_t i0, i1;
        float f;
    };
    auto taps = [](uint64_t count, float src, float dst, uint64_t limit) {
        std::vector<Tap> t(count);
        for (uint64_t i = 0; i < count; ++i) {
            // Maps pixel centres, not corners. Shrinking 4 to 2, target 0 lands at 0.5 and mixes
            // sources 0 and 1 equally. Enlarging 2 to 4, target 0 lands at -0.25 and target 3 at
            // 1.25; the clamp pulls them to 0 and 1.
            float s = (static_cast<float>(i) + 0.5F) * src / dst - 0.5F;
            s = std::clamp(s, 0.0F, static_cast<float>(limit - 1));
            const auto i0 = static_cast<uint64_t>(std::floor(s));
            // On the last source pixel i1 stays equal to i0, so no read goes past the edge.
            t[i] = Tap{i0, std::min(i0 + 1, limit - 1), s - static_cast<float>(i0)};
        }
        return t;
    };
    // Positions depend on one axis only, so they are worked out once per row and once per column,
    // not per pixel.
    const std::vector<Tap> ys = taps(height, src_h, dst_h, image.height);
    const std::vector<Tap> xs = taps(width, src_w, dst_w, image.width);
    const uint8_t* px = image.pixels.data();
    const uint64_t stride = image.width * 3;
    uint8_t* dst = out.pixels.data();
    for (uint64_t y = 0; y < height; ++y) {
        const Tap ty = ys[y];
        for (uint64_t x = 0; x < width; ++x) {
            const Tap tx = xs[x];
            for (uint64_t c = 0; c < 3; ++c) {
                const float p00 = px[ty.i0 * stride + tx.i0 * 3 + c];
                const float p01 = px[ty.i0 * stride + tx.i1 * 3 + c];
                const float p10 = px[ty.i1 * stride + tx.i0 * 3 + c];
                const float p11 = px[ty.i1 * stride + tx.i1 * 3 + c];
                const float top = p00 * (1.0F - tx.f) + p01 * tx.f;
                const float bottom = p10 * (1.0F - tx.f) + p11 * tx.f;
                // Blends across first, then down: 10 and 20 over 30 and 40 with both shares 0.5
                // give 15 and 35, then 25. The result is rounded before it becomes a byte.
                const float value = bottom * ty.f + top * (1.0F - ty.f);
                *dst++ = static_cast<uint8_t>(std::clamp(std::round(value), 0.0F, 255.0F));
            }
        }
    }
    return out;
}

// Shared by the check at the start of encode_image and by the MLP head, whose real width is known
// only from its tensor.
RuntimeError projector_width_mismatch(uint64_t projection, uint64_t hidden) {
    return RuntimeError::http(fmt::format(
        "vision projector output dim ({}) does not match active LLM hidden_dim ({}); please pair matching model "
        "and mmproj files",
        projection, hidden));
}

std::expected<ImageEmbeddings, RuntimeError> VisionProjector::encode_image(const ComputeEngine& engine,
                                                                           const RgbImage& image,
                                                                           uint64_t hidden_dim) const {
    // Checked first, so a mismatched pair of files costs no file access or resizing.
    if (projection_dim != hidden_dim) return std::unexpected(projector_width_mismatch(projection_dim, hidden_dim));
    const uint64_t grid = image_size / patch_size;
    const uint64_t n = grid * grid;
    const uint64_t d = embedding_length;
    const uint64_t ps = patch_size;
    const uint64_t plen = 3 * ps * ps;
    uint64_t image_bytes = 0;
    // The grid test comes first because || stops there: n * d is evaluated only for a bounded
    // grid. The square of image_size counts pixels, tested at 3 bytes each, which covers the
    // allocation in resize_bilinear. The n * d test leaves room for hidden and the block's work
    // vectors together.
    if (grid > kMaxVisionGrid || __builtin_mul_overflow(uint64_t{image_size}, uint64_t{image_size}, &image_bytes) ||
        !vision_buffer_fits(image_bytes, 3) || !vision_buffer_fits(n * d, sizeof(float) * 6)) {
        return std::unexpected(too_large());
    }
    auto patches = buffer(n, plen);
    if (!patches) return std::unexpected(std::move(patches.error()));

    // Opened anew for each call and passed down to the tensor loads below, so it has to live until
    // the head has returned.
    auto reader = GgufFileReader::open_shards(path, ReadAccess::Sequential);
    if (!reader) return std::unexpected(RuntimeError::stream(reader.error().message()));

    const RgbImage resized = resize_bilinear(image, image_size, image_size);
    build_patches(*this, resized, grid, *patches);

    if (find_tensor("v.patch_embd.weight") == nullptr) {
        return std::unexpected(RuntimeError::missing_global_tensor("v.patch_embd.weight"));
    }
    // Needs no checked allocation of its own size, since n * d passed the limit above.
    std::vector<float> hidden(n * d, 0.0F);
    if (auto e = vision_linear(engine, *reader, *this, "v.patch_embd.weight", "v.patch_embd.bias", *patches, n, plen,
                               d, hidden);
        !e) {
        return std::unexpected(std::move(e.error()));
    }
    // Gives the patch memory back before the blocks allocate theirs.
    std::vector<float>().swap(*patches);

    if (d > 0) {
        auto positions = load_optional_vision_tensor(*reader, *this, "v.position_embd.weight");
        if (!positions) return std::unexpected(std::move(positions.error()));
        // Positions go in before the first norm and block, because attention itself does not
        // depend on the order of the patches.
        if (*positions) add_positions(hidden, **positions, n, d);
    }
    auto pre = load_optional_vision_tensor(*reader, *this, "v.pre_ln.weight");
    if (!pre) return std::unexpected(std::move(pre.error()));
    // The pre and post norms are optional: without the weight the step is skipped and its bias is
    // not looked up.
    if (*pre) {
        if (auto e = norm_rows(*reader, *this, hidden, d, **pre, "v.pre_ln.bias"); !e) {
            return std::unexpected(std::move(e.error()));
        }
    }
    // Blocks run in index order, each rewriting hidden in place; the first error ends the
    // encoding.
    for (uint32_t b = 0; b < block_count; ++b) {
        if (auto e = run_block(engine, *reader, *this, b, hidden, n, d); !e) return std::unexpected(std::move(e.error()));
    }
    auto post = load_optional_vision_tensor(*reader, *this, "v.post_ln.weight");
    if (!post) return std::unexpected(std::move(post.error()));
    if (*post) {
        if (auto e = norm_rows(*reader, *this, hidden, d, **post, "v.post_ln.bias"); !e) {
            return std::unexpected(std::move(e.error()));
        }
    }
    return apply_projector_head(engine, *reader, *this, hidden, grid, hidden_dim);
}

}  // namespace halvoren
