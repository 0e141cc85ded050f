// Target-row selection of UPDATE and DELETE.
#pragma once

#include <optional>
#include <utility>
#include <vector>

#include "pelmora/query/condition_subqueries.h"
#include "pelmora/expressions/condition_tree.h"
#include "pelmora/writes/row_writes.h"

namespace pelmora {

using TargetRows = std::vector<std::pair<uint64_t, Row>>;

// The access path of find_rows_for_condition: nothing can match, a signed range of the
// INTEGER key (bounds absent: open), an index on equalities, or every row in key order.
struct TargetAccess {
    enum class Kind { Nothing, KeyRange, Index, AllRows };
    Kind kind = Kind::AllRows;
    std::optional<int64_t> lower, upper;
    std::optional<IndexDef> index;
};
[[nodiscard]] TargetAccess choose_target_access(const EngineState& state, const TableDef& def, const WhereExpr* where);

// The only rows a WHERE clause the key range and equality indexes leave to a full scan can
// select, when it names them: a conjunct `key IN (list)` or an IN list on an indexed column,
// or OR branches that each reach their rows through the key or an index (as SELECT takes
// them). Distinct and ascending as the table stores them, which is the order a full scan
// meets them in; none when the clause does not name its rows so.
[[nodiscard]] DbResult<std::optional<std::vector<uint64_t>>> listed_target_row_ids(EngineState& state, Pager& pager,
                                                                                   const TableDef& def,
                                                                                   const WhereExpr& where);

// A WHERE clause made ready for selection: literals converted to the columns' kinds,
// subqueries that run once evaluated, the conjuncts with correlated subqueries set apart.
struct PreparedWhere {
    WhereExpr converted;
    CorrelatedSplit split;
};
[[nodiscard]] DbResult<PreparedWhere> prepare_target_where(EngineState& state, Pager& pager, const TableDef& def,
                                                           const WhereExpr& where);

// Rows (row id, full row) for which the condition holds, through the INTEGER key range,
// an index on equalities or a full scan; none of either argument: every row. Without
// `keep_rows` each row comes without values (the caller reads it again), so a statement over
// many rows holds a few bytes per row.
[[nodiscard]] DbResult<TargetRows> find_rows_for_condition(EngineState& state, Pager& pager, const TableDef& def,
                                                           const WhereExpr* where, const ConditionTree* cond,
                                                           bool keep_rows = true);
// The rows a WHERE clause selects, literals first converted to the columns' kinds.
[[nodiscard]] DbResult<TargetRows> select_target_rows(EngineState& state, Pager& pager, const TableDef& def,
                                                      const std::optional<WhereExpr>& where, bool keep_rows = true);

}  // namespace pelmora
