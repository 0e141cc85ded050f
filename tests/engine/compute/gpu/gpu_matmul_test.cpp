// The VRAM weight cache and the grouped GPU product against the fake driver.
#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "engine/compute/cuda/weight_fingerprint.h"
#include "engine/compute/kernels/dequantize.h"
#include "engine/compute/kernels/vec_dot.h"
#include "tests/engine/compute/gpu/gpu_test_support.h"
#include "tests/engine/compute/random_blocks.h"

namespace halvoren {
namespace {

using testing::FakeCudaTest;
using testing::kGiB;
using testing::kMiB;

// Compares grouped matrix products on the fake device with a CPU reference and checks how weights
// are cached, uploaded and refused. Seeded random weights go both through matmul_group and through
// cpu_product, and expect_close compares the two within a scaled tolerance. Other tests read the
// fake's call log and the cache statistics to see which kernels ran and what was copied. Faults
// set on fake_ stay active until a reset or until their count runs out, so their order relative to
// loads and products matters. The last test checks the content fingerprint on its own, without a
// device.
struct Weight {
    std::vector<uint8_t> bytes;
    uint64_t rows = 0;
    uint64_t cols = 0;
    GgmlType type = GgmlType::F32;
};

Weight random_weight(GgmlType type, uint64_t rows, uint64_t cols, uint64_t seed) {
    std::mt19937_64 rng(seed);
    Weight w{{}, rows, cols, type};
    // random_row is given a number of blocks, and an unquantized value counts as a block of one.
    // The division truncates, so cols must be a multiple of the block size: 512 columns of Q6_K
    // make 2 blocks of 256.
    const uint64_t block = type == GgmlType::F32 || type == GgmlType::F16 ? 1 : ggml_block_size(type);
    for (uint64_t r = 0; r < rows; ++r) {
        auto row = testing::random_row(type, cols / block, rng);
        w.bytes.insert(w.bytes.end(), row.begin(), row.end());
    }
    return w;
}

// The CPU product, the reference the device results are held to.
std::vector<float> cpu_product(const Weight& w, std::span<const float> x, uint64_t batch) {
    // The result is used unchecked, so the weight must have a known type and a column count that
    // fits its blocks.
    auto rb = *row_byte_size(w.type, w.cols);
    std::vector<float> out(w.rows * batch);
    for (uint64_t v = 0; v < batch; ++v) {
        for (uint64_t r = 0; r < w.rows; ++r) {
            // Both sides are laid out vector by vector: with 9 rows, row 2 of vector 1 lands at
            // index 11. The device output is compared in this same layout.
            out[v * w.rows + r] = vec_dot(std::span(w.bytes).subspan(r * rb, rb), w.type, x.subspan(v * w.cols, w.cols));
        }
    }
    return out;
}

void expect_close(std::span<const float> got, std::span<const float> want) {
    ASSERT_EQ(got.size(), want.size());
    float scale = 0.0f;
    for (float v : want) scale = std::max(scale, std::abs(v));
    // The tolerance follows the largest reference value, as rounding errors in a sum grow with its
    // terms: a maximum of 49 allows 0.005. The added 1 keeps it above zero when the reference is
    // all zeros.
    for (size_t i = 0; i < got.size(); ++i) ASSERT_NEAR(got[i], want[i], 1e-4f * (scale + 1.0f)) << i;
}

class FullMatmul : public FakeCudaTest {};

TEST_F(FullMatmul, EveryGpuTypeMatchesTheCpuProduct) {
    auto acc = load_ok();
    ASSERT_TRUE(acc);
    std::mt19937_64 rng(7);
    for (GgmlType type : {GgmlType::F32, GgmlType::F16, GgmlType::Q4_0, GgmlType::Q5_0, GgmlType::Q5_1,
                          GgmlType::Q8_0, GgmlType::Q4_K, GgmlType::Q5_K, GgmlType::Q6_K}) {
        // 512 columns hold whole blocks of every listed type, and 9 rows are not a multiple of 4,
        // so the last group of rows is incomplete.
        const Weight w = random_weight(type, 9, 512, static_cast<uint64_t>(type) + 1);
        const auto x = testing::random_floats(512 * 3, rng);
        std::vector<float> out(9 * 3);
        const MatmulItem item{w.bytes, out, w.rows, type};
        ASSERT_TRUE(acc->matmul_group(512, x, 3, std::span(&item, 1))) << ggml_type_name(type);
        // expect_close knows nothing of the type, so the trace names it in a failure message.
        SCOPED_TRACE(ggml_type_name(type));
        expect_close(out, cpu_product(w, x, 3));
    }
}

TEST_F(FullMatmul, EightVectorKernelTakesFullGroups) {
    auto acc = load_ok();
    ASSERT_TRUE(acc);
    std::mt19937_64 rng(3);
    const Weight w = random_weight(GgmlType::Q6_K, 6, 256, 11);
    // Full groups of eight go to the b8 kernel and the rest one by one: 19 = 2 × 8 + 3, 7 has no
    // full group, and 16 leaves no rest.
    for (const auto& [batch, b8, single] : {std::tuple{19u, 2u, 3u}, {7u, 0u, 7u}, {16u, 2u, 0u}}) {
        fake_->reset();
        const auto x = testing::random_floats(256 * batch, rng);
        std::vector<float> out(6 * batch);
        const MatmulItem item{w.bytes, out, w.rows, w.type};
        ASSERT_TRUE(acc->matmul_group(256, x, batch, std::span(&item, 1)));
        EXPECT_EQ(launches("halvoren_matmul_q6_k_b8").size(), b8) << batch;
        EXPECT_EQ(launches("halvoren_matvec_q6_k").size(), single) << batch;
        expect_close(out, cpu_product(w, x, batch));
    }
    // Geometry: ceil(rows / 4) blocks of 128 threads.
    EXPECT_EQ(launches("halvoren_matmul_q6_k_b8").front(), "cuLaunchKernel halvoren_matmul_q6_k_b8 2x1x1 128x1x1 0");
}

TEST_F(FullMatmul, ChecksComeBeforeTheDevice) {
    auto acc = load_ok();
    ASSERT_TRUE(acc);
    fake_->reset();
    std::vector<float> x(100), out(2);
    std::vector<uint8_t> w(2 * 18 * 3);
    const MatmulItem q4{w, out, 2, GgmlType::Q4_0};
    auto r = acc->matmul_group(100, x, 1, std::span(&q4, 1));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), ComputeError::dimension_mismatch("row_byte_size (must be non-zero multiple of block_size)", 32, 100));
    // Q4_1 has a row size but no kernel: refused after its size checks.
    std::vector<float> x64(64);
    // 2 rows of 2 blocks of 20 bytes is the exact size for 64 columns, so the refusal can only
    // come from the type.
    std::vector<uint8_t> q41_bytes(2 * 2 * 20);
    const MatmulItem q41{q41_bytes, out, 2, GgmlType::Q4_1};
    r = acc->matmul_group(64, x64, 1, std::span(&q41, 1));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), ComputeError::unsupported_quant_type(GgmlType::Q4_1));
    const MatmulItem q41_short{std::span(q41_bytes).first(10), out, 2, GgmlType::Q4_1};
    r = acc->matmul_group(64, x64, 1, std::span(&q41_short, 1));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, ComputeErrorKind::InvalidBufferSize);
    // An unknown type id is refused before any size check.
    const MatmulItem unknown{std::span(q41_bytes).first(10), out, 2, static_cast<GgmlType>(45)};
    r = acc->matmul_group(64, x64, 1, std::span(&unknown, 1));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, ComputeErrorKind::UnsupportedQuantType);
    // The 80 weight bytes are also too few for 2 × 64 floats. The error expected names the output,
    // so that check comes before the weight size.
    const MatmulItem wrong_out{q41_bytes, std::span(out).first(1), 2, GgmlType::F32};
    r = acc->matmul_group(64, x64, 1, std::span(&wrong_out, 1));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), ComputeError::dimension_mismatch("CudaAccelerator::matmul_group out_batch", 2, 1));
    // The item's output is still too short, yet the error is about x: the input length is checked
    // first.
    r = acc->matmul_group(64, std::span(x64).first(63), 1, std::span(&wrong_out, 1));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), ComputeError::dimension_mismatch("CudaAccelerator::matmul_group x_batch", 64, 63));
    // Nothing to do: success without the device.
    EXPECT_TRUE(acc->matmul_group(64, {}, 0, std::span(&q41, 1)));
    EXPECT_TRUE(acc->matmul_group(64, x64, 1, {}));
    EXPECT_TRUE(fake_->log().empty());
}

