#include "engine/runtime/local_store/pdf_text.h"

#include <cmath>
#include <cstddef>
#include <cstdlib>
#include <span>
#include <utility>
#include <vector>

#include "engine/runtime/local_store/store_files.h"
#include "engine/runtime/retrieval/text_helpers.h"
#include "platform/unicode.h"

namespace halvoren {
namespace {

bool printable_ascii(unsigned char c) { return c >= 0x20 && c <= 0x7E; }

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\0'; }
bool is_delimiter(char c) { return c == '(' || c == ')' || c == '<' || c == '>' || c == '[' || c == ']' || c == '/' || c == '%'; }
bool is_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// One literal string whose "(" lies just before `k`: its text into `out`; returns the index
// after its closing ")" (or the block's end). Octal escapes are not decoded: only what shows
// as plain ASCII survives.
size_t read_literal(std::string_view block, size_t k, std::string& out) {
    const size_t n = block.size();
    int depth = 1;
    while (k < n) {
        const auto c = static_cast<unsigned char>(block[k]);
        if (c == '\\') {
            if (k + 1 == n) {
                out.push_back('\\');
                return n;
            }
            const auto e = static_cast<unsigned char>(block[k + 1]);
            k += 2;
            if (e == 't') out.push_back('\t');
            else if (e == 'r') out.push_back('\r');
            else if (e == 'n') out.push_back('\n');
            else if (printable_ascii(e)) out.push_back(static_cast<char>(e));
            continue;
        }
        ++k;
        if (c == '(') {
            out.push_back('(');
            ++depth;
        } else if (c == ')') {
            if (depth == 1) return k;
            out.push_back(')');
            --depth;
        } else if (printable_ascii(c) || c == '\t' || c == '\n') {
            out.push_back(static_cast<char>(c));
        }
    }
    return n;
}

// Where the text of one block goes, with the separators a reader of the page would see: a
// line break where the text moves to a new line, a space where a gap between glyphs is as
// wide as a word space. Glyph widths are not known, so only gaps the operators state count:
// character spacing (Tc) of at least 0.15 em, and a TJ adjustment of at least 0.2 em; a space
// character that word and character spacing shrink below 0.1 em (taking the space glyph as
// 0.25 em) is no gap. A word split by a hyphen at a line end is joined again, as pdftotext
// does.
class BlockText {
public:
    void new_line() { pending_ = Pending::Line; }
    void gap() {
        if (pending_ == Pending::None) pending_ = Pending::Space;
    }
    void show(std::string_view text, bool wide_glyph_gaps, bool spaces_vanish) {
        if (text.empty()) return;
        separate(text.front());
        for (size_t i = 0; i < text.size(); ++i) {
            if (spaces_vanish && text[i] == ' ') continue;
            if (wide_glyph_gaps && i > 0 && !is_space(text[i]) && !is_space(text[i - 1])) out_.push_back(' ');
            out_.push_back(text[i]);
        }
    }
    [[nodiscard]] std::string& text() { return out_; }

private:
    enum class Pending { None, Space, Line };

    void separate(char next) {
        const Pending pending = std::exchange(pending_, Pending::None);
        if (pending == Pending::None || out_.empty() || is_space(out_.back()) || is_space(next)) return;
        if (pending == Pending::Line) {
            const bool hyphenated = out_.size() >= 2 && out_.back() == '-' && is_letter(out_[out_.size() - 2]) &&
                                    next >= 'a' && next <= 'z';
            if (hyphenated) {
                out_.pop_back();
                return;
            }
            out_.push_back('\n');
            return;
        }
        out_.push_back(' ');
    }

