/*
 * Keeps the graph in dense arrays: ids map to slots, edge records name their ends by vertex slot,
 * and each vertex lists its outgoing and incoming edge slots. An edge may arrive before its end
 * nodes, since vertex_for makes a vertex for any id and insert_node later marks it as a node.
 * Labels are stored once and named by index, and edge properties are ranges of one shared text.
 * EdgeRef is a slot plus the store, and reads each field through these arrays on demand.
 */
#include "pelmora/graph/graph_store.h"

#include <algorithm>

#include "pelmora/catalog/catalog.h"

namespace pelmora {

uint64_t EdgeRef::id() const { return g_->edges_[slot_].id; }
uint64_t EdgeRef::from_id() const { return g_->vertices_[g_->edges_[slot_].from].node.id; }
uint64_t EdgeRef::to_id() const { return g_->vertices_[g_->edges_[slot_].to].node.id; }
std::string_view EdgeRef::label() const { return g_->labels_[g_->edges_[slot_].label]; }
float EdgeRef::weight() const { return g_->edges_[slot_].weight; }
// The view points into the shared properties text, which can move when another edge is placed;
// to_edge makes a copy that lasts.
std::string_view EdgeRef::properties() const {
    const auto& r = g_->edges_[slot_];
    return std::string_view(g_->properties_).substr(r.properties_at, r.properties_size);
}
Edge EdgeRef::to_edge() const {
    return Edge{id(), from_id(), to_id(), std::string(label()), weight(), std::string(properties())};
}

// Offers the next free slot, which is taken if the id is new. The push must follow at once so that
// map and array stay in step. It can move the vertices, so callers should keep slots across a
// call, not references.
uint32_t GraphStore::vertex_for(uint64_t id) {
    bool inserted = false;
    const uint32_t slot = vertex_slots_.find_or_insert(id, static_cast<uint32_t>(vertices_.size()), inserted);
    if (inserted) {
        vertices_.emplace_back();
        vertices_.back().node.id = id;
    }
    return slot;
}

uint32_t GraphStore::label_index(std::string_view label) {
    auto [it, inserted] = label_slots_.try_emplace(std::string(label), static_cast<uint32_t>(labels_.size()));
    if (inserted) labels_.emplace_back(label);
    return it->second;
}

// Inserting an id again replaces the node's data but keeps its edge lists and the node count.
// max_node_id_ only rises.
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

// Shared by both ways of adding an edge; id counters are the callers' business. Ends not seen
// before become vertices that are not nodes yet.
void GraphStore::place_edge(uint64_t id, uint64_t from_id, uint64_t to_id, std::string_view label, float weight,
                            std::string_view properties) {
    EdgeRecord r;
    r.id = id;
    r.from = vertex_for(from_id);
    r.to = vertex_for(to_id);
    r.label = label_index(label);
    r.weight = weight;
    // Bulk loads repeat one properties text edge after edge; such a run is stored once.
    if (std::string_view(properties_).substr(last_properties_at_, last_properties_size_) != properties) {
        // A text that lives in the arena itself is copied before the arena grows under it.
        const std::string own(properties);
        // Just the latest text is compared, so the sequence A, A, B, A stores A twice. Records
        // hold offsets, which stay valid when the text grows.
        last_properties_at_ = properties_.size();
        last_properties_size_ = static_cast<uint32_t>(own.size());
        properties_.append(own);
    }
    r.properties_at = last_properties_at_;
    r.properties_size = last_properties_size_;
    bool inserted = false;
    const uint32_t slot = edge_slots_.find_or_insert(id, static_cast<uint32_t>(edges_.size()), inserted);
    if (inserted) {
        edges_.push_back(r);
    } else {
        // The lists that named the old record keep naming the slot, now the new record.
        edges_[slot] = r;
        edges_replaced_ = true;
    }
    // This also runs for a replaced edge, so its slot can stand twice in a list, or in the list of
    // a vertex the record no longer names. edges_replaced_ tells readers that lists and records
    // may disagree.
    vertices_[r.from].out.push_back(slot);
    vertices_[r.to].in.push_back(slot);
}

// Keeps the caller's id and lifts the counter past it: id 7 with the counter at 3 makes 8 the next
// new id.
void GraphStore::insert_edge(Edge edge) {
    // An id of u64 max leaves the counter where it is rather than wrapping to 0.
    if (edge.id >= next_edge_id_ && edge.id != UINT64_MAX) next_edge_id_ = edge.id + 1;
    place_edge(edge.id, edge.from_id, edge.to_id, edge.label, edge.weight, edge.properties);
}

std::optional<uint64_t> GraphStore::add_new_edge(uint64_t from_id, uint64_t to_id, std::string_view label,
                                                 float weight, std::string_view properties) {
    const uint64_t id = next_edge_id_;
    // Refuses before anything changes, so a taken id leaves both the counter and the graph as they
    // were.
    if (edge_slots_.find(id)) return std::nullopt;
    ++next_edge_id_;
    place_edge(id, from_id, to_id, label, weight, properties);
    return id;
}

// An id known only as the end of an edge gives null, like an unknown one. The pointer goes stale
// when the vertex array grows.
const Node* GraphStore::node(uint64_t id) const {
    auto v = vertex_slots_.find(id);
    if (!v || !vertices_[*v].is_node) return nullptr;
    return &vertices_[*v].node;
}

std::optional<EdgeRef> GraphStore::edge(uint64_t id) const {
    auto e = edge_slots_.find(id);
    if (!e) return std::nullopt;
    return EdgeRef(this, *e);
}

// Outgoing edges come before incoming ones, each in list order. The starting id need not be a
// node, but far ends that are not nodes are left out. With Both, an edge from a node to itself is
// reported twice, as it sits in both lists.
std::vector<std::pair<const Node*, EdgeRef>> GraphStore::neighbors(uint64_t id, TraverseDirection direction,
                                                                   std::optional<std::string_view> label) const {
    std::vector<std::pair<const Node*, EdgeRef>> out;
    const auto v = vertex_slots_.find(id);
    if (!v) return out;
    auto walk = [&](const std::vector<uint32_t>& list) {
        for (uint32_t e : list) {
            const EdgeRecord& r = edges_[e];
            if (label && !ascii_name_eq(labels_[r.label], *label)) continue;
            const uint32_t far = r.from == *v ? r.to : r.from;
            if (!vertices_[far].is_node) continue;
            out.emplace_back(&vertices_[far].node, EdgeRef(this, e));
        }
    };
    if (direction == TraverseDirection::Outgoing || direction == TraverseDirection::Both) walk(vertices_[*v].out);
    if (direction == TraverseDirection::Incoming || direction == TraverseDirection::Both) walk(vertices_[*v].in);
    return out;
}

// Copies what neighbors finds, so the result outlasts later changes to the store.
std::vector<std::pair<Node, Edge>> GraphStore::walk_neighbors(uint64_t id, TraverseDirection direction,
                                                              std::optional<std::string_view> label) const {
    std::vector<std::pair<Node, Edge>> out;
    for (auto [n, e] : neighbors(id, direction, label)) out.emplace_back(*n, e.to_edge());
    return out;
}

// Slot order, meaning the order in which ids were first seen, be it as a node or as an edge's end.
std::vector<const Node*> GraphStore::all_nodes() const {
    std::vector<const Node*> out;
    out.reserve(std::max<size_t>(node_count_, 4));
    for (const Vertex& v : vertices_)
        if (v.is_node) out.push_back(&v.node);
    return out;
}

// Walks the records rather than the lists, so a replaced edge appears once.
std::vector<EdgeRef> GraphStore::all_edges() const {
    std::vector<EdgeRef> out;
    out.reserve(std::max<size_t>(edges_.size(), 4));
    for (uint32_t e = 0; e < edges_.size(); ++e) out.push_back(EdgeRef(this, e));
    return out;
}

// Unlike neighbors, this includes edges whose far end is not a node.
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

// An estimate from capacities, so reserved but unfilled space counts as well.
size_t GraphStore::memory_bytes() const {
    // Strings of capacity up to 15 are taken to live inside the string object and add nothing; a
    // capacity of 30 adds 31, with the terminator.
    auto text = [](const std::string& s) { return s.capacity() > 15 ? s.capacity() + 1 : 0; };
    size_t bytes = vertices_.capacity() * sizeof(Vertex) + edges_.capacity() * sizeof(EdgeRecord) +
                   vertex_slots_.memory_bytes() + edge_slots_.memory_bytes() + properties_.capacity() +
                   labels_.capacity() * sizeof(std::string);
    for (const Vertex& v : vertices_) {
        bytes += (v.out.capacity() + v.in.capacity()) * sizeof(uint32_t) + text(v.node.label) +
                 text(v.node.properties) + (v.node.vector ? v.node.vector->capacity() * sizeof(float) : 0);
    }
    // The label map holds a second copy of each label, in a node of its own.
    for (const std::string& l : labels_) bytes += 2 * text(l) + sizeof(std::string) + 32;
    return bytes;
}

}  // namespace pelmora
