// The image encoder against a naive double-precision encoder written here from the rules
// of the tower and the heads. The two share only the GGUF reader and dequantize_row.
#include "engine/runtime/vision/vision_encoder.h"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "engine/compute/compute_engine.h"
#include "engine/compute/kernels/dequantize.h"
#include "engine/runtime/vision/image_input.h"
#include "engine/runtime/vision/projector_heads.h"
#include "engine/runtime/vision/vision_projector.h"
#include "tests/engine/runtime/vision/png_builder.h"
#include "tests/engine/runtime/vision/projector_builder.h"
#include "tests/support/shared_models.h"
#include "tests/support/temp_dir.h"

namespace halvoren {
namespace {

using testing::ProjectorBuilder;
using testing::ProjectorConfig;
using Vec = std::vector<double>;

// ---- the naive encoder -----------------------------------------------------------------

class NaiveEncoder {
public:
    // Opens the model for its tensor table and keeps the path, because tensor() reads the weights
    // from the file itself. Throws if the file cannot be opened as GGUF.
    explicit NaiveEncoder(const std::string& path) : path_(path) {
        auto m = GgufModel::open(path);
        if (!m) throw std::runtime_error(m.error().message());
        model_ = std::move(*m);
    }

    // Null for a tensor that is not in the file; encode() and head() use this to decide which
    // optional stages to run.
    [[nodiscard]] const GgufTensorInfo* info(const std::string& name) const { return model_.find_tensor(name); }

    // Reads one tensor from disk, dequantizes it to float and widens it to double. An absent
    // tensor gives nullopt, while a failed dequantization throws. Nothing is cached, so each call
    // reads the file again.
    [[nodiscard]] std::optional<Vec> tensor(const std::string& name) const {
        const GgufTensorInfo* t = info(name);
        if (t == nullptr) return std::nullopt;
        std::ifstream in(path_, std::ios::binary);
        std::vector<uint8_t> bytes(t->byte_size);
        in.seekg(static_cast<std::streamoff>(t->abs_offset));
        in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
        std::vector<float> f(t->element_count());
        if (!dequantize_row(bytes, t->ggml_type, f)) throw std::runtime_error("dequantize " + name);
        return Vec(f.begin(), f.end());
    }

    // out[r][o] = sum_i W[o][i] in[r][i] + b[o]
    [[nodiscard]] Vec linear(const Vec& in, uint64_t rows, uint64_t in_w, uint64_t out_w, const std::string& w,
                             const std::string& b = "") const {
        // The weight must exist, as it is dereferenced unchecked. The bias is optional: an empty
        // name and a name absent from the file both mean no bias.
        const Vec weight = *tensor(w);
        const std::optional<Vec> bias = b.empty() ? std::nullopt : tensor(b);
        Vec out(rows * out_w, 0.0);
        for (uint64_t r = 0; r < rows; ++r) {
            for (uint64_t o = 0; o < out_w; ++o) {
                double s = 0.0;
                // The input index varies fastest, matching tensors stored as {in_w, out_w}.
                for (uint64_t i = 0; i < in_w; ++i) s += weight[o * in_w + i] * in[r * in_w + i];
                out[r * out_w + o] = s + (bias ? (*bias)[o] : 0.0);
            }
        }
        return out;
    }

    // Normalizes each run of d values in place, so callers that need the input afterwards must
    // copy it first. x.size() must be a multiple of d.
    void layer_norm(Vec& x, uint64_t d, const std::string& prefix, double eps) const {
        const Vec w = *tensor(prefix + ".weight");
        const std::optional<Vec> b = tensor(prefix + ".bias");
        for (uint64_t off = 0; off < x.size(); off += d) {
            double mean = 0.0;
            for (uint64_t i = 0; i < d; ++i) mean += x[off + i];
            mean /= static_cast<double>(d);
            double var = 0.0;
            for (uint64_t i = 0; i < d; ++i) var += (x[off + i] - mean) * (x[off + i] - mean);
            // The variance divides by d, not d - 1, and eps sits inside the root. A constant row
            // thus has variance 0 but a finite factor, 1000 for eps = 1e-6, and comes out as the
            // bias alone.
            const double r = 1.0 / std::sqrt(var / static_cast<double>(d) + eps);
            for (uint64_t i = 0; i < d; ++i) x[off + i] = (x[off + i] - mean) * r * w[i] + (b ? (*b)[i] : 0.0);
        }
    }