TEST_F(FullMatmul, CacheHitsAcrossHostAddresses) {
    auto acc = load_ok();
    ASSERT_TRUE(acc);
    std::mt19937_64 rng(5);
    const Weight w = random_weight(GgmlType::Q8_0, 8, 64, 2);
    const std::vector<uint8_t> copy = w.bytes;  // the same bytes elsewhere in memory
    const auto x = testing::random_floats(64, rng);
    std::vector<float> out(8);
    const MatmulItem first{w.bytes, out, 8, w.type};
    ASSERT_TRUE(acc->matmul_group(64, x, 1, std::span(&first, 1)));
    // The first figure counts hits, the second misses, and the third is the bytes resident on the
    // device. A first use is a miss that leaves its bytes behind.
    EXPECT_EQ(acc->cache_stats(), (CudaCacheStats{0, 1, w.bytes.size()}));
    fake_->reset();
    const MatmulItem again{copy, out, 8, w.type};
    ASSERT_TRUE(acc->matmul_group(64, x, 1, std::span(&again, 1)));
    EXPECT_EQ(acc->cache_stats(), (CudaCacheStats{1, 1, w.bytes.size()}));
    // Only the activations went over: one copy of 64 floats.
    EXPECT_EQ(fake_->calls("cuMemcpyHtoDAsync"), std::vector<std::string>{"cuMemcpyHtoDAsync_v2 256"});
    expect_close(out, cpu_product(w, x, 1));
}

