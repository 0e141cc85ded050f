// Steady-state decode on the 4-layer synthetic models (dense and MoE, width 256, ffn 512):
// forward_token with logits at successive positions, cut back to a fixed prefix when the
// context fills, at 1, 2, 4 and 8 compute threads.
//
// Counters per run:
//   tok/s
//   weight_bytes_read/token  bytes the runtime read from storage or its expert store per
//                            token (generation_counters); 0 once every layer is resident,
//                            as in the default load. The "dense_streamed" variant keeps two
//                            ring slots for the four layers, so each token reads them again.
//   prefetch_bytes/token     bytes the prefetcher staged per token
//   weights_touched/token    weight bytes one token's pass reads from memory: every layer
//                            tensor (for MoE, the used share of the experts), one embedding
//                            row, the output projection (the embedding when tied), the norm
// DecodeProduct times one Q4_0 product of a step's shape (rows x 256) at the same thread
// counts: the pool's cost per product apart from attention.
//
//   cmake --build build --target decode_bench && build/bin/decode_bench
//   build/bin/decode_bench --benchmark_filter='Decode/dense'
// On a machine shared with other work, compare thread counts with
//   --benchmark_repetitions=6 --benchmark_enable_random_interleaving=true
// so a drift in the machine's speed does not land on one thread count.
// The models are written into a private temporary folder and removed at exit.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "apps/halvoren/synthetic_model.h"
#include "engine/runtime/model/model_runtime.h"

