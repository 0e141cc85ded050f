// Chat generation over a loaded runtime: render the conversation, encode it, fit it into
// the context, reuse the cached prefix, prefill the rest in runs of 128 tokens and hand
// over to the plain decode loop.
//
// After a successful call the runtime's cached tokens are the kept prompt followed by the
// generated tokens that went through the model, so a next call whose prompt starts with
// the same tokens forwards only what is new. Messages with images take the multimodal road
// (multimodal_prompt.h). Decoding is speculative when the runtime's draft may speculate for
// the request (speculative_decode.h), else the plain loop.
#pragma once

#include <algorithm>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/runtime/error/runtime_error.h"
#include "engine/runtime/chat/chat_message.h"
#include "engine/runtime/decoding/decode_loop.h"
#include "engine/runtime/decoding/generation_options.h"
#include "engine/runtime/model/model_runtime.h"
#include "engine/runtime/decoding/speculative_decode.h"
#include "engine/runtime/generation/multimodal_prompt.h"
#include "engine/runtime/decoding/token_sink.h"

namespace halvoren {

inline constexpr uint64_t kPrefillChunkTokens = 128;

struct PreparedPrompt {
    std::vector<uint32_t> tokens;  // the kept prompt
    uint64_t reused = 0;           // leading positions taken from the cache
};

// The prompt tokens of a text (the options' BOS choice; an empty encoding gives BOS, else 0).
[[nodiscard]] std::vector<uint32_t> encode_prompt(const ModelRuntime& runtime, std::string_view text,
                                                  const GenerationOptions& options);

// Truncates the tokens to the context budget and cuts the cache to the reusable prefix (no
// forward yet). A context of 32 or less is InvalidConfig and leaves the cache alone.
[[nodiscard]] std::expected<PreparedPrompt, RuntimeError> fit_prompt(ModelRuntime& runtime,
                                                                     std::vector<uint32_t> tokens,
                                                                     const GenerationOptions& options);

// The conversation rendered with the model's chat template, ending with the opened
// assistant turn. Messages with images are InvalidConfig here.
[[nodiscard]] std::expected<std::string, RuntimeError> render_chat_text(const ModelRuntime& runtime,
                                                                        std::span<const ChatMessage> messages);

// Forwards prompt[from..] in runs of 128 from position `from`; logits only on the last run.
[[nodiscard]] std::expected<void, RuntimeError> prefill_prompt(ModelRuntime& runtime,
                                                              std::span<const uint32_t> prompt, uint64_t from);

// Brings the cache in line with `tokens`: keeps the reusable prefix (at least the last token
// is computed again) and forwards the rest in runs of 64, logits only on the last run. An
// empty list changes nothing. The speculative road uses it for the draft model.
[[nodiscard]] std::expected<void, RuntimeError> prefill_with_prefix_reuse(ModelRuntime& runtime,
                                                                         std::span<const uint32_t> tokens);

// The decode loop's start once `prepared` has been prefilled.
[[nodiscard]] inline DecodeStart decode_start_after_prefill(PreparedPrompt prepared,
                                                            MonotonicClock::time_point generation_start,
                                                            MonotonicClock::time_point prefill_start,
                                                            const GenerationCounters& before) {
    DecodeStart handover;
    handover.start_position = prepared.tokens.size();
    handover.history = std::move(prepared.tokens);
    handover.reused_prefix = prepared.reused;
    handover.prefill_time = duration_between(prefill_start, MonotonicClock::now());
    handover.generation_start = generation_start;
    handover.before = before;
    return handover;
}

// Generation from prompt tokens: fitted, the cached prefix reused, the rest prefilled.
template <TokenSink Sink>
[[nodiscard]] std::expected<GenerationResult, RuntimeError> generate_tokens(ModelRuntime& runtime,
                                                                            std::vector<uint32_t> tokens,
                                                                            const GenerationOptions& options,
                                                                            Sink& sink) {
    const auto start = MonotonicClock::now();
    const GenerationCounters before = runtime.generation_counters();
    auto prepared = fit_prompt(runtime, std::move(tokens), options);
    if (!prepared) return std::unexpected(std::move(prepared.error()));
    const auto prefill_start = MonotonicClock::now();
    if (auto p = prefill_prompt(runtime, prepared->tokens, prepared->reused); !p) {
        return std::unexpected(std::move(p.error()));
    }
    return decode_after_prefill(runtime, decode_start_after_prefill(std::move(*prepared), start, prefill_start, before),
                                options, sink);
}

// Generation from a prompt text taken as it is (no template).
template <TokenSink Sink>
[[nodiscard]] std::expected<GenerationResult, RuntimeError> generate_text(ModelRuntime& runtime,
                                                                          std::string_view text,
                                                                          const GenerationOptions& options,
                                                                          Sink& sink) {
    return generate_tokens(runtime, encode_prompt(runtime, text, options), options, sink);
}

template <TokenSink Sink>
[[nodiscard]] std::expected<GenerationResult, RuntimeError> generate_chat(ModelRuntime& runtime,
                                                                          std::span<const ChatMessage> messages,
                                                                          const GenerationOptions& options,
                                                                          Sink& sink) {
    if (has_images(messages)) {
        auto handover = prefill_multimodal_prompt(runtime, messages, options);
        if (!handover) return std::unexpected(std::move(handover.error()));
        return decode_loop(runtime, std::move(*handover), options, sink);
    }
    auto text = render_chat_text(runtime, messages);
    if (!text) return std::unexpected(std::move(text.error()));
    return generate_text(runtime, *text, options, sink);
}

[[nodiscard]] inline std::expected<GenerationResult, RuntimeError> generate_chat(
    ModelRuntime& runtime, std::span<const ChatMessage> messages, const GenerationOptions& options) {
    CollectingSink sink;
    return generate_chat(runtime, messages, options, sink);
}

}  // namespace halvoren
