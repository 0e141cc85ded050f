// The four fixed prompt formats and the renderers that turn a conversation into prompt
// text. The model's own chat template text is never evaluated: it is only searched for
// marker substrings that pick the format.
#pragma once

#include "engine/runtime/chat/chat_message.h"
#include "engine/runtime/tokenizer/tokenizer.h"

#include <string>
#include <string_view>
#include <vector>

namespace halvoren {

enum class ChatTemplateKind { Llama3, ChatMl, Gemma, Mistral };

struct PromptTurn {
    ChatRole role = ChatRole::User;
    std::string text;
};

struct MultimodalPrompt {
    std::string text;
    std::vector<std::string> images;  // in marker order
};

// U+E000 "HALVOREN_IMG" U+E001: replaced by one image's embeddings when the prompt is fed.
inline constexpr std::string_view kImageMarker = "\xEE\x80\x80HALVOREN_IMG\xEE\x80\x81";

// The ChatML system block used when a conversation brings no system turn (406 bytes).
extern const std::string_view kBuiltinSystemBlock;

[[nodiscard]] ChatTemplateKind choose_chat_template(const Tokenizer& tokenizer, std::string_view architecture);

// Whole conversation, ending with the opened assistant turn (Mistral adds no opener).
[[nodiscard]] std::string render_chat_prompt(const Tokenizer& tokenizer, std::string_view architecture,
                                             const std::vector<PromptTurn>& turns);

// As render_chat_prompt, with one image marker per image placed before its message's text.
[[nodiscard]] MultimodalPrompt render_multimodal_prompt(const Tokenizer& tokenizer, std::string_view architecture,
                                                        const std::vector<ChatMessage>& messages);

// One more user turn for a conversation already in the KV cache: closes the previous
// assistant turn and opens the next one.
[[nodiscard]] std::string render_single_turn_prompt(const Tokenizer& tokenizer, std::string_view architecture,
                                                    std::string_view user_text, bool thinking_off);

// render_single_turn_prompt for a user's own text, under render_chat_prompt's rules: on
// qwen3 a "/no_think" in the text is taken out and turns thinking off.
[[nodiscard]] std::string render_next_user_turn(const Tokenizer& tokenizer, std::string_view architecture,
                                                std::string_view user_text);

}  // namespace halvoren
