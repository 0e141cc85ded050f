// Louvain communities: the local-moving phase only, at most 15 passes, no aggregation.
// All sums and gains in 32-bit floats; nodes visited in ascending id order.
#include <algorithm>

#include "pelmora/graph/graph_store.h"

namespace pelmora {

namespace {

constexpr int kMaxPasses = 15;

// Weights below 0.001, negative or NaN count as 0.001.
float link_weight(float w) { return w >= 0.001f ? w : 0.001f; }

}  // namespace

std::vector<std::pair<uint64_t, uint64_t>> GraphStore::louvain_communities() const {
    std::vector<std::pair<uint64_t, uint64_t>> result;
    if (node_count_ == 0) return result;
    const uint32_t n = vertex_count();
    std::vector<uint32_t> sorted;
    sorted.reserve(node_count_);
    for (uint32_t v = 0; v < n; ++v)
        if (vertices_[v].is_node) sorted.push_back(v);
    std::sort(sorted.begin(), sorted.end(),
              [&](uint32_t a, uint32_t b) { return vertices_[a].node.id < vertices_[b].node.id; });

    constexpr uint32_t kNone = UINT32_MAX;
    std::vector<uint32_t> community(n, kNone);  // non-nodes have none
    std::vector<float> degree(n, 0.0f);
    float total = 0.0f;
    for (uint32_t i = 0; i < sorted.size(); ++i) {
        const uint32_t v = sorted[i];
        community[v] = i;
        // Every listed edge counts, also one whose far end is not a node.
        float k = 0.0f;
        for (uint32_t e : vertices_[v].out) k += link_weight(edges_[e].weight);
        for (uint32_t e : vertices_[v].in) k += link_weight(edges_[e].weight);
        degree[v] = k;
        total += k;
    }
    const float m = std::max(0.5f * total, 1.0f);
    const float two_m = 2.0f * m;
    const float four_m2 = 4.0f * m * m;
    std::vector<float> community_total(sorted.size(), 0.0f);
    for (uint32_t v : sorted) community_total[community[v]] += degree[v];

    std::vector<float> toward(sorted.size(), 0.0f);
    std::vector<uint32_t> touched;  // communities in the order first met for this node
    auto add_toward = [&](uint32_t far, float w) {
        const uint32_t x = community[far];
        if (x == kNone) return;
        // Link weights are at least 0.001, so zero means not met yet.
        if (toward[x] == 0.0f) touched.push_back(x);
        toward[x] += w;
    };
    for (int pass = 0; pass < kMaxPasses; ++pass) {
        bool moved = false;
        for (uint32_t i : sorted) {
            const uint32_t c = community[i];
            const float k = degree[i];
            touched.clear();
            for (uint32_t e : vertices_[i].out) add_toward(edges_[e].to, link_weight(edges_[e].weight));
            for (uint32_t e : vertices_[i].in) add_toward(edges_[e].from, link_weight(edges_[e].weight));
            community_total[c] -= k;
            auto gain = [&](uint32_t y) { return toward[y] / two_m - community_total[y] * k / four_m2; };
            uint32_t best = c;
            float best_gain = gain(c);
            for (uint32_t y : touched) {
                if (y == c) continue;
                const float g = gain(y);
                if (g > best_gain) {
                    best = y;
                    best_gain = g;
                }
            }
            community[i] = best;
            community_total[best] += k;
            if (best != c) moved = true;
            for (uint32_t y : touched) toward[y] = 0.0f;
        }
        if (!moved) break;
    }

    // Final numbers by first appearance in ascending id order.
    std::vector<uint64_t> number(sorted.size(), UINT64_MAX);
    uint64_t next = 0;
    for (uint32_t v : sorted) {
        uint64_t& x = number[community[v]];
        if (x == UINT64_MAX) x = next++;
    }
    result.reserve(node_count_);
    for (uint32_t v = 0; v < n; ++v)
        if (vertices_[v].is_node) result.emplace_back(vertices_[v].node.id, number[community[v]]);
    return result;
}

}  // namespace pelmora
