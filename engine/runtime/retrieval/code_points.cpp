/*
 * Converts text between UTF-8 and code points and strips white space from its ends, handling ASCII
 * inline and leaving the rest to the platform's Unicode routines.
 */
#include "engine/runtime/retrieval/code_points.h"

#include "platform/unicode.h"

namespace halvoren::retrieval {

std::u32string to_code_points(std::string_view utf8) {
    std::u32string out;
    out.reserve(utf8.size());
    size_t pos = 0;
    while (pos < utf8.size()) {
        unsigned char b = static_cast<unsigned char>(utf8[pos]);
        if (b < 0x80) {
            out.push_back(b);
            ++pos;
        } else {
            // Nothing else advances pos in this branch, so the loop relies on the decoder moving
            // it past the bytes it read.
            out.push_back(platform::decode_utf8(utf8, pos));
        }
    }
    return out;
}

std::string to_utf8(std::u32string_view text) {
    std::string out;
    // A lower bound: "é" is one code point but two bytes, so non-ASCII text may reallocate.
    out.reserve(text.size());
    for (char32_t c : text) {
        if (c < 0x80) {
            out.push_back(static_cast<char>(c));
        } else {
            platform::append_utf8(out, c);
        }
    }
    return out;
}

bool is_space(char32_t c) {
    if (c < 0x80) return c == U' ' || (c >= 0x09 && c <= 0x0D);
    return platform::is_white_space(c);
}

// The result views the caller's characters, which must outlive it.
std::u32string_view trim_end(std::u32string_view s) {
    size_t end = s.size();
    while (end > 0 && is_space(s[end - 1])) --end;
    return s.substr(0, end);
}

std::u32string_view trim(std::u32string_view s) {
    size_t begin = 0;
    while (begin < s.size() && is_space(s[begin])) ++begin;
    // For all-blank text begin equals s.size(), which substr accepts, giving an empty view.
    return trim_end(s.substr(begin));
}

}  // namespace halvoren::retrieval
