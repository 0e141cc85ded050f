// What SELECT does with subqueries of its own text: a WHERE or HAVING made into a condition
// tree with every subquery replaced by its result, and select items holding subqueries,
// prepared once per statement and evaluated per row.
//
// Subqueries are run once, when the condition or the items are prepared; a subquery that
// reads the outer row is run the same way (the outer-row binding comes with correlated
// subqueries).
#pragma once

#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "pelmora/error/db_error.h"
#include "pelmora/exec/condition_tree.h"
#include "pelmora/exec/engine_state.h"
#include "pelmora/exec/row.h"
#include "pelmora/pager/pager.h"
#include "pelmora/sql/statement.h"

namespace pelmora {

// WHERE / HAVING as a condition tree: IN subqueries become key sets, EXISTS and comparisons
// with a subquery on both ends constants, scalar comparisons Compare leaves.
[[nodiscard]] DbResult<ConditionTree> materialize_where(EngineState& state, Pager& pager, const WhereExpr& where);
[[nodiscard]] DbResult<std::optional<ConditionTree>> materialize_optional(EngineState& state, Pager& pager,
                                                                         const std::optional<WhereExpr>& where);

// The single value of a subquery: NULL for no row, the first column of its one row;
// SqlSyntax "Scalar subquery returned more than 1 row" for more.
[[nodiscard]] DbResult<Value> eval_scalar_subquery(EngineState& state, Pager& pager, const Statement& subquery);

struct PreparedSelectItem {
    std::string text;
    std::string expression;
    std::string name;
    // Text pieces and subquery values, in source order; empty without a subquery.
    std::vector<std::variant<std::string, Value>> parts;
    bool single_subquery = false;
};

[[nodiscard]] DbResult<std::vector<PreparedSelectItem>> parse_select_items(EngineState& state, Pager& pager,
                                                                          const std::vector<std::string>& items);
[[nodiscard]] DbResult<Value> eval_projection_item(EngineState& state, const Row& row,
                                                   const PreparedSelectItem& item);
[[nodiscard]] DbResult<Row> project_select_items(EngineState& state, const Row& row,
                                                 const std::vector<PreparedSelectItem>& items);
// Appends to every row the items named in `names` that are not columns of the rows yet.
[[nodiscard]] DbResult<void> eval_select_list(EngineState& state, std::vector<Row>& rows,
                                              const std::vector<PreparedSelectItem>& items,
                                              const std::vector<std::string>& names);

// SQL text of a value that lexes back to the same value.
[[nodiscard]] std::string value_sql_text(const Value& v);

}  // namespace pelmora
