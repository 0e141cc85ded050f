// Engine matmul benchmark: ComputeEngine::matmul (its worker pool) on 4096 x 4096 Q4_K and
// Q8_0 weights at 1, 2 and all threads, in GB/s of weights read, against the all-thread
// streaming read bandwidth measured in the same run.
//
// Weights come from memory, not cache: enough copies of the matrix to exceed twice the
// last-level cache (at least 1 GiB; HALVOREN_BENCH_WORKING_SET_MIB overrides); one
// iteration multiplies every copy once.
#include <benchmark/benchmark.h>
#include <emmintrin.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "engine/compute/compute_engine.h"
#include "engine/compute/kernels/dequantize.h"
#include "engine/compute/kernels/half.h"
#include "engine/compute/kernels/kernel_table.h"

namespace {

using halvoren::GgmlType;

// 4096 columns divide evenly into the 256-value blocks of Q4_K (16 a row) and the 32-value blocks
// of Q8_0 (128 a row), so random_matrix can walk the whole matrix block by block.
constexpr size_t kRows = 4096, kCols = 4096;

// hardware_concurrency may return 0 when the count is unknown; the floor of 1 keeps the chunk
// division valid.
size_t thread_count_all() { return std::max(1u, std::thread::hardware_concurrency()); }

size_t working_set_bytes() {
    // The override is in MiB and is used as given, without the 1 GiB minimum: 512 becomes
    // 536,870,912 bytes.
    if (const char* v = std::getenv("HALVOREN_BENCH_WORKING_SET_MIB")) return std::strtoull(v, nullptr, 10) << 20;
    long llc = sysconf(_SC_LEVEL3_CACHE_SIZE);
    // sysconf can report 0 or -1 for an unknown cache. If the second level is unknown too, the
    // clamp below turns it into 0 and the 1 GiB minimum decides.
    if (llc <= 0) llc = sysconf(_SC_LEVEL2_CACHE_SIZE);
    return std::max<size_t>(size_t{1} << 30, 2 * static_cast<size_t>(std::max(0L, llc)));
}

// Written by the read benchmark and used by the matmul benchmark and the summary. It stays 0 if a
// filter leaves the read benchmark out, so readers test for that before dividing.
double& all_thread_bandwidth() {
    static double gbps = 0;
    return gbps;
}

// Keyed by type name, then thread count. The library may call a benchmark function several times
// while it settles the iteration count, and the last call's figure overwrites the earlier ones.
std::map<std::string, std::map<size_t, double>>& figures() {
    static std::map<std::string, std::map<size_t, double>> m;
    return m;
}

// Adds 64-bit lanes, not single bytes; the sum only gives the loads a result to feed, so overflow
// is harmless. p must be 16-byte aligned for the aligned loads, and a tail shorter than 64 bytes
// would be skipped, so the caller passes whole lines.
uint64_t sum_bytes(const uint8_t* p, size_t n) {
    __m128i a0 = _mm_setzero_si128(), a1 = a0, a2 = a0, a3 = a0;
    for (size_t i = 0; i + 64 <= n; i += 64) {
        a0 = _mm_add_epi64(a0, _mm_load_si128(reinterpret_cast<const __m128i*>(p + i)));
        a1 = _mm_add_epi64(a1, _mm_load_si128(reinterpret_cast<const __m128i*>(p + i + 16)));
        a2 = _mm_add_epi64(a2, _mm_load_si128(reinterpret_cast<const __m128i*>(p + i + 32)));
        a3 = _mm_add_epi64(a3, _mm_load_si128(reinterpret_cast<const __m128i*>(p + i + 48)));
    }
    const __m128i s = _mm_add_epi64(_mm_add_epi64(a0, a1), _mm_add_epi64(a2, a3));
    uint64_t out[2];
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out), s);
    return out[0] + out[1];
}

void BM_ReadBandwidthAllThreads(benchmark::State& state) {
    const size_t threads = thread_count_all();
    std::vector<uint8_t> buf(working_set_bytes());
    for (size_t i = 0; i < buf.size(); i += 4096) buf[i] = static_cast<uint8_t>(i >> 12);
    const size_t lines = buf.size() / 64;
    // Rounded up so that no line is left over: 5 lines on 4 threads give chunks of 2.
    const size_t chunk = (lines + threads - 1) / threads;
    double seconds = 0;
    size_t bytes = 0;
    for (auto _ : state) {
        // Slots are 8 values, or 64 bytes, apart so that threads do not write to the same cache
        // line.
        std::vector<uint64_t> partial(threads * 8);
        const auto t0 = std::chrono::steady_clock::now();
        std::vector<std::thread> pool;
        for (size_t t = 0; t < threads; ++t) {
            // The clamps keep the ranges inside the buffer. With 5 lines on 4 threads they are
            // 0-2, 2-4, 4-5 and an empty 5-5.
            const size_t b = std::min(lines, t * chunk), e = std::min(lines, b + chunk);
            pool.emplace_back([&, t, b, e] { partial[t * 8] = sum_bytes(buf.data() + b * 64, (e - b) * 64); });
        }
        for (auto& th : pool) th.join();
        // The time includes starting and joining the threads, but not allocating the result slots.
        seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        bytes += lines * 64;
        benchmark::DoNotOptimize(partial.data());
    }
    all_thread_bandwidth() = static_cast<double>(bytes) / seconds / 1e9;
    state.counters["GB/s"] = all_thread_bandwidth();
}