TEST_F(FullMatmul, ZeroBudgetSendsEveryUseThroughScratch) {
    fake_->set_memory(0, 0);  // no free figure and no total: 0.72 × 0
    auto acc = load_ok();
    ASSERT_TRUE(acc);
    ASSERT_EQ(acc->cache_budget(), 0u);
    std::mt19937_64 rng(9);
    const Weight w = random_weight(GgmlType::F16, 4, 64, 3);
    const auto x = testing::random_floats(64, rng);
    std::vector<float> out(4);
    const MatmulItem item{w.bytes, out, 4, w.type};
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(acc->matmul_group(64, x, 1, std::span(&item, 1)));
    // Each use is a miss and nothing becomes resident, since no entry fits a budget of zero.
    EXPECT_EQ(acc->cache_stats(), (CudaCacheStats{0, 3, 0}));
    // One scratch buffer, rounded to 64 KiB, reused.
    EXPECT_EQ(fake_->calls("cuMemAlloc_v2 65536").size(), 1u);
    expect_close(out, cpu_product(w, x, 1));
}

TEST_F(FullMatmul, FailedAllocationFallsBackToScratch) {
    auto acc = load_ok();
    ASSERT_TRUE(acc);
    std::vector<float> x(32, 1.0f), out(1), w(32, 1.0f);
    const MatmulItem item{std::span(reinterpret_cast<const uint8_t*>(w.data()), 128), out, 1, GgmlType::F32};
    // The arguments after the code let two calls through and then fail one. Leaving out the last
    // makes the fault permanent, as used further down.
    fake_->fail("cuMemAlloc", 2, 2, 1);  // d_x and d_y succeed, the cache entry does not
    ASSERT_TRUE(acc->matmul_group(32, x, 1, std::span(&item, 1)));
    EXPECT_EQ(out[0], 32.0f);
    EXPECT_EQ(acc->cache_stats(), (CudaCacheStats{0, 1, 0}));
    EXPECT_EQ(fake_->calls("cuMemAlloc_v2 65536").size(), 1u);
    // With the scratch buffer failing too, the product fails.
    auto again = load_ok();
    ASSERT_TRUE(again);
    // This needs a fresh accelerator: the first one already owns d_x and d_y, so its allocations
    // would no longer line up with the two calls let through.
    fake_->fail("cuMemAlloc", 2, 2);
    auto r = again->matmul_group(32, x, 1, std::span(&item, 1));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), ComputeError::invalid_config("CUDA cuMemAlloc d_w_scratch failed"));
}

