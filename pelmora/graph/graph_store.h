// GraphStore: the database's property graph held in memory, a mirror of the node and
// edge system tables, and the whole-graph algorithms that read it.
//
// Every id that is a node or an edge endpoint has a vertex slot; edges have edge slots;
// both in the order they first entered the store, which is the order every enumeration
// below follows. Per vertex, the edge slots leaving and entering it in the order they
// were added. Edge endpoints need not be nodes: readers skip an edge whose far end is not
// a node. The store never removes an element; it is replaced whole when the engine state
// reloads. Slots are 32-bit: a store holds fewer than 2^32 vertices and edges.
//
// Edges are kept compact (a fixed-size record, labels interned, properties in one text
// arena) and read through EdgeRef; Edge copies are made on request.
//
// No lock of its own: guarded by the engine-state lock (shared for reads, exclusive for
// writes). References it hands out live while that lock is held and until the next
// insertion. No I/O, no errors.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "pelmora/catalog/graph_tables.h"
#include "pelmora/graph/id_slot_map.h"
#include "pelmora/sql/statement.h"

namespace pelmora {

class GraphStore;

// One edge of a store, read in place. Valid while the store is neither changed nor gone.
class EdgeRef {
public:
    [[nodiscard]] uint64_t id() const;
    [[nodiscard]] uint64_t from_id() const;
    [[nodiscard]] uint64_t to_id() const;
    [[nodiscard]] std::string_view label() const;
    [[nodiscard]] float weight() const;
    [[nodiscard]] std::string_view properties() const;
    [[nodiscard]] Edge to_edge() const;
    [[nodiscard]] uint32_t slot() const { return slot_; }

private:
    friend class GraphStore;
    EdgeRef(const GraphStore* g, uint32_t slot) : g_(g), slot_(slot) {}
    const GraphStore* g_;
    uint32_t slot_;
};

class GraphStore final : public GraphSink {
public:
    GraphStore() = default;

    // Replaces a node of the same id, keeping its edges.
    void insert_node(Node node) override;
    // Raises next_edge_id above the id, stores the edge (replacing one of the same id)
    // and appends it to both lists (no presence check: the load always fills an empty store).
    void insert_edge(Edge edge) override;
    // A statement's new edge: takes next_edge_id, stores and links it; returns the id.
    // None when next_edge_id already names an edge (the id space wrapped around).
    [[nodiscard]] std::optional<uint64_t> add_new_edge(uint64_t from_id, uint64_t to_id, std::string_view label,
                                                       float weight, std::string_view properties);

    [[nodiscard]] const Node* node(uint64_t id) const;
    [[nodiscard]] std::optional<EdgeRef> edge(uint64_t id) const;
    // (far-end node, edge) pairs: outgoing, incoming, or outgoing then incoming; a label
    // filter compares ASCII case-insensitively with equal length.
    [[nodiscard]] std::vector<std::pair<const Node*, EdgeRef>> neighbors(uint64_t id, TraverseDirection direction,
                                                                         std::optional<std::string_view> label) const;
    [[nodiscard]] std::vector<std::pair<Node, Edge>> walk_neighbors(uint64_t id, TraverseDirection direction,
                                                                    std::optional<std::string_view> label) const;
    [[nodiscard]] std::vector<const Node*> all_nodes() const;
    [[nodiscard]] std::vector<EdgeRef> all_edges() const;

    [[nodiscard]] size_t node_count() const { return node_count_; }
    [[nodiscard]] size_t edge_count() const { return edges_.size(); }
    // The edge ids listed as leaving / entering an id, in list order.
    [[nodiscard]] std::vector<uint64_t> outgoing_ids(uint64_t id) const;
    [[nodiscard]] std::vector<uint64_t> incoming_ids(uint64_t id) const;
    [[nodiscard]] uint64_t next_edge_id() const { return next_edge_id_; }
    [[nodiscard]] std::optional<uint64_t> max_node_id() const { return max_node_id_; }

