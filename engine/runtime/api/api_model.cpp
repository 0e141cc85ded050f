/*
 * Turns a loaded runtime into a set of callables, so that the reply code needs no runtime type of
 * its own. The chat and raw callables choose between the collecting and the streaming overload by
 * whether a sink is given, and both hand results and errors back unchanged. The two free functions
 * work on messages alone: one tries to decode their images, the other renders and tokenises them
 * to get a count.
 */
#include "engine/runtime/api/api_model.h"

#include <vector>

#include "engine/runtime/chat/chat_template.h"
#include "engine/runtime/gateway/routes.h"
#include "engine/runtime/generation/generate_chat.h"
#include "engine/runtime/generation/generate_raw.h"
#include "engine/runtime/vision/image_input.h"

namespace halvoren {

std::expected<void, RuntimeError> check_images(std::span<const ChatMessage> messages) {
    for (const ChatMessage& m : messages) {
        for (const std::string& image : m.images) {
            // The decoded image is dropped and the first failure ends the walk, so messages
            // without images pass.
            if (auto decoded = decode_image_input(image); !decoded) return std::unexpected(std::move(decoded.error()));
        }
    }
    return {};
}

uint64_t count_prompt_tokens(std::span<const ChatMessage> messages, const ModelRuntime& runtime) {
    const std::vector<ChatMessage> list(messages.begin(), messages.end());
    const MultimodalPrompt prompt =
        render_multimodal_prompt(runtime.tokenizer(), runtime.layout().meta.architecture, list);
    return runtime.tokenizer().encode(prompt.text, kBosAdd).size();
}

ApiModel ApiModel::for_runtime(ModelRuntime& runtime) {
    ApiModel model;
    model.name = api_model_id(runtime);
    model.has_vision = runtime.vision().has_value();
    // The callables capture the runtime by reference, so the model must not outlive it.
    model.chat = [&runtime](std::span<const ChatMessage> messages, const GenerationOptions& options,
                            const PieceSink* sink) -> GenerationOutcome {
        if (sink == nullptr) return generate_chat(runtime, messages, options);
        auto forward = [sink](std::string_view piece) { return (*sink)(piece); };
        return generate_chat(runtime, messages, options, forward);
    };
    model.raw = [&runtime](std::string_view prompt, const GenerationOptions& options,
                           const PieceSink* sink) -> GenerationOutcome {
        if (sink == nullptr) return generate_raw(runtime, prompt, options);
        auto forward = [sink](std::string_view piece) { return (*sink)(piece); };
        return generate_raw(runtime, prompt, options, forward);
    };
    model.count_prompt_tokens = [&runtime](std::span<const ChatMessage> messages) {
        // Qualified, because inside this member function the plain name would find the ApiModel
        // field first.
        return ::halvoren::count_prompt_tokens(messages, runtime);
    };
    return model;
}

}  // namespace halvoren
