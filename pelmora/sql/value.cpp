/*
 * Formats, compares and hashes SQL values, and reads the components of a vector literal. Display
 * text comes from fmt_display and debug text from value_debug; both build on the number
 * formatters, which deal with NaN and infinity before calling to_chars. Grouping takes a separate
 * path: to_group_key first brings floats to one bit pattern per class of equal values, then
 * group_key_hash and values_eq_as_key work on the raw bits. Those two must change together, since
 * keys that compare equal have to hash alike. Value::eq follows IEEE float rules instead and does
 * not fit that hash.
 */
#include "pelmora/sql/value.h"

#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>

#include "platform/ascii_text.h"
#include "platform/unicode.h"

namespace pelmora {

namespace {

// Returns true when it has written the whole text, in which case the caller must stop. The sign of
// a NaN is dropped.
bool special_float(double v, std::string& out) {
    if (std::isnan(v)) {
        out += "NaN";
        return true;
    }
    if (std::isinf(v)) {
        out += v < 0 ? "-inf" : "inf";
        return true;
    }
    return false;
}

// to_chars writes "1.5e-07" / "1e+16"; the debug form wants "1.5e-7" / "1e16".
void append_scientific(const char* b, const char* e, std::string& out) {
    // Relies on an 'e' being present, which holds for scientific to_chars output of a finite
    // number; the caller has already dealt with NaN and infinity.
    const char* x = static_cast<const char*>(std::memchr(b, 'e', e - b));
    out.append(b, x);
    out += 'e';
    const char* p = x + 1;
    // Drops a plus sign, keeps a minus sign, then skips leading zeros but leaves at least one
    // digit: "-07" becomes "-7" and "+100" becomes "100".
    if (*p == '-') {
        out += '-';
        ++p;
    } else if (*p == '+') {
        ++p;
    }
    while (p + 1 < e && *p == '0') ++p;
    out.append(p, e);
}

template <typename F>
void debug_number(F v, F big, F small, std::string& out) {
    if (special_float(static_cast<double>(v), out)) return;
    char buf[128];
    F a = std::fabs(v);
    // Positional notation covers zero and magnitudes from small up to, but not including, big.
    // With the double limits, 0.0001 stays positional, 0.00001 becomes "1e-5" and 1e16 becomes
    // "1e16". Zero needs its own test because it is below small.
    if (a >= big || (a != 0 && a < small)) {
        auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
        append_scientific(buf, r.ptr, out);
        return;
    }
    auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
    out.append(buf, r.ptr);
    // Marks whole numbers as floating point: 1 becomes "1.0" and negative zero "-0.0".
    if (!std::memchr(buf, '.', r.ptr - buf)) out += ".0";
}

// The longest value has 20 digits, so the buffer cannot run out; the same holds for append_int,
// whose minimum takes 20 characters with its sign.
void append_uint(uint64_t v, std::string& out) {
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    out.append(buf, r.ptr);
}

void append_int(int64_t v, std::string& out) {
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    out.append(buf, r.ptr);
}



// Strict number grammar: sign, digits with optional point, optional exponent, or
// inf / infinity / nan. Anything else (hex, words, two numbers) reads as 0.0.
float read_component(std::string_view s) {
    bool neg = false;
    // Only one sign is taken off. In "+-1" the second sign is then found where a digit should be,
    // and the result is 0.0.
    if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
        neg = s[0] == '-';
        s.remove_prefix(1);
    }
    float v = 0.0f;
    if (platform::ascii_equals_ignore_case(s, "inf") || platform::ascii_equals_ignore_case(s, "infinity")) {
        v = INFINITY;
    } else if (platform::ascii_equals_ignore_case(s, "nan")) {
        v = NAN;
    } else {
        // digits counts both sides of the point, so "5." and ".5" are accepted while "." alone is
        // rejected.
        size_t i = 0, digits = 0;
        while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++digits;
        if (i < s.size() && s[i] == '.') {
            ++i;
            while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++digits;
        }
        if (digits == 0) return 0.0f;
        // An exponent mark needs at least one digit after it, so "1e" and "1e+" give 0.0 instead
        // of being read as 1.
        if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
            ++i;
            if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
            size_t ed = 0;
            while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++ed;
            if (ed == 0) return 0.0f;
        }
        // The grammar has to cover the whole piece. "0x10" stops at the x and "1 2" at the space,
        // and both give 0.0 where from_chars alone would accept the leading number.
        if (i != s.size()) return 0.0f;
        // from_chars takes neither a leading '+' nor a bare trailing '.': both handled above
        // or accepted by its grammar ("1." is fine).
        auto r = std::from_chars(s.data(), s.data() + s.size(), v, std::chars_format::general);
        if (r.ec == std::errc::result_out_of_range) {
            // Beyond float range or subnormal: read as a double and round once more.
            double d = 0.0;
            std::from_chars(s.data(), s.data() + s.size(), d, std::chars_format::general);
            v = static_cast<float>(d);
        } else if (r.ec != std::errc() || r.ptr != s.data() + s.size()) {
            return 0.0f;
        }
    }
    // Negating at the end keeps the sign of zero, so "-0" gives -0.0.
    return neg ? -v : v;
}

