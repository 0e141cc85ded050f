/*
 * Checks the decisions made before a model is loaded: head shape, context length, streaming ring,
 * draft options, GPU residency and KV cache precision. The tests fill in plain structs for layout,
 * options, hardware and placement, call one planning function and compare the result, so they open
 * no model file. Most start from a valid baseline and change a field or two, which ties a changed
 * result to that field. Several reuse one options or request object from step to step, so the
 * order of statements inside a test matters.
 */
#include "engine/runtime/model/model_load_plan.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace halvoren {
namespace {

// Builds a layout that has layers and the given metadata. An argument left as nullopt stays absent
// in the metadata, which lets the tests tell a missing key from one that is present and zero.
ModelLayout layout_with(std::optional<uint32_t> embedding, std::optional<uint32_t> heads,
                        std::optional<uint32_t> kv_heads = std::nullopt, std::optional<uint32_t> key_length = std::nullopt) {
    ModelLayout layout;
    // Two blank layers are enough, because a layout with none is rejected whatever its metadata
    // says.
    layout.layers.resize(2);
    layout.meta.embedding_length = embedding;
    layout.meta.head_count = heads;
    layout.meta.head_count_kv = kv_heads;
    layout.meta.key_length = key_length;
    return layout;
}

TEST(ModelLoadPlan, ShapeAndItsChecks) {
    // Without a key length the head size is the quotient, 4096 / 32 = 128.
    auto s = derive_model_shape(layout_with(4096, 32, 8));
    ASSERT_TRUE(s.has_value());
    EXPECT_EQ(s->head_dim, 128u);
    EXPECT_EQ(s->n_kv_heads, 8u);
    // With no KV head count the attention head count stands in for it, here 32.
    EXPECT_EQ(derive_model_shape(layout_with(4096, 32))->n_kv_heads, 32u);
    // An explicit key length wins over the division. 4000 / 48 is not whole, so this layout is
    // accepted only because 80 is given.
    EXPECT_EQ(derive_model_shape(layout_with(4000, 48, std::nullopt, 80))->head_dim, 80u);
    // A key length of zero counts as not set, and the size falls back to 4096 / 32.
    EXPECT_EQ(derive_model_shape(layout_with(4096, 32, std::nullopt, 0))->head_dim, 128u);

    struct Bad {
        ModelLayout layout;
        const char* text;
    };
    // Starts from a layout that would pass, so the missing layers are the one possible cause of
    // the error.
    ModelLayout empty = layout_with(4096, 32);
    empty.layers.clear();
    // 4000 / 48 leaves a remainder of 16 and no key length steps in. Zero heads must be caught
    // before the division and gives the same message.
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
    // With no request the context is 4096 or the model's own length, whichever is smaller. A
    // request may go above 4096, but not above the model's length.
    EXPECT_EQ(resolve_max_seq_len(32768, std::nullopt), 4096u);
    EXPECT_EQ(resolve_max_seq_len(32768, 100'000), 32768u);
    EXPECT_EQ(resolve_max_seq_len(32768, 0), 1u);
    EXPECT_EQ(resolve_max_seq_len(std::nullopt, std::nullopt), 4096u);
    // A model that states no length is treated as having 4096, so the request for 10,000 is cut to
    // that.
    EXPECT_EQ(resolve_max_seq_len(std::nullopt, 10'000), 4096u);
    EXPECT_EQ(resolve_max_seq_len(256, std::nullopt), 256u);
    // The lower bound of 1 applies last: a model length of 0 pulls the 512 down to 0, and the
    // result is then raised to 1.
    EXPECT_EQ(resolve_max_seq_len(0, 512), 1u);
}

TEST(ModelLoadPlan, StreamingRingAndResidentLayers) {
    ModelLoadOptions o = default_model_load_options();
    PlacementPlan nvme;
    nvme.layers.resize(32);
    // Layers 0 to 9 sit in RAM and the other 22 stream, so the plan as a whole still needs a ring.
    for (size_t i = 0; i < 32; ++i) nvme.layers[i].tier = i < 10 ? MemoryTier::Ram : MemoryTier::NvmeStream;
    nvme.vram_ring_slots = 2;
    nvme.usable_ram_bytes = 8 * 100;  // room for 8 layers of 100 bytes

    // A ring size set by hand is taken as it is, and no layer is kept resident even though the RAM
    // budget has room for eight.
    o.ring_slots = 4;
    StreamingLayout s = plan_streaming(o, nvme, 32, 100);
    EXPECT_EQ(s.ring_slots, 4u);
    EXPECT_EQ(s.resident_layer_count, 0u);
    EXPECT_TRUE(s.trim_working_set);
    o.ring_slots = 40;
    s = plan_streaming(o, nvme, 32, 100);
    EXPECT_EQ(s.ring_slots, 32u);  // bounded by the layer count
    // A ring with a slot for each layer never has to reuse one, so all 32 count as resident and
    // the working set is no longer trimmed.
    EXPECT_EQ(s.resident_layer_count, 32u);
    EXPECT_TRUE(s.keep_layers_warm);
    EXPECT_FALSE(s.trim_working_set);

    o.ring_slots.reset();
    s = plan_streaming(o, nvme, 32, 100);
    EXPECT_EQ(s.resident_layer_count, 6u);  // 8 fit, minus the 2 ring slots
    // The slot count includes the resident layers: 6 resident plus 2 that rotate.
    EXPECT_EQ(s.ring_slots, 8u);
    EXPECT_FALSE(s.keep_layers_warm);

    PlacementPlan in_ram = nvme;
    // Once no layer streams, the 800-byte budget no longer limits the count and all 32 layers stay
    // resident.
    for (auto& l : in_ram.layers) l.tier = MemoryTier::Ram;
    s = plan_streaming(o, in_ram, 32, 100);
    EXPECT_EQ(s.resident_layer_count, 32u);
    EXPECT_EQ(s.ring_slots, 32u);

    // The I/O thread count is held between 1 and 8.
    o.io_workers = 0;
    EXPECT_EQ(plan_streaming(o, in_ram, 32, 100).io_threads, 1u);
    o.io_workers = 99;
    EXPECT_EQ(plan_streaming(o, in_ram, 32, 100).io_threads, 8u);
}

TEST(ModelLoadPlan, DraftOptions) {
    EXPECT_EQ(clamp_draft_tokens(0), 1u);
    EXPECT_EQ(clamp_draft_tokens(40), 16u);
    ModelLoadOptions main = default_model_load_options();
    // The preset goes first so that the values assigned below have the last word.
    apply_profile_preset(main, RuntimeProfile::Hpc);
    main.kv_precision = KvPrecision::F32;
    main.compute_threads = 3;
    main.use_gpu = false;
    main.ring_slots = 9;
    main.mmproj_path = "p.gguf";
    main.draft_path = "d.gguf";
    main.draft_tokens = 12;
    // A draft takes its context from the argument and keeps the main model's threads, GPU switch,
    // KV precision and profile. Ring size, projector and draft path are cleared, the last so that
    // a draft never loads a draft of its own.
    const ModelLoadOptions d = draft_load_options(main, 2048);
    EXPECT_EQ(d.context_len, 2048u);
    EXPECT_EQ(d.ring_slots, std::nullopt);
    EXPECT_EQ(d.mmproj_path, std::nullopt);
    EXPECT_EQ(d.draft_path, std::nullopt);
    // The main model's 12 does not carry over.
    EXPECT_EQ(d.draft_tokens, 5u);
    EXPECT_EQ(d.io_workers, 4u);
    EXPECT_FALSE(d.evict_os_cache);
    EXPECT_EQ(d.vram_reserve_fraction, 0.1);
    EXPECT_EQ(d.compute_threads, 3u);
    EXPECT_FALSE(d.use_gpu);
    EXPECT_EQ(d.kv_precision, KvPrecision::F32);
    EXPECT_EQ(d.profile, RuntimeProfile::Hpc);
}

TEST(ModelLoadPlan, GpuResidentDecisionOrder) {
    GpuResidentFacts ok;
    ok.has_cuda = true;
    ok.head_dim = 128;
    ok.lm_head_type = GgmlType::Q6_K;
    struct Case {
        const char* name;
        // A plain function pointer is enough here because the lambdas in the table capture
        // nothing.
        void (*change)(GpuResidentFacts&);
        bool layers_ok;
        bool kv_ok;
        const char* word;
        std::vector<std::string> calls;
    };
    // Rows that set two faults at once pin the order of the tests: softcap with a head size of 7
    // must report softcap, not the head size. The expected calls show that neither callback runs
    // until the cheaper checks on the facts have passed.
    const Case cases[] = {
        {"eligible", [](GpuResidentFacts&) {}, true, true, "active", {"layers", "kv"}},
        {"no accelerator beats every other test", [](GpuResidentFacts& f) { f = {}; f.moe = true; }, true, true,
         "no-cuda", {}},
        {"moe before gemma", [](GpuResidentFacts& f) { f.moe = f.gemma_arch = true; }, true, true, "moe-model", {}},
        {"gemma", [](GpuResidentFacts& f) { f.gemma_arch = f.softcap = true; }, true, true, "geglu-arch", {}},
        {"softcap", [](GpuResidentFacts& f) { f.softcap = true; f.head_dim = 7; }, true, true, "softcap-arch", {}},
        {"head 80 passes", [](GpuResidentFacts& f) { f.head_dim = 80; }, true, true, "active", {"layers", "kv"}},
        {"head 256 passes", [](GpuResidentFacts& f) { f.head_dim = 256; }, true, true, "active", {"layers", "kv"}},
        {"head 288", [](GpuResidentFacts& f) { f.head_dim = 288; }, true, true, "unsupported-head-dim", {}},
        {"odd head", [](GpuResidentFacts& f) { f.head_dim = 65; }, true, true, "unsupported-head-dim", {}},
        {"head 0", [](GpuResidentFacts& f) { f.head_dim = 0; }, true, true, "unsupported-head-dim", {}},
        {"lm head Q2_K", [](GpuResidentFacts& f) { f.lm_head_type = GgmlType::Q2_K; }, true, true,
         "unsupported-lm-head-dtype", {}},
        {"lm head BF16", [](GpuResidentFacts& f) { f.lm_head_type = GgmlType::BF16; }, true, true,
         "unsupported-lm-head-dtype", {}},
        {"layer scan before the KV allocation", [](GpuResidentFacts&) {}, false, true, "layer-ineligible",
         {"layers"}},
        {"KV allocation", [](GpuResidentFacts&) {}, true, false, "kv-vram-alloc-failed", {"layers", "kv"}},
    };
    for (const Case& c : cases) {
        // Each row changes its own copy, so a fault from one row cannot leak into the next.
        GpuResidentFacts facts = ok;
        c.change(facts);
        std::vector<std::string> calls;
        // The callbacks log their names before they answer. A failed layer scan must leave just
        // "layers" in the log, which proves that no KV memory was requested after it.
        const std::string_view word = decide_gpu_resident(
            facts, [&] { calls.emplace_back("layers"); return c.layers_ok; },
            [&] { calls.emplace_back("kv"); return c.kv_ok; });
        EXPECT_EQ(word, c.word) << c.name;
        EXPECT_EQ(calls, c.calls) << c.name;
    }
}

// Eight 100 MiB layers, 32 heads of 128 at a 32k context: the F16 KV cache alone is 4 GiB.
PlacementModelFacts big_kv_model() {
    constexpr uint64_t kMiB = 1 << 20;
    PlacementModelFacts f;
    f.block_count = 8;
    f.context_length = 32768;
    f.embedding_length = 4096;
    f.head_count = 32;
    // As many KV heads as heads means full-width keys and values: 8 layers x 2 x 32768 positions x
    // 4096 values x 2 bytes = 4 GiB.
    f.head_count_kv = 32;
    for (uint32_t i = 0; i < 8; ++i) f.layers.push_back({i, 100 * kMiB, 0, 100 * kMiB, 100 * kMiB});
    // The totals are set by hand and must agree with the layers above: 8 x 100 MiB, the largest
    // being 100 MiB.
    f.total_tensor_bytes = 800 * kMiB;
    f.largest_layer_bytes = 100 * kMiB;
    return f;
}

size_t layers_in(const PlacementPlan& plan, MemoryTier tier) {
    size_t n = 0;
    // The comparison adds 1 for a match and 0 otherwise.
    for (const LayerPlacement& l : plan.layers) n += l.tier == tier;
    return n;
}

TEST(ModelLoadPlan, BalancedReplansTheKvCacheOnlyWhenItHelps) {
    const PlacementModelFacts facts = big_kv_model();
    HardwareProfile cpu_only;
    cpu_only.logical_cpus = 8;
    cpu_only.ram_total_bytes = cpu_only.ram_available_bytes = uint64_t{64} << 30;
    PlacementRequest tight;
    tight.context_len = 32768;
    tight.vram_budget_bytes = 0;
    // After a 4 GiB cache, 300 MiB are left, at most three of the eight 100 MiB layers. A smaller
    // cache frees room for more, which is the gain Balanced looks for.
    tight.ram_budget_bytes = (uint64_t{4} << 30) + (uint64_t{300} << 20);  // the F16 cache leaves room for few layers
    tight.ram_reserve_fraction = 0;

    const KvPlan f16 = plan_with_kv_precision(facts, cpu_only, tight, RuntimeProfile::Hpc, KvPrecision::F16);
    EXPECT_EQ(f16.precision, KvPrecision::F16);  // Hpc never re-plans
    const KvPlan balanced = plan_with_kv_precision(facts, cpu_only, tight, RuntimeProfile::Balanced, KvPrecision::F16);
    EXPECT_EQ(balanced.precision, KvPrecision::Q8);
    EXPECT_GT(layers_in(balanced.plan, MemoryTier::Ram), layers_in(f16.plan, MemoryTier::Ram));
    EXPECT_LT(balanced.plan.kv_cache_bytes, f16.plan.kv_cache_bytes);
    // Asking for Q8 outright must give the same cache size as the plan Balanced switched to.
    const KvPlan eco = plan_with_kv_precision(facts, cpu_only, tight, RuntimeProfile::Eco, KvPrecision::Q8);
    EXPECT_EQ(eco.precision, KvPrecision::Q8);
    EXPECT_EQ(eco.plan.kv_cache_bytes, balanced.plan.kv_cache_bytes);

    // Everything in VRAM already: F16 stays.
    HardwareProfile gpu = cpu_only;
    gpu.gpus.push_back({"big", uint64_t{80} << 30, uint64_t{80} << 30, false, GpuVendor::Nvidia});
    PlacementRequest roomy = tight;
    // Both limits copied from the tight request have to go, or its VRAM budget of zero would still
    // apply.
    roomy.vram_budget_bytes.reset();
    roomy.ram_budget_bytes.reset();
    const KvPlan resident = plan_with_kv_precision(facts, gpu, roomy, RuntimeProfile::Balanced, KvPrecision::F16);
    // The precision check below means something only if all eight layers really landed in VRAM, so
    // this one stops the test.
    ASSERT_EQ(layers_in(resident.plan, MemoryTier::Vram), 8u);
    EXPECT_EQ(resident.precision, KvPrecision::F16);

    // All in RAM either way: the second plan is no better, so F16 stays.
    PlacementRequest plenty = tight;
    plenty.ram_budget_bytes.reset();
    const KvPlan in_ram = plan_with_kv_precision(facts, cpu_only, plenty, RuntimeProfile::Balanced, KvPrecision::F16);
    ASSERT_EQ(layers_in(in_ram.plan, MemoryTier::Ram), 8u);
    EXPECT_EQ(in_ram.precision, KvPrecision::F16);
}

}  // namespace
}  // namespace halvoren
