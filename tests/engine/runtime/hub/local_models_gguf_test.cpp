/*
 * Runs the local model scan, the layout reader and the placement planner on real GGUF files.
 * tiny_model writes small files with known tensor shapes, so byte counts can be worked out by
 * hand, and the last test uses shared model files reached through links. The HubFolderTest fixture
 * points HALVOREN_MODELS_DIR at an empty folder before each test, so a scan sees just the files
 * that the test put there.
 */
#include <gtest/gtest.h>

#include "engine/core/gguf_model.h"
#include "engine/core/model_layout.h"
#include "engine/runtime/hub/local_models.h"
#include "engine/runtime/hub/model_file_facts.h"
#include "engine/runtime/hub/model_files.h"
#include "tests/engine/runtime/hub/hub_fixture.h"
#include "tests/support/gguf_writer.h"
#include "tests/support/shared_models.h"

namespace halvoren {
namespace {

using halvoren::testing::GgufWriter;
namespace ggml_id = halvoren::testing::ggml_id;
using LocalGgufTest = halvoren::testing::HubFolderTest;

// A small llama-like model: `layers` layers of two F32 tensors, plus an embedding.
GgufWriter tiny_model(const std::string& arch, std::optional<std::string> name, uint32_t layers, bool moe = false) {
    // Keys carry the architecture as a prefix, as GGUF requires, so one helper serves llama,
    // qwen3moe and clip. With `moe` set, each layer gains a third tensor with four experts, and
    // the matching expert counts are written too.
    GgufWriter w;
    w.kv_string("general.architecture", arch);
    if (name) w.kv_string("general.name", *name);
    w.kv_u32(arch + ".block_count", layers);
    w.kv_u32(arch + ".context_length", 2048);
    w.kv_u32(arch + ".embedding_length", 64);
    w.kv_u32(arch + ".attention.head_count", 8);
    w.tensor("token_embd.weight", {64, 16}, ggml_id::kF32);
    for (uint32_t i = 0; i < layers; ++i) {
        const std::string p = "blk." + std::to_string(i) + ".";
        w.tensor(p + "attn_q.weight", {64, 64}, ggml_id::kF32);
        w.tensor(p + "ffn_down.weight", {64, 32}, ggml_id::kF32);
        if (moe) w.tensor(p + "ffn_down_exps.weight", {64, 32, 4}, ggml_id::kF32);
    }
    if (moe) {
        w.kv_u32(arch + ".expert_count", 4);
        w.kv_u32(arch + ".expert_used_count", 2);
    }
    return w;
}

TEST_F(LocalGgufTest, ReadsNamesLayoutAndStrategy) {
    tiny_model("llama", "Tiny Llama", 3).write(models_ + "/tiny.gguf");
    tiny_model("qwen3moe", "   ", 2, true).write(models_ + "/moe.gguf");
    tiny_model("clip", "projector", 2).write(models_ + "/vision.gguf");  // a projector by another name

    auto list = scan_local_models(halvoren::testing::cpu_only_machine());
    ASSERT_EQ(list.size(), 2u);
    // The order of the list is not assumed; the two entries are told apart by file name.
    const LocalModel* tiny = list[0].filename == "tiny.gguf" ? &list[0] : &list[1];
    const LocalModel* moe = tiny == &list[0] ? &list[1] : &list[0];
    EXPECT_EQ(tiny->name, "Tiny Llama");
    EXPECT_EQ(tiny->architecture, "llama");
    EXPECT_EQ(tiny->layers, 3u);
    EXPECT_EQ(tiny->shard_count, 1u);
    EXPECT_FALSE(tiny->is_moe);
    EXPECT_EQ(tiny->strategy, "RAM-Resident");  // no GPU: everything in RAM
    // The file has about 78 KB of tensor data, so the badge comes from its small size rather than
    // from its name.
    EXPECT_EQ(tiny->lang_badge, "EN Only \u2022 Ultra-Lite");

    EXPECT_EQ(moe->name, "moe.gguf");  // a blank metadata name falls back to the file name
    EXPECT_EQ(moe->architecture, "qwen3moe");
    EXPECT_TRUE(moe->is_moe);
    EXPECT_EQ(moe->strategy, "RAM-Resident");
}

TEST_F(LocalGgufTest, LayoutFactsFeedThePlanner) {
    const std::string path = tiny_model("llama", std::nullopt, 2, true).write(models_ + "/m.gguf");
    auto model = GgufModel::open(path);
    ASSERT_TRUE(model);
    const ModelLayout layout = ModelLayout::from_gguf(*model);
    const PlacementModelFacts facts = placement_facts_from_layout(layout);
    ASSERT_EQ(facts.layers.size(), 2u);
    // The three-dimensional tensor holds 64 * 32 * 4 = 8,192 floats of 4 bytes, or 32,768 bytes.
    // The other two tensors take 16,384 + 8,192 = 24,576 bytes, which makes 57,344 per layer.
    EXPECT_EQ(facts.layers[0].expert_bytes, 64u * 32 * 4 * 4);
    EXPECT_EQ(facts.layers[0].non_expert_bytes, (64u * 64 + 64 * 32) * 4);
    EXPECT_EQ(facts.layers[0].total_bytes, facts.layers[0].expert_bytes + facts.layers[0].non_expert_bytes);
    // Two layers plus the embedding: 2 * 57,344 + 4,096 = 118,784 bytes. The embedding belongs to
    // no layer, and the plan below counts it as global weight.
    EXPECT_EQ(facts.total_tensor_bytes, facts.layers[0].total_bytes * 2 + 64 * 16 * 4);
    EXPECT_EQ(facts.expert_count, 4u);
    EXPECT_EQ(facts.context_length, 2048u);
    // tiny_model writes no key length, and the gap must stay visible as an empty value.
    EXPECT_FALSE(facts.key_length);

    PlacementRequest req;
    req.vram_budget_bytes = 0;
    // One byte of RAM and no VRAM hold nothing, which forces the streaming choice for an expert
    // model even though the machine has 12 GiB free. The request's budgets decide here.
    req.ram_budget_bytes = 1;
    const PlacementPlan plan = plan_placement(layout, halvoren::testing::cpu_only_machine(), req);
    EXPECT_EQ(plan.strategy, PlacementStrategy::MoeSmartLruCaching);
    EXPECT_EQ(plan.context_len, 2048u);
    EXPECT_EQ(plan.global_weight_bytes, 64u * 16 * 4);
}

TEST_F(LocalGgufTest, RealModelAndRealProjector) {
    HALVOREN_SHARED_MODEL(stories, "stories260K.gguf");
    HALVOREN_SHARED_MODEL(projector, "mmproj-tinygemma3.gguf");
    link(stories, models_ + "/stories260K.gguf");
    // The link's name hides that this is a projector, so only the architecture inside the file can
    // keep it off the list.
    link(projector, models_ + "/vision.gguf");
    auto list = scan_local_models(halvoren::testing::cpu_only_machine());
    ASSERT_EQ(list.size(), 1u);  // the "clip" file is not listed
    const LocalModel& m = list[0];
    EXPECT_EQ(m.name, "llama");
    EXPECT_EQ(m.architecture, "llama");
    EXPECT_EQ(m.layers, 5u);
    // The size is that of the target file, not of the link.
    EXPECT_EQ(m.size_bytes, 1'185'376u);
    EXPECT_EQ(m.shard_count, 1u);
    EXPECT_FALSE(m.managed);  // the link leads out of the models folder
    EXPECT_EQ(m.strategy, "RAM-Resident");
    EXPECT_EQ(m.recommended_profile, "balanced");
    // Deletion refuses the link: its target lies outside.
    auto r = resolve_model_files("stories260K");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "refusing to delete file outside Halvoren models directory (~/.halvoren/models)");
}

}  // namespace
}  // namespace halvoren
