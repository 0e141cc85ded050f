// Shared pieces of the GPU tests: the fake driver fixture and small builders.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "engine/compute/cuda/cuda_accelerator.h"
#include "tests/engine/compute/gpu/fake_cuda_client.h"

namespace halvoren::testing {

inline constexpr uint64_t kMiB = 1024 * 1024;
inline constexpr uint64_t kGiB = 1024 * kMiB;

// For suites that run against a fake driver: resets it before each test.
class FakeCudaTest : public ::testing::Test {
protected:
    void SetUp() override {
        fake_ = FakeCuda::get();
        ASSERT_NE(fake_, nullptr) << "no fake libcuda.so.1 on LD_LIBRARY_PATH";
        fake_->reset();
    }
    // A loaded accelerator; the test fails when the load does.
    std::unique_ptr<cuda::CudaAccelerator> load_ok() {
        auto acc = cuda::CudaAccelerator::load();
        EXPECT_TRUE(acc.has_value()) << (acc ? "" : acc.error());
        return acc ? std::move(*acc) : nullptr;
    }
    std::string load_error() {
        auto acc = cuda::CudaAccelerator::load();
        return acc ? std::string("(loaded)") : acc.error();
    }
    // Launch lines of one kernel in the log.
    std::vector<std::string> launches(const std::string& kernel) const {
        return fake_->calls("cuLaunchKernel " + kernel + " ");
    }
    FakeCuda* fake_ = nullptr;
};

}  // namespace halvoren::testing
