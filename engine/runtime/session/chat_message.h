// One chat turn as the engine works on it: role, text and images, carried as the strings
// the client sent. Tool calls and tool results travel inside the text as tagged blocks.
#pragma once

#include <cstdint>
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

}  // namespace halvoren
