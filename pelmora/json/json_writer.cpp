/*
 * Appends JSON text to a string the caller owns, with no intermediate tree. Each value and each
 * key first passes through before_value, which decides from first_ and after_key_ whether a comma
 * is due, and only then writes its own text. Begin and end calls must pair up, and inside an
 * object each value must follow a key call, because the writer keeps no record of which kind of
 * container is open.
 */
#include "pelmora/json/json_writer.h"

#include <charconv>
#include <cmath>
#include <cstdlib>

namespace pelmora::json {

void append_string(std::string& out, std::string_view text) {
    static const char hex[] = "0123456789abcdef";
    out.push_back('"');
    for (char ch : text) {
        // Where char is signed, a UTF-8 byte would be negative, pass the c < 0x20 test and index
        // hex out of range; as unsigned it is copied through unchanged.
        auto c = static_cast<unsigned char>(ch);
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case 0x08: out += "\\b"; break;
            case 0x09: out += "\\t"; break;
            case 0x0A: out += "\\n"; break;
            case 0x0C: out += "\\f"; break;
            case 0x0D: out += "\\r"; break;
            default:
                if (c < 0x20) {
                    out += "\\u00";
                    out.push_back(hex[c >> 4]);
                    out.push_back(hex[c & 15]);
                } else {
                    out.push_back(ch);
                }
        }
    }
    out.push_back('"');
}

namespace {

// Lays out shortest digits d1d2...dn with decimal exponent e (value = d1.d2...dn * 10^e).
void layout_real(std::string& out, bool negative, std::string_view digits, int e, int lo, int hi) {
    if (negative) out.push_back('-');
    const int n = static_cast<int>(digits.size());
    // Positional form, by digits and e: "15" with -3 gives 0.0015, "15" with 3 gives 1500.0,
    // "1234" with 1 gives 12.34. The added ".0" keeps a whole real distinct from an integer token.
    if (e >= lo && e <= hi) {
        if (e < 0) {
            out += "0.";
            out.append(static_cast<size_t>(-e - 1), '0');
            out += digits;
        } else if (n <= e + 1) {
            out += digits;
            out.append(static_cast<size_t>(e + 1 - n), '0');
            out += ".0";
        } else {
            out += digits.substr(0, static_cast<size_t>(e + 1));
            out.push_back('.');
            out += digits.substr(static_cast<size_t>(e + 1));
        }
        return;
    }
    out.push_back(digits[0]);
    if (n > 1) {
        out.push_back('.');
        out += digits.substr(1);
    }
    out.push_back('e');
    out.push_back(e < 0 ? '-' : '+');
    out += std::to_string(e < 0 ? -e : e);
}

template <typename F>
void append_real(std::string& out, F v, int lo, int hi) {
    // Must come first: to_chars spells these as inf or nan, with no exponent for the parsing below
    // to find.
    if (!std::isfinite(v)) {
        out += "null";
        return;
    }
    if (v == 0) {
        out += std::signbit(v) ? "-0.0" : "0.0";
        return;
    }
    // Shortest round-trip digits in the value's own width.
    char buf[64];
    // F selects the overload, so a float 0.1 yields the digit 1; widened to double it would yield
    // 0.10000000149011612.
    auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
    std::string_view sci(buf, static_cast<size_t>(res.ptr - buf));
    bool negative = false;
    if (sci.front() == '-') {
        negative = true;
        sci.remove_prefix(1);
    }
    size_t epos = sci.find('e');
    std::string digits;
    for (char c : sci.substr(0, epos)) {
        if (c != '.') digits.push_back(c);
    }
    while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
    int e = std::atoi(std::string(sci.substr(epos + 1)).c_str());
    layout_real(out, negative, digits, e, lo, hi);
}

}  // namespace

// At the upper bound, 1e15 becomes 1000000000000000.0 and 1e16 becomes 1e+16.
void append_f64(std::string& out, double v) { append_real(out, v, -5, 15); }
void append_f32(std::string& out, float v) { append_real(out, v, -6, 12); }

void JsonWriter::before_value() {
    // The key already placed any comma, so its value must not add one.
    if (after_key_) {
        after_key_ = false;
        return;
    }
    if (!first_.empty()) {
        if (!first_.back()) out_.push_back(',');
        first_.back() = false;
    }
}

void JsonWriter::begin_object() {
    before_value();
    out_.push_back('{');
    // Pushed after before_value, so the comma decision uses the parent's flag, not the new
    // container's.
    first_.push_back(true);
}

void JsonWriter::end_object() {
    // Uncovers the parent's flag, cleared when this container began, so the next sibling gets a
    // comma.
    first_.pop_back();
    out_.push_back('}');
}

void JsonWriter::begin_array() {
    before_value();
    out_.push_back('[');
    first_.push_back(true);
}

void JsonWriter::end_array() {
    first_.pop_back();
    out_.push_back(']');
}

void JsonWriter::key(std::string_view name) {
    before_value();
    append_string(out_, name);
    out_.push_back(':');
    after_key_ = true;
}

void JsonWriter::string(std::string_view text) {
    before_value();
    append_string(out_, text);
}

void JsonWriter::boolean(bool v) {
    before_value();
    out_ += v ? "true" : "false";
}

void JsonWriter::null() {
    before_value();
    out_ += "null";
}

void JsonWriter::u64(uint64_t v) {
    before_value();
    out_ += std::to_string(v);
}

void JsonWriter::i64(int64_t v) {
    before_value();
    out_ += std::to_string(v);
}

void JsonWriter::f64(double v) {
    before_value();
    append_f64(out_, v);
}

void JsonWriter::f32(float v) {
    before_value();
    append_f32(out_, v);
}

}  // namespace pelmora::json
