/*
 * Checks reading projector tensors as f32, multiplying rows by a stored weight with vision_linear,
 * and adding a bias to each row. The fixture writes a small GGUF file, patches real data into it,
 * then opens it twice: as a VisionProjector, which knows where each tensor lies, and as a
 * GgufFileReader, which supplies the bytes. Products are compared with a plain double-precision
 * sum over the dequantised weight. The same comparison runs on a shared model file, and a table
 * covers add_row_bias alone.
 */
#include "engine/runtime/vision/vision_tensors.h"

#include <cstring>
#include <filesystem>
#include <map>
#include <random>

#include <gtest/gtest.h>

#include "engine/compute/kernels/quantize_q4_0.h"
#include "engine/compute/kernels/quantize_q8_0.h"
#include "tests/support/gguf_writer.h"
#include "tests/support/shared_models.h"
#include "tests/support/temp_dir.h"

namespace halvoren {
namespace {

using testing::GgufWriter;
namespace ggml_id = testing::ggml_id;

// 64 inputs make two whole blocks of 32 in both quantised formats. The three sizes differ from
// each other, so mixing up rows, inputs and outputs would show in the results.
constexpr uint64_t kIn = 64;
constexpr uint64_t kOut = 5;
constexpr uint64_t kRows = 3;

// The same seed gives the same values in every call of a run. The linear test relies on this to
// rebuild the fixture's weight matrix with seed 1.
std::vector<float> seeded(size_t n, uint32_t seed) {
    std::mt19937 gen(seed);
    std::uniform_real_distribution<float> dist(-1.0F, 1.0F);
    std::vector<float> v(n);
    for (float& x : v) x = dist(gen);
    return v;
}

std::vector<uint8_t> as_bytes(const std::vector<float>& v) {
    std::vector<uint8_t> out(v.size() * sizeof(float));
    std::memcpy(out.data(), v.data(), out.size());
    return out;
}

// Q8_0 packs 32 floats into 34 bytes: a two-byte scale and 32 one-byte values. The fixture's 320
// floats become 10 blocks, 340 bytes. The length must be a multiple of 32, as the division drops a
// remainder.
std::vector<uint8_t> q8_0(const std::vector<float>& v) {
    std::vector<uint8_t> out(v.size() / 32 * 34);
    EXPECT_TRUE(quantize_f32_to_q8_0(v, out));
    return out;
}

// Q4_0 packs 32 floats into 18 bytes, a two-byte scale and 16 bytes of four-bit values, so 320
// floats become 180 bytes.
std::vector<uint8_t> q4_0(const std::vector<float>& v) {
    std::vector<uint8_t> out(v.size() / 32 * 18);
    EXPECT_TRUE(quantize_f32_to_q4_0(v, out));
    return out;
}

// A Gemma3-typed projector file without its head weight, holding quantised weights and
// f32 biases with real data.
class VisionTensors : public ::testing::Test {
protected:
    // The order matters: write the file, parse it to learn the offsets, fill in the data, and only
    // then open the projector and the reader that the tests use. A fatal failure here keeps the
    // test body from running on a half-built fixture.
    void SetUp() override {
        const std::vector<float> w = seeded(kIn * kOut, 1);
        // The map is walked in name order, which puts `short.bias` behind `mm.0.weight` in the
        // file. The truncation test depends on that.
        const std::map<std::string, std::pair<uint32_t, std::vector<uint8_t>>> data = {
            {"v.patch_embd.weight", {ggml_id::kF32, as_bytes({1.0F, 2.0F, 3.0F, 4.0F})}},
            {"mm.0.weight", {ggml_id::kQ8_0, q8_0(w)}},
            {"mm.2.weight", {ggml_id::kQ4_0, q4_0(w)}},
            {"mm.0.bias", {ggml_id::kF32, as_bytes(bias_)}},
            {"short.bias", {ggml_id::kF32, as_bytes({1.0F, 1.0F, 1.0F})}},
        };
        GgufWriter g;
        g.kv_string("clip.projector_type", "Gemma3");
        g.kv_u32("clip.vision.embedding_length", 768);
        g.kv_u32("clip.vision.block_count", 1);
        for (const auto& [name, td] : data) {
            std::vector<uint64_t> dims = {4};
            // GGUF lists the fastest-moving dimension first, so {64, 5} means five rows of 64
            // inputs each.
            if (name.ends_with(".weight") && name != "v.patch_embd.weight") dims = {kIn, kOut};
            // Four bytes per float: the 20 bytes of `mm.0.bias` give length 5, the 12 bytes of
            // `short.bias` give 3.
            if (name.ends_with(".bias")) dims = {td.second.size() / 4};
            g.tensor(name, dims, td.first);
        }
        path_ = g.write(dir_.file("mmproj-test.gguf"));

        // The writer leaves tensor data zero; fill it in at the offsets the parser reports.
        auto model = GgufModel::open(path_);
        ASSERT_TRUE(model) << model.error().message();
        // Builds the same content again in memory. The offsets read from the written file are used
        // as indexes into these bytes, so both must have the same layout.
        std::vector<uint8_t> bytes = g.build().bytes;
        for (const auto& [name, td] : data) {
            const GgufTensorInfo* info = model->find_tensor(name);
            ASSERT_NE(info, nullptr);
            // Guards the copy below: a size that disagrees would leave part of the tensor unset or
            // run into its neighbour.
            ASSERT_EQ(info->byte_size, td.second.size()) << name;
            std::copy(td.second.begin(), td.second.end(), bytes.begin() + static_cast<ptrdiff_t>(info->abs_offset));
        }
        testing::write_file(path_, bytes);

        auto p = VisionProjector::open(path_);
        ASSERT_TRUE(p) << p.error().message();
        projector_ = std::move(*p);
        auto r = GgufFileReader::open_paths({path_}, ReadAccess::Random);
        ASSERT_TRUE(r) << r.error().message();
        // The reader needs a finished file, which does not exist when the fixture is constructed,
        // hence the optional that is filled here.
        reader_.emplace(std::move(*r));
    }

