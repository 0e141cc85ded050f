/*
 * Holds the arithmetic for generation timings and the names of the finish reasons.
 */
#include "engine/runtime/decoding/generation_result.h"

#include <limits>

namespace halvoren {

uint64_t GenerationDuration::as_nanos() const {
    constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
    // Tests by division because the product itself could wrap. With secs 18446744073, nanos
    // 709551615 gives exactly the maximum, and one more nanosecond saturates.
    if (secs > (kMax - nanos) / 1'000'000'000ull) return kMax;
    return secs * 1'000'000'000ull + nanos;
}

GenerationDuration duration_between(MonotonicClock::time_point earlier, MonotonicClock::time_point later) {
    // Returning early keeps the difference positive, so the unsigned cast below cannot wrap. A gap
    // of 1.5 s becomes {1, 500000000}.
    if (later <= earlier) return {};
    const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(later - earlier).count();
    const auto total = static_cast<uint64_t>(nanos);
    return {total / 1'000'000'000ull, static_cast<uint32_t>(total % 1'000'000'000ull)};
}

std::string_view finish_reason_name(FinishReason reason) {
    switch (reason) {
        case FinishReason::StopToken: return "stop_token";
        case FinishReason::MaxTokens: return "max_tokens";
        case FinishReason::StopString: return "stop_string";
        case FinishReason::ContextFull: return "context_full";
        case FinishReason::SinkRefused: return "sink_refused";
    }
    // Reached only by a value outside the enumerators.
    return "max_tokens";
}

}  // namespace halvoren
