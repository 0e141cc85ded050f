// Restating a chat message as one complete, formal search question for a second retrieval
// pass, with the loaded model itself (greedy, at most 32 tokens, one line; instructions in
// Malay). Two modes, chosen by the runtime's prefix cache:
//   fresh         no cached tokens: a two-turn prompt runs from position 0; the prefix cache
//                 is cleared afterwards (on the runtime and every draft);
//   continuation  a cached conversation: a short follow-up turn runs after it; the cache is
//                 cut back to the conversation afterwards, so the next chat turn reuses it.
// The caller holds the runtime exclusively for the whole call (the gateway's runtime lock).
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "engine/runtime/error/runtime_error.h"
#include "engine/runtime/model/model_runtime.h"

namespace halvoren {

// Nothing when no usable rewrite came out (blank query, too little room in the context, an
// empty prompt or answer, an answer equal to the query); a RuntimeError when a forward pass
// failed, after the cache lengths were restored or cleared.
[[nodiscard]] std::expected<std::optional<std::string>, RuntimeError> rewrite_search_query(
    ModelRuntime& runtime, std::string_view query, std::optional<std::string_view> project_name,
    std::optional<std::string_view> recent_conversation);

// Cleans a generated answer: thinking blocks, list markers, labels, quotes and brackets go;
// at most 12 words and 140 characters; nothing when under 3 characters or equal to the
// trimmed query (ASCII case ignored).
[[nodiscard]] std::optional<std::string> clean_rewritten_query(std::string_view generated,
                                                               std::string_view trimmed_query);

}  // namespace halvoren
