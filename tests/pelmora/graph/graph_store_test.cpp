// The in-memory graph store.
#include "pelmora/graph/graph_store.h"

#include <gtest/gtest.h>

namespace pelmora {
namespace {

// Flattens the neighbours into (node id, edge id) pairs, so one EXPECT_EQ checks which nodes came
// back, over which edges, and in what order. The node pointer is read unchecked, which relies on
// neighbors() yielding only nodes that exist.
std::vector<std::pair<uint64_t, uint64_t>> pairs(const GraphStore& g, uint64_t id, TraverseDirection d,
                                                 std::optional<std::string_view> label = std::nullopt) {
    std::vector<std::pair<uint64_t, uint64_t>> out;
    for (auto [n, e] : g.neighbors(id, d, label)) out.emplace_back(n->id, e.id());
    return out;
}

TEST(GraphStore, NewStoreAndLoadedEdgeIds) {
    GraphStore g;
    EXPECT_TRUE(g.all_nodes().empty());
    EXPECT_TRUE(g.all_edges().empty());
    EXPECT_EQ(g.next_edge_id(), 1u);
    // No node is inserted here: edges are accepted without their ends. Loaded ids push the counter
    // past the largest one seen, so after 12 the next is 13.
    for (uint64_t id : {3, 7, 12}) g.insert_edge(Edge{id, 1, 2, "l", 1.0f, ""});
    EXPECT_EQ(g.next_edge_id(), 13u);
    EXPECT_EQ(g.add_new_edge(1, 2, "n", 1.0f, ""), std::optional<uint64_t>{13});
    EXPECT_EQ(g.outgoing_ids(1), (std::vector<uint64_t>{3, 7, 12, 13}));
}

TEST(GraphStore, NeighboursByDirectionLabelAndMissingEnds) {
    GraphStore g;
    g.insert_node(Node{1, "a", "", std::nullopt});  // a
    g.insert_node(Node{2, "b", "", std::nullopt});  // b
    g.insert_node(Node{3, "c", "", std::nullopt});  // c
    g.insert_edge(Edge{1, 1, 2, "Knows", 1, ""});   // a -> b
    g.insert_edge(Edge{2, 3, 1, "likes", 1, ""});   // c -> a
    g.insert_edge(Edge{3, 1, 99, "knows", 1, ""});  // a -> missing node
    g.insert_edge(Edge{4, 1, 1, "self", 1, ""});    // self-loop
    // Labels match without regard to case: "knows" finds edge 1, labelled "Knows". Edge 3 matches
    // too but drops out, because node 99 does not exist.
    EXPECT_EQ(pairs(g, 1, TraverseDirection::Outgoing, "knows"), (std::vector<std::pair<uint64_t, uint64_t>>{{2, 1}}));
    EXPECT_EQ(pairs(g, 1, TraverseDirection::Incoming, "likes"), (std::vector<std::pair<uint64_t, uint64_t>>{{3, 2}}));
    EXPECT_EQ(pairs(g, 1, TraverseDirection::Both, "knows"), (std::vector<std::pair<uint64_t, uint64_t>>{{2, 1}}));
    // The whole label must match; a prefix is not enough.
    EXPECT_TRUE(pairs(g, 1, TraverseDirection::Outgoing, "know").empty());
    EXPECT_EQ(pairs(g, 1, TraverseDirection::Outgoing, "self").size(), 1u);
    EXPECT_EQ(pairs(g, 1, TraverseDirection::Incoming, "self").size(), 1u);
    // A self-loop is listed once as outgoing and once as incoming, so Both reports it twice.
    EXPECT_EQ(pairs(g, 1, TraverseDirection::Both, "self").size(), 2u);
    EXPECT_TRUE(pairs(g, 42, TraverseDirection::Both).empty());
    EXPECT_EQ(g.outgoing_ids(1).size(), 3u);  // the dangling edge stays listed
    auto copies = g.walk_neighbors(1, TraverseDirection::Both, std::nullopt);
    // Fatal on a mismatch, because copies[0] is read next.
    ASSERT_EQ(copies.size(), pairs(g, 1, TraverseDirection::Both).size());
    EXPECT_EQ(copies[0].first.id, 2u);
}

TEST(GraphStore, ReplacingANodeKeepsItsEdges) {
    GraphStore g;
    g.insert_node(Node{1, "a", "{}", std::nullopt});
    g.insert_node(Node{2, "b", "{}", std::nullopt});
    ASSERT_TRUE(g.add_new_edge(1, 2, "x", 1, ""));
    // Inserting under an existing id swaps the node's content in place: the count stays 2 and the
    // edge added before still leads to node 2.
    g.insert_node(Node{1, "z", "{\"k\":1}", std::vector<float>{1.0f}});
    EXPECT_EQ(g.node_count(), 2u);
    EXPECT_EQ(g.node(1)->label, "z");
    EXPECT_EQ(pairs(g, 1, TraverseDirection::Outgoing).size(), 1u);
}

TEST(GraphStore, EdgeIdsThatWrapAroundNeverReplaceAnEdge) {
    GraphStore g;
    g.insert_edge(Edge{1, 5, 6, "first", 1, ""});
    g.insert_edge(Edge{UINT64_MAX - 1, 5, 6, "late", 1, ""});
    EXPECT_EQ(g.next_edge_id(), UINT64_MAX);
    EXPECT_EQ(g.add_new_edge(5, 6, "x", 1, ""), std::optional<uint64_t>{UINT64_MAX});
    // The counter wraps from UINT64_MAX to 0, which is a usable id. The next candidate would be 1,
    // so the add after this one is refused rather than overwriting "first".
    EXPECT_EQ(g.add_new_edge(5, 6, "y", 1, ""), std::optional<uint64_t>{0});
    EXPECT_EQ(g.add_new_edge(5, 6, "z", 1, ""), std::nullopt);  // 1 is taken
    EXPECT_EQ(g.edge(1)->label(), "first");
    // Edges 1, UINT64_MAX - 1, UINT64_MAX and 0.
    EXPECT_EQ(g.edge_count(), 4u);
}

TEST(GraphStore, NodesAndEdgesEnumerateInTheOrderTheyCame) {
    GraphStore g;
    for (uint64_t id : {9, 3, 7}) g.insert_node(Node{id, "n", "", std::nullopt});
    g.insert_edge(Edge{4, 9, 3, "", 1, ""});
    g.insert_edge(Edge{2, 3, 7, "", 1, ""});
    // Replacing node 3 must not move it to the end: the order stays 9, 3, 7.
    g.insert_node(Node{3, "again", "", std::nullopt});
    std::vector<uint64_t> nodes, edges;
    for (const Node* n : g.all_nodes()) nodes.push_back(n->id);
    for (const EdgeRef& e : g.all_edges()) edges.push_back(e.id());
    EXPECT_EQ(nodes, (std::vector<uint64_t>{9, 3, 7}));
    EXPECT_EQ(edges, (std::vector<uint64_t>{4, 2}));
    // The largest id, not the latest: 9 was inserted first.
    EXPECT_EQ(g.max_node_id(), std::optional<uint64_t>{9});
}

}  // namespace
}  // namespace pelmora
