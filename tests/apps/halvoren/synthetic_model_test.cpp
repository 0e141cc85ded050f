#include "apps/halvoren/synthetic_model.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <cmath>
#include <optional>
#include <string>
#include <vector>

#include "engine/compute/kernels/dequantize.h"
#include "engine/core/gguf_model.h"
#include "engine/core/model_layout.h"
#include "platform/directory.h"
#include "platform/file_ops.h"
#include "tests/support/temp_dir.h"

namespace halvoren {
namespace {

// Points TMPDIR somewhere for one test and puts the old value back.
class ScopedTmpdir {
public:
    explicit ScopedTmpdir(const std::string& dir) : old_(platform::environment_variable("TMPDIR")) {
        ::setenv("TMPDIR", dir.c_str(), 1);
    }
    ~ScopedTmpdir() {
        if (old_) {
            ::setenv("TMPDIR", old_->c_str(), 1);
        } else {
            ::unsetenv("TMPDIR");
        }
    }

private:
    std::optional<std::string> old_;
};

struct Variant {
    const char* kind;
    bool moe;
    uint64_t file_bytes;
    uint64_t data_start;
    uint64_t tensors;
    uint64_t metadata;
};

constexpr Variant kVariants[] = {
    {"dense", false, 1'478'688, 2'592, 38, 8},
    {"moe", true, 4'149'760, 3'072, 42, 10},
};

TEST(SyntheticModel, WritesTheExactFileAndReadsBack) {
    testing::TempDir tmp;
    ScopedTmpdir scoped(tmp.path());
    for (const Variant& v : kVariants) {
        SCOPED_TRACE(v.kind);
        auto path = write_synthetic_model(v.kind);
        ASSERT_TRUE(path.has_value()) << path.error().message();
        EXPECT_EQ(path->substr(path->rfind('/') + 1), synthetic_model_file_name(v.kind, platform::current_process_id()));
        // The file sits in its own private folder under TMPDIR.
        const std::string folder = path->substr(0, path->rfind('/'));
        EXPECT_EQ(folder.substr(0, tmp.path().size() + 1), tmp.path() + "/");
        struct stat st {};
        ASSERT_EQ(::stat(folder.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0700u);

        auto model = GgufModel::open(*path);
        ASSERT_TRUE(model.has_value()) << model.error().message();
        EXPECT_EQ(model->file_size, v.file_bytes);
        EXPECT_EQ(model->version, 3u);
        EXPECT_EQ(model->alignment, 32u);
        EXPECT_EQ(model->tensor_data_offset, v.data_start);
        EXPECT_EQ(model->tensor_count, v.tensors);
        EXPECT_EQ(model->metadata_kv_count, v.metadata);
        for (const auto& [key, value] : model->metadata) EXPECT_NE(key.rfind("tokenizer.", 0), 0u) << key;
        ASSERT_NE(model->find_string("general.name"), nullptr);
        EXPECT_EQ(*model->find_string("general.name"), v.moe ? "Halvoren-Bench-MoE-4x256" : "Halvoren-Bench-Dense-256");
        EXPECT_EQ(model->find_u32("llama.expert_count").has_value(), v.moe);
        EXPECT_EQ(model->tensors[0].offset, 0u);
        EXPECT_EQ(model->tensors[1].offset, 8'704u);
        EXPECT_EQ(model->tensors.front().name, "token_embd.weight");
        EXPECT_EQ(model->tensors.back().name, "output_norm.weight");
        EXPECT_EQ(model->find_tensor("output.weight"), nullptr);
        const GgufTensorInfo& last = model->tensors.back();
        EXPECT_EQ(last.abs_offset + last.byte_size, v.file_bytes);  // nothing after the last payload

        const ModelLayout layout = ModelLayout::from_gguf(*model);
        EXPECT_EQ(layout.layers.size(), 4u);
        EXPECT_EQ(layout.meta.expert_count, v.moe ? std::optional<uint32_t>(4) : std::nullopt);
        if (v.moe) {
            const GgufTensorInfo* gate = model->find_tensor("blk.0.ffn_gate_exps.weight");
            ASSERT_NE(gate, nullptr);
            EXPECT_EQ(gate->byte_size, 294'912u);
            EXPECT_EQ(gate->dims[2], 4u);
        }

        ASSERT_TRUE(remove_synthetic_model(*path).has_value());
        EXPECT_FALSE(platform::file_status(folder).has_value());
    }
}

TEST(SyntheticModel, SameBytesEveryTimeAndKindWords) {
    EXPECT_EQ(build_synthetic_model("dense"), build_synthetic_model("dense"));
    // Only the exact word "moe" selects the expert variant; the word still names the file.
    EXPECT_EQ(build_synthetic_model("small"), build_synthetic_model("dense"));
    EXPECT_EQ(build_synthetic_model("").size(), 1'478'688u);
    EXPECT_EQ(build_synthetic_model("MoE").size(), 1'478'688u);
    EXPECT_EQ(build_synthetic_model("moe").size(), 4'149'760u);
    EXPECT_EQ(synthetic_model_file_name("small", 4242), "halvoren_bench_synthetic_small_4242.gguf");
    EXPECT_EQ(synthetic_model_file_name("dense", 4242), "halvoren_bench_synthetic_dense_4242.gguf");
}

// The stored weights are the formula's values within the format's rounding.
TEST(SyntheticModel, WeightsFollowTheirFormulas) {
    const std::vector<uint8_t> q8 = write_synthetic_q8_0_rows(3, 0.1f);
    ASSERT_EQ(q8.size(), 3u * 272);
    std::vector<float> row(256);
    ASSERT_TRUE(dequantize_row(std::span(q8).subspan(2 * 272, 272), GgmlType::Q8_0, row).has_value());
    for (size_t j = 0; j < 256; ++j) {
        const float want = 0.25f * std::sin(static_cast<float>(19 * 2 + 7 * j) * 0.05f + 0.1f);
        EXPECT_NEAR(row[j], want, 0.25f / 127.0f) << j;
    }

    const std::vector<uint8_t> q4 = write_synthetic_q4_0_rows(2, 512, 0.5f);
    ASSERT_EQ(q4.size(), 2u * 512 / 32 * 18);
    std::vector<float> row4(512);
    ASSERT_TRUE(dequantize_row(std::span(q4).subspan(512 / 32 * 18), GgmlType::Q4_0, row4).has_value());
    for (size_t j = 0; j < 512; ++j) {
        const float want = 0.25f * std::cos(static_cast<float>(13 + 5 * j) * 0.04f + 0.5f);
        EXPECT_NEAR(row4[j], want, 0.25f / 8.0f + 1e-3f) << j;
    }
}

TEST(SyntheticModel, MetadataEntryEncodings) {
    std::vector<uint8_t> b;
    write_gguf_kv_u32(b, "k", 0x01020304);
    write_gguf_kv_string(b, "ab", "xyz");
    const std::vector<uint8_t> want = {1, 0, 0, 0, 0, 0, 0, 0, 'k', 4, 0, 0, 0, 4, 3, 2, 1,
                                       2, 0, 0, 0, 0, 0, 0, 0, 'a', 'b', 8, 0, 0, 0,
                                       3, 0, 0, 0, 0, 0, 0, 0, 'x', 'y', 'z'};
    EXPECT_EQ(b, want);
}

TEST(SyntheticModel, WriteFailureIsAnIoError) {
    testing::TempDir tmp;
    ScopedTmpdir scoped(tmp.file("missing"));
    auto path = write_synthetic_model("dense");
    ASSERT_FALSE(path.has_value());
    EXPECT_EQ(path.error().kind(), RuntimeError::Kind::Io);
    EXPECT_EQ(path.error().message().rfind("I/O error: ", 0), 0u);
}

}  // namespace
}  // namespace halvoren
