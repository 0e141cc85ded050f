/*
 * Checks how VisionProjector::open turns the metadata and tensor names of a GGUF file into a
 * projector description, and which error it gives when it refuses. Each table case edits a
 * ProjectorFile that would open as it stands, writes it to its own temp directory and opens it.
 * The outcome is compared with an exact error text, or with the path and, where a case has one, a
 * check of the fields. Values travel as closures that write one typed key, so a case can store a
 * key under an unexpected GGUF type. A second test covers failures that come from GgufModel
 * itself.
 */
#include "engine/runtime/vision/vision_projector.h"

#include <functional>
#include <map>

#include <gtest/gtest.h>

#include "tests/support/gguf_writer.h"
#include "tests/support/temp_dir.h"

namespace halvoren {
namespace {

using testing::GgufWriter;
namespace ggml_id = testing::ggml_id;

using Kv = std::function<void(GgufWriter&, const std::string&)>;

// These helpers bind a value to its GGUF type and leave the key open until the file is written.
// The type is part of what is tested: a width of 768 is accepted as u32 or i64 but not as f32.
Kv u32(uint32_t v) { return [v](GgufWriter& w, const std::string& k) { w.kv_u32(k, v); }; }
Kv i32(int32_t v) { return [v](GgufWriter& w, const std::string& k) { w.kv_i32(k, v); }; }
Kv i8(int8_t v) { return [v](GgufWriter& w, const std::string& k) { w.kv_i8(k, v); }; }
Kv u16(uint16_t v) { return [v](GgufWriter& w, const std::string& k) { w.kv_u16(k, v); }; }
Kv i64(int64_t v) { return [v](GgufWriter& w, const std::string& k) { w.kv_i64(k, v); }; }
Kv u64(uint64_t v) { return [v](GgufWriter& w, const std::string& k) { w.kv_u64(k, v); }; }
Kv f32(float v) { return [v](GgufWriter& w, const std::string& k) { w.kv_f32(k, v); }; }
Kv f64(double v) { return [v](GgufWriter& w, const std::string& k) { w.kv_f64(k, v); }; }
Kv flag(bool v) { return [v](GgufWriter& w, const std::string& k) { w.kv_bool(k, v); }; }
Kv text(std::string v) { return [v](GgufWriter& w, const std::string& k) { w.kv_string(k, v); }; }
Kv f32s(std::vector<float> v) { return [v](GgufWriter& w, const std::string& k) { w.kv_f32_array(k, v); }; }
Kv f64s(std::vector<double> v) { return [v](GgufWriter& w, const std::string& k) { w.kv_f64_array(k, v); }; }

// The smallest file that opens: the patch embedding, a width of 768 (a multiple of the
// default 12 heads) and a block count. Cases replace or drop keys and tensors.
struct ProjectorFile {
    // The map holds one writer per key, so setting a key that is already here replaces its value
    // instead of writing the key twice.
    std::map<std::string, Kv> keys{{"clip.vision.embedding_length", u32(768)}, {"clip.vision.block_count", u32(2)}};
    std::vector<std::string> tensors{"v.patch_embd.weight"};
    // Also the expected projector name when `general.name` is absent or not a string, which is why
    // a case may change it.
    std::string file_name = "proj.gguf";

