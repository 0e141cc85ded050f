// Text helpers shared by the Pel tokenizer, decisions and SQL bridge.
// All of them work on UTF-8; invalid bytes read as U+FFFD.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace pelmora {

// True for Unicode White_Space and for the 32 ASCII punctuation characters.
[[nodiscard]] bool pel_is_word_separator(char32_t cp);

// Splits at word separators and drops empty pieces. The pieces view into `text`.
[[nodiscard]] std::vector<std::string_view> pel_split_words(std::string_view text);

// Full Unicode lower-case mapping (final sigma included), locale independent.
[[nodiscard]] std::string pel_lower(std::string_view text);

// Removes Unicode White_Space from both ends.
[[nodiscard]] std::string_view pel_trim(std::string_view text);

}  // namespace pelmora