    // Stretches both axes separately to a square, so the aspect ratio is not kept: 300 x 200
    // becomes 512 x 512. The arithmetic is in float and the result is rounded back to bytes before
    // normalization.
    static RgbImage resize(const RgbImage& src, uint64_t size) {
        if (src.width == size && src.height == size) return src;
        RgbImage out{size, size, std::vector<uint8_t>(size * size * 3)};
        auto tap = [](uint64_t i, uint64_t from, uint64_t to, uint64_t& i0, uint64_t& i1, float& f) {
            // Aligns pixel centres. From 2 to 4 pixels, i = 1 lands at 1.5 * 2 / 4 - 0.5 = 0.25, a
            // quarter of the way from source pixel 0 to 1.
            float s = (static_cast<float>(i) + 0.5F) * static_cast<float>(from) / static_cast<float>(to) - 0.5F;
            // Samples beyond the outer centres stick to the edge. From 2 to 4 pixels, i = 0 gives
            // -0.25, clamped to 0, and i = 3 gives 1.25, clamped to 1.
            s = std::min(std::max(s, 0.0F), static_cast<float>(from - 1));
            i0 = static_cast<uint64_t>(std::floor(s));
            // At the last source pixel both taps are the same one, so the read stays inside the
            // row or column.
            i1 = std::min(i0 + 1, from - 1);
            f = s - static_cast<float>(i0);
        };
        for (uint64_t y = 0; y < size; ++y) {
            for (uint64_t x = 0; x < size; ++x) {
                uint64_t y0, y1, x0, x1;
                float fy, fx;
                tap(y, src.height, size, y0, y1, fy);
                tap(x, src.width, size, x0, x1, fx);
                for (int c = 0; c < 3; ++c) {
                    auto p = [&](uint64_t yy, uint64_t xx) {
                        return static_cast<float>(src.pixels[(yy * src.width + xx) * 3 + c]);
                    };
                    const float top = p(y0, x0) * (1 - fx) + p(y0, x1) * fx;
                    const float bottom = p(y1, x0) * (1 - fx) + p(y1, x1) * fx;
                    // std::round takes halves away from zero, so 127.5 becomes 128; a plain cast
                    // would truncate to 127.
                    out.pixels[(y * size + x) * 3 + c] = static_cast<uint8_t>(std::round(bottom * fy + top * (1 - fy)));
                }
            }
        }
        return out;
    }

