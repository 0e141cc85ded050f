// Kernel benchmark: 4096 x 4096 matrix-vector products through vec_dot for F32, F16, Q8_0,
// Q4_0, Q4_K, Q5_K and Q6_K at one thread and at all threads, against the machine's
// streaming read bandwidth at the same thread counts.
//
// Weights must come from memory, not cache: each type gets enough copies of the matrix to
// exceed twice the last-level cache (at least 1 GiB; HALVOREN_BENCH_WORKING_SET_MIB
// overrides), and one iteration multiplies every copy once. Threads split the rows of each
// copy with plain std::thread. HALVOREN_FORCE_SCALAR=1 measures the scalar kernels.
//
// For the types with kernels beside the AVX2 ones (Q8_0, Q4_0, Q4_K, Q6_K), "Kernel4096/<type>/<table>"
// runs the same product through an explicit kernel table: the reference AVX2 kernels, the
// AVX2 ones with the added F16C and several-row kernels (what a processor without AVX-512
// runs), and the 512-bit row-pair kernels where the processor has them, so their GB/s stand
// side by side. "KernelL2/<type>/<table>" runs the first 96 rows of the matrix over and over
// at one thread, so they come from the second-level cache.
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

#include "engine/compute/kernels/dequantize.h"
#include "engine/compute/kernels/half.h"
#include "engine/compute/kernels/kernel_table.h"
#include "engine/compute/kernels/vec_dot.h"

