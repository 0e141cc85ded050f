/*
 * Cuts UTF-8 text into words and passes lower-casing and trimming on to the platform's Unicode
 * helpers.
 */
#include "pelmora/pel/pel_text.h"

#include "platform/unicode.h"

namespace pelmora {

bool pel_is_word_separator(char32_t cp) {
    // The ASCII ranges take in "_" and the apostrophe, so "high_risk" gives two words and "don't"
    // gives "don" and "t".
    if ((cp >= 0x21 && cp <= 0x2F) || (cp >= 0x3A && cp <= 0x40) || (cp >= 0x5B && cp <= 0x60) ||
        (cp >= 0x7B && cp <= 0x7E)) {
        return true;
    }
    return platform::is_white_space(cp);
}

std::vector<std::string_view> pel_split_words(std::string_view text) {
    std::vector<std::string_view> words;
    size_t pos = 0;
    size_t word_start = 0;
    while (pos < text.size()) {
        // decode_utf8 moves pos past the character, so `at` keeps where it began and a separator
        // of several bytes drops out whole.
        size_t at = pos;
        char32_t cp = platform::decode_utf8(text, pos);
        if (pel_is_word_separator(cp)) {
            if (at > word_start) words.push_back(text.substr(word_start, at - word_start));
            word_start = pos;
        }
    }
    if (text.size() > word_start) words.push_back(text.substr(word_start));
    return words;
}

std::string pel_lower(std::string_view text) { return platform::to_lower(text); }

std::string_view pel_trim(std::string_view text) { return platform::trim_white_space(text); }

}  // namespace pelmora
