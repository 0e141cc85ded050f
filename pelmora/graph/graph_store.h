// GraphStore: the database's property graph held in memory, a mirror of the node and
// edge system tables.
//
// Nodes and edges by id, and per node the ids of the edges leaving and entering it in the
// order they were added. Edge endpoints need not be nodes: readers skip an edge whose far
// end is missing and an adjacency id whose edge is missing. The store never removes an
// element; it is replaced whole when the engine state reloads.
//
// No lock of its own: guarded by the engine-state lock (shared for reads, exclusive for
// writes). References it hands out live while that lock is held. No I/O, no errors.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "pelmora/catalog/graph_tables.h"
#include "pelmora/sql/statement.h"

namespace pelmora {

class GraphStore final : public GraphSink {
public:
    GraphStore() = default;

    // Replaces a node of the same id, keeping its edges; makes sure both adjacency lists exist.
    void insert_node(Node node) override;
    // Raises next_edge_id above the id, stores the edge and appends it to both lists
    // (no presence check: the load always fills an empty store).
    void insert_edge(Edge edge) override;
    // A statement's new edge: takes next_edge_id, stores and links it; returns the id.
    uint64_t add_new_edge(uint64_t from_id, uint64_t to_id, std::string label, float weight,
                          std::string properties);

    [[nodiscard]] const Node* node(uint64_t id) const;
    [[nodiscard]] const Edge* edge(uint64_t id) const;
    // (far-end node, edge) pairs: outgoing, incoming, or outgoing then incoming; a label
    // filter compares ASCII case-insensitively with equal length.
    [[nodiscard]] std::vector<std::pair<const Node*, const Edge*>> neighbors(
        uint64_t id, TraverseDirection direction, std::optional<std::string_view> label) const;
    [[nodiscard]] std::vector<std::pair<Node, Edge>> walk_neighbors(uint64_t id, TraverseDirection direction,
                                                                    std::optional<std::string_view> label) const;
    [[nodiscard]] std::vector<const Node*> all_nodes() const;
    [[nodiscard]] std::vector<const Edge*> all_edges() const;

    [[nodiscard]] const std::unordered_map<uint64_t, Node>& nodes() const { return nodes_; }
    [[nodiscard]] const std::unordered_map<uint64_t, Edge>& edges() const { return edges_; }
    [[nodiscard]] const std::unordered_map<uint64_t, std::vector<uint64_t>>& outgoing() const { return outgoing_; }
    [[nodiscard]] const std::unordered_map<uint64_t, std::vector<uint64_t>>& incoming() const { return incoming_; }
    [[nodiscard]] uint64_t next_edge_id() const { return next_edge_id_; }

private:
    void link(const Edge& edge);

    std::unordered_map<uint64_t, Node> nodes_;
    std::unordered_map<uint64_t, Edge> edges_;
    std::unordered_map<uint64_t, std::vector<uint64_t>> outgoing_;
    std::unordered_map<uint64_t, std::vector<uint64_t>> incoming_;
    uint64_t next_edge_id_ = 1;
};

}  // namespace pelmora
