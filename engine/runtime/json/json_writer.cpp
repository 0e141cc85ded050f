/*
 * Serializes a JsonValue tree to compact JSON by appending to one output string. to_json supplies
 * an empty string and write_to recurses through arrays and objects, so nested values write
 * straight into the same buffer. Numbers go through write_json_number, while strings and object
 * keys go through json_quote, which builds and returns a separate string. Members appear in the
 * order their container iterates.
 */
#include <charconv>
#include <cmath>

#include <fmt/format.h>

#include "engine/runtime/json/json_value.h"

namespace halvoren {

void write_json_number(double x, std::string& out) {
    // JSON has no literal for NaN or infinity, so both become null and do not read back as
    // numbers.
    if (!std::isfinite(x)) {
        out += "null";
        return;
    }
    // 2^63 is exact as a double but one too large for int64_t, so casting it would be undefined;
    // -2^63 does fit. Negative zero takes this branch too and prints as 0.
    constexpr double kTwo63 = 9223372036854775808.0;
    if (x == std::trunc(x) && std::fabs(x) <= kTwo63) {
        int64_t i = x >= kTwo63 ? INT64_MAX : static_cast<int64_t>(x);  // saturate at 2^63
        fmt::format_to(std::back_inserter(out), "{}", i);
        return;
    }
    // The shortest round-trip digits come from the scientific form; they are then laid out
    // positionally (the fixed form would print the exact binary value of large numbers).
    char buf[64];
    auto res = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::scientific);
    std::string_view sci(buf, static_cast<size_t>(res.ptr - buf));
    if (sci.front() == '-') {
        out += '-';
        sci.remove_prefix(1);
    }
    size_t e = sci.find('e');
    std::string digits;
    for (char c : sci.substr(0, e))
        if (c != '.') digits += c;
    int exp = 0;
    // from_chars accepts a leading minus but not a plus, so the plus of "1e+20" is stepped over.
    std::from_chars(sci.data() + e + 1 + (sci[e + 1] == '+'), sci.data() + sci.size(), exp);
    if (exp >= 0) {
        const size_t int_len = static_cast<size_t>(exp) + 1;
        // 1e+20 has digits "1" and int_len 21, so twenty zeros follow; 2.5e+00 has digits "25" and
        // int_len 1, giving 2.5.
        if (digits.size() <= int_len) {
            out += digits;
            out.append(int_len - digits.size(), '0');
        } else {
            out.append(digits, 0, int_len);
            out += '.';
            out.append(digits, int_len);
        }
    } else {
        out += "0.";
        // 1.5e-03 gives exp -3, hence two zeros after the point: 0.0015.
        out.append(static_cast<size_t>(-exp - 1), '0');
        out += digits;
    }
}

void JsonValue::write_to(std::string& out) const {
    switch (kind()) {
        case Kind::Null: out += "null"; break;
        case Kind::Bool: out += *as_bool() ? "true" : "false"; break;
        case Kind::Number: write_json_number(*as_number(), out); break;
        case Kind::String: out += json_quote(*as_string()); break;
        case Kind::Array: {
            out += '[';
            bool first = true;
            for (const auto& e : *as_array()) {
                if (!first) out += ',';
                first = false;
                e.write_to(out);
            }
            out += ']';
            break;
        }
        case Kind::Object: {
            out += '{';
            bool first = true;
            for (const auto& [k, v] : *as_object()) {
                if (!first) out += ',';
                first = false;
                out += json_quote(k);
                out += ':';
                v.write_to(out);
            }
            out += '}';
            break;
        }
    }
}

std::string JsonValue::to_json() const {
    std::string out;
    write_to(out);
    return out;
}

std::string json_quote(std::string_view text) {
    std::string out;
    out.reserve(text.size() + 2);
    out += '"';
    for (char ch : text) {
        // Where char is signed, UTF-8 bytes from 0x80 up are negative and would pass the < 0x20
        // test; as unsigned they are copied through unchanged.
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
                    fmt::format_to(std::back_inserter(out), "\\u{:04x}", c);
                } else {
                    out += ch;
                }
        }
    }
    out += '"';
    return out;
}

}  // namespace halvoren
