// Per-token hot paths of a generation: one sampler call over a large vocabulary, and the
// JSON-mode masking pass (decode every entry, ask the guard) that precedes it.
#include "engine/runtime/session/json_mode_guard.h"
#include "engine/runtime/session/sampler.h"
#include "engine/runtime/session/tokenizer.h"

#include <benchmark/benchmark.h>

#include <cmath>
#include <limits>
#include <vector>

namespace {

std::vector<float> make_logits(size_t n) {
    std::vector<float> logits(n);
    for (size_t i = 0; i < n; ++i) logits[i] = std::sin(static_cast<float>(i) * 0.013f) * 6.0f;
    return logits;
}

void BM_SampleDefaults(benchmark::State& state) {
    const auto logits = make_logits(static_cast<size_t>(state.range(0)));
    std::vector<uint32_t> history(512, 7);
    halvoren::Sampler sampler(halvoren::GenerationOptions{});
    for (auto _ : state) benchmark::DoNotOptimize(sampler.sample(logits, history));
}
BENCHMARK(BM_SampleDefaults)->Arg(32000)->Arg(151936)->Arg(262144);

void BM_SampleNoTopK(benchmark::State& state) {
    const auto logits = make_logits(static_cast<size_t>(state.range(0)));
    halvoren::GenerationOptions options;
    options.top_k = 0;
    halvoren::Sampler sampler(options);
    for (auto _ : state) benchmark::DoNotOptimize(sampler.sample(logits, {}));
}
BENCHMARK(BM_SampleNoTopK)->Arg(151936);

void BM_JsonMaskPass(benchmark::State& state) {
    const auto tokenizer = halvoren::Tokenizer::synthetic(static_cast<size_t>(state.range(0)));
    const auto logits = make_logits(tokenizer.vocab_size());
    std::vector<float> masked(logits.size());
    halvoren::JsonModeGuard guard;
    (void)guard.feed("{\"items\": [{\"a\": [1, 2");
    for (auto _ : state) {
        size_t accepted = 0;
        for (uint32_t id = 0; id < logits.size(); ++id) {
            const auto piece = tokenizer.decode_token(id, true);
            const bool keep = !tokenizer.is_stop_token(id) && !piece.empty() && guard.accepts(piece);
            masked[id] = keep ? logits[id] : -std::numeric_limits<float>::infinity();
            accepted += keep;
        }
        benchmark::DoNotOptimize(accepted);
    }
}
BENCHMARK(BM_JsonMaskPass)->Arg(151936);

}  // namespace

BENCHMARK_MAIN();