    // The whole encoding: rows of the head's width.
    [[nodiscard]] Vec encode(const ProjectorConfig& c, const RgbImage& image, uint64_t& tokens) const {
        const uint64_t ps = c.patch_size;
        const uint64_t grid = c.image_size / ps;
        const uint64_t n = grid * grid;
        const uint64_t d = c.d;
        const uint64_t plen = 3 * ps * ps;
        const RgbImage im = resize(image, c.image_size);
        // One row per patch, with patches numbered left to right and then top to bottom.
        Vec patches(n * plen);
        for (uint64_t g = 0; g < n; ++g) {
            const uint64_t gy = g / grid, gx = g % grid;
            for (uint64_t ch = 0; ch < 3; ++ch) {
                // A deviation that is practically zero leaves the channel undivided instead of
                // producing infinities.
                const double s = std::fabs(c.stdev[ch]) > 1e-8 ? 1.0 / c.stdev[ch] : 1.0;
                for (uint64_t py = 0; py < ps; ++py) {
                    for (uint64_t px = 0; px < ps; ++px) {
                        const uint8_t v = im.pixels[((gy * ps + py) * c.image_size + gx * ps + px) * 3 + ch];
                        // Turns interleaved pixels into channel planes, the order of the patch
                        // weights. With ps = 8, channel 1, row 2, column 3 goes to 64 + 16 + 3 =
                        // 83 within its patch.
                        patches[g * plen + ch * ps * ps + py * ps + px] = (v / 255.0 - c.mean[ch]) * s;
                    }
                }
            }
        }
        Vec h = linear(patches, n, plen, d, "v.patch_embd.weight", "v.patch_embd.bias");
        if (auto pos = tensor("v.position_embd.weight")) {
            const uint64_t r = pos->size() / d;
            for (uint64_t i = 0; i < n; ++i) {
                // A table of n rows is used as it is, and one of n + 1 rows skips its first. Other
                // sizes are sampled evenly: with r = 2n, patch i takes row 2i. The min keeps the
                // row index within the table.
                const uint64_t row = r == n ? i : r == n + 1 ? i + 1 : std::min(i * r / n, r - 1);
                for (uint64_t t = 0; t < d; ++t) h[i * d + t] += (*pos)[row * d + t];
            }
        }
        // Whether the norm runs depends on the tensor being in the file, not on c.pre_ln, so a
        // configuration filled in from a real projector need not set that flag.
        if (info("v.pre_ln.weight")) layer_norm(h, d, "v.pre_ln", c.eps);
        const uint64_t hw = d / c.heads;
        for (uint32_t b = 0; b < c.blocks; ++b) {
            const std::string p = "v.blk." + std::to_string(b);
            // A copy is normalized because h itself must survive for the residual addition below.
            Vec x = h;
            layer_norm(x, d, p + ".ln1", c.eps);
            const Vec q = linear(x, n, d, d, p + ".attn_q.weight", p + ".attn_q.bias");
            const Vec k = linear(x, n, d, d, p + ".attn_k.weight", p + ".attn_k.bias");
            const Vec v = linear(x, n, d, d, p + ".attn_v.weight", p + ".attn_v.bias");
            Vec att(n * d, 0.0);
            Vec score(n);
            // Each head works on its own slice of hw values, and every patch attends to every
            // patch, with no mask.
            for (uint64_t hd = 0; hd < c.heads; ++hd) {
                for (uint64_t i = 0; i < n; ++i) {
                    double mx = -1e300;
                    for (uint64_t j = 0; j < n; ++j) {
                        double s = 0.0;
                        for (uint64_t t = 0; t < hw; ++t) s += q[i * d + hd * hw + t] * k[j * d + hd * hw + t];
                        // Scaled by the head width, not by d: with d = 32 and 2 heads, hw is 16
                        // and the scores are divided by 4.
                        score[j] = s / std::sqrt(static_cast<double>(hw));
                        mx = std::max(mx, score[j]);
                    }
                    double sum = 0.0;
                    // Replaces each score by its exponential while summing. Subtracting the
                    // maximum makes the largest exponential 1, so none overflows, and the ratios
                    // are unchanged.
                    for (double& s : score) sum += (s = std::exp(s - mx));
                    for (uint64_t j = 0; j < n; ++j) {
                        for (uint64_t t = 0; t < hw; ++t) att[i * d + hd * hw + t] += score[j] / sum * v[j * d + hd * hw + t];
                    }
                }
            }
            const Vec o = linear(att, n, d, d, p + ".attn_out.weight", p + ".attn_out.bias");
            for (uint64_t i = 0; i < n * d; ++i) h[i] += o[i];
            x = h;
            layer_norm(x, d, p + ".ln2", c.eps);
            // The tensor of dimensions (d, f) comes first whatever its name.
            const GgufTensorInfo* up = info(p + ".ffn_up.weight");
            // Picks the expanding matrix by shape: its inputs must be d and its outputs strictly
            // more than d. With d = 32 and ffn = 64, a straight ffn_up is {32, 64} and goes first;
            // a swapped one is {64, 32}, so ffn_down goes first.
            const bool up_first = up->n_dims >= 2 && up->dims[0] == d && up->dims[1] > d;
            const std::string first = p + (up_first ? ".ffn_up" : ".ffn_down");
            const std::string second = p + (up_first ? ".ffn_down" : ".ffn_up");
            const GgufTensorInfo* fi = info(first + ".weight");
            // The tensor's own width wins over c.ffn, which is a fallback for a weight without a
            // second dimension. The shared-model test relies on this, as it leaves c.ffn at its
            // default.
            const uint64_t f = fi->n_dims >= 2 ? fi->dims[1] : c.ffn;
            Vec a = linear(x, n, d, f, first + ".weight", first + ".bias");
            for (double& z : a) {
                // use_gelu selects the tanh approximation of GELU; otherwise the activation is z
                // times a sigmoid of 1.702 z.
                z = c.use_gelu ? 0.5 * z * (1 + std::tanh(0.7978845608 * (z + 0.044715 * z * z * z)))
                               : z / (1 + std::exp(-1.702 * z));
            }
            const Vec out = linear(a, n, f, d, second + ".weight", second + ".bias");
            for (uint64_t i = 0; i < n * d; ++i) h[i] += out[i];
        }
        if (info("v.post_ln.weight")) layer_norm(h, d, "v.post_ln", c.eps);
        return head(c, h, grid, tokens);
    }

