// Steady-state streaming allocates nothing: after a warm-up pass, whole passes of
// fetch / acquire / release over every layer make no heap allocation on any thread.

#include <gtest/gtest.h>

#include "engine/io_streamer/prefetcher.h"
#include "platform/file.h"
#include "tests/support/allocation_counter.h"
#include "tests/support/temp_dir.h"

namespace halvoren {
namespace {

TEST(PrefetcherSteadyState, PassesOverEveryLayerDoNotAllocate) {
    testing::TempDir dir;
    const std::string path = dir.file("m.gguf");
    constexpr uint32_t kLayers = 6;
    constexpr uint64_t kLayerBytes = 64 * 1024;
    {
        auto f = platform::File::open(path, platform::OpenMode::Truncate);
        ASSERT_TRUE(f);
        std::vector<std::byte> data(kLayers * kLayerBytes, std::byte{1});
        ASSERT_TRUE(f->write_all_at(0, data));
    }
    std::vector<LayerReadPlan> plans;
    for (uint32_t l = 0; l < kLayers; ++l) {
        // The two halves touch, so a layer is one unbroken run of 64 KiB.
        std::vector<PlanTensor> ts{{l, TensorRole::AttnQ, 0, l * kLayerBytes, kLayerBytes / 2},
                                   {l + 100, TensorRole::FfnUp, 0, l * kLayerBytes + kLayerBytes / 2, kLayerBytes / 2}};
        plans.push_back(plan_tensor_reads(l, ts, kDefaultCoalesceGap, ReadScope::All));
    }
    StreamerConfig c;
    c.ring_slots = 3;
    c.io_workers = 2;
    c.evict_os_cache = true;
    auto p = Prefetcher::from_plans({path}, plans, kLayers, c);
    ASSERT_TRUE(p);

    // The next layer is fetched while the current one is held, so two slots are busy at once and
    // the third can hold a kept layer 0.
    auto pass = [&](bool keep_first) {
        bool ok = p->fetch_layer(0).has_value();
        for (uint32_t l = 0; l < kLayers; ++l) {
            auto s = p->acquire_layer(l);
            if (!s) return false;
            if (l + 1 < kLayers) ok &= p->fetch_layer(l + 1).has_value();
            ok &= p->release_layer(std::move(*s), keep_first && l == 0).has_value();
        }
        return ok;
    };
    ASSERT_TRUE(pass(true));  // warm-up
    const uint64_t before = testing::allocations_total();
    bool ok = true;
    // Even rounds keep layer 0 and odd rounds drop it, so the measured passes start both with
    // layer 0 staged and without it.
    for (int i = 0; i < 20; ++i) ok &= pass(i % 2 == 0);
    // Only passes run between the two readings, so nothing the assertions allocate is counted.
    const uint64_t after = testing::allocations_total();
    ASSERT_TRUE(ok);
    EXPECT_EQ(after - before, 0u);
    // One buffer for each of the three ring slots, still the same number after 21 passes of six
    // layers.
    EXPECT_EQ(p->stats().pool.heap_allocs, 3u);
}

}  // namespace
}  // namespace halvoren
