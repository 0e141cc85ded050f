// ApiModel: the active model as the generation cores see it: its reply name, whether it
// reads images, and its two generations (chat and raw prompt), each collecting or
// streaming into a piece sink. for_runtime binds a loaded ModelRuntime; tests bind
// scripted generations. Borrowed for one request, under the runtime lock.
#pragma once

#include <expected>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "engine/runtime/chat/chat_message.h"
#include "engine/runtime/decoding/generation_options.h"
#include "engine/runtime/decoding/generation_result.h"
#include "engine/runtime/error/runtime_error.h"

namespace halvoren {

class ModelRuntime;

// A streaming sink: one non-empty piece of whole UTF-8; true to go on.
using PieceSink = std::function<bool(std::string_view)>;
using GenerationOutcome = std::expected<GenerationResult, RuntimeError>;

struct ApiModel {
    std::string name;
    bool has_vision = false;
    // `sink` null: the collecting form.
    std::function<GenerationOutcome(std::span<const ChatMessage>, const GenerationOptions&, const PieceSink*)> chat;
    std::function<GenerationOutcome(std::string_view, const GenerationOptions&, const PieceSink*)> raw;
    // Prompt tokens of the messages as a generation would render them, BOS requested.
    std::function<uint64_t(std::span<const ChatMessage>)> count_prompt_tokens;

    [[nodiscard]] static ApiModel for_runtime(ModelRuntime& runtime);
};

// Reads every image of the messages (without encoding it), so that an image that cannot be
// read is refused (kind Http, the request's fault) before a stream head goes out, as a 400.
[[nodiscard]] std::expected<void, RuntimeError> check_images(std::span<const ChatMessage> messages);

// render_multimodal_prompt over the runtime's template, encoded with BOS requested.
[[nodiscard]] uint64_t count_prompt_tokens(std::span<const ChatMessage> messages, const ModelRuntime& runtime);

}  // namespace halvoren
