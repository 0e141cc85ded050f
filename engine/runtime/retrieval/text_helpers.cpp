/*
 * Judges text and file names by simple counts and word lists, and splits text into keywords.
 * is_readable_text classifies characters one by one, compares their shares with fixed limits, and
 * turns to passes_word_check only when symbols are frequent. The file test reads the extension
 * through supported_extension_of, which the folder walk also calls, so both see the same
 * extension. KeywordTokens is the one part with state: it keeps its place in the borrowed text
 * between calls, so that text has to outlive it.
 */
#include "engine/runtime/retrieval/text_helpers.h"

#include <array>

#include "engine/runtime/hub/hub_text.h"
#include "engine/runtime/retrieval/code_points.h"
#include "platform/unicode.h"

namespace halvoren::retrieval {
namespace {

bool is_letter(char32_t c) {
    if (c < 0x80) return (c >= U'a' && c <= U'z') || (c >= U'A' && c <= U'Z');
    return platform::is_alphabetic(c);
}

bool is_letter_or_digit(char32_t c) {
    if (c < 0x80) return is_letter(c) || (c >= U'0' && c <= U'9');
    return platform::is_alphabetic(c) || platform::is_numeric(c);
}

bool is_ascii_punctuation(char32_t c) {
    return (c >= 0x21 && c <= 0x2F) || (c >= 0x3A && c <= 0x40) || (c >= 0x5B && c <= 0x60) ||
           (c >= 0x7B && c <= 0x7E);
}

// A subset of the ASCII punctuation, so these characters also count as readable. Braces,
// parentheses, semicolons, slashes and underscores are left out, which keeps ordinary code below
// the symbol limit more easily.
bool is_symbol(char32_t c) {
    return (c >= 0x23 && c <= 0x26) || c == 0x2A || c == 0x2B || c == 0x3C || c == 0x3D || c == 0x3E ||
           c == 0x40 || (c >= 0x5B && c <= 0x5E) || c == 0x7C || c == 0x7E;
}

// Characters typical of UTF-8 bytes read as Latin-1 or Windows-1252, where "é" turns into "Ã©",
// together with control codes and the replacement character.
bool is_mojibake_marker(char32_t c) {
    return (c >= 0x80 && c <= 0x9F) || c == 0xC2 || c == 0xC3 || c == 0x192 || c == 0xFFFD;
}

// Currency signs, dashes, curly quotes, arrows and the like, common in good prose but neither
// letters, digits nor ASCII punctuation.
bool is_readable_extra(char32_t c) {
    switch (c) {
        case 0xA3: case 0xA5: case 0xA7: case 0xB0: case 0xB1: case 0xB7: case 0xD7: case 0xF7:
        case 0x2013: case 0x2014: case 0x2018: case 0x2019: case 0x201C: case 0x201D:
        case 0x2022: case 0x2026: case 0x20AC: case 0x2190: case 0x2192: case 0x2260:
        case 0x2264: case 0x2265: case 0x2713: case 0x2717:
            return true;
        default:
            return false;
    }
}

// Share of real words among the first 400 white-space pieces of the whole text.
bool passes_word_check(std::u32string_view text) {
    size_t pieces = 0;
    size_t words = 0;
    size_t i = 0;
    while (i < text.size() && pieces < 400) {
        while (i < text.size() && is_space(text[i])) ++i;
        if (i >= text.size()) break;
        size_t start = i;
        while (i < text.size() && !is_space(text[i])) ++i;
        std::u32string_view piece = text.substr(start, i - start);
        ++pieces;
        size_t b = 0, e = piece.size();
        while (b < e && is_ascii_punctuation(piece[b])) ++b;
        while (e > b && is_ascii_punctuation(piece[e - 1])) --e;
        // Short pieces stay in the total but cannot count as words. After the outer punctuation is
        // stripped, "(total)," is a word, while "x=1" is not because of the sign inside.
        if (e - b < 3) continue;
        bool all_letters = true;
        for (size_t k = b; k < e && all_letters; ++k) all_letters = is_letter(piece[k]);
        if (all_letters) ++words;
    }
    // Too few pieces for a meaningful share, so the text gets the benefit of the doubt.
    if (pieces < 10) return true;
    return static_cast<float>(words) / static_cast<float>(pieces) >= 0.30f;
}

// Looked for anywhere in the lowercased query, so entries must be lowercase. The array size has to
// match the list: a leftover empty entry would be found in every query.
constexpr std::array<std::string_view, 27> kOverviewPhrases = {
    "siapa tulis", "siapa penulis", "siapa buat", "siapa sedia", "penulis", "disediakan oleh",
    "pengarang", "author", "who wrote", "written by", "prepared by", "tajuk", "title",
    "ringkasan", "rumusan", "summary", "summarize", "overview", "tentang apa", "pasal apa",
    "mengenai apa", "what is this", "what is the document", "paperwork", "kertas kerja",
    "muka surat 1", "page 1",
};

// Compared with the lowercased extension, without its dot. Here a leftover empty entry would
// accept names that end in a dot.
constexpr std::array<std::string_view, 60> kTextExtensions = {
    "md", "markdown", "txt", "rst", "adoc", "org", "csv", "tsv", "json", "jsonl", "yaml", "yml",
    "toml", "xml", "ini", "cfg", "conf", "env", "rs", "py", "js", "mjs", "cjs", "ts", "tsx", "jsx",
    "html", "htm", "css", "scss", "less", "sql", "go", "java", "kt", "kts", "c", "cpp", "cc", "cxx",
    "h", "hpp", "cs", "php", "rb", "swift", "scala", "lua", "r", "sh", "bash", "zsh", "ps1", "bat",
    "cmd", "dockerfile", "makefile", "gradle", "log", "tex",
};

constexpr std::array<std::string_view, 4> kTextFileNames = {"readme", "license", "makefile", "dockerfile"};

std::string_view last_component(std::string_view path) {
    while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
    size_t slash = path.rfind('/');
    std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
    // These name a folder, not a file; the empty result makes is_supported_text_file refuse them.
    // "docs/a.md/" still gives "a.md", since closing slashes are dropped first.
    if (name == "." || name == "..") return {};
    return name;
}

struct ArabicCount {
    size_t letters = 0;
    size_t arabic = 0;
};

ArabicCount count_arabic(std::string_view text) {
    ArabicCount n;
    size_t pos = 0;
    while (pos < text.size()) {
        char32_t c = platform::decode_utf8(text, pos);
        // Digits, marks that are not alphabetic and punctuation stay out of both counts, so the
        // share is one of letters alone.
        if (!is_letter(c)) continue;
        ++n.letters;
        if ((c >= 0x600 && c <= 0x6FF) || (c >= 0x750 && c <= 0x77F) || (c >= 0x8A0 && c <= 0x8FF) ||
            (c >= 0xFB50 && c <= 0xFDFF) || (c >= 0xFE70 && c <= 0xFEFF)) {
            ++n.arabic;
        }
    }
    return n;
}

}  // namespace

bool is_readable_text(std::string_view utf8) {
    const std::u32string text = to_code_points(utf8);
    size_t counted = 0, symbols = 0, markers = 0, readable = 0;
    // Bounds the character counts for long texts. The word check below gets the whole text and has
    // its own limit of 400 pieces.
    const size_t examined = std::min<size_t>(text.size(), 8000);
    for (size_t i = 0; i < examined; ++i) {
        char32_t c = text[i];
        if (is_space(c)) continue;
        ++counted;
        if (is_symbol(c)) ++symbols;
        // Tested before the letters, because U+00C2, U+00C3 and U+0192 are letters themselves and
        // would otherwise count as readable.
        if (is_mojibake_marker(c)) {
            ++markers;
        } else if (is_letter_or_digit(c) || is_ascii_punctuation(c) || is_readable_extra(c)) {
            ++readable;
        }
    }
    // Empty or all-blank text is refused here, which also keeps the divisions below from dividing
    // by zero.
    if (counted == 0) return false;
    const float total = static_cast<float>(counted);
    if (static_cast<float>(readable) / total < 0.72f) return false;
    if (static_cast<float>(markers) / total > 0.08f) return false;
    // Symbols alone do not refuse a text. With 20 symbols among 100 counted characters the share
    // is 0.20, so the words decide; under 40 characters the share says too little and the text
    // passes.
    if (counted < 40 || static_cast<float>(symbols) / total <= 0.14f) return true;
    return passes_word_check(text);
}

bool is_document_overview_query(std::string_view query) {
    const std::string folded = hub::ascii_lower(query);
    for (std::string_view phrase : kOverviewPhrases) {
        if (folded.find(phrase) != std::string::npos) return true;
    }
    return false;
}

// Keeps the case of the name, so callers lowercase the result before comparing. "a.tar.gz" gives
// "gz", "notes." gives an empty extension, and ".gitignore" gives none because its dot leads the
// name.
std::optional<std::string> supported_extension_of(std::string_view file_name) {
    if (file_name.empty() || file_name == "..") return std::nullopt;
    size_t dot = file_name.rfind('.');
    if (dot == std::string_view::npos || dot == 0) return std::nullopt;
    std::string_view ext = file_name.substr(dot + 1);
    if (!platform::is_valid_utf8(ext)) return std::nullopt;
    return std::string(ext);
}

bool is_supported_text_file(std::string_view path) {
    std::string_view name = last_component(path);
    if (name.empty()) return false;
    if (auto ext = supported_extension_of(name)) {
        const std::string lower = hub::ascii_lower(*ext);
        if (lower == "pdf") return true;
        for (std::string_view e : kTextExtensions) {
            if (lower == e) return true;
        }
    }
    if (!platform::is_valid_utf8(name)) return false;
    const std::string lower = hub::ascii_lower(name);
    for (std::string_view n : kTextFileNames) {
        if (lower == n) return true;
    }
    return false;
}

bool arabic_script_mismatch(std::string_view first, std::string_view second) {
    const ArabicCount a = count_arabic(first);
    const ArabicCount b = count_arabic(second);
    // A text without letters has no script to compare, and its share would divide by zero.
    if (a.letters == 0 || b.letters == 0) return false;
    // Integer division rounds down: 7 of 20 letters is 35 and counts as Arabic, 349 of 1000 is 34
    // and does not.
    const bool a_arabic = a.arabic * 100 / a.letters >= 35;
    const bool b_arabic = b.arabic * 100 / b.letters >= 35;
    return a_arabic != b_arabic;
}

// pos_ is the reading place and piece_start_ the start of the current run. For "di KL 5, a4" the
// calls give "di", "kl" and "a4": "5" is too short, and the empty piece between comma and space is
// passed over.
std::optional<std::string> KeywordTokens::next() {
    while (!finished_) {
        // A piece ends at a separator or at the end of the text; empty pieces are passed over.
        size_t piece_end = pos_;
        bool at_end = pos_ >= text_.size();
        if (!at_end) {
            size_t p = pos_;
            char32_t c = platform::decode_utf8(text_, p);
            if (is_letter_or_digit(c)) {
                pos_ = p;
                continue;
            }
            pos_ = p;
        } else {
            // Set before the last piece is looked at, so a keyword that touches the end of the
            // text is still returned and the next call gives none.
            finished_ = true;
        }
        std::string_view piece = text_.substr(piece_start_, piece_end - piece_start_);
        piece_start_ = pos_;
        size_t chars = 0;
        // Stops at two characters, enough for the test, so long pieces are not decoded a second
        // time in full.
        for (size_t q = 0; q < piece.size() && chars < 2; ++chars) (void)platform::decode_utf8(piece, q);
        if (chars >= 2) return hub::ascii_lower(piece);
    }
    return std::nullopt;
}

}  // namespace halvoren::retrieval
