/*
 * Turns text into numbers without consulting the locale. The floating-point reader trims, takes
 * off the sign, handles the special words, checks the grammar by hand and only then lets
 * from_chars convert. The integer readers are stricter: they do not trim, and the signed one
 * builds on the unsigned one and narrows its range. Unreadable text gives an empty optional in all
 * of them.
 */
#include "pelmora/functions/numeric_text.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>

#include "platform/ascii_text.h"
#include "platform/unicode.h"

namespace pelmora {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

std::string_view trim_white_space(std::string_view text) { return platform::trim_white_space(text); }

std::optional<double> read_decimal_number(std::string_view text) {
    std::string_view s = trim_white_space(text);
    bool negative = false;
    if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
        // from_chars accepts no leading '+', so the sign is removed here and put back at the end.
        // That also makes "-0" a negative zero.
        negative = s[0] == '-';
        s.remove_prefix(1);
    }
    if (s.empty()) return std::nullopt;
    if (platform::ascii_equals_ignore_case(s, "inf") || platform::ascii_equals_ignore_case(s, "infinity")) {
        return negative ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
    }
    if (platform::ascii_equals_ignore_case(s, "nan")) {
        double nan = std::numeric_limits<double>::quiet_NaN();
        return negative ? -nan : nan;
    }
    // Validate the grammar ourselves; from_chars alone would accept "nan(...)" and prefixes.
    size_t i = 0;
    size_t int_digits = 0, frac_digits = 0;
    while (i < s.size() && is_digit(s[i])) ++i, ++int_digits;
    if (i < s.size() && s[i] == '.') {
        ++i;
        while (i < s.size() && is_digit(s[i])) ++i, ++frac_digits;
    }
    // Counting both sides together admits "5." and ".5" but rejects a lone "." or a bare exponent
    // such as "e5".
    if (int_digits + frac_digits == 0) return std::nullopt;
    int64_t exponent = 0;
    if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
        ++i;
        bool exp_negative = false;
        if (i < s.size() && (s[i] == '+' || s[i] == '-')) exp_negative = s[i++] == '-';
        size_t exp_digits = 0;
        while (i < s.size() && is_digit(s[i])) {
            // Later digits are still consumed but no longer added once the exponent reaches 1e9.
            // It therefore stays below 1e10 and cannot overflow, however long the text.
            if (exponent < 1'000'000'000) exponent = exponent * 10 + (s[i] - '0');
            ++i, ++exp_digits;
        }
        if (exp_digits == 0) return std::nullopt;
        if (exp_negative) exponent = -exponent;
    }
    if (i != s.size()) return std::nullopt;

    double value = 0;
    auto result = std::from_chars(s.data(), s.data() + s.size(), value, std::chars_format::general);
    // from_chars leaves value untouched on a range error and does not say which end was passed.
    // "1e400" has magnitude 1, and 1 + 400 is positive, so it becomes infinity. "0.001e-400" has
    // magnitude -2, and -402 gives zero.
    if (result.ec == std::errc::result_out_of_range) {
        // Overflow or underflow: decide by the decimal magnitude of the first non-zero digit.
        int64_t magnitude = 0;
        size_t j = 0;
        while (j < s.size() && s[j] == '0') ++j;
        if (j < s.size() && is_digit(s[j])) {
            size_t k = j;
            while (k < s.size() && is_digit(s[k])) ++k;
            magnitude = static_cast<int64_t>(k - j);
        } else if (j < s.size() && s[j] == '.') {
            ++j;
            int64_t zeros = 0;
            while (j < s.size() && s[j] == '0') ++j, ++zeros;
            magnitude = -zeros;
        }
        value = (magnitude + exponent > 0) ? std::numeric_limits<double>::infinity() : 0.0;
    } else if (result.ec != std::errc() || result.ptr != s.data() + s.size()) {
        return std::nullopt;
    }
    return negative ? -value : value;
}

std::optional<uint32_t> read_u32_decimal(std::string_view text) {
    if (!text.empty() && text[0] == '+') text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    uint64_t v = 0;
    for (char c : text) {
        if (!is_digit(c)) return std::nullopt;
        v = v * 10 + static_cast<uint64_t>(c - '0');
        // Checking after each digit keeps v within 32 bits before the next multiplication, so the
        // 64-bit arithmetic cannot wrap. "4294967295" passes and "4294967296" fails.
        if (v > std::numeric_limits<uint32_t>::max()) return std::nullopt;
    }
    return static_cast<uint32_t>(v);
}

std::optional<int32_t> read_i32_plus_decimal(std::string_view text) {
    auto v = read_u32_decimal(text);
    // Rejects values above 2147483647 before the cast. A '-' has already failed as a non-digit.
    if (!v || *v > static_cast<uint32_t>(std::numeric_limits<int32_t>::max())) return std::nullopt;
    return static_cast<int32_t>(*v);
}

}  // namespace pelmora
