// The per-layer product measurements: one llama layer's seven weight matrices of the 7B
// shape (width 4096, FFN 11008) and the 1B shape (width 2048, FFN 5632, 4 KV heads of 64),
// with random weights, through ComputeEngine and its worker pool.
//
// Per type, shape and thread count (1, 2, 4, 8):
//   decode GB/s   weight bytes per second of the seven matrix-vector products of a layer,
//                 over enough copies of the layer that they come from memory, not cache;
//                 "of bw" is its share of the read bandwidth, "tok/s" what a model of the
//                 shape's layer count reads per token at that rate (layers only)
//   prompt tok/s  a chunk of 64 positions through the same products of one layer copy,
//                 scaled to the layer count
//   verify5       a batch of 5 positions (a speculative verify step) over the decode working
//                 set, as a multiple of one decode step
// Then, with one busy loop per logical processor started beside it, decode at 1 thread,
// at the default thread count and at 8 threads.
// HALVOREN_BENCH_WORKING_SET_MIB sets the decode working set (default 1024).
#include <emmintrin.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "engine/compute/compute_engine.h"
#include "engine/compute/kernels/dequantize.h"
#include "engine/compute/kernels/half.h"

#include "bench/decode_large/fma_peak.h"
#include "bench/decode_large/layer_products.h"