namespace {

using namespace halvoren;

constexpr uint64_t kPrefix = 16;

std::map<std::string, std::string>& model_paths() {
    static std::map<std::string, std::string> paths;
    return paths;
}

// One synthetic model per kind, written on first use.
const std::string* model_path(const std::string& kind) {
    auto& paths = model_paths();
    if (auto it = paths.find(kind); it != paths.end()) return &it->second;
    auto written = write_synthetic_model(kind);
    if (!written) {
        std::fprintf(stderr, "decode_bench: writing the %s model failed: %s\n", kind.c_str(),
                     written.error().message().c_str());
        return nullptr;
    }
    return &paths.emplace(kind, *written).first->second;
}

void remove_models() {
    for (const auto& [kind, path] : model_paths()) (void)remove_synthetic_model(path);
    model_paths().clear();
}

// The weight bytes one decode step reads: the layers (routed experts by their used share),
// the token's embedding row, the output projection and the final norm.
double weights_touched_per_token(const ModelRuntime& rt) {
    const GgufModel& model = rt.model();
    const ModelLayout& layout = rt.layout();
    const double experts = layout.meta.expert_count.value_or(0);
    const double used = layout.meta.expert_used_count.value_or(0);
    const double share = experts > 0 ? used / experts : 1.0;
    double bytes = 0;
    for (const LayerTensors& layer : layout.layers) {
        bytes += static_cast<double>(layer.dense_bytes) + static_cast<double>(layer.expert_bytes) * share;
    }
    const GgufTensorInfo* embd = model.find_tensor("token_embd.weight");
    if (embd != nullptr && embd->dims[1] > 0) bytes += static_cast<double>(embd->byte_size / embd->dims[1]);
    const GgufTensorInfo* output = model.find_tensor("output.weight");
    if (output == nullptr) output = embd;
    if (output != nullptr) bytes += static_cast<double>(output->byte_size);
    if (const GgufTensorInfo* norm = model.find_tensor("output_norm.weight")) {
        bytes += static_cast<double>(norm->byte_size);
    }
    return bytes;
}

void BM_Decode(benchmark::State& state, const std::string& kind, std::optional<uint64_t> ring_slots) {
    const std::string* path = model_path(kind);
    if (path == nullptr) return state.SkipWithError("synthetic model not written");
    ModelLoadOptions options = default_model_load_options();
    options.compute_threads = static_cast<uint64_t>(state.range(0));
    options.ring_slots = ring_slots;
    auto loaded = load_model(*path, options);
    if (!loaded) return state.SkipWithError(loaded.error().message().c_str());
    ModelRuntime& rt = *loaded;

    const uint64_t vocab = std::max<uint64_t>(rt.n_vocab(), 4);
    const uint64_t context = rt.context_len();
    if (context <= kPrefix + 1) return state.SkipWithError("context too short");
    auto token_at = [&](uint64_t i) { return static_cast<uint32_t>(3 + i % (vocab - 3)); };
    std::vector<uint32_t> prefix(kPrefix);
    for (uint64_t i = 0; i < kPrefix; ++i) prefix[i] = token_at(i);
    if (auto r = rt.forward_tokens(prefix, 0, false); !r) return state.SkipWithError(r.error().message().c_str());

    // Every layer is staged (and every expert used once) before the clock starts.
    uint64_t position = kPrefix;
    auto step = [&]() -> bool {
        if (position >= context) position = kPrefix;
        if (auto r = rt.forward_token(token_at(position), position, true); !r) {
            state.SkipWithError(r.error().message().c_str());
            return false;
        }
        benchmark::DoNotOptimize(rt.logits().data());
        position += 1;
        return true;
    };
    for (int i = 0; i < 32; ++i) {
        if (!step()) return;
    }

    const GenerationCounters before = rt.generation_counters();
    const uint64_t staged_before = rt.prefetch_stats().bytes_loaded;
    for (auto _ : state) {
        if (!step()) return;
    }
    const GenerationCounters after = rt.generation_counters();
    const uint64_t staged_after = rt.prefetch_stats().bytes_loaded;

    const auto tokens = static_cast<double>(state.iterations());
    using benchmark::Counter;
    state.counters["tok/s"] = Counter(tokens, Counter::kIsRate);
    state.counters["threads"] = static_cast<double>(rt.engine().threads());
    if (tokens > 0) {
        state.counters["weight_bytes_read/token"] = static_cast<double>(after.bytes_read - before.bytes_read) / tokens;
        state.counters["prefetch_bytes/token"] = static_cast<double>(staged_after - staged_before) / tokens;
    }
    state.counters["weights_touched/token"] = weights_touched_per_token(rt);
    state.counters["moe_hits/token"] =
        tokens > 0 ? static_cast<double>(after.moe_hits - before.moe_hits) / tokens : 0.0;
}

// One product of a decode step's shape through the engine: the pool's cost per product
// against the same product on the calling thread.
void BM_DecodeProduct(benchmark::State& state) {
    const uint64_t threads = static_cast<uint64_t>(state.range(0));
    const uint64_t rows = static_cast<uint64_t>(state.range(1));
    const uint64_t cols = 256;
    ComputeEngine engine(ComputeConfig{threads, 32768, 32768, false});
    const std::vector<uint8_t> weights = write_synthetic_q4_0_rows(rows, cols, 0.3f);
    std::vector<float> x(cols), y(rows);
    for (uint64_t i = 0; i < cols; ++i) x[i] = static_cast<float>(i % 7) * 0.1f - 0.3f;
    float bump = 0;
    for (auto _ : state) {
        // As in a decode step, the caller has just written the input of the product.
        bump = bump > 1.0f ? 0.0f : bump + 0.001f;
        for (float& v : x) v += bump;
        if (!engine.matmul(weights, GgmlType::Q4_0, rows, cols, x, 1, y)) return state.SkipWithError("matmul failed");
        benchmark::DoNotOptimize(y.data());
    }
}

void register_all() {
    benchmark::RegisterBenchmark("DecodeProduct/q4_0", BM_DecodeProduct)
        ->ArgNames({"threads", "rows"})
        ->ArgsProduct({{1, 2, 4, 8}, {256, 512}})
        ->Unit(benchmark::kMicrosecond)
        ->UseRealTime();
    struct Variant {
        const char* name;
        const char* kind;
        std::optional<uint64_t> ring_slots;
    };
    // "streamed": two ring slots for four layers, so every layer is read again each token.
    for (const Variant v : {Variant{"dense", "dense", std::nullopt}, Variant{"moe", "moe", std::nullopt},
                            Variant{"dense_streamed", "dense", 2}}) {
        benchmark::RegisterBenchmark((std::string("Decode/") + v.name).c_str(), BM_Decode, std::string(v.kind),
                                     v.ring_slots)
            ->ArgName("threads")
            ->Arg(1)
            ->Arg(2)
            ->Arg(4)
            ->Arg(8)
            ->Unit(benchmark::kMicrosecond)
            ->UseRealTime();
    }
}

}  // namespace

int main(int argc, char** argv) {
    register_all();
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    remove_models();
    return 0;
}