    // Algorithms. Results hold one entry per node, in the store's node order.
    // Weakly connected components numbered from 0 in node order.
    [[nodiscard]] std::vector<std::pair<uint64_t, uint64_t>> connected_components() const;
    // Brandes over outgoing edges, unweighted, 32-bit floats; normalised by (n-1)(n-2).
    [[nodiscard]] std::vector<std::pair<uint64_t, float>> betweenness_centrality(bool normalized) const;
    // Local moving of the Louvain method (at most 15 passes), edges undirected and weighted.
    [[nodiscard]] std::vector<std::pair<uint64_t, uint64_t>> louvain_communities() const;
    // Dijkstra along edge direction, each edge costing max(weight, 0.0001): the path's
    // edges from source to target and its cost; none when either end is not a node or no
    // path exists. Source equal to target: an empty path of cost 0.
    [[nodiscard]] std::optional<std::pair<std::vector<Edge>, float>> shortest_path(uint64_t source,
                                                                                   uint64_t target) const;
    // Power iteration with dangling ranks spread evenly; damping clamped to 0.01..0.99;
    // stops early once the summed change falls below the tolerance.
    [[nodiscard]] std::vector<std::pair<uint64_t, float>> pagerank(float damping, uint64_t iterations,
                                                                   float tolerance) const;

    // The dense view the algorithms read: vertex and edge slots.
    [[nodiscard]] uint32_t vertex_count() const { return static_cast<uint32_t>(vertices_.size()); }
    [[nodiscard]] bool vertex_is_node(uint32_t v) const { return vertices_[v].is_node; }
    [[nodiscard]] const Node& vertex_node(uint32_t v) const { return vertices_[v].node; }
    [[nodiscard]] std::span<const uint32_t> out_slots(uint32_t v) const { return vertices_[v].out; }
    [[nodiscard]] std::span<const uint32_t> in_slots(uint32_t v) const { return vertices_[v].in; }
    [[nodiscard]] uint32_t edge_from_vertex(uint32_t e) const { return edges_[e].from; }
    [[nodiscard]] uint32_t edge_to_vertex(uint32_t e) const { return edges_[e].to; }
    [[nodiscard]] float edge_weight(uint32_t e) const { return edges_[e].weight; }
    [[nodiscard]] std::optional<uint32_t> vertex_of(uint64_t id) const { return vertex_slots_.find(id); }
    // True once an edge record was replaced under its id: its old lists then name the new
    // record, so an edge no longer appears exactly in the lists of its own two ends.
    [[nodiscard]] bool edges_replaced() const { return edges_replaced_; }

    // Heap bytes the store holds (capacities, not sizes), for the benchmark.
    [[nodiscard]] size_t memory_bytes() const;

private:
    friend class EdgeRef;
    struct Vertex {
        Node node;  // id always set; the rest only when is_node
        std::vector<uint32_t> out;
        std::vector<uint32_t> in;
        bool is_node = false;
    };
    struct EdgeRecord {
        uint64_t id = 0;
        uint64_t properties_at = 0;  // in properties_
        uint32_t properties_size = 0;
        uint32_t from = 0;  // vertex slots of the ends
        uint32_t to = 0;
        uint32_t label = 0;  // in labels_
        float weight = 1.0f;
    };
    uint32_t vertex_for(uint64_t id);
    uint32_t label_index(std::string_view label);
    void place_edge(uint64_t id, uint64_t from_id, uint64_t to_id, std::string_view label, float weight,
                    std::string_view properties);

    std::vector<Vertex> vertices_;
    IdSlotMap vertex_slots_;
    std::vector<EdgeRecord> edges_;
    IdSlotMap edge_slots_;
    // Distinct edge labels, and each text's index.
    std::vector<std::string> labels_;
    std::unordered_map<std::string, uint32_t> label_slots_;
    // Properties texts end to end; an edge whose text equals the last one stored shares it.
    std::string properties_;
    uint64_t last_properties_at_ = 0;
    uint32_t last_properties_size_ = 0;
    size_t node_count_ = 0;
    std::optional<uint64_t> max_node_id_;
    uint64_t next_edge_id_ = 1;
    bool edges_replaced_ = false;
};

}  // namespace pelmora
