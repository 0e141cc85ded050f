// Cypher texts run against a graph store, answered as rows.
//
// The read path evaluates MATCH and refuses CREATE; the write path also runs CREATE and
// answers one row with the Integer columns "nodes_created" and "edges_created". Neither
// takes a lock: the read path's caller holds the engine state at least shared, the write
// path's caller holds the pager and the engine state exclusively and persists what the
// CREATE added.
#pragma once

#include <string_view>
#include <vector>

#include "pelmora/error/db_error.h"
#include "pelmora/state/row.h"
#include "pelmora/graph/cypher_match.h"
#include "pelmora/graph/graph_store.h"

namespace pelmora {

[[nodiscard]] DbResult<std::vector<Row>> execute_cypher_query(const GraphStore& graph, std::string_view text);
// `created`, when given, receives the ids a CREATE added.
[[nodiscard]] DbResult<std::vector<Row>> execute_cypher_statement(GraphStore& graph, std::string_view text,
                                                                  CypherCreated* created = nullptr);

}  // namespace pelmora
