// The algorithms against networkx (checked against igraph) on Zachary's karate club and 20
// seeded random graphs: the fixtures of make_oracle_fixtures.py under oracle/. A missing
// or short fixture set fails, never skips.
#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include <gtest/gtest.h>

#include "pelmora/database/database.h"
#include "tests/support/temp_dir.h"

namespace pelmora {
namespace {

namespace fs = std::filesystem;

// Checks the graph algorithms against reference answers stored in text files. fixtures lists the
// files and read_fixture parses each into one graph with its expected results; Oracle loads the
// whole set before each test and refuses to go on if it is incomplete. The tests then load a graph
// into a fresh store with fill, run one algorithm and compare. Partitions, path costs and
// traversal levels must match exactly, while scores get a tolerance. Louvain groupings are judged
// by the modularity they reach, not by their members.
struct Fixture {
    std::string name;
    std::vector<uint64_t> nodes;
    std::vector<std::tuple<uint64_t, uint64_t, double>> edges;
    std::set<std::set<uint64_t>> components;
    std::map<uint64_t, double> betweenness;
    double damping = 0, tolerance = 0;
    std::map<uint64_t, double> ranks;
    struct Path {
        uint64_t from, to;
        // Empty when the target cannot be reached from the start, which is what a "nopath" line
        // records.
        std::optional<double> cost;
        // Set when the listed nodes are the one cheapest route; otherwise the route found is not
        // compared with them.
        bool unique = false;
        std::vector<uint64_t> nodes;
    };
    std::vector<Path> paths;
    std::map<uint64_t, std::map<uint64_t, std::set<uint64_t>>> depths;  // start -> depth -> nodes
    // The modularity networkx reached. Zero also means that no value was read, which SetUp
    // rejects.
    double louvain = 0;
};

// Each line starts with a word naming its kind, followed by that kind's values; lines of an
// unknown kind are skipped. A file that cannot be opened yields a fixture with nothing but its
// name, which the node count in SetUp then rejects.
Fixture read_fixture(const fs::path& path) {
    Fixture f;
    f.name = path.stem().string();
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);) {
        std::istringstream words(line);
        std::string kind;
        words >> kind;
        if (kind == "node") {
            f.nodes.emplace_back();
            words >> f.nodes.back();
        } else if (kind == "edge") {
            uint64_t a, b;
            double w;
            words >> a >> b >> w;
            f.edges.emplace_back(a, b, w);
        } else if (kind == "component") {
            std::set<uint64_t> c;
            // The list has no count in front: reading goes on until extraction fails at the end of
            // the line. Path and depth lines end in the same way.
            for (uint64_t v; words >> v;) c.insert(v);
            f.components.insert(c);
        } else if (kind == "betweenness" || kind == "rank") {
            uint64_t v;
            double x;
            words >> v >> x;
            (kind == "rank" ? f.ranks : f.betweenness)[v] = x;
        } else if (kind == "pagerank") {
            words >> f.damping >> f.tolerance;
        } else if (kind == "path" || kind == "nopath") {
            Fixture::Path p;
            words >> p.from >> p.to;
            // Both kinds share the two end nodes; "nopath" stops there and leaves the cost empty.
            if (kind == "path") {
                double cost;
                int unique;
                words >> cost >> unique;
                p.cost = cost;
                p.unique = unique != 0;
                for (uint64_t v; words >> v;) p.nodes.push_back(v);
            }
            f.paths.push_back(std::move(p));
        } else if (kind == "depth") {
            uint64_t start, d;
            words >> start >> d;
            for (uint64_t v; words >> v;) f.depths[start][d].insert(v);
        } else if (kind == "louvain") {
            words >> f.louvain;
        }
    }
    return f;
}

std::vector<Fixture> fixtures() {
    const fs::path dir = fs::path(HALVOREN_SOURCE_DIR) / "tests/pelmora/graph/oracle";
    std::vector<Fixture> out;
    // Iterating a missing directory would throw, so it gives an empty list instead and SetUp
    // reports the wrong count with a hint on how to create the files.
    if (fs::is_directory(dir)) {
        std::vector<fs::path> files;
        for (const auto& e : fs::directory_iterator(dir))
            if (e.path().extension() == ".txt") files.push_back(e.path());
        // Directory order is unspecified; sorting makes the graphs run in the same order
        // everywhere.
        std::sort(files.begin(), files.end());
        for (const auto& p : files) out.push_back(read_fixture(p));
    }
    return out;
}

