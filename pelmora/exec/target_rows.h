// Target-row selection of UPDATE and DELETE.
#pragma once

#include <optional>
#include <utility>
#include <vector>

#include "pelmora/exec/condition_tree.h"
#include "pelmora/exec/row_writes.h"

namespace pelmora {

using TargetRows = std::vector<std::pair<uint64_t, Row>>;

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
