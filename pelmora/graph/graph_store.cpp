#include "pelmora/graph/graph_store.h"

#include <algorithm>

#include "pelmora/catalog/catalog.h"

namespace pelmora {

void GraphStore::insert_node(Node node) {
    const uint64_t id = node.id;
    nodes_.insert_or_assign(id, std::move(node));
    outgoing_.try_emplace(id);
    incoming_.try_emplace(id);
}

void GraphStore::link(const Edge& edge) {
    outgoing_[edge.from_id].push_back(edge.id);
    incoming_[edge.to_id].push_back(edge.id);
}

void GraphStore::insert_edge(Edge edge) {
    // An id of u64 max leaves the counter where it is rather than wrapping to 0.
    if (edge.id >= next_edge_id_ && edge.id != UINT64_MAX) next_edge_id_ = edge.id + 1;
    const uint64_t id = edge.id;
    auto [it, inserted] = edges_.insert_or_assign(id, std::move(edge));
    link(it->second);
}

uint64_t GraphStore::add_new_edge(uint64_t from_id, uint64_t to_id, std::string label, float weight,
                                  std::string properties) {
    const uint64_t id = next_edge_id_++;
    Edge e{id, from_id, to_id, std::move(label), weight, std::move(properties)};
    auto [it, inserted] = edges_.insert_or_assign(id, std::move(e));
    link(it->second);
    return id;
}

const Node* GraphStore::node(uint64_t id) const {
    auto it = nodes_.find(id);
    return it == nodes_.end() ? nullptr : &it->second;
}

const Edge* GraphStore::edge(uint64_t id) const {
    auto it = edges_.find(id);
    return it == edges_.end() ? nullptr : &it->second;
}

std::vector<std::pair<const Node*, const Edge*>> GraphStore::neighbors(uint64_t id, TraverseDirection direction,
                                                                       std::optional<std::string_view> label) const {
    std::vector<std::pair<const Node*, const Edge*>> out;
    auto walk = [&](const std::unordered_map<uint64_t, std::vector<uint64_t>>& lists) {
        auto it = lists.find(id);
        if (it == lists.end()) return;
        for (uint64_t eid : it->second) {
            const Edge* e = edge(eid);
            if (!e) continue;
            if (label && !ascii_name_eq(e->label, *label)) continue;
            const uint64_t far = e->from_id == id ? e->to_id : e->from_id;
            const Node* n = node(far);
            if (!n) continue;
            out.emplace_back(n, e);
        }
    };
    if (direction == TraverseDirection::Outgoing || direction == TraverseDirection::Both) walk(outgoing_);
    if (direction == TraverseDirection::Incoming || direction == TraverseDirection::Both) walk(incoming_);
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
    out.reserve(std::max<size_t>(nodes_.size(), 4));
    for (const auto& [id, n] : nodes_) out.push_back(&n);
    return out;
}

std::vector<const Edge*> GraphStore::all_edges() const {
    std::vector<const Edge*> out;
    out.reserve(std::max<size_t>(edges_.size(), 4));
    for (const auto& [id, e] : edges_) out.push_back(&e);
    return out;
}

}  // namespace pelmora
