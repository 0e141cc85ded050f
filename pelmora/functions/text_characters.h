// Characters of UTF-8 text as the text functions count them: a well-formed sequence is one
// character, and so is every byte that starts none (the steps of platform::decode_utf8).
//
// The plain forms step over runs of ASCII a word at a time; the stepwise forms decode one
// character at a time and are the reference the plain forms must agree with.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

namespace pelmora {

[[nodiscard]] size_t character_count(std::string_view text);
[[nodiscard]] size_t character_count_stepwise(std::string_view text);

// The byte offset `count` characters after byte offset `from` (a character start), or
// text.size() when the text ends first.
[[nodiscard]] size_t skip_characters(std::string_view text, size_t from, uint64_t count);
[[nodiscard]] size_t skip_characters_stepwise(std::string_view text, size_t from, uint64_t count);

// The byte range of every character, in order.
[[nodiscard]] std::vector<std::string_view> characters(std::string_view text);
[[nodiscard]] std::vector<std::string_view> characters_stepwise(std::string_view text);

}  // namespace pelmora
