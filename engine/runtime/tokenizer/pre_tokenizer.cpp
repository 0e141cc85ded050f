// The split expressions of pre_tokenizer.h as matchers over character classes. Each
// segment is classified once (ASCII by table, the rest through ICU), then the matcher
// tries the expression's alternatives in order at each piece start; the backtracking the
// expressions do is written out where it matters (see the whitespace rules).
#include "engine/runtime/tokenizer/pre_tokenizer.h"

#include "engine/runtime/tokenizer/tokenizer.h"
#include "platform/unicode.h"

#include <array>

namespace halvoren {

namespace {

enum CharClass : uint8_t {
    kLetter,      // \p{L}
    kNumber,      // \p{N}
    kLineBreak,   // \r or \n (also \s)
    kSpace,       // U+0020 (also \s)
    kOtherSpace,  // any other White_Space
    kOther,       // [^\s\p{L}\p{N}], including invalid bytes
};

constexpr std::array<uint8_t, 128> make_ascii_classes() {
    std::array<uint8_t, 128> t{};
    for (int c = 0; c < 128; ++c) {
        uint8_t k = kOther;
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z')) k = kLetter;
        if (c >= '0' && c <= '9') k = kNumber;
        if (c == '\t' || c == '\v' || c == '\f') k = kOtherSpace;  // U+0009, U+000B, U+000C
        if (c == '\n' || c == '\r') k = kLineBreak;
        if (c == ' ') k = kSpace;
        t[static_cast<size_t>(c)] = k;
    }
    return t;
}
constexpr std::array<uint8_t, 128> kAsciiClasses = make_ascii_classes();

bool is_space_class(uint8_t c) { return c == kLineBreak || c == kSpace || c == kOtherSpace; }

// One segment as characters: offs[i] is the byte offset of character i (offs[n] = size).
struct Classified {
    std::vector<size_t> offs;
    std::vector<uint8_t> cls;
    [[nodiscard]] size_t size() const { return cls.size(); }
};

Classified classify(std::string_view seg) {
    Classified c;
    c.offs.reserve(seg.size() + 1);
    c.cls.reserve(seg.size());
    size_t pos = 0;
    while (pos < seg.size()) {
        c.offs.push_back(pos);
        const auto b = static_cast<unsigned char>(seg[pos]);
        if (b < 0x80) {
            c.cls.push_back(kAsciiClasses[b]);
            ++pos;
            continue;
        }
        const char32_t cp = platform::decode_utf8(seg, pos);
        uint8_t k = kOther;
        if (platform::is_letter(cp)) {
            k = kLetter;
        } else if (platform::is_numeric(cp)) {
            k = kNumber;
        } else if (platform::is_white_space(cp)) {
            k = kOtherSpace;
        }
        c.cls.push_back(k);
    }
    c.offs.push_back(seg.size());
    return c;
}

char ascii_lower(char ch) { return (ch >= 'A' && ch <= 'Z') ? static_cast<char>(ch - 'A' + 'a') : ch; }

// Characters of the contraction ('s 't 're 've 'm 'll 'd) whose apostrophe is at byte
// `at`, after the apostrophe; 0 when none starts there. All suffixes are ASCII, so one
// byte is one character.
size_t contraction_length(std::string_view seg, size_t at, bool ignore_case) {
    static constexpr std::array<std::string_view, 7> kSuffixes = {"s", "t", "re", "ve", "m", "ll", "d"};
    const std::string_view rest = seg.substr(at + 1);
    for (const std::string_view suffix : kSuffixes) {
        if (rest.size() < suffix.size()) continue;
        bool same = true;
        for (size_t i = 0; i < suffix.size() && same; ++i) {
            same = (ignore_case ? ascii_lower(rest[i]) : rest[i]) == suffix[i];
        }
        if (same) return suffix.size();
    }
    return 0;
}

template <class Pred>
size_t run_end(const Classified& c, size_t k, Pred pred) {
    while (k < c.size() && pred(c.cls[k])) ++k;
    return k;
}

// \s+(?!\S) then \s+ at a whitespace character k: the whole run when it reaches the end
// of the segment or is one character long, otherwise the run without its last character
// (which is left to join the word after it).
size_t whitespace_piece_end(const Classified& c, size_t k) {
    const size_t e = run_end(c, k, is_space_class);
    if (e == c.size() || e - k == 1) return e;
    return e - 1;
}

// The end (in characters) of the gpt2 piece that starts at character k.
size_t gpt2_piece_end(std::string_view seg, const Classified& c, size_t k) {
    const uint8_t first = c.cls[k];
    if (seg[c.offs[k]] == '\'') {
        if (const size_t len = contraction_length(seg, c.offs[k], false)) return k + 1 + len;
    }
    // " ?X+" for X = letters, numbers, others: an optional leading U+0020, then a run.
    const size_t body = (first == kSpace && k + 1 < c.size()) ? k + 1 : k;
    const uint8_t cls = c.cls[body];
    if (cls == kLetter || cls == kNumber || cls == kOther) {
        return run_end(c, body, [cls](uint8_t x) { return x == cls; });
    }
    return whitespace_piece_end(c, k);
}

// The end of the llama3 / qwen2 piece that starts at character k; `max_digits` is 3 or 1.
size_t llama3_piece_end(std::string_view seg, const Classified& c, size_t k, size_t max_digits) {
    const size_t n = c.size();
    const uint8_t first = c.cls[k];
    if (seg[c.offs[k]] == '\'') {
        if (const size_t len = contraction_length(seg, c.offs[k], true)) return k + 1 + len;
    }
    // [^\r\n\p{L}\p{N}]?\p{L}+
    const auto is_letter = [](uint8_t x) { return x == kLetter; };
    if (first == kLetter) return run_end(c, k, is_letter);
    if (first != kLineBreak && first != kNumber && k + 1 < n && c.cls[k + 1] == kLetter) {
        return run_end(c, k + 1, is_letter);
    }
    // \p{N}{1,3} (or \p{N})
    if (first == kNumber) {
        size_t e = k + 1;
        while (e < n && e - k < max_digits && c.cls[e] == kNumber) ++e;
        return e;
    }
    // " ?[^\s\p{L}\p{N}]+[\r\n]*"
    const size_t body = (first == kSpace && k + 1 < n && c.cls[k + 1] == kOther) ? k + 1 : k;
    if (c.cls[body] == kOther) {
        const size_t e = run_end(c, body, [](uint8_t x) { return x == kOther; });
        return run_end(c, e, [](uint8_t x) { return x == kLineBreak; });
    }
    // "\s*[\r\n]+": the whitespace run up to and including its last line break.
    const size_t e = run_end(c, k, is_space_class);
    for (size_t i = e; i > k; --i) {
        if (c.cls[i - 1] == kLineBreak) return i;
    }
    return whitespace_piece_end(c, k);
}

}  // namespace

std::optional<PreTokenizer> pre_tokenizer_from_name(std::string_view name) {
    if (name == "llama-bpe" || name == "llama3" || name == "llama-v3") return PreTokenizer::llama3;
    if (name == "qwen2") return PreTokenizer::qwen2;
    // "default" is the byte-level split of GPT-2's own tokenizer.
    if (name == "gpt-2" || name == "gpt2" || name == "default") return PreTokenizer::gpt2;
    return std::nullopt;
}

std::string_view pre_tokenizer_name(PreTokenizer pre) {
    switch (pre) {
        case PreTokenizer::fixed_table: return "fixed";
        case PreTokenizer::gpt2: return "gpt-2";
        case PreTokenizer::llama3: return "llama-bpe";
        case PreTokenizer::qwen2: return "qwen2";
    }
    return "fixed";
}

std::vector<std::string_view> split_pre_tokenizer_pieces(PreTokenizer pre, std::string_view seg) {
    if (pre == PreTokenizer::fixed_table) return split_byte_level_pieces(seg);
    const Classified c = classify(seg);
    std::vector<std::string_view> pieces;
    size_t k = 0;
    while (k < c.size()) {
        size_t end = 0;
        switch (pre) {
            case PreTokenizer::gpt2: end = gpt2_piece_end(seg, c, k); break;
            case PreTokenizer::qwen2: end = llama3_piece_end(seg, c, k, 1); break;
            default: end = llama3_piece_end(seg, c, k, 3); break;
        }
        pieces.push_back(seg.substr(c.offs[k], c.offs[end] - c.offs[k]));
        k = end;
    }
    return pieces;
}

}  // namespace halvoren