// Maps every NaN to one bit pattern and both zeros to all-zero bits; other numbers keep their own
// bits. Comparing the results as integers then works as grouping needs.
uint64_t canon_bits(double d) {
    if (std::isnan(d)) return 0x7ff8000000000000ull;
    if (d == 0.0) return 0;
    return std::bit_cast<uint64_t>(d);
}

uint32_t canon_bits(float f) {
    if (std::isnan(f)) return 0x7fc00000u;
    if (f == 0.0f) return 0;
    return std::bit_cast<uint32_t>(f);
}

// h carries the state from call to call, so the order of calls affects the result. With n of zero
// h is unchanged and data is not read, which makes the pointer of an empty vector acceptable.
void mix(uint64_t& h, const void* data, size_t n) {
    const auto* p = static_cast<const unsigned char*>(data);
    for (size_t i = 0; i < n; ++i) {
        h ^= p[i];
        h *= 0x100000001b3ull;
    }
}

}  // namespace

// Whole numbers get no fractional part and large ones no exponent: 5.0 gives "5" and 1e20 gives a
// 1 with twenty zeros. Code that needs a visible float has to add ".0" itself.
void format_plain_shortest(double v, std::string& out) {
    if (special_float(v, out)) return;
    char buf[400];  // 1e308 positional is 309 digits
    auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
    out.append(buf, r.ptr);
}

void format_debug_number(double v, std::string& out) { debug_number<double>(v, 1e16, 1e-4, out); }
// The limits are floats too, so 1e-4f equals the lower limit exactly and prints positionally.
// Passing a float through the double overload would also print more digits.
void format_debug_number(float v, std::string& out) { debug_number<float>(v, 1e16f, 1e-4f, out); }

// Has four decimals in every finite result, so 0.5 gives "0.5000". The longest result is 309
// digits with a sign, a point and four decimals, well within the buffer.
void format_fixed4(double v, std::string& out) {
    if (special_float(v, out)) return;
    char buf[400];
    auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed, 4);
    out.append(buf, r.ptr);
}

void write_quoted_text(std::string_view text, std::string& out) {
    out += '"';
    size_t pos = 0;
    while (pos < text.size()) {
        size_t start = pos;
        // decode_utf8 moves pos past the character it read; the loop depends on this to end, and
        // start to pos marks the source bytes.
        char32_t cp = platform::decode_utf8(text, pos);
        // The continue statements go on with the while loop, so a character with a short escape
        // skips the range checks below.
        switch (cp) {
            case '"': out += "\\\""; continue;
            case '\\': out += "\\\\"; continue;
            case '\t': out += "\\t"; continue;
            case '\r': out += "\\r"; continue;
            case '\n': out += "\\n"; continue;
            case 0: out += "\\0"; continue;
            default: break;
        }
        if (cp < 0x20 || cp == 0x7f || (cp >= 0x80 && cp < 0xa0)) {
            char buf[16];
            auto r = std::to_chars(buf, buf + sizeof buf, static_cast<uint32_t>(cp), 16);
            out += "\\u{";
            out.append(buf, r.ptr);
            out += '}';
        } else if (cp == 0xFFFD && !(pos - start == 3 && text.substr(start, 3) == "\xEF\xBF\xBD")) {
            platform::append_utf8(out, cp);  // invalid byte: shown as the replacement character
        } else {
            // Copies the source bytes, so ordinary text, including a genuine U+FFFD, passes
            // through unchanged.
            out.append(text.substr(start, pos - start));
        }
    }
    out += '"';
}

