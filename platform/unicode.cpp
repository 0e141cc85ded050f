/*
 * Answers character questions and maps case through ICU, and does its own UTF-8 decoding, encoding
 * and checking. There are two ways to read bytes: decode_utf8 always moves forward and substitutes
 * U+FFFD for bad input, while utf8_sequence_length reports bad input as 0 and leaves the decision
 * to its caller. Validation alternates the fast ASCII scan with the strict check, and trimming
 * relies on the forgiving decoder. The case mappers try an ASCII path before they convert to ICU's
 * UTF-16 strings.
 */
#include "platform/unicode.h"

#include <cstring>
#include <optional>

#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/locid.h>

namespace platform {

bool is_white_space(char32_t cp) { return u_hasBinaryProperty(static_cast<UChar32>(cp), UCHAR_WHITE_SPACE); }
bool is_alphabetic(char32_t cp) { return u_hasBinaryProperty(static_cast<UChar32>(cp), UCHAR_ALPHABETIC); }

// Narrower than is_alphabetic: the Roman numeral U+2160 has the Alphabetic property, but its
// category is a letter number, so it is numeric and not a letter.
bool is_letter(char32_t cp) {
    const int8_t cat = u_charType(static_cast<UChar32>(cp));
    return cat == U_UPPERCASE_LETTER || cat == U_LOWERCASE_LETTER || cat == U_TITLECASE_LETTER ||
           cat == U_MODIFIER_LETTER || cat == U_OTHER_LETTER;
}

bool is_numeric(char32_t cp) {
    int8_t cat = u_charType(static_cast<UChar32>(cp));
    return cat == U_DECIMAL_DIGIT_NUMBER || cat == U_LETTER_NUMBER || cat == U_OTHER_NUMBER;
}

bool is_alphanumeric(char32_t cp) { return is_alphabetic(cp) || is_numeric(cp); }

namespace {

// ASCII text has only A-Z to map (in both directions), which ICU's full mapping does the same.
std::optional<std::string> ascii_case_mapped(std::string_view text, char from, char to) {
    // One byte outside ASCII sends the whole text to ICU, because a full mapping can change
    // lengths and depend on neighbouring characters.
    for (char c : text)
        if (static_cast<unsigned char>(c) >= 0x80) return std::nullopt;
    std::string out(text);
    // The range covers the 26 letters from `from`. Lowering 'Q' computes 81 - 65 + 97 = 113, which
    // is 'q'.
    for (char& c : out)
        if (c >= from && c <= static_cast<char>(from + 25)) c = static_cast<char>(c - from + to);
    return out;
}

}  // namespace

std::string to_lower(std::string_view utf8) {
    if (auto ascii = ascii_case_mapped(utf8, 'A', 'a')) return std::move(*ascii);
    std::string out;
    // The root locale keeps results independent of the user's settings; Turkish rules, for
    // instance, would map "I" to a dotless i.
    icu::UnicodeString::fromUTF8(icu::StringPiece(utf8.data(), static_cast<int32_t>(utf8.size())))
        .toLower(icu::Locale::getRoot())
        .toUTF8String(out);
    return out;
}

std::string to_upper(std::string_view utf8) {
    if (auto ascii = ascii_case_mapped(utf8, 'a', 'A')) return std::move(*ascii);
    std::string out;
    icu::UnicodeString::fromUTF8(icu::StringPiece(utf8.data(), static_cast<int32_t>(utf8.size())))
        .toUpper(icu::Locale::getRoot())
        .toUTF8String(out);
    return out;
}

char32_t decode_utf8(std::string_view s, size_t& pos) {
    auto byte = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
    // Read before any bounds check, so `pos` must be below s.size().
    unsigned char b0 = byte(pos);
    if (b0 < 0x80) {
        ++pos;
        return b0;
    }
    int len = 0;
    char32_t cp = 0;
    // The smallest code point that needs this length, used below to refuse overlong forms.
    char32_t min = 0;
    if ((b0 & 0xE0) == 0xC0) { len = 2; cp = b0 & 0x1F; min = 0x80; }
    else if ((b0 & 0xF0) == 0xE0) { len = 3; cp = b0 & 0x0F; min = 0x800; }
    else if ((b0 & 0xF8) == 0xF0) { len = 4; cp = b0 & 0x07; min = 0x10000; }
    if (len == 0 || pos + len > s.size()) {
        ++pos;
        return 0xFFFD;
    }
    for (int i = 1; i < len; ++i) {
        unsigned char b = byte(pos + i);
        if ((b & 0xC0) != 0x80) {
            // Advancing by one, not by `len`, lets the next call start at the byte that broke the
            // sequence, which may be a valid character.
            ++pos;
            return 0xFFFD;
        }
        cp = (cp << 6) | (b & 0x3F);
    }
    // E0 80 80 decodes to 0, below the minimum 0x800, so it is refused; its two trailing bytes
    // then give a U+FFFD each on later calls.
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
        ++pos;
        return 0xFFFD;
    }
    pos += len;
    return cp;
}

