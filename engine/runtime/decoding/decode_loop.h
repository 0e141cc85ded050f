// The plain decode loop: after the prompt is prefilled, sample a token from the current
// logits, stop on a stop token, turn it into whole UTF-8 text, watch for stop strings, hand
// the text to the sink and forward the token to get the next logits, until one of the five
// finish reasons ends it. Then fill the GenerationResult. Text that could still begin a stop
// string is held back from the sink (emit_piece), so the pieces join to the result text.
//
// One routine for every sink (TokenSink template parameter). The model is any DecodeModel;
// ModelRuntime is the real one, tests drive scripted ones. The loop runs on the caller's
// thread with exclusive use of the model and calls the sink between two forwards.
//
// What the model's cache holds afterwards: StopToken and ContextFull: the prompt and every
// emitted token; MaxTokens, StopString, SinkRefused: all but the last emitted token, which
// was never forwarded. A failed forward ends the call with its error at once: text already
// delivered stays delivered, the carry is not flushed and no result is made.
#pragma once

#include <algorithm>
#include <cstdint>
#include <expected>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "engine/runtime/decoding/emit_token.h"
#include "engine/runtime/decoding/generation_options.h"
#include "engine/runtime/decoding/generation_result.h"
#include "engine/runtime/decoding/json_mode_guard.h"
#include "engine/runtime/decoding/sampler.h"
#include "engine/runtime/decoding/stop_strings.h"
#include "engine/runtime/decoding/token_sink.h"
#include "engine/runtime/error/runtime_error.h"
#include "engine/runtime/tokenizer/tokenizer.h"
#include "engine/runtime/tokenizer/utf8_carry.h"

