// UPDATE and DELETE that change the table's leaves where they lie: one walk along the key
// order (the access path's key range, or the whole table) selects each row, runs the row
// writers' work for it and changes its cell in place, instead of collecting the targets
// first and deleting and inserting each one through its own descents.
//
// The walk meets the rows in the order the row-by-row writers take them, and each row's
// work sees the table exactly as they would: rows before it changed, rows after it not.
// That holds when nothing a row's work does reads rows ahead of it that the selection
// could still change, or writes the table itself: so the walk is taken only without
// triggers, foreign keys that point at the table (their actions write the children),
// time-travel and full-text upkeep, subqueries in the WHERE clause or in a partial index's
// predicate, and only when the WHERE clause reaches its rows by key range or full scan.
#pragma once

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "pelmora/expressions/compiled_expression.h"
#include "pelmora/writes/row_writes.h"
#include "pelmora/writes/target_rows.h"

namespace pelmora::exec_detail {

struct InPlacePlan {
    std::optional<ConditionTree> condition;  // what each row is tested with
    // Unsigned key ranges, in the order the rows are met (a signed range across zero is two).
    std::vector<std::pair<uint64_t, uint64_t>> ranges;
};

// The WHERE test of a walk. The condition is read once for the walk where it can be and
// then tried on the columns it reads; the other columns' texts are checked only for the
// rows that pass, and while most rows fail, those columns are decoded only for them (every
// column is decoded first when the condition keeps its text).
class WalkFilter {
public:
    WalkFilter(const ConditionTree* condition, ColumnNames names, const FunctionRegistry* registry);
    // True with the full row in `row` (which carries the walk's names) when the cell's row
    // passes; `row.values` keeps its storage from cell to cell. Without `whole_row` the row
    // may be left unfilled: a passing row's other columns are then checked where they lie,
    // as their decode would check them, and not decoded.
    [[nodiscard]] DbResult<bool> pass(std::span<const uint8_t> payload, Row& row, bool whole_row = true) const;
    // Whether pass tests a row from some of its columns, without decoding the whole row.
    [[nodiscard]] bool tests_some_columns() const { return condition_ && !mask_.empty(); }

private:
    const ConditionTree* condition_;
    ColumnNames names_;
    const FunctionRegistry* registry_;
    std::optional<CompiledCondition> compiled_;
    std::vector<bool> mask_;  // the compiled condition's columns; empty when it reads them all
    mutable std::vector<Value> tested_;      // the current cell's tested columns
    mutable std::vector<size_t> unchecked_;  // the current cell's texts not yet checked
    mutable uint64_t seen_ = 0, passed_ = 0;  // rows tested so far, and how many passed
};

// The walk's plan, or none when the statement goes row by row.
[[nodiscard]] DbResult<std::optional<InPlacePlan>> plan_in_place_write(EngineState& state, Pager& pager,
                                                                       const TableDef& def,
                                                                       const std::optional<WhereExpr>& where);

}  // namespace pelmora::exec_detail