    // W × x by the dequantised weight, summed in double.
    std::vector<float> reference(const std::string& weight, const std::vector<float>& x, bool with_bias) {
        // Uses the same loader as the code under test, so quantisation error is on both sides and
        // the comparison measures the product alone. That the loaded values are right is checked
        // separately, against the seeded matrix.
        auto w = load_vision_tensor(*reader_, projector_, weight);
        EXPECT_TRUE(w);
        std::vector<float> out(kRows * kOut);
        for (uint64_t r = 0; r < kRows; ++r) {
            for (uint64_t o = 0; o < kOut; ++o) {
                double sum = 0.0;
                // The 64 inputs of one output lie together: output 2, input 3 is element 2 × 64 +
                // 3 = 131.
                for (uint64_t i = 0; i < kIn; ++i) sum += double((*w)[o * kIn + i]) * x[r * kIn + i];
                out[r * kOut + o] = static_cast<float>(sum) + (with_bias ? bias_[o] : 0.0F);
            }
        }
        return out;
    }

    testing::TempDir dir_;
    std::string path_;
    // One value per output, so the length must stay equal to kOut.
    std::vector<float> bias_{0.5F, -1.0F, 2.0F, 0.25F, -3.0F};
    VisionProjector projector_;
    std::optional<GgufFileReader> reader_;
    ComputeEngine engine_{ComputeConfig{.threads = 1}};
};

TEST_F(VisionTensors, LinearUsesStoredQuantisedWeightsAndOptionalBias) {
    // The weight holds real data: its f32 reading is the seeded matrix up to Q8_0 rounding.
    auto w = load_vision_tensor(*reader_, projector_, "mm.0.weight");
    ASSERT_TRUE(w) << w.error().message();
    const std::vector<float> seeded_w = seeded(kIn * kOut, 1);
    ASSERT_EQ(w->size(), seeded_w.size());
    // Values lie within -1 and 1, so a Q8_0 step is at most 1/127 and rounding is off by about
    // half of that. The tolerance is one full step.
    for (size_t i = 0; i < w->size(); ++i) ASSERT_NEAR((*w)[i], seeded_w[i], 1.0F / 127.0F) << i;

    const std::vector<float> x = seeded(kRows * kIn, 2);
    struct Case {
        const char* weight;
        std::optional<std::string_view> bias;
        // The expected outcome, not an argument: vision_linear must find out by itself whether the
        // named bias can be used.
        bool bias_added;
    };
    const Case cases[] = {
        {"mm.0.weight", "mm.0.bias", true},
        {"mm.2.weight", "mm.0.bias", true},
        {"mm.0.weight", std::nullopt, false},
        {"mm.2.weight", "mm.2.bias", false},    // absent bias: skipped
        {"mm.0.weight", "short.bias", false},  // shorter than the output: skipped
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.weight) + " + " + std::string(c.bias.value_or("none")));
        // Filled with 99 so that an output left unwritten, or added to instead of replaced, fails
        // the comparison.
        std::vector<float> out(kRows * kOut, 99.0F);
        auto r = vision_linear(engine_, *reader_, projector_, c.weight, c.bias, x, kRows, kIn, kOut, out);
        ASSERT_TRUE(r) << r.error().message();
        const std::vector<float> want = reference(c.weight, x, c.bias_added);
        for (size_t i = 0; i < out.size(); ++i) EXPECT_NEAR(out[i], want[i], 1e-4F) << i;
    }
}

