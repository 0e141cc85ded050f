// The strict JSON reader, in two left-to-right passes over the bytes. The first checks the
// whole text and counts the items of every non-empty array and object; the second builds
// the tree from the checked text, so every block is allocated once at its final size.
// Recursion is bounded by the nesting limit, so hostile input cannot exhaust the stack.

#include <charconv>
#include <cmath>
#include <limits>
#include <vector>

#include <fmt/format.h>

#include "engine/runtime/json/json_value.h"
#include "platform/unicode.h"

namespace halvoren {

namespace {

// The document itself is at depth 0, so 64 is the deepest allowed. 65 nested arrays pass when the
// innermost is empty; a value inside it would be at depth 65 and fail.
constexpr size_t kMaxDepth = 65;

using Status = std::expected<void, RuntimeError>;

RuntimeError fail(std::string message) { return RuntimeError::json(std::move(message)); }

// A byte shown as the character with the same code (0xC3 shows as U+00C3).
std::string byte_as_char(unsigned char b) {
    // The byte is encoded as a code point, because a lone byte of 0x80 or more in the message
    // would make it invalid UTF-8.
    std::string s;
    platform::append_utf8(s, b);
    return s;
}

// Whether a number text out of the double range is too large (else too small).
bool overflows(std::string_view body) {
    // Adds the exponent of the first significant digit to the written one and looks at the sign.
    // 123e400 gives 2 + 400, too large; 0.001e-400 gives -3 - 400, too small. The digits
    // themselves need no look, as the caller has already found the value out of range.
    size_t i = 0;
    int64_t magnitude = 0;  // decimal exponent of the first significant digit
    bool found = false;
    int64_t int_len = 0;
    while (i < body.size() && body[i] >= '0' && body[i] <= '9') {
        if (!found && body[i] != '0') {
            found = true;
            magnitude = 0;
        }
        if (found) ++int_len;
        ++i;
    }
    if (found) {
        magnitude = int_len - 1;
    } else if (i < body.size() && body[i] == '.') {
        ++i;
        int64_t zeros = 0;
        while (i < body.size() && body[i] == '0') {
            ++zeros;
            ++i;
        }
        magnitude = -(zeros + 1);
    }
    size_t e = body.find_first_of("eE");
    int64_t exp = 0;
    if (e != std::string_view::npos) {
        size_t j = e + 1;
        bool neg = false;
        if (j < body.size() && (body[j] == '+' || body[j] == '-')) neg = body[j++] == '-';
        for (; j < body.size(); ++j) {
            // Further digits are ignored from here on, so exp stays under 10^10 and cannot
            // overflow however long the exponent is.
            if (exp < 1'000'000'000) exp = exp * 10 + (body[j] - '0');
        }
        if (neg) exp = -exp;
    }
    return magnitude + exp > 0;
}

// Correctly rounded conversion that does not depend on the C locale; out-of-range
// magnitudes become infinity or zero.
double to_double(std::string_view text) {
    // The sign is taken off so that overflows() sees the digits first, and put back at the end,
    // which keeps -0 as negative zero.
    bool negative = !text.empty() && text[0] == '-';
    std::string_view body = negative ? text.substr(1) : text;
    double value = 0;
    auto res = std::from_chars(body.data(), body.data() + body.size(), value, std::chars_format::general);
    // from_chars leaves value untouched in this case, for both too large and too small, so the
    // text must tell them apart.
    if (res.ec == std::errc::result_out_of_range) {
        value = overflows(body) ? std::numeric_limits<double>::infinity() : 0.0;
    }
    return negative ? -value : value;
}


// First pass: every rule and error text of the reader; item counts in opening order.
class JsonChecker {
public:
    explicit JsonChecker(std::string_view input) : in_(input) {}

    // One value, then only white space until the end: "1 2" fails at byte 2.
    Status check_document() {
        auto v = parse_value(0);
        if (!v) return v;
        skip_ws();
        if (pos_ < in_.size()) return std::unexpected(fail(fmt::format("unexpected trailing character at byte {}", pos_)));
        return v;
    }

    // Hands the counts over and leaves the checker without them, so call it once, after
    // check_document has succeeded.
    std::vector<size_t> take_counts() { return std::move(counts_); }

private:
    void skip_ws() {
        while (pos_ < in_.size()) {
            char c = in_[pos_];
            if (c != ' ' && c != '\t' && c != '\n' && c != '\r') break;
            ++pos_;
        }
    }

    Status parse_value(size_t depth) {
        // Tested before any byte of the value is read, so the recursion through parse_array and
        // parse_object stops here.
        if (depth >= kMaxDepth) return std::unexpected(fail("JSON nesting too deep"));
        skip_ws();
        if (pos_ >= in_.size()) return std::unexpected(fail("unexpected end of JSON"));
        char c = in_[pos_];
        switch (c) {
            case '"': {
                return parse_string();
            }
            case '[': return parse_array(depth);
            case '{': return parse_object(depth);
            case 't': return parse_literal("true");
            case 'f': return parse_literal("false");
            case 'n': return parse_literal("null");
            default:
                if (c == '-' || (c >= '0' && c <= '9')) return parse_number();
                return std::unexpected(fail(fmt::format("unexpected byte '{}' at offset {}",
                                                        byte_as_char(static_cast<unsigned char>(c)), pos_)));
        }
    }

    Status parse_literal(std::string_view word) {
        // substr stops at the end of the text, so a cut-off "tru" simply fails to match. What
        // follows the word is left to the caller: a document "truex" fails as a trailing
        // character.
        if (in_.substr(pos_, word.size()) != word)
            return std::unexpected(fail(fmt::format("invalid literal at byte {}", pos_)));
        pos_ += word.size();
        return {};
    }

    size_t take_digits() {
        size_t n = 0;
        while (pos_ < in_.size() && in_[pos_] >= '0' && in_[pos_] <= '9') {
            ++pos_;
            ++n;
        }
        return n;
    }

    Status parse_number() {
        const size_t start = pos_;
        if (in_[pos_] == '-') ++pos_;
        // The count is also used below: with no exponent and at most 308 integer digits a value
        // stays within the double range, so the conversion is skipped.
        size_t int_digits = take_digits();
        size_t frac_digits = 0;
        if (pos_ < in_.size() && in_[pos_] == '.') {
            ++pos_;
            frac_digits = take_digits();
        }
        bool has_exp = false;
        size_t exp_digits = 0;
        if (pos_ < in_.size() && (in_[pos_] == 'e' || in_[pos_] == 'E')) {
            has_exp = true;
            ++pos_;
            if (pos_ < in_.size() && (in_[pos_] == '+' || in_[pos_] == '-')) ++pos_;
            exp_digits = take_digits();
        }
        std::string_view text = in_.substr(start, pos_ - start);
        // At least one digit must stand before or after the point, and an exponent needs at least
        // one digit of its own: "-" and "1e+" fail.
        if (int_digits + frac_digits == 0 || (has_exp && exp_digits == 0))
            return std::unexpected(fail(fmt::format("invalid JSON number: {}", text)));
        // Read back as infinity and written as null, it would change silently.
        if ((has_exp || int_digits > 308) && std::isinf(to_double(text)))
            return std::unexpected(fail("number out of range"));
        return {};
    }

    // Only checks; the decoded text is built in the second pass. Leaves pos_ just past the closing
    // quotation mark, and serves both string values and object keys.
    Status parse_string() {
        ++pos_;  // opening quotation mark
        while (true) {
            if (pos_ >= in_.size()) return std::unexpected(fail("unterminated JSON string"));
            auto c = static_cast<unsigned char>(in_[pos_]);
            if (c == '"') {
                ++pos_;
                return {};
            }
            if (c == '\\') {
                ++pos_;
                if (pos_ >= in_.size()) return std::unexpected(fail("unterminated escape"));
                auto e = static_cast<unsigned char>(in_[pos_]);
                // Moves past the escape letter first, so that parse_hex4 starts at the digits.
                ++pos_;
                switch (e) {
                    case '"':
                    case '\\':
                    case '/':
                    case 'b':
                    case 'f':
                    case 'n':
                    case 'r':
                    case 't': break;
                    case 'u': {
                        auto unit = parse_hex4();
                        if (!unit) return std::unexpected(unit.error());
                        auto cp = combine_surrogates(*unit);
                        if (!cp) return std::unexpected(cp.error());
                        break;
                    }
                    default:
                        return std::unexpected(fail(fmt::format("invalid escape sequence \\{}", byte_as_char(e))));
                }
                continue;
            }
            if (c < 0x20) return std::unexpected(fail("unescaped control character in JSON string"));
            // Whole sequences are stepped over at once, so a continuation byte is never looked at
            // on its own; 0 marks a malformed sequence.
            size_t n = platform::utf8_sequence_length(in_, pos_);
            if (n == 0) return std::unexpected(fail("invalid UTF-8 in string"));
            pos_ += n;
        }
    }

    std::expected<uint32_t, RuntimeError> combine_surrogates(uint32_t unit) {
        if (unit >= 0xD800 && unit <= 0xDBFF) {
            if (in_.substr(pos_, 2) != "\\u") return std::unexpected(fail("missing low surrogate escape"));
            pos_ += 2;
            auto low = parse_hex4();
            if (!low) return std::unexpected(low.error());
            if (*low < 0xDC00 || *low > 0xDFFF) return std::unexpected(fail("invalid low surrogate"));
            return 0x10000 + ((unit - 0xD800) << 10) + (*low - 0xDC00);
        }
        if (unit >= 0xDC00 && unit <= 0xDFFF) return std::unexpected(fail("invalid unicode escape"));
        return unit;
    }

    // The four bytes after "\u", read like an unsigned hexadecimal integer (which also
    // takes one leading '+').
    std::expected<uint32_t, RuntimeError> parse_hex4() {
        // pos_ never exceeds the size, so the subtraction cannot wrap.
        if (in_.size() - pos_ < 4) return std::unexpected(fail("truncated \\uXXXX escape"));
        std::string_view four = in_.substr(pos_, 4);
        // Four bytes may cut a longer character in half; this is tested here because the text is
        // quoted in the error below.
        if (!platform::is_valid_utf8(four)) return std::unexpected(fail("invalid \\uXXXX bytes"));
        std::string_view digits = four;
        if (digits[0] == '+') digits.remove_prefix(1);
        uint32_t v = 0;
        bool ok = !digits.empty();
        for (char ch : digits) {
            int d;
            if (ch >= '0' && ch <= '9') d = ch - '0';
            else if (ch >= 'a' && ch <= 'f') d = ch - 'a' + 10;
            else if (ch >= 'A' && ch <= 'F') d = ch - 'A' + 10;
            else {
                ok = false;
                break;
            }
            v = v * 16 + static_cast<uint32_t>(d);
        }
        if (!ok) return std::unexpected(fail(fmt::format("invalid hex escape: {}", four)));
        pos_ += 4;
        return v;
    }

    // A non-empty container's count slot is taken when it opens, so the counts stand in
    // the order the builder meets the containers.
    Status parse_array(size_t depth) {
        ++pos_;
        skip_ws();
        if (pos_ < in_.size() && in_[pos_] == ']') {
            ++pos_;
            return {};
        }
        // Kept as an index, not a reference, because nested containers push to counts_ and may
        // move its storage. For [[1,2],[],{"a":3}] the counts end as 3, 2, 1: the empty array
        // takes no slot.
        const size_t slot = counts_.size();
        counts_.push_back(0);
        while (true) {
            // After a comma a value must follow, so "[1,]" fails in parse_value at the ']'.
            auto v = parse_value(depth + 1);
            if (!v) return v;
            ++counts_[slot];
            skip_ws();
            if (pos_ < in_.size() && in_[pos_] == ',') {
                ++pos_;
                continue;
            }
            if (pos_ < in_.size() && in_[pos_] == ']') {
                ++pos_;
                return {};
            }
            return std::unexpected(fail(fmt::format("expected ',' or ']' in array at byte {}", pos_)));
        }
    }

    Status parse_object(size_t depth) {
        ++pos_;
        skip_ws();
        if (pos_ < in_.size() && in_[pos_] == '}') {
            ++pos_;
            return {};
        }
        const size_t slot = counts_.size();
        counts_.push_back(0);
        while (true) {
            skip_ws();
            // Reached after a comma too, so {"a":1,} fails here at the closing brace.
            if (pos_ >= in_.size() || in_[pos_] != '"')
                return std::unexpected(fail(fmt::format("expected object string key at byte {}", pos_)));
            auto key = parse_string();
            if (!key) return key;
            skip_ws();
            if (pos_ >= in_.size() || in_[pos_] != ':')
                return std::unexpected(fail(fmt::format("expected ':' after key at byte {}", pos_)));
            ++pos_;
            auto v = parse_value(depth + 1);
            if (!v) return v;
            // Counts members as written, a repeated key each time, which is the number the builder
            // appends.
            ++counts_[slot];
            skip_ws();
            if (pos_ < in_.size() && in_[pos_] == ',') {
                ++pos_;
                continue;
            }
            if (pos_ < in_.size() && in_[pos_] == '}') {
                ++pos_;
                return {};
            }
            return std::unexpected(fail(fmt::format("expected ',' or '}}' in object at byte {}", pos_)));
        }
    }

    std::string_view in_;
    size_t pos_ = 0;
    std::vector<size_t> counts_;
};

}  // namespace

// Second pass over text the checker accepted: no error paths, and each container's block
// is allocated at the size the checker counted.
class JsonTreeBuilder {
public:
    // Both arguments must come from one successful check of the same text: the builder reads
    // in_[pos_] without bounds tests and would otherwise run past the end.
    JsonTreeBuilder(std::string_view input, std::vector<size_t> counts) : in_(input), counts_(std::move(counts)) {}

