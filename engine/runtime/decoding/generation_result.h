// What one generation hands back to its caller: the text, timings, counters and why the
// decoding stopped. Plain values, returned by value when a generation succeeds; a failed
// generation returns its error instead and no result.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace halvoren {

// Whole seconds plus nanoseconds, measured on a monotonic clock.
struct GenerationDuration {
    uint64_t secs = 0;
    uint32_t nanos = 0;

    [[nodiscard]] double as_secs_f64() const { return static_cast<double>(secs) + static_cast<double>(nanos) * 1e-9; }
    [[nodiscard]] uint64_t as_nanos() const;  // saturating
    friend bool operator==(const GenerationDuration&, const GenerationDuration&) = default;
};

using MonotonicClock = std::chrono::steady_clock;

// later − earlier; 0 when the clock went backwards.
[[nodiscard]] GenerationDuration duration_between(MonotonicClock::time_point earlier,
                                                  MonotonicClock::time_point later);

// One byte; these five values are the only ones a result ever holds.
enum class FinishReason : uint8_t {
    StopToken = 0,    // a stop token was sampled, or the JSON value was complete
    MaxTokens = 1,    // max_tokens tokens were emitted (also when max_tokens is 0)
    StopString = 2,   // a stop string matched
    ContextFull = 3,  // the next position would reach the context length
    SinkRefused = 4,  // the token sink answered stop
};

// "stop_token", "max_tokens", "stop_string", "context_full", "sink_refused": for logs and
// the console's statistics line, not an API field.
[[nodiscard]] std::string_view finish_reason_name(FinishReason reason);

struct GenerationResult {
    std::string text;  // every emitted piece plus the lossy tail; never a matched stop string
    GenerationDuration prefill_time;
    GenerationDuration decode_time;
    GenerationDuration total_time;
    uint64_t prompt_tokens = 0;        // after truncation to the context budget
    uint64_t prefix_cache_tokens = 0;  // leading prompt positions reused from the KV cache
    uint64_t generated_tokens = 0;     // stop tokens are not counted
    uint64_t nvme_bytes_read = 0;
    uint64_t moe_cache_hits = 0;
    uint64_t moe_cache_misses = 0;
    uint64_t speculative_rounds = 0;
    uint64_t drafted_tokens = 0;
    uint64_t accepted_tokens = 0;
    FinishReason finish_reason = FinishReason::MaxTokens;
    // The kept prompt, then every emitted token: what a follow-up turn continues from. The
    // cache holds all of them, or all but the last (decode_loop.h).
    std::vector<uint32_t> tokens;
    std::string stop_sequence;  // the stop string that matched (StopString only)
};

// now − start, saturating at 0: the counter deltas of a result.
[[nodiscard]] constexpr uint64_t saturating_delta(uint64_t now, uint64_t start) { return now > start ? now - start : 0; }

}  // namespace halvoren
