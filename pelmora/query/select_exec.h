// The SELECT executor: source resolution (no FROM, FROM subquery, view, active CTE result,
// stored table, AS OF), the stored-table access paths, grouping, ordering and the final
// stage of projection, DISTINCT, OFFSET and LIMIT; compound SELECTs; and SELECT over row
// sets held in memory (CTE results and FROM subqueries).
//
// Runs inside query with the pager and engine state held exclusively by the statement.
#pragma once

#include <optional>
#include <vector>

#include "pelmora/catalog/catalog.h"
#include "pelmora/catalog/table_def.h"
#include "pelmora/error/db_error.h"
#include "pelmora/expressions/condition_tree.h"
#include "pelmora/state/engine_state.h"
#include "pelmora/state/row.h"
#include "pelmora/query/select_subqueries.h"
#include "pelmora/pager/pager.h"
#include "pelmora/sql/statement.h"

namespace pelmora {

[[nodiscard]] DbResult<std::vector<Row>> run_select(EngineState& state, Pager& pager, const stmt::Select& select);
[[nodiscard]] DbResult<std::vector<Row>> run_compound(EngineState& state, Pager& pager, const stmt::Compound& c);
// A SELECT whose FROM or JOIN tables are looked up in `ctes` (lower-cased names) first,
// then among the stored tables. Statements other than SELECT: SqlSyntax "Expected SELECT
// in CTE main query".
// `from_rows`: the FROM table's rows handed over by a caller that reads them once (a FROM
// subquery or table function), used in place of a copy from `ctes`.
[[nodiscard]] DbResult<std::vector<Row>> select_from_ctes(EngineState& state, Pager& pager, const Statement& st,
                                                          const CteMap& ctes, std::vector<Row>* from_rows = nullptr);

namespace select_detail {
// Projection (a positional fast path when every item is a plain column of the first row),
// then DISTINCT, OFFSET and LIMIT, one row at a time.
[[nodiscard]] DbResult<std::vector<Row>> final_stage(EngineState& state, std::vector<Row>&& rows,
                                                     const std::vector<std::string>& items, bool distinct,
                                                     std::optional<uint64_t> offset, std::optional<uint64_t> limit,
                                                     const std::vector<PreparedSelectItem>* prepared);
// Items holding subqueries in aggregate and group rows: evaluated once over an empty row,
// correlated ones over each group row.
[[nodiscard]] DbResult<void> fill_subquery_items(EngineState& state, std::vector<Row>& rows,
                                                 const std::vector<PreparedSelectItem>* prepared);
// The single aggregate row (or the group rows) passing OFFSET and LIMIT.
void apply_offset_limit(std::vector<Row>& rows, std::optional<uint64_t> offset, std::optional<uint64_t> limit);

// Reads the rows of the ids (sorted, each once) that pass the condition.
[[nodiscard]] DbResult<std::vector<Row>> fetch_filtered_rows(Pager& pager, const TableDef& t, const ColumnNames& names,
                                                             std::vector<uint64_t> ids, const ConditionTree* cond,
                                                             const FunctionRegistry* reg);
// Whether every select item is the integer primary key `pk` (the table's only key column)
// under a WHERE that is one equality, which an index entry then answers alone.
[[nodiscard]] bool items_need_only_row_id(const stmt::Select& s, const WhereExpr& where, const TableDef& t,
                                          const ColumnDef& pk);
// Whether every select item is COUNT(*) under a WHERE that is one equality: an index entry
// then answers it by the number of its rows, none of which is read.
[[nodiscard]] bool items_only_count_rows(const stmt::Select& s, const WhereExpr& where);
// The single-column index an equality on `column` (lower-cased) can read, and whether the
// cost estimates let it.
struct EqualityIndex {
    std::optional<IndexDef> index;
    bool worth = false;
};
[[nodiscard]] EqualityIndex equality_index(const Catalog& catalog, std::string_view table, const TableStats& stats,
                                           const std::string& column, const WhereExpr* where);
// The rows of the ids (each once, in signed order) holding only their key column.
[[nodiscard]] std::vector<Row> rows_of_row_ids(const ColumnNames& names, size_t pk_position, std::vector<uint64_t> ids);

// A SELECT over one stored table through the whole pipeline: access path, scan, grouping,
// ordering and the final stage.
[[nodiscard]] DbResult<std::vector<Row>> run_stored_pipeline(EngineState& state, Pager& pager, const stmt::Select& s,
                                                             const TableDef& table);
// The SELECTs over one stored table that one row id or one index entry answers, run
// without the general pipeline; none when the statement is not of that shape, and the
// general pipeline then runs it from the start (nothing has been read that it would miss).
[[nodiscard]] std::optional<DbResult<std::vector<Row>>> direct_lookup_select(EngineState& state, Pager& pager,
                                                                             const stmt::Select& s,
                                                                             const TableDef& t);
}  // namespace select_detail

}  // namespace pelmora

namespace pelmora {
// Reads of the SELECT paths on this thread, for tests that check an access path's work:
// rows decoded by a scan or fetch, single-row fetches, index buckets read, sorts run.
struct SelectReadCounters {
    uint64_t rows_read = 0;
    uint64_t fetches = 0;
    uint64_t buckets = 0;
    uint64_t sorts = 0;
};
[[nodiscard]] SelectReadCounters& select_read_counters();
}  // namespace pelmora
