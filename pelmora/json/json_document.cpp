/*
 * Turns JSON text into a JsonNode tree by recursive descent, and turns trees back into compact
 * text or, for scalars, into SQL values. One cursor moves through the text: value() looks at the
 * next byte and hands over to the reader for that kind, and object() and array() call value()
 * again for what they contain. The first problem found is passed up through the callers with its
 * position, and the partly built tree is dropped. The two functions that work on finished trees
 * choose their case by the index of the variant's alternative.
 */
#include "pelmora/json/json_document.h"

#include <charconv>
#include <cmath>

#include <fmt/format.h>

#include "pelmora/json/json_writer.h"
#include "platform/unicode.h"

namespace pelmora::json {

namespace {

// Holds a view of the text, which must outlive the reader, and the cursor p_. A reading method
// that succeeds leaves p_ just past what it took; when one fails, p_ marks the place that error()
// reports.
class DocumentReader {
public:
    explicit DocumentReader(std::string_view t) : t_(t) {}

    JsonResult<JsonNode> document() {
        JsonNode out;
        if (auto r = value(out, 0); !r) return std::unexpected(r.error());
        ws();
        if (p_ != t_.size()) return std::unexpected(error("trailing characters"));
        return out;
    }

private:
    JsonError error(std::string_view problem) const {
        size_t line = 1, line_start = 0;
        const size_t end = std::min(p_, t_.size());
        for (size_t i = 0; i < end; ++i) {
            if (t_[i] == '\n') {
                ++line;
                line_start = i + 1;
            }
        }
        return JsonError{fmt::format("{} at line {} column {}", problem, line, end - line_start + 1)};
    }

    void ws() {
        while (p_ < t_.size() && (t_[p_] == ' ' || t_[p_] == '\t' || t_[p_] == '\n' || t_[p_] == '\r')) ++p_;
    }

    // Does not look at the byte after the word: in "truex" the x is left for the caller, which
    // refuses it as a trailing character or a missing separator. On a mismatch p_ stays at the
    // word's first byte.
    JsonResult<void> literal(std::string_view w) {
        if (t_.substr(p_, w.size()) != w) return std::unexpected(error(fmt::format("expected `{}`", w)));
        p_ += w.size();
        return {};
    }

    // False means that fewer than four bytes are left or that one is not a hex digit; cp then
    // holds no usable value.
    bool hex4(uint32_t& cp) {
        if (p_ + 4 > t_.size()) return false;
        cp = 0;
        for (int i = 0; i < 4; ++i) {
            const char c = t_[p_++];
            cp <<= 4;
            if (c >= '0' && c <= '9') cp |= uint32_t(c - '0');
            else if (c >= 'a' && c <= 'f') cp |= uint32_t(c - 'a' + 10);
            else if (c >= 'A' && c <= 'F') cp |= uint32_t(c - 'A' + 10);
            else return false;
        }
        return true;
    }

    // Appends the decoded text to s, which the callers pass in empty, because the UTF-8 check at
    // the closing quote covers the whole of s.
    JsonResult<void> string(std::string& s) {
        ++p_;  // opening quote
        const size_t start = p_;
        while (p_ < t_.size()) {
            const char c = t_[p_];
            if (c == '"') {
                ++p_;
                if (!platform::is_valid_utf8(s)) {
                    // Decoded escapes are shorter than their source, so an offset in s does not
                    // lead back to the text. The error names the first byte after the opening
                    // quote instead.
                    p_ = start;
                    return std::unexpected(error("invalid UTF-8 in string"));
                }
                return {};
            }
            if (static_cast<unsigned char>(c) < 0x20) return std::unexpected(error("control character in string"));
            if (c != '\\') {
                // Runs of plain bytes in one append.
                size_t run = p_ + 1;
                // The byte at p_ has passed the tests above, so the run starts one further on. It
                // also stops before a control character, which the next turn of the loop then
                // refuses.
                while (run < t_.size() && t_[run] != '"' && t_[run] != '\\' && static_cast<unsigned char>(t_[run]) >= 0x20)
                    ++run;
                s.append(t_.substr(p_, run - p_));
                p_ = run;
                continue;
            }
            if (++p_ >= t_.size()) break;
            const char e = t_[p_++];
            switch (e) {
                case '"': s += '"'; break;
                case '\\': s += '\\'; break;
                case '/': s += '/'; break;
                case 'b': s += '\b'; break;
                case 'f': s += '\f'; break;
                case 'n': s += '\n'; break;
                case 'r': s += '\r'; break;
                case 't': s += '\t'; break;
                case 'u': {
                    uint32_t cp;
                    if (!hex4(cp)) return std::unexpected(error("invalid \\u escape"));
                    // A high surrogate must be followed at once by the escape of a low one, and
                    // the two give one code point: D83D and DE00 make 0x10000 + (0x3D << 10) +
                    // 0x200 = 0x1F600.
                    if (cp >= 0xD800 && cp < 0xDC00) {
                        uint32_t lo;
                        if (t_.substr(p_, 2) != "\\u") return std::unexpected(error("unpaired surrogate"));
                        p_ += 2;
                        if (!hex4(lo) || lo < 0xDC00 || lo >= 0xE000) return std::unexpected(error("unpaired surrogate"));
                        cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
                    } else if (cp >= 0xDC00 && cp < 0xE000) {
                        return std::unexpected(error("unpaired surrogate"));
                    }
                    platform::append_utf8(s, static_cast<char32_t>(cp));
                    break;
                }
                // p_ is already past the escape letter; stepping back makes the error point at it.
                default: --p_; return std::unexpected(error("invalid escape"));
            }
        }
        return std::unexpected(error("EOF while parsing a string"));
    }