void append_utf8(std::string& out, char32_t cp) {
    // `cp` is not checked: the caller must pass a valid code point that is not a surrogate. U+20AC
    // takes the three-byte branch and becomes E2 82 AC.
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

size_t utf8_sequence_length(std::string_view text, size_t pos) {
    auto c = static_cast<unsigned char>(text[pos]);
    if (c < 0x80) return 1;
    size_t need;
    unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
    // C0 and C1 are left out because they could only start overlong forms; they return 0, as does
    // a stray continuation byte.
    if (c >= 0xC2 && c <= 0xDF) {
        need = 1;
    } else if (c >= 0xE0 && c <= 0xEF) {
        need = 2;
        if (c == 0xE0) lo = 0xA0;  // no overlong forms
        if (c == 0xED) hi = 0x9F;  // no surrogates
    } else if (c >= 0xF0 && c <= 0xF4) {
        need = 3;
        if (c == 0xF0) lo = 0x90;
        if (c == 0xF4) hi = 0x8F;  // nothing above U+10FFFF
    } else {
        return 0;
    }
    // pos + need is the index of the last byte required. E2 82 alone has need 2 and size 2, so it
    // is cut short.
    if (pos + need >= text.size()) return 0;
    for (size_t k = 1; k <= need; ++k) {
        auto b = static_cast<unsigned char>(text[pos + k]);
        bool ok = k == 1 ? (b >= lo && b <= hi) : (b >= 0x80 && b <= 0xBF);
        if (!ok) return 0;
    }
    return need + 1;
}

size_t ascii_run_length(std::string_view text, size_t pos) {
    size_t i = pos;
    for (uint64_t word; i + 8 <= text.size(); i += 8) {
        // memcpy allows a load from an unaligned address.
        std::memcpy(&word, text.data() + i, 8);
        // The mask tests the top bit of all eight bytes at once, so byte order does not matter.
        // The byte loop below then finds the exact end, and also handles a tail under eight bytes.
        if (word & 0x8080808080808080ull) break;
    }
    while (i < text.size() && static_cast<unsigned char>(text[i]) < 0x80) ++i;
    return i - pos;
}

bool is_valid_utf8(std::string_view text) {
    for (size_t i = 0; i < text.size();) {
        i += ascii_run_length(text, i);
        if (i == text.size()) break;
        size_t n = utf8_sequence_length(text, i);
        if (n == 0) return false;
        i += n;
    }
    return true;
}

std::string_view trim_white_space(std::string_view text) {
    size_t begin = 0;
    while (begin < text.size()) {
        // Decoding moves a copy, so `begin` passes only characters known to be white space.
        size_t next = begin;
        if (!is_white_space(decode_utf8(text, next))) break;
        begin = next;
    }
    size_t end = text.size();
    while (end > begin) {
        // Step back to the start of the last character; a sequence that does not decode
        // to exactly the bytes up to `end` is not white space.
        size_t start = end - 1;
        while (start > begin && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
        // For "a" followed by C2 A0, `end` is 3 and `start` steps back to 1; decoding gives U+00A0
        // and stops at 3, so `end` becomes 1.
        size_t probe = start;
        char32_t cp = decode_utf8(text, probe);
        if (probe != end || !is_white_space(cp)) break;
        end = start;
    }
    return text.substr(begin, end - begin);
}

std::string unicode_version() {
    UVersionInfo v;
    u_getUnicodeVersion(v);
    char buf[U_MAX_VERSION_STRING_LENGTH];
    u_versionToString(v, buf);
    return buf;
}

}  // namespace platform
