/*
 * Pins the JSON text of graph nodes, edges and adjacency lists, then follows the same rows through
 * the catalog tables. The first test works on strings alone. The second writes with the upsert
 * functions into an in-memory store, reads adjacency rows back by root page, and damages rows by
 * editing the store's maps directly. It then loads a second catalog from that store and collects
 * what arrives in a recording sink.
 */
#include "pelmora/catalog/graph_tables.h"

#include <cmath>
#include <map>

#include <gtest/gtest.h>

#include "memory_catalog_storage.h"

namespace pelmora {
namespace {

// Keyed by id, so a repeated insert overwrites and the sizes checked below count distinct ids.
struct RecordingGraph : GraphSink {
    std::map<uint64_t, Node> nodes;
    std::map<uint64_t, Edge> edges;
    void insert_node(Node n) override { nodes[n.id] = std::move(n); }
    void insert_edge(Edge e) override { edges[e.id] = std::move(e); }
};

TEST(GraphTablesJson, ExamplesAndReaderRules) {
    Node n{3, "Entity", "{}", std::vector<float>{0.5f, 1.0f}};
    EXPECT_EQ(*serialize_node(n), R"({"id":3,"label":"Entity","properties":"{}","vector":[0.5,1.0]})");
    Edge e{9, 3, 4, "RELATED", 1.0f, "{}"};
    EXPECT_EQ(*serialize_edge(e), R"({"id":9,"from_id":3,"to_id":4,"label":"RELATED","weight":1.0,"properties":"{}"})");
    EXPECT_EQ(serialize_graph_adjacency({{9, 12}, {}}), R"({"outgoing_edges":[9,12],"incoming_edges":[]})");
    EXPECT_EQ(*deserialize_node(*serialize_node(n)), n);
    EXPECT_EQ(*deserialize_edge(*serialize_edge(e)), e);

    // An absent vector reads as an empty optional, while absent properties make the row
    // unreadable.
    EXPECT_FALSE(deserialize_node(R"({"id":3,"label":"x","properties":"{}"})")->vector);
    EXPECT_FALSE(deserialize_node(R"({"id":3,"label":"x"})"));
    EXPECT_FALSE(deserialize_node(R"({"id":3,"label":"x","properties":"{}","vector":[null]})"));
    EXPECT_FALSE(deserialize_edge(R"({"id":9,"from_id":3,"to_id":4,"label":"R","weight":null,"properties":"{}"})"));
    EXPECT_FALSE(deserialize_edge(R"({"id":9,"id":9,"from_id":3,"to_id":4,"label":"R","weight":1,"properties":"{}"})"));
    // A row may also be a positional array in field order, and the trailing optional vector can be
    // left off.
    EXPECT_TRUE(deserialize_node(R"([3,"x","{}"])"));
    EXPECT_TRUE(deserialize_graph_adjacency(R"({"outgoing_edges":[],"incoming_edges":[1],"extra":{}})"));

    // Non-finite reals are refused on write instead of becoming unreadable rows.
    EXPECT_FALSE(serialize_edge({1, 1, 2, "R", std::nanf(""), "{}"}));
    EXPECT_FALSE(serialize_node({1, "x", "{}", std::vector<float>{INFINITY}}));
}

TEST(GraphTables, UpsertsSelfLoopAndLoad) {
    MemoryCatalogStorage store;
    Catalog cat = *Catalog::load(store);
    RecordingGraph empty;
    // Loading a catalog without graph tables succeeds and must not create them as a side effect.
    ASSERT_TRUE(load_graph_tables(cat, store, empty));
    EXPECT_TRUE(empty.nodes.empty());
    EXPECT_FALSE(cat.has_table(kGraphNodesTable));

    ASSERT_TRUE(upsert_graph_node(cat, store, {1, "A", "{}", std::nullopt}));
    ASSERT_TRUE(upsert_graph_node(cat, store, {1, "B", "{}", std::nullopt}));
    Edge loop{5, 1, 1, "SELF", 0.5f, "{}"};
    ASSERT_TRUE(upsert_graph_edge(cat, store, loop));
    // Writing the same edge again must not list id 5 twice. As a self-loop, it belongs once in
    // each of node 1's two lists.
    ASSERT_TRUE(upsert_graph_edge(cat, store, loop));
    // Node 2 has no row of its own, yet its adjacency row still gains incoming edge 6.
    ASSERT_TRUE(upsert_graph_edge(cat, store, {6, 1, 2, "R", 1.0f, "{}"}));

    uint32_t adj = cat.get_table(kGraphAdjTable)->root_page;
    auto a1 = read_graph_adjacency(store, adj, 1);
    ASSERT_TRUE(a1);
    EXPECT_EQ(a1->outgoing_edges, (std::vector<uint64_t>{5, 6}));
    EXPECT_EQ(a1->incoming_edges, (std::vector<uint64_t>{5}));
    auto a2 = read_graph_adjacency(store, adj, 2);
    EXPECT_TRUE(a2->outgoing_edges.empty());
    EXPECT_EQ(a2->incoming_edges, (std::vector<uint64_t>{6}));
    // An id without an adjacency row reads as two empty lists, not as an error.
    EXPECT_TRUE(read_graph_adjacency(store, adj, 99)->incoming_edges.empty());
    EXPECT_EQ(store.trees[cat.get_table(kGraphNodesTable)->root_page].size(), 1u);

    store.trees[adj][7] = "{";
    auto bad = read_graph_adjacency(store, adj, 7);
    ASSERT_FALSE(bad);
    // rfind with position 0 tests the prefix only, leaving the parser's own wording free to
    // change.
    EXPECT_EQ(bad.error().message().rfind("Database corrupted: Failed to deserialize adjacency for node #7: ", 0), 0u);

    // Unreadable rows are passed over at load; edges of a missing node still load.
    store.trees[cat.get_table(kGraphNodesTable)->root_page][2] = R"({"id":2,"label":"x"})";
    // A fresh catalog shows that the table entries reached the store and not just the first
    // catalog object.
    Catalog again = *Catalog::load(store);
    RecordingGraph g;
    ASSERT_TRUE(load_graph_tables(again, store, g));
    ASSERT_EQ(g.nodes.size(), 1u);
    EXPECT_EQ(g.nodes[1].label, "B");
    ASSERT_EQ(g.edges.size(), 2u);
    EXPECT_EQ(g.edges[5], loop);
}

}  // namespace
}  // namespace pelmora
