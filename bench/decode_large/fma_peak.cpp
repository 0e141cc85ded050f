#include "bench/decode_large/fma_peak.h"

#include <immintrin.h>

#include <algorithm>
#include <chrono>
#include <thread>
#include <vector>

#include "engine/compute/kernels/kernel_table.h"

namespace halvoren::bench {
namespace {

using Clock = std::chrono::steady_clock;
constexpr uint64_t kRounds = 4'000'000;
constexpr int kPasses = 12;

// Twelve independent chains hide the FMA latency on every core we know; the empty asm keeps
// each chain in a register and in the loop.
#define HALVOREN_FMA_CHAINS(T, fma, set1)                                                  \
    T a0 = set1(1.0f), a1 = set1(1.1f), a2 = set1(1.2f), a3 = set1(1.3f), a4 = set1(1.4f), \
      a5 = set1(1.5f), a6 = set1(1.6f), a7 = set1(1.7f), a8 = set1(1.8f), a9 = set1(1.9f), \
      a10 = set1(2.0f), a11 = set1(2.1f);                                                  \
    const T m = set1(0.9999f), c = set1(1e-7f);                                            \
    for (uint64_t i = 0; i < kRounds; ++i) {                                               \
        a0 = fma(a0, m, c); a1 = fma(a1, m, c); a2 = fma(a2, m, c); a3 = fma(a3, m, c);    \
        a4 = fma(a4, m, c); a5 = fma(a5, m, c); a6 = fma(a6, m, c); a7 = fma(a7, m, c);    \
        a8 = fma(a8, m, c); a9 = fma(a9, m, c); a10 = fma(a10, m, c); a11 = fma(a11, m, c); \
        asm volatile("" : "+v"(a0), "+v"(a1), "+v"(a2), "+v"(a3), "+v"(a4), "+v"(a5));     \
        asm volatile("" : "+v"(a6), "+v"(a7), "+v"(a8), "+v"(a9), "+v"(a10), "+v"(a11));   \
    }

[[gnu::target("avx512f")]] void chains512() { HALVOREN_FMA_CHAINS(__m512, _mm512_fmadd_ps, _mm512_set1_ps) }
[[gnu::target("avx2,fma")]] void chains256() { HALVOREN_FMA_CHAINS(__m256, _mm256_fmadd_ps, _mm256_set1_ps) }

#undef HALVOREN_FMA_CHAINS

// Seconds for every thread to run its chains once.
double pass(unsigned threads, unsigned width) {
    std::vector<std::thread> ts;
    const auto t0 = Clock::now();
    for (unsigned t = 0; t < threads; ++t) ts.emplace_back([width] { width == 16 ? chains512() : chains256(); });
    for (auto& t : ts) t.join();
    return std::chrono::duration<double>(Clock::now() - t0).count();
}

}  // namespace

unsigned fma_peak_width() {
    const KernelTable& table = active_kernel_table();
    if (!table.vector) return 0;
    return detect_cpu_features().avx512 && !force_avx2_requested() ? 16 : 8;
}

double fma_peak_glanes(unsigned threads) {
    const unsigned width = fma_peak_width();
    if (width == 0 || threads == 0) return 0;
    // On a busy machine a pass whose threads were all left alone is rare: the best of few
    // passes took for a peak less than the prompt reached beside it.
    double best = 1e30;
    for (int r = 0; r < kPasses; ++r) best = std::min(best, pass(threads, width));
    return static_cast<double>(kRounds) * 12 * width * threads / best / 1e9;
}

}  // namespace halvoren::bench