    JsonValue build_document() { return build_value(); }

private:
    void skip_ws() {
        while (pos_ < in_.size()) {
            char c = in_[pos_];
            if (c != ' ' && c != '\t' && c != '\n' && c != '\r') break;
            ++pos_;
        }
    }

    // Wider than the number grammar, which is enough: in checked text a number is followed by
    // white space, a comma, a closing bracket or the end.
    static bool is_number_byte(char c) {
        return (c >= '0' && c <= '9') || c == '-' || c == '+' || c == '.' || c == 'e' || c == 'E';
    }

    JsonValue build_value() {
        skip_ws();
        switch (in_[pos_]) {
            case '"': return JsonValue(build_string());
            case '[': return build_array();
            case '{': return build_object();
            // The steps are the lengths of the words, whose spelling is already checked.
            case 't': pos_ += 4; return JsonValue(true);
            case 'f': pos_ += 5; return JsonValue(false);
            case 'n': pos_ += 4; return JsonValue();
            default: {
                const size_t start = pos_;
                while (pos_ < in_.size() && is_number_byte(in_[pos_])) ++pos_;
                return JsonValue(to_double(in_.substr(start, pos_ - start)));
            }
        }
    }

    uint32_t hex4() {
        std::string_view digits = in_.substr(pos_, 4);
        pos_ += 4;
        // The checker accepts a plus here, so it has to be dropped the same way.
        if (digits[0] == '+') digits.remove_prefix(1);
        uint32_t v = 0;
        for (char ch : digits) {
            // Setting bit 0x20 turns A to F into a to f; digits sort below the letters, so the
            // first test separates them. 'C' becomes 'c', giving 12.
            const uint32_t d = ch <= '9' ? ch - '0' : (ch | 0x20) - 'a' + 10;
            v = v * 16 + d;
        }
        return v;
    }

