// The graph store's algorithms on small graphs whose answers are known by hand.
#include <algorithm>
#include <map>
#include <set>

#include <gtest/gtest.h>

#include "pelmora/graph/graph_store.h"

namespace pelmora {
namespace {

// Runs the store's graph algorithms on tiny graphs and compares the results with answers worked
// out by hand. A test gives node ids and links, make_graph turns them into a store, and the
// algorithms that score or group nodes return pairs of node id and value. as_map and groups put
// those pairs into forms whose comparison ignores the returned order. Groupings are compared by
// membership, with numbered_from_zero checking the numbering separately. The path tests also
// depend on edge ids being handed out in link order.
struct Link {
    uint64_t from, to;
    float weight = 1.0f;
};

// Edge ids count up from 1 in link order, so the third link is edge 3; tests that expect edge ids
// rely on this. Link ends are not checked here, which lets a case point an edge at a node that was
// never inserted.
GraphStore make_graph(std::vector<uint64_t> nodes, std::vector<Link> links) {
    GraphStore g;
    for (uint64_t id : nodes) g.insert_node(Node{id, "n" + std::to_string(id), "{}", std::nullopt});
    uint64_t id = 1;
    for (const Link& l : links) g.insert_edge(Edge{id++, l.from, l.to, "l", l.weight, "{}"});
    return g;
}

template <typename T>
std::map<uint64_t, T> as_map(const std::vector<std::pair<uint64_t, T>>& v) {
    // An id that appears twice keeps its first value, since a map's range constructor skips keys
    // it already holds.
    return {v.begin(), v.end()};
}

// A grouping as a set of member sets, whatever the numbers.
std::set<std::set<uint64_t>> groups(const std::vector<std::pair<uint64_t, uint64_t>>& v) {
    // Pairs are gathered under their number and the numbers then dropped: (1, 0), (2, 0), (3, 7)
    // gives {{1, 2}, {3}}.
    std::map<uint64_t, std::set<uint64_t>> by;
    for (auto [id, c] : v) by[c].insert(id);
    std::set<std::set<uint64_t>> out;
    for (auto& [c, members] : by) out.insert(members);
    return out;
}

bool numbered_from_zero(const std::vector<std::pair<uint64_t, uint64_t>>& v) {
    std::set<uint64_t> numbers;
    for (auto [id, c] : v) numbers.insert(c);
    // The set is sorted and free of duplicates, so a smallest value of 0 and a largest of size - 1
    // leave no room for a gap: {0, 1, 2} passes, {0, 2} fails because 2 is not 1. An empty graph
    // has no numbers and passes.
    return numbers.empty() || (*numbers.begin() == 0 && *numbers.rbegin() == numbers.size() - 1);
}

using Groups = std::set<std::set<uint64_t>>;

TEST(ConnectedComponents, PartitionIgnoresDirectionAndMissingEnds) {
    struct Case {
        std::vector<uint64_t> nodes;
        std::vector<Link> links;
        Groups want;
    };
    // In the third case 1 -> 2 and 3 -> 2 leave no directed path between 1 and 3, yet the three
    // nodes form one component.
    const Case cases[] = {
        {{}, {}, {}},
        {{1, 2, 3}, {}, {{1}, {2}, {3}}},
        {{1, 2, 3}, {{1, 2}, {3, 2}}, {{1, 2, 3}}},
        {{1, 2}, {{1, 99}, {99, 2}}, {{1}, {2}}},   // an edge to a missing node joins nothing
        {{1, 2, 3, 4}, {{1, 2}, {4, 3}, {3, 3}}, {{1, 2}, {3, 4}}},
    };
    for (const Case& c : cases) {
        auto cc = make_graph(c.nodes, c.links).connected_components();
        // groups collects into sets, where a node reported twice in one component would vanish;
        // the size check catches that.
        EXPECT_EQ(cc.size(), c.nodes.size());
        EXPECT_EQ(groups(cc), c.want);
        EXPECT_TRUE(numbered_from_zero(cc));
    }
    // Numbers follow the node order: the component of the first node is 0.
    auto cc = as_map(make_graph({5, 1, 2}, {{1, 2}}).connected_components());
    // Node 5 is inserted first and stands alone, so it takes 0 and the pair {1, 2} takes 1;
    // numbering by ascending id would swap them.
    EXPECT_EQ(cc[5], 0u);
    EXPECT_EQ(cc[1], 1u);
}

TEST(ConnectedComponents, AReplacedEdgeJoinsWhatItsListsName) {
    // Edge 1 (1 -> 2) is replaced under its id by 3 -> 4: the lists of 1 and 2 still name
    // it, so 1 joins its target 4 and 2 joins its source 3.
    GraphStore g = make_graph({1, 2, 3, 4, 5}, {{1, 2}});
    g.insert_edge(Edge{1, 3, 4, "l", 1, ""});
    EXPECT_TRUE(g.edges_replaced());
    // The new edge itself joins 3 and 4, which ties the two pairs into one group; 5 shows that an
    // unlinked node stays out.
    EXPECT_EQ(groups(g.connected_components()), (Groups{{1, 3, 4, 2}, {5}}));
}

TEST(Betweenness, HandWorkedGraphs) {
    struct Case {
        const char* what;
        std::vector<uint64_t> nodes;
        std::vector<Link> links;
        bool normalized;
        std::map<uint64_t, float> want;
    };
    // In the chain, node 2 lies on the one shortest path from 1 to 3 and scores 1; normalising
    // divides by (n - 1)(n - 2) = 2 and gives 0.5. In the diamond, the two equal paths from 1 to 4
    // split that score between nodes 2 and 3.
    const Case cases[] = {
        {"empty", {}, {}, true, {}},
        {"two nodes", {1, 2}, {{1, 2}}, true, {{1, 0}, {2, 0}}},
        {"chain", {1, 2, 3}, {{1, 2}, {2, 3}}, false, {{1, 0}, {2, 1}, {3, 0}}},
        {"chain normalised", {1, 2, 3}, {{1, 2}, {2, 3}}, true, {{1, 0}, {2, 0.5f}, {3, 0}}},
        {"diamond", {1, 2, 3, 4}, {{1, 2}, {1, 3}, {2, 4}, {3, 4}}, false, {{1, 0}, {2, 0.5f}, {3, 0.5f}, {4, 0}}},
        {"no path through", {1, 2, 3}, {{1, 2}, {3, 2}}, false, {{1, 0}, {2, 0}, {3, 0}}},
        {"parallel edges", {1, 2, 3}, {{1, 2}, {1, 2}, {2, 3}}, false, {{1, 0}, {2, 1}, {3, 0}}},
        {"self-loop", {1, 2, 3}, {{1, 2}, {2, 2}, {2, 3}}, false, {{1, 0}, {2, 1}, {3, 0}}},
        {"edge to a missing node", {1, 2, 3}, {{1, 2}, {2, 9}, {2, 3}}, false, {{1, 0}, {2, 1}, {3, 0}}},
    };
    for (const Case& c : cases) {
        // Map equality compares the keys too, so missing node 9 must not appear in the result. The
        // expected 0, 0.5 and 1 are exact in float, which permits a comparison without tolerance.
        EXPECT_EQ(as_map(make_graph(c.nodes, c.links).betweenness_centrality(c.normalized)), c.want) << c.what;
    }
}

TEST(Louvain, HandWorkedGroupings) {
    struct Case {
        const char* what;
        std::vector<uint64_t> nodes;
        std::vector<Link> links;
        Groups want;
    };
    std::vector<Link> cliques;
    // Base 0 links nodes 1 to 5 and base 5 links nodes 6 to 10, ten edges per clique, since b
    // starts above a and no pair is repeated.
    for (uint64_t base : {0, 5})
        for (uint64_t a = 1; a <= 5; ++a)
            for (uint64_t b = a + 1; b <= 5; ++b) cliques.push_back({base + a, base + b});
    cliques.push_back({5, 6});
    // For the two triangles, 6 of 7 edges lie inside a group and each group holds half the degree
    // sum, so modularity is 6/7 - 2 * 0.25, about 0.36, against 0 for one big group. The reversed
    // case must match because direction does not count, and the paths with zero or negative
    // weights must still split as the unit path does.
    const Case cases[] = {
        {"empty", {}, {}, {}},
        {"isolated", {1, 2, 3}, {}, {{1}, {2}, {3}}},
        {"one edge", {1, 2}, {{1, 2}}, {{1, 2}}},
        {"two triangles", {1, 2, 3, 4, 5, 6}, {{1, 2}, {2, 3}, {1, 3}, {4, 5}, {5, 6}, {4, 6}, {3, 4}}, {{1, 2, 3}, {4, 5, 6}}},
        {"two triangles reversed", {1, 2, 3, 4, 5, 6}, {{2, 1}, {3, 2}, {3, 1}, {5, 4}, {6, 5}, {6, 4}, {4, 3}}, {{1, 2, 3}, {4, 5, 6}}},
        {"path", {1, 2, 3, 4}, {{1, 2}, {2, 3}, {3, 4}}, {{1, 2}, {3, 4}}},
        {"path of zero weights", {1, 2, 3, 4}, {{1, 2, 0}, {2, 3, 0}, {3, 4, 0}}, {{1, 2}, {3, 4}}},
        {"path of negative weights", {1, 2, 3, 4}, {{1, 2, -5}, {2, 3, -1}, {3, 4, 0.0001f}}, {{1, 2}, {3, 4}}},
        {"star", {1, 2, 3, 4}, {{1, 2}, {1, 3}, {1, 4}}, {{1, 2, 3, 4}}},
        {"two cliques joined by one edge", {1, 2, 3, 4, 5, 6, 7, 8, 9, 10}, cliques, {{1, 2, 3, 4, 5}, {6, 7, 8, 9, 10}}},
    };
    for (const Case& c : cases) {
        auto communities = make_graph(c.nodes, c.links).louvain_communities();
        EXPECT_EQ(groups(communities), c.want) << c.what;
        EXPECT_TRUE(numbered_from_zero(communities)) << c.what;
    }
}

std::vector<uint64_t> path_ids(const std::vector<Edge>& path) {
    std::vector<uint64_t> ids;
    for (const Edge& e : path) ids.push_back(e.id);
    return ids;
}

TEST(ShortestPath, DirectionFloorsAndTies) {
    GraphStore g = make_graph({1, 2, 3}, {{1, 2, 2.0f}, {2, 3, 0.0f}});
    auto p = g.shortest_path(1, 3);
    ASSERT_TRUE(p);
    EXPECT_EQ(path_ids(p->first), (std::vector<uint64_t>{1, 2}));
    // The second edge has weight 0 but is charged the floor of 0.0001, hence the sum.
    EXPECT_EQ(p->second, 2.0f + 0.0001f);
    EXPECT_FALSE(g.shortest_path(3, 1));
    EXPECT_FALSE(g.shortest_path(1, 42));
    EXPECT_FALSE(g.shortest_path(42, 1));
    // A path from a node to itself is empty and free, even for id 42, which is not in the graph.
    for (uint64_t id : {1, 42}) {
        auto self = g.shortest_path(id, id);
        ASSERT_TRUE(self);
        EXPECT_TRUE(self->first.empty());
        EXPECT_EQ(self->second, 0.0f);
    }
    // Two routes of cost 2 to node 4: the one recorded first stays.
    GraphStore tie = make_graph({1, 2, 3, 4}, {{1, 2}, {1, 3}, {2, 4}, {3, 4}});
    // Edges 1 and 3 are 1 -> 2 and 2 -> 4, the route through node 2; the route through node 3
    // would be edges 2 and 4.
    EXPECT_EQ(path_ids(tie.shortest_path(1, 4)->first), (std::vector<uint64_t>{1, 3}));
    // A NaN weight costs the floor.
    GraphStore nan = make_graph({1, 2}, {{1, 2, std::nanf("")}});
    EXPECT_EQ(nan.shortest_path(1, 2)->second, 0.0001f);
}

TEST(PageRank, EdgeCasesOfTheIteration) {
    auto ranks = [](const GraphStore& g, float d, uint64_t it, float tol) { return as_map(g.pagerank(d, it, tol)); };
    EXPECT_TRUE(GraphStore().pagerank(0.85f, 20, 1e-4f).empty());
    GraphStore lone = make_graph({1, 2, 3}, {});
    for (auto [id, r] : ranks(lone, 0.85f, 20, 1e-4f)) EXPECT_FLOAT_EQ(r, 1.0f / 3.0f) << id;

    GraphStore g = make_graph({1, 2, 3, 4}, {{1, 2}, {2, 3}, {3, 1}, {1, 3}});
    // Damping is held between 0.01 and 0.99, and NaN ends up at the lower bound. Both sides then
    // run the same arithmetic, so exact equality is expected.
    EXPECT_EQ(ranks(g, 1.5f, 50, 0), ranks(g, 0.99f, 50, 0));
    EXPECT_EQ(ranks(g, 0.0f, 50, 0), ranks(g, 0.01f, 50, 0));
    EXPECT_EQ(ranks(g, std::nanf(""), 50, 0), ranks(g, 0.01f, 50, 0));
    // With no iterations the starting ranks come back, 1/4 for each of the four nodes.
    for (auto [id, r] : ranks(g, 0.85f, 0, 0)) EXPECT_EQ(r, 0.25f) << id;
    float total = 0;
    for (auto [id, r] : ranks(g, 0.85f, 200, 0)) total += r;
    EXPECT_NEAR(total, 1.0f, 1e-5f);

    // Two parallel edges pass half the rank each: the target gets what one edge would give.
    EXPECT_EQ(ranks(make_graph({1, 2}, {{1, 2}, {1, 2}}), 0.85f, 30, 0),
              ranks(make_graph({1, 2}, {{1, 2}}), 0.85f, 30, 0));
    // Equal ranks are already the fixed point here, 0.15 / 2 + 0.85 * 0.5 = 0.5, so the tolerance
    // must not affect the result.
    GraphStore cycle = make_graph({1, 2}, {{1, 2}, {2, 1}});
    for (float tol : {0.0f, 1e-4f})
        for (auto [id, r] : ranks(cycle, 0.85f, 20, tol)) EXPECT_EQ(r, 0.5f);
}

}  // namespace
}  // namespace pelmora
