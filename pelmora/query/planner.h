// The planner's arithmetic: cost constants, plan nodes with their cost formulas, the
// selectivity drawn from ANALYZE statistics, the per-branch access paths of OR conditions
// (as texts for EXPLAIN, and as row ids for the SELECT executor), and the index a query
// column can use.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pelmora/catalog/catalog.h"
#include "pelmora/catalog/schema_defs.h"
#include "pelmora/error/db_error.h"
#include "pelmora/state/engine_state.h"
#include "pelmora/pager/pager.h"
#include "pelmora/sql/statement.h"

namespace pelmora {

struct CostModel {
    double random_page_cost = 1.0;
    double seq_page_cost = 0.8;
    double cpu_tuple_cost = 0.01;
    double cpu_index_tuple_cost = 0.005;
    double vector_distance_cost = 0.02;
};

struct PlanNode {
    double startup_cost = 0;
    double total_cost = 0;
    uint64_t rows = 0;
    // "(cost={:.2}..{:.2} rows={})"
    [[nodiscard]] std::string display() const;
};

// The fraction of rows an equality (or another comparison) on `column` lets pass:
// 1.0 for an empty table; 1/distinct (capped at 1) for an analysed column; else 0.1 / 0.33.
[[nodiscard]] double table_selectivity(const TableStats& stats, std::string_view column, bool equality);
// The catalog's statistics for the table, else 100 rows and 10 pages.
[[nodiscard]] TableStats stats_or_default(const Catalog& catalog, std::string_view table);

[[nodiscard]] PlanNode plan_seq_scan(const CostModel& m, const TableStats& s, double selectivity);
[[nodiscard]] PlanNode plan_pk_lookup(const CostModel& m, const TableStats& s);
[[nodiscard]] PlanNode plan_index_scan(const CostModel& m, const TableStats& s, std::string_view index,
                                       std::string_view column, double selectivity);
[[nodiscard]] PlanNode plan_vector_scan(const CostModel& m, const TableStats& s, uint64_t k, uint64_t d, bool hnsw);

// The OR branches of a condition, left to right; a node that is not an OR is one branch.
void flatten_or_chain(const WhereExpr& where, std::vector<const WhereExpr*>& out);
// The IN lists (not NOT IN) among a condition's AND-ed conjuncts, left to right.
void collect_in_list_conjuncts(const WhereExpr& where, std::vector<const where::InList*>& out);

// The index serving a query column: of the table's one-term indexes whose term equals the
// column (ignoring ASCII case, or after normalisation) and whose predicate the WHERE
// implies, the first without a predicate, else the first partial one.
[[nodiscard]] std::optional<IndexDef> index_for_query_column(const Catalog& catalog, std::string_view table,
                                                             std::string_view column, const WhereExpr* where);
// Of the table's indexes with two or more key terms, all among the equality columns and
// usable under `where`, the one with the most terms (the later of equals).
[[nodiscard]] std::optional<IndexDef> best_composite_index(const Catalog& catalog, std::string_view table,
                                                           const std::vector<std::string>& lower_equality_columns,
                                                           const WhereExpr* where);
// The row ids an index lists for a key value (none when the bucket or entry is missing).
[[nodiscard]] DbResult<std::vector<uint64_t>> index_lookup(Pager& pager, const IndexDef& index, const Value& key);

// One access-path text per OR branch ("PRIMARY KEY (id)", "COMPOSITE INDEX i",
// "INDEX i"), or none when some branch has no path.
[[nodiscard]] std::optional<std::vector<std::string>> plan_access_path(const EngineState& state,
                                                                       std::string_view table,
                                                                       const std::vector<ColumnDef>& columns,
                                                                       const WhereExpr& where);
// The row ids (ascending as u64, distinct) that an OR condition's branches can reach
// through the key and the indexes; none when some branch has no path or the candidates
// pass two thirds of a table of more than 128 rows.
[[nodiscard]] DbResult<std::optional<std::vector<uint64_t>>> or_branch_row_ids(
    const EngineState& state, Pager& pager, std::string_view table, const std::vector<ColumnDef>& columns,
    const WhereExpr& where, uint64_t row_count);

}  // namespace pelmora