    std::string build_string() {
        const size_t start = ++pos_;
        size_t end = start;
        bool escaped = false;
        while (in_[end] != '"') {
            // The byte after a backslash is skipped, so an escaped quotation mark does not end the
            // string and an escaped backslash does not hide the real end.
            if (in_[end] == '\\') {
                escaped = true;
                ++end;
            }
            ++end;
        }
        if (!escaped) {
            pos_ = end + 1;
            return std::string(in_.substr(start, end - start));
        }
        // Escapes only shrink the text, so its raw length bounds the decoded one.
        std::string out;
        out.reserve(end - start);
        while (pos_ < end) {
            const char c = in_[pos_];
            if (c != '\\') {
                const size_t next = in_.substr(pos_, end - pos_).find('\\');
                const size_t stop = next == std::string_view::npos ? end : pos_ + next;
                out.append(in_.substr(pos_, stop - pos_));
                pos_ = stop;
                continue;
            }
            const char e = in_[pos_ + 1];
            pos_ += 2;
            switch (e) {
                case 'b': out += '\b'; break;
                case 'f': out += '\f'; break;
                case 'n': out += '\n'; break;
                case 'r': out += '\r'; break;
                case 't': out += '\t'; break;
                case 'u': {
                    uint32_t cp = hex4();
                    if (cp >= 0xD800 && cp <= 0xDBFF) {
                        pos_ += 2;
                        cp = 0x10000 + ((cp - 0xD800) << 10) + (hex4() - 0xDC00);
                    }
                    platform::append_utf8(out, cp);
                    break;
                }
                default: out += e; break;  // '"', '\\' and '/'
            }
        }
        pos_ = end + 1;
        return out;
    }

