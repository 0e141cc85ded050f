/*
 * Turns the evaluated arguments of a SQL function call into one result value. The usual path is a
 * test for missing or NULL arguments, a reading of the rest as text (value_text, text_of) or as a
 * number (read_number), the work itself, and a fresh Value. Text functions measure and cut by
 * characters, using the helpers of text_characters.h, so a multi-byte sequence is not split. Bad
 * operands of numeric functions come back as the error side of DbResult, while a zero divisor or a
 * negative square root gives NULL.
 */
#include "pelmora/functions/scalar_functions.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "pelmora/functions/numeric_text.h"
#include "pelmora/functions/text_characters.h"
#include "platform/unicode.h"

namespace pelmora {
namespace {

// The size is tested first, so a position past the end of the span is never read.
bool absent(Args args, size_t i) { return args.size() <= i || args[i].is_null(); }

DbError refuse(std::string text) { return DbError::constraint(std::move(text)); }

// A Text's own bytes without a copy; any other value's display text, kept in `scratch`.
std::string_view text_of(const Value& v, std::string& scratch) {
    // The view points into `v` or into `scratch`, so both must outlive it and `scratch` must stay
    // unchanged meanwhile.
    if (v.kind() == Value::Kind::Text) return v.as_text();
    scratch = v.to_string();
    return scratch;
}

enum class TrimSide { Both, Left, Right };

// Narrows [begin, end) over the character list from the chosen sides. The second argument is a set
// of characters, not a substring: trimming 'xyhixy' with 'yx' on both sides leaves 'hi'.
DbResult<Value> trim_impl(Args args, TrimSide side) {
    if (absent(args, 0)) return Value();
    std::string text = value_text(args[0]);
    std::vector<std::string_view> chars = characters(text);
    size_t begin = 0, end = chars.size();
    if (args.size() < 2) {
        auto is_space = [&](size_t i) {
            size_t pos = 0;
            return platform::is_white_space(platform::decode_utf8(chars[i], pos));
        };
        if (side != TrimSide::Right) {
            while (begin < end && is_space(begin)) ++begin;
        }
        if (side != TrimSide::Left) {
            while (end > begin && is_space(end - 1)) --end;
        }
    } else {
        if (args[1].is_null()) return Value();
        // `set` holds views into `set_text`, which therefore has to live as long. Empty text
        // yields no characters, so nothing is trimmed.
        std::string set_text = value_text(args[1]);
        std::vector<std::string_view> set = characters(set_text);
        auto in_set = [&](size_t i) { return std::find(set.begin(), set.end(), chars[i]) != set.end(); };
        if (side != TrimSide::Right) {
            while (begin < end && in_set(begin)) ++begin;
        }
        if (side != TrimSide::Left) {
            while (end > begin && in_set(end - 1)) --end;
        }
    }
    std::string out;
    for (size_t i = begin; i < end; ++i) out.append(chars[i]);
    return Value::text(std::move(out));
}

// FLOOR and CEIL share everything but the rounding and the message word.
DbResult<Value> round_to_whole(Args args, double (*op)(double), const char* word) {
    if (absent(args, 0)) return Value();
    // An Integer is already whole; going through double could change one beyond 2^53.
    if (args[0].kind() == Value::Kind::Integer) return args[0];
    auto x = read_number(args[0]);
    if (!x) return std::unexpected(refuse(fmt::format("Cannot compute {} on {}", word, value_debug(args[0]))));
    return Value::real(op(*x));
}

}  // namespace

std::string value_text(const Value& v) {
    if (v.kind() == Value::Kind::Text) return v.as_text();
    return v.to_string();
}

std::optional<double> read_number(const Value& v) {
    switch (v.kind()) {
        case Value::Kind::Integer: return static_cast<double>(v.as_integer());
        case Value::Kind::Real: return v.as_real();
        case Value::Kind::Text: return read_decimal_number(v.as_text());
        default: return std::nullopt;
    }
}

DbResult<Value> sql_upper(Args args) {
    if (absent(args, 0)) return Value();
    return Value::text(platform::to_upper(value_text(args[0])));
}

DbResult<Value> sql_lower(Args args) {
    if (absent(args, 0)) return Value();
    return Value::text(platform::to_lower(value_text(args[0])));
}

DbResult<Value> sql_length(Args args) {
    if (absent(args, 0)) return Value();
    // A Blob is measured in bytes, other kinds in characters of their text: 'né' takes three bytes
    // and counts as 2.
    if (args[0].kind() == Value::Kind::Blob) return Value::integer(static_cast<int64_t>(args[0].as_blob().size()));
    std::string scratch;
    return Value::integer(static_cast<int64_t>(character_count(text_of(args[0], scratch))));
}

DbResult<Value> sql_abs(Args args) {
    if (absent(args, 0)) return Value();
    const Value& v = args[0];
    if (v.kind() == Value::Kind::Integer) {
        int64_t x = v.as_integer();
        // The magnitude of INT64_MIN has no 64-bit integer: it overflows to a Real.
        if (x == std::numeric_limits<int64_t>::min()) return Value::real(9223372036854775808.0);
        // Negation cannot overflow here, since the one value without a positive counterpart has
        // returned above.
        return Value::integer(x < 0 ? -x : x);
    }
    if (v.kind() == Value::Kind::Real) return Value::real(std::fabs(v.as_real()));
    // Text is refused even when it spells a number, because read_number is not consulted.
    return std::unexpected(refuse(fmt::format("Cannot compute ABS on {}", value_debug(v))));
}

DbResult<Value> sql_round(Args args) {
    if (absent(args, 0)) return Value();
    const Value& v = args[0];
    if (v.kind() == Value::Kind::Integer) return v;
    if (v.kind() != Value::Kind::Real) return std::unexpected(refuse(fmt::format("Cannot ROUND {}", value_debug(v))));
    double x = v.as_real();
    if (args.size() >= 2 && args[1].kind() == Value::Kind::Integer) {
        // Only the low 32 bits of the digits argument count, read as signed: 4294967298, which is
        // 2^32 + 2, means 2 digits.
        auto d = static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(args[1].as_integer())));
        if (d >= 1) {
            // Scales, rounds and scales back: 3.14159 with 2 digits becomes 314.159, then 314,
            // then 3.14.
            double p = std::pow(10.0, d);
            return Value::real(std::round(x * p) / p);
        }
    }
    // Reached for zero, negative, absent or non-Integer digits, so ROUND(1234.5, -2) is 1235.
    // Halves go away from zero: -2.5 gives -3.
    return Value::real(std::round(x));
}