void put_f16(uint8_t* p, float v) {
    const uint16_t h = halvoren::f32_to_f16(v);
    std::memcpy(p, &h, 2);
}

// Random blocks with finite, moderate scales.
std::vector<uint8_t> random_matrix(GgmlType type, std::mt19937_64& rng) {
    std::vector<uint8_t> m(*halvoren::row_byte_size(type, kCols) * kRows);
    for (size_t i = 0; i < m.size(); i += 8) {
        const uint64_t r = rng();
        // The min shortens the last copy when the size is not a multiple of 8.
        std::memcpy(&m[i], &r, std::min<size_t>(8, m.size() - i));
    }
    std::uniform_real_distribution<float> scale(0.001f, 0.05f);
    const size_t bb = halvoren::ggml_block_bytes(type);
    for (size_t off = 0; off < m.size(); off += bb) {
        // Random bits could encode an infinity or NaN here and spoil the products, so the
        // half-float at the start of each block is replaced. Q4_K has a second one at offset 2.
        // The remaining bytes are packed integers, for which any pattern is valid.
        put_f16(&m[off], scale(rng));
        if (type == GgmlType::Q4_K) put_f16(&m[off + 2], scale(rng));
    }
    return m;
}

void BM_EngineMatmul(benchmark::State& state, GgmlType type) {
    const size_t threads = static_cast<size_t>(state.range(0));
    halvoren::ComputeEngine engine(halvoren::ComputeConfig{threads, 32768, 32768, false});
    // The fixed seed gives each thread count the same matrix and input vector, so their figures
    // are comparable.
    std::mt19937_64 rng(42);
    const auto matrix = random_matrix(type, rng);
    // Rounded up to cover the working set: a Q8_0 matrix is 17 MiB, so 1 GiB takes 61 copies.
    const size_t copies = std::max<size_t>(1, (working_set_bytes() + matrix.size() - 1) / matrix.size());
    std::vector<uint8_t> weights(matrix.size() * copies);
    for (size_t c = 0; c < copies; ++c) std::memcpy(weights.data() + c * matrix.size(), matrix.data(), matrix.size());
    std::vector<float> x(kCols);
    for (auto& v : x) v = std::uniform_real_distribution<float>(-1.0f, 1.0f)(rng);
    std::vector<float> y(kRows);
    double seconds = 0;
    size_t bytes = 0;
    for (auto _ : state) {
        const auto t0 = std::chrono::steady_clock::now();
        for (size_t c = 0; c < copies; ++c) {
            // The copies hold equal bytes at different addresses, so data cached from one cannot
            // serve the next.
            const std::span<const uint8_t> w(weights.data() + c * matrix.size(), matrix.size());
            if (!engine.matmul(w, type, kRows, kCols, x, 1, y)) state.SkipWithError("matmul failed");
        }
        seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        bytes += weights.size();
        benchmark::DoNotOptimize(y.data());
    }
    const double gbps = static_cast<double>(bytes) / seconds / 1e9;
    figures()[std::string(halvoren::ggml_type_name(type))][threads] = gbps;
    state.counters["GB/s"] = gbps;
    if (all_thread_bandwidth() > 0) state.counters["ratio_to_read_bw"] = gbps / all_thread_bandwidth();
}

void register_all() {
    const int all = static_cast<int>(thread_count_all());
    // The conditions avoid duplicates: one processor gives {1}, two give {1, 2} and eight give {1,
    // 2, 8}.
    std::vector<int> counts = {1};
    if (all > 2) counts.push_back(2);
    if (all > 1) counts.push_back(all);
    // Registered first because benchmarks run in registration order and the matmul ratio needs
    // this bandwidth. Real time is used because the work happens on other threads, which the main
    // thread's CPU time would miss.
    benchmark::RegisterBenchmark("ReadBandwidth/all", BM_ReadBandwidthAllThreads)
        ->UseRealTime()
        ->Unit(benchmark::kMillisecond)
        ->MinTime(0.5);
    for (GgmlType type : {GgmlType::Q4_K, GgmlType::Q8_0}) {
        auto* b = benchmark::RegisterBenchmark(("EngineMatmul4096/" + std::string(halvoren::ggml_type_name(type))).c_str(),
                                               [type](benchmark::State& s) { BM_EngineMatmul(s, type); });
        for (int t : counts) b->Arg(t);
        b->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(0.5);
    }
}

void print_summary() {
    const double bw = all_thread_bandwidth();
    std::printf("\nkernel path: %s; working set per type: %zu MiB; all-thread read bandwidth %.2f GB/s\n",
                halvoren::active_kernel_table().vector ? "avx2" : "scalar", working_set_bytes() >> 20, bw);
    for (const auto& [name, per] : figures()) {
        std::printf("%-6s", name.c_str());
        // The figure in parentheses is the share of the read bandwidth, or 0.00 when that was not
        // measured.
        for (const auto& [t, gbps] : per) std::printf("  %2zu thr: %7.2f GB/s (%.2f)", t, gbps, bw > 0 ? gbps / bw : 0.0);
        std::printf("\n");
    }
}

}  // namespace

// Registration must come before the run, and the summary after it, once the benchmarks have filled
// in the figures. Arguments left over after Initialize has taken its own are treated as errors.
int main(int argc, char** argv) {
    register_all();
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    print_summary();
    return 0;
}