    JsonValue build_array() {
        ++pos_;
        skip_ws();
        JsonValue::Array items;
        if (in_[pos_] == ']') {
            ++pos_;
            return JsonValue(std::move(items));
        }
        // Taken before the items are built, as nested containers take the counts that follow;
        // empty ones take none, just as they got none in the checker.
        const size_t n = counts_[next_++];
        items.reserve(n);
        // Fetched after reserve and used throughout, as this array is not grown again.
        JsonValue* slots = items.data();
        for (size_t i = 0; i < n; ++i) {
            new (slots + i) JsonValue(build_value());
            // Raised only once the slot holds a built value, so the size never counts raw memory,
            // even if building a later item throws.
            ++items.block()->size;
            skip_ws();
            ++pos_;  // ',' or ']'
        }
        return JsonValue(std::move(items));
    }

    JsonValue build_object() {
        ++pos_;
        skip_ws();
        JsonValue::Object members;
        if (in_[pos_] == '}') {
            ++pos_;
            return JsonValue(std::move(members));
        }
        const size_t n = counts_[next_++];
        members.reserve(n);
        for (size_t i = 0; i < n; ++i) {
            skip_ws();
            // Key and value are built in separate statements, since both advance pos_ and the
            // evaluation order of call arguments is unspecified.
            std::string key = build_string();
            skip_ws();
            ++pos_;  // ':'
            JsonValue value = build_value();
            members.append_unordered(std::move(key), std::move(value));
            skip_ws();
            ++pos_;  // ',' or '}'
        }
        members.order_keeping_last();
        return JsonValue(std::move(members));
    }

    std::string_view in_;
    size_t pos_ = 0;
    std::vector<size_t> counts_;
    size_t next_ = 0;
};

std::expected<JsonValue, RuntimeError> parse_json(std::string_view input) {
    JsonChecker checker(input);
    // The first error found is returned and no tree is started.
    if (auto ok = checker.check_document(); !ok) return std::unexpected(ok.error());
    return JsonTreeBuilder(input, checker.take_counts()).build_document();
}

}  // namespace halvoren
