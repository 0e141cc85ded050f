#include "pelmora/sql/lexer.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <optional>

#include "pelmora/sql/value.h"
#include "platform/unicode.h"

namespace pelmora {

namespace {

struct Form {
    const char* text;
    Tok tok;
};

// Synonyms beyond the canonical spellings of tok_sql.
constexpr Form kSynonyms[] = {
    {"INT", Tok::Integer}, {"FLOAT", Tok::Real}, {"DOUBLE", Tok::Real},
    {"STRING", Tok::Text}, {"VARCHAR", Tok::Text},
};

DbError syntax(std::string msg) { return DbError::sql_syntax(std::move(msg)); }

bool is_ascii_digit(char32_t c) { return c >= '0' && c <= '9'; }
bool is_ascii_letter(char32_t c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

bool word_start(char32_t c) { return is_ascii_letter(c) || c == '_' || (c >= 0x80 && platform::is_alphabetic(c)); }
bool word_continue(char32_t c) {
    return is_ascii_letter(c) || is_ascii_digit(c) || c == '_' ||
           (c >= 0x80 && (platform::is_alphabetic(c) || platform::is_numeric(c)));
}

// Cursor over code points with one character of look-ahead.
struct Cursor {
    std::string_view s;
    size_t pos = 0;

    bool done() const { return pos >= s.size(); }
    // ASCII bytes, most of any statement, skip the decoder's call.
    char32_t at(size_t& p) const {
        const auto b = static_cast<unsigned char>(s[p]);
        if (b < 0x80) {
            ++p;
            return b;
        }
        return platform::decode_utf8(s, p);
    }
    char32_t peek(size_t* next = nullptr) const {
        size_t p = pos;
        char32_t c = at(p);
        if (next) *next = p;
        return c;
    }
    char32_t peek2() const {
        size_t p = pos;
        (void)at(p);
        if (p >= s.size()) return 0xFFFFFFFF;
        return at(p);
    }
    char32_t take() { return at(pos); }
};

// A number's text as it is read: the integer all its digits make while it stays below
// 10^15 (so within 15 significant digits, leading zeros adding nothing), the digits after
// the point, and the points seen.
struct NumberScan {
    size_t end = 0;
    uint64_t w = 0;
    bool long_significand = false;  // 16 significant digits or more
    int fraction = -1;              // digits after the point; -1: no point
    int points = 0;
    size_t exponent = 0;            // where an exponent ('e', sign, digits) begins; 0: none
};

// Reads [-]digits with dots and an optional exponent from `start` (a digit, or '-' then a digit),
// one pass.
NumberScan scan_number(std::string_view sql, size_t start) {
    constexpr uint64_t kLimit = 1'000'000'000'000'000;  // 10^15
    NumberScan n;
    size_t e = sql[start] == '-' ? start + 1 : start;
    auto digits = [&] {
        for (; e < sql.size(); ++e) {
            const unsigned d = static_cast<unsigned char>(sql[e]) - unsigned{'0'};
            if (d > 9) return;
            if (n.w >= kLimit) n.long_significand = true;
            else n.w = n.w * 10 + d;
        }
    };
    digits();
    if (e < sql.size() && sql[e] == '.') {
        n.points = 1;
        const size_t first = ++e;
        digits();
        n.fraction = static_cast<int>(std::min<size_t>(e - first, 1000));
        // More points make it no number; the text still runs on to the end of them.
        while (e < sql.size() && (is_ascii_digit(static_cast<unsigned char>(sql[e])) || sql[e] == '.')) {
            if (sql[e] == '.') ++n.points;
            ++e;
        }
    }
    // An exponent is 'e' or 'E', an optional sign and at least one digit; without a digit
    // the letter starts a word of its own.
    if (n.points <= 1 && e + 1 < sql.size() && (sql[e] == 'e' || sql[e] == 'E')) {
        size_t d = e + 1;
        if (sql[d] == '+' || sql[d] == '-') ++d;
        if (d < sql.size() && is_ascii_digit(static_cast<unsigned char>(sql[d]))) {
            n.exponent = e;
            for (e = d; e < sql.size() && is_ascii_digit(static_cast<unsigned char>(sql[e]));) ++e;
        }
    }
    if (n.w >= kLimit) n.long_significand = true;
    n.end = e;
    return n;
}

// Whether a literal with an exponent that from_chars finds out of range is too large
// rather than too small: the power of ten of its first non-zero digit, plus the exponent.
bool exponent_literal_overflows(std::string_view text, size_t exponent_at) {
    const std::string_view mantissa = text.substr(0, exponent_at);
    const size_t dot = std::min(mantissa.find('.'), mantissa.size());
    const size_t first = mantissa.find_first_of("123456789");
    if (first == std::string_view::npos) return false;
    const int64_t lead = first < dot ? static_cast<int64_t>(dot - first) - 1 : -static_cast<int64_t>(first - dot);
    std::string_view digits = text.substr(exponent_at + 1);
    const bool negative = digits[0] == '-';
    if (digits[0] == '+' || digits[0] == '-') digits.remove_prefix(1);
    int64_t exp = 0;
    for (char c : digits) exp = std::min<int64_t>(exp * 10 + (c - '0'), 1'000'000'000);
    return lead + (negative ? -exp : exp) > 0;
}

// The double nearest to a literal of the form [-]digits.digits, when it can be had
// without from_chars: a significand below 2^53 and at most 22 fraction digits make both
// operands of one division exact, and IEEE division rounds once, to the nearest. Vector
// literals are long lists of such numbers. None when the literal does not fit.
std::optional<double> short_fixed_literal(const NumberScan& n, bool negative) {
    static constexpr double kPow10[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9,  1e10, 1e11,
                                        1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};
    if (n.points != 1 || n.long_significand || n.fraction > 22) return std::nullopt;
    const double d = static_cast<double>(n.w) / kPow10[n.fraction];
    return negative ? -d : d;
}

}  // namespace

Tok keyword_for_upper(std::string_view upper) {
    if (upper.size() < 2 || upper.size() > 11) return Tok::Ident;
    // The spellings with their lengths, measured once: most candidates fail on the length.
    static const auto kKeywords = [] {
        std::array<std::string_view, static_cast<size_t>(Tok::Ident)> k{};
        for (size_t i = 0; i < k.size(); ++i) k[i] = tok_sql(static_cast<Tok>(i));
        return k;
    }();
    for (size_t i = 0; i < kKeywords.size(); ++i) {
        if (upper == kKeywords[i]) return static_cast<Tok>(i);
    }
    for (const Form& f : kSynonyms)
        if (upper == f.text) return f.tok;
    return Tok::Ident;
}

bool read_quoted_body(std::string_view text, size_t& pos, char quote, std::string& out) {
    size_t p = pos;
    while (p < text.size()) {
        char b = text[p];
        if (b == quote) {
            if (p + 1 < text.size() && text[p + 1] == quote) {
                out += quote;
                p += 2;
                continue;
            }
            pos = p + 1;
            return true;
        }
        if (b == '\\' && p + 1 < text.size()) {
            char e = text[p + 1];
            switch (e) {
                case '0': out += '\0'; p += 2; continue;
                case '\\': out += '\\'; p += 2; continue;
                case 'n': out += '\n'; p += 2; continue;
                case 'r': out += '\r'; p += 2; continue;
                case 't': out += '\t'; p += 2; continue;
                default:
                    if (e == quote) {
                        out += quote;
                        p += 2;
                        continue;
                    }
                    // Other characters stay as the backslash and themselves; the next one
                    // is read on its own (it may be a multibyte character).
                    out += '\\';
                    ++p;
                    continue;
            }
        }
        out += b;
        ++p;
    }
    pos = p;
    return false;
}

DbResult<std::vector<Token>> tokenize_sql(std::string_view sql) {
    std::vector<Token> out;
    // A vector literal gives about one token per two or three bytes.
    out.reserve(std::min<size_t>(sql.size() / 2, 8192) + 4);
    Cursor c{sql};
    while (!c.done()) {
        size_t start = c.pos;
        // White space within ASCII is U+0009..U+000D and U+0020: the Unicode look-up is
        // needed only past ASCII (a literal list of many numbers lexes without it).
        const char b = sql[start];
        if (b == ' ' || (b >= '\t' && b <= '\r')) {
            ++c.pos;
            continue;
        }
        // Commas and numbers, most of a vector literal, are told by their first bytes.
        if (b == ',') {
            ++c.pos;
            out.emplace_back(Tok::Comma);
            continue;
        }
        if (is_ascii_digit(static_cast<unsigned char>(b)) ||
            (b == '-' && start + 1 < sql.size() && is_ascii_digit(static_cast<unsigned char>(sql[start + 1])))) {
            const NumberScan n = scan_number(sql, start);
            std::string_view text = sql.substr(start, n.end - start);
            c.pos = n.end;
            if (n.points >= 2) return std::unexpected(syntax("Invalid float literal: " + std::string(text)));
            if (n.exponent) {
                double d = 0;
                auto r = std::from_chars(text.data(), text.data() + text.size(), d, std::chars_format::general);
                if (r.ec == std::errc::result_out_of_range) {
                    // As for the fixed form: no literal stands for an infinity, and a value too
                    // small for a double is the nearest zero.
                    if (exponent_literal_overflows(text, n.exponent - start))
                        return std::unexpected(syntax("Float literal out of range: " + std::string(text)));
                    d = b == '-' ? -0.0 : 0.0;
                }
                out.push_back(Token::float_lit(d));
                continue;
            }
            if (n.points == 1) {
                if (const auto quick = short_fixed_literal(n, b == '-')) {
                    out.push_back(Token::float_lit(*quick));
                    continue;
                }
                double d = 0;
                auto r = std::from_chars(text.data(), text.data() + text.size(), d, std::chars_format::fixed);
                if (r.ec == std::errc::result_out_of_range) {
                    // Too many integral digits for a double: no finite value stands for it,
                    // and an infinite one has no literal to be written back as. Too small
                    // a value is the nearest zero.
                    const size_t dot = text.find('.');
                    if (text.substr(0, dot).find_first_of("123456789") != std::string_view::npos)
                        return std::unexpected(syntax("Float literal out of range: " + std::string(text)));
                    d = text[0] == '-' ? -0.0 : 0.0;
                }
                out.push_back(Token::float_lit(d));
            } else {
                int64_t v = 0;
                auto r = std::from_chars(text.data(), text.data() + text.size(), v);
                if (r.ec != std::errc() || r.ptr != text.data() + text.size())
                    return std::unexpected(syntax("Invalid integer literal: " + std::string(text)));
                out.push_back(Token::int_lit(v));
            }
            continue;
        }
        size_t after;
        char32_t ch = c.peek(&after);
        if (ch >= 0x80 && platform::is_white_space(ch)) {
            c.pos = after;
            continue;
        }
        char32_t nx = c.peek2();
        if (ch == '-' && nx == '>') {
            c.pos += 2;
            out.emplace_back(Tok::Arrow);
            continue;
        }
        if (ch == '-' && nx == '-') {
            size_t nl = sql.find('\n', c.pos);
            c.pos = nl == std::string_view::npos ? sql.size() : nl;
            continue;
        }
        if (ch == '/' && nx == '*') {
            // The closing "*/" may not reuse the opening star.
            size_t close = sql.find("*/", c.pos + 2);
            c.pos = close == std::string_view::npos ? sql.size() : close + 2;
            continue;
        }
        if (ch == '\'' || ch == '"') {
            char q = static_cast<char>(ch);
            size_t p = c.pos + 1;
            std::string s;
            const bool closed = read_quoted_body(sql, p, q, s);
            if (!closed) return std::unexpected(syntax("Unterminated string literal"));
            c.pos = p;
            out.push_back(Token::string_lit(std::move(s)));
            continue;
        }
        // X'0AFF': a blob, two hexadecimal digits per byte (what a SQL dump writes).
        if ((ch == 'X' || ch == 'x') && nx == '\'') {
            const size_t close = sql.find('\'', start + 2);
            if (close == std::string_view::npos) return std::unexpected(syntax("Unterminated string literal"));
            const std::string_view hex = sql.substr(start + 2, close - start - 2);
            std::vector<uint8_t> bytes;
            bytes.reserve(hex.size() / 2);
            auto digit = [](char h) {
                if (h >= '0' && h <= '9') return h - '0';
                if (h >= 'a' && h <= 'f') return h - 'a' + 10;
                if (h >= 'A' && h <= 'F') return h - 'A' + 10;
                return -1;
            };
            for (size_t i = 0; i + 1 < hex.size() && digit(hex[i]) >= 0 && digit(hex[i + 1]) >= 0; i += 2)
                bytes.push_back(static_cast<uint8_t>(digit(hex[i]) * 16 + digit(hex[i + 1])));
            if (bytes.size() * 2 != hex.size())
                return std::unexpected(syntax("Invalid blob literal: " + std::string(sql.substr(start, close + 1 - start))));
            c.pos = close + 1;
            out.push_back(Token::blob_lit(std::move(bytes)));
            continue;
        }
        if (word_start(ch)) {
            size_t p = after;
            while (p < sql.size()) {
                size_t q = p;
                char32_t wc = c.at(q);
                if (!word_continue(wc)) break;
                p = q;
            }
            std::string_view word = sql.substr(start, p - start);
            c.pos = p;
            Tok kw = Tok::Ident;
            if (word.size() <= 44) {  // an upper-cased keyword form is at most 11 bytes
                std::string up = platform::to_upper(word);
                kw = keyword_for_upper(up);
            }
            if (kw == Tok::Ident) out.push_back(Token::ident(std::string(word)));
            else out.emplace_back(kw);
            continue;
        }
        Tok t = Tok::Ident;
        size_t len = 1;
        switch (ch) {
            case '-': t = Tok::Dash; break;
            case '/': t = Tok::Slash; break;
            case '(': t = Tok::OpenParen; break;
            case ')': t = Tok::CloseParen; break;
            case '[': t = Tok::OpenBracket; break;
            case ']': t = Tok::CloseBracket; break;
            case ',': t = Tok::Comma; break;
            case ';': t = Tok::Semicolon; break;
            case '=': t = Tok::Equals; break;
            case '?': t = Tok::QuestionMark; break;
            case '*': t = Tok::Asterisk; break;
            case '.': t = Tok::Dot; break;
            case ':': t = Tok::Colon; break;
            case '+': t = Tok::Plus; break;
            case '%': t = Tok::Percent; break;
            case '!':
                if (nx == '=') t = Tok::NotEquals, len = 2;
                break;
            case '<':
                if (nx == '>') t = Tok::NotEquals, len = 2;
                else if (nx == '=') t = Tok::LessOrEqual, len = 2;
                else t = Tok::LessThan;
                break;
            case '>':
                if (nx == '=') t = Tok::GreaterOrEqual, len = 2;
                else t = Tok::GreaterThan;
                break;
            case '|':
                if (nx == '|') t = Tok::Concat, len = 2;
                break;
            default: break;
        }
        if (t == Tok::Ident) {
            std::string shown;
            platform::append_utf8(shown, ch);
            return std::unexpected(syntax("Unexpected character in SQL input: '" + shown + "'"));
        }
        c.pos += len;
        out.emplace_back(t);
    }
    return out;
}

namespace {

bool no_space_before(Tok t) {
    return t == Tok::CloseParen || t == Tok::CloseBracket || t == Tok::Comma || t == Tok::Semicolon ||
           t == Tok::Dot;
}
bool no_space_after(Tok t) { return t == Tok::OpenParen || t == Tok::OpenBracket || t == Tok::Dot; }
bool is_number(Tok t) { return t == Tok::IntLit || t == Tok::FloatLit; }

void canonical_text(const Token& t, std::string& out) {
    if (t.kind() == Tok::VectorLit) {
        out += '[';
        for (size_t i = 0; i < t.floats().size(); ++i) {
            if (i) out += ", ";
            format_debug_number(t.floats()[i], out);
        }
        out += ']';
        return;
    }
    out += value_to_sql_literal(t);
}

// A number written right before "." would lex as one float ("1." or "1.5."), so that one
// pair keeps its space.
bool needs_space(const Token& prev, const Token& cur) {
    if (cur.kind() == Tok::Dot && is_number(prev.kind())) return true;
    return !no_space_before(cur.kind()) && !no_space_after(prev.kind());
}

}  // namespace

std::string render_tokens_canonical(std::span<const Token> toks) {
    std::string out;
    for (size_t i = 0; i < toks.size(); ++i) {
        if (i > 0 && needs_space(toks[i - 1], toks[i])) out += ' ';
        canonical_text(toks[i], out);
    }
    return out;
}

std::string tokens_to_text(std::span<const Token> toks) {
    std::string out;
    for (size_t i = 0; i < toks.size(); ++i) {
        if (!out.empty() && i > 0) {
            Tok prev = toks[i - 1].kind();
            bool call = false;
            if (toks[i].kind() == Tok::OpenParen) {
                switch (prev) {
                    case Tok::Count: case Tok::Sum: case Tok::Avg: case Tok::Min: case Tok::Max:
                    case Tok::Cast: case Tok::RowNumber: case Tok::Rank: case Tok::DenseRank:
                    case Tok::Ntile: case Tok::Lag: case Tok::Lead: case Tok::Ident:
                        call = true;
                        break;
                    default: break;
                }
            }
            if (!call && needs_space(toks[i - 1], toks[i])) out += ' ';
        }
        out += value_to_sql_literal(toks[i]);
    }
    return out;
}

}  // namespace pelmora
