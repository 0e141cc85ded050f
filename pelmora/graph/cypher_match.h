// Running a parsed Cypher query against the graph store: MATCH bindings, their WHERE test
// and RETURN projection, and the CREATE of a node or an edge.
//
// A variable written in the pattern names what it stands on (the source node, the
// relationship, the target node); a place whose pattern has no variable also answers to
// the fixed names a/n/source, e/r/edge and b/m/target. Names compare case-sensitively.
//
// Matching only reads the store: the caller holds the engine-state lock, shared or
// exclusive, for the whole call. Bindings point into the store.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pelmora/graph/cypher_query.h"
#include "pelmora/graph/graph_store.h"

namespace pelmora {

// Most relationship steps one MATCH may take while expanding variable-length patterns.
inline constexpr uint64_t kMaxCypherPathSteps = 10'000'000;

struct CypherBinding {
    const Node* source = nullptr;
    std::optional<EdgeRef> edge;   // none for a single-node pattern
    const Node* target = nullptr;  // none for a single-node pattern
};

// Rows of a MATCH: one column name per RETURN item (alias, else expression).
struct CypherTable {
    std::vector<std::string> columns;
    std::vector<std::vector<Value>> rows;
};

// What a CREATE added, in creation order.
struct CypherCreated {
    std::vector<uint64_t> node_ids;
    std::vector<uint64_t> edge_ids;
};

// variable.property of a binding; none when the variable names nothing bound or the
// record lacks the property.
[[nodiscard]] std::optional<Value> graph_match_property(const CypherMatch& query, const CypherBinding& binding,
                                                        std::string_view variable, std::string_view property);
// id, label, properties, else a key of the properties JSON object.
[[nodiscard]] std::optional<Value> graph_node_property(const Node& node, std::string_view property);
[[nodiscard]] bool graph_conditions_hold(const CypherMatch& query, const CypherBinding& binding);

// Variable-length expansion from `start`: depth first, every binding whose path length
// lies within the pattern's bounds and whose end passes the target label. Paths follow
// relationship isomorphism: no path takes one relationship twice (a self-loop is one
// relationship in an undirected pattern too), a variable written for both nodes binds one
// node, and a range from 0 includes the path of no relationship (start, none, start).
// `visit` answers false to stop early.
// Fails when the steps taken reach kMaxCypherPathSteps (`steps` counts across calls).
[[nodiscard]] DbResult<void> expand_graph_paths(const GraphStore& graph, const CypherMatch& query,
                                                const Node& start, uint64_t& steps,
                                                const std::function<bool(const CypherBinding&)>& visit);

[[nodiscard]] DbResult<CypherTable> evaluate_graph_pattern(const GraphStore& graph, const CypherMatch& query);

// A new node takes the largest node id + 1; an edge's ends must be existing node ids.
// The store may hold part of the work when this fails; the caller reloads it.
[[nodiscard]] DbResult<CypherCreated> apply_cypher_create(GraphStore& graph, const CypherCreate& create);

}  // namespace pelmora
