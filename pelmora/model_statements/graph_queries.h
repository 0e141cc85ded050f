// The GRAPH statements that return rows: TRAVERSE (breadth first from one node),
// SHORTEST_PATH, MATCH over every edge, and ALGORITHM (PAGERANK, WCC/COMPONENTS/
// CONNECTED_COMPONENTS, LOUVAIN/COMMUNITIES, BETWEENNESS/BETWEENNESS_CENTRALITY).
//
// All read the engine state's graph store and change nothing; they run inside query under
// the statement's exclusive hold. Only a WHERE clause's subqueries can fail, and an
// unknown algorithm name.
#pragma once

#include <vector>

#include "pelmora/error/db_error.h"
#include "pelmora/state/engine_state.h"
#include "pelmora/state/row.h"
#include "pelmora/pager/pager.h"
#include "pelmora/sql/statement.h"

namespace pelmora {

[[nodiscard]] DbResult<std::vector<Row>> run_graph_traverse(EngineState& state, Pager& pager,
                                                            const stmt::GraphTraverse& s);
[[nodiscard]] DbResult<std::vector<Row>> run_graph_shortest_path(const EngineState& state,
                                                                 const stmt::GraphShortestPath& s);
[[nodiscard]] DbResult<std::vector<Row>> run_graph_match(EngineState& state, Pager& pager, const stmt::GraphMatch& s);
[[nodiscard]] DbResult<std::vector<Row>> run_graph_algorithm(const EngineState& state,
                                                             const stmt::GraphAlgorithm& s);

}  // namespace pelmora
