// The executor's view of the real expert store: stacked expert tensors in a GGUF file,
// read through MoeStoreExperts and cut into one expert's matrices.
#include <gtest/gtest.h>

#include "engine/compute/executor/layer_executor.h"
#include "engine/io_streamer/moe_expert_store.h"
#include "tests/support/gguf_writer.h"
#include "tests/support/temp_dir.h"

namespace halvoren {
namespace {

namespace ggml_id = testing::ggml_id;

// Writes a small GGUF file with four stacked experts and follows one of them from disk through the
// store to its matrices.
TEST(MoeStoreExperts, StackedExpertsBecomeOneExpertsMatrices) {
    testing::TempDir dir;
    testing::GgufWriter w;
    w.kv_string("general.architecture", "qwen3moe").kv_u32("qwen3moe.expert_count", 4);
    w.tensor("blk.0.attn_q.weight", {32, 32}, ggml_id::kF32);
    // GGUF lists the fastest-varying dimension first, so this is 32 columns, 8 rows and 4 experts.
    // The down matrix below has 8 columns and 32 rows.
    w.tensor("blk.0.ffn_gate_exps.weight", {32, 8, 4}, ggml_id::kQ8_0);
    w.tensor("blk.0.ffn_up_exps.weight", {32, 8, 4}, ggml_id::kQ8_0);
    w.tensor("blk.0.ffn_down_exps.weight", {8, 32, 4}, ggml_id::kF32);
    const std::string path = w.write(dir.file("moe.gguf"));
    auto m = GgufModel::open(path);
    ASSERT_TRUE(m) << m.error().message();
    auto model = std::make_shared<const GgufModel>(std::move(*m));
    auto layout = std::make_shared<const ModelLayout>(ModelLayout::from_gguf(*model));
    auto store = MoeExpertStore::open(model, layout, MoeExpertStore::kDefaultBudget);
    ASSERT_TRUE(store) << store.error().message();
    MoeStoreExperts experts(*store);

    auto first = experts.get(0, 2);
    ASSERT_TRUE(first) << first.error().message();
    // The store has just been opened, so the first request has to load the expert. The same
    // request further down must then be a hit.
    EXPECT_FALSE(first->hit);
    auto mats = expert_payload_slices(*first->payload, *model);
    ASSERT_TRUE(mats) << mats.error().message();
    EXPECT_EQ(mats->gate.rows, 8u);
    EXPECT_EQ(mats->gate.cols, 32u);
    EXPECT_EQ(mats->gate.type, GgmlType::Q8_0);
    // A Q8_0 block packs 32 values into 34 bytes, so eight rows of one block take 272 bytes: one
    // expert's share, not the whole stack.
    EXPECT_EQ(mats->gate.bytes.size(), 8u * 34);
    EXPECT_EQ(mats->down.rows, 32u);
    EXPECT_EQ(mats->down.cols, 8u);
    EXPECT_EQ(mats->down.bytes.size(), 32u * 8 * 4);

    auto again = experts.get(0, 2);
    ASSERT_TRUE(again);
    EXPECT_TRUE(again->hit);
    // Experts are numbered 0 to 3, so 4 is the first invalid index.
    auto out_of_range = experts.get(0, 4);
    ASSERT_FALSE(out_of_range);
    EXPECT_EQ(out_of_range.error().kind, ComputeErrorKind::Stream);
}

}  // namespace
}  // namespace halvoren