// Edges get ids from 1 in file order, and their weights are narrowed from double to float on the
// way into the store.
void fill(GraphStore& g, const Fixture& f) {
    for (uint64_t id : f.nodes) g.insert_node(Node{id, "n", "{}", std::nullopt});
    uint64_t id = 1;
    for (auto [a, b, w] : f.edges) g.insert_edge(Edge{id++, a, b, "l", static_cast<float>(w), "{}"});
}

// Modularity of a grouping with every stored edge an undirected weighted link.
double modularity(const Fixture& f, const std::map<uint64_t, uint64_t>& community) {
    // Sums inside / m - (d / 2m)^2 over the communities, with m the total weight and d a
    // community's degree sum. Two separate unit edges, each its own community, give m = 2, inside
    // = 1 and d = 2, so 2 * (1/2 - 1/4) = 0.5.
    double m = 0;
    std::map<uint64_t, double> degree_sum, inside;
    for (auto [a, b, w] : f.edges) {
        m += w;
        degree_sum[community.at(a)] += w;
        // An edge counts towards the degree of both its ends, so a self-loop adds its weight twice
        // here but once to inside.
        degree_sum[community.at(b)] += w;
        if (community.at(a) == community.at(b)) inside[community.at(a)] += w;
    }
    double q = 0;
    // inside[c] creates a zero for a community without internal edges, which then contributes just
    // its negative term.
    for (auto [c, d] : degree_sum) q += inside[c] / m - (d / (2 * m)) * (d / (2 * m));
    return q;
}

class Oracle : public ::testing::Test {
protected:
    void SetUp() override {
        // This runs before each test, and a fatal failure here keeps the test body from running.
        all = fixtures();
        // 21 graphs, each with every kind of answer: fewer means the oracle is missing.
        ASSERT_EQ(all.size(), 21u) << "oracle fixtures missing: run tests/pelmora/graph/make_oracle_fixtures.py";
        for (const Fixture& f : all) {
            // The karate club has 34 members and the random graphs 200 nodes, so a file cut off
            // within its node list is noticed.
            ASSERT_EQ(f.nodes.size(), f.name == "karate" ? 34u : 200u) << f.name;
            // The tests loop over these collections, and an empty one would let them pass without
            // comparing anything.
            ASSERT_FALSE(f.ranks.empty() || f.betweenness.empty() || f.paths.empty() || f.depths.empty()) << f.name;
            ASSERT_GT(f.louvain, 0) << f.name;
        }
    }
    std::vector<Fixture> all;
};

TEST_F(Oracle, ComponentsAreTheSamePartition) {
    for (const Fixture& f : all) {
        GraphStore g;
        fill(g, f);
        std::map<uint64_t, std::set<uint64_t>> by;
        // Component numbers are free to differ from the reference, so they serve to collect
        // members and are then dropped.
        for (auto [id, c] : g.connected_components()) by[c].insert(id);
        std::set<std::set<uint64_t>> ours;
        for (auto& [c, members] : by) ours.insert(members);
        EXPECT_EQ(ours, f.components) << f.name;
    }
}

TEST_F(Oracle, BetweennessWithinRelativeTolerance) {
    for (const Fixture& f : all) {
        GraphStore g;
        fill(g, f);
        for (auto [id, b] : g.betweenness_centrality(true)) {
            const double want = f.betweenness.at(id);
            // The bound scales with the expected value: 0.02 allows an error of 0.000002, and an
            // expected 0 must be met exactly.
            EXPECT_LE(std::abs(b - want), 1e-4 * std::abs(want)) << f.name << " node " << id << ": " << b << " vs " << want;
        }
    }
}

