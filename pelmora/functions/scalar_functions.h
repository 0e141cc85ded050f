// The built-in scalar functions that are not about dates and times. Each takes the
// evaluated arguments in call order and never checks their count: missing or NULL
// arguments give NULL, values of another type are read through their display text, and
// only the numeric functions refuse a value (Constraint, naming its debug form).
// Stateless; safe on any thread.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "pelmora/error/db_error.h"
#include "pelmora/sql/value.h"

namespace pelmora {

using Args = std::span<const Value>;

[[nodiscard]] DbResult<Value> sql_upper(Args args);
[[nodiscard]] DbResult<Value> sql_lower(Args args);
[[nodiscard]] DbResult<Value> sql_length(Args args);    // LENGTH, LEN
[[nodiscard]] DbResult<Value> sql_abs(Args args);
[[nodiscard]] DbResult<Value> sql_round(Args args);
[[nodiscard]] DbResult<Value> sql_coalesce(Args args);  // COALESCE, IFNULL
[[nodiscard]] DbResult<Value> sql_concat(Args args);
[[nodiscard]] DbResult<Value> sql_substr(Args args);
// The byte range [first, second) SUBSTR cuts from `text`, from its start and length
// arguments (null pointers where the call has none).
[[nodiscard]] std::pair<size_t, size_t> substr_range(std::string_view text, const Value* start, const Value* length);
[[nodiscard]] DbResult<Value> sql_trim(Args args);
[[nodiscard]] DbResult<Value> sql_ltrim(Args args);
[[nodiscard]] DbResult<Value> sql_rtrim(Args args);
[[nodiscard]] DbResult<Value> sql_reverse(Args args);
[[nodiscard]] DbResult<Value> sql_nullif(Args args);
[[nodiscard]] DbResult<Value> sql_replace(Args args);
[[nodiscard]] DbResult<Value> sql_instr(Args args);
[[nodiscard]] DbResult<Value> sql_typeof(Args args);
[[nodiscard]] DbResult<Value> sql_floor(Args args);
[[nodiscard]] DbResult<Value> sql_ceil(Args args);      // CEIL, CEILING
[[nodiscard]] DbResult<Value> sql_sqrt(Args args);
[[nodiscard]] DbResult<Value> sql_power(Args args);     // POWER, POW
[[nodiscard]] DbResult<Value> sql_mod(Args args);
[[nodiscard]] DbResult<Value> sql_hex(Args args);

// The text of a value: a Text as it is, any other value as its display text.
[[nodiscard]] std::string value_text(const Value& v);
// The numeric reading: Integer as a Real, Real unchanged, Text by the decimal form; none for
// unreadable Text, Blob, Vector and NULL.
[[nodiscard]] std::optional<double> read_number(const Value& v);

}  // namespace pelmora
