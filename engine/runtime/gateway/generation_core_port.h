// GenerationCores: the one interface through which the generation routes hand a request
// to the compatible-API cores. Each entry receives the active runtime (mutable, under the
// runtime lock, which the route holds for the whole call), the connection and the inputs
// the route has read and checked; it writes the whole reply itself (streamed with a
// StreamWriter, or whole with write_json_response) and returns the status members and
// metrics text rendered after the generation, for the snapshots.
//
// Errors: kind Http is a fault of the request (answered 400 in the family's shape, or as
// the stream's error frame once its head is out); any other kind is answered 500 (or the
// error frame). An empty entry answers "not available yet".
//
// Tools: the route passes the request's "tools" member (null when absent, or when
// "tool_choice" is "none" on the OpenAI chat route); the core reads it with its own tool
// parser and inserts the tool prompt before rendering.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/runtime/chat/chat_message.h"
#include "engine/runtime/decoding/generation_options.h"
#include "engine/runtime/error/runtime_error.h"
#include "engine/runtime/gateway/http_connection.h"
#include "engine/runtime/json/json_value.h"

namespace halvoren {

class ModelRuntime;
struct ServerState;

// What a core hands back after writing its reply.
struct CoreReply {
    std::string status_members;  // render_status_json of the runtime
    std::string metrics_text;    // render_metrics_text with generating false
};
using CoreResult = std::expected<CoreReply, RuntimeError>;

// The most choices ("n") one OpenAI-style request may ask for.
inline constexpr uint32_t kMaxChoices = 16;

// POST "/v1/completions".
struct CompletionsInput {
    bool stream = false;
    uint32_t n = 1;  // choices
    std::string id;  // "cmpl-halvoren-N"
    std::string prompt;
    GenerationOptions options;
    uint64_t created = 0;  // seconds since 1970
    const JsonValue* body = nullptr;
};

// POST "/v1/chat/completions", "/v1/messages" and "/api/chat".
struct ChatInput {
    bool has_images = false;
    bool stream = false;
    uint32_t n = 1;  // OpenAI: choices
    std::string id;        // "chatcmpl-halvoren-N" / "msg_halvoren_N"; empty for Ollama
    uint64_t created = 0;  // OpenAI only
    const JsonValue* tools = nullptr;  // the "tools" member, or null
    std::vector<ChatMessage> messages;
    GenerationOptions options;
    const JsonValue* body = nullptr;
};

// POST "/api/generate".
struct OllamaGenerateInput {
    bool raw = false;
    std::optional<std::string> system;  // passed on only when not blank
    std::vector<std::string> images;    // non-empty texts of "images"
    std::string prompt;
    bool stream = true;
    GenerationOptions options;
    const JsonValue* body = nullptr;
};

struct GenerationCores {
    using Completions = std::function<CoreResult(ModelRuntime&, HttpConnection&, const CompletionsInput&)>;
    using Chat = std::function<CoreResult(ModelRuntime&, HttpConnection&, const ChatInput&)>;
    using Generate = std::function<CoreResult(ModelRuntime&, HttpConnection&, const OllamaGenerateInput&)>;
    // The whole POST "/v1/messages/count_tokens" route; an error is answered 500 (Anthropic).
    using CountTokens = std::function<std::expected<void, RuntimeError>(ServerState&, HttpConnection&, std::string_view)>;

    Completions openai_completions;
    Chat openai_chat_completions;
    Chat anthropic_messages;
    Generate ollama_generate;
    Chat ollama_chat;
    CountTokens count_tokens;
};

// The error an empty entry gives.
[[nodiscard]] inline RuntimeError core_not_available() { return RuntimeError::http("not available yet"); }

}  // namespace halvoren
