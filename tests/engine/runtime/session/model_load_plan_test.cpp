#include "engine/runtime/session/model_load_plan.h"

#include <gtest/gtest.h>

namespace halvoren {
namespace {

ModelLayout layout_with(std::optional<uint32_t> embedding, std::optional<uint32_t> heads,
                        std::optional<uint32_t> kv_heads = std::nullopt, std::optional<uint32_t> key_length = std::nullopt) {
    ModelLayout layout;
    layout.layers.resize(2);
    layout.meta.embedding_length = embedding;
    layout.meta.head_count = heads;
    layout.meta.head_count_kv = kv_heads;
    layout.meta.key_length = key_length;
    return layout;
}

TEST(ModelLoadPlan, ShapeAndItsChecks) {
    auto s = derive_model_shape(layout_with(4096, 32, 8));
    ASSERT_TRUE(s.has_value());
    EXPECT_EQ(s->head_dim, 128u);
    EXPECT_EQ(s->n_kv_heads, 8u);
    EXPECT_EQ(derive_model_shape(layout_with(4096, 32))->n_kv_heads, 32u);
    EXPECT_EQ(derive_model_shape(layout_with(4000, 48, std::nullopt, 80))->head_dim, 80u);
    EXPECT_EQ(derive_model_shape(layout_with(4096, 32, std::nullopt, 0))->head_dim, 128u);

    struct Bad {
        ModelLayout layout;
        const char* text;
    };
    ModelLayout empty = layout_with(4096, 32);
    empty.layers.clear();
    const Bad bad[] = {
        {empty, "GGUF file contains no Transformer blocks (`blk.{i}.*`)"},
        {layout_with(std::nullopt, 32), "GGUF missing `{arch}.embedding_length`"},
        {layout_with(4096, std::nullopt), "GGUF missing `{arch}.attention.head_count`"},
        {layout_with(4000, 48), "embedding_length must be divisible by head_count or key_length must be set"},
        {layout_with(4096, 0), "embedding_length must be divisible by head_count or key_length must be set"},
    };
    for (const Bad& b : bad) {
        auto r = derive_model_shape(b.layout);
        ASSERT_FALSE(r.has_value()) << b.text;
        EXPECT_EQ(r.error().kind(), RuntimeError::Kind::InvalidConfig);
        EXPECT_EQ(r.error().text(), b.text);
    }
}

TEST(ModelLoadPlan, ContextLength) {
    EXPECT_EQ(resolve_max_seq_len(32768, std::nullopt), 4096u);
    EXPECT_EQ(resolve_max_seq_len(32768, 100'000), 32768u);
    EXPECT_EQ(resolve_max_seq_len(32768, 0), 1u);
    EXPECT_EQ(resolve_max_seq_len(std::nullopt, std::nullopt), 4096u);
    EXPECT_EQ(resolve_max_seq_len(std::nullopt, 10'000), 4096u);
    EXPECT_EQ(resolve_max_seq_len(256, std::nullopt), 256u);
    EXPECT_EQ(resolve_max_seq_len(0, 512), 1u);
}

TEST(ModelLoadPlan, StreamingRingAndResidentLayers) {
    ModelLoadOptions o = default_model_load_options();
    PlacementPlan nvme;
    nvme.layers.resize(32);
    for (size_t i = 0; i < 32; ++i) nvme.layers[i].tier = i < 10 ? MemoryTier::Ram : MemoryTier::NvmeStream;
    nvme.vram_ring_slots = 2;
    nvme.usable_ram_bytes = 8 * 100;  // room for 8 layers of 100 bytes

    o.ring_slots = 4;
    StreamingLayout s = plan_streaming(o, nvme, 32, 100);
    EXPECT_EQ(s.ring_slots, 4u);
    EXPECT_EQ(s.resident_layer_count, 0u);
    EXPECT_TRUE(s.trim_working_set);
    o.ring_slots = 40;
    s = plan_streaming(o, nvme, 32, 100);
    EXPECT_EQ(s.resident_layer_count, 32u);
    EXPECT_TRUE(s.keep_layers_warm);
    EXPECT_FALSE(s.trim_working_set);

    o.ring_slots.reset();
    s = plan_streaming(o, nvme, 32, 100);
    EXPECT_EQ(s.resident_layer_count, 6u);  // 8 fit, minus the 2 ring slots
    EXPECT_EQ(s.ring_slots, 8u);
    EXPECT_FALSE(s.keep_layers_warm);

    PlacementPlan in_ram = nvme;
    for (auto& l : in_ram.layers) l.tier = MemoryTier::Ram;
    s = plan_streaming(o, in_ram, 32, 100);
    EXPECT_EQ(s.resident_layer_count, 32u);
    EXPECT_EQ(s.ring_slots, 32u);

    o.io_workers = 0;
    EXPECT_EQ(plan_streaming(o, in_ram, 32, 100).io_threads, 1u);
    o.io_workers = 99;
    EXPECT_EQ(plan_streaming(o, in_ram, 32, 100).io_threads, 8u);
}

TEST(ModelLoadPlan, DraftOptions) {
    EXPECT_EQ(clamp_draft_tokens(0), 1u);
    EXPECT_EQ(clamp_draft_tokens(40), 16u);
    ModelLoadOptions main = default_model_load_options();
    apply_profile_preset(main, RuntimeProfile::Hpc);
    main.kv_precision = KvPrecision::F32;
    main.compute_threads = 3;
    main.use_gpu = false;
    main.ring_slots = 9;
    main.mmproj_path = "p.gguf";
    main.draft_path = "d.gguf";
    main.draft_tokens = 12;
    const ModelLoadOptions d = draft_load_options(main, 2048);
    EXPECT_EQ(d.context_len, 2048u);
    EXPECT_EQ(d.ring_slots, std::nullopt);
    EXPECT_EQ(d.mmproj_path, std::nullopt);
    EXPECT_EQ(d.draft_path, std::nullopt);
    EXPECT_EQ(d.draft_tokens, 5u);
    EXPECT_EQ(d.io_workers, 4u);
    EXPECT_FALSE(d.evict_os_cache);
    EXPECT_EQ(d.vram_reserve_fraction, 0.1);
    EXPECT_EQ(d.compute_threads, 3u);
    EXPECT_FALSE(d.use_gpu);
    EXPECT_EQ(d.kv_precision, KvPrecision::F32);
    EXPECT_EQ(d.profile, RuntimeProfile::Hpc);
}

}  // namespace
}  // namespace halvoren
