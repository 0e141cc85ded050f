/*
 * Reads JSON straight into the caller's own data, without building a tree: the caller asks for the
 * type it expects next, and gets the value or an error with its position. All methods share one
 * cursor, pos_, and most begin with peek_nonws(), which skips white space and shows the next byte.
 * Sequences, records and variants walk their own punctuation and call back for each part, and the
 * callback reads that part through the same reader. A value of the wrong kind goes to
 * invalid_type(), which reads enough of it to describe it. Calls must follow the order of the
 * text, with finish() last.
 */
#include "pelmora/json/json_reader.h"

#include <charconv>
#include <cmath>

#include <fmt/format.h>

#include "pelmora/json/json_writer.h"

namespace pelmora::json {

namespace {

bool is_ws(int c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Builds the tail of the unknown-variant message: two names give "`a` or `b`", three give "one of
// `a`, `b`, `c`".
std::string expected_variants(std::span<const char* const> names) {
    if (names.empty()) return "there are no variants";
    if (names.size() == 1) return fmt::format("`{}`", names[0]);
    if (names.size() == 2) return fmt::format("`{}` or `{}`", names[0], names[1]);
    std::string s = "one of ";
    for (size_t i = 0; i < names.size(); ++i) {
        if (i) s += ", ";
        s += fmt::format("`{}`", names[i]);
    }
    return s;
}

}  // namespace

std::string describe_unsigned(uint64_t v) { return fmt::format("integer `{}`", v); }

std::string describe_float(double v) {
    std::string s;
    append_f64(s, v);
    return fmt::format("floating point `{}`", s);
}

// The column has no 1 added, so it names the last byte consumed, not the next one. That is why so
// many error paths step over the offending byte before calling this: in "[1 2]" the separator
// check moves pos_ from 3 to 4 and reports column 4, where the 2 stands. Without the step the
// column would be one too small. At the end of the text there is nothing to step over.
JsonError JsonReader::error_here(std::string problem) const {
    size_t line = 1, line_start = 0;
    size_t end = pos_ < text_.size() ? pos_ : text_.size();
    for (size_t i = 0; i < end; ++i) {
        if (text_[i] == '\n') {
            ++line;
            line_start = i + 1;
        }
    }
    return JsonError{fmt::format("{} at line {} column {}", problem, line, end - line_start)};
}

// Moves pos_ past white space but leaves the returned byte unread. Bytes come back as 0 to 255, so
// -1 can only mean the end of the text; without the unsigned cast a byte 0xFF could look like the
// end.
int JsonReader::peek_nonws() {
    while (pos_ < text_.size() && is_ws(static_cast<unsigned char>(text_[pos_]))) ++pos_;
    return pos_ < text_.size() ? static_cast<unsigned char>(text_[pos_]) : -1;
}

// To be called after the last value: it is what refuses a second value or stray text, which the
// read methods leave unread.
JsonResult<void> JsonReader::finish() {
    if (peek_nonws() != -1) {
        ++pos_;
        return std::unexpected(error_here("trailing characters"));
    }
    return {};
}

// When the next value is not null, only white space has been consumed, so the caller can go on to
// read the value as something else.
bool JsonReader::take_null() {
    if (peek_nonws() == 'n' && text_.substr(pos_, 4) == "null") {
        pos_ += 4;
        return true;
    }
    return false;
}

std::string depth_limit_problem(int levels) {
    return fmt::format("nesting deeper than the limit of {} levels", levels);
}

// Counts one more open container. The count may reach kMaxDepth - 1, which is the limit the
// message names. A refused level is taken off again; after success the caller owes a leave() once
// its container is closed.
JsonResult<void> JsonReader::enter() {
    if (++depth_ >= kMaxDepth) {
        --depth_;
        return std::unexpected(error_here(depth_limit_problem(kMaxDepth - 1)));
    }
    return {};
}

// On a mismatch the error points at the byte where the text departs from the word: "trux" is
// reported at column 4. A text that ends inside the word, such as "tru", gives the EOF error
// instead.
JsonResult<void> JsonReader::expect_literal(std::string_view word) {
    if (text_.substr(pos_, word.size()) != word) {
        // Step to the first differing byte, as far as the text reaches.
        size_t i = 0;
        while (pos_ < text_.size() && i < word.size() && text_[pos_] == word[i]) ++pos_, ++i;
        if (pos_ >= text_.size()) return std::unexpected(error_here("EOF while parsing a value"));
        ++pos_;
        return std::unexpected(error_here("expected ident"));
    }
    pos_ += word.size();
    return {};
}

// Decodes one string and leaves pos_ after its closing quote. Keys, values and skipped strings all
// come through here, so each gets the same checks on escapes, control characters and UTF-8.
JsonResult<std::string> JsonReader::parse_string_token() {
    // pos_ is at the opening quote.
    ++pos_;
    std::string out;
    auto hex4 = [&]() -> JsonResult<uint32_t> {
        uint32_t v = 0;
        for (int k = 0; k < 4; ++k) {
            if (pos_ >= text_.size()) return std::unexpected(error_here("EOF while parsing a string"));
            char c = text_[pos_++];
            v <<= 4;
            if (c >= '0' && c <= '9') v |= static_cast<uint32_t>(c - '0');
            else if (c >= 'a' && c <= 'f') v |= static_cast<uint32_t>(c - 'a' + 10);
            else if (c >= 'A' && c <= 'F') v |= static_cast<uint32_t>(c - 'A' + 10);
            else return std::unexpected(error_here("invalid escape"));
        }
        return v;
    };
    while (true) {
        if (pos_ >= text_.size()) return std::unexpected(error_here("EOF while parsing a string"));
        auto c = static_cast<unsigned char>(text_[pos_++]);
        if (c == '"') return out;
        if (c < 0x20) {
            return std::unexpected(error_here("control character (\\u0000-\\u001F) found while parsing a string"));
        }
        if (c == '\\') {
            if (pos_ >= text_.size()) return std::unexpected(error_here("EOF while parsing a string"));
            char e = text_[pos_++];
            switch (e) {
                case '"': out.push_back('"'); break;
                case '\\': out.push_back('\\'); break;
                case '/': out.push_back('/'); break;
                case 'b': out.push_back('\b'); break;
                case 'f': out.push_back('\f'); break;
                case 'n': out.push_back('\n'); break;
                case 'r': out.push_back('\r'); break;
                case 't': out.push_back('\t'); break;
                case 'u': {
                    auto hi = hex4();
                    if (!hi) return std::unexpected(hi.error());
                    uint32_t cp = *hi;
                    if (cp >= 0xDC00 && cp <= 0xDFFF) {
                        return std::unexpected(error_here("lone leading surrogate in hex escape"));
                    }
                    if (cp >= 0xD800 && cp <= 0xDBFF) {
                        if (text_.substr(pos_, 2) != "\\u") {
                            return std::unexpected(error_here("unexpected end of hex escape"));
                        }
                        pos_ += 2;
                        auto lo = hex4();
                        if (!lo) return std::unexpected(lo.error());
                        if (*lo < 0xDC00 || *lo > 0xDFFF) {
                            return std::unexpected(error_here("lone leading surrogate in hex escape"));
                        }
                        cp = 0x10000 + ((cp - 0xD800) << 10) + (*lo - 0xDC00);
                    }
                    // Encodes the code point as UTF-8 in one to four bytes. For example E9 takes
                    // the two-byte branch: 0xC0 | 3 and 0x80 | 0x29 give C3 A9. No surrogate
                    // arrives here, since lone halves were refused and pairs were joined above.
                    if (cp < 0x80) {
                        out.push_back(static_cast<char>(cp));
                    } else if (cp < 0x800) {
                        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
                        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
                    } else if (cp < 0x10000) {
                        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
                        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
                        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
                    } else {
                        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
                        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
                        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
                        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
                    }
                    break;
                }
                default: return std::unexpected(error_here("invalid escape"));
            }
            continue;
        }
        if (c < 0x80) {
            out.push_back(static_cast<char>(c));
            continue;
        }
        // Raw UTF-8: check the sequence so no stored text holds invalid bytes.
        size_t need = c >= 0xF0 ? 3 : c >= 0xE0 ? 2 : c >= 0xC2 ? 1 : 0;
        // need is the number of continuation bytes the lead byte calls for. It is 0 for bytes that
        // cannot lead a sequence: stray continuation bytes, and C0 and C1, which could only begin
        // overlong forms. Leads above F4 would pass 0x10FFFF. The length test keeps the loop below
        // inside the text.
        if (need == 0 || c > 0xF4 || pos_ + need > text_.size()) {
            return std::unexpected(error_here("invalid unicode code point"));
        }
        // The mask keeps the payload bits of the lead byte: 0x1F, 0x0F or 0x07 for one, two or
        // three continuation bytes. E2 82 AC starts as 2, then becomes 0x82 and finally 0x20AC.
        uint32_t cp = c & (0x3F >> need);
        for (size_t k = 0; k < need; ++k) {
            auto cc = static_cast<unsigned char>(text_[pos_ + k]);
            if ((cc & 0xC0) != 0x80) return std::unexpected(error_here("invalid unicode code point"));
            cp = (cp << 6) | (cc & 0x3F);
        }
        // Two-byte forms need no test here, because a lead of C2 or more already means at least
        // 0x80. E0 80 80 is caught as too small for three bytes, and F4 90 80 80, which is
        // 0x110000, as too large.
        bool overlong = (need == 2 && cp < 0x800) || (need == 3 && (cp < 0x10000 || cp > 0x10FFFF));
        if (overlong || (cp >= 0xD800 && cp <= 0xDFFF)) {
            return std::unexpected(error_here("invalid unicode code point"));
        }
        // The sequence is copied as it was read; cp served only for the checks.
        out.push_back(static_cast<char>(c));
        out.append(text_.substr(pos_, need));
        pos_ += need;
    }
}

// Takes the longest token that fits the JSON number grammar, then classifies it as Unsigned,
// Negative or Float, leaving range checks for a particular type to the caller. A fraction or an
// exponent makes it a Float even when the value is whole, so 1.0 and 1e2 are not integers here.
JsonResult<JsonReader::Number> JsonReader::parse_number_token() {
    size_t start = pos_;
    bool neg = false;
    if (pos_ < text_.size() && text_[pos_] == '-') {
        neg = true;
        ++pos_;
    }
    auto digit = [&](size_t p) { return p < text_.size() && text_[p] >= '0' && text_[p] <= '9'; };
    if (!digit(pos_)) {
        if (pos_ < text_.size()) ++pos_;
        return std::unexpected(error_here("invalid number"));
    }
    if (text_[pos_] == '0') {
        ++pos_;
        // JSON allows no leading zeros, so "01" is refused here, with the error on the second
        // digit.
        if (digit(pos_)) {
            ++pos_;
            return std::unexpected(error_here("invalid number"));
        }
    } else {
        while (digit(pos_)) ++pos_;
    }
    bool is_float = false;
    if (pos_ < text_.size() && text_[pos_] == '.') {
        is_float = true;
        ++pos_;
        if (!digit(pos_)) {
            if (pos_ < text_.size()) ++pos_;
            return std::unexpected(error_here("invalid number"));
        }
        while (digit(pos_)) ++pos_;
    }
    if (pos_ < text_.size() && (text_[pos_] == 'e' || text_[pos_] == 'E')) {
        is_float = true;
        ++pos_;
        if (pos_ < text_.size() && (text_[pos_] == '+' || text_[pos_] == '-')) ++pos_;
        if (!digit(pos_)) {
            if (pos_ < text_.size()) ++pos_;
            return std::unexpected(error_here("invalid number"));
        }
        while (digit(pos_)) ++pos_;
    }
    std::string_view tok = text_.substr(start, pos_ - start);
    Number n{};
    if (!is_float) {
        // The sign is set aside and the magnitude read as unsigned, so one conversion serves both
        // signs and covers the full u64 range.
        std::string_view mag = neg ? tok.substr(1) : tok;
        uint64_t u = 0;
        auto r = std::from_chars(mag.data(), mag.data() + mag.size(), u);
        if (r.ec == std::errc()) {
            if (!neg) {
                n.kind = Number::Kind::Unsigned;
                n.u = u;
                return n;
            }
            // A negative magnitude may be one larger than INT64_MAX. For -9223372036854775808 u is
            // 2^63, and 0 - u wraps to the same bits, which as int64_t are INT64_MIN; negating a
            // signed value could overflow there.
            if (u <= static_cast<uint64_t>(INT64_MAX) + 1) {
                // -0 counts as Unsigned, so read_unsigned() does not refuse it as a negative
                // number.
                n.kind = u == 0 ? Number::Kind::Unsigned : Number::Kind::Negative;
                n.i = u == 0 ? 0 : static_cast<int64_t>(0 - u);
                return n;
            }
        }
        // Too large for 64 bits: read as a real, as other JSON readers do.
    }
    double f = 0;
    auto r = std::from_chars(tok.data(), tok.data() + tok.size(), f);
    // Unlike parse_json_document(), which turns 1e400 into infinity, this reader refuses a number
    // that a double cannot hold.
    if (r.ec != std::errc() || !std::isfinite(f)) {
        return std::unexpected(error_here("number out of range"));
    }
    n.kind = Number::Kind::Float;
    n.f = f;
    return n;
}

// Builds the error for a value of the wrong kind by reading that value. If the value is itself
// malformed, its own syntax error is returned instead, as the more basic problem. Scalars are
// consumed whole, but only the opening bracket of a container is, so the reported position is the
// end of the scalar or the bracket.
JsonError JsonReader::invalid_type(std::string_view expected) {
    int c = peek_nonws();
    std::string what;
    if (c == -1) return error_here("EOF while parsing a value");
    if (c == '"') {
        auto s = parse_string_token();
        if (!s) return s.error();
        std::string quoted;
        append_string(quoted, *s);
        what = "string " + quoted;
    } else if (c == 't' || c == 'f') {
        bool v = c == 't';
        if (auto r = expect_literal(v ? "true" : "false"); !r) return r.error();
        what = v ? "boolean `true`" : "boolean `false`";
    } else if (c == 'n') {
        if (auto r = expect_literal("null"); !r) return r.error();
        what = "null";
    } else if (c == '[') {
        ++pos_;
        what = "sequence";
    } else if (c == '{') {
        ++pos_;
        what = "map";
    } else if (c == '-' || (c >= '0' && c <= '9')) {
        auto n = parse_number_token();
        if (!n) return n.error();
        if (n->kind == Number::Kind::Unsigned) what = describe_unsigned(n->u);
        else if (n->kind == Number::Kind::Negative) what = fmt::format("integer `{}`", n->i);
        else what = describe_float(n->f);
    } else {
        ++pos_;
        return error_here("expected value");
    }
    return error_here(fmt::format("invalid type: {}, expected {}", what, expected));
}

JsonResult<std::string> JsonReader::read_string() {
    if (peek_nonws() != '"') return std::unexpected(invalid_type("a string"));
    return parse_string_token();
}

// A misspelt word such as "trux" matches neither test and falls through to invalid_type(), where
// expect_literal() reports the byte at which it goes wrong.
JsonResult<bool> JsonReader::read_bool() {
    int c = peek_nonws();
    if (c == 't' && text_.substr(pos_, 4) == "true") {
        pos_ += 4;
        return true;
    }
    if (c == 'f' && text_.substr(pos_, 5) == "false") {
        pos_ += 5;
        return false;
    }
    return std::unexpected(invalid_type("a boolean"));
}

// max is the largest value the caller's type can hold, and type_name appears in the messages. With
// max 255 and the name u8, 300 gives "invalid value: integer `300`, expected u8".
JsonResult<uint64_t> JsonReader::read_unsigned(uint64_t max, const char* type_name) {
    int c = peek_nonws();
    if (!(c == '-' || (c >= '0' && c <= '9'))) return std::unexpected(invalid_type(type_name));
    auto n = parse_number_token();
    if (!n) return std::unexpected(n.error());
    switch (n->kind) {
        case Number::Kind::Unsigned:
            if (n->u > max) {
                return std::unexpected(
                    error_here(fmt::format("invalid value: {}, expected {}", describe_unsigned(n->u), type_name)));
            }
            return n->u;
        case Number::Kind::Negative:
            return std::unexpected(
                error_here(fmt::format("invalid value: integer `{}`, expected {}", n->i, type_name)));
        case Number::Kind::Float: break;
    }
    // Fractions and exponents end here, and so do integers too large for 64 bits, which
    // parse_number_token() has turned into Float.
    return std::unexpected(error_here(fmt::format("invalid type: {}, expected {}", describe_float(n->f), type_name)));
}

JsonResult<int64_t> JsonReader::read_i64() {
    int c = peek_nonws();
    if (!(c == '-' || (c >= '0' && c <= '9'))) return std::unexpected(invalid_type("i64"));
    auto n = parse_number_token();
    if (!n) return std::unexpected(n.error());
    switch (n->kind) {
        case Number::Kind::Unsigned:
            // The token reader yields Unsigned for anything from 0 up to the u64 limit, so the
            // upper half of that range has to be refused here before the cast.
            if (n->u > static_cast<uint64_t>(INT64_MAX)) {
                return std::unexpected(
                    error_here(fmt::format("invalid value: {}, expected i64", describe_unsigned(n->u))));
            }
            return static_cast<int64_t>(n->u);
        case Number::Kind::Negative: return n->i;
        case Number::Kind::Float: break;
    }
    return std::unexpected(error_here(fmt::format("invalid type: {}, expected i64", describe_float(n->f))));
}

// Integers are accepted and rounded to the nearest double when they need more than 53 bits:
// 9007199254740993 reads as 9007199254740992.
JsonResult<double> JsonReader::read_f64() {
    int c = peek_nonws();
    if (!(c == '-' || (c >= '0' && c <= '9'))) return std::unexpected(invalid_type("f64"));
    auto n = parse_number_token();
    if (!n) return std::unexpected(n.error());
    switch (n->kind) {
        case Number::Kind::Unsigned: return static_cast<double>(n->u);
        case Number::Kind::Negative: return static_cast<double>(n->i);
        case Number::Kind::Float: return n->f;
    }
    return n->f;
}

// Same pattern as read_f64(), with a second range check: 1e39 passes the token reader, being a
// finite double, but is refused here.
JsonResult<float> JsonReader::read_f32() {
    int c = peek_nonws();
    if (!(c == '-' || (c >= '0' && c <= '9'))) return std::unexpected(invalid_type("f32"));
    auto n = parse_number_token();
    if (!n) return std::unexpected(n.error());
    // Integers go to the nearest f32 directly; other numbers by way of the nearest f64.
    switch (n->kind) {
        case Number::Kind::Unsigned: return static_cast<float>(n->u);
        case Number::Kind::Negative: return static_cast<float>(n->i);
        case Number::Kind::Float: {
            // Past the f32 range the value would become infinity, which no writer may store.
            const float f = static_cast<float>(n->f);
            if (!std::isfinite(f)) return std::unexpected(error_here("number out of range"));
            return f;
        }
    }
    return static_cast<float>(n->f);
}

JsonResult<void> JsonReader::expect_colon() {
    if (peek_nonws() != ':') {
        if (pos_ < text_.size()) ++pos_;
        return std::unexpected(error_here("expected `:`"));
    }
    ++pos_;
    return {};
}

// Called between two elements, with c the byte just peeked and pos_ still on it. On success pos_
// is at the first byte of the next element, so callers that kept the old byte must peek again. A
// closing bracket right after the comma is refused here; otherwise the caller's loop would take
// [1,] as a finished list.
JsonResult<void> JsonReader::element_separator(int c, char close) {
    const bool object = close == '}';
    if (c != ',') {
        if (c == -1) return std::unexpected(error_here(object ? "EOF while parsing an object" : "EOF while parsing a list"));
        ++pos_;
        return std::unexpected(error_here(object ? "expected `,` or `}`" : "expected `,` or `]`"));
    }
    ++pos_;
    if (peek_nonws() == close) {
        ++pos_;
        return std::unexpected(error_here("trailing comma"));
    }
    return {};
}

// Reads past one value of any kind, used for record members whose key is unknown. The text is
// still checked in full, so a bad escape or an out-of-range number in an ignored member fails the
// whole read. enter() is not called, so the nesting limit does not apply to skipped values.
JsonResult<void> JsonReader::skip_value() {
    // Iterative, so a skipped value may nest to any depth without using the stack.
    std::vector<char> open;
    // Takes a key and its colon, leaving the cursor before the member's value, which the main loop
    // then reads like any other.
    auto read_key = [&]() -> JsonResult<void> {
        int c = peek_nonws();
        if (c != '"') {
            if (c == -1) return std::unexpected(error_here("EOF while parsing an object"));
            ++pos_;
            return std::unexpected(error_here("key must be a string"));
        }
        if (auto s = parse_string_token(); !s) return std::unexpected(s.error());
        if (auto r = expect_colon(); !r) return r;
        return {};
    };
    while (true) {
        int c = peek_nonws();
        bool done_value = false;
        if (c == '{') {
            ++pos_;
            if (peek_nonws() == '}') {
                ++pos_;
                done_value = true;
            } else {
                open.push_back('}');
                if (auto r = read_key(); !r) return r;
                continue;
            }
        } else if (c == '[') {
            ++pos_;
            if (peek_nonws() == ']') {
                ++pos_;
                done_value = true;
            } else {
                open.push_back(']');
                continue;
            }
        } else if (c == '"') {
            if (auto s = parse_string_token(); !s) return std::unexpected(s.error());
        } else if (c == 't') {
            if (auto r = expect_literal("true"); !r) return r;
        } else if (c == 'f') {
            if (auto r = expect_literal("false"); !r) return r;
        } else if (c == 'n') {
            if (auto r = expect_literal("null"); !r) return r;
        } else if (c == '-' || (c >= '0' && c <= '9')) {
            if (auto n = parse_number_token(); !n) return std::unexpected(n.error());
        } else if (c == -1) {
            return std::unexpected(error_here("EOF while parsing a value"));
        } else {
            ++pos_;
            return std::unexpected(error_here("expected value"));
        }
        (void)done_value;
        // After a complete value: close containers or move to the next member.
        while (true) {
            // A value outside any container ends the skip. What follows it is left for the caller
            // to judge.
            if (open.empty()) return {};
            int d = peek_nonws();
            if (d == open.back()) {
                ++pos_;
                open.pop_back();
                continue;
            }
            if (d == ',') {
                ++pos_;
                int e = peek_nonws();
                if (e == ']' || e == '}') {
                    ++pos_;
                    return std::unexpected(error_here("trailing comma"));
                }
                // In an object the comma must lead to another key; in a list the main loop goes
                // straight on to the next element.
                if (open.back() == '}') {
                    if (auto r = read_key(); !r) return r;
                }
                break;
            }
            if (d == -1) {
                return std::unexpected(
                    error_here(open.back() == '}' ? "EOF while parsing an object" : "EOF while parsing a list"));
            }
            ++pos_;
            return std::unexpected(error_here(open.back() == '}' ? "expected `,` or `}`" : "expected `,` or `]`"));
        }
    }
}

// Calls element once per item with the cursor on the item's first byte. The callback must read
// exactly one value through this reader and store it itself; an empty list makes no call. The
// level taken by enter() is given back only on success, so the reader should not be used further
// after an error.
JsonResult<void> JsonReader::read_seq(const std::function<JsonResult<void>()>& element) {
    if (peek_nonws() != '[') return std::unexpected(invalid_type("a sequence"));
    ++pos_;
    if (auto r = enter(); !r) return r;
    bool first = true;
    while (true) {
        int c = peek_nonws();
        if (c == ']') {
            ++pos_;
            break;
        }
        if (!first) {
            if (auto r = element_separator(c, ']'); !r) return r;
        }
        first = false;
        if (auto r = element(); !r) return r;
    }
    leave();
    return {};
}

// Accepts a record in two forms: a list of values in the order of spec.fields, or an object with
// named members in any order. Either way field(i) is called to read the value of field i, with i
// an index into spec.fields. Nothing is called for a field left out, so the caller must have set
// its default beforehand.
JsonResult<void> JsonReader::read_record(const RecordSpec& spec,
                                         const std::function<JsonResult<void>(size_t)>& field) {
    const size_t n = spec.fields.size();
    int c = peek_nonws();
    if (c == '[') {
        ++pos_;
        if (auto r = enter(); !r) return r;
        size_t count = 0;
        while (true) {
            int d = peek_nonws();
            if (d == ']') break;
            if (count > 0) {
                if (auto r = element_separator(d, ']'); !r) return r;
            }
            // More values than fields. The test comes after the separator, so a list with exactly
            // n values reaches its closing bracket first.
            if (count == n) return std::unexpected(error_here("trailing characters"));
            if (auto r = field(count); !r) return r;
            ++count;
        }
        ++pos_;
        // A short list leaves out the last fields, and each of them must be Defaulted. With three
        // fields of which only the last is Defaulted, [1,2] passes and [1] fails with "invalid
        // length 1". The object form below is less strict: it insists only on Required fields.
        for (size_t i = count; i < n; ++i) {
            if (spec.fields[i].mode != FieldMode::Defaulted) {
                return std::unexpected(error_here(fmt::format("invalid length {}, expected struct {} with {} elements",
                                                              count, spec.name, n)));
            }
        }
        leave();
        return {};
    }
    if (c != '{') return std::unexpected(invalid_type(fmt::format("struct {}", spec.name)));
    ++pos_;
    if (auto r = enter(); !r) return r;
    std::vector<bool> seen(n, false);
    bool first = true;
    while (true) {
        int d = peek_nonws();
        if (d == '}') {
            ++pos_;
            break;
        }
        if (!first) {
            if (auto r = element_separator(d, '}'); !r) return r;
            // d still holds the comma; the separator check has moved on to the next key.
            d = peek_nonws();
        }
        first = false;
        if (d != '"') {
            if (d == -1) return std::unexpected(error_here("EOF while parsing an object"));
            ++pos_;
            return std::unexpected(error_here("key must be a string"));
        }
        auto key = parse_string_token();
        if (!key) return std::unexpected(key.error());
        // n, one past the last index, stands for a key that is not in the spec.
        size_t idx = n;
        for (size_t i = 0; i < n; ++i) {
            if (*key == spec.fields[i].name) {
                idx = i;
                break;
            }
        }
        // Checked before the value is read, so a repeated field cannot overwrite the first one.
        // Unknown keys may repeat, since they are not recorded in seen.
        if (idx < n && seen[idx]) {
            return std::unexpected(error_here(fmt::format("duplicate field `{}`", spec.fields[idx].name)));
        }
        if (auto r = expect_colon(); !r) return r;
        if (idx == n) {
            if (auto r = skip_value(); !r) return r;
            continue;
        }
        seen[idx] = true;
        if (auto r = field(idx); !r) return r;
    }
    // Runs in the order of spec.fields, so when several fields are missing the message names the
    // first by that order.
    for (size_t i = 0; i < n; ++i) {
        if (!seen[i] && spec.fields[i].mode == FieldMode::Required) {
            return std::unexpected(error_here(fmt::format("missing field `{}`", spec.fields[i].name)));
        }
    }
    leave();
    return {};
}

// Reads an enum value and returns its index in names. A variant without data is written as its
// bare name or as {"name": null}; one with data must be {"name": value}, and data(index) reads
// that value before the index is returned, so the callback has to keep the result itself. has_data
// runs parallel to names and must be at least as long. Names are compared exactly, including case.
JsonResult<size_t> JsonReader::read_variant(const char* enum_name, std::span<const char* const> names,
                                            std::span<const bool> has_data,
                                            const std::function<JsonResult<void>(size_t)>& data) {
    auto find = [&](const std::string& name) -> JsonResult<size_t> {
        for (size_t i = 0; i < names.size(); ++i) {
            if (name == names[i]) return i;
        }
        return std::unexpected(
            error_here(fmt::format("unknown variant `{}`, expected {}", name, expected_variants(names))));
    };
    int c = peek_nonws();
    if (c == '"') {
        auto s = parse_string_token();
        if (!s) return std::unexpected(s.error());
        auto idx = find(*s);
        if (!idx) return idx;
        // A bare name carries no value, so a variant that needs one cannot be built from it.
        if (has_data[*idx]) {
            return std::unexpected(error_here("invalid type: unit variant, expected newtype variant"));
        }
        return idx;
    }
    if (c != '{') return std::unexpected(invalid_type(fmt::format("enum {}", enum_name)));
    ++pos_;
    if (auto r = enter(); !r) return std::unexpected(r.error());
    if (peek_nonws() != '"') {
        auto e = invalid_type("a string");
        return std::unexpected(e);
    }
    auto s = parse_string_token();
    if (!s) return std::unexpected(s.error());
    auto idx = find(*s);
    if (!idx) return idx;
    if (auto r = expect_colon(); !r) return std::unexpected(r.error());
    if (has_data[*idx]) {
        if (auto r = data(*idx); !r) return std::unexpected(r.error());
    } else if (!take_null()) {
        return std::unexpected(invalid_type("unit"));
    }
    int d = peek_nonws();
    // Exactly one member is allowed: a comma here, as in {"a":null,"b":null}, is an error.
    if (d != '}') {
        if (d == -1) return std::unexpected(error_here("EOF while parsing an object"));
        ++pos_;
        return std::unexpected(error_here("expected value"));
    }
    ++pos_;
    leave();
    return idx;
}

}  // namespace pelmora::json