const char* value_kind_name(Value::Kind k) {
    switch (k) {
        case Value::Kind::Null: return "Null";
        case Value::Kind::Integer: return "Integer";
        case Value::Kind::Real: return "Real";
        case Value::Kind::Text: return "Text";
        case Value::Kind::Blob: return "Blob";
        case Value::Kind::Vector: return "Vector";
    }
    // Reached only by a value outside the enumeration. With no default case in the switch, a
    // compiler can warn when a new kind is not handled.
    return "Null";
}

void Value::fmt_display(std::string& out) const {
    switch (kind()) {
        case Kind::Null: out += "NULL"; return;
        case Kind::Integer: append_int(as_integer(), out); return;
        case Kind::Real: format_plain_shortest(as_real(), out); return;
        // Text is shown raw, without quotes or escapes; value_debug is the form that quotes it.
        case Kind::Text: out += as_text(); return;
        case Kind::Blob:
            out += "<BLOB ";
            append_uint(as_blob().size(), out);
            out += " B>";
            return;
        case Kind::Vector: {
            const auto& c = as_vector();
            // Up to four components are shown in full. A longer vector shows two and its size, as
            // in "[0.1000, 0.2000, ... (768 dims)]", and being longer than four makes c[0] and
            // c[1] valid.
            if (c.size() <= 4) {
                out += '[';
                for (size_t i = 0; i < c.size(); ++i) {
                    if (i) out += ", ";
                    format_debug_number(c[i], out);
                }
                out += ']';
            } else {
                out += '[';
                format_fixed4(c[0], out);
                out += ", ";
                format_fixed4(c[1], out);
                out += ", ... (";
                append_uint(c.size(), out);
                out += " dims)]";
            }
            return;
        }
    }
}

std::string Value::to_string() const {
    std::string s;
    fmt_display(s);
    return s;
}

bool Value::eq(const Value& o) const {
    // The cases below read both values through the accessor for this value's kind, so differing
    // alternatives must return first.
    if (v_.index() != o.v_.index()) return false;
    switch (kind()) {
        case Kind::Null: return true;
        case Kind::Integer: return as_integer() == o.as_integer();
        // NaN is unequal to itself here and 0.0 equals -0.0, in vectors as well. Null, in
        // contrast, equals Null.
        case Kind::Real: return as_real() == o.as_real();
        case Kind::Text: return as_text() == o.as_text();
        case Kind::Blob: return as_blob() == o.as_blob();
        case Kind::Vector: {
            const auto &a = as_vector(), &b = o.as_vector();
            if (a.size() != b.size()) return false;
            for (size_t i = 0; i < a.size(); ++i)
                if (!(a[i] == b[i])) return false;
            return true;
        }
    }
    return false;
}

Value Value::to_group_key() const {
    switch (kind()) {
        // Without this step -0.0 and 0.0 would form two groups, as would NaNs with different bits.
        case Kind::Real: return Value::real(std::bit_cast<double>(canon_bits(as_real())));
        case Kind::Vector: {
            // Works on a copy, so the value being grouped keeps its original components.
            std::vector<float> c = as_vector();
            for (float& f : c) f = std::bit_cast<float>(canon_bits(f));
            return Value::vector(std::move(c));
        }
        default: return *this;
    }
}

void value_debug(const Value& v, std::string& out) {
    out += value_kind_name(v.kind());
    // As in Token::fmt_debug, Null returns before the shared closing parenthesis and the other
    // kinds open one for it.
    switch (v.kind()) {
        case Value::Kind::Null: return;
        case Value::Kind::Integer:
            out += '(';
            append_int(v.as_integer(), out);
            break;
        case Value::Kind::Real:
            out += '(';
            format_debug_number(v.as_real(), out);
            break;
        case Value::Kind::Text:
            out += '(';
            write_quoted_text(v.as_text(), out);
            break;
        case Value::Kind::Blob:
            out += "([";
            for (size_t i = 0; i < v.as_blob().size(); ++i) {
                if (i) out += ", ";
                append_uint(v.as_blob()[i], out);
            }
            out += ']';
            break;
        case Value::Kind::Vector:
            out += "([";
            for (size_t i = 0; i < v.as_vector().size(); ++i) {
                if (i) out += ", ";
                format_debug_number(v.as_vector()[i], out);
            }
            out += ']';
            break;
    }
    out += ')';
}

