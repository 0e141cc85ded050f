// Unicode properties and full case mapping over ICU (root locale).
// Stored hashes and catalog keys depend on these results, so the ICU Unicode version
// is part of the database file format: unicode_version() names it.
#pragma once

#include <string>
#include <string_view>

namespace platform {

[[nodiscard]] bool is_white_space(char32_t cp);
[[nodiscard]] bool is_alphabetic(char32_t cp);
[[nodiscard]] bool is_letter(char32_t cp);   // General category L* (Lu, Ll, Lt, Lm, Lo)
[[nodiscard]] bool is_numeric(char32_t cp);  // General category N* (Nd, Nl, No)
[[nodiscard]] bool is_alphanumeric(char32_t cp);

// Full case mapping of UTF-8 text (final sigma, "ß" -> "SS"); invalid bytes become U+FFFD.
[[nodiscard]] std::string to_lower(std::string_view utf8);
[[nodiscard]] std::string to_upper(std::string_view utf8);

// Decodes one code point at `pos`, advancing it; invalid or cut sequences give U+FFFD
// and advance one byte.
[[nodiscard]] char32_t decode_utf8(std::string_view text, size_t& pos);
void append_utf8(std::string& out, char32_t cp);

// Length (1 to 4) of the well-formed UTF-8 sequence at `pos`; 0 when the bytes there are
// malformed, overlong, a surrogate, above U+10FFFF or cut short. `pos` must be in range.
[[nodiscard]] size_t utf8_sequence_length(std::string_view text, size_t pos);
[[nodiscard]] bool is_valid_utf8(std::string_view text);
// Number of bytes below 0x80 from `pos` on (each one a character of its own), read eight
// at a time. `pos` may be text.size().
[[nodiscard]] size_t ascii_run_length(std::string_view text, size_t pos);

// Removes Unicode White_Space from both ends; invalid bytes count as non-space.
[[nodiscard]] std::string_view trim_white_space(std::string_view text);

[[nodiscard]] std::string unicode_version();

}  // namespace platform
