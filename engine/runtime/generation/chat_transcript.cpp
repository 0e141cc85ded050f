/*
 * Builds each user turn's prompt in one of two ways, chosen by whether tokens_ is empty. Without
 * tokens, the stored messages plus the new text are rendered and encoded as a whole; otherwise
 * only the new turn's framing is encoded and appended to a copy of tokens_. next_prompt stores
 * nothing, so add_turn must follow each generation for the next prompt to contain that turn.
 */
#include "engine/runtime/generation/chat_transcript.h"

#include <utility>

#include "engine/runtime/chat/chat_template.h"
#include "engine/runtime/generation/generate_chat.h"

namespace halvoren {

ChatTranscript::ChatTranscript(std::optional<std::string> system) : system_(std::move(system)) { clear(); }

std::vector<uint32_t> ChatTranscript::next_prompt(const ModelRuntime& runtime, std::string_view user_text,
                                                  const GenerationOptions& options) const {
    const Tokenizer& tokenizer = runtime.tokenizer();
    const std::string& architecture = runtime.layout().meta.architecture;
    if (tokens_.empty()) {
        std::vector<PromptTurn> turns;
        turns.reserve(messages_.size() + 1);
        for (const ChatMessage& message : messages_) turns.push_back(PromptTurn{message.role, message.content});
        turns.push_back(PromptTurn{ChatRole::User, std::string(user_text)});
        return encode_prompt(runtime, render_chat_prompt(tokenizer, architecture, turns), options);
    }
    // The reply's stop token never reached the tokens; the framing closes the turn itself.
    std::vector<uint32_t> prompt = tokens_;
    const std::vector<uint32_t> turn =
        tokenizer.encode_continuation(render_next_user_turn(tokenizer, architecture, user_text));
    prompt.insert(prompt.end(), turn.begin(), turn.end());
    return prompt;
}

void ChatTranscript::add_turn(std::string user_text, const GenerationResult& result) {
    messages_.push_back({ChatRole::User, std::move(user_text), {}});
    messages_.push_back({ChatRole::Assistant, result.text, {}});
    // Assigned, not appended: the result already starts with the prompt, so appending would double
    // the earlier turns.
    tokens_ = result.tokens;
}

void ChatTranscript::clear() {
    messages_.clear();
    // Empty tokens_ send next_prompt back to rendering the whole conversation.
    tokens_.clear();
    if (system_) messages_.push_back({ChatRole::System, *system_, {}});
}

}  // namespace halvoren
