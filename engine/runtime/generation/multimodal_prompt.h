// The multimodal road of generate_chat: taken when any message carries an image. Renders
// the conversation with one image marker per image, encodes every image with the model's
// vision projector, splices the image rows between the embedded text pieces, resets the
// prefix cache (this runtime's and its drafts'), prefills the whole sequence from position
// 0 in runs of 64 and hands over to the plain decode loop. No prefix reuse, no speculative
// decoding.
//
// Image rows sit in the cache under placeholder ids 0xFFFFFFFF - i (image i), far above any
// vocabulary, so a later text prompt reuses at most the positions before the first image.
// Markers typed into a message's text are removed before rendering: only images the
// request carries become image rows.
//
// Failures before the reset (no projector, a bad image, an encoder error, an empty
// sequence, a text embedding error) leave every cache as it was.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

#include "engine/runtime/chat/chat_message.h"
#include "engine/runtime/decoding/decode_loop.h"
#include "engine/runtime/decoding/generation_options.h"
#include "engine/runtime/error/runtime_error.h"
#include "engine/runtime/model/model_runtime.h"

namespace halvoren {

inline constexpr uint64_t kMultimodalPrefillChunk = 64;

[[nodiscard]] bool has_images(std::span<const ChatMessage> messages);

// The text with every image marker removed.
[[nodiscard]] std::string strip_image_markers(std::string_view text);

// Everything of the road up to the decode loop; the result is the loop's hand-over.
[[nodiscard]] std::expected<DecodeStart, RuntimeError> prefill_multimodal_prompt(ModelRuntime& runtime,
                                                                                std::span<const ChatMessage> messages,
                                                                                const GenerationOptions& options);

}  // namespace halvoren
