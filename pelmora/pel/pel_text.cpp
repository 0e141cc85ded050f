#include "pelmora/pel/pel_text.h"

#include "platform/unicode.h"

namespace pelmora {

bool pel_is_word_separator(char32_t cp) {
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

std::string_view pel_trim(std::string_view text) {
    size_t begin = 0;
    while (begin < text.size()) {
        size_t next = begin;
        if (!platform::is_white_space(platform::decode_utf8(text, next))) break;
        begin = next;
    }
    size_t end = text.size();
    while (end > begin) {
        // Step back to the start of the last character.
        size_t start = end - 1;
        while (start > begin && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
        size_t probe = start;
        char32_t cp = platform::decode_utf8(text, probe);
        if (probe != end || !platform::is_white_space(cp)) break;
        end = start;
    }
    return text.substr(begin, end - begin);
}

}  // namespace pelmora