DbResult<Value> sql_coalesce(Args args) {
    for (const Value& v : args) {
        if (!v.is_null()) return v;
    }
    return Value();
}

DbResult<Value> sql_concat(Args args) {
    std::string out;
    for (const Value& v : args) {
        // NULLs are skipped, not propagated: 'a', NULL, 'b' gives 'ab', and a call with nothing
        // but NULLs gives empty text.
        if (v.is_null()) continue;
        if (v.kind() == Value::Kind::Text) out += v.as_text();
        else v.fmt_display(out);
    }
    return Value::text(std::move(out));
}

std::pair<size_t, size_t> substr_range(std::string_view text, const Value* start_at, const Value* length) {
    // Characters are contiguous, so the cut is one byte range: from character S on, L of them.
    uint64_t start = 0;
    if (start_at && start_at->kind() == Value::Kind::Integer) {
        int64_t v = start_at->as_integer();
        // SQL positions count from 1, hence v - 1 characters to skip. Zero and negative starts act
        // like 1 and do not shorten the length.
        start = v >= 2 ? static_cast<uint64_t>(v - 1) : 0;
    }
    // For 'héllo' with start 2 and length 3, begin is byte 1; é takes two bytes, so three
    // characters on, end is byte 5 and the cut is 'éll'.
    const size_t begin = skip_characters(text, 0, start);
    if (begin == text.size()) return {begin, begin};
    size_t end = text.size();
    if (length && length->kind() == Value::Kind::Integer) {
        int64_t w = length->as_integer();
        end = skip_characters(text, begin, w > 0 ? static_cast<uint64_t>(w) : 0);
    }
    return {begin, end};
}

DbResult<Value> sql_substr(Args args) {
    if (absent(args, 0)) return Value();
    std::string scratch;
    const std::string_view text = text_of(args[0], scratch);
    const auto [begin, end] =
        substr_range(text, args.size() >= 2 ? &args[1] : nullptr, args.size() >= 3 ? &args[2] : nullptr);
    return Value::text(std::string(text.substr(begin, end - begin)));
}

DbResult<Value> sql_trim(Args args) { return trim_impl(args, TrimSide::Both); }
DbResult<Value> sql_ltrim(Args args) { return trim_impl(args, TrimSide::Left); }
DbResult<Value> sql_rtrim(Args args) { return trim_impl(args, TrimSide::Right); }

DbResult<Value> sql_reverse(Args args) {
    if (absent(args, 0)) return Value();
    std::string text = value_text(args[0]);
    std::vector<std::string_view> chars = characters(text);
    std::string out;
    out.reserve(text.size());
    // Each character's bytes are appended in their own order, so multi-byte sequences survive the
    // reversal.
    for (auto it = chars.rbegin(); it != chars.rend(); ++it) out.append(*it);
    return Value::text(std::move(out));
}

DbResult<Value> sql_nullif(Args args) {
    if (args.empty()) return Value();
    if (args.size() == 1) return args[0];
    if (!args[0].is_null() && args[0].eq(args[1])) return Value();
    return args[0];
}

