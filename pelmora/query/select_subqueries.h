// What SELECT does with subqueries of its own text: a WHERE or HAVING made into a condition
// tree (see condition_subqueries.h), and select items holding subqueries, prepared once
// per statement and evaluated per row.
//
// An item's subquery that does not read the outer row runs once, at preparation; a
// correlated one runs per row with the row bound in, once per distinct set of outer
// values: its results are cached as long as the prepared items live.
#pragma once

#include <memory>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "pelmora/error/db_error.h"
#include "pelmora/query/condition_subqueries.h"
#include "pelmora/expressions/condition_tree.h"
#include "pelmora/state/engine_state.h"
#include "pelmora/state/row.h"
#include "pelmora/pager/pager.h"
#include "pelmora/sql/statement.h"

namespace pelmora {

// WHERE / HAVING as a condition tree (materialize_expr_subqueries); with no outer tables
// no subquery is taken as correlated.
[[nodiscard]] DbResult<ConditionTree> materialize_where(EngineState& state, Pager& pager, const WhereExpr& where,
                                                        std::span<const TableDef> outer_tables = {});
[[nodiscard]] DbResult<std::optional<ConditionTree>> materialize_optional(EngineState& state, Pager& pager,
                                                                         const std::optional<WhereExpr>& where,
                                                                         std::span<const TableDef> outer_tables = {});

// What the correlated parts of one preparation share: the pager they run on, the outer
// tables they bind against and the scalar cache. Lives as long as the prepared items.
struct CorrelatedItemContext {
    Pager* pager = nullptr;
    std::vector<TableDef> outer_tables;
    SubqueryCaches caches;
};

// A subquery that reads the outer row, with the outer references it uses.
struct CorrelatedItemPart {
    Box<Statement> subquery;
    std::vector<std::string> outer_refs;
};

struct PreparedSelectItem {
    std::string text;
    std::string expression;
    std::string name;
    // Text pieces, subquery values and correlated subqueries, in source order; empty
    // without a subquery.
    std::vector<std::variant<std::string, Value, CorrelatedItemPart>> parts;
    bool single_subquery = false;
    // Set when some part is correlated.
    std::shared_ptr<CorrelatedItemContext> context;

    [[nodiscard]] bool correlated() const { return context != nullptr; }
};

// outer_tables: the tables whose columns belong to the outer row; with none every subquery
// runs at preparation, even one that names an outer table's column.
[[nodiscard]] DbResult<std::vector<PreparedSelectItem>> parse_select_items(EngineState& state, Pager& pager,
                                                                          const std::vector<std::string>& items,
                                                                          std::span<const TableDef> outer_tables = {});
[[nodiscard]] DbResult<Value> eval_projection_item(EngineState& state, const Row& row,
                                                   const PreparedSelectItem& item);
[[nodiscard]] DbResult<Row> project_select_items(EngineState& state, const Row& row,
                                                 const std::vector<PreparedSelectItem>& items);
// The same under a name list made once for many rows: the items' names, in order.
[[nodiscard]] DbResult<Row> project_select_items(EngineState& state, const Row& row,
                                                 const std::vector<PreparedSelectItem>& items,
                                                 const ColumnNames& names);
[[nodiscard]] ColumnNames select_item_names(const std::vector<PreparedSelectItem>& items);
// Appends to every row the items named in `names` that are not columns of the rows yet.
[[nodiscard]] DbResult<void> eval_select_list(EngineState& state, std::vector<Row>& rows,
                                              const std::vector<PreparedSelectItem>& items,
                                              const std::vector<std::string>& names);

// SQL text of a value that lexes back to the same value.
[[nodiscard]] std::string value_sql_text(const Value& v);

}  // namespace pelmora
