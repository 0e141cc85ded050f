// The generation bodies of the five compatible routes. Each runs one generation on the
// active model and writes its whole reply itself: streamed frame by frame, or one JSON
// body. The caller (the gateway's route) holds the runtime lock for the whole call, has
// read and checked the request, and renders the status and metrics snapshots after a
// success.
//
// Errors: kind Http is the request's fault and is raised before anything is written (the
// route answers 400). A failure after a stream head is returned as it is; the gateway then
// writes the stream's one error frame, so the stream ends without its final event. A
// client that goes away mid-stream makes a sink write fail, which ends the generation at
// that token (SinkRefused); the closing frames are still tried, and the call succeeds. A
// reply written after its generation asks the channel between pieces whether the client
// hung up, and stops the same way when it did.
#pragma once

#include <expected>

#include "engine/runtime/api/api_model.h"
#include "engine/runtime/api/api_requests.h"
#include "engine/runtime/api/reply_channel.h"

namespace halvoren {

using CoreOutcome = std::expected<void, RuntimeError>;

[[nodiscard]] CoreOutcome openai_chat_completions(const ApiModel& model, ReplyChannel& channel,
                                                  const ChatRequest& request);
[[nodiscard]] CoreOutcome openai_completions(const ApiModel& model, ReplyChannel& channel,
                                             const CompletionRequest& request);
[[nodiscard]] CoreOutcome anthropic_messages(const ApiModel& model, ReplyChannel& channel, const ChatRequest& request);
[[nodiscard]] CoreOutcome ollama_chat(const ApiModel& model, ReplyChannel& channel, const ChatRequest& request);
[[nodiscard]] CoreOutcome ollama_generate(const ApiModel& model, ReplyChannel& channel,
                                          const OllamaGenerateRequest& request);

inline constexpr std::string_view kOpenAiNoVisionText =
    "Active model is text-only (no mmproj vision projector). Switch to a Vision model (SmolVLM 256M/500M or "
    "Gemma 3 4B Vision) in Model Hub to analyze images.";
inline constexpr std::string_view kAnthropicNoVisionText =
    "Active model is text-only (no mmproj vision projector). Load a Vision model in Halvoren Studio.";
inline constexpr std::string_view kOllamaChatNoVisionText = "Active model is text-only (no mmproj vision projector).";
inline constexpr std::string_view kSessionNoVisionText =
    "active model has no vision projector (mmproj.gguf) loaded; switch to a Vision model (e.g. SmolVLM "
    "256M/500M or Gemma 3 4B Vision) in Model Hub";

}  // namespace halvoren
