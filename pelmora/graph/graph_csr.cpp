/*
 * Flattens the graph's per-vertex edge lists into row offsets plus one target array, keeping just
 * the edges whose two ends are nodes. Both builders share node_csr and differ in the list they
 * read and the end they take from each edge; transpose turns finished rows around without going
 * back to the store.
 */
#include "pelmora/graph/graph_csr.h"

namespace pelmora::graph_detail {

namespace {

template <typename Lists, typename FarEnd>
Csr node_csr(const GraphStore& g, Lists lists, FarEnd far_end) {
    const uint32_t n = g.vertex_count();
    Csr csr;
    csr.offsets.assign(size_t{n} + 1, 0);
    // Edges to non-nodes are counted here too, so total is an upper bound for the reserve.
    size_t total = 0;
    for (uint32_t v = 0; v < n; ++v)
        if (g.vertex_is_node(v)) total += lists(v).size();
    csr.targets.reserve(total);
    for (uint32_t v = 0; v < n; ++v) {
        if (g.vertex_is_node(v)) {
            for (uint32_t e : lists(v)) {
                const uint32_t far = far_end(e);
                if (g.vertex_is_node(far)) csr.targets.push_back(far);
            }
        }
        csr.offsets[v + 1] = static_cast<uint32_t>(csr.targets.size());
    }
    return csr;
}

}  // namespace

Csr outgoing_node_csr(const GraphStore& g) {
    return node_csr(g, [&](uint32_t v) { return g.out_slots(v); }, [&](uint32_t e) { return g.edge_to_vertex(e); });
}

Csr incoming_node_csr(const GraphStore& g) {
    return node_csr(g, [&](uint32_t v) { return g.in_slots(v); }, [&](uint32_t e) { return g.edge_from_vertex(e); });
}

Csr transpose(const Csr& csr) {
    const size_t n = csr.offsets.size() - 1;
    Csr t;
    t.offsets.assign(n + 1, 0);
    // Counting one place ahead makes the prefix sum yield row starts: rows {1,2}, {2}, {} give
    // offsets 0,0,1,3 and targets 0,0,1.
    for (uint32_t target : csr.targets) ++t.offsets[target + 1];
    for (size_t v = 0; v < n; ++v) t.offsets[v + 1] += t.offsets[v];
    t.targets.resize(csr.targets.size());
    // A moving copy of the row starts; t.offsets itself must stay intact for of().
    std::vector<uint32_t> fill(t.offsets.begin(), t.offsets.end() - 1);
    for (uint32_t u = 0; u < n; ++u)
        for (uint32_t v : csr.of(u)) t.targets[fill[v]++] = u;
    return t;
}

}  // namespace pelmora::graph_detail
