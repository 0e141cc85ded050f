// Chat generation over a loaded runtime: render the conversation, encode it, fit it into
// the context, reuse the cached prefix, prefill the rest in runs of 128 tokens and hand
// over to the plain decode loop.
//
// After a successful call the runtime's cached tokens are the kept prompt followed by the
// generated tokens that went through the model, so a next call whose prompt starts with
// the same tokens forwards only what is new. Messages with images are not handled here yet
// (InvalidConfig); there is no speculative road yet.
#pragma once

#include <algorithm>
#include <expected>
#include <span>
#include <vector>

#include "engine/runtime/error/runtime_error.h"
#include "engine/runtime/session/chat_message.h"
#include "engine/runtime/session/decode_loop.h"
#include "engine/runtime/session/generation_options.h"
#include "engine/runtime/session/model_runtime.h"
#include "engine/runtime/session/token_sink.h"

namespace halvoren {

inline constexpr uint64_t kPrefillChunkTokens = 128;

struct PreparedPrompt {
    std::vector<uint32_t> tokens;  // the kept prompt
    uint64_t reused = 0;           // leading positions taken from the cache
};

// Steps up to the hand-over: the prompt tokens of `messages`, truncated to the context
// budget, with the cache cut to the reusable prefix (no forward yet).
[[nodiscard]] std::expected<PreparedPrompt, RuntimeError> prepare_chat_prompt(ModelRuntime& runtime,
                                                                             std::span<const ChatMessage> messages,
                                                                             const GenerationOptions& options);

// Forwards prompt[from..] in runs of 128 from position `from`; logits only on the last run.
[[nodiscard]] std::expected<void, RuntimeError> prefill_prompt(ModelRuntime& runtime,
                                                              std::span<const uint32_t> prompt, uint64_t from);

template <TokenSink Sink>
[[nodiscard]] std::expected<GenerationResult, RuntimeError> generate_chat(ModelRuntime& runtime,
                                                                          std::span<const ChatMessage> messages,
                                                                          const GenerationOptions& options,
                                                                          Sink& sink) {
    const auto start = MonotonicClock::now();
    const GenerationCounters before = runtime.generation_counters();
    auto prepared = prepare_chat_prompt(runtime, messages, options);
    if (!prepared) return std::unexpected(std::move(prepared.error()));
    const auto prefill_start = MonotonicClock::now();
    if (auto p = prefill_prompt(runtime, prepared->tokens, prepared->reused); !p) {
        return std::unexpected(std::move(p.error()));
    }
    DecodeStart handover;
    handover.start_position = prepared->tokens.size();
    handover.history = std::move(prepared->tokens);
    handover.reused_prefix = prepared->reused;
    handover.prefill_time = duration_between(prefill_start, MonotonicClock::now());
    handover.generation_start = start;
    handover.before = before;
    return decode_loop(runtime, std::move(handover), options, sink);
}

template <TokenSink Sink = CollectingSink>
[[nodiscard]] std::expected<GenerationResult, RuntimeError> generate_chat(ModelRuntime& runtime,
                                                                          std::span<const ChatMessage> messages,
                                                                          const GenerationOptions& options) {
    CollectingSink sink;
    return generate_chat(runtime, messages, options, sink);
}

}  // namespace halvoren
