/*
 * Checks the planner that spreads a model's weights and KV cache over VRAM, RAM and streaming from
 * NVMe. Helpers build a model of equal layers and a machine with given memory, and each test sets
 * budgets in a request so that a known number of pieces fits. The planner turns profile and
 * request into budgets, places the KV cache, global weights and layers, and sets up a ring buffer
 * or expert cache when something has to stream. The tests read back tiers, byte counts, strategy
 * and warnings. Many budgets are exact sums, so a change in the size formulas shifts the results.
 */
#include <gtest/gtest.h>

#include "engine/runtime/hub/placement_plan.h"

namespace halvoren {
namespace {

constexpr uint64_t MiB = 1ull << 20;
constexpr uint64_t GiB = 1ull << 30;

// A dense model of `n` equal layers of `layer_bytes`, plus `global_bytes` outside the layers.
PlacementModelFacts dense_model(uint32_t n, uint64_t layer_bytes, uint64_t global_bytes) {
    PlacementModelFacts m;
    m.block_count = n;
    m.head_count = 4;
    m.head_count_kv = 4;
    // 256 / 4 heads gives 64 values per head, and 4 KV heads bring that back to 256 values per
    // position for keys and again for values.
    m.embedding_length = 256;  // head dim 64: KV = 2 * n * ctx * 256 * bpe
    for (uint32_t i = 0; i < n; ++i)
        m.layers.push_back({i, layer_bytes, 0, layer_bytes, layer_bytes});
    // The planner takes global weights as this total minus the layers, so the two must agree. A
    // test that changes a layer's size has to adjust the total as well.
    m.total_tensor_bytes = global_bytes + n * layer_bytes;
    m.largest_layer_bytes = n ? layer_bytes : 0;
    return m;
}

HardwareProfile machine(uint64_t ram_available, std::vector<GpuInfo> gpus = {}) {
    HardwareProfile hw;
    // The total is twice the available figure, so a budget taken from the wrong field would be
    // plainly off.
    hw.ram_total_bytes = ram_available * 2;
    hw.ram_available_bytes = ram_available;
    hw.gpus = std::move(gpus);
    return hw;
}

// A free value of 0 means that no figure was reported, in which case the planner uses the total.
GpuInfo gpu(uint64_t total, uint64_t free, bool integrated = false) {
    return GpuInfo{"gpu", total, free, integrated, integrated ? GpuVendor::Intel : GpuVendor::Nvidia};
}

TEST(PlacementBudgets, DerivedFromTheProfile) {
    struct Case {
        const char* what;
        HardwareProfile hw;
        PlacementRequest req;
        uint64_t vram;
        uint64_t ram;
    };
    // Each request copies an earlier one and changes one field, except the last, which starts from
    // the defaults.
    PlacementRequest reserve_02;
    reserve_02.ram_reserve_fraction = 0.2;
    PlacementRequest no_vram_reserve = reserve_02;
    no_vram_reserve.vram_reserve_fraction = 0;
    PlacementRequest explicit_ram = no_vram_reserve;
    explicit_ram.ram_budget_bytes = 5 * GiB;
    PlacementRequest big_reserves;
    big_reserves.vram_reserve_fraction = 5.0;  // clamped to 0.9
    big_reserves.ram_reserve_fraction = -1.0;  // clamped to 0

    const uint64_t derived_ram = 13'743'895'347;  // 0.8 x 16 GiB, truncated
    // Free VRAM is summed over all GPUs. When the primary GPU is integrated, that whole sum comes
    // off the derived RAM, because it shares the same memory: two GPUs with 1 GiB free each take 2
    // GiB. An explicit RAM budget is not reduced. In the clamped case 10 GiB x (1 - 0.9) gives
    // 1'073'741'823, one below 1 GiB, as the floating-point factor falls just short of 0.1 and the
    // result is truncated.
    const Case cases[] = {
        {"no GPU", machine(16 * GiB), reserve_02, 0, derived_ram},
        {"integrated GPU subtracts its VRAM", machine(16 * GiB, {gpu(2'147'483'648, 1'825'361'100, true)}),
         no_vram_reserve, 1'825'361'100, derived_ram - 1'825'361'100},
        {"explicit RAM budget is kept", machine(16 * GiB, {gpu(2'147'483'648, 1'825'361'100, true)}), explicit_ram,
         1'825'361'100, 5 * GiB},
        {"equal totals: the later GPU is primary", machine(16 * GiB, {gpu(4 * GiB, GiB), gpu(4 * GiB, GiB, true)}),
         no_vram_reserve, 2 * GiB, derived_ram - 2 * GiB},
        {"a larger discrete GPU is primary", machine(16 * GiB, {gpu(8 * GiB, GiB), gpu(4 * GiB, GiB, true)}),
         no_vram_reserve, 2 * GiB, derived_ram},
        {"no free figure: capacity is the totals", machine(16 * GiB, {gpu(4 * GiB, 0), gpu(2 * GiB, 0)}),
         no_vram_reserve, 6 * GiB, derived_ram},
        {"reserves clamped", machine(10 * GiB, {gpu(10 * GiB, 10 * GiB)}), big_reserves, 1'073'741'823, 10 * GiB},
    };
    for (const auto& c : cases) {
        PlacementPlan plan = plan_placement(dense_model(1, MiB, 0), c.hw, c.req);
        EXPECT_EQ(plan.usable_vram_bytes, c.vram) << c.what;
        EXPECT_EQ(plan.usable_ram_bytes, c.ram) << c.what;
    }
    // RAM falls back to the total when nothing is reported available.
    HardwareProfile hw = machine(0);
    hw.ram_total_bytes = 10 * GiB;
    PlacementRequest none;
    none.ram_reserve_fraction = 0;
    EXPECT_EQ(plan_placement(dense_model(1, MiB, 0), hw, none).usable_ram_bytes, 10 * GiB);
}

TEST(PlacementKvCache, SizeAndContextLength) {
    PlacementModelFacts m;
    m.block_count = 32;
    m.head_count = 32;
    m.head_count_kv = 8;
    m.embedding_length = 4096;
    // Head size 4096 / 32 = 128, times 8 KV heads = 1024 values. Keys and values over 32 layers
    // and 4096 positions at 2 bytes each: 2 x 32 x 4096 x 1024 x 2.
    EXPECT_EQ(planned_kv_cache_bytes(m, 4096, 2), 536'870'912u);
    EXPECT_EQ(planned_kv_cache_bytes(m, 4096, 4), 1'073'741'824u);

    // The key length, when stated, is the head dimension (256 here instead of 4096 / 32).
    PlacementModelFacts wide = m;
    wide.key_length = 256;
    EXPECT_EQ(planned_kv_cache_bytes(wide, 4096, 2), 1'073'741'824u);

    // Q8_0: 34 bytes per block of 32 values, not one byte per value.
    EXPECT_EQ(planned_kv_cache_bytes(m, 4096, 1), 2ull * 32 * 4096 * 32 * 34);
    // An element size of 0 is treated like 1 and gives the same Q8_0 figure.
    EXPECT_EQ(planned_kv_cache_bytes(m, 4096, 0), 285'212'672u);
    PlacementModelFacts odd = m;
    odd.head_count_kv = 1;
    odd.key_length = 40;  // 40 values: two blocks
    EXPECT_EQ(planned_kv_cache_bytes(odd, 10, 1), 2ull * 32 * 10 * 68);

    // Defaults: 32 heads, KV heads = heads, embedding 4096, layers from the layout.
    PlacementModelFacts bare;
    // Only the number of layers matters here; their contents stay empty. 32 heads of 128 values
    // make 4096 values, or 128 blocks.
    bare.layers.resize(3);
    EXPECT_EQ(planned_kv_cache_bytes(bare, 1, 1), 2ull * 3 * 1 * 128 * 34);
    EXPECT_EQ(planned_kv_cache_bytes(bare, 1, 2), 2ull * 3 * 4096 * 2);

    struct Ctx {
        std::optional<uint32_t> model;
        std::optional<uint32_t> request;
        uint32_t expected;
    };
    // Without a request, the length is the model's own limit capped at 4096. An explicit request
    // wins even above that limit, as with 16384 against 2048, and 0 is raised to 1.
    const Ctx ctxs[] = {{std::nullopt, std::nullopt, 4096}, {2048, std::nullopt, 2048}, {8192, std::nullopt, 4096},
                        {4096, std::nullopt, 4096},         {2048, 16384, 16384},       {2048, 0, 1}};
    for (const auto& c : ctxs) {
        PlacementModelFacts model = m;
        model.context_length = c.model;
        PlacementRequest req;
        req.context_len = c.request;
        EXPECT_EQ(plan_placement(model, machine(16 * GiB), req).context_len, c.expected);
    }
}

// With nothing in VRAM the plan is not a hybrid: it says RAM-Resident.
TEST(PlacementDense, NoGpuPlacesEverythingInRam) {
    PlacementRequest req;
    req.ram_reserve_fraction = 0.2;
    // No context length is set, so 4096 applies and the KV cache takes 2 x 4 x 4096 x 256 x 2
    // bytes = 16 MiB. Together with 410 MiB of weights that is far below the RAM budget.
    PlacementPlan plan = plan_placement(dense_model(4, 100 * MiB, 10 * MiB), machine(16 * GiB), req);
    EXPECT_EQ(plan.kv_tier, MemoryTier::Ram);
    EXPECT_EQ(plan.global_tier, MemoryTier::Ram);
    for (const auto& l : plan.layers) EXPECT_EQ(l.tier, MemoryTier::Ram);
    EXPECT_EQ(plan.strategy, PlacementStrategy::RamResident);
    EXPECT_EQ(placement_strategy_label(plan.strategy), "RAM-Resident");
    EXPECT_EQ(plan.vram_ring_slots, 0u);
    // A ring is needed only when something streams, and here everything has a resident place.
    EXPECT_FALSE(plan.ring_tier);
    EXPECT_TRUE(plan.warnings.empty());
}

TEST(PlacementDense, AllInVramIsFullVram) {
    PlacementRequest req;
    req.vram_budget_bytes = 10 * GiB;
    req.ram_budget_bytes = 10 * GiB;
    // A short context keeps the KV cache at 512 KiB, so the sums below are mostly weights.
    req.context_len = 128;
    PlacementPlan plan = plan_placement(dense_model(4, 100 * MiB, 10 * MiB), machine(16 * GiB), req);
    EXPECT_EQ(plan.kv_cache_bytes, 2ull * 4 * 128 * 256 * 2);
    EXPECT_EQ(plan.kv_tier, MemoryTier::Vram);
    EXPECT_EQ(plan.global_tier, MemoryTier::Vram);
    ASSERT_EQ(plan.layers.size(), 4u);
    for (const auto& l : plan.layers) {
        EXPECT_EQ(l.tier, MemoryTier::Vram);
        EXPECT_EQ(l.bytes, 100 * MiB);
        EXPECT_FALSE(l.expert_tier);
    }
    EXPECT_EQ(plan.strategy, PlacementStrategy::FullVram);
    EXPECT_EQ(placement_strategy_label(plan.strategy), "Full-VRAM");
    // The formatter must print the same text as the label function.
    EXPECT_EQ(fmt::format("{}", plan.strategy), "Full-VRAM");
    EXPECT_TRUE(plan.warnings.empty());
    EXPECT_EQ(plan.vram_used_bytes, plan.kv_cache_bytes + 10 * MiB + 400 * MiB);
    EXPECT_EQ(plan.ram_used_bytes, 0u);
    EXPECT_EQ(plan.nvme_stream_bytes_per_token, 0u);
}

TEST(PlacementDense, SplitsBetweenVramAndRamWithoutRing) {
    PlacementRequest req;
    req.context_len = 128;
    const uint64_t kv = 2ull * 4 * 128 * 256 * 2;
    req.vram_budget_bytes = kv + 250 * MiB;  // two and a half layers
    req.ram_budget_bytes = 1 * GiB;
    // Two layers leave 50 MiB of VRAM, too little for a third. A layer is not split, so layers 2
    // and 3 move to RAM whole, and with nothing to stream there is no ring.
    PlacementPlan plan = plan_placement(dense_model(4, 100 * MiB, 0), machine(16 * GiB), req);
    EXPECT_EQ(plan.vram_ring_slots, 0u);
    ASSERT_EQ(plan.layers.size(), 4u);
    EXPECT_EQ(plan.layers[0].tier, MemoryTier::Vram);
    EXPECT_EQ(plan.layers[1].tier, MemoryTier::Vram);
    EXPECT_EQ(plan.layers[2].tier, MemoryTier::Ram);
    EXPECT_EQ(plan.layers[3].tier, MemoryTier::Ram);
    EXPECT_EQ(plan.strategy, PlacementStrategy::HybridVramRam);
    EXPECT_EQ(plan.vram_used_bytes, kv + 200 * MiB);
    EXPECT_EQ(plan.ram_used_bytes, 200 * MiB);
}

TEST(PlacementDense, LaterSmallLayerStillLandsInVram) {
    PlacementModelFacts m = dense_model(3, 100 * MiB, 0);
    m.layers[2].total_bytes = 10 * MiB;
    // Has to follow the smaller layer. With the old 300 MiB total, the missing 90 MiB would count
    // as global weights and use up VRAM.
    m.total_tensor_bytes = 210 * MiB;
    PlacementRequest req;
    req.context_len = 1;
    // After the KV cache about 150 MiB is left. Layer 0 takes 100, layer 1 does not fit in the
    // remaining 50 and goes to RAM, and layer 2 needs only 10. One layer that does not fit must
    // not close VRAM to later ones.
    req.vram_budget_bytes = 2 * 4 * 256 * 2 + 150 * MiB;
    req.ram_budget_bytes = GiB;
    PlacementPlan plan = plan_placement(m, machine(GiB), req);
    EXPECT_EQ(plan.layers[0].tier, MemoryTier::Vram);
    EXPECT_EQ(plan.layers[1].tier, MemoryTier::Ram);
    EXPECT_EQ(plan.layers[2].tier, MemoryTier::Vram);
}

TEST(PlacementDense, StreamsThroughAVramRingWhenTooLarge) {
    const uint64_t L = 100 * MiB;
    PlacementRequest req;
    req.context_len = 128;
    req.ring_slots = 4;
    const uint64_t kv = 2ull * 8 * 128 * 256 * 2;
    // KV cache and globals come first and leave 250 MiB, enough for two of the four requested
    // slots. The last 50 MiB stays unused.
    req.vram_budget_bytes = kv + 10 * MiB + 2 * L + 50 * MiB;  // room for exactly two slots
    // Holds three whole layers with one byte to spare, so the other five must stream.
    req.ram_budget_bytes = 3 * L + 1;
    PlacementPlan plan = plan_placement(dense_model(8, L, 10 * MiB), machine(GiB), req);
    EXPECT_EQ(plan.kv_tier, MemoryTier::Vram);
    EXPECT_EQ(plan.global_tier, MemoryTier::Vram);
    EXPECT_EQ(plan.vram_ring_slots, 2u);
    EXPECT_EQ(plan.ring_slot_bytes, L);
    EXPECT_EQ(plan.ring_tier, MemoryTier::Vram);
    ASSERT_EQ(plan.warnings.size(), 1u);
    EXPECT_EQ(plan.warnings[0], "VRAM fits 2 ring slot(s) instead of 4; compute/IO overlap may be reduced.");
    for (int i = 0; i < 3; ++i) EXPECT_EQ(plan.layers[i].tier, MemoryTier::Ram) << i;
    for (int i = 3; i < 8; ++i) EXPECT_EQ(plan.layers[i].tier, MemoryTier::NvmeStream) << i;
    // Streamed layers are read again for each token, so the cost is 5 x 100 MiB; the three layers
    // in RAM add nothing.
    EXPECT_EQ(plan.nvme_stream_bytes_per_token, 5 * L);
    EXPECT_EQ(plan.strategy, PlacementStrategy::ThreeTierNvmeStreaming);
    // The ring counts as used VRAM, although no layer is resident there.
    EXPECT_EQ(plan.vram_used_bytes, kv + 10 * MiB + 2 * L);
    EXPECT_EQ(plan.ram_used_bytes, 3 * L);
}

TEST(PlacementDense, RingFallbacksAndWarnings) {
    const uint64_t L = 100 * MiB;
    PlacementRequest req;
    req.context_len = 1;
    req.vram_budget_bytes = 50 * MiB;  // smaller than one layer
    // Two RAM slots take 200 MiB and leave 20, which is too small for a layer. The ring is
    // reserved before layers are placed, so all four stream even though two would have fitted
    // without it.
    req.ram_budget_bytes = 2 * L + 20 * MiB;
    PlacementPlan ram_ring = plan_placement(dense_model(4, L, 0), machine(GiB), req);
    EXPECT_EQ(ram_ring.ring_tier, MemoryTier::Ram);
    EXPECT_EQ(ram_ring.vram_ring_slots, 2u);
    ASSERT_EQ(ram_ring.warnings.size(), 1u);
    EXPECT_EQ(ram_ring.warnings[0], "GPU VRAM smaller than one layer; falling back to RAM-backed streaming ring buffer.");
    for (const auto& l : ram_ring.layers) EXPECT_EQ(l.tier, MemoryTier::NvmeStream);

    // With no memory at all, the plan still comes back and reports the problem through warnings,
    // the KV cache first and the layer size second.
    req.vram_budget_bytes = 0;
    req.ram_budget_bytes = 0;
    PlacementPlan nothing = plan_placement(dense_model(2, 3 * MiB, 0), machine(GiB), req);
    EXPECT_FALSE(nothing.ring_tier);
    EXPECT_EQ(nothing.vram_ring_slots, 0u);
    EXPECT_EQ(nothing.ring_slot_bytes, 0u);
    ASSERT_EQ(nothing.warnings.size(), 2u);
    EXPECT_EQ(nothing.warnings[0],
              "KV-cache (0.00 MiB for ctx=1) exceeds available VRAM and RAM; reduce context length or quantize "
              "KV-cache.");
    EXPECT_EQ(nothing.warnings[1], "Single layer size (3.00 MiB) exceeds both usable VRAM and usable RAM.");
    // The KV cache has no streaming tier. It is reported as RAM even when it does not fit, and the
    // warning carries the real message.
    EXPECT_EQ(nothing.kv_tier, MemoryTier::Ram);
    EXPECT_EQ(nothing.strategy, PlacementStrategy::ThreeTierNvmeStreaming);
}

TEST(PlacementDense, StreamedGlobalsStartTheNvmeCount) {
    PlacementRequest req;
    req.context_len = 1;
    req.vram_budget_bytes = 0;
    // The 500 MiB of globals do not fit and stream. The ring then takes two slots of 100 MiB,
    // which leaves room for one layer.
    req.ram_budget_bytes = 2 * 4 * 256 * 2 + 300 * MiB;
    PlacementPlan plan = plan_placement(dense_model(2, 100 * MiB, 500 * MiB), machine(GiB), req);
    EXPECT_EQ(plan.global_tier, MemoryTier::NvmeStream);
    EXPECT_EQ(plan.ring_tier, MemoryTier::Ram);  // ring because the globals stream
    EXPECT_EQ(plan.layers[0].tier, MemoryTier::Ram);
    EXPECT_EQ(plan.layers[1].tier, MemoryTier::NvmeStream);
    // 500 MiB of globals plus 100 MiB for layer 1.
    EXPECT_EQ(plan.nvme_stream_bytes_per_token, 600 * MiB);
    EXPECT_EQ(plan.strategy, PlacementStrategy::ThreeTierNvmeStreaming);
}

TEST(PlacementDense, ModelWithoutLayers) {
    PlacementModelFacts m;
    m.total_tensor_bytes = 12345;
    PlacementPlan plan = plan_placement(m, machine(GiB), {});
    EXPECT_TRUE(plan.layers.empty());
    // With no layers to subtract, the whole total counts as global weights.
    EXPECT_EQ(plan.global_weight_bytes, 12345u);
    EXPECT_EQ(plan.vram_ring_slots, 0u);
}

PlacementModelFacts moe_model(uint32_t n, uint64_t dense_bytes, uint64_t expert_bytes,
                              std::optional<uint32_t> used) {
    // Builds layers of the combined size and then splits each into expert and dense parts. The two
    // parts must add up to the layer's total, or the leftover would disturb the plan.
    PlacementModelFacts m = dense_model(n, dense_bytes + expert_bytes, 0);
    for (auto& l : m.layers) {
        l.expert_bytes = expert_bytes;
        l.non_expert_bytes = dense_bytes;
    }
    // Together with the used count this gives the share of experts read per token, for example 2
    // of 8 = 0.25.
    m.expert_count = 8;
    m.expert_used_count = used;
    return m;
}

TEST(PlacementMoe, ExpertsStreamWithLruCacheInTheLargerTier) {
    const uint64_t E = 800 * MiB, D = 10 * MiB;
    PlacementRequest req;
    req.context_len = 1;
    req.ring_slots = 2;
    const uint64_t kv = 2ull * 4 * 256 * 2;
    // Once the KV cache and four dense parts are placed, 1000 MiB of VRAM is left. The experts
    // need 4 x 800 = 3200 MiB, more than that and the 300 MiB of RAM combined, so they stream for
    // every layer, even though one layer's experts alone would fit.
    req.vram_budget_bytes = kv + 4 * D + 1000 * MiB;
    req.ram_budget_bytes = 300 * MiB;
    PlacementPlan plan = plan_placement(moe_model(4, D, E, 2), machine(GiB), req);
    for (const auto& l : plan.layers) {
        EXPECT_EQ(l.tier, MemoryTier::Vram);
        EXPECT_EQ(l.expert_tier, MemoryTier::NvmeStream);
        EXPECT_EQ(l.bytes, D);
        EXPECT_EQ(l.expert_bytes, E);
    }
    EXPECT_EQ(plan.ring_slot_bytes, 200 * MiB);  // share 2/8 of one layer's experts
    EXPECT_EQ(plan.vram_ring_slots, 2u);
    EXPECT_EQ(plan.ring_tier, MemoryTier::Vram);
    EXPECT_EQ(plan.moe_cache_tier, MemoryTier::Vram);
    // The ring takes 2 x 200 of the 1000 MiB. The remaining 600 exceeds the 300 MiB of RAM, so the
    // cache goes to VRAM.
    EXPECT_EQ(plan.moe_cache_budget_bytes, 600 * MiB);
    EXPECT_EQ(plan.nvme_stream_bytes_per_token, 4 * 200 * MiB);
    EXPECT_EQ(plan.strategy, PlacementStrategy::MoeSmartLruCaching);
    // The cache budget counts as used, which fills VRAM to the last byte.
    EXPECT_EQ(plan.vram_used_bytes, *req.vram_budget_bytes);
    EXPECT_EQ(plan.ram_used_bytes, 0u);
    EXPECT_TRUE(plan.warnings.empty());

    // With more RAM than VRAM left, the cache takes all of RAM.
    req.ram_budget_bytes = 3000 * MiB;
    // Now 100 MiB of VRAM and 3000 MiB of RAM are left. That is 3100 in all, still short of the
    // 3200 MiB of experts, so they go on streaming.
    req.vram_budget_bytes = kv + 4 * D + 100 * MiB;
    PlacementPlan ram_cache = plan_placement(moe_model(4, D, E, 2), machine(GiB), req);
    EXPECT_EQ(ram_cache.vram_ring_slots, 0u);  // one slot (200 MiB) does not fit
    EXPECT_FALSE(ram_cache.ring_tier);
    EXPECT_EQ(ram_cache.moe_cache_tier, MemoryTier::Ram);
    EXPECT_EQ(ram_cache.moe_cache_budget_bytes, 3000 * MiB);
}

TEST(PlacementMoe, ShareClampAndNoCacheWarning) {
    const uint64_t E = 1000, D = 10;
    PlacementRequest req;
    req.context_len = 1;
    req.vram_budget_bytes = 0;
    req.ram_budget_bytes = 0;
    // Zero budgets push the dense parts to NVMe too, so the count is 2 x 50 for experts plus 2 x
    // 10. A share of 0 would hide the cost of streaming, which the lower limit of 0.05 prevents.
    PlacementPlan plan = plan_placement(moe_model(2, D, E, 0), machine(GiB), req);
    // expert_used_count 0: share 0.05, 50 bytes per layer per token, plus the streamed non-expert parts.
    EXPECT_EQ(plan.nvme_stream_bytes_per_token, 2 * 50 + 2 * D);
    ASSERT_EQ(plan.warnings.size(), 2u);  // KV does not fit either
    EXPECT_EQ(plan.warnings[1],
              "No remaining VRAM or RAM for MoE expert LRU cache; every active expert will stream directly from NVMe.");
    EXPECT_FALSE(plan.moe_cache_tier);
    EXPECT_EQ(plan.strategy, PlacementStrategy::MoeSmartLruCaching);

    // Unknown counts: share 0.25; rounding up to whole bytes.
    PlacementPlan quarter = plan_placement(moe_model(1, D, 1001, std::nullopt), machine(GiB), req);
    // 1001 x 0.25 = 250.25, rounded up to 251, plus 10 dense bytes that also stream.
    EXPECT_EQ(quarter.nvme_stream_bytes_per_token, 251 + D);
}

TEST(PlacementMoe, ResidentExpertsAndStrategies) {
    PlacementRequest req;
    req.context_len = 1;
    const uint64_t kv = 2ull * 2 * 256 * 2;
    req.vram_budget_bytes = kv + 2 * 10 + 1000;  // non-expert parts and one layer of experts
    // Exactly one layer of experts. A piece that fills its budget to the last byte must still be
    // accepted.
    req.ram_budget_bytes = 1000;
    PlacementModelFacts m = moe_model(2, 10, 1000, 2);
    PlacementPlan plan = plan_placement(m, machine(GiB), req);
    EXPECT_EQ(plan.layers[0].expert_tier, MemoryTier::Vram);
    EXPECT_EQ(plan.layers[1].expert_tier, MemoryTier::Ram);
    EXPECT_EQ(plan.strategy, PlacementStrategy::HybridVramRam);
    // No cache is set aside when all experts have a resident place.
    EXPECT_EQ(plan.moe_cache_budget_bytes, 0u);

    // The extra 1000 bytes bring the second layer's experts into VRAM as well, so nothing is left
    // for RAM.
    req.vram_budget_bytes = kv + 2 * 10 + 2000;
    EXPECT_EQ(plan_placement(m, machine(GiB), req).strategy, PlacementStrategy::FullVram);

    // A layer without experts has no expert tier; expert bytes alone make a model MoE.
    PlacementModelFacts mixed = moe_model(2, 10, 1000, 2);
    mixed.expert_count.reset();
    // Moves layer 0's expert bytes into its dense part and keeps the total at 1010. The VRAM
    // budget then fits exactly: 1010 + 10 + 1000 = 2020 bytes after the KV cache.
    mixed.layers[0].expert_bytes = 0;
    mixed.layers[0].non_expert_bytes = 1010;
    PlacementPlan p2 = plan_placement(mixed, machine(GiB), req);
    EXPECT_FALSE(p2.layers[0].expert_tier);
    EXPECT_EQ(p2.layers[0].bytes, 1010u);
    EXPECT_EQ(p2.layers[1].expert_tier, MemoryTier::Vram);
}

TEST(PlacementSaturation, HugeValuesDoNotWrap) {
    // Each layer is 2^63 bytes, so a plain 64-bit sum of the two wraps to exactly 0.
    PlacementModelFacts m = dense_model(2, UINT64_MAX / 2 + 1, 0);
    m.block_count = UINT32_MAX;
    m.head_count_kv = UINT32_MAX;
    // Set by hand because the helper's own multiplication wraps to 0 for these sizes.
    m.total_tensor_bytes = UINT64_MAX;
    PlacementRequest req;
    // This length, the layer count, the KV heads and the element size multiply far past 64 bits,
    // so the KV size must stop at the maximum instead of coming out small and seeming to fit.
    req.context_len = UINT32_MAX;
    req.kv_bytes_per_element = UINT32_MAX;
    HardwareProfile hw = machine(UINT64_MAX, {gpu(UINT64_MAX, UINT64_MAX), gpu(UINT64_MAX, UINT64_MAX)});
    PlacementPlan plan = plan_placement(m, hw, req);
    EXPECT_EQ(plan.kv_cache_bytes, UINT64_MAX);
    // Both GPUs report the maximum, so their sum is capped before the default reserve of 0.15 is
    // taken off.
    EXPECT_EQ(plan.usable_vram_bytes, 15'679'732'462'653'118'464u);  // 0.85 x the saturated capacity
    // If the layer sum wrapped to 0, the subtraction would report the entire total as global
    // weights.
    EXPECT_EQ(plan.global_weight_bytes, 0u);  // the layer sum saturates instead of wrapping to 0
    ASSERT_EQ(plan.layers.size(), 2u);
}

}  // namespace
}  // namespace halvoren