TEST_F(VisionTensors, MissingTensors) {
    // The file names Gemma3 but lacks its head weight: open succeeded, the product fails.
    EXPECT_EQ(projector_.kind, ProjectorKind::Gemma3);
    const std::vector<float> x(kRows * kIn, 1.0F);
    std::vector<float> out(kRows * kOut);
    auto r = vision_linear(engine_, *reader_, projector_, "mm.input_projection.weight", std::nullopt, x, kRows, kIn,
                           kOut, out);
    ASSERT_FALSE(r);
    // A missing tensor is reported with kind Http, while a shape that does not fit gives Compute
    // and a failed read gives Stream.
    EXPECT_EQ(r.error().kind(), RuntimeError::Kind::Http);
    EXPECT_EQ(r.error().message(), "HTTP server error: mmproj missing tensor `mm.input_projection.weight`");

    auto t = load_vision_tensor(*reader_, projector_, "mm.soft_emb_norm.weight");
    ASSERT_FALSE(t);
    EXPECT_EQ(t.error().message(), "HTTP server error: mmproj missing tensor `mm.soft_emb_norm.weight`");

    // For the optional loader absence is no error: the call succeeds and the inner optional is
    // empty.
    auto opt = load_optional_vision_tensor(*reader_, projector_, "mm.soft_emb_norm.weight");
    ASSERT_TRUE(opt);
    EXPECT_FALSE(opt->has_value());
    auto present = load_optional_vision_tensor(*reader_, projector_, "mm.0.bias");
    ASSERT_TRUE(present && present->has_value());
    // Two dereferences, one for the expected and one for the optional. The values are f32 in the
    // file, so they must come back exactly.
    EXPECT_EQ(**present, bias_);
}

TEST_F(VisionTensors, ReadAndShapeFailures) {
    auto f = load_vision_tensor(*reader_, projector_, "v.patch_embd.weight");
    ASSERT_TRUE(f) << f.error().message();
    EXPECT_EQ(*f, (std::vector<float>{1.0F, 2.0F, 3.0F, 4.0F}));

    // Widths that disagree with the weight, or buffers of the wrong size, are refused.
    const std::vector<float> x(kRows * kIn, 1.0F);
    std::vector<float> out(kRows * kOut);
    // The input is cut to 3 × 32 values to match the stated width, so only the weight's own width
    // of 64 disagrees.
    auto narrow = vision_linear(engine_, *reader_, projector_, "mm.0.weight", std::nullopt,
                                std::span(x).first(kRows * 32), kRows, 32, kOut, out);
    ASSERT_FALSE(narrow);
    EXPECT_EQ(narrow.error().kind(), RuntimeError::Kind::Compute);
    // One float short, 14 where 3 × 5 = 15 are needed.
    std::vector<float> short_out(kRows * kOut - 1);
    auto small = vision_linear(engine_, *reader_, projector_, "mm.0.weight", std::nullopt, x, kRows, kIn, kOut,
                               short_out);
    ASSERT_FALSE(small);
    EXPECT_EQ(small.error().kind(), RuntimeError::Kind::Compute);

    // A file cut after open: the tensor's bytes are no longer there.
    std::filesystem::resize_file(path_, projector_.find_tensor("mm.0.weight")->abs_offset + 1);
    // Opening the cut file succeeds. projector_ was parsed before the cut and still gives the old
    // offsets, so the failure appears only when the data is read: one byte of `mm.0.weight` is
    // left.
    auto cut_reader = GgufFileReader::open_paths({path_}, ReadAccess::Random);
    ASSERT_TRUE(cut_reader);
    auto cut = vision_linear(engine_, *cut_reader, projector_, "mm.0.weight", std::nullopt, x, kRows, kIn, kOut, out);
    ASSERT_FALSE(cut);
    EXPECT_EQ(cut.error().kind(), RuntimeError::Kind::Stream);
    auto cut_f32 = load_vision_tensor(*cut_reader, projector_, "short.bias");  // stored after the cut
    ASSERT_FALSE(cut_f32);
    EXPECT_EQ(cut_f32.error().kind(), RuntimeError::Kind::Stream);
}