    [[nodiscard]] Vec head(const ProjectorConfig& c, const Vec& h, uint64_t grid, uint64_t& tokens) const {
        const uint64_t d = c.d;
        const uint64_t n = grid * grid;
        if (c.type == "gemma3") {
            // Scales below 5, including 0 for an absent key, pool with a window of 4; larger ones
            // are used directly. So 2 gives 4 and 8 gives 8.
            const uint64_t k = c.scale >= 5 ? c.scale : 4;
            // Integer division drops patches that do not fill a window. A grid of 3 with a window
            // of 4 gives g = 0, hence no tokens and an empty result.
            const uint64_t g = grid / k;
            Vec pooled(g * g * d, 0.0);
            for (uint64_t r = 0; r < g * g; ++r) {
                for (uint64_t dy = 0; dy < k; ++dy) {
                    for (uint64_t dx = 0; dx < k; ++dx) {
                        // Maps a window and an offset inside it back to a patch. With grid = 8, k
                        // = 4 and g = 2, window r = 3 starts at row 4, column 4, which is patch
                        // 36.
                        const uint64_t src = ((r / g) * k + dy) * grid + (r % g) * k + dx;
                        for (uint64_t t = 0; t < d; ++t) pooled[r * d + t] += h[src * d + t] / double(k * k);
                    }
                }
            }
            if (auto w = tensor("mm.soft_emb_norm.weight")) {
                for (uint64_t r = 0; r < g * g; ++r) {
                    double ss = 0.0;
                    for (uint64_t t = 0; t < d; ++t) ss += pooled[r * d + t] * pooled[r * d + t];
                    // Divides by the root mean square; unlike layer_norm, it subtracts no mean and
                    // adds no bias.
                    const double s = 1.0 / std::sqrt(ss / double(d) + c.eps);
                    for (uint64_t t = 0; t < d; ++t) pooled[r * d + t] *= s * (*w)[t];
                }
            }
            tokens = g * g;
            const GgufTensorInfo* w = info("mm.input_projection.weight");
            // The shape reveals a matrix stored with the output index fastest, which is then
            // applied transposed. When hidden equals d the shape cannot tell the two layouts
            // apart, and the plain one is used.
            if (w->dims[0] == c.hidden && w->dims[1] == d && d != c.hidden) {
                const Vec stored = *tensor("mm.input_projection.weight");  // [i][o]
                Vec out(tokens * c.hidden, 0.0);
                for (uint64_t r = 0; r < tokens; ++r) {
                    for (uint64_t o = 0; o < c.hidden; ++o) {
                        for (uint64_t i = 0; i < d; ++i) out[r * c.hidden + o] += stored[i * c.hidden + o] * pooled[r * d + i];
                    }
                }
                return out;
            }
            return linear(pooled, tokens, d, c.hidden, "mm.input_projection.weight");
        }
        if (c.type == "idefics3") {
            const uint64_t s = c.scale == 0 ? 1 : c.scale;
            const uint64_t g = grid / s;
            const uint64_t mw = s * s * d;
            Vec merged(g * g * mw, 0.0);
            for (uint64_t r = 0; r < g * g; ++r) {
                for (uint64_t dy = 0; dy < s; ++dy) {
                    for (uint64_t dx = 0; dx < s; ++dx) {
                        const uint64_t src = ((r / g) * s + dy) * grid + (r % g) * s + dx;
                        // Patches are laid side by side, not averaged, row by row within the
                        // window. With s = 4 and d = 32, the patch at dy = 1, dx = 2 fills the 32
                        // values from (4 + 2) * 32 = 192.
                        for (uint64_t t = 0; t < d; ++t) merged[r * mw + (dy * s + dx) * d + t] = h[src * d + t];
                    }
                }
            }
            tokens = g * g;
            return linear(merged, tokens, mw, c.hidden, "mm.model.fc.weight", "mm.model.fc.bias");
        }
        Vec a = linear(h, n, d, c.mlp_width, "mm.0.weight", "mm.0.bias");
        // This head applies the tanh GELU whatever c.use_gelu says; that flag governs the tower's
        // blocks.
        for (double& z : a) z = 0.5 * z * (1 + std::tanh(0.7978845608 * (z + 0.044715 * z * z * z)));
        tokens = n;
        // With a single layer the rows keep mlp_width values, and the activation has already been
        // applied to them.
        if (!info("mm.2.weight")) return a;
        return linear(a, n, c.mlp_width, c.hidden, "mm.2.weight", "mm.2.bias");
    }

private:
    std::string path_;
    GgufModel model_;
};

// ---- helpers -------------------------------------------------------------------------------

RgbImage random_image(uint64_t w, uint64_t h, uint32_t seed) {
    std::mt19937 gen(seed);
    RgbImage im{w, h, std::vector<uint8_t>(w * h * 3)};
    for (uint64_t i = 0; i < im.pixels.size(); ++i) {
        // A left-to-right ramp of 0..127 plus noise of 0..127, at most 254, so the sum fits a
        // byte. The ramp gives patches in different columns different averages, which pure noise
        // would barely do.
        im.pixels[i] = static_cast<uint8_t>((i % (w * 3)) * 255 / (w * 3) / 2 + gen() % 128);
    }
    return im;
}

// Largest difference over the largest reference value.
double relative_error(const std::vector<float>& ours, const Vec& ref) {
    // ours must have at least as many values as ref, so callers compare the sizes first. Dividing
    // by the largest reference value keeps entries near zero from dominating the error.
    double diff = 0.0;
    // The tiny floor avoids dividing zero by zero; two empty results give an error of 0.
    double scale = 1e-12;
    for (size_t i = 0; i < ref.size(); ++i) {
        diff = std::max(diff, std::fabs(ours[i] - ref[i]));
        scale = std::max(scale, std::fabs(ref[i]));
    }
    return diff / scale;
}

class VisionEncoder : public ::testing::Test {
protected:
    // The fixed default seed gives equal configurations equal weights from one call to the next.
    std::string build(const ProjectorConfig& c, const std::string& name, uint32_t seed = 5) {
        ProjectorBuilder b(seed);
        b.tower(c);
        return b.write(dir_.file(name));
    }

