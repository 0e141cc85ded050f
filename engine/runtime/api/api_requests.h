// The inputs the gateway's generation routes read and check before they call a core, and
// the small reply helpers the cores share.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/runtime/api/tool_calls.h"
#include "engine/runtime/chat/chat_message.h"
#include "engine/runtime/decoding/generation_options.h"
#include "engine/runtime/decoding/generation_result.h"

namespace halvoren {

// POST "/v1/chat/completions", "/v1/messages" and "/api/chat".
struct ChatRequest {
    bool has_images = false;
    bool stream = false;
    std::string id;                // "chatcmpl-halvoren-N" / "msg_halvoren_N"; unused by Ollama
    uint64_t created = 0;          // OpenAI: seconds since 1970
    std::string created_at;        // Ollama: RFC 3339; empty takes the time when the core starts
    std::vector<ToolSpec> tools;   // the tools prompt is already in `messages`
    std::vector<ChatMessage> messages;
    GenerationOptions options;
    uint32_t n = 1;  // OpenAI: choices to generate
};

// POST "/v1/completions".
struct CompletionRequest {
    bool stream = false;
    std::string id;  // "cmpl-halvoren-N"
    std::string prompt;
    GenerationOptions options;
    uint64_t created = 0;
    uint32_t n = 1;
};

// The options of choice `index` of a request: the request's, with the seed moved on by the
// index, so that sampled choices differ and each is as repeatable as a single answer.
[[nodiscard]] GenerationOptions choice_options(const GenerationOptions& options, uint32_t index);

// POST "/api/generate".
struct OllamaGenerateRequest {
    bool raw = false;
    std::optional<std::string> system;  // present only when not blank
    std::vector<std::string> images;
    std::string prompt;
    bool stream = true;
    GenerationOptions options;
    std::string created_at;  // empty takes the time when the core starts
};

// "stop" / "length" as OpenAI- and Ollama-style replies show a finish reason.
[[nodiscard]] std::string_view openai_finish_reason(FinishReason reason);
// "end_turn" / "max_tokens" / "stop_sequence"; a full context is "max_tokens", so an answer
// cut by the context never looks finished.
[[nodiscard]] std::string_view anthropic_stop_reason(FinishReason reason);
// prefill + decode, added as durations, in nanoseconds (saturating).
[[nodiscard]] uint64_t total_nanos(const GenerationResult& result);
// The "halvoren" statistics object of OpenAI's final streamed chat event.
[[nodiscard]] std::string halvoren_stats_json(const GenerationResult& result);

}  // namespace halvoren