TEST_F(Oracle, PageRankWithTheSameDampingToleranceAndDanglingRule) {
    for (const Fixture& f : all) {
        GraphStore g;
        fill(g, f);
        double worst = 0;
        // The generous iteration limit leaves it to the tolerance to end the run.
        for (auto [id, r] : g.pagerank(static_cast<float>(f.damping), 10'000, static_cast<float>(f.tolerance)))
            worst = std::max(worst, std::abs(r - f.ranks.at(id)));
        EXPECT_LE(worst, 1e-4) << f.name;
        // Far inside the bound: float ranks of a converged iteration.
        EXPECT_LE(worst, 1e-6) << f.name;
    }
}

TEST_F(Oracle, DijkstraCostsAndPaths) {
    for (const Fixture& f : all) {
        GraphStore g;
        fill(g, f);
        for (const auto& p : f.paths) {
            auto ours = g.shortest_path(p.from, p.to);
            // Both sides must agree on whether a path exists before either cost is read; a
            // mismatch ends the test.
            ASSERT_EQ(ours.has_value(), p.cost.has_value()) << f.name << " " << p.from << "->" << p.to;
            if (!ours) continue;
            // Weights are multiples of 1/1024, so every sum is exact in both widths.
            EXPECT_EQ(static_cast<double>(ours->second), *p.cost) << f.name << " " << p.from << "->" << p.to;
            // Rebuilds the visited nodes while checking that each edge starts where the last one
            // ended: edges 1 -> 5 and 5 -> 3 give 1, 5, 3.
            std::vector<uint64_t> nodes{p.from};
            for (const Edge& e : ours->first) {
                EXPECT_EQ(e.from_id, nodes.back());
                nodes.push_back(e.to_id);
            }
            EXPECT_EQ(nodes.back(), p.to);
            // With several cheapest routes a different choice is valid, so there the cost and the
            // unbroken chain have to suffice.
            if (p.unique) EXPECT_EQ(nodes, p.nodes) << f.name << " " << p.from << "->" << p.to;
        }
    }
}

TEST_F(Oracle, TraverseDepthsAreBreadthFirstLevels) {
    halvoren::testing::TempDir dir;
    for (const Fixture& f : all) {
        auto db = Database::open(dir.file(f.name + ".pelmo"));
        ASSERT_TRUE(db) << db.error().message();
        // The statement reads the store, so the store alone is filled.
        db->with_locked_state([&](EngineState& s, Pager&) { fill(s.graph, f); });
        for (const auto& [start, want] : f.depths) {
            // A shortest path among 200 nodes has at most 199 edges, so depth 1000 cuts nothing
            // off.
            auto rows = db->query("GRAPH TRAVERSE FROM " + std::to_string(start) + " DEPTH 1000");
            ASSERT_TRUE(rows) << rows.error().message();
            // Regrouping the rows by depth makes row order irrelevant, while a node at the wrong
            // level still shows up as a difference.
            std::map<uint64_t, std::set<uint64_t>> got;
            for (const Row& r : *rows) got[*r.get_integer("depth")].insert(*r.get_integer("node_id"));
            EXPECT_EQ(got, want) << f.name << " from " << start;
        }
    }
}

// The method is local moving only (no aggregation into super-nodes), which stops in a
// local optimum below networkx's full Louvain: 0.66 to 0.92 of its modularity on these
// graphs. That gap is the method's; each value is pinned so any change shows.
TEST_F(Oracle, LouvainModularityPinnedAgainstNetworkx) {
    const std::map<std::string, double> ours = {
        {"karate", 0.36065665935795804},     {"random_01", 0.67826012627635934}, {"random_02", 0.35549913573396619},
        {"random_03", 0.47590060522097039},  {"random_04", 0.20467666967527498}, {"random_05", 0.80097238053239883},
        {"random_06", 0.53473809992971932},  {"random_07", 0.5589011064922621},  {"random_08", 0.26499894101458382},
        {"random_09", 0.35574418929562734},  {"random_10", 0.62259311979573084}, {"random_11", 0.7249748677071941},
        {"random_12", 0.43698407203987316},  {"random_13", 0.41293008326930103}, {"random_14", 0.20824863309257149},
        {"random_15", 0.85524685996950323},  {"random_16", 0.50429982075381818}, {"random_17", 0.56028471876181551},
        {"random_18", 0.51291894576931618},  {"random_19", 0.3065251459433872},  {"random_20", 0.68258201959114739},
    };
    for (const Fixture& f : all) {
        GraphStore g;
        fill(g, f);
        auto communities = g.louvain_communities();
        // Computed from the fixture's double weights, not the store's floats, so the grouping is
        // the one thing taken from the store.
        const double q = modularity(f, {communities.begin(), communities.end()});
        // The pin works both ways: a change that improves the grouping fails here too and needs a
        // new value in the table.
        EXPECT_NEAR(q, ours.at(f.name), 1e-12) << f.name;
        // For a reference of 0.5, the value must lie between 0.325 and 0.5.
        EXPECT_GE(q, 0.65 * f.louvain) << f.name << ": " << q << " vs networkx " << f.louvain;
        EXPECT_LE(q, f.louvain) << f.name;
    }
}

}  // namespace
}  // namespace pelmora