    // Builds one file, encodes the image with both encoders and compares the rows. A fatal
    // assertion leaves this helper but not the calling test, so a loop over cases goes on to the
    // next one.
    void expect_matches_reference(const ProjectorConfig& c, const RgbImage& image, uint64_t expected_tokens) {
        const std::string path = build(c, "p.gguf");
        auto projector = VisionProjector::open(path);
        ASSERT_TRUE(projector.has_value()) << projector.error().message();
        // The last argument is the width the language model expects; passing c.hidden makes it
        // agree with the head.
        auto ours = projector->encode_image(engine_, image, c.hidden);
        ASSERT_TRUE(ours.has_value()) << ours.error().message();
        uint64_t tokens = 0;
        const Vec ref = NaiveEncoder(path).encode(c, image, tokens);
        EXPECT_EQ(ours->token_count, expected_tokens);
        ASSERT_EQ(tokens, expected_tokens);
        // Must stop on a mismatch, because relative_error indexes both vectors by the reference's
        // size.
        ASSERT_EQ(ours->values.size(), ref.size());
        EXPECT_LT(relative_error(ours->values, ref), 1e-3);
    }

    testing::TempDir dir_;
    ComputeEngine engine_{ComputeConfig{.threads = 2}};
};

// The grid is 896 / 14 = 64, and 4 x 4 pooling leaves 16 x 16 = 256 tokens. The image already has
// the target size, so no resizing takes place.
TEST_F(VisionEncoder, Gemma3Of896By14Gives256Tokens) {
    ProjectorConfig c;
    c.type = "gemma3";
    c.image_size = 896;
    c.patch_size = 14;
    c.d = 32;
    c.heads = 2;
    c.ffn = 64;
    c.hidden = 48;  // the input projection is stored input-major and transposed
    expect_matches_reference(c, random_image(896, 896, 1), 256);
}

// The grid is 512 / 16 = 32, and merging 4 x 4 leaves 8 x 8 = 64 tokens. The 300 x 200 image also
// takes the bilinear resize on both sides.
TEST_F(VisionEncoder, Idefics3Of512By16Scale4Gives64Tokens) {
    for (uint32_t type : {testing::ggml_id::kQ8_0, testing::ggml_id::kF16}) {
        SCOPED_TRACE(type);
        ProjectorConfig c;
        c.type = "idefics3";
        c.image_size = 512;
        c.patch_size = 16;
        c.scale = 4;
        c.d = 32;
        c.heads = 4;
        c.blocks = 2;
        c.hidden = 64;
        c.positions = 2;  // 2n rows: row i takes position row 2i
        c.pre_ln = true;
        c.weight_type = type;
        expect_matches_reference(c, random_image(300, 200, 2), 64);
    }
}

// An odd grid: 81 / 3 = 27, merged by 3 to 9 x 9 = 81 tokens. It also runs the tower's other
// activation.
TEST_F(VisionEncoder, Idefics3OfGrid27Scale3Gives81Tokens) {
    ProjectorConfig c;
    c.type = "idefics3";
    c.image_size = 81;
    c.patch_size = 3;
    c.scale = 3;
    c.positions = 3;  // n + 1 rows: the first is dropped
    c.use_gelu = false;
    expect_matches_reference(c, random_image(81, 81, 3), 81);
}

// The MLP head neither pools nor merges, so a grid of 64 / 8 = 8 gives 64 tokens. The file has no
// position table here, and that stage is skipped.
TEST_F(VisionEncoder, MlpHeadBothTypes) {
    for (uint32_t type : {testing::ggml_id::kQ8_0, testing::ggml_id::kF16}) {
        SCOPED_TRACE(type);
        ProjectorConfig c;
        c.image_size = 64;
        c.patch_size = 8;
        c.positions = 0;
        c.stdev = {0.0F, 0.0F, 0.0F};  // divides by 1
        c.weight_type = type;
        expect_matches_reference(c, random_image(50, 70, 4), 64);
    }
}

TEST_F(VisionEncoder, Gemma3WindowsAndStoredOrientation) {
    // scale 2 pools like 4; 8 pools 8 x 8; a grid below the window gives no tokens; the
    // input projection stored output-major is not transposed.
    struct Case {
        uint32_t scale;
        uint32_t image_size;
        bool input_major;
        uint64_t tokens;
    };
    // Grids of 8, 8 and 3 with windows of 4, 8 and 4 give 2 x 2, 1 and 0 tokens.
    for (const Case& k : {Case{2, 64, true, 4}, Case{8, 64, false, 1}, Case{0, 24, true, 0}}) {
        SCOPED_TRACE(k.scale);
        ProjectorConfig c;
        c.type = "gemma3";
        c.image_size = k.image_size;
        c.patch_size = 8;
        c.scale = k.scale;
        c.gemma_input_major = k.input_major;
        // The scale 8 case leaves out the soft norm tensor, so pooled rows go straight to the
        // projection.
        c.soft_norm = k.scale != 8;
        expect_matches_reference(c, random_image(40, 40, 5), k.tokens);
    }
}

// Both files come from the same seed and differ in tensor names alone, so the rows must be equal
// bit for bit, not just close. The grid of 6 merged by 2 gives 3 x 3 = 9 tokens.
TEST_F(VisionEncoder, SwappedFfnNamesGiveIdenticalRows) {
    ProjectorConfig c;
    c.type = "idefics3";
    c.image_size = 48;
    c.patch_size = 8;
    c.scale = 2;
    c.blocks = 2;
    const std::string straight = build(c, "straight.gguf");
    c.swap_ffn_names = true;
    const std::string swapped = build(c, "swapped.gguf");
    const RgbImage image = random_image(48, 48, 6);
    auto a = VisionProjector::open(straight)->encode_image(engine_, image, c.hidden);
    auto b = VisionProjector::open(swapped)->encode_image(engine_, image, c.hidden);
    ASSERT_TRUE(a.has_value() && b.has_value());
    EXPECT_EQ(a->token_count, 9U);
    EXPECT_EQ(a->values, b->values);
}

TEST_F(VisionEncoder, RefusalsAndMissingTensors) {
    ProjectorConfig c;
    c.image_size = 32;
    c.patch_size = 8;
    const RgbImage image = random_image(32, 32, 7);
    // Expects open() to succeed and encode_image() to fail, which pins the refusal to the encoding
    // step. An unexpected success returns an empty string, so the message comparison fails as
    // well.
    auto error_of = [&](const std::string& path, uint64_t hidden) {
        auto p = VisionProjector::open(path);
        EXPECT_TRUE(p.has_value());
        auto r = p->encode_image(engine_, image, hidden);
        EXPECT_FALSE(r.has_value());
        return r ? std::string() : r.error().message();
    };
    EXPECT_EQ(error_of(build(c, "a.gguf"), 2560),
              "HTTP server error: vision projector output dim (32) does not match active LLM hidden_dim (2560); "
              "please pair matching model and mmproj files");
    {
        ProjectorConfig m = c;
        // Without the second layer the output width is mlp_width, so the message must name 48 and
        // not the projection_dim of 32.
        m.mlp_second = false;
        m.mlp_width = 48;
        EXPECT_EQ(error_of(build(m, "b.gguf"), 32),
                  "HTTP server error: vision projector output dim (48) does not match active LLM hidden_dim (32); "
                  "please pair matching model and mmproj files");
        // With mlp_width equal to the requested 32, the one-layer head is accepted; the grid of 4
        // gives 16 tokens.
        m.mlp_width = 32;
        auto p = VisionProjector::open(build(m, "b2.gguf"));
        auto r = p->encode_image(engine_, image, 32);
        ASSERT_TRUE(r.has_value()) << r.error().message();
        EXPECT_EQ(r->token_count, 16U);
    }
    {
        ProjectorConfig big = c;
        big.image_size = 129 * 2;
        big.patch_size = 2;  // grid 129
        EXPECT_EQ(error_of(build(big, "c.gguf"), 32), "invalid runtime configuration: invalid vision encoder dimensions in mmproj GGUF");
    }
    // Each call overwrites the same file, which works because error_of() is done with it before
    // the next statement builds another.
    auto without = [&](const std::string& tensor, const ProjectorConfig& cfg) {
        ProjectorBuilder b(5);
        b.tower(cfg);
        b.erase(tensor);
        return b.write(dir_.file("without.gguf"));
    };
    EXPECT_EQ(error_of(without("v.blk.0.ln1.weight", c), 32), "HTTP server error: mmproj missing tensor `v.blk.0.ln1.weight`");
    EXPECT_EQ(error_of(without("v.blk.0.ffn_down.weight", c), 32),
              "HTTP server error: mmproj missing tensor `v.blk.0.ffn_down.weight`");
    // A missing first head matrix is reported with a different wording from the block tensors, so
    // the exact text matters here.
    EXPECT_EQ(error_of(without("mm.0.weight", c), 32), "missing required global tensor: mm.0.weight");
    ProjectorConfig g = c;
    g.type = "gemma3";
    EXPECT_EQ(error_of(without("mm.input_projection.weight", g), 32),
              "HTTP server error: mmproj missing tensor `mm.input_projection.weight`");
}

TEST(VisionEncoderParts, ResizeAndSoftmax) {
    const RgbImage two{2, 2, {0, 0, 0, 255, 255, 255, 100, 100, 100, 50, 50, 50}};
    const RgbImage four = resize_bilinear(two, 4, 4);
    ASSERT_EQ(four.pixels.size(), 48U);
    // Reads the first channel alone, which is enough because the three channels of each source
    // pixel are equal.
    auto px = [&](uint64_t y, uint64_t x) { return four.pixels[(y * 4 + x) * 3]; };
    // The four output corners fall outside the source centres and are clamped, so they reproduce
    // the source corners exactly.
    EXPECT_EQ(px(0, 0), 0);
    EXPECT_EQ(px(0, 3), 255);
    EXPECT_EQ(px(3, 0), 100);
    EXPECT_EQ(px(3, 3), 50);
    // Between 0 and 255 at a quarter: 63.75 rounds to 64.
    EXPECT_EQ(px(0, 1), 64);
    // 1 x 2 to 1 x 1: the mean 127.5 rounds half away from zero.
    const RgbImage pair{2, 1, {127, 127, 127, 128, 128, 128}};
    EXPECT_EQ(resize_bilinear(pair, 1, 1).pixels, (std::vector<uint8_t>{128, 128, 128}));
    EXPECT_EQ(resize_bilinear(two, 2, 2).pixels, two.pixels);

    std::vector<float> v = {1.0F, 2.0F, 3.0F};
    softmax_in_place(v);
    EXPECT_NEAR(v[0] + v[1] + v[2], 1.0F, 1e-6);
    // Softmax keeps the ratio of two outputs at the exponential of their difference: exp(3 - 2) =
    // e.
    EXPECT_NEAR(v[2] / v[1], std::exp(1.0F), 1e-5);
    EXPECT_FLOAT_EQ(gelu_tanh(0.0F), 0.0F);
}

// The real projector of the shared folder against the naive encoder on two PNG images.
TEST(VisionEncoderShared, RealProjectorMatchesTheNaiveEncoder) {
    HALVOREN_SHARED_MODEL(path, "mmproj-tinygemma3.gguf");
    auto projector = VisionProjector::open(path);
    ASSERT_TRUE(projector.has_value()) << projector.error().message();
    ASSERT_EQ(projector->kind, ProjectorKind::Gemma3);
    // Filled from what the projector reports. The feed-forward width, the position table and the
    // optional norms are not set, as the reference finds them in the file.
    ProjectorConfig c;
    c.type = "gemma3";
    c.image_size = projector->image_size;
    c.patch_size = projector->patch_size;
    c.d = projector->embedding_length;
    c.heads = projector->head_count;
    c.blocks = projector->block_count;
    c.hidden = projector->projection_dim;
    c.scale = projector->scale_factor;
    c.eps = projector->layer_norm_eps;
    c.use_gelu = projector->use_gelu;
    c.mean.assign(projector->image_mean.begin(), projector->image_mean.end());
    c.stdev.assign(projector->image_std.begin(), projector->image_std.end());
    ComputeEngine engine(ComputeConfig{.threads = 2});
    // One square image and one wide one; the token count must not depend on the input size.
    for (auto [w, h] : {std::pair<uint32_t, uint32_t>{32, 32}, {300, 200}}) {
        SCOPED_TRACE(w);
        testing::PngSpec spec;
        spec.width = w;
        spec.height = h;
        const RgbImage pixels = random_image(w, h, w);
        for (uint32_t y = 0; y < h; ++y) {
            // Each PNG row starts with a filter byte, where 0 means the bytes are unfiltered. A
            // 32-pixel row thus takes 1 + 96 = 97 bytes.
            spec.raw.push_back(0);
            spec.raw.insert(spec.raw.end(), pixels.pixels.begin() + y * w * 3, pixels.pixels.begin() + (y + 1) * w * 3);
        }
        auto image = decode_image_bytes(testing::make_png(spec));
        ASSERT_TRUE(image.has_value()) << image.error().message();
        auto ours = projector->encode_image(engine, *image, c.hidden);
        ASSERT_TRUE(ours.has_value()) << ours.error().message();
        uint64_t tokens = 0;
        // The reference gets the decoded image, not the generated pixels, so the comparison
        // concerns the encoders and not the PNG decoding.
        const Vec ref = NaiveEncoder(path).encode(c, *image, tokens);
        EXPECT_EQ(ours->token_count, 16U);
        ASSERT_EQ(ours->token_count, tokens);
        ASSERT_EQ(ours->values.size(), ref.size());
        EXPECT_LT(relative_error(ours->values, ref), 1e-3);
    }
}

}  // namespace
}  // namespace halvoren