TEST_F(FullMatmul, DriverFailuresAreNotResults) {
    auto acc = load_ok();
    ASSERT_TRUE(acc);
    std::vector<float> x(32, 1.0f), out(1), w(32, 1.0f);
    const MatmulItem item{std::span(reinterpret_cast<const uint8_t*>(w.data()), 128), out, 1, GgmlType::F32};
    const struct {
        const char* call;
        int after;
        const char* text;
    } cases[] = {
        {"cuCtxSetCurrent", 0, "CUDA cuCtxSetCurrent failed on current thread"},
        {"cuMemcpyHtoDAsync", 1, "CUDA cuMemcpyHtoDAsync d_w failed"},
        {"cuMemcpyHtoDAsync", 0, "CUDA cuMemcpyHtoDAsync d_x failed"},
        {"cuLaunchKernel", 0, "CUDA cuLaunchKernel failed"},
        {"cuMemcpyDtoHAsync", 0, "CUDA cuMemcpyDtoHAsync d_y failed"},
        {"cuStreamSynchronize", 0, "CUDA cuStreamSynchronize failed in matmul_group"},
    };
    for (const auto& c : cases) {
        fake_->reset();
        fake_->fail(c.call, 700, c.after);
        auto r = acc->matmul_group(32, x, 1, std::span(&item, 1));
        ASSERT_FALSE(r) << c.call;
        EXPECT_EQ(r.error(), ComputeError::invalid_config(c.text));
    }
    // A weight whose copy failed left no entry behind: the next use uploads it.
    fake_->reset();
    // The same accelerator must work again once the faults are gone; a failed call does not make
    // it unusable.
    ASSERT_TRUE(acc->matmul_group(32, x, 1, std::span(&item, 1)));
    EXPECT_EQ(out[0], 32.0f);
}

TEST(HostFingerprint, ShortStringsAndSampling) {
    const uint8_t bytes[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    for (size_t n = 0; n <= 7; ++n) {
        uint64_t le = 0;
        // The cast before the shift matters: a byte promoted to int could not be shifted by 32 or
        // more.
        for (size_t i = 0; i < n; ++i) le |= uint64_t{bytes[i]} << (8 * i);
        const auto fp = cuda::weight_fingerprint(std::span(bytes, n));
        // Under 8 bytes the key is the length xor the bytes in little-endian order. For n = 2 that
        // is 0x0201 ^ 2 = 0x0203; for n = 0 both halves are 0.
        EXPECT_EQ(fp[0], n ^ le);
        EXPECT_EQ(fp[1], 0u);
    }
    // Equal bytes throughout mean that a changed key can only come from the flipped bit or the
    // length.
    std::vector<uint8_t> a(4096, 0x5A);
    const auto base = cuda::weight_fingerprint(a);
    // A sampled word changes the key; a byte between samples does not (the cache's accepted risk).
    auto b = a;
    b[0] ^= 1;
    EXPECT_NE(cuda::weight_fingerprint(b), base);
    b = a;
    // The last sampled word starts at 4096 − 8 = 4088, so it covers the final byte.
    b[4095] ^= 1;
    EXPECT_NE(cuda::weight_fingerprint(b), base);
    b = a;
    // Offset 100 lies between the word at 0 and the next one near 272. The equality below records
    // that such a change goes unnoticed, so a denser sampling has to update this test.
    b[100] ^= 1;  // samples sit at multiples of 4088 / 15 ≈ 272 bytes
    EXPECT_EQ(cuda::weight_fingerprint(b), base);
    // The length takes part.
    EXPECT_NE(cuda::weight_fingerprint(std::span(a).first(4095)), base);
}

}  // namespace
}  // namespace halvoren
