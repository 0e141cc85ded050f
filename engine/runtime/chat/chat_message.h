// One chat turn as the engine works on it: role, text and images, carried as the strings
// the client sent. Tool calls and tool results travel inside the text as tagged blocks.
#pragma once

#include "engine/runtime/json/json_value.h"

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace halvoren {

enum class ChatRole : uint8_t { System = 0, User = 1, Assistant = 2 };

struct ChatMessage {
    ChatRole role = ChatRole::User;
    std::string content;
    std::vector<std::string> images;  // base64 or data URLs, never empty strings
};

// Trims Unicode white space, folds ASCII case: "system"/"developer" -> System,
// "assistant" -> Assistant, anything else -> User.
[[nodiscard]] ChatRole parse_chat_role(std::string_view text);

// The name written into prompts: "system", "user", "assistant".
[[nodiscard]] std::string_view chat_role_name(ChatRole role);

// The "messages" array of the OpenAI- and Ollama-style chat routes: one message per
// element, in order. Tool results and earlier tool calls become tagged text blocks.
[[nodiscard]] std::vector<ChatMessage> parse_chat_messages(std::span<const JsonValue> elements);

// An Anthropic-style body: a leading System message when "system" is not blank, then one
// message per element of "messages". A body that is not an object gives an empty list.
[[nodiscard]] std::vector<ChatMessage> parse_anthropic_messages(const JsonValue& body);

// Earlier tool calls of an assistant message ("tool_calls" items) as "<tool_call>" blocks
// joined by line feeds; items without a usable name are skipped.
[[nodiscard]] std::string render_tool_calls_text(std::span<const JsonValue> items);

}  // namespace halvoren
