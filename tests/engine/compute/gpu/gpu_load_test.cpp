// Loading and dropping the CUDA accelerator against the fake driver variants.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "engine/compute/cuda/cuda_kernels.h"
#include "platform/dynamic_library.h"
#include "platform/process.h"
#include "tests/engine/compute/gpu/gpu_test_support.h"
#include "tests/support/temp_dir.h"

namespace halvoren {
namespace {

using testing::FakeCudaTest;
using testing::kGiB;
using testing::kMiB;

// Loads the CUDA accelerator through a programmable fake driver and checks the failure texts, the
// starting cache budget, the choice between entry points and the order of teardown. A typical test
// sets up fake_ (memory figures, device name, a fault on one call), loads, and then reads results
// or the fake's call log. Since the log and the faults live in fake_, a reset separates the phases
// of a test. The NoDriverLoad tests use no fixture: one calls load directly, the other runs a
// probe program in a child process.
class FullLoad : public FakeCudaTest {};

TEST_F(FullLoad, EveryFailureTextInLoadOrder) {
    struct Case {
        std::string call;
        int rc;
        std::string text;
    };
    std::vector<Case> cases = {
        {"cuInit", 100, "cuInit failed: 100"},
        {"cuDeviceGetCount", 3, "cuDeviceGetCount failed: rc=3, count=0"},
        {"cuDeviceGet", 101, "cuDeviceGet failed: 101"},
        {"cuDevicePrimaryCtxRetain", 2, "cuDevicePrimaryCtxRetain failed: 2"},
        {"cuCtxSetCurrent", 201, "cuCtxSetCurrent failed: 201"},
        {"cuModuleLoadDataEx", 218, "cuModuleLoadDataEx failed: rc=218, log=ptxas fatal: sm_75 not \xEF\xBF\xBD here"},
    };
    // The fault is keyed by the full kernel name, while the message carries the short one, so a
    // table entry with the two mixed up fails here.
    for (const auto& k : cuda::kKernelTable) {
        cases.push_back({"cuModuleGetFunction:" + std::string(k.name), 500,
                         "cuModuleGetFunction " + std::string(k.short_name) + " failed: 500"});
    }
    for (const Case& c : cases) {
        // Clears the fault of the previous case, which would otherwise stop the load earlier, and
        // the log, so that the counts below belong to a single load.
        fake_->reset();
        // Byte 0xFF can't occur in UTF-8. The expected text has U+FFFD (EF BF BD) in its place, so
        // the driver's log must be repaired before it enters the error.
        fake_->set_jit_log("ptxas fatal: sm_75 not \xFF here");
        fake_->fail(c.call, c.rc);
        EXPECT_EQ(load_error(), c.text) << c.call;
        // What the failed load obtained it gave back.
        EXPECT_EQ(fake_->calls("cuModuleLoadDataEx").size() == 1 && c.call.rfind("cuModuleGetFunction", 0) == 0,
                  fake_->calls("cuModuleUnload").size() == 1)
            << c.call;
        // The context is held once the retain has succeeded, so a release is due for failures in
        // cuCtxSetCurrent, the module load and the kernel lookups. A failed retain itself must not
        // be paired with a release.
        const bool retained = c.call == "cuCtxSetCurrent" || c.call.rfind("cuModule", 0) == 0;
        EXPECT_EQ(fake_->calls("cuDevicePrimaryCtxRelease").size(), retained ? 1u : 0u) << c.call;
        EXPECT_EQ(fake_->live_allocations(), 0u);
    }
}

TEST_F(FullLoad, ResolvesEveryKernelAndPrefersVersionedEntryPoints) {
    auto acc = load_ok();
    ASSERT_TRUE(acc);
    // The count is a literal, so a change in the number of kernels looked up during load has to be
    // repeated here.
    EXPECT_EQ(fake_->calls("cuModuleGetFunction").size(), 21u);
    EXPECT_EQ(fake_->calls("cuModuleLoadDataEx").front(), "cuModuleLoadDataEx 2");
    EXPECT_EQ(fake_->calls("cuStreamCreate").front(), "cuStreamCreate 1");
    EXPECT_EQ(acc->device_name(), "Fake CUDA Device");
    EXPECT_EQ(acc->vram_total_bytes(), 8 * kGiB);
    std::vector<float> x(256, 1.0f), y(4);
    std::vector<float> w(4 * 256, 0.5f);
    // The item only views w and y, so both must outlive the call. Each row gives 256 × 1.0 × 0.5 =
    // 128.
    const MatmulItem item{std::span(reinterpret_cast<const uint8_t*>(w.data()), w.size() * 4), y, 4, GgmlType::F32};
    ASSERT_TRUE(acc->matmul_group(256, x, 1, std::span(&item, 1)));
    EXPECT_FALSE(fake_->calls("cuMemcpyHtoDAsync_v2").empty());
    // The trailing space picks out the plain name: without it the search would also find the _v2
    // entries.
    EXPECT_TRUE(fake_->calls("cuMemcpyHtoDAsync ").empty());
    EXPECT_EQ(y, std::vector<float>(4, 128.0f));
}

TEST_F(FullLoad, InitialBudgetFromFreeMemory) {
    // 0.95 × (free − min(free / 5, 320 MiB)).
    const struct {
        uint64_t free;
        uint64_t budget;
    } cases[] = {
        {4 * kGiB, cuda::saturating_u64(0.95 * static_cast<double>(4 * kGiB - 320 * kMiB))},
        {1 * kGiB, cuda::saturating_u64(0.95 * static_cast<double>(kGiB - kGiB / 5))},
    };
    // 4 GiB / 5 is about 819 MiB, so the 320 MiB cap applies; 1 GiB / 5 is about 205 MiB and stays
    // below it. The total is the same in both cases, so the difference comes from the free figure.
    for (const auto& c : cases) {
        fake_->reset();
        fake_->set_memory(c.free, 8 * kGiB);
        auto acc = load_ok();
        ASSERT_TRUE(acc);
        EXPECT_EQ(acc->cache_budget(), c.budget) << c.free;
    }
    // No free figure: 0.72 × total.
    fake_->reset();
    fake_->set_memory(0, 10 * kGiB);
    auto acc = load_ok();
    ASSERT_TRUE(acc);
    EXPECT_EQ(acc->cache_budget(), cuda::saturating_u64(0.72 * static_cast<double>(10 * kGiB)));
}

// Casting a negative, NaN or too large double straight to uint64_t is undefined or meaningless for
// a budget, so the helper pins those inputs to 0 or the maximum. Values in range lose their
// fraction, as 12.9 does.
TEST(CudaBudget, SaturatingConversion) {
    EXPECT_EQ(cuda::saturating_u64(-1.0), 0u);
    EXPECT_EQ(cuda::saturating_u64(std::nan("")), 0u);
    EXPECT_EQ(cuda::saturating_u64(1e30), UINT64_MAX);
    EXPECT_EQ(cuda::saturating_u64(12.9), 12u);
}

TEST_F(FullLoad, DeviceNameIsTrimmedAndMayFillTheBuffer) {
    fake_->set_name("  Quadro Fake \t ");
    auto acc = load_ok();
    ASSERT_TRUE(acc);
    EXPECT_EQ(acc->device_name(), "Quadro Fake");
    // A name of 128 characters is expected back whole, so reading it must not depend on finding a
    // terminator within those characters.
    const std::string full(128, 'N');
    fake_->set_name(full);
    acc = load_ok();
    ASSERT_TRUE(acc);
    EXPECT_EQ(acc->device_name(), full);
}

TEST_F(FullLoad, FailedStreamLeavesTheDefaultStream) {
    // A missing stream is no load error: the work runs on the default stream, which the log shows
    // as "default", and the drop then has no stream to destroy.
    fake_->fail("cuStreamCreate", 2);
    auto acc = load_ok();
    ASSERT_TRUE(acc);
    std::vector<float> x(32, 1.0f), y(1), w(32, 2.0f);
    const MatmulItem item{std::span(reinterpret_cast<const uint8_t*>(w.data()), w.size() * 4), y, 1, GgmlType::F32};
    ASSERT_TRUE(acc->matmul_group(32, x, 1, std::span(&item, 1)));
    EXPECT_EQ(y[0], 64.0f);
    EXPECT_EQ(fake_->calls("cuStreamSynchronize default").size(), 1u);
    acc.reset();
    EXPECT_TRUE(fake_->calls("cuStreamDestroy").empty());
}

TEST_F(FullLoad, DropReleasesInOrder) {
    auto acc = load_ok();
    ASSERT_TRUE(acc);
    // Each buffer holds 1 head × 32 × 16 positions × 2 bytes = 1024 bytes; K and V for 2 layers
    // make the four frees of 1024 expected below.
    ASSERT_TRUE(acc->alloc_gpu_kv_cache(2, 1, 32, 16));
    std::vector<float> x(32, 1.0f), y(4), w(4 * 32, 1.0f);
    const MatmulItem item{std::span(reinterpret_cast<const uint8_t*>(w.data()), w.size() * 4), y, 4, GgmlType::F32};
    ASSERT_TRUE(acc->matmul_group(32, x, 1, std::span(&item, 1)));
    std::vector<float> h(64, 0.5f);
    ASSERT_TRUE(acc->gpu_begin_forward(h, 2, 32));
    fake_->reset();
    // The wait has to come before the frees, as queued work may still use the buffers. The context
    // goes last because the stream, module and memory belong to it.
    acc.reset();
    // Sync, the four KV buffers, d_hidden, the cached weight, d_x and d_y, then the stream,
    // the module and the context.
    const std::vector<std::string> want = {
        "cuCtxSetCurrent",           "cuStreamSynchronize",  "cuMemFree_v2 1024",   "cuMemFree_v2 1024",
        "cuMemFree_v2 1024",         "cuMemFree_v2 1024",    "cuMemFree_v2 4096",   "cuMemFree_v2 512",
        "cuMemFree_v2 4096",         "cuMemFree_v2 4096",    "cuStreamDestroy_v2",  "cuModuleUnload",
        "cuDevicePrimaryCtxRelease_v2"};
    EXPECT_EQ(fake_->log(), want);
    EXPECT_EQ(fake_->live_allocations(), 0u);
}

TEST_F(FullLoad, DropOfAnUnusedAcceleratorStillReleasesTheDriverObjects) {
    auto acc = load_ok();
    ASSERT_TRUE(acc);
    fake_->reset();
    acc.reset();
    // No cuMemFree entry is expected: load by itself leaves no device buffer to free.
    const std::vector<std::string> want = {"cuCtxSetCurrent", "cuStreamSynchronize", "cuStreamDestroy_v2",
                                           "cuModuleUnload", "cuDevicePrimaryCtxRelease_v2"};
    EXPECT_EQ(fake_->log(), want);
}

class NoHtodV2Load : public FakeCudaTest {};
TEST_F(NoHtodV2Load, FallsBackToThePlainCopy) {
    auto acc = load_ok();
    ASSERT_TRUE(acc);
    std::vector<float> x(32, 1.0f), y(1), w(32, 1.0f);
    const MatmulItem item{std::span(reinterpret_cast<const uint8_t*>(w.data()), w.size() * 4), y, 1, GgmlType::F32};
    ASSERT_TRUE(acc->matmul_group(32, x, 1, std::span(&item, 1)));
    EXPECT_EQ(y[0], 32.0f);
    EXPECT_FALSE(fake_->calls("cuMemcpyHtoDAsync ").empty());
}

class NoHtodLoad : public FakeCudaTest {};
// With neither form of the copy available the load fails, and the text names the plain entry
// point.
TEST_F(NoHtodLoad, MissingCopyStopsTheLoad) { EXPECT_EQ(load_error(), "missing cuMemcpyHtoDAsync"); }

class NoMemInfoLoad : public FakeCudaTest {};
TEST_F(NoMemInfoLoad, BudgetIsSharedOfTotal) {
    fake_->set_memory(4 * kGiB, 6 * kGiB);
    auto acc = load_ok();
    ASSERT_TRUE(acc);
    // The 4 GiB free figure set above must have no effect here: the budget is 0.72 × 6 GiB.
    EXPECT_EQ(acc->cache_budget(), cuda::saturating_u64(0.72 * static_cast<double>(6 * kGiB)));
}

class NoDeviceLoad : public FakeCudaTest {};
// The call itself succeeds (rc=0); a count of zero alone is enough to fail the load.
TEST_F(NoDeviceLoad, ZeroDevicesIsAFailure) { EXPECT_EQ(load_error(), "cuDeviceGetCount failed: rc=0, count=0"); }

// Without any driver on the library path.
TEST(NoDriverLoad, MissingLibrary) {
    // With a real driver present, load could succeed or fail differently, so the expected text
    // would not hold.
    if (platform::DynamicLibrary::open("libcuda.so.1")) GTEST_SKIP() << "a CUDA driver is installed here";
    auto acc = cuda::CudaAccelerator::load();
    ASSERT_FALSE(acc);
    EXPECT_EQ(acc.error(), "load_cuda_library failed");
}

// The toolkit's stub driver answers every call with "not supported" (34).
TEST(NoDriverLoad, ToolkitStubDriver) {
    std::string stub;
    // The cast gives both list elements one type, which the loop needs to deduce its list.
    // CUDA_HOME comes first and wins when it has a stub; it may be null when unset.
    for (const char* root : {static_cast<const char*>(std::getenv("CUDA_HOME")), "/usr/local/cuda"}) {
        if (root == nullptr) continue;
        for (const char* sub : {"/lib64/stubs/libcuda.so", "/targets/x86_64-linux/lib/stubs/libcuda.so"}) {
            if (std::filesystem::exists(std::string(root) + sub)) stub = std::string(root) + sub;
        }
        if (!stub.empty()) break;
    }
    if (stub.empty()) GTEST_SKIP() << "no CUDA toolkit stub driver (CUDA_HOME or /usr/local/cuda)";
    testing::TempDir dir;
    // The stub file is called libcuda.so, but the loader is asked for libcuda.so.1, so the link
    // supplies that name.
    std::filesystem::create_symlink(stub, dir.file("libcuda.so.1"));
    const std::string probe = std::string(HALVOREN_GPU_LOAD_PROBE);
    platform::RunOptions options;
    options.time_limit = std::chrono::milliseconds(20000);
    // The dynamic loader reads LD_LIBRARY_PATH at process start, so changing it in this process
    // would come too late. env sets it for the probe alone.
    auto run = platform::run_process({"env", "LD_LIBRARY_PATH=" + dir.path(), probe}, options);
    ASSERT_TRUE(run.has_value());
    EXPECT_EQ(run->stdout_text, "cuInit failed: 34\n");
}

}  // namespace
}  // namespace halvoren