    // Writes the keys in map order and then the tensors. Each tensor gets the same shape of four
    // f32 values, since the cases vary the tensor names and not the shapes.
    std::string write(const testing::TempDir& dir) const {
        GgufWriter w;
        for (const auto& [key, kv] : keys) kv(w, key);
        for (const auto& t : tensors) w.tensor(t, {4}, ggml_id::kF32);
        return w.write(dir.file(file_name));
    }
};

// The texts are compared whole, prefix included. This one also stands for a file that has the
// patch embedding but whose encoder flag is false.
constexpr const char* kNoEncoder =
    "invalid runtime configuration: mmproj GGUF does not contain a supported vision encoder (`v.patch_embd.weight`)";
constexpr const char* kNoWidth = "invalid runtime configuration: mmproj missing `clip.vision.embedding_length`";
constexpr const char* kNoBlocks = "invalid runtime configuration: mmproj missing `clip.vision.block_count`";
// One text covers several faults: no heads, a width that the heads do not divide, a patch size of
// 0 and a patch larger than the image. A case that expects it should therefore break just one of
// these rules.
constexpr const char* kBadDims = "invalid runtime configuration: invalid vision encoder dimensions in mmproj GGUF";

using Check = std::function<void(const VisionProjector&)>;

// An empty `check` with a null `error` asks only that open succeeds and keeps the path. When
// `error` is set, `check` is not called.
struct Case {
    const char* name;
    std::function<void(ProjectorFile&)> edit;
    const char* error;  // null: open succeeds and `check` runs
    Check check;
};

// Assigning through operator[] adds the key or replaces the one already there, so the same call
// serves for both.
void set(ProjectorFile& f, const std::string& key, Kv kv) { f.keys[key] = std::move(kv); }

// Kind and scale are checked together because the default scale follows the kind: 4 for Gemma3, 1
// for Idefics3 and Mlp. The closure captures both by value, as it runs long after this call has
// returned.
Check kind_is(ProjectorKind kind, uint32_t scale) {
    return [=](const VisionProjector& p) {
        EXPECT_EQ(p.kind, kind);
        EXPECT_EQ(p.scale_factor, scale);
    };
}

TEST(VisionProjectorOpen, Table) {
    // Cases with two faults at once pin the order of the checks: encoder first, then width, then
    // block count, then dimensions. Changing that order in open changes which message a broken
    // file gives.
    const std::vector<Case> cases = {
        {"defaults without the encoder flag", [](ProjectorFile&) {}, nullptr,
         [](const VisionProjector& p) {
             EXPECT_EQ(p.kind, ProjectorKind::Mlp);
             EXPECT_EQ(p.image_size, 384U);
             EXPECT_EQ(p.patch_size, 14U);
             EXPECT_EQ(p.embedding_length, 768U);
             // Not in the file: the default is four times the width, 4 × 768 = 3072.
             EXPECT_EQ(p.feed_forward_length, 3072U);
             EXPECT_EQ(p.block_count, 2U);
             EXPECT_EQ(p.head_count, 12U);
             // Without its own key the projection width falls back to the embedding width.
             EXPECT_EQ(p.projection_dim, 768U);
             EXPECT_EQ(p.scale_factor, 1U);
             EXPECT_EQ(p.layer_norm_eps, 1e-6F);
             EXPECT_EQ(p.image_mean, (std::array<float, 3>{0.5F, 0.5F, 0.5F}));
             EXPECT_EQ(p.image_std, (std::array<float, 3>{0.5F, 0.5F, 0.5F}));
             EXPECT_TRUE(p.use_gelu);
             // With no `general.name`, the last part of the path serves as the name, without the
             // temp directory.
             EXPECT_EQ(p.name, "proj.gguf");
         }},
        {"encoder flag true", [](ProjectorFile& f) { set(f, "clip.has_vision_encoder", flag(true)); }, nullptr, {}},
        {"encoder flag false", [](ProjectorFile& f) { set(f, "clip.has_vision_encoder", flag(false)); }, kNoEncoder,
         {}},
        {"encoder flag not a bool is ignored", [](ProjectorFile& f) { set(f, "clip.has_vision_encoder", u32(0)); },
         nullptr, {}},
        {"no tensors", [](ProjectorFile& f) { f.tensors.clear(); }, kNoEncoder, {}},
        {"no patch embedding", [](ProjectorFile& f) { f.tensors = {"v.blk.0.attn_q.weight"}; }, kNoEncoder, {}},
        {"encoder checked before the width",
         [](ProjectorFile& f) {
             // The width is removed as well, so the file has two faults and the encoder message
             // must win.
             f.tensors.clear();
             f.keys.erase("clip.vision.embedding_length");
         },
         kNoEncoder, {}},

        {"type gemma3 in capitals, no head tensor",
         [](ProjectorFile& f) { set(f, "clip.projector_type", text("GEMMA3")); }, nullptr,
         kind_is(ProjectorKind::Gemma3, 4)},
        {"type with words around idefics3",
         [](ProjectorFile& f) { set(f, "clip.projector_type", text("SmolVLM-Idefics3_connector")); }, nullptr,
         kind_is(ProjectorKind::Idefics3, 1)},
        {"foreign type with the fc tensor",
         [](ProjectorFile& f) {
             set(f, "clip.projector_type", text("ldp"));
             // "ldp" names none of the known kinds, so the choice falls to the tensor names, and
             // the fc weight means Idefics3.
             f.tensors.push_back("mm.model.fc.weight");
         },
         nullptr, kind_is(ProjectorKind::Idefics3, 1)},
        {"both head tensors pick gemma3",
         [](ProjectorFile& f) {
             // The fc weight goes in first, so a search that settled on the first head tensor it
             // met would answer Idefics3 and fail here.
             f.tensors.push_back("mm.model.fc.weight");
             f.tensors.push_back("mm.input_projection.weight");
         },
         nullptr, kind_is(ProjectorKind::Gemma3, 4)},
        {"idefics3 type loses to the gemma3 tensor",
         [](ProjectorFile& f) {
             set(f, "clip.projector_type", text("idefics3"));
             // The tensor outweighs the type string, and the default scale follows the kind
             // finally chosen: 4, not the 1 of Idefics3.
             f.tensors.push_back("mm.input_projection.weight");
         },
         nullptr, kind_is(ProjectorKind::Gemma3, 4)},
        {"type not a string counts as mlp", [](ProjectorFile& f) { set(f, "clip.projector_type", u32(3)); }, nullptr,
         kind_is(ProjectorKind::Mlp, 1)},
        {"scale factor 0 kept",
         [](ProjectorFile& f) {
             set(f, "clip.projector_type", text("gemma3"));
             set(f, "clip.vision.projector.scale_factor", u32(0));
         },
         nullptr, kind_is(ProjectorKind::Gemma3, 0)},
        {"negative scale factor takes the default",
         [](ProjectorFile& f) {
             set(f, "clip.projector_type", text("gemma3"));
             set(f, "clip.vision.projector.scale_factor", i8(-1));
         },
         nullptr, kind_is(ProjectorKind::Gemma3, 4)},
        {"scale factor as u16", [](ProjectorFile& f) { set(f, "clip.vision.projector.scale_factor", u16(3)); },
         nullptr, kind_is(ProjectorKind::Mlp, 3)},

        {"width as f32", [](ProjectorFile& f) { set(f, "clip.vision.embedding_length", f32(768.0F)); }, kNoWidth, {}},
        {"width as i64 768", [](ProjectorFile& f) { set(f, "clip.vision.embedding_length", i64(768)); }, nullptr,
         [](const VisionProjector& p) { EXPECT_EQ(p.embedding_length, 768U); }},
        {"width negative", [](ProjectorFile& f) { set(f, "clip.vision.embedding_length", i32(-768)); }, kNoWidth, {}},
        {"width 2^32", [](ProjectorFile& f) { set(f, "clip.vision.embedding_length", u64(1ULL << 32)); }, kNoWidth,
         {}},
        {"width absent, block count absent too",
         [](ProjectorFile& f) {
             // Both required keys are gone, and the error must name the width.
             f.keys.erase("clip.vision.embedding_length");
             f.keys.erase("clip.vision.block_count");
         },
         kNoWidth, {}},
        {"block count absent", [](ProjectorFile& f) { f.keys.erase("clip.vision.block_count"); }, kNoBlocks, {}},
        {"block count as bool", [](ProjectorFile& f) { set(f, "clip.vision.block_count", flag(true)); }, kNoBlocks, {}},
        {"block count checked before the dimensions",
         [](ProjectorFile& f) {
             // A head count of 0 alone would give kBadDims. With the block count missing too, that
             // is reported first.
             f.keys.erase("clip.vision.block_count");
             set(f, "clip.vision.attention.head_count", u32(0));
         },
         kNoBlocks, {}},
        {"feed-forward default wraps at 32 bits",
         [](ProjectorFile& f) {
             set(f, "clip.vision.embedding_length", u32(1U << 30));
             set(f, "clip.vision.attention.head_count", u32(1));
         },
         nullptr,
         [](const VisionProjector& p) {
             // 4 × 2^30 is 2^32, which is 0 in 32 bits, and open still succeeds. The single head
             // keeps the width divisible, so the dimension check does not stop the case earlier.
             // The projection width copies 2^30 without multiplying and so does not wrap.
             EXPECT_EQ(p.feed_forward_length, 0U);
             EXPECT_EQ(p.projection_dim, 1U << 30);
         }},
        {"stated widths",
         [](ProjectorFile& f) {
             set(f, "clip.vision.feed_forward_length", u32(1000));
             set(f, "clip.vision.projection_dim", i32(2048));
             set(f, "clip.vision.image_size", u16(224));
             set(f, "clip.vision.patch_size", u64(16));
         },
         nullptr,
         [](const VisionProjector& p) {
             // Stated values replace the derived ones: 1000 instead of 3072, and 2048 instead of
             // 768. The four keys are stored as u32, i32, u16 and u64, so the case also shows that
             // these integer types are all read.
             EXPECT_EQ(p.feed_forward_length, 1000U);
             EXPECT_EQ(p.projection_dim, 2048U);
             EXPECT_EQ(p.image_size, 224U);
             EXPECT_EQ(p.patch_size, 16U);
         }},

        {"head count 0", [](ProjectorFile& f) { set(f, "clip.vision.attention.head_count", u32(0)); }, kBadDims, {}},
        {"1000 wide over 16 heads",
         [](ProjectorFile& f) {
             set(f, "clip.vision.embedding_length", u32(1000));
             set(f, "clip.vision.attention.head_count", u32(16));
         },
         kBadDims, {}},
        {"patch size 0", [](ProjectorFile& f) { set(f, "clip.vision.patch_size", u32(0)); }, kBadDims, {}},
        {"patch larger than the image",
         [](ProjectorFile& f) {
             set(f, "clip.vision.image_size", u32(28));
             set(f, "clip.vision.patch_size", u32(29));
         },
         kBadDims, {}},
        {"patch equal to the image",
         [](ProjectorFile& f) {
             set(f, "clip.vision.image_size", u32(28));
             set(f, "clip.vision.patch_size", u32(28));
         },
         nullptr, {}},

        {"mean of two values",
         [](ProjectorFile& f) { set(f, "clip.vision.image_mean", f32s({0.1F, 0.2F})); }, nullptr,
         [](const VisionProjector& p) { EXPECT_EQ(p.image_mean, (std::array<float, 3>{0.5F, 0.5F, 0.5F})); }},
        {"f64 mean of four, f32 std of three",
         [](ProjectorFile& f) {
             set(f, "clip.vision.image_mean", f64s({0.48, 0.46, 0.41, 9.0}));
             set(f, "clip.vision.image_std", f32s({0.27F, 0.26F, 0.28F}));
         },
         nullptr,
         [](const VisionProjector& p) {
             // Only the first three of the four values count, so 9.0 is dropped. The mean is
             // stored as f64 and narrowed to float, which is why it compares equal to float
             // literals, while the std is stored as f32.
             EXPECT_EQ(p.image_mean, (std::array<float, 3>{0.48F, 0.46F, 0.41F}));
             EXPECT_EQ(p.image_std, (std::array<float, 3>{0.27F, 0.26F, 0.28F}));
         }},
        {"mean longer than the inline limit is read from the file",
         [](ProjectorFile& f) {
             // The filler 9.0 differs from the three leading values, so reading from a wrong
             // offset in the array would show in the result.
             std::vector<float> long_mean(5000, 9.0F);
             long_mean[0] = 0.1F;
             long_mean[1] = 0.2F;
             long_mean[2] = 0.3F;
             set(f, "clip.vision.image_mean", f32s(long_mean));
         },
         nullptr,
         [](const VisionProjector& p) {
             EXPECT_EQ(p.image_mean, (std::array<float, 3>{0.1F, 0.2F, 0.3F}));
             // The std key is absent here, so it keeps its default although the mean was read: the
             // two are settled separately.
             EXPECT_EQ(p.image_std, (std::array<float, 3>{0.5F, 0.5F, 0.5F}));
         }},
        {"mean not an array", [](ProjectorFile& f) { set(f, "clip.vision.image_mean", f32(0.1F)); }, nullptr,
         [](const VisionProjector& p) { EXPECT_EQ(p.image_mean, (std::array<float, 3>{0.5F, 0.5F, 0.5F})); }},

        {"epsilon f64 1e-5",
         [](ProjectorFile& f) { set(f, "clip.vision.attention.layer_norm_epsilon", f64(1e-5)); }, nullptr,
         [](const VisionProjector& p) { EXPECT_EQ(p.layer_norm_eps, 1e-5F); }},
        {"epsilon f32 as stored",
         [](ProjectorFile& f) { set(f, "clip.vision.attention.layer_norm_epsilon", f32(3e-6F)); }, nullptr,
         [](const VisionProjector& p) { EXPECT_EQ(p.layer_norm_eps, 3e-6F); }},
        {"epsilon integer ignored",
         [](ProjectorFile& f) { set(f, "clip.vision.attention.layer_norm_epsilon", u32(1)); }, nullptr,
         [](const VisionProjector& p) { EXPECT_EQ(p.layer_norm_eps, 1e-6F); }},
        {"gelu false", [](ProjectorFile& f) { set(f, "clip.use_gelu", flag(false)); }, nullptr,
         [](const VisionProjector& p) { EXPECT_FALSE(p.use_gelu); }},
        {"gelu as integer 0 ignored", [](ProjectorFile& f) { set(f, "clip.use_gelu", u32(0)); }, nullptr,
         [](const VisionProjector& p) { EXPECT_TRUE(p.use_gelu); }},

        {"general.name used", [](ProjectorFile& f) { set(f, "general.name", text("SigLIP tower")); }, nullptr,
         [](const VisionProjector& p) { EXPECT_EQ(p.name, "SigLIP tower"); }},
        {"general.name not a string falls back to the file name",
         [](ProjectorFile& f) { set(f, "general.name", u32(7)); }, nullptr,
         [](const VisionProjector& p) { EXPECT_EQ(p.name, "proj.gguf"); }},
        {"file name not UTF-8", [](ProjectorFile& f) { f.file_name = "mm\xff.gguf"; }, nullptr,
         [](const VisionProjector& p) { EXPECT_EQ(p.name, "mmproj.gguf"); }},
    };

    // Each case gets a fresh directory and a fresh ProjectorFile, so one case's edits cannot reach
    // the next.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        testing::TempDir dir;
        ProjectorFile file;
        c.edit(file);
        const std::string path = file.write(dir);
        auto p = VisionProjector::open(path);
        if (c.error != nullptr) {
            // Must be fatal: error() may only be called when there is no value, and the lines
            // below call it.
            ASSERT_FALSE(p);
            EXPECT_EQ(p.error().kind(), RuntimeError::Kind::InvalidConfig);
            EXPECT_EQ(p.error().message(), c.error);
            continue;
        }
        ASSERT_TRUE(p) << p.error().message();
        EXPECT_EQ(p->path, path);
        // Calling an empty std::function throws, so cases given `{}` have to be skipped here.
        if (c.check) c.check(*p);
    }
}

// The expected text is taken from GgufModel::open on the same path instead of being written out,
// so a change of wording there does not break this test.
TEST(VisionProjectorOpen, FileErrorsPassThroughUnchanged) {
    testing::TempDir dir;
    // The first path is never created, so opening it fails. The second is written below and fails
    // on its content.
    for (const std::string& path : {dir.file("absent.gguf"), dir.file("not-gguf.gguf")}) {
        SCOPED_TRACE(path);
        // Eight bytes that do not begin with the GGUF magic.
        if (path.ends_with("not-gguf.gguf")) testing::write_file(path, {'n', 'o', 'p', 'e', 0, 0, 0, 0});
        auto want = GgufModel::open(path);
        ASSERT_FALSE(want);
        auto p = VisionProjector::open(path);
        ASSERT_FALSE(p);
        // Core, unlike the InvalidConfig of the table: the failure comes from the reader below and
        // is not relabelled as a projector problem.
        EXPECT_EQ(p.error().kind(), RuntimeError::Kind::Core);
        // Wrapping the reader's error in a RuntimeError must give the same text, so nothing about
        // vision may be added on the way.
        EXPECT_EQ(p.error().message(), RuntimeError(want.error()).message());
    }
}

}  // namespace
}  // namespace halvoren
