/*
 * Measures and splits UTF-8 text by moving a byte position from character to character until the
 * text ends. The plain forms alternate between jumping over a run of ASCII, where bytes and
 * characters are the same, and decoding one character. Progress past other bytes depends on
 * decode_utf8 advancing the position it is given.
 */
#include "pelmora/functions/text_characters.h"

#include <algorithm>

#include "platform/unicode.h"

namespace pelmora {

// For 'naïve', six bytes: a run of 2, one decoded character, a run of 2, so 5.
size_t character_count(std::string_view text) {
    size_t n = 0, pos = 0;
    while (pos < text.size()) {
        const size_t run = platform::ascii_run_length(text, pos);
        n += run;
        pos += run;
        if (pos == text.size()) break;
        (void)platform::decode_utf8(text, pos);
        ++n;
    }
    return n;
}

size_t character_count_stepwise(std::string_view text) {
    size_t n = 0, pos = 0;
    while (pos < text.size()) {
        (void)platform::decode_utf8(text, pos);
        ++n;
    }
    return n;
}

size_t skip_characters(std::string_view text, size_t from, uint64_t count) {
    size_t pos = from;
    while (count > 0 && pos < text.size()) {
        // The run is looked for no further than the characters still to skip.
        const size_t reach = static_cast<size_t>(std::min<uint64_t>(text.size() - pos, count));
        // Without the cut, a run longer than `count` would wrap the unsigned subtraction below.
        const size_t run = platform::ascii_run_length(text.substr(0, pos + reach), pos);
        pos += run;
        count -= run;
        if (count == 0 || pos == text.size()) break;
        (void)platform::decode_utf8(text, pos);
        --count;
    }
    return pos;
}

size_t skip_characters_stepwise(std::string_view text, size_t from, uint64_t count) {
    size_t pos = from;
    for (; count > 0 && pos < text.size(); --count) (void)platform::decode_utf8(text, pos);
    return pos;
}

// The returned views point into `text`, whose bytes must outlive them.
std::vector<std::string_view> characters(std::string_view text) {
    std::vector<std::string_view> out;
    out.reserve(text.size());  // a character is at least one byte
    size_t pos = 0;
    while (pos < text.size()) {
        const size_t end = pos + platform::ascii_run_length(text, pos);
        for (; pos < end; ++pos) out.push_back(text.substr(pos, 1));
        if (pos == text.size()) break;
        // decode_utf8 moves `pos`, so the start is kept to measure the character.
        const size_t at = pos;
        (void)platform::decode_utf8(text, pos);
        out.push_back(text.substr(at, pos - at));
    }
    return out;
}

std::vector<std::string_view> characters_stepwise(std::string_view text) {
    std::vector<std::string_view> out;
    size_t pos = 0;
    while (pos < text.size()) {
        const size_t at = pos;
        (void)platform::decode_utf8(text, pos);
        out.push_back(text.substr(at, pos - at));
    }
    return out;
}

}  // namespace pelmora
