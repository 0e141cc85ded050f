// The compute engine's GPU routes with the fake driver loaded, and its wrappers without one.
#include <gtest/gtest.h>

#include <random>

#include "engine/compute/compute_engine.h"
#include "engine/compute/tensors/kv_cache.h"
#include "tests/engine/compute/gpu/gpu_test_support.h"
#include "tests/engine/compute/random_blocks.h"

namespace halvoren {
namespace {

using testing::FakeCudaTest;

// One thread keeps the CPU side the same in both engines, so their results can be compared exactly
// where the CPU does the work.
ComputeConfig config(bool use_gpu) {
    ComputeConfig c;
    c.threads = 1;
    c.use_gpu = use_gpu;
    return c;
}

// Builds `rows` packed rows back to back. One generator runs through all of them, so rows differ
// from each other while the same seed gives the same matrix again. `cols` should be a multiple of
// the block size, as the division drops any remainder.
std::vector<uint8_t> rows_of(GgmlType type, uint64_t rows, uint64_t cols, uint64_t seed) {
    std::mt19937_64 rng(seed);
    std::vector<uint8_t> out;
    const uint64_t block = type == GgmlType::F32 ? 1 : ggml_block_size(type);
    for (uint64_t r = 0; r < rows; ++r) {
        auto row = testing::random_row(type, cols / block, rng);
        out.insert(out.end(), row.begin(), row.end());
    }
    return out;
}

class FullEngine : public FakeCudaTest {};

TEST_F(FullEngine, ProductsGoWhereTheirTypeAndSizeSay) {
    const ComputeEngine gpu(config(true));
    const ComputeEngine cpu(config(false));
    // Without an accelerator the engine would still compute on the CPU, and the launch checks
    // below would fail for the wrong reason.
    ASSERT_NE(gpu.cuda(), nullptr);
    std::mt19937_64 rng(1);
    const auto x = testing::random_floats(1024, rng);
    // Q4_1 has no GPU kernel: the CPU computes it, bit for bit as without a GPU.
    const auto q41 = rows_of(GgmlType::Q4_1, 64, 1024, 2);
    std::vector<float> a(64), b(64);
    fake_->reset();
    ASSERT_TRUE(gpu.matmul(q41, GgmlType::Q4_1, 64, 1024, x, 1, a));
    ASSERT_TRUE(cpu.matmul(q41, GgmlType::Q4_1, 64, 1024, x, 1, b));
    EXPECT_EQ(a, b);
    EXPECT_TRUE(fake_->calls("cuLaunchKernel").empty());
    // Q8_0 of 64 × 1024 reaches the threshold: one launch.
    const auto q8 = rows_of(GgmlType::Q8_0, 64, 1024, 3);
    // The counter belongs to the engine, and resetting the fake driver does not clear it, so the
    // test compares before and after.
    const uint64_t before = gpu.counters().matvec_calls;
    ASSERT_TRUE(gpu.matmul(q8, GgmlType::Q8_0, 64, 1024, x, 1, a));
    EXPECT_EQ(launches("halvoren_matvec_q8_0").size(), 1u);
    EXPECT_EQ(gpu.counters().matvec_calls, before + 1);
    // 31 rows × 1024 = 31,744 < 32,768: the CPU.
    fake_->reset();
    // A Q8_0 row of 1024 columns is 32 blocks of 34 bytes, so 31 rows take 31 * 34 * 32 = 33,728
    // bytes. The spans are cut to match the smaller row count.
    ASSERT_TRUE(gpu.matmul(std::span(q8).first(31 * 34 * 32), GgmlType::Q8_0, 31, 1024, x, 1, std::span(a).first(31)));
    EXPECT_TRUE(fake_->calls("cuLaunchKernel").empty());
    // A failing GPU product is returned, not redone on the CPU.
    fake_->fail("cuLaunchKernel", 719);
    const uint64_t calls = gpu.counters().matvec_calls;
    auto r = gpu.matmul(q8, GgmlType::Q8_0, 64, 1024, x, 1, a);
    ASSERT_FALSE(r);
    // Only products that succeed are counted.
    EXPECT_EQ(gpu.counters().matvec_calls, calls);
    EXPECT_EQ(r.error(), ComputeError::invalid_config("CUDA cuLaunchKernel failed"));
}

TEST_F(FullEngine, GroupGoesWholeOrItemByItem) {
    const ComputeEngine gpu(config(true));
    std::mt19937_64 rng(4);
    const auto x = testing::random_floats(1024, rng);
    const auto big = rows_of(GgmlType::Q8_0, 64, 1024, 5);
    const auto small = rows_of(GgmlType::Q8_0, 8, 1024, 6);
    std::vector<float> o1(64), o2(64), o3(8);
    // Both items have 64 * 1024 = 65,536 elements, above the threshold of 32,768, so the group can
    // go to the GPU as a whole.
    const MatmulItem all[] = {{big, o1, 64, GgmlType::Q8_0}, {big, o2, 64, GgmlType::Q8_0}};
    fake_->reset();
    ASSERT_TRUE(gpu.matmul_group(1024, x, 1, all));
    // The vector is 1024 floats of 4 bytes, hence an upload of 4096 bytes.
    EXPECT_EQ(fake_->calls("cuMemcpyHtoDAsync_v2 4096").size(), 1u);  // x once for both
    EXPECT_EQ(gpu.counters().matvec_calls, 2u);
    // The small item has 8 * 1024 = 8192 elements and falls below the threshold, so the group is
    // split and each item is routed by its own size.
    const MatmulItem mixed[] = {{big, o1, 64, GgmlType::Q8_0}, {small, o3, 8, GgmlType::Q8_0}};
    fake_->reset();
    ASSERT_TRUE(gpu.matmul_group(1024, x, 1, mixed));
    EXPECT_EQ(launches("halvoren_matvec_q8_0").size(), 1u);  // only the big item
    EXPECT_EQ(fake_->calls("cuStreamSynchronize").size(), 1u);
}

TEST_F(FullEngine, AttentionGoesToTheGpuFrom8192Positions) {
    const ComputeEngine gpu(config(true));
    const ComputeEngine cpu(config(false));
    // One layer, two KV heads of 64 values and room for 8192 positions, which is just enough to
    // reach the GPU route.
    auto kv = KvCache::create(1, 2, 64, 8192, KvPrecision::F16);
    ASSERT_TRUE(kv);
    std::mt19937_64 rng(8);
    for (uint64_t p = 0; p < 8192; ++p) {
        // Each append takes the keys and values of both heads at one position, 2 * 64 = 128 floats
        // each.
        const auto k = testing::random_floats(128, rng), v = testing::random_floats(128, rng);
        ASSERT_TRUE(kv->append(0, p, k, v));
    }
    const auto q = testing::random_floats(4 * 64, rng);
    std::vector<float> g(256), c(256);
    // Positions count from zero: 8191 attends over 8192 entries and launches, 8190 attends over
    // 8191 and stays on the CPU.
    for (const auto& [position, launched] : {std::pair{8191u, 1u}, {8190u, 0u}}) {
        fake_->reset();
        ASSERT_TRUE(gpu.flash_attention(*kv, 0, position, q, 4, std::nullopt, std::nullopt, g));
        ASSERT_TRUE(cpu.flash_attention(*kv, 0, position, q, 4, std::nullopt, std::nullopt, c));
        EXPECT_EQ(launches("halvoren_flash_attn_f16").size(), launched) << position;
        // The two routes may round differently, so the results are compared within a tolerance,
        // not exactly.
        for (size_t i = 0; i < g.size(); ++i) ASSERT_NEAR(g[i], c[i], 1e-4f) << position;
    }
    // The log still holds only the last pass of the loop, the one at 8190, because each pass
    // starts with a reset.
    EXPECT_EQ(launches("halvoren_flash_attn_f16").size(), 0u);
    // An f32 cache takes the f32 kernel.
    auto kv32 = KvCache::create(1, 2, 64, 8192, KvPrecision::F32);
    ASSERT_TRUE(kv32);
    for (uint64_t p = 0; p < 8192; ++p) {
        const auto k = testing::random_floats(128, rng), v = testing::random_floats(128, rng);
        ASSERT_TRUE(kv32->append(0, p, k, v));
    }
    fake_->reset();
    ASSERT_TRUE(gpu.flash_attention(*kv32, 0, 8191, q, 4, std::nullopt, std::nullopt, g));
    ASSERT_TRUE(cpu.flash_attention(*kv32, 0, 8191, q, 4, std::nullopt, std::nullopt, c));
    EXPECT_EQ(launches("halvoren_flash_attn_f32").size(), 1u);
    for (size_t i = 0; i < g.size(); ++i) ASSERT_NEAR(g[i], c[i], 1e-4f);
    // A device failure, even one seen only at the synchronisation, falls back to the CPU.
    for (const char* call : {"cuLaunchKernel", "cuStreamSynchronize"}) {
        fake_->reset();
        fake_->fail(call, 719);
        ASSERT_TRUE(gpu.flash_attention(*kv, 0, 8191, q, 4, std::nullopt, std::nullopt, g));
        ASSERT_TRUE(cpu.flash_attention(*kv, 0, 8191, q, 4, std::nullopt, std::nullopt, c));
        // Exact equality, unlike the tolerance above, shows that the CPU path wrote the whole
        // result and nothing from the failed GPU attempt remains.
        EXPECT_EQ(g, c) << call;
    }
    // Three query heads over two KV heads: the kernel cannot map them, the CPU answers.
    fake_->reset();
    std::vector<float> g3(192), c3(192);
    // Both engines must agree on success or refusal as well as on output. The buffers start as
    // equal zeros, so they also match if both calls refuse and write nothing.
    ASSERT_EQ(gpu.flash_attention(*kv, 0, 8191, std::span(q).first(192), 3, std::nullopt, std::nullopt, g3).has_value(),
              cpu.flash_attention(*kv, 0, 8191, std::span(q).first(192), 3, std::nullopt, std::nullopt, c3).has_value());
    EXPECT_TRUE(launches("halvoren_flash_attn_f16").empty());
    EXPECT_EQ(g3, c3);
}

// An engine asked to use the GPU still constructs without a driver, and cuda() is then null. The
// resident calls have no CPU fallback: they return an error, and it names the missing accelerator
// even for an empty layer or a null pointer.
TEST(NoDriverEngine, ResidentWrappersNeedAnAccelerator) {
    const ComputeEngine engine(config(true));
    if (engine.cuda() != nullptr) GTEST_SKIP() << "a CUDA driver is installed here";
    const auto want = ComputeError::invalid_config("GPU-resident forward requires active CUDA accelerator");
    EXPECT_EQ(engine.gpu_forward_dense_layer(GpuDenseLayer{}).error(), want);
    std::vector<float> h(4);
    EXPECT_EQ(engine.gpu_finish_forward(1, 4, h, nullptr).error(), want);
}

}  // namespace
}  // namespace halvoren
