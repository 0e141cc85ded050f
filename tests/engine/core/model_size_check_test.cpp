/*
 * Checks the size keys in a GGUF header against the shapes of the tensors beside them, and the
 * size of a tensor against the bytes its file really stores. One helper builds a one-layer model
 * whose keys can be overridden; a second writes it out, opens it, derives the layout and returns
 * the mismatch text, which a table of cases compares word for word. The last test needs no layout:
 * it opens a sparse file that must be reported, then the builder's plain model, which must pass.
 */
#include "engine/core/model_size_check.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>

#include "tests/support/gguf_writer.h"
#include "tests/support/temp_dir.h"

namespace halvoren {
namespace {

using testing::GgufWriter;
namespace gt = testing::ggml_id;

// A llama of width 64: 4 query heads and 2 KV heads of 16, FFN 128; with `experts`, layer 0
// also holds a router and stacked experts of width 32. `keys` replaces a size key's value.
GgufWriter sized_model(const std::map<std::string, uint32_t>& keys, uint64_t experts = 0) {
    // These defaults agree with the tensor shapes written below, so an empty `keys` yields a model
    // without a mismatch. Change a shape and its default together.
    std::map<std::string, uint32_t> meta = {{"llama.embedding_length", 64},
                                            {"llama.feed_forward_length", 128},
                                            {"llama.attention.head_count", 4},
                                            {"llama.attention.head_count_kv", 2}};
    // Merging into the map first means an overridden key is written once, with its new value. A
    // key without a default, such as llama.expert_count, is added.
    for (const auto& [k, v] : keys) meta[k] = v;
    GgufWriter w;
    w.kv_string("general.architecture", "llama").kv_u32("llama.block_count", 1);
    for (const auto& [k, v] : meta) w.kv_u32(k, v);
    w.tensor("token_embd.weight", {64, 32}, gt::kF32);
    w.tensor("output_norm.weight", {64}, gt::kF32);
    w.tensor("blk.0.attn_norm.weight", {64}, gt::kF32);
    w.tensor("blk.0.attn_q.weight", {64, 64}, gt::kF32);
    // The 32 outputs are 2 KV heads of width 16, half of the 64 outputs that 4 query heads give
    // attn_q.
    w.tensor("blk.0.attn_k.weight", {64, 32}, gt::kF32);
    w.tensor("blk.0.attn_v.weight", {64, 32}, gt::kF32);
    w.tensor("blk.0.attn_output.weight", {64, 64}, gt::kF32);
    w.tensor("blk.0.ffn_gate.weight", {64, 128}, gt::kF32);
    w.tensor("blk.0.ffn_up.weight", {64, 128}, gt::kF32);
    w.tensor("blk.0.ffn_down.weight", {128, 64}, gt::kF32);
    // Only the tensors are added here; llama.expert_count stays with the caller, so a case can
    // make the key and the tensors disagree.
    if (experts != 0) {
        w.tensor("blk.0.ffn_gate_inp.weight", {64, experts}, gt::kF32);
        w.tensor("blk.0.ffn_up_exps.weight", {64, 32, experts}, gt::kF32);
    }
    return w;
}

std::optional<std::string> mismatch_of(const GgufWriter& w, testing::TempDir& dir) {
    const std::string path = w.write(dir.file("m.gguf"));
    auto model = GgufModel::open(path);
    EXPECT_TRUE(model.has_value()) << model.error().message();
    // No case expects this text, so a file that fails to open also fails the comparison, and the
    // empty result is not dereferenced below.
    if (!model) return "unopened";
    const ModelLayout layout = ModelLayout::from_gguf(*model);
    auto found = find_model_size_mismatch(*model, layout);
    if (!found) return std::nullopt;
    return found->message();
}

TEST(ModelSizeCheck, EachSizeKeyAgainstItsTensors) {
    testing::TempDir dir;
    struct Case {
        std::map<std::string, uint32_t> keys;
        uint64_t experts;
        std::optional<std::string> error;
    };
    // The expected figures follow from the shapes. With key_length pinned at 16, the 64 outputs of
    // attn_q make 64 / 16 = 4 heads, and attn_k's 32 outputs make 32 / 16 = 2 KV heads. For an
    // oversized key_length the text reports all 64 outputs of attn_q, not a per-head share.
    const Case cases[] = {
        {{}, 0, std::nullopt},
        // Smaller than the tensors: the executor resizes to what a step needs.
        {{{"llama.feed_forward_length", 64}}, 0, std::nullopt},
        {{{"llama.feed_forward_length", 1'000'000'000}},
         0,
         "`llama.feed_forward_length` is 1000000000 but the tensors give 128 (blk.0.ffn_gate.weight)"},
        {{{"llama.feed_forward_length", 129}}, 0, "`llama.feed_forward_length` is 129 but the tensors give 128 (blk.0.ffn_gate.weight)"},
        // Experts count together: 4 experts of 32 hold a width of 128 per row.
        {{{"llama.feed_forward_length", 128}, {"llama.expert_count", 4}}, 4, std::nullopt},
        {{{"llama.embedding_length", 4096}}, 0, "`llama.embedding_length` is 4096 but the tensors give 64 (token_embd.weight)"},
        {{{"llama.attention.head_count", 64}, {"llama.attention.key_length", 16}},
         0,
         "`llama.attention.head_count` is 64 but the tensors give 4 (blk.0.attn_q.weight)"},
        {{{"llama.attention.head_count_kv", 1'000'000}},
         0,
         "`llama.attention.head_count_kv` is 1000000 but the tensors give 2 (blk.0.attn_k.weight)"},
        {{{"llama.attention.key_length", 1'000'000}},
         0,
         "`llama.attention.key_length` is 1000000 but the tensors give 64 (blk.0.attn_q.weight)"},
        {{{"llama.expert_count", 8}}, 0, "`llama.expert_count` is 8 but the tensors give 0 (no expert tensors)"},
        {{{"llama.expert_count", 4}}, 4, std::nullopt},
        {{{"llama.expert_count", 1'000'000'000}},
         4,
         "`llama.expert_count` is 1000000000 but the tensors give 4 (blk.0.ffn_gate_inp.weight)"},
    };
    for (const Case& c : cases) {
        // The label names the overridden keys, since all cases fail on the same source line; it is
        // empty for the case that overrides nothing.
        std::string label;
        for (const auto& [k, v] : c.keys) label += k + "=" + std::to_string(v) + " ";
        EXPECT_EQ(mismatch_of(sized_model(c.keys, c.experts), dir), c.error) << label;
    }
}

TEST(ModelSizeCheck, TensorsReadWholeAgainstTheStoredBytes) {
    testing::TempDir dir;
    // 16 GiB of token_embd in a file that stores a few kilobytes: the rest is a hole.
    constexpr uint64_t kRows = uint64_t{1} << 26;
    GgufWriter w = sized_model({});
    GgufWriter sparse;
    sparse.kv_string("general.architecture", "llama").kv_u32("llama.embedding_length", 64);
    sparse.tensor("output_norm.weight", {64}, gt::kF32);
    sparse.tensor("token_embd.weight", {64, kRows}, gt::kF32);
    // 256 bytes are exactly the 64 floats of output_norm, so the writer stores no data for
    // token_embd.
    sparse.data_size(256);
    const auto built = sparse.build();
    const std::string path = dir.file("sparse.gguf");
    testing::write_file(path, built.bytes);
    // Stretching the file to the full declared length, 256 + 2^34 bytes past the data offset,
    // keeps every tensor range inside the file size. Only a look at the storage really allocated
    // can then tell that the rows are absent.
    std::filesystem::resize_file(path, built.data_offset + 256 + 64 * 4 * kRows);

    auto model = GgufModel::open(path);
    ASSERT_TRUE(model.has_value()) << model.error().message();
    auto over = find_resident_tensor_overclaim(*model);
    ASSERT_TRUE(over.has_value());
    EXPECT_EQ(over->key, "token_embd.weight");
    EXPECT_EQ(over->declared, 64 * 4 * kRows);
    // How much a sparse file occupies depends on the file system, so the test sets a bound of 1
    // MiB and builds the expected text from the value found.
    EXPECT_LT(over->found, uint64_t{1} << 20);
    EXPECT_EQ(over->message(), "`token_embd.weight` needs 17179869184 bytes but its file stores " +
                                   std::to_string(over->found));

    // A file that stores its bytes passes.
    const std::string whole = w.write(dir.file("whole.gguf"));
    auto dense = GgufModel::open(whole);
    ASSERT_TRUE(dense.has_value());
    EXPECT_FALSE(find_resident_tensor_overclaim(*dense).has_value());
}

}  // namespace
}  // namespace halvoren
