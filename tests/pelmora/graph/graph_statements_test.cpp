// The GRAPH statements' column names, value kinds and option readings (their rows are in
// slt/graph_statements.test).
#include <gtest/gtest.h>

#include "pelmora/database/database.h"
#include "pelmora/model_statements/graph_queries.h"
#include "tests/support/temp_dir.h"

namespace pelmora {
namespace {

using halvoren::testing::TempDir;

// Runs GRAPH statements as SQL text on a database opened in a temporary directory for each test.
// build loads a small graph of three nodes and four edges, rows runs a query and reports its
// error, and names reads the column names off the first row. With these the tests pin column names
// and value kinds, how option values are read, and what an empty graph returns. A test that needs
// data must call build first, since SetUp leaves the graph empty.
class GraphDb : public ::testing::Test {
protected:
    void SetUp() override {
        auto opened = Database::open(dir.file("db.pelmo"));
        ASSERT_TRUE(opened);
        db.emplace(std::move(*opened));
    }
    // The first edge gets id 1 and weight 0.5, which the rendered relation in
    // ColumnNamesOfEachStatement repeats. A failed insert ends build but not the test that called
    // it.
    void build() {
        for (const char* sql : {"GRAPH INSERT NODE 1 LABEL 'a'", "GRAPH INSERT NODE 2 LABEL 'b'", "GRAPH INSERT NODE 3 LABEL 'c'",
                                "GRAPH INSERT EDGE 1 -> 2 LABEL 'k' WEIGHT 0.5", "GRAPH INSERT EDGE 2 -> 3 LABEL 'k'",
                                "GRAPH INSERT EDGE 3 -> 1 LABEL 'k'", "GRAPH INSERT EDGE 1 -> 3 LABEL 'j'"})
            ASSERT_TRUE(db->execute(sql)) << sql;
    }
    std::vector<Row> rows(const std::string& sql) {
        auto r = db->query(sql);
        // GoogleTest's fatal assertions need a function returning void, so a failure is recorded
        // here and an empty list returned.
        EXPECT_TRUE(r) << sql << ": " << r.error().message();
        return r ? *r : std::vector<Row>{};
    }
    std::vector<std::string> names(const std::string& sql) {
        auto r = rows(sql);
        // Names come from a row, so a query without results yields none; the statements checked
        // this way must match something.
        return r.empty() ? std::vector<std::string>{} : r.front().names();
    }
    // Members are destroyed in reverse order, so the database goes before the directory holding
    // its file.
    TempDir dir;
    std::optional<Database> db;
};

using Names = std::vector<std::string>;

TEST_F(GraphDb, ColumnNamesOfEachStatement) {
    build();
    EXPECT_EQ(names("GRAPH TRAVERSE FROM 1 DEPTH 2"), (Names{"node_id", "label", "properties", "depth"}));
    EXPECT_EQ(names("GRAPH SHORTEST_PATH FROM 1 TO 3"), (Names{"step", "from_id", "to_id", "label", "weight", "total_cost"}));
    // Columns keep the spelling of the query: X.LABEL stays in capitals although the pattern names
    // the variable x.
    EXPECT_EQ(names("GRAPH MATCH (x)-[r:k]->(y) RETURN y.label, r, X.LABEL"), (Names{"y.label", "r", "X.LABEL"}));
    // "*" gives five values, each under its own name.
    EXPECT_EQ(names("GRAPH MATCH (x)-[r:k]->(y) RETURN *, x"),
              (Names{"x.id", "x.label", "r.label", "y.id", "y.label", "x"}));
    // Without a variable for the relation, its label column is called edge.label.
    EXPECT_EQ(names("GRAPH MATCH (x)-[:k]->(y) RETURN *"), (Names{"x.id", "x.label", "edge.label", "y.id", "y.label"}));
    EXPECT_EQ(rows("GRAPH MATCH (x)-[:k]->(y) RETURN *").front().values.size(), 5u);
    EXPECT_EQ(rows("GRAPH MATCH (x)-[r:k]->(y) RETURN r").front().values[0], Value::text("[:k {id: 1, weight: 0.5}]"));
    // WCC and COMPONENTS share a column name, as do LOUVAIN and COMMUNITIES.
    const struct {
        const char* name;
        const char* column;
        Value::Kind kind;
    } algorithms[] = {
        {"PAGERANK", "pagerank", Value::Kind::Real},        {"WCC", "component_id", Value::Kind::Integer},
        {"COMPONENTS", "component_id", Value::Kind::Integer}, {"LOUVAIN", "community_id", Value::Kind::Integer},
        {"COMMUNITIES", "community_id", Value::Kind::Integer}, {"BETWEENNESS", "betweenness", Value::Kind::Real},
    };
    for (const auto& a : algorithms) {
        auto r = rows(std::string("GRAPH ALGORITHM ") + a.name);
        ASSERT_EQ(r.size(), 3u) << a.name;
        EXPECT_EQ(r[0].names(), (Names{"node_id", "label", a.column})) << a.name;
        EXPECT_EQ(r[0].values[0].kind(), Value::Kind::Integer);
        EXPECT_EQ(r[0].values[1].kind(), Value::Kind::Text);
        EXPECT_EQ(r[0].values[2].kind(), a.kind) << a.name;
    }
}

TEST_F(GraphDb, AlgorithmOptionsFallBackToTheirDefaults) {
    build();
    // Reduces each row to node id and score; comparing these lists is exact and includes the row
    // order.
    auto scores = [&](const std::string& sql) {
        std::vector<std::pair<int64_t, double>> out;
        for (const Row& r : rows(sql)) out.emplace_back(r.values[0].as_integer(), r.values[2].as_real());
        return out;
    };
    const auto standard = scores("GRAPH ALGORITHM PAGERANK");
    // Values that cannot be read, and a negative iteration count, leave the default in place.
    EXPECT_EQ(scores("GRAPH ALGORITHM PAGERANK damping 'abc' iterations '-3' tolerance 'x'"), standard);
    // Spelling out the defaults changes nothing, and the unknown option "other" is ignored.
    EXPECT_EQ(scores("GRAPH ALGORITHM PAGERANK damping 0.85 iterations '+20' tolerance 0.0001 other 5"), standard);
    // Shows that a signed number really is read: if '+20' were rejected, falling back to the
    // default 20 would look the same.
    EXPECT_NE(scores("GRAPH ALGORITHM PAGERANK iterations '+1'"), standard);
    // The statement replaces NaN with its default, whereas the store's own pagerank would run it
    // as damping 0.01.
    EXPECT_EQ(scores("GRAPH ALGORITHM PAGERANK damping 'nan'"), standard);
    const auto normalised = scores("GRAPH ALGORITHM BETWEENNESS");
    // In capitals the word does not switch normalising off; lower-case 'false' and 0 do.
    EXPECT_EQ(scores("GRAPH ALGORITHM BETWEENNESS normalized 'FALSE'"), normalised);
    EXPECT_EQ(scores("GRAPH ALGORITHM BETWEENNESS normalized 'true'"), normalised);
    EXPECT_EQ(scores("GRAPH ALGORITHM BETWEENNESS normalized 'false'"), scores("GRAPH ALGORITHM BETWEENNESS normalized 0"));
    // On this graph nodes 1 and 3 each lie on one shortest path, so they score 1 raw and 0.5
    // normalised.
    EXPECT_NE(scores("GRAPH ALGORITHM BETWEENNESS normalized 'false'"), normalised);
}

TEST_F(GraphDb, EmptyGraphAndExactAlgorithmNames) {
    for (const char* name : {"PAGERANK", "WCC", "LOUVAIN", "BETWEENNESS"})
        EXPECT_TRUE(rows(std::string("GRAPH ALGORITHM ") + name).empty()) << name;
    EXPECT_TRUE(rows("GRAPH MATCH (a)-[r]->(b) RETURN a").empty());
    // A start node that does not exist gives no rows, not an error.
    EXPECT_TRUE(rows("GRAPH TRAVERSE FROM 1 DEPTH 3").empty());
    // The executor compares names exactly; the SQL front end upper-cases them before.
    db->with_locked_state([](EngineState& s, Pager&) {
        // Building the statement by hand bypasses the SQL front end, so the lower-case name
        // reaches the executor unchanged.
        stmt::GraphAlgorithm lower;
        lower.algorithm = "pagerank";
        auto r = run_graph_algorithm(s, lower);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message(), "SQL syntax error: Unknown graph algorithm 'pagerank'. Supported: PAGERANK, "
                                       "CONNECTED_COMPONENTS, BETWEENNESS, LOUVAIN");
    });
}

}  // namespace
}  // namespace pelmora