    // Walks the JSON number grammar first and converts afterwards, so from_chars sees only text of
    // the right shape. After a leading 0 no more digits are taken: "01" yields 0, and the caller
    // then refuses the 1.
    JsonResult<void> number(JsonNode& out) {
        const size_t start = p_;
        auto invalid = [&] {
            p_ = start;
            return std::unexpected(error("invalid number"));
        };
        if (p_ < t_.size() && t_[p_] == '-') ++p_;
        if (p_ >= t_.size()) return invalid();
        if (t_[p_] == '0') {
            ++p_;
        } else if (t_[p_] >= '1' && t_[p_] <= '9') {
            while (p_ < t_.size() && t_[p_] >= '0' && t_[p_] <= '9') ++p_;
        } else {
            return invalid();
        }
        bool is_float = false;
        if (p_ < t_.size() && t_[p_] == '.') {
            is_float = true;
            ++p_;
            const size_t d = p_;
            while (p_ < t_.size() && t_[p_] >= '0' && t_[p_] <= '9') ++p_;
            if (p_ == d) return invalid();
        }
        if (p_ < t_.size() && (t_[p_] == 'e' || t_[p_] == 'E')) {
            is_float = true;
            ++p_;
            if (p_ < t_.size() && (t_[p_] == '+' || t_[p_] == '-')) ++p_;
            const size_t d = p_;
            while (p_ < t_.size() && t_[p_] >= '0' && t_[p_] <= '9') ++p_;
            if (p_ == d) return invalid();
        }
        const std::string_view s = t_.substr(start, p_ - start);
        const char* end = s.data() + s.size();
        if (!is_float) {
            int64_t i;
            // Tried in order i64, u64, double, so the first type that holds the integer exactly
            // wins: 9223372036854775807 stays i64 and 9223372036854775808 becomes u64.
            if (auto r = std::from_chars(s.data(), end, i); r.ec == std::errc() && r.ptr == end) {
                out.v = i;
                return {};
            }
            uint64_t u;
            if (auto r = std::from_chars(s.data(), end, u); r.ec == std::errc() && r.ptr == end) {
                out.v = u;
                return {};
            }
            // Negative integers below the i64 range get here too, since from_chars accepts no
            // minus sign for an unsigned type: -9223372036854775809 becomes a double with this
            // flag set.
            out.integer_literal = true;
        }
        double d = 0;
        auto r = std::from_chars(s.data(), end, d);
        // from_chars leaves d unchanged when the number is out of range, so the value is chosen
        // here: 1e400 becomes infinity and 1e-400 zero, and a leading minus sign is then put back.
        if (r.ec == std::errc::result_out_of_range) {
            // Too large or too small: an exponent with a minus sign can only underflow.
            const size_t e = s.find_first_of("eE");
            const bool tiny = e != std::string_view::npos && e + 1 < s.size() && s[e + 1] == '-';
            d = tiny ? 0.0 : HUGE_VAL;
            if (s[0] == '-') d = -d;
        } else if (r.ec != std::errc()) {
            return invalid();
        }
        out.v = d;
        return {};
    }

    // depth is the number of containers around this value, 0 at the root. The 127th nested
    // container arrives with depth 126 and passes; the 128th is refused with p_ still on its
    // bracket.
    JsonResult<void> value(JsonNode& out, int depth) {
        ws();
        if (p_ >= t_.size()) return std::unexpected(error("EOF while parsing a value"));
        const char c = t_[p_];
        if (c == '{' || c == '[') {
            // Bounded so that hostile input cannot exhaust the stack.
            if (depth + 1 > kMaxJsonDocumentDepth)
                return std::unexpected(error(depth_limit_problem(kMaxJsonDocumentDepth)));
            ++p_;
            return c == '{' ? object(out, depth) : array(out, depth);
        }
        if (c == '"') {
            std::string s;
            if (auto r = string(s); !r) return r;
            out.v = std::move(s);
            return {};
        }
        if (c == 't') {
            out.v = true;
            return literal("true");
        }
        if (c == 'f') {
            out.v = false;
            return literal("false");
        }
        if (c == 'n') {
            out.v = std::monostate{};
            return literal("null");
        }
        if (c == '-' || (c >= '0' && c <= '9')) return number(out);
        return std::unexpected(error("expected value"));
    }