DbResult<Value> sql_replace(Args args) {
    if (args.size() < 3 || args[0].is_null() || args[1].is_null() || args[2].is_null()) return Value();
    std::string text = value_text(args[0]);
    std::string from = value_text(args[1]);
    std::string to = value_text(args[2]);
    // An empty search string would be found at every position without moving `pos`, and the loop
    // below would not end.
    if (from.empty()) return Value::text(std::move(text));
    std::string out;
    size_t pos = 0;
    while (true) {
        size_t at = text.find(from, pos);
        if (at == std::string::npos) break;
        out.append(text, pos, at - pos);
        out += to;
        // Continues after the match in the source text, so inserted text is not searched again:
        // 'aaa' with 'aa' replaced by 'b' gives 'ba'.
        pos = at + from.size();
    }
    out.append(text, pos, std::string::npos);
    return Value::text(std::move(out));
}

DbResult<Value> sql_instr(Args args) {
    if (args.size() < 2 || args[0].is_null() || args[1].is_null()) return Value();
    std::string text = value_text(args[0]);
    std::string sub = value_text(args[1]);
    size_t at = text.find(sub);
    if (at == std::string::npos) return Value::integer(0);
    // `at` is a byte offset; the characters before it plus one give the 1-based position. For 'l'
    // in 'héllo', `at` is 3, two characters precede it and the result is 3.
    return Value::integer(static_cast<int64_t>(character_count(std::string_view(text).substr(0, at))) + 1);
}

DbResult<Value> sql_typeof(Args args) {
    if (args.empty()) return Value::text("null");
    switch (args[0].kind()) {
        case Value::Kind::Null: return Value::text("null");
        case Value::Kind::Integer: return Value::text("integer");
        case Value::Kind::Real: return Value::text("real");
        case Value::Kind::Text: return Value::text("text");
        case Value::Kind::Blob: return Value::text("blob");
        case Value::Kind::Vector: return Value::text("vector");
    }
    return Value::text("null");
}

DbResult<Value> sql_floor(Args args) { return round_to_whole(args, [](double x) { return std::floor(x); }, "FLOOR"); }
DbResult<Value> sql_ceil(Args args) { return round_to_whole(args, [](double x) { return std::ceil(x); }, "CEIL"); }

DbResult<Value> sql_sqrt(Args args) {
    if (absent(args, 0)) return Value();
    auto x = read_number(args[0]);
    if (!x) return std::unexpected(refuse(fmt::format("Cannot compute SQRT on {}", value_debug(args[0]))));
    // NaN needs its own test, as `NaN < 0` is false.
    if (std::isnan(*x) || *x < 0) return Value();
    return Value::real(std::sqrt(*x));  // sqrt(-0.0) is -0.0
}

DbResult<Value> sql_power(Args args) {
    if (args.size() < 2 || args[0].is_null() || args[1].is_null()) return Value();
    auto a = read_number(args[0]);
    auto b = read_number(args[1]);
    if (!a || !b) {
        return std::unexpected(
            refuse(fmt::format("Cannot compute POWER({}, {})", value_debug(args[0]), value_debug(args[1]))));
    }
    return Value::real(std::pow(*a, *b));
}

DbResult<Value> sql_mod(Args args) {
    if (args.size() < 2 || args[0].is_null() || args[1].is_null()) return Value();
    // Two Integers stay in 64-bit arithmetic, exact where a double would round.
    if (args[0].kind() == Value::Kind::Integer && args[1].kind() == Value::Kind::Integer) {
        int64_t a = args[0].as_integer(), b = args[1].as_integer();
        if (b == 0) return Value();
        if (b == -1) return Value::integer(0);  // INT64_MIN % -1 traps; every x % -1 is 0
        // The sign follows the dividend: MOD(-7, 3) is -1.
        return Value::integer(a % b);
    }
    auto a = read_number(args[0]);
    auto b = read_number(args[1]);
    if (!a || !b) {
        return std::unexpected(
            refuse(fmt::format("Cannot compute MOD({}, {})", value_debug(args[0]), value_debug(args[1]))));
    }
    // Also catches -0.0, which equals 0.0; fmod would give NaN for either.
    if (*b == 0.0) return Value();
    return Value::real(std::fmod(*a, *b));
}

DbResult<Value> sql_hex(Args args) {
    if (absent(args, 0)) return Value();
    static constexpr char kDigits[] = "0123456789ABCDEF";
    std::string bytes;
    if (args[0].kind() == Value::Kind::Blob) {
        const auto& b = args[0].as_blob();
        bytes.assign(b.begin(), b.end());
    } else {
        bytes = value_text(args[0]);
    }
    std::string out;
    out.reserve(bytes.size() * 2);
    // The bytes are read as unsigned char: a signed one from 0x80 up would be negative and index
    // before the table.
    for (unsigned char c : bytes) {
        out += kDigits[c >> 4];
        out += kDigits[c & 0xF];
    }
    return Value::text(std::move(out));
}

}  // namespace pelmora
