// Select items: an expression text with an optional AS alias, evaluated into one output
// row per input row.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pelmora/error/db_error.h"
#include "pelmora/state/row.h"
#include "pelmora/functions/function_registry.h"

namespace pelmora {

// (expression, alias): the last top-level " as " (spaces on both sides, outside quotes and
// parentheses) separates them; the alias is kept as written, quotes included.
[[nodiscard]] std::pair<std::string_view, std::optional<std::string_view>> split_alias(std::string_view item);

// The reading of a top-level item: expression, quoted string, number, NULL, the row's
// columns, TRUE and FALSE as 1 and 0 unless a column has that name, what a parenthesised
// text encloses, then the row's column named `alt_name` (the item's alias or whole text),
// else NULL.
[[nodiscard]] DbResult<Value> eval_operand_text(const Row& row, std::string_view text, std::string_view alt_name,
                                                const FunctionRegistry* registry);

// One output row: one value per item, named by the alias or the expression text.
[[nodiscard]] DbResult<Row> project_row(const std::vector<std::string>& items, const Row& row,
                                        const FunctionRegistry* registry);
// The same with a name list made once for many rows (names_for_items).
[[nodiscard]] DbResult<Row> project_row_named(const std::vector<std::string>& items, const ColumnNames& names,
                                              const Row& row, const FunctionRegistry* registry);
[[nodiscard]] ColumnNames names_for_items(const std::vector<std::string>& items);

[[nodiscard]] bool has_aggregate_call(const std::vector<std::string>& items);
[[nodiscard]] bool has_over_clause(std::string_view item);

}  // namespace pelmora
