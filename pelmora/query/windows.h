// Window calls of a select list: ROW_NUMBER, RANK, DENSE_RANK, NTILE, LAG, LEAD and COUNT,
// SUM, AVG, MIN, MAX over a partition.
//
// An item is a window call when its text holds " OVER " or " OVER(" (any ASCII case). The
// call and its window specification are read from the item text; arguments are column
// names of the rows (the LAG / LEAD default alone is evaluated over the row). Each call's
// value is added to every row under the item's expression text and, with an alias, under
// the alias too; rows keep their order. Aggregates always cover the whole partition: there
// are no running totals and no frames (frame words after ORDER BY are ignored).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pelmora/error/db_error.h"
#include "pelmora/state/row.h"
#include "pelmora/functions/function_registry.h"

namespace pelmora {

struct WindowOrderKey {
    std::string column;
    bool ascending = true;
};

struct WindowFunction {
    std::string expression_text;        // the item before its alias; the first added column
    std::optional<std::string> alias;   // the second added column
    std::string name;                   // trimmed, ASCII upper case
    std::string argument;               // the column the call reads
    uint64_t parameter = 1;             // LAG / LEAD offset, NTILE bucket count
    std::optional<std::string> default_text;  // LAG / LEAD: the value where no row exists
    std::vector<std::string> partition_by;
    std::vector<WindowOrderKey> order_by;  // comma-separated list, each ASC or DESC
};

// None when the item is no window call or its call or OVER lacks its parentheses.
[[nodiscard]] std::optional<WindowFunction> parse_window_function(std::string_view item);

// The values of one call, one per row, in row order.
[[nodiscard]] std::vector<Value> compute_window_values(const std::vector<Row>& rows, const WindowFunction& fn,
                                                       const FunctionRegistry* registry);

// Computes every window item over the rows and adds its values to them. Never fails:
// unknown functions and missing columns give NULL.
[[nodiscard]] DbResult<void> apply_window_functions(std::vector<Row>& rows, const std::vector<std::string>& items,
                                                    const FunctionRegistry* registry = nullptr);

// Over rows already shaped one column per item (group rows): each window item's value
// replaces the item's own column, so the rows keep their width.
[[nodiscard]] DbResult<void> apply_window_functions_in_place(std::vector<Row>& rows,
                                                             const std::vector<std::string>& items,
                                                             const FunctionRegistry* registry = nullptr);

[[nodiscard]] bool has_window_item(const std::vector<std::string>& items);

}  // namespace pelmora