    // Entered with p_ past the opening brace. The members gather in obj and reach out only after
    // the closing brace.
    JsonResult<void> object(JsonNode& out, int depth) {
        auto obj = std::make_unique<JsonObject>();
        ws();
        if (p_ < t_.size() && t_[p_] == '}') {
            ++p_;
        } else {
            for (;;) {
                ws();
                // This also catches a trailing comma, because the empty-object test is made only
                // before the loop: {"a":1,} fails here at the closing brace.
                if (p_ >= t_.size() || t_[p_] != '"') return std::unexpected(error("key must be a string"));
                std::string key;
                if (auto r = string(key); !r) return r;
                ws();
                if (p_ >= t_.size() || t_[p_] != ':') return std::unexpected(error("expected `:`"));
                ++p_;
                JsonNode member;
                if (auto r = value(member, depth + 1); !r) return r;
                obj->insert_or_assign(std::move(key), std::move(member));
                ws();
                if (p_ < t_.size() && t_[p_] == ',') {
                    ++p_;
                    continue;
                }
                if (p_ < t_.size() && t_[p_] == '}') {
                    ++p_;
                    break;
                }
                return std::unexpected(error("expected `,` or `}`"));
            }
        }
        out.v = std::move(obj);
        return {};
    }

    // Works like object(). In [1,] the comma leads to value(), which meets the closing bracket and
    // reports "expected value".
    JsonResult<void> array(JsonNode& out, int depth) {
        auto arr = std::make_unique<JsonArray>();
        ws();
        if (p_ < t_.size() && t_[p_] == ']') {
            ++p_;
        } else {
            for (;;) {
                JsonNode el;
                if (auto r = value(el, depth + 1); !r) return r;
                arr->push_back(std::move(el));
                ws();
                if (p_ < t_.size() && t_[p_] == ',') {
                    ++p_;
                    continue;
                }
                if (p_ < t_.size() && t_[p_] == ']') {
                    ++p_;
                    break;
                }
                return std::unexpected(error("expected `,` or `]`"));
            }
        }
        out.v = std::move(arr);
        return {};
    }

    std::string_view t_;
    size_t p_ = 0;
};

}  // namespace

JsonResult<JsonNode> parse_json_document(std::string_view text) { return DocumentReader(text).document(); }

// The case numbers follow the order of the alternatives in JsonNode::v. Reordering them means
// changing this switch, write_compact_json() and JsonNode::is_number() together.
std::optional<Value> json_scalar_value(const JsonNode& n) {
    switch (n.v.index()) {
        case 0: return Value::null();
        case 1: return Value::integer(std::get<1>(n.v) ? 1 : 0);
        case 2: return Value::integer(std::get<2>(n.v));
        case 3: return Value::real(static_cast<double>(std::get<3>(n.v)));
        case 4: return Value::real(std::get<4>(n.v));
        // A double has 53 bits of precision, so the low bits can be lost: 9223372036854775809
        // becomes 9223372036854775808.0.
        case 5: return Value::text(std::get<5>(n.v));
        default: return std::nullopt;
    }
}

// Appends to out without clearing it, which lets the recursive calls share one buffer. Recursion
// goes as deep as the tree, which the parser's nesting limit bounds for parsed documents.
void write_compact_json(const JsonNode& n, std::string& out) {
    switch (n.v.index()) {
        case 0: out += "null"; break;
        case 1: out += std::get<1>(n.v) ? "true" : "false"; break;
        case 2: out += std::to_string(std::get<2>(n.v)); break;
        case 3: out += std::to_string(std::get<3>(n.v)); break;
        // integer_literal is not consulted, so an integer that did not fit 64 bits is written as
        // the double it was read into, not with its original digits.
        case 4: append_f64(out, std::get<4>(n.v)); break;
        case 5: append_string(out, std::get<5>(n.v)); break;
        case 6: {
            out += '[';
            bool first = true;
            for (const auto& e : *n.array()) {
                if (!first) out += ',';
                first = false;
                write_compact_json(e, out);
            }
            out += ']';
            break;
        }
        default: {
            out += '{';
            bool first = true;
            for (const auto& [k, e] : *n.object()) {
                if (!first) out += ',';
                first = false;
                append_string(out, k);
                out += ':';
                write_compact_json(e, out);
            }
            out += '}';
            break;
        }
    }
}

}  // namespace pelmora::json
