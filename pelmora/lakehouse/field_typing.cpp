/*
 * Turns raw field texts into typed values and header texts into unique column names. A field is
 * trimmed only to decide what it is: the Null test comes first, then integer, then finite real,
 * and what is left is stored as text with its blanks intact. Unquoted fields for TEXT columns
 * share that Null test but skip the number steps, while quoted ones go straight to the text store.
 * Partition values pass through the same inference as fields. Nothing is kept between calls except
 * the Value a caller hands back in, whose text buffer is reused.
 */
#include "pelmora/lakehouse/field_typing.h"

#include <charconv>
#include <cmath>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>

#include "platform/ascii_text.h"
#include "platform/unicode.h"

namespace pelmora {

namespace {

bool is_ascii_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The common all-ASCII ends take no Unicode look-up.
std::string_view trim(std::string_view s) {
    while (!s.empty() && is_ascii_space(s.front())) s.remove_prefix(1);
    while (!s.empty() && is_ascii_space(s.back())) s.remove_suffix(1);
    // Every byte of a multi-byte UTF-8 character is 0x80 or above, so a look at the two end bytes
    // is enough to tell whether a Unicode space such as U+00A0 could be there.
    if (!s.empty() && (static_cast<unsigned char>(s.front()) >= 0x80 || static_cast<unsigned char>(s.back()) >= 0x80))
        return platform::trim_white_space(s);
    return s;
}

// Optional sign, then digits with an optional fraction or '.' and digits, then an
// optional exponent; or one of inf, infinity, nan in any case (never finite, so never Real).
bool is_decimal_float(std::string_view y) {
    size_t i = 0;
    if (i < y.size() && (y[i] == '+' || y[i] == '-')) ++i;
    size_t int_digits = 0, frac_digits = 0;
    while (i < y.size() && is_digit(y[i])) ++i, ++int_digits;
    if (i < y.size() && y[i] == '.') {
        ++i;
        while (i < y.size() && is_digit(y[i])) ++i, ++frac_digits;
    }
    // One digit on either side of the point will do: "5." and ".5" pass, "." and "+" do not.
    if (int_digits + frac_digits == 0) return false;
    if (i < y.size() && (y[i] == 'e' || y[i] == 'E')) {
        ++i;
        if (i < y.size() && (y[i] == '+' || y[i] == '-')) ++i;
        size_t exp_digits = 0;
        while (i < y.size() && is_digit(y[i])) ++i, ++exp_digits;
        // "1e" and "1e+" stop here and so stay Text.
        if (exp_digits == 0) return false;
    }
    return i == y.size();
}

std::optional<double> parse_finite_real(std::string_view y) {
    if (!is_decimal_float(y)) return std::nullopt;
    // y[0] exists because the shape check refuses an empty text. from_chars takes no '+', so the
    // sign is cut off here and put back at the end, which also keeps the sign of "-0.0".
    const bool negative = y[0] == '-';
    if (y[0] == '+' || y[0] == '-') y.remove_prefix(1);
    double d = 0;
    auto r = std::from_chars(y.data(), y.data() + y.size(), d, std::chars_format::general);
    if (r.ec == std::errc::result_out_of_range) {
        // Out of range is either an overflow (not Real) or an underflow to zero.
        size_t e = y.find_first_of("eE");
        // from_chars reports both cases with one error and leaves d unset, so the exponent's sign
        // decides: "1e-999" becomes 0, "1e999" is refused and ends as Text.
        const bool tiny = e != std::string_view::npos && e + 1 < y.size() && y[e + 1] == '-';
        if (!tiny) return std::nullopt;
        d = 0.0;
    } else if (r.ec != std::errc() || r.ptr != y.data() + y.size()) {
        return std::nullopt;
    }
    if (!std::isfinite(d)) return std::nullopt;
    return negative ? -d : d;
}

bool is_null_field(std::string_view trimmed) {
    return trimmed.empty() || (trimmed.size() == 4 && platform::ascii_equals_ignore_case(trimmed, "null")) ||
           trimmed == "\\N";
}

void assign_text(std::string_view text, Value& out) {
    if (out.kind() == Value::Kind::Text) out.text_mut().assign(text);
    else out = Value::text(std::string(text));
}

}  // namespace

Value infer_field_value(std::string_view text) {
    Value v;
    assign_field_value(text, v);
    return v;
}

void assign_field_value(std::string_view text, Value& out) {
    const std::string_view y = trim(text);
    if (is_null_field(y)) {
        out = Value::null();
        return;
    }
    // y is not empty here, as the Null test has taken the empty text. Ordinary words fail the next
    // test on their first character and never reach the number parsers.
    const char first = y[0];
    if (is_digit(first) || first == '+' || first == '-' || first == '.') {
        std::string_view digits = y;
        if (first == '+' || first == '-') digits.remove_prefix(1);
        // A digit must follow the sign. Without this check "+-5" would lose its '+' and be read as
        // -5.
        if (!digits.empty() && is_digit(digits[0])) {
            int64_t v = 0;
            // from_chars takes '-' but not '+': hand it the sign it understands.
            std::string_view signed_text = first == '+' ? digits : y;
            auto r = std::from_chars(signed_text.data(), signed_text.data() + signed_text.size(), v);
            // The whole text must be used up: "12.5" stops at the point and goes on to the real
            // parser, as does "9223372036854775808", which is one above the i64 range. "007" is
            // the Integer 7.
            if (r.ec == std::errc() && r.ptr == signed_text.data() + signed_text.size()) {
                out = Value::integer(v);
                return;
            }
        }
        if (auto d = parse_finite_real(y)) {
            out = Value::real(*d);
            return;
        }
    }
    assign_text(text, out);
}

void assign_field_text(std::string_view text, Value& out) {
    if (is_null_field(trim(text))) out = Value::null();
    else assign_text(text, out);
}

void assign_quoted_field_text(std::string_view text, Value& out) { assign_text(text, out); }

bool field_reads_as_null(std::string_view text) { return is_null_field(trim(text)); }

std::vector<std::string> normalize_column_names(const std::vector<std::string>& texts) {
    std::vector<std::string> out;
    out.reserve(texts.size());
    std::unordered_set<std::string> used;
    // For each name the next suffix to try; `used` holds every name given out, suffixed ones
    // included.
    std::unordered_map<std::string, uint64_t> counts;
    for (size_t i = 0; i < texts.size(); ++i) {
        std::string_view t = platform::trim_white_space(texts[i]);
        while (t.starts_with("\xEF\xBB\xBF")) t.remove_prefix(3);
        std::string name;
        size_t pos = 0;
        // Stays true for an empty text as well, so "", "--" and "__" all get a name from their
        // zero-based position: as third header each becomes "col_2".
        bool only_underscores = true;
        while (pos < t.size()) {
            const char c = t[pos];
            const bool ascii_alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || is_digit(c);
            if (ascii_alnum) {
                name += c;
                only_underscores = false;
                ++pos;
            } else {
                // One '_' per character, whatever its UTF-8 length.
                (void)platform::decode_utf8(t, pos);
                name += '_';
            }
        }
        if (only_underscores) name = fmt::format("col_{}", i);
        // name[0] exists because an empty name was replaced just above. "1st" becomes "c_1st".
        if (is_digit(name[0])) name.insert(0, "c_");
        // Lowered before the uniqueness test, so that "ID" and "id" collide and become id and
        // id_1.
        name = platform::ascii_lower(name);

        if (used.insert(name).second) {
            counts.try_emplace(name, 1);
            out.push_back(std::move(name));
            continue;
        }
        // A reference, so the count moves on in the map and the next duplicate resumes there. For
        // a, a_1, a the third name tries a_1, finds it used and becomes a_2.
        uint64_t& n = counts.try_emplace(name, 1).first->second;
        std::string candidate;
        do {
            candidate = fmt::format("{}_{}", name, n++);
        } while (used.contains(candidate));
        used.insert(candidate);
        counts.try_emplace(candidate, 1);
        out.push_back(std::move(candidate));
    }
    return out;
}

void add_partition_columns(const std::vector<std::pair<std::string, std::string>>& partitions,
                           std::vector<std::string>& names, std::vector<Value>& values) {
    for (const auto& [key, value] : partitions) {
        bool present = false;
        for (const auto& n : names)
            if (platform::ascii_equals_ignore_case(n, key)) present = true;
        if (present) continue;
        // `names` already holds the file's columns but `values` receives only the added ones, so
        // the values line up with the tail of `names`.
        names.push_back(key);
        values.push_back(infer_field_value(value));
    }
}

}  // namespace pelmora
