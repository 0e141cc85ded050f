/*
 * Evaluates a time value with its modifiers and renders the result as a SQL value. The six SQL
 * entry points go through with_time, which calls datetime_eval and passes a usable time to a small
 * rendering lambda. datetime_eval picks a reading of the first argument by its kind, then feeds
 * the running time through the modifiers from left to right. Errors travel in the outer DbResult,
 * while an empty inner optional becomes SQL NULL.
 */
#include "pelmora/functions/datetime_functions.h"

#include <limits>

#include "pelmora/functions/numeric_text.h"
#include "pelmora/functions/scalar_functions.h"
#include "platform/ascii_text.h"

namespace pelmora {
namespace {

bool is_unixepoch_word(const Value& v) {
    if (v.kind() != Value::Kind::Text) return false;
    // Matches the whole trimmed word in any ASCII letter case, so " UnixEpoch " counts but
    // "unixepoch 1" does not.
    std::string_view s = trim_white_space(v.as_text());
    return platform::ascii_equals_ignore_case(s, "unixepoch");
}

// Unix seconds to milliseconds; integers exactly (clamped), other numbers via doubles.
int64_t millis_from_unix_value(const Value& v, double seconds) {
    if (v.kind() == Value::Kind::Integer) {
        // The 128-bit product cannot overflow, so the clamp sees the true value. Going through a
        // double instead would lose exactness for integers beyond 2^53.
        __int128 ms = static_cast<__int128>(v.as_integer()) * 1000;
        if (ms > std::numeric_limits<int64_t>::max()) return std::numeric_limits<int64_t>::max();
        if (ms < std::numeric_limits<int64_t>::min()) return std::numeric_limits<int64_t>::min();
        return static_cast<int64_t>(ms);
    }
    return millis_from_double(seconds * 1000.0);
}

// Keeps the two failure layers apart: an outer error is passed on, an empty inner optional becomes
// a NULL value, and render runs only when a time exists.
template <typename Render>
DbResult<Value> with_time(std::span<const Value> args, Render render) {
    auto t = datetime_eval(args);
    if (!t) return std::unexpected(std::move(t.error()));
    if (!*t) return Value();
    return render(**t);
}

}  // namespace

DbResult<std::optional<CivilDateTime>> datetime_eval(std::span<const Value> args) {
    using Result = std::optional<CivilDateTime>;
    // STRFTIME with only a format also lands here, because it passes on the span after the format.
    if (args.empty()) return Result(datetime_from_millis(current_millis()));
    const Value& first = args[0];
    if (first.is_null()) return Result();

    bool unix_mode = false;
    // The whole list is scanned before the first argument is read, since the word changes how that
    // argument is understood wherever it stands.
    for (size_t i = 1; i < args.size(); ++i) unix_mode = unix_mode || is_unixepoch_word(args[i]);

    CivilDateTime t;
    if (unix_mode) {
        // Blobs and vectors are turned away before read_number, so they give NULL.
        auto seconds = first.kind() == Value::Kind::Blob || first.kind() == Value::Kind::Vector
                           ? std::optional<double>()
                           : read_number(first);
        if (!seconds) return Result();
        t = datetime_from_millis(millis_from_unix_value(first, *seconds));
    } else if (first.kind() == Value::Kind::Integer || first.kind() == Value::Kind::Real) {
        double jd = first.kind() == Value::Kind::Integer ? static_cast<double>(first.as_integer()) : first.as_real();
        // 2440587.5 is the Julian day of 1970-01-01 00:00 UTC. For example, 2440588.0 leaves 0.5
        // days, or 43,200,000 ms, which is noon that day.
        t = datetime_from_millis(millis_from_double((jd - 2440587.5) * 86'400'000.0));
    } else if (first.kind() == Value::Kind::Text) {
        auto parsed = parse_datetime_text(first.as_text());
        if (!parsed) return Result();
        t = *parsed;
    } else {
        return Result();
    }

    // Order matters: a bad modifier ahead of a NULL one gives the error, while a NULL ahead of a
    // bad one gives NULL.
    for (size_t i = 1; i < args.size(); ++i) {
        const Value& m = args[i];
        if (m.is_null()) return Result();
        // A number as a modifier goes through its display text, so it fails as one word.
        auto next = apply_datetime_modifier(t, m.kind() == Value::Kind::Text ? m.as_text() : m.to_string());
        if (!next) return std::unexpected(std::move(next.error()));
        if (!*next) return Result();  // left the representable range
        t = **next;
    }
    return Result(t);
}

DbResult<Value> sql_date(std::span<const Value> args) {
    return with_time(args, [](const CivilDateTime& t) { return Value::text(format_date(t)); });
}

DbResult<Value> sql_time(std::span<const Value> args) {
    return with_time(args, [](const CivilDateTime& t) { return Value::text(format_time(t)); });
}

DbResult<Value> sql_datetime(std::span<const Value> args) {
    return with_time(args, [](const CivilDateTime& t) { return Value::text(format_datetime(t)); });
}

DbResult<Value> sql_julianday(std::span<const Value> args) {
    return with_time(args, [](const CivilDateTime& t) { return Value::real(julian_day(t)); });
}

DbResult<Value> sql_unixepoch(std::span<const Value> args) {
    return with_time(args, [](const CivilDateTime& t) { return Value::integer(unix_seconds(t)); });
}

DbResult<Value> sql_strftime(std::span<const Value> args) {
    // A missing or NULL format answers before the time is evaluated, so a bad modifier is not
    // reported then.
    if (args.empty() || args[0].is_null()) return Value();
    std::string format = value_text(args[0]);
    return with_time(args.subspan(1),
                     [&](const CivilDateTime& t) { return Value::text(strftime_render(format, t)); });
}

}  // namespace pelmora
