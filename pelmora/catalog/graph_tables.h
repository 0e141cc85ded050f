// The graph's system tables: "__sys_graph_nodes", "__sys_graph_edges" and "__sys_graph_adj",
// one JSON row per node, edge and node adjacency, keyed by id.
//
// The in-memory graph store is filled through GraphSink, so this layer does not depend on
// the graph module. Writers refuse non-finite reals, so no stored row becomes unreadable.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pelmora/catalog/catalog.h"
#include "pelmora/json/json_reader.h"

namespace pelmora {

struct Node {
    uint64_t id = 0;
    std::string label;
    std::string properties;
    std::optional<std::vector<float>> vector;
    friend bool operator==(const Node&, const Node&) = default;
};

struct Edge {
    uint64_t id = 0;
    uint64_t from_id = 0;
    uint64_t to_id = 0;
    std::string label;
    float weight = 1.0f;
    std::string properties;
    friend bool operator==(const Edge&, const Edge&) = default;
};

struct GraphAdjacencyRecord {
    std::vector<uint64_t> outgoing_edges;
    std::vector<uint64_t> incoming_edges;
    friend bool operator==(const GraphAdjacencyRecord&, const GraphAdjacencyRecord&) = default;
};

// What load_graph_tables fills: the engine's graph store.
class GraphSink {
public:
    virtual ~GraphSink() = default;
    virtual void insert_node(Node node) = 0;
    virtual void insert_edge(Edge edge) = 0;
};

inline constexpr const char* kGraphNodesTable = "__sys_graph_nodes";
inline constexpr const char* kGraphEdgesTable = "__sys_graph_edges";
inline constexpr const char* kGraphAdjTable = "__sys_graph_adj";

// Columns id (Integer primary key) and payload (Text) of the three tables.
[[nodiscard]] std::vector<ColumnDef> graph_table_columns();

// Non-finite components or weights: Constraint; writing otherwise cannot fail.
[[nodiscard]] DbResult<std::string> serialize_node(const Node& node);
[[nodiscard]] DbResult<std::string> serialize_edge(const Edge& edge);
[[nodiscard]] std::string serialize_graph_adjacency(const GraphAdjacencyRecord& record);
[[nodiscard]] json::JsonResult<Node> deserialize_node(std::string_view payload);
[[nodiscard]] json::JsonResult<Edge> deserialize_edge(std::string_view payload);
[[nodiscard]] json::JsonResult<GraphAdjacencyRecord> deserialize_graph_adjacency(std::string_view payload);

[[nodiscard]] DbResult<void> upsert_graph_node(Catalog& catalog, CatalogStorage& store, const Node& node);
[[nodiscard]] DbResult<void> upsert_graph_edge(Catalog& catalog, CatalogStorage& store, const Edge& edge);
[[nodiscard]] DbResult<GraphAdjacencyRecord> read_graph_adjacency(CatalogStorage& store, uint32_t adj_root,
                                                                  uint64_t node_id);
// Fills an empty graph store from the node and edge tables; unreadable rows are passed over.
[[nodiscard]] DbResult<void> load_graph_tables(const Catalog& catalog, CatalogStorage& store, GraphSink& graph);

}  // namespace pelmora