namespace halvoren::bench {
namespace {

using Clock = std::chrono::steady_clock;

struct Shape {
    const char* name;
    uint64_t width, ffn, kv_width, layers;
};
constexpr Shape kShapes[] = {{"7B", 4096, 11008, 4096, 32}, {"1B", 2048, 5632, 256, 22}};

struct Matrix {
    uint64_t rows, cols;
    std::vector<uint8_t> bytes;
};

void put_f16(uint8_t* p, float v) {
    const uint16_t h = f32_to_f16(v);
    std::memcpy(p, &h, 2);
}

Matrix random_matrix(GgmlType type, uint64_t rows, uint64_t cols, std::mt19937_64& rng) {
    Matrix m{rows, cols, std::vector<uint8_t>(*row_byte_size(type, cols) * rows)};
    for (size_t i = 0; i + 8 <= m.bytes.size(); i += 8) {
        const uint64_t r = rng();
        std::memcpy(&m.bytes[i], &r, 8);
    }
    std::uniform_real_distribution<float> scale(0.001f, 0.05f);
    const size_t bb = ggml_block_bytes(type);
    for (size_t off = 0; off + bb <= m.bytes.size(); off += bb) {
        uint8_t* b = &m.bytes[off];
        if (type == GgmlType::Q4_K) put_f16(b + 2, scale(rng));
        put_f16(type == GgmlType::Q6_K ? b + 208 : b, scale(rng));
    }
    return m;
}

// One layer's seven products: q, k, v, o over the width, gate and up over the width, down
// over the FFN width.
std::vector<Matrix> layer(GgmlType type, const Shape& s, std::mt19937_64& rng) {
    std::vector<Matrix> m;
    m.push_back(random_matrix(type, s.width, s.width, rng));
    m.push_back(random_matrix(type, s.kv_width, s.width, rng));
    m.push_back(random_matrix(type, s.kv_width, s.width, rng));
    m.push_back(random_matrix(type, s.width, s.width, rng));
    m.push_back(random_matrix(type, s.ffn, s.width, rng));
    m.push_back(random_matrix(type, s.ffn, s.width, rng));
    m.push_back(random_matrix(type, s.width, s.ffn, rng));
    return m;
}

uint64_t layer_bytes(const std::vector<Matrix>& l) {
    uint64_t b = 0;
    for (const auto& m : l) b += m.bytes.size();
    return b;
}

size_t working_set() {
    if (const char* v = std::getenv("HALVOREN_BENCH_WORKING_SET_MIB")) return std::strtoull(v, nullptr, 10) << 20;
    return size_t{1} << 30;
}

double read_pass(const std::vector<uint8_t>& buf, unsigned threads) {
    std::vector<std::thread> ts;
    std::vector<uint64_t> sums(threads * 8);
    const size_t part = buf.size() / threads / 64 * 64;
    const auto t0 = Clock::now();
    for (unsigned t = 0; t < threads; ++t) {
        ts.emplace_back([&, t] {
            const uint8_t* p = buf.data() + t * part;
            __m128i a = _mm_setzero_si128(), b = a, c = a, d = a;
            for (size_t i = 0; i < part; i += 64) {
                a = _mm_add_epi64(a, _mm_load_si128(reinterpret_cast<const __m128i*>(p + i)));
                b = _mm_add_epi64(b, _mm_load_si128(reinterpret_cast<const __m128i*>(p + i + 16)));
                c = _mm_add_epi64(c, _mm_load_si128(reinterpret_cast<const __m128i*>(p + i + 32)));
                d = _mm_add_epi64(d, _mm_load_si128(reinterpret_cast<const __m128i*>(p + i + 48)));
            }
            uint64_t o[2];
            _mm_storeu_si128(reinterpret_cast<__m128i*>(o), _mm_add_epi64(_mm_add_epi64(a, b), _mm_add_epi64(c, d)));
            sums[t * 8] = o[0] + o[1];
        });
    }
    for (auto& t : ts) t.join();
    const double s = std::chrono::duration<double>(Clock::now() - t0).count();
    std::atomic_signal_fence(std::memory_order_seq_cst);
    return static_cast<double>(part) * threads / s / 1e9;
}

// Seconds for one pass of every product of every copy with `batch` positions.
double pass(const ComputeEngine& engine, GgmlType type, const std::vector<std::vector<Matrix>>& copies,
            uint64_t batch, std::vector<float>& x, std::vector<float>& y) {
    const auto t0 = Clock::now();
    for (const auto& l : copies) {
        for (const auto& m : l) {
            x.resize(m.cols * batch);
            y.resize(m.rows * batch);
            if (!engine.matmul(m.bytes, type, m.rows, m.cols, x, batch, y)) std::abort();
        }
    }
    return std::chrono::duration<double>(Clock::now() - t0).count();
}

// The best of `reps` passes after one warm-up (the machine is shared: the best is the
// least disturbed one); also the worst.
std::pair<double, double> timed(const ComputeEngine& e, GgmlType type, const std::vector<std::vector<Matrix>>& copies,
                                uint64_t batch, int reps) {
    std::vector<float> x(1, 0.5f), y;
    std::mt19937_64 rng(3);
    x.assign(11008 * batch, 0.0f);
    for (auto& v : x) v = std::uniform_real_distribution<float>(-1, 1)(rng);
    (void)pass(e, type, copies, batch, x, y);
    double best = 1e30, worst = 0;
    for (int r = 0; r < reps; ++r) {
        const double s = pass(e, type, copies, batch, x, y);
        best = std::min(best, s);
        worst = std::max(worst, s);
    }
    return {best, worst};
}

}  // namespace

struct BusyLoops::State {
    std::atomic<bool> stop{false};
    std::vector<std::thread> threads;
};

BusyLoops::BusyLoops() : state_(new State) {
    const unsigned n = std::max(1u, std::thread::hardware_concurrency());
    for (unsigned i = 0; i < n; ++i)
        state_->threads.emplace_back([s = state_] {
            volatile uint64_t k = 0;
            while (!s->stop.load(std::memory_order_relaxed)) k = k + 1;
        });
}

BusyLoops::~BusyLoops() {
    state_->stop = true;
    for (auto& t : state_->threads) t.join();
    delete state_;
}

unsigned BusyLoops::count() const { return static_cast<unsigned>(state_->threads.size()); }

double read_bandwidth(unsigned threads) {
    static std::vector<uint8_t> buf = [] {
        std::vector<uint8_t> b(working_set());
        for (size_t i = 0; i < b.size(); i += 4096) b[i] = static_cast<uint8_t>(i >> 12);
        return b;
    }();
    double best = 0;
    for (int r = 0; r < 3; ++r) best = std::max(best, read_pass(buf, threads));
    return best;
}

void run_layer_products(const std::vector<GgmlType>& types, const double (&bw)[9]) {
    const uint64_t counts[] = {1, 2, 4, 8};
    std::mt19937_64 rng(42);
    for (const Shape& s : kShapes) {
        for (GgmlType type : types) {
            std::vector<std::vector<Matrix>> copies;
            copies.push_back(layer(type, s, rng));
            const uint64_t lb = layer_bytes(copies[0]);
            while (copies.size() * lb < working_set()) copies.push_back(copies[0]);
            const std::vector<std::vector<Matrix>> one(copies.begin(), copies.begin() + 1);
            std::printf("\n%s %s: layer %.1f MiB, %zu copies\n", s.name, std::string(ggml_type_name(type)).c_str(),
                        lb / 1048576.0, copies.size());
            std::printf("  thr  decode GB/s (best..worst)  of bw  tok/s   prompt tok/s (64-chunk)  prompt/decode  verify5\n");
            for (uint64_t t : counts) {
                ComputeEngine engine(ComputeConfig{t, 32768, 32768, false});
                const auto [db, dw] = timed(engine, type, copies, 1, 5);
                const double gbps = lb * copies.size() / db / 1e9;
                const double tok = gbps * 1e9 / (lb * s.layers);
                const auto [pb, pw] = timed(engine, type, one, 64, 1);
                const double ptok = 64.0 / (pb * s.layers);
                const auto [vb, vw] = timed(engine, type, copies, 5, 3);
                std::printf("  %3llu  %6.2f..%6.2f          %5.2f  %6.2f  %8.2f                 %5.2f          %5.2f\n",
                            static_cast<unsigned long long>(t), gbps, lb * copies.size() / dw / 1e9, gbps / bw[t], tok,
                            ptok, ptok / tok, vb / db);
            }
            if (s.width == 4096) {
                const uint64_t dflt = default_compute_threads(lb * s.layers);
                BusyLoops busy;
                std::this_thread::sleep_for(std::chrono::milliseconds(200));
                std::printf("  under load (%u busy loops):", busy.count());
                for (uint64_t t : {uint64_t{1}, dflt, uint64_t{8}}) {
                    ComputeEngine engine(ComputeConfig{t, 32768, 32768, false});
                    const auto [db, dw] = timed(engine, type, copies, 1, 3);
                    std::printf("  %llu thr %.2f GB/s (worst %.2f)", static_cast<unsigned long long>(t),
                                lb * copies.size() / db / 1e9, lb * copies.size() / dw / 1e9);
                }
                std::printf("\n");
            }
        }
    }
}

namespace {

// Fused lanes per weight-activation product in the fixed order (as token_fused_lanes counts).
double lanes_per_product(GgmlType type) { return type == GgmlType::Q4_K || type == GgmlType::Q6_K ? 1.5 : 1.25; }

// One layer's products as a prompt run makes them: q, k, v as one group, o, gate and up as
// one group, down; `batch` positions each.
double prompt_pass(const ComputeEngine& engine, GgmlType type, const std::vector<Matrix>& l, uint64_t batch,
                   const std::vector<float>& x, std::vector<std::vector<float>>& y) {
    auto out = [&](size_t i) {
        y[i].resize(l[i].rows * batch);
        return std::span<float>(y[i]);
    };
    auto item = [&](size_t i) { return MatmulItem{l[i].bytes, out(i), l[i].rows, type}; };
    const MatmulItem qkv[] = {item(0), item(1), item(2)};
    const MatmulItem gate_up[] = {item(4), item(5)};
    const auto t0 = Clock::now();
    bool ok = engine.matmul_group(l[0].cols, std::span<const float>(x.data(), l[0].cols * batch), batch, qkv).has_value();
    ok = ok && engine.matmul(l[3].bytes, type, l[3].rows, l[3].cols, std::span<const float>(x.data(), l[3].cols * batch),
                             batch, out(3)).has_value();
    ok = ok && engine.matmul_group(l[4].cols, std::span<const float>(x.data(), l[4].cols * batch), batch, gate_up).has_value();
    ok = ok && engine.matmul(l[6].bytes, type, l[6].rows, l[6].cols, std::span<const float>(x.data(), l[6].cols * batch),
                             batch, out(6)).has_value();
    if (!ok) std::abort();
    return std::chrono::duration<double>(Clock::now() - t0).count();
}

}  // namespace

void run_prompt_tiles(const std::vector<GgmlType>& types, const std::vector<uint64_t>& widths,
                      const std::vector<uint64_t>& threads) {
    auto env = [](const char* name, uint64_t fallback, uint64_t most) {
        const char* v = std::getenv(name);
        return std::clamp<uint64_t>(v != nullptr && *v != '\0' ? std::strtoull(v, nullptr, 10) : fallback, 1, most);
    };
    const uint64_t batch = env("HALVOREN_BENCH_TILE_TOKENS", 128, 512);
    const int passes = static_cast<int>(env("HALVOREN_BENCH_PASSES", 5, 1000));
    std::mt19937_64 rng(7);
    std::vector<float> x;
    std::printf("prompt tiles: one layer's products, %llu positions, best of %d passes; FMA cap = the f32 FMA peak at "
                "the same threads (%u lanes; the better of one measurement before and one after) / fused lanes "
                "per product\n",
                static_cast<unsigned long long>(batch), passes, fma_peak_width());
    std::printf("  shape type   thr  ms/layer  G lanes/s  peak G lanes/s  of FMA cap  (per pass: worst of FMA cap)\n");
    // HALVOREN_BENCH_TILE_MATRIX=rows,cols: seven copies of one matrix of that shape instead
    // of a layer (the products then run as the layer's would, each on its own).
    uint64_t one_rows = 0, one_cols = 0;
    if (const char* v = std::getenv("HALVOREN_BENCH_TILE_MATRIX")) {
        if (std::sscanf(v, "%llu,%llu", reinterpret_cast<unsigned long long*>(&one_rows),
                        reinterpret_cast<unsigned long long*>(&one_cols)) != 2 || one_cols % 256 != 0) {
            std::fprintf(stderr, "decode_large: HALVOREN_BENCH_TILE_MATRIX wants rows,cols (cols a multiple of 256)\n");
            return;
        }
    }
    for (const Shape& s : kShapes) {
        if (one_rows > 0 && &s != &kShapes[0]) break;  // the one matrix once, whatever the shapes asked
        if (one_rows == 0 && !widths.empty() && std::find(widths.begin(), widths.end(), s.width) == widths.end()) continue;
        const std::string name = one_rows > 0 ? std::to_string(one_rows) + "x" + std::to_string(one_cols) : s.name;
        for (GgmlType type : types) {
            std::vector<Matrix> l;
            if (one_rows > 0) {
                l.assign(7, random_matrix(type, one_rows, one_cols, rng));
            } else {
                l = layer(type, s, rng);
            }
            double products = 0;
            for (const auto& m : l) products += static_cast<double>(m.rows) * static_cast<double>(m.cols);
            const double lanes = products * batch * lanes_per_product(type);
            std::vector<std::vector<float>> y(l.size());
            uint64_t widest = 0;
            for (const auto& m : l) widest = std::max(widest, m.cols);
            while (x.size() < widest * batch) x.push_back(std::uniform_real_distribution<float>(-1, 1)(rng));
            for (uint64_t t : threads) {
                ComputeEngine engine(ComputeConfig{t, 32768, 32768, false});
                (void)prompt_pass(engine, type, l, batch, x, y);
                double peak = fma_peak_glanes(static_cast<unsigned>(t));
                double best = 1e30, worst = 0;
                for (int r = 0; r < passes; ++r) {
                    const double sec = prompt_pass(engine, type, l, batch, x, y);
                    best = std::min(best, sec);
                    worst = std::max(worst, sec);
                }
                peak = std::max(peak, fma_peak_glanes(static_cast<unsigned>(t)));
                const double rate = lanes / best / 1e9;
                std::printf("  %-5s %-5s  %3llu  %8.2f  %9.1f  %14.1f  %10.3f  (%.3f)\n", name.c_str(),
                            std::string(ggml_type_name(type)).c_str(), static_cast<unsigned long long>(t), best * 1e3,
                            rate, peak, rate / peak, lanes / worst / 1e9 / peak);
                std::fflush(stdout);
            }
        }
    }
}

}  // namespace halvoren::bench
