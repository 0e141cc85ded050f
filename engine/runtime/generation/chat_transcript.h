// ChatTranscript: one conversation held in a runtime's KV cache from turn to turn, as the
// console's chat keeps it. It remembers the tokens the model has seen and said, so a new
// user turn is those tokens followed by the template's framing and the user's text.
// Encoding the whole conversation again would turn each earlier reply into other tokens
// than the ones the model generated, and the cache could then be reused only up to the
// start of the last reply.
//
// The first turn (and the first after clear) renders the whole conversation with the
// model's chat template and encodes it. Text only: messages with images are not kept here.
// Owned by one caller; not shared between threads.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/runtime/chat/chat_message.h"
#include "engine/runtime/decoding/generation_options.h"
#include "engine/runtime/decoding/generation_result.h"
#include "engine/runtime/model/model_runtime.h"

namespace halvoren {

class ChatTranscript {
public:
    // `system` becomes the first message of every conversation this transcript starts.
    explicit ChatTranscript(std::optional<std::string> system = std::nullopt);

    // The prompt tokens for one more user turn (not yet fitted into the context).
    [[nodiscard]] std::vector<uint32_t> next_prompt(const ModelRuntime& runtime, std::string_view user_text,
                                                    const GenerationOptions& options) const;

    // After the turn's generation: the user text and the reply join the conversation, and
    // the result's tokens (the prompt as kept, then the reply) are the tokens so far.
    void add_turn(std::string user_text, const GenerationResult& result);

    // Back to the system message alone.
    void clear();

    [[nodiscard]] const std::vector<ChatMessage>& messages() const { return messages_; }
    [[nodiscard]] const std::vector<uint32_t>& tokens() const { return tokens_; }

private:
    std::optional<std::string> system_;
    std::vector<ChatMessage> messages_;
    std::vector<uint32_t> tokens_;  // empty until the first turn has been generated
};

}  // namespace halvoren
