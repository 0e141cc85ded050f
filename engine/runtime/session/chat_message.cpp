/*
 * Maps a role name to a ChatRole after trimming Unicode white space and lowercasing ASCII letters,
 * so " Developer " gives System; unknown or blank names give User.
 */
#include "engine/runtime/session/chat_message.h"

#include "platform/unicode.h"

namespace halvoren {

ChatRole parse_chat_role(std::string_view text) {
    size_t begin = 0;
    size_t end = 0;
    bool seen = false;
    size_t pos = 0;
    while (pos < text.size()) {
        const size_t start = pos;
        const char32_t cp = platform::decode_utf8(text, pos);
        if (platform::is_white_space(cp)) continue;
        if (!seen) begin = start;
        seen = true;
        // Moves past each visible character, so inner white space stays and trailing white space
        // is left out.
        end = pos;
    }
    std::string role(seen ? text.substr(begin, end - begin) : std::string_view{});
    for (char& c : role) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    if (role == "system" || role == "developer") return ChatRole::System;
    if (role == "assistant") return ChatRole::Assistant;
    return ChatRole::User;
}

}  // namespace halvoren