namespace {

using halvoren::GgmlType;

// One matrix has 16,777,216 weights, which is 64 MiB as F32.
constexpr size_t kRows = 4096, kCols = 4096;

// hardware_concurrency may return 0 when the count is unknown; the result is at least 1.
size_t thread_count_all() { return std::max(1u, std::thread::hardware_concurrency()); }

// The override is taken as given, with no lower bound. Otherwise a 32 MiB last-level cache gives 1
// GiB, as twice its size is less, and a 768 MiB one gives 1.5 GiB.
size_t working_set_bytes() {
    if (const char* v = std::getenv("HALVOREN_BENCH_WORKING_SET_MIB")) return std::strtoull(v, nullptr, 10) << 20;
    long llc = sysconf(_SC_LEVEL3_CACHE_SIZE);
    // sysconf gives 0 or -1 when it does not know the L3 size; the L2 size is then used, and if
    // that is unknown too the 1 GiB floor decides.
    if (llc <= 0) llc = sysconf(_SC_LEVEL2_CACHE_SIZE);
    return std::max<size_t>(size_t{1} << 30, 2 * static_cast<size_t>(std::max(0L, llc)));
}

// Runs fn(begin, end) over [0, n) split into `threads` contiguous parts, on fresh threads
// (the calling thread takes the first part).
template <typename Fn>
void split(size_t threads, size_t n, const Fn& fn) {
    if (threads <= 1) return fn(size_t{0}, n);
    std::vector<std::thread> pool;
    // Rounded up, so the last part may be short: n = 10 on 4 threads gives a chunk of 3 and the
    // parts [0, 3), [3, 6), [6, 9) and [9, 10).
    const size_t chunk = (n + threads - 1) / threads;
    for (size_t t = 1; t < threads; ++t) {
        const size_t b = std::min(n, t * chunk), e = std::min(n, b + chunk);
        // Empty parts get no thread: n = 5 on 4 threads has a chunk of 2, and the fourth part
        // would begin and end at 5. Capturing fn by reference holds because the threads are joined
        // before the return.
        if (b < e) pool.emplace_back([&fn, b, e] { fn(b, e); });
    }
    fn(0, std::min(n, chunk));
    for (auto& th : pool) th.join();
}

// ---- streaming read bandwidth -----------------------------------------------------------

std::vector<uint8_t>& bandwidth_buffer() {
    // Built on first use and then kept, so the runs at different thread counts read the same
    // memory.
    static std::vector<uint8_t> buf = [] {
        std::vector<uint8_t> b(working_set_bytes());
        for (size_t i = 0; i < b.size(); i += 4096) b[i] = static_cast<uint8_t>(i >> 12);
        return b;
    }();
    return buf;
}

// Adds the data as 64-bit words, not single bytes; the total only serves to make the loads
// necessary, so overflow does not matter. The address must be a multiple of 16 for the aligned
// loads. Bytes past the last full 64 are not read, so callers pass whole 64-byte lines.
uint64_t sum_bytes(const uint8_t* p, size_t n) {
    // Four separate sums let the additions of one step run side by side; with a single one each
    // would wait for the previous, and the loop could measure the adder instead of the memory.
    __m128i a0 = _mm_setzero_si128(), a1 = a0, a2 = a0, a3 = a0;
    size_t i = 0;
    for (; i + 64 <= n; i += 64) {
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

// Thread count to GB/s, filled by BM_ReadBandwidth. The product benchmarks divide by it, so the
// bandwidth must be measured before them.
std::map<size_t, double>& bandwidth_by_threads() {
    static std::map<size_t, double> m;
    return m;
}

// A ratio of 0 means that there was no bandwidth figure to compare with.
struct Figure {
    double gbps = 0;
    double ratio = 0;
};
// Benchmark name, then thread count. The summary prints in the order of this map, which is
// alphabetical and not the order of the runs.
std::map<std::string, std::map<size_t, Figure>>& figures() {
    static std::map<std::string, std::map<size_t, Figure>> m;
    return m;
}

// Reads the whole buffer once per iteration. It keeps its own clock, so the setup of the result
// vector is left out, while starting and joining the threads is included, as it is in the product
// benchmarks.
void BM_ReadBandwidth(benchmark::State& state) {
    const size_t threads = static_cast<size_t>(state.range(0));
    auto& buf = bandwidth_buffer();
    const size_t lines = buf.size() / 64;
    double seconds = 0;
    size_t bytes = 0;
    for (auto _ : state) {
        // Eight words per thread put the results 64 bytes apart, so two threads never write to the
        // same cache line.
        std::vector<uint64_t> partial(threads * 8);
        const auto t0 = std::chrono::steady_clock::now();
        split(threads, lines, [&](size_t b, size_t e) {
            // Recovers the thread's number from its start, using the same chunk as split:
            // 16,777,216 lines on 4 threads make chunks of 4,194,304, and a part starting at
            // 8,388,608 is slot 2. The two formulas must change together.
            const size_t slot = b / ((lines + threads - 1) / threads);
            partial[slot * 8] = sum_bytes(buf.data() + b * 64, (e - b) * 64);
        });
        seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        bytes += lines * 64;
        benchmark::DoNotOptimize(partial.data());
    }
    const double gbps = static_cast<double>(bytes) / seconds / 1e9;
    // The library may call this function several times while it looks for an iteration count; the
    // last call's figure stays.
    bandwidth_by_threads()[threads] = gbps;
    state.counters["GB/s"] = gbps;
    state.SetBytesProcessed(static_cast<int64_t>(bytes));
}

// ---- matrix-vector products -------------------------------------------------------------

void put_f16(uint8_t* p, float v) {
    const uint16_t h = halvoren::f32_to_f16(v);
    std::memcpy(p, &h, 2);
}

// One random 4096 x 4096 matrix with finite, moderate scales (no NaN or subnormal paths).
std::vector<uint8_t> random_matrix(GgmlType type, std::mt19937_64& rng) {
    // Dereferenced without a check, so a new type must have a valid row size for 4096 columns.
    const size_t row_bytes = *halvoren::row_byte_size(type, kCols);
    std::vector<uint8_t> m(row_bytes * kRows);
    std::uniform_real_distribution<float> val(-1.0f, 1.0f), scale(0.001f, 0.05f);
    if (type == GgmlType::F32) {
        for (size_t i = 0; i < m.size(); i += 4) {
            const float v = val(rng);
            std::memcpy(&m[i], &v, 4);
        }
        return m;
    }
    if (type == GgmlType::F16) {
        for (size_t i = 0; i < m.size(); i += 2) put_f16(&m[i], val(rng));
        return m;
    }
    // Quantized blocks are first filled with random bits, 8 bytes at a time; the min keeps the
    // last copy inside the matrix when its size is no multiple of 8.
    for (size_t i = 0; i < m.size(); i += 8) {
        const uint64_t r = rng();
        std::memcpy(&m[i], &r, std::min<size_t>(8, m.size() - i));
    }
    const size_t bb = halvoren::ggml_block_bytes(type);
    // Random bits in a half-float scale could form a NaN, an infinity or a huge value, so this
    // pass overwrites the scales of each block with moderate ones.
    for (size_t off = 0; off < m.size(); off += bb) {
        uint8_t* b = &m[off];
        switch (type) {
            case GgmlType::Q8_0: case GgmlType::Q4_0: put_f16(b, scale(rng)); break;
            case GgmlType::Q4_K: case GgmlType::Q5_K: put_f16(b, scale(rng)); put_f16(b + 2, scale(rng)); break;
            // Here the scale is at the end of the block, after 16 bytes of small scales and 192
            // bytes of 6-bit weights: 16 + 192 = 208.
            case GgmlType::Q6_K: put_f16(b + 208, scale(rng)); break;
            default: break;
        }
    }
    return m;
}

// Measures the normal path, one vec_dot call per row. The matrix and the vector come from a fixed
// seed, so each run multiplies the same numbers.
void BM_Matvec(benchmark::State& state, GgmlType type) {
    const size_t threads = static_cast<size_t>(state.range(0));
    std::mt19937_64 rng(42);
    const auto matrix = random_matrix(type, rng);
    const size_t row_bytes = matrix.size() / kRows;
    // Rounded up to cover the working set: at 1 GiB, F32 takes 16 copies of 64 MiB, and Q8_0, with
    // 17,825,792 bytes per matrix, takes 61.
    const size_t copies = std::max<size_t>(1, (working_set_bytes() + matrix.size() - 1) / matrix.size());
    std::vector<uint8_t> weights(matrix.size() * copies);
    for (size_t c = 0; c < copies; ++c) std::memcpy(weights.data() + c * matrix.size(), matrix.data(), matrix.size());
    std::vector<float> x(kCols);
    for (auto& v : x) v = std::uniform_real_distribution<float>(-1.0f, 1.0f)(rng);
    std::vector<float> y(kRows * copies);

    double seconds = 0;
    size_t bytes = 0;
    for (auto _ : state) {
        const auto t0 = std::chrono::steady_clock::now();
        // Each thread keeps its range of rows and goes through the copies one after another. Every
        // copy has its own 4096 results in y, so no two threads write the same element.
        split(threads, kRows, [&](size_t b, size_t e) {
            for (size_t c = 0; c < copies; ++c) {
                const uint8_t* base = weights.data() + c * matrix.size();
                float* out = y.data() + c * kRows;
                for (size_t r = b; r < e; ++r)
                    out[r] = halvoren::vec_dot({base + r * row_bytes, row_bytes}, type, x);
            }
        });
        seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        // Counts the weights alone, not x or y, so the figure compares directly with the read
        // bandwidth.
        bytes += weights.size();
        benchmark::DoNotOptimize(y.data());
        benchmark::ClobberMemory();
    }
    const double gbps = static_cast<double>(bytes) / seconds / 1e9;
    // A benchmark filter can leave out the bandwidth run; the ratio is then 0 instead of a
    // division by a missing value.
    const auto bw = bandwidth_by_threads().find(threads);
    const double ratio = bw != bandwidth_by_threads().end() ? gbps / bw->second : 0.0;
    figures()[std::string(halvoren::ggml_type_name(type))][threads] = {gbps, ratio};
    state.counters["GB/s"] = gbps;
    state.counters["ratio_to_read_bw"] = ratio;
    state.counters["copies"] = static_cast<double>(copies);
    state.SetBytesProcessed(static_cast<int64_t>(bytes));
}

struct NamedTable {
    const char* name;
    halvoren::KernelTable table;
};

// Builds tables from edited copies of the detected features, so one processor can run the kernels
// meant for lesser ones. Without AVX2 and FMA the list is empty, and no per-table benchmarks are
// registered.
std::vector<NamedTable> comparison_tables() {
    std::vector<NamedTable> t;
    halvoren::CpuFeatures f = halvoren::detect_cpu_features();
    if (!(f.avx2 && f.fma)) return t;
    halvoren::CpuFeatures avx2 = f;
    avx2.avx512 = false;
    t.push_back({"avx2-reference", halvoren::make_kernel_table(avx2, false)});
    t.push_back({"avx2-added", halvoren::make_kernel_table(avx2)});
    if (f.avx512) {
        // Clears only the VBMI flag, so the plain AVX-512 kernels are also measured on a processor
        // that would otherwise get the VBMI ones.
        halvoren::CpuFeatures plain = f;
        plain.avx512vbmi = false;
        t.push_back({"avx512-rows", halvoren::make_kernel_table(plain)});
    }
    if (f.avx512vbmi) t.push_back({"avx512-vbmi", halvoren::make_kernel_table(f)});
    return t;
}

// From memory the kernels wait on the stream as well; from the second-level cache (the
// first 96 rows, a multiple of every tile height, multiplied over and over) what is left is
// the kernel's own count of operations.
constexpr size_t kCachedRows = 96, kCachedRepeats = 64;

// Same product as BM_Matvec but through a given table, and with a whole range of rows per call, so
// kernels that take several rows at once can work. The table is held by reference and must outlive
// the benchmark.
void BM_MatvecTable(benchmark::State& state, GgmlType type, const NamedTable& table, bool cached) {
    const size_t threads = static_cast<size_t>(state.range(0));
    std::mt19937_64 rng(42);
    const auto matrix = random_matrix(type, rng);
    const size_t row_bytes = matrix.size() / kRows;
    if (cached) {
        std::vector<float> x(kCols);
        for (auto& v : x) v = std::uniform_real_distribution<float>(-1.0f, 1.0f)(rng);
        std::vector<float> y(kCachedRows);
        double seconds = 0;
        size_t bytes = 0;
        for (auto _ : state) {
            const auto t0 = std::chrono::steady_clock::now();
            // One pass over 96 rows is short, so 64 passes share one reading of the clock.
            for (size_t r = 0; r < kCachedRepeats; ++r)
                halvoren::vec_dot_rows_with(table.table, matrix.data(), row_bytes, kCachedRows, type, x.data(), kCols, 1,
                                            y.data(), kCachedRows);
            seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
            // For Q8_0, with 4352 bytes per row, the rows take 417,792 bytes, and one iteration
            // counts 64 times that, about 26.7 MB.
            bytes += kCachedRepeats * kCachedRows * row_bytes;
            benchmark::DoNotOptimize(y.data());
            benchmark::ClobberMemory();
        }
        const double gbps = static_cast<double>(bytes) / seconds / 1e9;
        // No ratio here: the data comes from the cache, and the measured bandwidth is that of
        // memory.
        figures()[std::string(halvoren::ggml_type_name(type)) + " " + table.name + " L2"][threads] = {gbps, 0.0};
        state.counters["GB/s"] = gbps;
        return;
    }
    const size_t copies = std::max<size_t>(1, (working_set_bytes() + matrix.size() - 1) / matrix.size());
    std::vector<uint8_t> weights(matrix.size() * copies);
    for (size_t c = 0; c < copies; ++c) std::memcpy(weights.data() + c * matrix.size(), matrix.data(), matrix.size());
    std::vector<float> x(kCols);
    for (auto& v : x) v = std::uniform_real_distribution<float>(-1.0f, 1.0f)(rng);
    std::vector<float> y(kRows * copies);
    double seconds = 0;
    size_t bytes = 0;
    for (auto _ : state) {
        const auto t0 = std::chrono::steady_clock::now();
        split(threads, kRows, [&](size_t b, size_t e) {
            for (size_t c = 0; c < copies; ++c) {
                // The start of the weights and the start of the results both move by b rows, so
                // each thread fills its own part of this copy's results.
                halvoren::vec_dot_rows_with(table.table, weights.data() + c * matrix.size() + b * row_bytes, row_bytes,
                                            e - b, type, x.data(), kCols, 1, y.data() + c * kRows + b, kRows);
            }
        });
        seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        bytes += weights.size();
        benchmark::DoNotOptimize(y.data());
        benchmark::ClobberMemory();
    }
    const double gbps = static_cast<double>(bytes) / seconds / 1e9;
    const auto bw = bandwidth_by_threads().find(threads);
    const double ratio = bw != bandwidth_by_threads().end() ? gbps / bw->second : 0.0;
    figures()[std::string(halvoren::ggml_type_name(type)) + " " + table.name][threads] = {gbps, ratio};
    state.counters["GB/s"] = gbps;
    state.counters["ratio_to_read_bw"] = ratio;
    state.SetBytesProcessed(static_cast<int64_t>(bytes));
}

// The read bandwidth is registered first, so that its figures exist when the products compute
// their ratios.
void register_all() {
    const int all = static_cast<int>(thread_count_all());
    std::vector<int> counts = {1};
    // With a single processor both counts would be 1, and the same benchmark would run twice.
    if (all > 1) counts.push_back(all);
    auto* bw = benchmark::RegisterBenchmark("ReadBandwidth", BM_ReadBandwidth);
    for (int t : counts) bw->Arg(t);
    // Wall time is used because the work is spread over threads whose processor time the calling
    // thread does not show.
    bw->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(0.5);
    for (GgmlType type : {GgmlType::F32, GgmlType::F16, GgmlType::Q8_0, GgmlType::Q4_0, GgmlType::Q4_K, GgmlType::Q5_K,
                          GgmlType::Q6_K}) {
        auto* b = benchmark::RegisterBenchmark(("Matvec4096/" + std::string(halvoren::ggml_type_name(type))).c_str(),
                                               [type](benchmark::State& s) { BM_Matvec(s, type); });
        for (int t : counts) b->Arg(t);
        b->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(0.5);
    }
    // Static because the lambdas below hold references to its elements and run only after this
    // function has returned.
    static const std::vector<NamedTable> tables = comparison_tables();
    for (GgmlType type : {GgmlType::Q8_0, GgmlType::Q4_0, GgmlType::Q4_K, GgmlType::Q6_K}) {
        for (const NamedTable& table : tables) {
            const std::string name =
                "Kernel4096/" + std::string(halvoren::ggml_type_name(type)) + "/" + table.name;
            auto* b = benchmark::RegisterBenchmark(name.c_str(), [type, &table](benchmark::State& s) {
                BM_MatvecTable(s, type, table, false);
            });
            for (int t : counts) b->Arg(t);
            b->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(0.5);
            const std::string cached = "KernelL2/" + std::string(halvoren::ggml_type_name(type)) + "/" + table.name;
            // Registered for one thread only, as the cached path does not split its rows.
            benchmark::RegisterBenchmark(cached.c_str(), [type, &table](benchmark::State& s) {
                BM_MatvecTable(s, type, table, true);
            })->Arg(1)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(0.5);
        }
    }
}

// Prints one row per name and a pair of columns per thread count. The L2 rows have a single pair,
// with a ratio of 0.00. Benchmarks left out by a filter have no entry and do not appear.
void print_summary() {
    std::printf("\nkernel path: %s; working set per type: %zu MiB\n",
                halvoren::active_kernel_table().vector ? "avx2" : "scalar", working_set_bytes() >> 20);
    std::printf("%-22s", "");
    for (const auto& [t, gbps] : bandwidth_by_threads()) std::printf("  %3zu thr: GB/s  ratio", t);
    std::printf("\n%-22s", "read bandwidth");
    // The bandwidth is its own reference, hence the fixed ratio of 1.00.
    for (const auto& [t, gbps] : bandwidth_by_threads()) std::printf("  %14.2f  %5s", gbps, "1.00");
    std::printf("\n");
    for (const auto& [name, per] : figures()) {
        std::printf("%-22s", name.c_str());
        for (const auto& [t, f] : per) std::printf("  %14.2f  %5.2f", f.gbps, f.ratio);
        std::printf("\n");
    }
}

}  // namespace

int main(int argc, char** argv) {
    register_all();
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    // Must follow the runs, since they fill the maps it prints.
    print_summary();
    return 0;
}
