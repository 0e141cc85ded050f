// WITH statements: common table expressions materialised in order, recursive ones by
// iteration, and the main query run with them in force.
//
// While a WITH statement runs, the engine state's `active_ctes` holds the CTEs materialised
// so far (with those of any enclosing WITH), so every SELECT run meanwhile, subqueries
// included, finds those names before stored tables. run_with saves the map on entry and
// restores it on every exit; outside a WITH it is empty. CTE names match ignoring ASCII
// case; a later CTE of the same name replaces the earlier one from where it is defined.
//
// Runs inside query, under the statement's exclusive hold of the pager and engine state.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "pelmora/error/db_error.h"
#include "pelmora/state/engine_state.h"
#include "pelmora/state/row.h"
#include "pelmora/pager/pager.h"
#include "pelmora/sql/statement.h"

namespace pelmora {

// Steps a recursive CTE may take; one more with rows still new fails.
inline constexpr uint32_t kMaxCteRecursion = 10000;

// The WithCte case of query. RECURSIVE holds for every item of the WITH, but only an item
// whose compound step reads the item's own name (in its FROM or a JOIN) recurses; any
// other item, compound or not, runs once as written, ORDER BY and LIMIT included.
[[nodiscard]] DbResult<std::vector<Row>> run_with(EngineState& state, Pager& pager, const stmt::WithCte& with);

// One statement (a CTE's query or the main query) with `ctes` in force: a SELECT naming a
// CTE in FROM or a JOIN reads the map; a compound runs each side this way; anything else
// runs as a nested statement (write kinds atomically) and sees CTEs through active_ctes.
[[nodiscard]] DbResult<std::vector<Row>> run_with_ctes(EngineState& state, Pager& pager, const Statement& statement,
                                                       const CteMap& ctes);

// A recursive CTE `seed op step` under its lower-cased name. Only UNION and UNION ALL
// recurse: SqlSyntax "WITH RECURSIVE CTE only supports UNION or UNION ALL". Each step reads
// the rows new since the previous one under the CTE's name; under UNION rows seen before
// (seed included) are dropped. The rows: the seed's, then each step's, in order. Past
// kMaxCteRecursion steps: SqlSyntax "WITH RECURSIVE '{}' exceeded maximum recursion depth
// ({})". A step that never reads the CTE is iterated all the same (under UNION ALL it
// meets that limit), so run_with sends such a compound the plain way instead.
[[nodiscard]] DbResult<std::vector<Row>> eval_recursive_cte(EngineState& state, Pager& pager,
                                                            const std::string& name,
                                                            const std::optional<std::vector<std::string>>& columns,
                                                            const Statement& seed, CompoundOp op,
                                                            const Statement& step, const CteMap& ctes);

}  // namespace pelmora
