// Generation for the console commands (run, chat, bench-model): the steps of generate_tokens
// (fit the prompt, reuse the cached prefix, prefill, decode), with the prefill in runs whose
// progress a ProgressLine shows once it has taken longer than `show_after`:
// "prefill: {done}/{total} tokens | {rate} tok/s". The line is erased before the answer.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <span>
#include <utility>
#include <vector>

#include "apps/halvoren/progress_line.h"
#include "engine/runtime/generation/generate_chat.h"

namespace halvoren {

inline constexpr std::chrono::milliseconds kShowPrefillAfter{1000};

// Forwards prompt[from..] as prefill_prompt does, in runs of kPrefillChunkTokens; `progress`
// may be null.
[[nodiscard]] std::expected<void, RuntimeError> prefill_showing_progress(
    ModelRuntime& runtime, std::span<const uint32_t> prompt, uint64_t from, ProgressLine* progress,
    std::chrono::milliseconds show_after = kShowPrefillAfter);

struct ConsoleTurn {
    GenerationResult result;
    uint64_t kept = 0;    // prompt tokens that fitted
    uint64_t reused = 0;  // of them, taken from the cache
};

template <TokenSink Sink>
[[nodiscard]] std::expected<ConsoleTurn, RuntimeError> generate_on_console(ModelRuntime& runtime,
                                                                           std::vector<uint32_t> tokens,
                                                                           const GenerationOptions& options, Sink& sink,
                                                                           ProgressLine* progress) {
    const auto start = MonotonicClock::now();
    const GenerationCounters before = runtime.generation_counters();
    auto prepared = fit_prompt(runtime, std::move(tokens), options);
    if (!prepared) return std::unexpected(std::move(prepared.error()));
    const auto prefill_start = MonotonicClock::now();
    auto prefilled = prefill_showing_progress(runtime, prepared->tokens, prepared->reused, progress);
    if (progress) progress->clear();
    if (!prefilled) return std::unexpected(std::move(prefilled.error()));
    ConsoleTurn turn;
    turn.kept = prepared->tokens.size();
    turn.reused = prepared->reused;
    auto result = decode_after_prefill(
        runtime, decode_start_after_prefill(std::move(*prepared), start, prefill_start, before), options, sink);
    if (!result) return std::unexpected(std::move(result.error()));
    turn.result = std::move(*result);
    return turn;
}

}  // namespace halvoren