std::string value_debug(const Value& v) {
    std::string s;
    value_debug(v, s);
    return s;
}

// Expects both keys to hold values already passed through to_group_key, because floats are
// compared by bits.
bool values_eq_as_key(const GroupKey& a, const GroupKey& b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        const Value &x = a[i], &y = b[i];
        // Kinds do not convert into each other, so Integer 1 and Real 1.0 are different keys. Two
        // Nulls match and fall into one group.
        if (x.kind() != y.kind()) return false;
        switch (x.kind()) {
            case Value::Kind::Null: break;
            case Value::Kind::Integer:
                if (x.as_integer() != y.as_integer()) return false;
                break;
            case Value::Kind::Real:
                // A bit comparison lets NaN match NaN, which == would refuse.
                if (std::bit_cast<uint64_t>(x.as_real()) != std::bit_cast<uint64_t>(y.as_real())) return false;
                break;
            case Value::Kind::Text:
                if (x.as_text() != y.as_text()) return false;
                break;
            case Value::Kind::Blob:
                if (x.as_blob() != y.as_blob()) return false;
                break;
            case Value::Kind::Vector: {
                const auto &p = x.as_vector(), &q = y.as_vector();
                if (p.size() != q.size()) return false;
                // The empty test keeps memcmp away from the data pointer of an empty vector, which
                // may be null.
                if (!p.empty() && std::memcmp(p.data(), q.data(), p.size() * sizeof(float)) != 0) return false;
                break;
            }
        }
    }
    return true;
}

size_t group_key_hash(const GroupKey& k) {
    uint64_t h = 0xcbf29ce484222325ull;
    uint64_t n = k.size();
    // Mixing in the number of values separates keys of different length from the start.
    mix(h, &n, sizeof n);
    for (const Value& v : k) {
        // The kind goes in ahead of the payload, so a Text and a Blob with the same bytes get
        // different input to the hash.
        uint8_t tag = static_cast<uint8_t>(v.kind());
        mix(h, &tag, 1);
        switch (v.kind()) {
            case Value::Kind::Null: break;
            case Value::Kind::Integer: {
                int64_t x = v.as_integer();
                mix(h, &x, sizeof x);
                break;
            }
            case Value::Kind::Real: {
                uint64_t x = std::bit_cast<uint64_t>(v.as_real());
                mix(h, &x, sizeof x);
                break;
            }
            // Lengths of texts, blobs and vectors are not mixed in, so different keys can collide;
            // values_eq_as_key has the final say. The bytes go in as they lie in memory, so the
            // result depends on the machine's byte order.
            case Value::Kind::Text: mix(h, v.as_text().data(), v.as_text().size()); break;
            case Value::Kind::Blob: mix(h, v.as_blob().data(), v.as_blob().size()); break;
            case Value::Kind::Vector: mix(h, v.as_vector().data(), v.as_vector().size() * sizeof(float)); break;
        }
    }
    return static_cast<size_t>(h);
}

// The number of components is the number of commas plus one. Pieces that are not numbers become
// 0.0 instead of being dropped: "1, x,3" gives 1, 0 and 3, and empty text gives a single 0.0.
std::vector<float> parse_vector_components(std::string_view inner) {
    std::vector<float> out;
    size_t start = 0;
    while (true) {
        size_t comma = inner.find(',', start);
        std::string_view piece = inner.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
        out.push_back(read_component(platform::trim_white_space(piece)));
        if (comma == std::string_view::npos) break;
        // After a trailing comma start equals the length, which substr accepts; the empty last
        // piece then adds one more 0.0.
        start = comma + 1;
    }
    return out;
}

}  // namespace pelmora
