/*
 * Turns values into the declared type of their column and works out generated columns from the
 * rest of the row. coerce_to_column_type first asks kept_by_column_type whether the value can pass
 * through untouched, then branches on the column's type, with the two text parsers deciding which
 * strings count as numbers. compute_generated_columns evaluates the generated expressions in
 * column order and sends each result through the same conversion before putting it back into the
 * row. A refusal comes back as an error value, and by then the row may already hold some newly
 * computed columns.
 */
#include "pelmora/writes/coercion.h"

#include <charconv>
#include <cmath>

#include <fmt/format.h>

#include "platform/unicode.h"
#include "pelmora/query/name_matching.h"
#include "pelmora/query/select_items.h"

namespace pelmora {

namespace {

// Collects the digits as an unsigned magnitude and applies the sign at the end, so the one value
// whose magnitude exceeds INT64_MAX, -2^63, can still be read. Blanks, an empty text and a lone
// sign all give nullopt.
std::optional<int64_t> parse_integer_text(std::string_view t) {
    size_t i = 0;
    bool negative = false;
    if (i < t.size() && (t[i] == '+' || t[i] == '-')) negative = t[i++] == '-';
    if (i == t.size()) return std::nullopt;
    uint64_t magnitude = 0;
    for (; i < t.size(); ++i) {
        if (t[i] < '0' || t[i] > '9') return std::nullopt;
        const uint64_t d = static_cast<uint64_t>(t[i] - '0');
        // Tests before multiplying, since unsigned overflow would wrap unnoticed. With magnitude
        // 1844674407370955161 a next digit of 5 gives exactly UINT64_MAX and passes, while a 6
        // lowers the limit to 1844674407370955160 and is refused.
        if (magnitude > (UINT64_MAX - d) / 10) return std::nullopt;
        magnitude = magnitude * 10 + d;
    }
    if (negative) {
        if (magnitude > static_cast<uint64_t>(INT64_MAX) + 1) return std::nullopt;
        // A magnitude of 2^63 has no positive int64_t to negate, so "-9223372036854775808" is
        // answered with INT64_MIN directly.
        return magnitude == static_cast<uint64_t>(INT64_MAX) + 1 ? INT64_MIN : -static_cast<int64_t>(magnitude);
    }
    if (magnitude > static_cast<uint64_t>(INT64_MAX)) return std::nullopt;
    return static_cast<int64_t>(magnitude);
}

// The whole text as a float: no blanks, an optional sign, decimal or exponent form, or
// inf / infinity / nan.
template <typename F>
std::optional<F> parse_float_text(std::string_view t) {
    if (t.empty()) return std::nullopt;
    std::string_view body = t;
    bool negative = false;
    // from_chars accepts no leading plus, so the sign is taken off here and applied to the result.
    // A second sign has to be refused by hand: in "+-1" the remaining "-1" would otherwise parse.
    if (body[0] == '+' || body[0] == '-') {
        negative = body[0] == '-';
        body.remove_prefix(1);
        if (body.empty() || body[0] == '+' || body[0] == '-') return std::nullopt;
    }
    F out{};
    auto [ptr, ec] = std::from_chars(body.data(), body.data() + body.size(), out, std::chars_format::general);
    if (ec == std::errc::result_out_of_range) {
        // Too large for the type: infinity, as a parse of the decimal would round to.
        bool tiny = body.find_first_of("eE") != std::string_view::npos && body.find("e-") != std::string_view::npos;
        out = tiny ? F(0) : std::numeric_limits<F>::infinity();
    } else if (ec != std::errc() || ptr != body.data() + body.size()) {
        // from_chars stops at the first character it cannot use, so "1.5x" parses as 1.5 with ptr
        // on the x. Comparing ptr with the end is what refuses such a tail.
        return std::nullopt;
    }
    return negative ? -out : out;
}

std::string display(const Value& v) { return v.to_string(); }

DbError invalid_for(const Value& v, const char* type) {
    return DbError::constraint(fmt::format("Invalid value {} for {} column", value_debug(v), type));
}

}  // namespace

bool kept_by_column_type(const ColumnDef& column, const Value& value) { return kept_by_column_type(column, value.kind()); }

bool kept_by_column_type(const ColumnDef& column, Value::Kind kind) {
    switch (kind) {
        case Value::Kind::Null: return true;
        case Value::Kind::Integer: return column.data_type.kind == DataType::Kind::Integer;
        case Value::Kind::Real: return column.data_type.kind == DataType::Kind::Real;
        case Value::Kind::Text: return column.data_type.kind == DataType::Kind::Text;
        case Value::Kind::Blob: return column.data_type.kind == DataType::Kind::Blob;
        // Kind alone cannot settle a vector, because its component count must still be compared
        // with the column's dims.
        case Value::Kind::Vector: return false;
    }
    return false;
}

DbResult<Value> coerce_to_column_type(const ColumnDef& column, Value value) {
    if (kept_by_column_type(column, value)) return value;
    const Value::Kind k = value.kind();
    switch (column.data_type.kind) {
        case DataType::Kind::Integer: {
            if (k == Value::Kind::Integer) return value;
            // Only a finite whole number within range is cast, as casting any other double to
            // int64_t is undefined. 3.0 becomes 3, while 3.5, NaN and the infinities get the error
            // below.
            if (k == Value::Kind::Real) {
                const double x = value.as_real();
                // 2^63 itself does not fit: refused, never saturated.
                if (std::isfinite(x) && x == std::trunc(x) && x >= -9223372036854775808.0 && x < 9223372036854775808.0)
                    return Value::integer(static_cast<int64_t>(x));
                return std::unexpected(DbError::constraint(fmt::format(
                    "Cannot store floating-point {} in INTEGER column without truncation", display(value))));
            }
            if (k == Value::Kind::Text) {
                if (auto n = parse_integer_text(value.as_text())) return Value::integer(*n);
                return std::unexpected(
                    DbError::constraint(fmt::format("Cannot convert text '{}' to INTEGER", value.as_text())));
            }
            return std::unexpected(invalid_for(value, "INTEGER"));
        }
        case DataType::Kind::Real: {
            if (k == Value::Kind::Real) return value;
            // Integers beyond 2^53 in size may be rounded to the nearest double: 9007199254740993
            // is stored as 9007199254740992.
            if (k == Value::Kind::Integer) return Value::real(static_cast<double>(value.as_integer()));
            if (k == Value::Kind::Text) {
                if (auto d = parse_float_text<double>(value.as_text())) return Value::real(*d);
                return std::unexpected(
                    DbError::constraint(fmt::format("Cannot convert text '{}' to REAL", value.as_text())));
            }
            return std::unexpected(invalid_for(value, "REAL"));
        }
        case DataType::Kind::Text: {
            if (k == Value::Kind::Text) return value;
            if (k == Value::Kind::Integer || k == Value::Kind::Real) return Value::text(display(value));
            return std::unexpected(invalid_for(value, "TEXT"));
        }
        case DataType::Kind::Blob: {
            if (k == Value::Kind::Blob) return value;
            return std::unexpected(invalid_for(value, "BLOB"));
        }
        case DataType::Kind::Vector: {
            const uint64_t n = column.data_type.dims;
            if (k == Value::Kind::Vector) {
                if (value.as_vector().size() != n)
                    return std::unexpected(DbError::vector_dimension_mismatch(n, value.as_vector().size()));
                return value;
            }
            if (k == Value::Kind::Text) {
                const std::string& raw = value.as_text();
                auto text_error = [&] {
                    return DbError::constraint(fmt::format("Expected VECTOR({}), got Text(\"{}\")", n, raw));
                };
                const std::string_view t = platform::trim_white_space(raw);
                if (t.size() < 2 || t.front() != '[' || t.back() != ']') return std::unexpected(text_error());
                std::vector<float> parts;
                std::string_view inner = t.substr(1, t.size() - 2);
                // Cuts one component off the front per round, so "[1, 2.5]" yields "1" and then "
                // 2.5", trimmed before parsing. An empty piece does not parse, which refuses "[]",
                // "[1,]" and "[1,,2]".
                while (true) {
                    const size_t comma = inner.find(',');
                    auto piece = platform::trim_white_space(inner.substr(0, comma));
                    auto f = parse_float_text<float>(piece);
                    if (!f) return std::unexpected(text_error());
                    parts.push_back(*f);
                    if (comma == std::string_view::npos) break;
                    inner.remove_prefix(comma + 1);
                }
                // The count is compared only after all pieces have parsed, so a malformed
                // component is reported as a text error even when the count is wrong too.
                if (parts.size() != n) return std::unexpected(DbError::vector_dimension_mismatch(n, parts.size()));
                return Value::vector(std::move(parts));
            }
            return std::unexpected(
                DbError::constraint(fmt::format("Expected VECTOR({}), got {}", n, value_debug(value))));
        }
    }
    return value;
}

DbResult<void> compute_generated_columns(const EngineState& state, std::string_view table,
                                         const std::vector<ColumnDef>& columns, std::vector<Value>& values) {
    bool any = false;
    for (const auto& c : columns) any = any || c.generated_expr.has_value();
    if (!any) return {};
    std::vector<std::string> names;
    for (const auto& c : columns) names.push_back(c.name);
    const ColumnNames shared = make_column_names(std::move(names));
    for (size_t i = 0; i < columns.size(); ++i) {
        const ColumnDef& c = columns[i];
        if (!c.generated_expr) continue;
        // Built anew for each generated column so that it carries the results of earlier rounds.
        // With b = a + 1 and c = b * 2, a row with a = 4 gets b = 5 and then c = 10.
        const Row row(shared, values);
        auto v = eval_operand_text(row, *c.generated_expr, *c.generated_expr, state.functions.get());
        if (!v) return std::unexpected(v.error());
        auto converted = coerce_to_column_type(c, std::move(*v));
        if (!converted) return std::unexpected(qualify_column_error(converted.error(), c, table));
        // A row shorter than the column list is not extended; the result for a missing position is
        // dropped.
        if (i < values.size()) values[i] = std::move(*converted);
    }
    return {};
}

}  // namespace pelmora
