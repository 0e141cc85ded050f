// Subqueries in conditions (WHERE, HAVING, the conditions of changing statements).
//
// materialize_expr_subqueries turns a parsed condition into a ConditionTree: a subquery
// that does not read the outer row runs once, there, and is replaced by its result; a
// correlated one (it names columns of the outer tables) stays as a Correlated* variant,
// run per outer row with the outer values bound in and its results cached per pass under
// (the subquery, the values of its outer references). Uncorrelated results are fixed at
// materialisation: later changes to the tables they read are not seen by that condition.
//
// Runs inside a statement holding the pager and the engine state; nested runs reuse them.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <unordered_map>
#include <vector>

#include "pelmora/catalog/table_def.h"
#include "pelmora/error/db_error.h"
#include "pelmora/expressions/condition_tree.h"
#include "pelmora/query/correlated_count.h"
#include "pelmora/state/engine_state.h"
#include "pelmora/state/row.h"
#include "pelmora/pager/pager.h"
#include "pelmora/sql/statement.h"

namespace pelmora {

// Cache key: the subquery's identity (its address inside the condition or item) and the
// outer values in group-key form.
struct SubqueryCacheKey {
    const void* subquery = nullptr;
    GroupKey values;
    friend bool operator==(const SubqueryCacheKey& a, const SubqueryCacheKey& b) {
        return a.subquery == b.subquery && values_eq_as_key(a.values, b.values);
    }
};
struct SubqueryCacheKeyHash {
    size_t operator()(const SubqueryCacheKey& k) const;
};

// Results of correlated subqueries for one pass over rows. Errors are never cached.
struct SubqueryCaches {
    std::unordered_map<SubqueryCacheKey, bool, SubqueryCacheKeyHash> exists;
    std::unordered_map<SubqueryCacheKey, SharedKeySet, SubqueryCacheKeyHash> in_sets;
    std::unordered_map<SubqueryCacheKey, Value, SubqueryCacheKeyHash> scalars;
    CorrelatedCountPlans count_plans;
    // Cleared where writes run between the rows of a pass (UPDATE's SET): there a counted
    // plan would see them, where a cached value from before them is what the pass gives.
    bool write_free = true;
};

// The one value of a subquery: NULL for no row (or a row without values). SqlSyntax
// "Scalar subquery returned more than 1 row" / "Scalar subquery must return a single column".
// A SELECT without LIMIT and OFFSET stops after two rows.
[[nodiscard]] DbResult<Value> eval_scalar_subquery(EngineState& state, Pager& pager, Statement subquery);

// Before an EXISTS subquery runs: a SELECT without LIMIT gets LIMIT 1, and without OFFSET
// too it loses its ORDER BY and DISTINCT.
void apply_existence_rewrite(Statement& subquery);

// outer_tables: the tables of the query around the condition; empty means no subquery is
// taken as correlated (each runs on its own, as its own execution decides).
[[nodiscard]] DbResult<ConditionTree> materialize_expr_subqueries(EngineState& state, Pager& pager,
                                                                  const WhereExpr& where,
                                                                  std::span<const TableDef> outer_tables);

// Keeps, in order, the rows the condition holds for; correlated variants run with fresh
// caches for this pass. An error ends the filter and is returned.
[[nodiscard]] DbResult<void> filter_rows_with_subqueries(EngineState& state, Pager& pager, std::vector<Row>& rows,
                                                         const ConditionTree& condition,
                                                         std::span<const TableDef> outer_tables);

// One row; callers other than the filter keep caches of their own.
[[nodiscard]] DbResult<bool> eval_where_subqueries(EngineState& state, Pager& pager, const Row& row,
                                                   const ConditionTree& condition,
                                                   std::span<const TableDef> outer_tables, SubqueryCaches& caches);

// A condition cut into the conjuncts without correlated subqueries (for access paths and
// scans) and those with them (a filter over what was read).
struct CorrelatedSplit {
    std::optional<ConditionTree> plain;
    std::optional<ConditionTree> correlated;
};
[[nodiscard]] CorrelatedSplit split_correlated(std::optional<ConditionTree> condition);

// The scalar value of a correlated subquery for the row, through the scalar cache.
[[nodiscard]] DbResult<Value> correlated_scalar_value(EngineState& state, Pager& pager, const Row& row,
                                                      const Statement& subquery,
                                                      const std::vector<std::string>& outer_refs,
                                                      std::span<const TableDef> outer_tables, SubqueryCaches& caches);

}  // namespace pelmora
