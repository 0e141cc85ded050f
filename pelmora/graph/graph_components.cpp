// Weakly connected components and betweenness centrality.
#include <algorithm>
#include <numeric>

#include "pelmora/graph/graph_csr.h"

namespace pelmora {

using graph_detail::Csr;

namespace {

// Union-find over vertex slots with path halving and union by size.
class Forest {
public:
    explicit Forest(uint32_t n) : parent_(n), size_(n, 1) { std::iota(parent_.begin(), parent_.end(), 0u); }
    uint32_t root(uint32_t v) {
        while (parent_[v] != v) {
            parent_[v] = parent_[parent_[v]];
            v = parent_[v];
        }
        return v;
    }
    void join(uint32_t a, uint32_t b) {
        a = root(a);
        b = root(b);
        if (a == b) return;
        if (size_[a] < size_[b]) std::swap(a, b);
        parent_[b] = a;
        size_[a] += size_[b];
    }

private:
    std::vector<uint32_t> parent_;
    std::vector<uint32_t> size_;
};

}  // namespace

std::vector<std::pair<uint64_t, uint64_t>> GraphStore::connected_components() const {
    const uint32_t n = vertex_count();
    Forest forest(n);
    // Joining both ends of each record equals walking both lists of every node, as long
    // as every edge sits exactly in the lists of its own ends.
    if (!edges_replaced()) {
        for (const EdgeRecord& r : edges_) {
            if (vertices_[r.from].is_node && vertices_[r.to].is_node) forest.join(r.from, r.to);
        }
    } else {
        for (uint32_t v = 0; v < n; ++v) {
            if (!vertices_[v].is_node) continue;
            for (uint32_t e : vertices_[v].out)
                if (vertices_[edges_[e].to].is_node) forest.join(v, edges_[e].to);
            for (uint32_t e : vertices_[v].in)
                if (vertices_[edges_[e].from].is_node) forest.join(v, edges_[e].from);
        }
    }
    // Numbered by the first node of each component in node order, as a breadth-first
    // sweep over the nodes in that order would number them.
    constexpr uint64_t kNone = UINT64_MAX;
    std::vector<uint64_t> number(n, kNone);
    uint64_t next = 0;
    std::vector<std::pair<uint64_t, uint64_t>> out;
    out.reserve(node_count_);
    for (uint32_t v = 0; v < n; ++v) {
        if (!vertices_[v].is_node) continue;
        uint64_t& c = number[forest.root(v)];
        if (c == kNone) c = next++;
        out.emplace_back(vertices_[v].node.id, c);
    }
    return out;
}

std::vector<std::pair<uint64_t, float>> GraphStore::betweenness_centrality(bool normalized) const {
    const uint32_t n = vertex_count();
    std::vector<float> score(n, 0.0f);
    if (node_count_ >= 3) {
        const Csr out = graph_detail::outgoing_node_csr(*this);
        // The predecessors of w are the u with an edge u -> w one level up, once per edge:
        // the transposed rows filtered by distance are the lists a forward pass would build.
        const Csr in = graph_detail::transpose(out);
        std::vector<float> sigma(n, 0.0f);
        std::vector<float> delta(n, 0.0f);
        std::vector<int32_t> dist(n, -1);
        std::vector<uint32_t> order;  // the queue, which is also the stack S
        order.reserve(n);
        for (uint32_t s = 0; s < n; ++s) {
            if (!vertices_[s].is_node) continue;
            order.clear();
            sigma[s] = 1.0f;
            dist[s] = 0;
            order.push_back(s);
            for (size_t head = 0; head < order.size(); ++head) {
                const uint32_t v = order[head];
                const int32_t d = dist[v] + 1;
                for (uint32_t w : out.of(v)) {
                    if (dist[w] < 0) {
                        order.push_back(w);
                        dist[w] = d;
                    }
                    if (dist[w] == d) sigma[w] += sigma[v];
                }
            }
            // order[0] is s, which has no predecessors.
            for (size_t i = order.size(); i-- > 1;) {
                const uint32_t w = order[i];
                const float dw = delta[w];
                const float sw = std::max(sigma[w], 1e-9f);
                const int32_t up = dist[w] - 1;
                for (uint32_t v : in.of(w)) {
                    if (dist[v] == up) delta[v] += sigma[v] / sw * (1.0f + dw);
                }
                score[w] += delta[w];
            }
            for (uint32_t v : order) {
                sigma[v] = 0.0f;
                delta[v] = 0.0f;
                dist[v] = -1;
            }
        }
        if (normalized) {
            const uint64_t pairs = uint64_t{node_count_ - 1} * uint64_t{node_count_ - 2};
            const float scale = 1.0f / static_cast<float>(pairs);
            for (float& x : score) x *= scale;
        }
    }
    std::vector<std::pair<uint64_t, float>> result;
    result.reserve(node_count_);
    for (uint32_t v = 0; v < n; ++v)
        if (vertices_[v].is_node) result.emplace_back(vertices_[v].node.id, score[v]);
    return result;
}

}  // namespace pelmora
