/*
 * Narrows the store's enumeration to what has to be written: each call eats the front of the
 * caller's span up to the first hit, so calling until nullopt looks at every entry once.
 */
#include "pelmora/model_statements/graph_changes.h"

namespace pelmora {

namespace {

bool same_vector(const std::optional<std::vector<float>>& a, const std::optional<std::vector<float>>& b) {
    if (!a || !b) return !a && !b;
    if (a->size() != b->size()) return false;
    for (size_t i = 0; i < a->size(); ++i) {
        if (!((*a)[i] == (*b)[i])) return false;
    }
    return true;
}

}  // namespace

std::optional<Edge> next_new_edge(std::span<const Edge* const>& rest, const std::unordered_set<uint64_t>& existing) {
    while (!rest.empty()) {
        const Edge* e = rest.front();
        // Moved before the test, so a hit is consumed too and the next call cannot return it
        // again.
        rest = rest.subspan(1);
        if (!existing.contains(e->id)) return *e;
    }
    return std::nullopt;
}

std::optional<Node> next_changed_node(std::span<const Node* const>& rest,
                                      const std::unordered_map<uint64_t, Node>& stored) {
    while (!rest.empty()) {
        const Node* n = rest.front();
        rest = rest.subspan(1);
        auto it = stored.find(n->id);
        // An id not yet stored ends the test before the iterator is read.
        if (it == stored.end() || it->second.label != n->label || it->second.properties != n->properties ||
            !same_vector(it->second.vector, n->vector)) {
            return *n;
        }
    }
    return std::nullopt;
}

}  // namespace pelmora