    std::string out_;
    Pending pending_ = Pending::None;
};

// The text of one text object: its strings in order, with the operators that show them
// (Tj, TJ, ', ") and those that move to a new line (Td and TD downwards or upwards, T*, Tm)
// read from the operands before them. Hexadecimal strings are not read.
void read_block_text(std::string_view block, std::string& out) {
    struct Operand {
        bool is_string = false;
        double number = 0;
        std::string text;
    };
    std::vector<Operand> operands;
    std::vector<Operand> array;  // the elements of an open "[ ... ]"
    bool in_array = false;
    double font_size = 0;
    double char_spacing = 0;
    double word_spacing = 0;
    BlockText text;
    const auto show = [&](const std::string& s) {
        const bool wide = font_size > 0 && char_spacing >= 0.15 * font_size;
        const bool vanish = font_size > 0 && 0.25 * font_size + char_spacing + word_spacing < 0.1 * font_size;
        text.show(s, wide, vanish);
    };
    const auto number_at = [&](size_t from_end) -> double {
        if (operands.size() < from_end || operands[operands.size() - from_end].is_string) return 0;
        return operands[operands.size() - from_end].number;
    };
    const auto last_string = [&]() -> const std::string* {
        return !operands.empty() && operands.back().is_string ? &operands.back().text : nullptr;
    };
    const size_t n = block.size();
    size_t k = 0;
    while (k < n) {
        const char c = block[k];
        if (is_space(c)) {
            ++k;
            continue;
        }
        Operand operand;
        if (c == '(') {
            operand.is_string = true;
            k = read_literal(block, k + 1, operand.text);
        } else if (c == '<' && k + 1 < n && block[k + 1] != '<') {
            const size_t close = block.find('>', k);
            k = close == std::string_view::npos ? n : close + 1;
            operand.is_string = true;  // shows nothing: hexadecimal strings are not read
        } else if (c == '[') {
            in_array = true;
            array.clear();
            ++k;
            continue;
        } else if (c == ']') {
            in_array = false;
            ++k;
            continue;
        } else if (c == '%') {
            while (k < n && block[k] != '\n' && block[k] != '\r') ++k;
            continue;
        } else if (is_delimiter(c)) {
            ++k;  // names, dictionary brackets: their words are read past below
            while (k < n && !is_space(block[k]) && !is_delimiter(block[k])) ++k;
            continue;
        } else {
            const size_t word_start = k;
            while (k < n && !is_space(block[k]) && !is_delimiter(block[k])) ++k;
            const std::string_view word = block.substr(word_start, k - word_start);
            char* end = nullptr;
            const std::string owned(word);
            const double value = std::strtod(owned.c_str(), &end);
            if (end == owned.c_str() + owned.size() && !owned.empty() &&
                owned.find_first_not_of("+-.0123456789") == std::string::npos) {
                operand.number = value;
            } else {
                // An operator.
                if (word == "Tf") font_size = std::abs(number_at(1));
                else if (word == "Tc") char_spacing = number_at(1);
                else if (word == "Tw") word_spacing = number_at(1);
                else if ((word == "Td" || word == "TD") && number_at(1) != 0) text.new_line();
                else if (word == "T*" || word == "Tm") text.new_line();
                else if (word == "Tj" && last_string()) show(*last_string());
                else if (word == "'" && last_string()) {
                    text.new_line();
                    show(*last_string());
                } else if (word == "\"" && last_string()) {
                    word_spacing = number_at(3);
                    char_spacing = number_at(2);
                    text.new_line();
                    show(*last_string());
                } else if (word == "TJ") {
                    for (const Operand& element : array) {
                        if (element.is_string) show(element.text);
                        else if (element.number <= -200) text.gap();
                    }
                }
                operands.clear();
                array.clear();
                continue;
            }
        }
        (in_array ? array : operands).push_back(std::move(operand));
    }
    // A block cut off before its show operator still gives the strings it holds.
    for (const auto* pending : {&operands, &array})
        for (const Operand& o : *pending)
            if (o.is_string) show(o.text);
    out += text.text();
}

}  // namespace

std::string extract_pdf_text(std::string_view bytes) {
    if (bytes.find("/FlateDecode") != std::string_view::npos || bytes.find("/ObjStm") != std::string_view::npos) {
        return {};
    }
    std::string result;
    size_t pos = 0;
    while (true) {
        const size_t begin = bytes.find("BT", pos);
        if (begin == std::string_view::npos) break;
        const size_t end = bytes.find("ET", begin + 2);
        if (end == std::string_view::npos) break;
        std::string buffer;
        read_block_text(bytes.substr(begin + 2, end - (begin + 2)), buffer);
        std::string_view text = platform::trim_white_space(buffer);
        if (!text.empty() && retrieval::is_readable_text(text)) {
            if (!result.empty()) result.push_back('\n');
            result += text;
        }
        pos = end + 2;
    }
    if (!retrieval::is_readable_text(result)) return {};
    return result;
}

std::optional<std::string> read_pdf_file_text(const std::string& path) {
    const auto bytes = read_whole_file(path, platform::OpenMode::ReadNoFollow);
    if (!bytes) return std::nullopt;
    std::string text = extract_pdf_text(*bytes);
    if (platform::trim_white_space(text).empty()) return std::nullopt;
    return text;
}

}  // namespace halvoren
