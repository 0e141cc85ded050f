// Small byte-level text helpers shared by the expression, condition and row code.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/unicode.h"

namespace pelmora::exec_text {

inline bool is_ascii_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// Unicode white-space trim; the common ASCII-only ends take no ICU look-up.
inline std::string_view trim(std::string_view s) {
    while (!s.empty() && is_ascii_space(s.front())) s.remove_prefix(1);
    while (!s.empty() && is_ascii_space(s.back())) s.remove_suffix(1);
    if (!s.empty() && (static_cast<unsigned char>(s.front()) >= 0x80 || static_cast<unsigned char>(s.back()) >= 0x80))
        return platform::trim_white_space(s);
    return s;
}

inline char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }
inline char upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c; }

inline bool ieq(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (lower(a[i]) != lower(b[i])) return false;
    return true;
}

inline bool istarts_with(std::string_view s, std::string_view prefix) {
    return s.size() >= prefix.size() && ieq(s.substr(0, prefix.size()), prefix);
}

inline std::string upper_copy(std::string_view s) {
    std::string out(s);
    for (char& c : out) c = upper(c);
    return out;
}

inline bool is_word_byte(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// End of the run of word bytes starting at pos.
inline size_t word_end(std::string_view s, size_t pos) {
    while (pos < s.size() && is_word_byte(s[pos])) ++pos;
    return pos;
}

// The keyword (ASCII letters) stands at pos with a word boundary on both sides.
inline bool keyword_at(std::string_view s, size_t pos, std::string_view word) {
    if (pos + word.size() > s.size()) return false;
    if (pos > 0 && is_word_byte(s[pos - 1])) return false;
    if (pos + word.size() < s.size() && is_word_byte(s[pos + word.size()])) return false;
    return ieq(s.substr(pos, word.size()), word);
}

// Calls on_word(word, at, nested) for each run of word bytes outside quoted texts; nested
// tells whether it stands inside parentheses or brackets. Stops when on_word returns false.
template <class OnWord>
void for_each_unquoted_word(std::string_view s, OnWord&& on_word) {
    bool sq = false, dq = false;
    int paren = 0, bracket = 0;
    for (size_t i = 0; i < s.size(); ++i) {
        char c = s[i];
        if (c == '"' && !sq) { dq = !dq; continue; }
        if (c == '\'' && !dq) { sq = !sq; continue; }
        if (sq || dq) continue;
        if (c == '(') { ++paren; continue; }
        if (c == ')') { if (paren > 0) --paren; continue; }
        if (c == '[') { ++bracket; continue; }
        if (c == ']') { if (bracket > 0) --bracket; continue; }
        if (!is_word_byte(c)) continue;
        size_t e = word_end(s, i);
        if (!on_word(s.substr(i, e - i), i, paren > 0 || bracket > 0)) return;
        i = e - 1;
    }
}

}  // namespace pelmora::exec_text
