// Cheapest directed path (Dijkstra) and PageRank.
#include <algorithm>
#include <cmath>
#include <functional>
#include <queue>

#include "pelmora/graph/graph_csr.h"

namespace pelmora {

// Dijkstra over vertex slots, following outgoing lists. Both ends must be nodes, but a vertex in
// between may be known merely as the end of an edge. The cost returned sums the floored steps: two
// edges of weight 0 cost 0.0002, though the returned edges keep their own weights.
std::optional<std::pair<std::vector<Edge>, float>> GraphStore::shortest_path(uint64_t source,
                                                                             uint64_t target) const {
    // Decided before any lookup, so an id the graph does not hold also gets an empty path to
    // itself.
    if (source == target) return std::pair{std::vector<Edge>{}, 0.0f};
    const auto s = vertex_slots_.find(source);
    const auto t = vertex_slots_.find(target);
    if (!s || !t || !vertices_[*s].is_node || !vertices_[*t].is_node) return std::nullopt;

    constexpr uint32_t kNone = UINT32_MAX;
    const uint32_t n = vertex_count();
    std::vector<float> best(n, 0.0f);
    std::vector<bool> reached(n, false);
    std::vector<uint32_t> via_vertex(n, kNone);
    std::vector<uint32_t> via_edge(n, kNone);
    // Lazy deletion: a vertex may sit in the frontier several times; stale entries are
    // skipped when popped. Equal costs pop in slot order.
    using Entry = std::pair<float, uint32_t>;
    std::priority_queue<Entry, std::vector<Entry>, std::greater<>> frontier;
    best[*s] = 0.0f;
    reached[*s] = true;
    frontier.push({0.0f, *s});
    while (!frontier.empty()) {
        const auto [cost, v] = frontier.top();
        frontier.pop();
        // Steps are never negative, so costs pop in rising order and the first pop of the target
        // is final.
        if (v == *t) {
            std::vector<Edge> path;
            for (uint32_t at = *t; at != *s && via_edge[at] != kNone; at = via_vertex[at]) path.push_back(EdgeRef(this, via_edge[at]).to_edge());
            std::reverse(path.begin(), path.end());
            return std::pair{std::move(path), best[*t]};
        }
        // If v was queued at 5 and then improved to 3, the entry with 5 arrives later and is
        // dropped here.
        if (reached[v] && cost > best[v]) continue;
        for (uint32_t e : vertices_[v].out) {
            const float w = edges_[e].weight;
            // Zero, negative and NaN weights all cost the floor.
            const float step = w > 0.0001f ? w : 0.0001f;
            const float candidate = cost + step;
            const uint32_t to = edges_[e].to;
            // The strict comparison keeps the edge found first when two routes cost the same.
            if (!reached[to] || candidate < best[to]) {
                reached[to] = true;
                best[to] = candidate;
                via_vertex[to] = v;
                via_edge[to] = e;
                frontier.push({candidate, to});
            }
        }
    }
    return std::nullopt;
}

// Power iteration from a uniform start. Results come in slot order; zero iterations return 1 /
// count for each node.
std::vector<std::pair<uint64_t, float>> GraphStore::pagerank(float damping, uint64_t iterations,
                                                             float tolerance) const {
    std::vector<std::pair<uint64_t, float>> result;
    if (node_count_ == 0) return result;
    const uint32_t n = vertex_count();
    const float count = static_cast<float>(node_count_);
    // A NaN damping falls to the floor like any value below it.
    const float d = damping > 0.99f ? 0.99f : (damping >= 0.01f ? damping : 0.01f);
    // With 4 nodes and d = 0.85 this is 0.0375 per node.
    const float teleport = (1.0f - d) / count;

    const graph_detail::Csr in = graph_detail::incoming_node_csr(*this);
    std::vector<float> divisor(n, 1.0f);  // max(out-degree, 1): every listed edge counts
    std::vector<uint32_t> dangling;
    std::vector<uint32_t> nodes;
    nodes.reserve(node_count_);
    for (uint32_t v = 0; v < n; ++v) {
        if (!vertices_[v].is_node) continue;
        nodes.push_back(v);
        const size_t degree = vertices_[v].out.size();
        if (degree == 0) dangling.push_back(v);
        else divisor[v] = static_cast<float>(degree);
    }

    std::vector<float> rank(n, 0.0f);
    std::vector<float> next(n, 0.0f);
    std::vector<float> share(n, 0.0f);
    for (uint32_t v : nodes) rank[v] = 1.0f / count;
    for (uint64_t it = 0; it < iterations; ++it) {
        float lost = 0.0f;
        for (uint32_t v : dangling) lost += rank[v];
        // rank(u) / max(out-degree(u), 1), the same quotient for every edge leaving u.
        for (uint32_t v : nodes) share[v] = rank[v] / divisor[v];
        // Nodes without outgoing edges pass their rank to all nodes equally: one such node of rank
        // 0.25 among 4, at d = 0.85, adds 0.053125 to each.
        const float spread = lost * d / count;
        float change = 0.0f;
        for (uint32_t v : nodes) {
            float sum = 0.0f;
            for (uint32_t u : in.of(v)) sum += share[u];
            const float fresh = sum * d + teleport + spread;
            change += std::abs(fresh - rank[v]);
            // Written to a second buffer, because change still needs the old rank and share must
            // stay that of the previous round.
            next[v] = fresh;
        }
        rank.swap(next);
        // Strict, so a tolerance of zero, below zero or NaN runs all the iterations.
        if (tolerance > change) break;
    }
    result.reserve(node_count_);
    for (uint32_t v : nodes) result.emplace_back(vertices_[v].node.id, rank[v]);
    return result;
}

}  // namespace pelmora
