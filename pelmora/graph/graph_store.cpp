#include "pelmora/graph/graph_store.h"

#include <algorithm>

#include "pelmora/catalog/catalog.h"

namespace pelmora {

uint32_t GraphStore::vertex_for(uint64_t id) {
    bool inserted = false;
    const uint32_t slot = vertex_slots_.find_or_insert(id, static_cast<uint32_t>(vertices_.size()), inserted);
    if (inserted) {
        vertices_.emplace_back();
        vertices_.back().node.id = id;
    }
    return slot;
}

void GraphStore::insert_node(Node node) {
    const uint64_t id = node.id;
    Vertex& v = vertices_[vertex_for(id)];
    v.node = std::move(node);
    if (!v.is_node) {
        v.is_node = true;
        ++node_count_;
    }
    if (!max_node_id_ || id > *max_node_id_) max_node_id_ = id;
}

void GraphStore::place_edge(Edge edge) {
    const uint32_t from = vertex_for(edge.from_id);
    const uint32_t to = vertex_for(edge.to_id);
    bool inserted = false;
    const uint32_t slot = edge_slots_.find_or_insert(edge.id, static_cast<uint32_t>(edges_.size()), inserted);
    if (inserted) {
        edges_.push_back(std::move(edge));
        ends_.push_back({from, to});
    } else {
        // The lists that named the old record keep naming the slot, now the new record.
        edges_[slot] = std::move(edge);
        ends_[slot] = {from, to};
        edges_replaced_ = true;
    }
    vertices_[from].out.push_back(slot);
    vertices_[to].in.push_back(slot);
}

void GraphStore::insert_edge(Edge edge) {
    // An id of u64 max leaves the counter where it is rather than wrapping to 0.
    if (edge.id >= next_edge_id_ && edge.id != UINT64_MAX) next_edge_id_ = edge.id + 1;
    place_edge(std::move(edge));
}

std::optional<uint64_t> GraphStore::add_new_edge(uint64_t from_id, uint64_t to_id, std::string label, float weight,
                                                 std::string properties) {
    const uint64_t id = next_edge_id_;
    if (edge_slots_.find(id)) return std::nullopt;
    ++next_edge_id_;
    place_edge(Edge{id, from_id, to_id, std::move(label), weight, std::move(properties)});
    return id;
}

const Node* GraphStore::node(uint64_t id) const {
    auto v = vertex_slots_.find(id);
    if (!v || !vertices_[*v].is_node) return nullptr;
    return &vertices_[*v].node;
}

const Edge* GraphStore::edge(uint64_t id) const {
    auto e = edge_slots_.find(id);
    return e ? &edges_[*e] : nullptr;
}

std::vector<std::pair<const Node*, const Edge*>> GraphStore::neighbors(uint64_t id, TraverseDirection direction,
                                                                       std::optional<std::string_view> label) const {
    std::vector<std::pair<const Node*, const Edge*>> out;
    const auto v = vertex_slots_.find(id);
    if (!v) return out;
    auto walk = [&](const std::vector<uint32_t>& list) {
        for (uint32_t e : list) {
            const Edge& edge = edges_[e];
            if (label && !ascii_name_eq(edge.label, *label)) continue;
            const uint32_t far = ends_[e].from == *v ? ends_[e].to : ends_[e].from;
            if (!vertices_[far].is_node) continue;
            out.emplace_back(&vertices_[far].node, &edge);
        }
    };
    if (direction == TraverseDirection::Outgoing || direction == TraverseDirection::Both) walk(vertices_[*v].out);
    if (direction == TraverseDirection::Incoming || direction == TraverseDirection::Both) walk(vertices_[*v].in);
    return out;
}

std::vector<std::pair<Node, Edge>> GraphStore::walk_neighbors(uint64_t id, TraverseDirection direction,
                                                              std::optional<std::string_view> label) const {
    std::vector<std::pair<Node, Edge>> out;
    for (auto [n, e] : neighbors(id, direction, label)) out.emplace_back(*n, *e);
    return out;
}

std::vector<const Node*> GraphStore::all_nodes() const {
    std::vector<const Node*> out;
    out.reserve(std::max<size_t>(node_count_, 4));
    for (const Vertex& v : vertices_)
        if (v.is_node) out.push_back(&v.node);
    return out;
}

std::vector<const Edge*> GraphStore::all_edges() const {
    std::vector<const Edge*> out;
    out.reserve(std::max<size_t>(edges_.size(), 4));
    for (const Edge& e : edges_) out.push_back(&e);
    return out;
}

std::vector<uint64_t> GraphStore::outgoing_ids(uint64_t id) const {
    std::vector<uint64_t> out;
    if (auto v = vertex_slots_.find(id))
        for (uint32_t e : vertices_[*v].out) out.push_back(edges_[e].id);
    return out;
}

std::vector<uint64_t> GraphStore::incoming_ids(uint64_t id) const {
    std::vector<uint64_t> out;
    if (auto v = vertex_slots_.find(id))
        for (uint32_t e : vertices_[*v].in) out.push_back(edges_[e].id);
    return out;
}

size_t GraphStore::memory_bytes() const {
    auto text = [](const std::string& s) { return s.capacity() > 15 ? s.capacity() + 1 : 0; };
    size_t bytes = vertices_.capacity() * sizeof(Vertex) + edges_.capacity() * sizeof(Edge) +
                   ends_.capacity() * sizeof(Ends) + vertex_slots_.memory_bytes() + edge_slots_.memory_bytes();
    for (const Vertex& v : vertices_) {
        bytes += (v.out.capacity() + v.in.capacity()) * sizeof(uint32_t) + text(v.node.label) +
                 text(v.node.properties) + (v.node.vector ? v.node.vector->capacity() * sizeof(float) : 0);
    }
    for (const Edge& e : edges_) bytes += text(e.label) + text(e.properties);
    return bytes;
}

}  // namespace pelmora
