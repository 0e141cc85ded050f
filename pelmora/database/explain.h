// EXPLAIN and EXPLAIN QUERY PLAN: rows describing how a statement would run, without
// running it. Reads only the catalog, its statistics and indexes and the vector-index
// map; never a page of table data. Both forms give the same rows, with the columns "id"
// (0, 1, 2, ... in output order), "parent" (always 0) and "detail".
#pragma once

#include <vector>

#include "pelmora/state/engine_state.h"
#include "pelmora/state/row.h"
#include "pelmora/sql/statement.h"

namespace pelmora {

// Never fails: missing tables, statistics or indexes fall back to a full scan.
[[nodiscard]] std::vector<Row> explain_statement(const EngineState& state, const Statement& statement);

}  // namespace pelmora