namespace halvoren {

// Storage counters read before and after a generation: bytes read by the prefetcher plus
// the expert store's loaded bytes (saturating), the store's hits and loads (0 without one).
struct GenerationCounters {
    uint64_t bytes_read = 0;
    uint64_t moe_hits = 0;
    uint64_t moe_misses = 0;
};

// What the model does for the loop. forward_token stores the token's keys and values at
// `position` and leaves that position's logits in logits().
template <typename M>
concept DecodeModel = requires(M& m, const M& cm, uint32_t token, uint64_t position) {
    { cm.logits() } -> std::convertible_to<std::span<const float>>;
    { cm.context_len() } -> std::convertible_to<uint64_t>;
    { cm.tokenizer() } -> std::convertible_to<const Tokenizer&>;
    { cm.generation_counters() } -> std::same_as<GenerationCounters>;
    { m.forward_token(token, position, true) } -> std::same_as<std::expected<void, RuntimeError>>;
};

// What generate_chat hands over once the prompt is in the cache.
struct DecodeStart {
    std::vector<uint32_t> history;  // the kept prompt tokens; the loop appends to it
    uint64_t start_position = 0;    // positions already cached: the kept prompt length
    uint64_t reused_prefix = 0;     // flows into prefix_cache_tokens
    GenerationDuration prefill_time;
    MonotonicClock::time_point generation_start;
    GenerationCounters before;
};

namespace decode_detail {

// Token choice in JSON mode: every entry the guard cannot take next, stop tokens and
// entries without text get −∞. `budget` is the number of tokens that may still follow this
// one; an entry after which the object could no longer be closed in that many bytes (one
// byte per token at worst) is masked too, so the object closes before the budget runs out.
// When that leaves nothing, the grammar alone decides; when nothing passes the grammar
// either there is no token to take: none, and the answer ends with an error (unmasked
// text would not parse).
inline std::optional<uint32_t> sample_json(Sampler& sampler, const JsonModeGuard& guard, const Tokenizer& tokenizer,
                            std::span<const float> logits, std::span<const uint32_t> history,
                            std::vector<float>& masked, uint64_t budget) {
    constexpr float kMasked = -std::numeric_limits<float>::infinity();
    masked.resize(logits.size());
    const auto mask_with = [&](uint64_t limit) {
        bool any = false;
        for (size_t id = 0; id < logits.size(); ++id) {
            const auto token = static_cast<uint32_t>(id);
            float value = kMasked;
            if (!tokenizer.is_stop_token(token)) {
                const std::string_view bytes = tokenizer.decode_token(token, true);
                if (!bytes.empty() && guard.accepts_within(bytes, limit)) {
                    value = logits[id];
                    any = true;
                }
            }
            masked[id] = value;
        }
        return any;
    };
    if (!mask_with(budget) && !mask_with(UINT64_MAX)) return std::nullopt;
    return sampler.sample(std::span<const float>(masked), history);
}

}  // namespace decode_detail

template <DecodeModel Model, TokenSink Sink>
[[nodiscard]] std::expected<GenerationResult, RuntimeError> decode_loop(Model& model, DecodeStart start,
                                                                        const GenerationOptions& options,
                                                                        Sink& sink) {
    const auto decode_start = MonotonicClock::now();
    Sampler sampler(options);
    std::optional<JsonModeGuard> guard;
    if (options.json_mode) guard.emplace();
    std::vector<float> masked;
    Utf8Carry carry;
    EmitProgress progress;
    progress.history = std::move(start.history);
    const Tokenizer& tokenizer = model.tokenizer();

    FinishReason finish = FinishReason::MaxTokens;
    uint64_t position = start.start_position;
    while (progress.generated < options.max_tokens) {
        if (position >= model.context_len()) {
            finish = FinishReason::ContextFull;
            break;
        }
        const std::span<const float> logits = model.logits();
        uint32_t token = 0;
        if (guard) {
            if (guard->complete()) {
                finish = FinishReason::StopToken;
                break;
            }
            const uint64_t left = std::min(options.max_tokens - progress.generated, model.context_len() - position);
            const auto chosen =
                decode_detail::sample_json(sampler, *guard, tokenizer, logits, progress.history, masked, left - 1);
            if (!chosen) return std::unexpected(RuntimeError::http(std::string(kJsonModeStuckMessage)));
            token = *chosen;
        } else {
            token = sampler.sample(logits, progress.history);
        }
        if (tokenizer.is_stop_token(token)) {
            finish = FinishReason::StopToken;
            break;
        }
        const std::string_view bytes = tokenizer.decode_token(token, true);
        if (guard) (void)guard->feed(bytes);
        const std::string piece = carry.push(bytes);
        if (const auto done = emit_piece(options, token, piece, progress, sink)) {
            finish = *done;
            break;
        }
        if (auto forwarded = model.forward_token(token, position, true); !forwarded) {
            return std::unexpected(std::move(forwarded.error()));
        }
        ++position;
    }
    // A JSON value closed by the very token that used up the budget is a finished answer.
    if (guard && guard->complete() && (finish == FinishReason::MaxTokens || finish == FinishReason::ContextFull))
        finish = FinishReason::StopToken;
    finish_emission(finish, carry, progress, sink);

    const auto end = MonotonicClock::now();
    const GenerationCounters after = model.generation_counters();
    GenerationResult result;
    result.text = std::move(progress.text);
    if (progress.matched_stop) result.stop_sequence = options.stop[*progress.matched_stop];
    result.prefill_time = start.prefill_time;
    result.decode_time = duration_between(decode_start, end);
    result.total_time = duration_between(start.generation_start, end);
    result.prompt_tokens = start.start_position;
    result.prefix_cache_tokens = start.reused_prefix;
    result.generated_tokens = progress.generated;
    result.nvme_bytes_read = saturating_delta(after.bytes_read, start.before.bytes_read);
    result.moe_cache_hits = saturating_delta(after.moe_hits, start.before.moe_hits);
    result.moe_cache_misses = saturating_delta(after.moe_misses, start.before.moe_misses);
    result.finish_reason = finish;
    result.tokens = std::move(progress.history);
    return result;
}

// The collecting form: no sink, never SinkRefused.
template <DecodeModel Model>
[[nodiscard]] std::expected<GenerationResult, RuntimeError> decode_loop(Model& model, DecodeStart start,
                                                                        const GenerationOptions& options) {
    CollectingSink sink;
    return decode_loop(model, std::move(start), options, sink);
}

}  // namespace halvoren
