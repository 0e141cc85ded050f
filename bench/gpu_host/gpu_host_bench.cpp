// Host-side costs of the GPU backend that this machine can measure without a GPU:
// - the VRAM cache key (weight_fingerprint) for a 4 KiB norm and a 512 MiB matrix: it samples
//   sixteen words, so both should cost the same;
// - one Vulkan device probe through the system loader (Mesa's lavapipe here; set
//   MESA_VK_IGNORE_CONFORMANCE_WARNING=1 to silence its notice).
// Kernel speed, the driver's JIT and real VRAM budgets need a GPU and are not measured.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>

#include "engine/compute/cuda/weight_fingerprint.h"
#include "engine/compute/vulkan/vulkan_probe.h"

namespace {

void BM_WeightFingerprint(benchmark::State& state) {
    const auto bytes = static_cast<size_t>(state.range(0));
    // calloc maps large blocks lazily; the fingerprint touches at most sixteen pages.
    auto* data = static_cast<uint8_t*>(std::calloc(bytes, 1));
    if (data == nullptr) {
        state.SkipWithError("allocation failed");
        return;
    }
    data[0] = 1;
    data[bytes - 1] = 2;
    const std::span<const uint8_t> view(data, bytes);
    for (auto _ : state) {
        auto fp = halvoren::cuda::weight_fingerprint(view);
        benchmark::DoNotOptimize(fp);
    }
    std::free(data);
}
BENCHMARK(BM_WeightFingerprint)->Arg(4096)->Arg(512ll << 20);

void BM_ProbeVulkan(benchmark::State& state) {
    size_t devices = 0;
    for (auto _ : state) {
        auto r = halvoren::probe_vulkan();
        devices = r ? r->size() : 0;
        benchmark::DoNotOptimize(r);
    }
    state.counters["devices"] = static_cast<double>(devices);
}
BENCHMARK(BM_ProbeVulkan)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
