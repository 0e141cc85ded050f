// Whole models on the GPU-resident path (fake driver) against the CPU path, and the CPU path
// unchanged without a driver.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>

#include "apps/halvoren/synthetic_model.h"
#include "platform/dynamic_library.h"
#include "engine/runtime/model/model_runtime.h"
#include "tests/engine/compute/gpu/gpu_test_support.h"
#include "tests/support/shared_models.h"
#include "tests/support/temp_dir.h"

namespace halvoren {
namespace {

using testing::FakeCudaTest;

// Both sides of a comparison are built here and differ only in use_gpu. The context of 64 leaves
// room for the 32-token prompt and the decode step at position 32 that follows it.
ModelLoadOptions options(bool use_gpu) {
    ModelLoadOptions o = default_model_load_options();
    o.compute_threads = 2;
    o.context_len = 64;
    o.use_gpu = use_gpu;
    return o;
}

// The captured text is thrown away, so a failed load reaches the caller only through the returned
// error. gtest allows one stderr capture at a time, so the capture has to end before this returns.
std::expected<ModelRuntime, RuntimeError> quiet_load(const std::string& path, bool use_gpu) {
    ::testing::internal::CaptureStderr();  // synthetic models warn about their vocabulary
    auto rt = load_model(path, options(use_gpu));
    (void)::testing::internal::GetCapturedStderr();
    return rt;
}

// Gives repeatable token ids that are in range for the model; n_vocab must not be 0. With a
// vocabulary of 100 the ids start 11, 48, 85, 22.
std::vector<uint32_t> prompt(uint64_t n_vocab, size_t n) {
    std::vector<uint32_t> t;
    for (size_t i = 0; i < n; ++i) t.push_back(static_cast<uint32_t>((i * 37 + 11) % n_vocab));
    return t;
}

// Errors are measured against the largest magnitude in want, not element by element, so values
// near zero don't demand impossible precision. With a peak of 20 and tol 1e-3, a difference of
// 0.02 passes anywhere. A failed ASSERT leaves only this helper; the calling test goes on.
void expect_relative(std::span<const float> got, std::span<const float> want, double tol) {
    ASSERT_EQ(got.size(), want.size());
    double scale = 0;
    for (float v : want) scale = std::max(scale, static_cast<double>(std::abs(v)));
    ASSERT_GT(scale, 0.0);
    double worst = 0;
    for (size_t i = 0; i < got.size(); ++i) worst = std::max(worst, std::abs(double(got[i]) - want[i]) / scale);
    EXPECT_LE(worst, tol);
}

std::string dense_model(testing::TempDir& dir) {
    const auto bytes = build_synthetic_model("dense");
    const std::string path = dir.file("dense.gguf");
    // The stream is a temporary that is destroyed at the end of this statement, which flushes and
    // closes the file before a caller loads it.
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                                static_cast<std::streamsize>(bytes.size()));
    return path;
}

class FullSession : public FakeCudaTest {
protected:
    void compare_paths(const std::string& path) {
        auto gpu = quiet_load(path, true);
        ASSERT_TRUE(gpu.has_value()) << gpu.error().message();
        // Without this check a load that fell back to the CPU would make the test compare the CPU
        // path with itself.
        ASSERT_EQ(gpu->status(), "active");
        auto cpu = quiet_load(path, false);
        ASSERT_TRUE(cpu.has_value()) << cpu.error().message();
        ASSERT_EQ(cpu->status(), "no-cuda");
        const auto tokens = prompt(cpu->n_vocab(), 32);
        ASSERT_TRUE(cpu->forward_tokens(tokens, 0, true));
        ASSERT_TRUE(gpu->forward_tokens(tokens, 0, true));
        expect_relative(gpu->logits(), cpu->logits(), 1e-3);
        expect_relative(gpu->hidden(), cpu->hidden(), 1e-3);
        // A decode step: one upload (the new row), nothing waits until the end.
        fake_->reset();
        // Position 32 directly follows the prompt's rows 0 to 31, and both runtimes must take the
        // same step to stay comparable.
        ASSERT_TRUE(cpu->forward_token(tokens[3], 32, true));
        ASSERT_TRUE(gpu->forward_token(tokens[3], 32, true));
        expect_relative(gpu->logits(), cpu->logits(), 1e-3);
        const auto log = fake_->log();
        EXPECT_EQ(fake_->calls("cuMemcpyHtoDAsync").size(), 1u);
        EXPECT_EQ(fake_->calls("cuStreamSynchronize").size(), 1u);
        ASSERT_FALSE(log.empty());
        EXPECT_EQ(log.back(), "cuStreamSynchronize");
        // The batched attention kernel is launched once for each layer in the step.
        EXPECT_EQ(fake_->calls("cuLaunchKernel halvoren_flash_attn_f16_batch").size(), gpu->layer_order().size());
        // A prompt without logits brings every row back.
        std::vector<std::vector<float>> all_gpu, all_cpu;
        auto a = gpu->forward_all_logits(std::span(tokens).first(5), 0);
        auto b = cpu->forward_all_logits(std::span(tokens).first(5), 0);
        ASSERT_TRUE(a && b);
        for (size_t i = 0; i < 5; ++i) expect_relative((*a)[i], (*b)[i], 1e-3);
    }
};

TEST_F(FullSession, Stories260KMatchesTheCpuPath) {
    // The macro declares path.
    HALVOREN_SHARED_MODEL(path, "stories260K.gguf");
    compare_paths(path);
}

TEST_F(FullSession, SyntheticDenseModelMatchesTheCpuPath) {
    testing::TempDir dir;
    compare_paths(dense_model(dir));
}

TEST_F(FullSession, KvCacheThatDoesNotFitKeepsTheNormalPath) {
    testing::TempDir dir;
    const std::string path = dense_model(dir);
    // The memory figures must be set before the load, because the load is what tries to place the
    // KV cache and records the outcome in status().
    fake_->set_memory(1024, 8ull << 30);
    auto rt = quiet_load(path, true);
    ASSERT_TRUE(rt.has_value());
    EXPECT_EQ(rt->status(), "kv-vram-alloc-failed");
    EXPECT_FALSE(rt->gpu_resident());
    EXPECT_TRUE(rt->forward_tokens(prompt(rt->n_vocab(), 4), 0, true));
}

// No driver: the CPU results are the same bits whether GPU use is asked for or not.
TEST(NoDriverSession, CpuResultsUnchanged) {
    // With a driver present, the load that asks for the GPU could not be expected to report
    // "no-cuda". Any library that opens under this name causes the skip, a fake one included.
    if (platform::DynamicLibrary::open("libcuda.so.1")) GTEST_SKIP() << "a CUDA driver is installed here";
    testing::TempDir dir;
    const std::string path = dense_model(dir);
    auto on = quiet_load(path, true);
    auto off = quiet_load(path, false);
    ASSERT_TRUE(on && off);
    EXPECT_EQ(on->status(), "no-cuda");
    EXPECT_EQ(on->engine().cuda(), nullptr);
    const auto tokens = prompt(on->n_vocab(), 16);
    ASSERT_TRUE(on->forward_tokens(tokens, 0, true));
    ASSERT_TRUE(off->forward_tokens(tokens, 0, true));
    // The four-iterator form also compares the lengths. There is no tolerance, since both runs
    // compute on the CPU.
    EXPECT_TRUE(std::equal(on->logits().begin(), on->logits().end(), off->logits().begin(), off->logits().end()));
}

}  // namespace
}  // namespace halvoren
