/*
 * Checks how tensor names and metadata are turned into a description of a model's layers. The
 * first tests feed names straight to the role and layer-number functions. The fixture tests then
 * write small GGUF files, open them and compare the grouping, byte totals and metadata with values
 * worked out by hand. The last two do the same with real model files, where the expected figures
 * are properties of those files and change only if the files do.
 */
#include "engine/core/model_layout.h"

#include <gtest/gtest.h>

#include "tests/support/gguf_writer.h"
#include "tests/support/shared_models.h"
#include "tests/support/temp_dir.h"

namespace halvoren {
namespace {

using testing::GgufWriter;
namespace gt = testing::ggml_id;

TEST(TensorRole, Classification) {
    using R = TensorRole;
    // Names must match exactly, including case, after at most one trailing ".weight" or ".bias" is
    // dropped; that is why a doubled suffix ends up as Other. A single number after ffn_up or
    // ffn_down marks one expert's tensor, but an empty or second number does not. The "shexp"
    // names count as shared expert even for the gate input, which otherwise has a role of its own.
    const std::pair<const char*, R> cases[] = {
        {"attn_norm.weight", R::AttnNorm},
        {"attn_q.weight", R::AttnQ},
        {"attn_q.bias", R::AttnQ},
        {"attn_k", R::AttnK},
        {"attn_v.weight", R::AttnV},
        {"attn_qkv.weight", R::AttnQkv},
        {"attn_q_norm.weight", R::AttnQNorm},
        {"attn_k_norm.weight", R::AttnKNorm},
        {"attn_output.weight", R::AttnOutput},
        {"attn_post_norm.weight", R::AttnPostNorm},
        {"ffn_norm.weight", R::FfnNorm},
        {"post_attention_norm.weight", R::FfnNorm},
        {"ffn_post_norm.weight", R::FfnPostNorm},
        {"post_ffw_norm.weight", R::FfnPostNorm},
        {"ffn_gate.weight", R::FfnGate},
        {"ffn_up.weight", R::FfnUp},
        {"ffn_down.weight", R::FfnDown},
        {"ffn_gate_inp.weight", R::FfnGateInp},
        {"ffn_gate_exps.weight", R::FfnExpert},
        {"ffn_up_shexp.weight", R::FfnSharedExpert},
        {"ffn_gate_inp_shexp.weight", R::FfnSharedExpert},
        {"ffn_down.12.weight", R::FfnExpert},
        {"ffn_up.3", R::FfnExpert},
        {"ffn_down.1.2", R::Other},
        {"ffn_down.", R::Other},
        {"rope_freqs.weight", R::Other},
        {"ATTN_Q.weight", R::Other},
        {"attn_q.weight.weight", R::Other},
    };
    for (const auto& [name, role] : cases) EXPECT_EQ(classify_tensor_role(name), role) << name;
    EXPECT_EQ(fmt::format("{}", TensorRole::FfnSharedExpert), "FfnSharedExpert");
}

TEST(ModelLayout, LayerNumbers) {
    // The number must fit in 32 bits: 4294967295 is accepted and 4294967296 is not. Leading zeros
    // and a plus sign are tolerated, a minus sign is not. "blk.5" has nothing after the number, so
    // it is no layer tensor.
    const std::pair<const char*, std::optional<uint32_t>> cases[] = {
        {"blk.0.attn_q.weight", 0u},          {"blk.01.ffn_up.weight", 1u},
        {"blk.+7.ffn_up.weight", 7u},         {"blk.4294967295.x", 4294967295u},
        {"blk.4294967296.x", std::nullopt},   {"blk.x.ffn_up.weight", std::nullopt},
        {"blk.5", std::nullopt},              {"blk.-1.attn_q.weight", std::nullopt},
        {"blk..attn_q.weight", std::nullopt}, {"token_embd.weight", std::nullopt},
    };
    for (const auto& [name, want] : cases) {
        auto got = split_layer_tensor_name(name);
        // This has to be fatal, because the number is read from both optionals only on the
        // assumption that they agree.
        ASSERT_EQ(got.has_value(), want.has_value()) << name;
        if (got) {
            EXPECT_EQ(got->first, *want) << name;
        }
    }
}

class LayoutFixture : public ::testing::Test {
protected:
    GgufModel open(const GgufWriter& w) {
        // Each call reuses the name m.gguf and replaces the previous file, so a test should be
        // done with one model before opening the next.
        auto m = GgufModel::open(w.write(dir_.file("m.gguf")));
        EXPECT_TRUE(m) << m.error().message();
        return std::move(*m);
    }
    testing::TempDir dir_;
};

TEST_F(LayoutFixture, GroupsLayersInFileOrder) {
    GgufWriter w;
    // Table order differs from file order inside layer 2; layer 1 is missing.
    w.tensor("token_embd.weight", {8, 4}, gt::kF32, 0);
    w.tensor("blk.2.attn_q.weight", {8}, gt::kF32, 1024);
    w.tensor("blk.0.attn_q.weight", {8}, gt::kF32, 256);
    w.tensor("blk.2.ffn_up.weight", {16}, gt::kF32, 2048);
    w.tensor("blk.2.ffn_down.weight", {8}, gt::kF32, 512);
    w.tensor("blk.5", {8}, gt::kF32, 4096);
    w.tensor("blk.2.ffn_up_exps.weight", {32}, gt::kF32, 3072);
    auto m = open(w);
    auto layout = ModelLayout::from_gguf(m);

    // These are positions in the tensor table. "blk.5" at position 5 is listed here because its
    // name yields no layer number.
    EXPECT_EQ(layout.non_layer_tensors, (std::vector<size_t>{0, 5}));
    // The missing layer 1 leaves no empty entry, so a position in layers is not a layer number;
    // use layer_index for that.
    ASSERT_EQ(layout.layers.size(), 2u);
    EXPECT_EQ(layout.layers[0].layer_index, 0u);
    EXPECT_EQ(layout.layers[1].layer_index, 2u);
    const auto& l2 = layout.layers[1];
    ASSERT_EQ(l2.tensors.size(), 4u);
    // Each pair holds a table position and a role, ordered by file offset: 512, 1024, 2048, 3072
    // gives positions 4, 1, 3, 6.
    EXPECT_EQ(l2.tensors[0], (std::pair<size_t, TensorRole>{4, TensorRole::FfnDown}));
    EXPECT_EQ(l2.tensors[1], (std::pair<size_t, TensorRole>{1, TensorRole::AttnQ}));
    EXPECT_EQ(l2.tensors[2], (std::pair<size_t, TensorRole>{3, TensorRole::FfnUp}));
    EXPECT_EQ(l2.tensors[3], (std::pair<size_t, TensorRole>{6, TensorRole::FfnExpert}));
    const uint64_t base = m.tensor_data_offset;
    EXPECT_EQ(l2.file_start, base + 512);
    EXPECT_EQ(l2.file_end, base + 3072 + 128);
    // The span runs from the first byte to the last, gaps included, and comes to 2688 bytes, while
    // the tensors themselves take only 256.
    EXPECT_EQ(l2.file_span, 3072u + 128 - 512);
    EXPECT_EQ(l2.total_bytes, 32u + 64 + 32 + 128);
    EXPECT_EQ(l2.expert_bytes, 128u);
    EXPECT_EQ(l2.dense_bytes, 128u);
    // The total also counts the tensors outside the layers: 128 bytes of token_embd and 32 of
    // "blk.5", for 448 in all.
    EXPECT_EQ(layout.total_bytes, 128u + 32 + 32 + 64 + 32 + 32 + 128);
    EXPECT_EQ(layout.max_layer_bytes, 256u);
    // The average is taken over the layers that exist, so (256 + 32) / 2 = 144, and not over the
    // highest layer number.
    EXPECT_EQ(layout.avg_layer_bytes, (256u + 32) / 2);
}

TEST_F(LayoutFixture, ExpertOnlyLayerAndNoLayers) {
    GgufWriter w;
    w.tensor("blk.0.ffn_gate_exps.weight", {8, 4}, gt::kF32).tensor("blk.0.ffn_down.3.weight", {8}, gt::kF32);
    auto layout = ModelLayout::from_gguf(open(w));
    ASSERT_EQ(layout.layers.size(), 1u);
    EXPECT_EQ(layout.layers[0].dense_bytes, 0u);
    EXPECT_EQ(layout.layers[0].expert_bytes, layout.layers[0].total_bytes);

    GgufWriter flat;
    flat.tensor("a", {8}, gt::kF32);
    auto none = ModelLayout::from_gguf(open(flat));
    EXPECT_TRUE(none.layers.empty());
    EXPECT_EQ(none.max_layer_bytes, 0u);
    // With no layers the average is 0 rather than a division by zero.
    EXPECT_EQ(none.avg_layer_bytes, 0u);
    EXPECT_EQ(none.total_bytes, 32u);
}

TEST_F(LayoutFixture, ArchMetaReadingRules) {
    GgufWriter w;
    w.kv_string("general.architecture", "llama").kv_string("general.name", "tiny");
    // Integer types are interchangeable as long as the value fits an unsigned 32-bit field. The
    // U64 value 8 and the I16 value 3 are taken, while -1 and 2^32 leave their fields empty
    // instead of being wrapped or clamped.
    w.kv_i32("llama.attention.head_count_kv", -1).kv_u64("llama.attention.head_count", 8);
    w.kv_u64("llama.context_length", 1ull << 32).kv_i16("llama.block_count", 3);
    // Float fields accept F64 and narrow it, but not an integer, so the U32 value 5 leaves the
    // local base empty.
    w.kv_f64("llama.rope.freq_base", 10000.0).kv_u32("llama.rope.local_freq_base", 5);
    // The string "4" is not a number to the reader, so the factor falls back to scale_linear and
    // becomes 2.
    w.kv_string("llama.rope.scaling.factor", "4").kv_f32("llama.rope.scale_linear", 2.0f);
    w.kv_f32("llama.attention.layer_norm_rms_epsilon", 1e-5f).kv_u32("llama.expert_count", 4);
    auto meta = ModelArchMeta::from_gguf(open(w));
    EXPECT_EQ(meta.architecture, "llama");
    EXPECT_EQ(meta.name, "tiny");
    EXPECT_FALSE(meta.head_count_kv);
    EXPECT_EQ(meta.head_count, 8u);
    EXPECT_FALSE(meta.context_length);
    EXPECT_EQ(meta.block_count, 3u);
    EXPECT_EQ(meta.rope_freq_base, 10000.0f);
    EXPECT_FALSE(meta.rope_local_freq_base);
    EXPECT_EQ(meta.rope_scaling_factor, 2.0f);
    EXPECT_EQ(meta.layer_norm_rms_epsilon, 1e-5f);
    EXPECT_EQ(meta.expert_count, 4u);
    EXPECT_FALSE(meta.key_length);

    GgufWriter both;
    // When both keys are usable, scaling.factor wins over scale_linear. The file names no
    // architecture, so "unknown" serves both as the architecture and as the key prefix.
    both.kv_f32("unknown.rope.scaling.factor", 4.0f).kv_f32("unknown.rope.scale_linear", 2.0f);
    both.kv_u32("unknown.block_count", 2).kv_u32("general.name", 5);
    auto unknown = ModelArchMeta::from_gguf(open(both));
    EXPECT_EQ(unknown.architecture, "unknown");
    EXPECT_FALSE(unknown.name);
    EXPECT_EQ(unknown.block_count, 2u);
    EXPECT_EQ(unknown.rope_scaling_factor, 4.0f);
}

TEST(ModelLayoutReal, Stories260K) {
    HALVOREN_SHARED_MODEL(path, "stories260K.gguf");
    auto m = GgufModel::open(path);
    ASSERT_TRUE(m) << m.error().message();
    auto layout = ModelLayout::from_gguf(*m);
    EXPECT_EQ(layout.meta.architecture, "llama");
    EXPECT_EQ(layout.meta.name, "llama");
    EXPECT_EQ(layout.meta.block_count, 5u);
    EXPECT_EQ(layout.meta.embedding_length, 64u);
    EXPECT_EQ(layout.meta.feed_forward_length, 172u);
    EXPECT_EQ(layout.meta.head_count, 8u);
    EXPECT_EQ(layout.meta.head_count_kv, 4u);
    EXPECT_EQ(layout.meta.context_length, 2048u);
    EXPECT_EQ(layout.meta.rope_dimension_count, 8u);
    EXPECT_EQ(layout.meta.layer_norm_rms_epsilon, 1e-5f);
    // The file carries no such key, and the field stays empty instead of taking a default.
    EXPECT_FALSE(layout.meta.rope_freq_base);
    ASSERT_EQ(layout.layers.size(), 5u);
    EXPECT_EQ(layout.non_layer_tensors.size(), 3u);  // token_embd, output_norm, output
    for (const auto& layer : layout.layers) {
        ASSERT_EQ(layer.tensors.size(), 9u);
        std::vector<TensorRole> roles;
        for (const auto& [pos, role] : layer.tensors) roles.push_back(role);
        // The tensors come in file order, so the roles are sorted by enum value before comparing.
        // The expected list must therefore follow the order in which TensorRole declares them.
        std::sort(roles.begin(), roles.end());
        EXPECT_EQ(roles, (std::vector<TensorRole>{TensorRole::AttnNorm, TensorRole::AttnQ, TensorRole::AttnK,
                                                  TensorRole::AttnV, TensorRole::AttnOutput, TensorRole::FfnNorm,
                                                  TensorRole::FfnGate, TensorRole::FfnUp, TensorRole::FfnDown}));
        EXPECT_EQ(layer.expert_bytes, 0u);
    }
    // All 292,800 values are stored in 4 bytes each, which makes 1,171,200 bytes.
    EXPECT_EQ(layout.total_bytes, 292'800u * 4);
}

TEST(ModelLayoutReal, TinyStoriesQ2K) {
    HALVOREN_SHARED_MODEL(path, "TinyStories-656K-Q2_K.gguf");
    auto m = GgufModel::open(path);
    ASSERT_TRUE(m) << m.error().message();
    auto layout = ModelLayout::from_gguf(*m);
    EXPECT_EQ(layout.meta.block_count, 2u);
    EXPECT_EQ(layout.meta.rope_freq_base, 10000.0f);
    EXPECT_EQ(layout.meta.layer_norm_rms_epsilon, 1e-6f);
    ASSERT_EQ(layout.layers.size(), 2u);
    EXPECT_EQ(layout.non_layer_tensors.size(), 2u);  // output_norm, token_embd: the output is tied
    for (const auto& layer : layout.layers) EXPECT_EQ(layer.tensors.size(), 9u);
}

}  // namespace
}  // namespace halvoren
