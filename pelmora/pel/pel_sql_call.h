// The six PEL_ SQL functions as the expression evaluator meets them: an expression text
// such as PEL_CLASSIFY(body, '[billing, sales]') is recognised, its argument text split and
// read, the decision run on the default engine, and the result turned into a Value.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pelmora/error/db_error.h"
#include "pelmora/sql/value.h"

namespace pelmora {

// Looks up the value the first argument names in the current row (a column, or a
// JSON_EXTRACT(column, path) reference); none when it names nothing.
using PelColumnLookup = std::function<std::optional<Value>(std::string_view)>;

// True when `expr`, compared in ASCII upper case, starts with one of the six names directly
// followed by "(" and ends with ")".
[[nodiscard]] bool is_pel_sql_call(std::string_view expr);

// Splits an argument text at commas outside single quotes, double quotes and square
// brackets; each argument trimmed. An empty text gives one empty argument.
[[nodiscard]] std::vector<std::string> split_pel_arguments(std::string_view inner);

// Evaluates a recognised call; none when `expr` is no PEL_ call. Results: labels as Text,
// PEL_SCORE as Real, the verify forms as Integer 1 or 0.
[[nodiscard]] std::optional<DbResult<Value>> eval_pel_sql_call(std::string_view expr,
                                                               const PelColumnLookup& lookup);

}  // namespace pelmora
