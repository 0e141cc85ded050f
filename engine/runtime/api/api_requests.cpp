/*
 * Maps generation results onto the values the API replies carry: finish reasons, a total duration,
 * per-choice options and a statistics object. The functions are pure and share no state, so the
 * reply code can call them in any order.
 */
#include "engine/runtime/api/api_requests.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include <fmt/format.h>

namespace halvoren {

std::string_view openai_finish_reason(FinishReason reason) {
    switch (reason) {
        case FinishReason::MaxTokens:
        case FinishReason::ContextFull:
            return "length";
        case FinishReason::StopToken:
        case FinishReason::StopString:
        case FinishReason::SinkRefused:
            break;
    }
    return "stop";
}

std::string_view anthropic_stop_reason(FinishReason reason) {
    switch (reason) {
        case FinishReason::MaxTokens:
        case FinishReason::ContextFull:
            return "max_tokens";
        case FinishReason::StopString:
            return "stop_sequence";
        case FinishReason::StopToken:
        case FinishReason::SinkRefused:
            break;
    }
    return "end_turn";
}

uint64_t total_nanos(const GenerationResult& result) {
    GenerationDuration sum;
    // The nanosecond parts are added first and their whole seconds carried: 0.7 s and 0.6 s give
    // 1,300,000,000, so carry is 1 and 300,000,000 stays.
    const uint64_t nanos = uint64_t{result.prefill_time.nanos} + result.decode_time.nanos;
    const uint64_t carry = nanos / 1'000'000'000;
    sum.nanos = static_cast<uint32_t>(nanos % 1'000'000'000);
    const uint64_t max = std::numeric_limits<uint64_t>::max();
    uint64_t secs = result.prefill_time.secs;
    // Each addition is compared with the room left before it is made, so the seconds stick at the
    // maximum instead of wrapping to a small total.
    secs = secs > max - result.decode_time.secs ? max : secs + result.decode_time.secs;
    secs = secs > max - carry ? max : secs + carry;
    sum.secs = secs;
    return sum.as_nanos();
}

namespace {

// JSON has no infinity or NaN, and a division by a tiny duration can overflow to infinity.
double finite_or_zero(double x) { return std::isfinite(x) ? x : 0.0; }

}  // namespace

GenerationOptions choice_options(const GenerationOptions& options, uint32_t index) {
    GenerationOptions o = options;
    // The first choice, index 0, keeps the request's own seed.
    o.seed += index;  // wrapping
    return o;
}

std::string halvoren_stats_json(const GenerationResult& r) {
    const double prefill = r.prefill_time.as_secs_f64();
    const double decode = r.decode_time.as_secs_f64();
    // Unsigned subtraction would wrap if the cached count exceeded the prompt count, hence the
    // comparison.
    const uint64_t fresh = r.prompt_tokens > r.prefix_cache_tokens ? r.prompt_tokens - r.prefix_cache_tokens : 0;
    const double prefill_rate =
        prefill <= 0 ? 0.0 : finite_or_zero(static_cast<double>(std::max<uint64_t>(1, fresh)) / prefill);
    const double decode_rate = decode <= 0 ? 0.0 : finite_or_zero(static_cast<double>(r.generated_tokens) / decode);
    const double ttft = finite_or_zero(prefill * 1000.0);
    return fmt::format(
        "{{\"prompt_tokens\":{},\"prefix_cache_tokens\":{},\"generated_tokens\":{},\"prefill_tok_per_sec\":{:.2f},"
        "\"decode_tok_per_sec\":{:.2f},\"ttft_ms\":{:.2f},\"nvme_bytes_read\":{},\"moe_cache_hits\":{},"
        "\"moe_cache_misses\":{}}}",
        r.prompt_tokens, r.prefix_cache_tokens, r.generated_tokens, prefill_rate, decode_rate, ttft,
        r.nvme_bytes_read, r.moe_cache_hits, r.moe_cache_misses);
}

}  // namespace halvoren
