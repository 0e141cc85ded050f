// Raw-prompt generation: the prompt text reaches the model exactly as given (no chat
// template, no system text, no images), then the same road as chat generation: context
// budget, prefix reuse, prefill in runs of 128, plain or speculative decoding, stop tokens,
// stop strings and JSON mode. The caller has exclusive use of the runtime for the call.
#pragma once

#include <expected>
#include <string_view>

#include "engine/runtime/generation/generate_chat.h"

namespace halvoren {

template <TokenSink Sink>
[[nodiscard]] std::expected<GenerationResult, RuntimeError> generate_raw(ModelRuntime& runtime, std::string_view prompt,
                                                                         const GenerationOptions& options, Sink& sink) {
    return generate_text(runtime, prompt, options, sink);
}

// The collecting form: the text is only gathered into the result.
[[nodiscard]] inline std::expected<GenerationResult, RuntimeError> generate_raw(ModelRuntime& runtime,
                                                                                std::string_view prompt,
                                                                                const GenerationOptions& options) {
    CollectingSink sink;
    return generate_text(runtime, prompt, options, sink);
}

}  // namespace halvoren
