// vector_distance throughput on 784-component vectors (full f32 and SQ8), hot in cache and
// streamed over a Fashion-MNIST-sized set, beside the machine's plain read bandwidth.
// bytes_per_second counts the stored vectors' bytes read.
#include <benchmark/benchmark.h>
#include <emmintrin.h>

#include <random>
#include <vector>

#include "pelmora/vector/distance.h"

namespace {

using pelmora::DistanceMetric;
constexpr size_t kDim = 784;
constexpr size_t kSetRows = 60000;  // 188 MB of f32: far beyond the caches

// The generator is seeded on each call, so equal arguments give the same rows in every run. Rows
// lie back to back: row r starts at element r * kDim. Values cover the 0 to 255 span of byte
// pixels.
std::vector<float> random_rows(size_t rows, uint32_t seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> u(0.0f, 255.0f);
    std::vector<float> v(rows * kDim);
    for (auto& x : v) x = u(rng);
    return v;
}

// Built on the first call and kept for the process, because the library may enter a benchmark
// function several times while it settles on an iteration count. A run filtered to the hot
// benchmarks does not pay for it.
const std::vector<float>& stored_set() {
    static const std::vector<float> set = random_rows(kSetRows, 2);
    return set;
}

// Quantizes the rows of stored_set() one by one, so both stream benchmarks score the same data in
// the same order.
const std::vector<pelmora::QuantizedVector8>& stored_set_sq8() {
    static const std::vector<pelmora::QuantizedVector8> set = [] {
        std::vector<pelmora::QuantizedVector8> out;
        const auto& f = stored_set();
        for (size_t r = 0; r < kSetRows; ++r) out.push_back(pelmora::sq8_quantize({f.data() + r * kDim, kDim}));
        return out;
    }();
    return set;
}

void BM_HotF32(benchmark::State& state) {
    const auto metric = static_cast<DistanceMetric>(state.range(0));
    const auto q = random_rows(1, 1), v = random_rows(1, 2);
    for (auto _ : state) benchmark::DoNotOptimize(pelmora::vector_distance(q, v, metric));
    // One iteration reads 784 * 4 = 3136 stored bytes; the query's bytes are left out.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kDim * sizeof(float)));
    state.SetLabel(pelmora::distance_metric_name(metric));
}
BENCHMARK(BM_HotF32)->Arg(0)->Arg(1)->Arg(2);

void BM_HotSq8(benchmark::State& state) {
    const auto metric = static_cast<DistanceMetric>(state.range(0));
    const auto q = random_rows(1, 1), v = random_rows(1, 2);
    const auto s = pelmora::sq8_quantize(v);
    for (auto _ : state) benchmark::DoNotOptimize(pelmora::vector_distance(q, s, metric));
    // One byte per component is counted, 784 per vector. At equal bytes per second SQ8 therefore
    // scores four times as many vectors as f32.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kDim));
    state.SetLabel(pelmora::distance_metric_name(metric));
}
BENCHMARK(BM_HotSq8)->Arg(0)->Arg(1)->Arg(2);

void BM_StreamF32(benchmark::State& state) {
    const auto metric = static_cast<DistanceMetric>(state.range(0));
    const auto q = random_rows(1, 1);
    const auto& set = stored_set();
    for (auto _ : state) {
        // Summing the distances keeps every result in use until the single DoNotOptimize after the
        // pass.
        float acc = 0;
        for (size_t r = 0; r < kSetRows; ++r) acc += pelmora::vector_distance(q, {set.data() + r * kDim, kDim}, metric);
        benchmark::DoNotOptimize(acc);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kSetRows * kDim * sizeof(float)));
    state.SetLabel(pelmora::distance_metric_name(metric));
}
BENCHMARK(BM_StreamF32)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond);

void BM_StreamSq8(benchmark::State& state) {
    const auto metric = static_cast<DistanceMetric>(state.range(0));
    const auto q = random_rows(1, 1);
    const auto& set = stored_set_sq8();
    for (auto _ : state) {
        float acc = 0;
        for (const auto& s : set) acc += pelmora::vector_distance(q, s, metric);
        benchmark::DoNotOptimize(acc);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kSetRows * kDim));
    state.SetLabel(pelmora::distance_metric_name(metric));
}
BENCHMARK(BM_StreamSq8)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond);

// The ceiling: summing the same 188 MB in four SSE registers (baseline x86-64).
void BM_ReadBandwidth(benchmark::State& state) {
    const auto& set = stored_set();
    for (auto _ : state) {
        // Four separate sums let additions overlap. With a single one each add would wait for the
        // one before, and the loop would measure add latency instead of memory.
        __m128 a0 = _mm_setzero_ps(), a1 = a0, a2 = a0, a3 = a0;
        const float* p = set.data();
        // Each step takes 16 floats, 64 bytes. A row is 784 = 49 * 16 floats, so the set divides
        // evenly and no tail is left unread.
        for (size_t i = 0; i + 16 <= set.size(); i += 16) {
            a0 = _mm_add_ps(a0, _mm_loadu_ps(p + i));
            a1 = _mm_add_ps(a1, _mm_loadu_ps(p + i + 4));
            a2 = _mm_add_ps(a2, _mm_loadu_ps(p + i + 8));
            a3 = _mm_add_ps(a3, _mm_loadu_ps(p + i + 12));
        }
        float out[4];
        // Folding all four sums into the observed result keeps the compiler from dropping any of
        // the loads.
        _mm_storeu_ps(out, _mm_add_ps(_mm_add_ps(a0, a1), _mm_add_ps(a2, a3)));
        benchmark::DoNotOptimize(out);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * set.size() * sizeof(float)));
}
BENCHMARK(BM_ReadBandwidth)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