// A real projector: Q8_0 tower weights with f32 biases and an F16 head weight.
TEST(VisionTensorsShared, TinyGemma3) {
    HALVOREN_SHARED_MODEL(path, "mmproj-tinygemma3.gguf");
    auto p = VisionProjector::open(path);
    ASSERT_TRUE(p) << p.error().message();
    EXPECT_EQ(p->kind, ProjectorKind::Gemma3);
    EXPECT_EQ(p->image_size, 32U);
    EXPECT_EQ(p->patch_size, 2U);
    EXPECT_EQ(p->embedding_length, 128U);
    EXPECT_EQ(p->feed_forward_length, 512U);
    EXPECT_EQ(p->block_count, 4U);
    EXPECT_EQ(p->head_count, 4U);
    EXPECT_EQ(p->projection_dim, 128U);
    // The Gemma3 default is 4, so this 1 shows that a scale stated in the file is used.
    EXPECT_EQ(p->scale_factor, 1U);
    EXPECT_FLOAT_EQ(p->layer_norm_eps, 1e-6F);
    EXPECT_TRUE(p->use_gelu);
    EXPECT_EQ(p->image_mean, (std::array<float, 3>{0.5F, 0.5F, 0.5F}));
    EXPECT_EQ(p->image_std, (std::array<float, 3>{0.5F, 0.5F, 0.5F}));

    auto reader = GgufFileReader::open_paths({path}, ReadAccess::Random);
    ASSERT_TRUE(reader);
    // Two threads and no minimum amount of work, so that the small size of the product is no
    // reason to stay on one thread.
    ComputeEngine engine(ComputeConfig{.threads = 2, .min_parallel_work = 0});
    constexpr uint64_t kWidth = 128;
    constexpr uint64_t kTokens = 4;
    const std::vector<float> x = seeded(kTokens * kWidth, 3);
    for (const auto& [weight, bias] : {std::pair<std::string, std::string>{"v.blk.0.attn_q.weight", "v.blk.0.attn_q.bias"},
                                       {"mm.input_projection.weight", "mm.input_projection.bias"}}) {
        SCOPED_TRACE(weight);
        std::vector<float> out(kTokens * kWidth);
        auto r = vision_linear(engine, *reader, *p, weight, bias, x, kTokens, kWidth, kWidth, out);
        ASSERT_TRUE(r) << r.error().message();
        auto w = load_vision_tensor(*reader, *p, weight);
        auto b = load_optional_vision_tensor(*reader, *p, bias);
        ASSERT_TRUE(w && b);
        // Both weights are square, 128 × 128, which is why kWidth serves as input and output width
        // alike.
        ASSERT_EQ(w->size(), kWidth * kWidth);
        for (uint64_t t = 0; t < kTokens; ++t) {
            for (uint64_t o = 0; o < kWidth; ++o) {
                // The bias may be absent from the file, in which case the sum starts from zero.
                double sum = *b ? (**b)[o] : 0.0;
                for (uint64_t i = 0; i < kWidth; ++i) sum += double((*w)[o * kWidth + i]) * x[t * kWidth + i];
                ASSERT_NEAR(out[t * kWidth + o], sum, 1e-3) << t << "," << o;
            }
        }
    }
}

TEST(AddRowBias, Table) {
    struct Case {
        const char* name;
        std::vector<float> matrix;
        uint64_t rows, width;
        std::vector<float> bias;
        std::vector<float> want;
    };
    // In the first case the second row 4, 5, 6 becomes 14, 25, 36, the same bias again. In the
    // last case two rows of two are claimed but only three values exist: row 0 becomes 2, 3 and
    // the incomplete row keeps its 3.
    const std::vector<Case> cases = {
        {"two rows", {1, 2, 3, 4, 5, 6}, 2, 3, {10, 20, 30}, {11, 22, 33, 14, 25, 36}},
        {"longer bias uses its start", {1, 2}, 1, 2, {1, 1, 7}, {2, 3}},
        {"no rows", {1, 2}, 0, 2, {1, 1}, {1, 2}},
        {"width 0", {1, 2}, 1, 0, {1, 1}, {1, 2}},
        {"bias shorter than the width", {1, 2}, 1, 2, {1}, {1, 2}},
        {"rows past the matrix are left alone", {1, 2, 3}, 2, 2, {1, 1}, {2, 3, 3}},
    };
    // Taken by copy because add_row_bias changes the matrix in place and the table is const.
    for (Case c : cases) {
        SCOPED_TRACE(c.name);
        add_row_bias(c.matrix, c.rows, c.width, c.bias);
        EXPECT_EQ(c.matrix, c.want);
    }
}

}  // namespace
}  // namespace halvoren
