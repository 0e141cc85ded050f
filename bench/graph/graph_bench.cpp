// Our side of bench/graph/run: the graph store's algorithms on the same random graphs that
// python-igraph reads, and the store's memory and load time from its tables.
//
// usage: graph_bench generate <work dir>   writes big.edges (100,000 nodes, 1,000,000
//                                          edges) and small.edges (2,000 / 10,000)
//        graph_bench round <work dir>      times PageRank (20 iterations), WCC and
//                                          betweenness, best of three each, in ms
//        graph_bench load <work dir>       stores the big graph in a database once, then
//                                          times opening it and measures the store
// An edge file is the node count then (from, to) pairs, all little-endian u32, ids from 0.
#include <malloc.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "pelmora/catalog/pager_catalog_storage.h"
#include "pelmora/pelmora.h"

using namespace pelmora;

namespace {

// Nodes are numbered from 0. A pair is two u32 side by side, 8 bytes, which lets the file
// functions copy the whole vector as raw bytes.
struct EdgeList {
    uint32_t nodes = 0;
    std::vector<std::pair<uint32_t, uint32_t>> edges;
};

// The splitmix64 generator: it advances s by a fixed step and returns a scrambled copy, so the
// same seed gives the same sequence.
uint64_t next_random(uint64_t& s) {
    uint64_t z = (s += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}

// Draws both ends of each edge independently, so self-loops and repeated edges can occur. The node
// count must not be zero, as it is the divisor. The seed is a copy that moves forward with each
// draw.
EdgeList random_graph(uint32_t nodes, uint32_t edges, uint64_t seed) {
    EdgeList g{nodes, {}};
    g.edges.reserve(edges);
    for (uint32_t i = 0; i < edges; ++i) {
        // The two draws are separate statements, which fixes their order; as arguments of one call
        // they could be evaluated either way round and give another graph.
        const auto a = static_cast<uint32_t>(next_random(seed) % nodes);
        const auto b = static_cast<uint32_t>(next_random(seed) % nodes);
        g.edges.emplace_back(a, b);
    }
    return g;
}

void write_edges(const std::string& path, const EdgeList& g) {
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(&g.nodes), 4);
    // Four bytes of node count and 8 per edge: the big graph takes 4 + 8,000,000 bytes.
    out.write(reinterpret_cast<const char*>(g.edges.data()), static_cast<std::streamsize>(g.edges.size() * 8));
}

EdgeList read_edges(const std::string& path) {
    EdgeList g;
    std::ifstream in(path, std::ios::binary);
    if (!in.read(reinterpret_cast<char*>(&g.nodes), 4)) {
        std::fprintf(stderr, "graph_bench: cannot read %s (run generate first)\n", path.c_str());
        std::exit(1);
    }
    // The file holds no edge count, so it follows from the size: (8,000,004 - 4) / 8 = 1,000,000
    // edges.
    const auto bytes = std::filesystem::file_size(path) - 4;
    g.edges.resize(bytes / 8);
    in.read(reinterpret_cast<char*>(g.edges.data()), static_cast<std::streamsize>(bytes));
    return g;
}

// Builds the store in memory, nodes first. Ids in the store start at 1, so the file's pair (0, 5)
// becomes an edge from node 1 to node 6.
GraphStore store_of(const EdgeList& g) {
    GraphStore s;
    for (uint32_t v = 0; v < g.nodes; ++v) s.insert_node(Node{v + 1ull, "n", "{}", std::nullopt});
    uint64_t id = 1;
    for (auto [a, b] : g.edges) s.insert_edge(Edge{id++, a + 1ull, b + 1ull, "e", 1.0f, "{}"});
    return s;
}

// Keeps the fastest run, since other work on the machine can only make a run slower. With zero
// runs the starting value of 1e300 comes back.
double best_ms(int runs, const std::function<void()>& f) {
    double best = 1e300;
    for (int i = 0; i < runs; ++i) {
        const auto t0 = std::chrono::steady_clock::now();
        f();
        best = std::min(best, std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
    }
    return best;
}

// Reads and builds both graphs before any clock starts, so only the algorithms are timed.
int round(const std::string& work) {
    const GraphStore big = store_of(read_edges(work + "/big.edges"));
    const GraphStore small = store_of(read_edges(work + "/small.edges"));
    // Adding up the result sizes keeps the results in use; a sum of zero means that nothing was
    // computed and makes the exit status 1.
    size_t sink = 0;
    // Tolerance 0: exactly 20 iterations.
    std::printf("ours pagerank20_ms %.1f\n", best_ms(3, [&] { sink += big.pagerank(0.85f, 20, 0.0f).size(); }));
    std::printf("ours wcc_ms %.1f\n", best_ms(3, [&] { sink += big.connected_components().size(); }));
    // Uses the small graph because the usual exact method takes about nodes times edges steps: 20
    // million here against 100 billion for the big one.
    std::printf("ours betweenness_ms %.1f\n", best_ms(3, [&] { sink += small.betweenness_centrality(true).size(); }));
    return sink == 0;
}

// Needs big.edges only for the first run; later runs find the finished database and go straight to
// the measurements.
int load(const std::string& work) {
    const std::string path = work + "/big.pelmo";
    if (!std::filesystem::exists(path)) {
        const EdgeList g = read_edges(work + "/big.edges");
        // Built under a temporary name and renamed at the end, so a file under the final name is
        // one whose writes all succeeded. The optional allows the database to be closed before the
        // end of the block.
        auto db = std::make_optional(Database::open(path + ".part"));
        if (!*db) {
            std::fprintf(stderr, "graph_bench: %s\n", (*db).error().message().c_str());
            return 1;
        }
        // Written straight through the table writers, in batches of one transaction each.
        auto write = [&](size_t from, size_t to, bool nodes) {
            // Writes the items [from, to) as one transaction. Ids come from the position plus one,
            // the same numbering as in store_of.
            return (*db)->with_locked_state([&](EngineState& s, Pager& p) -> DbResult<void> {
                if (auto r = p.begin_transaction(); !r) return r;
                PagerCatalogStorage store(p);
                for (size_t i = from; i < to; ++i) {
                    auto r = nodes ? upsert_graph_node(s.catalog, store, Node{i + 1, "n", "{}", std::nullopt})
                                   : upsert_graph_edge(s.catalog, store,
                                                       Edge{i + 1, g.edges[i].first + 1ull, g.edges[i].second + 1ull, "e",
                                                            1.0f, "{}"});
                    if (!r) return r;
                }
                return p.commit();
            });
        };
        constexpr size_t kBatch = 50'000;
        // Nodes go in before the edges that refer to them: 100,000 nodes take two transactions and
        // 1,000,000 edges take twenty.
        for (size_t i = 0; i < g.nodes; i += kBatch) {
            if (auto r = write(i, std::min<size_t>(i + kBatch, g.nodes), true); !r) {
                std::fprintf(stderr, "graph_bench: %s\n", r.error().message().c_str());
                return 1;
            }
        }
        for (size_t i = 0; i < g.edges.size(); i += kBatch) {
            if (auto r = write(i, std::min(i + kBatch, g.edges.size()), false); !r) {
                std::fprintf(stderr, "graph_bench: %s\n", r.error().message().c_str());
                return 1;
            }
        }
        // Closes the database before its file is renamed and before the timed open below.
        db.reset();
        std::filesystem::rename(path + ".part", path);
    }
    // Heap in use, large blocks (their own mappings) included.
    auto heap = [] {
        malloc_trim(0);
        const struct mallinfo2 m = mallinfo2();
        return m.uordblks + m.hblkhd;
    };
    // Taken just before the open, so the difference from the later reading is what the open
    // database holds on the heap.
    const size_t heap_before = heap();
    const auto t0 = std::chrono::steady_clock::now();
    auto db = Database::open(path);
    const double open_ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    if (!db) {
        std::fprintf(stderr, "graph_bench: %s\n", db.error().message().c_str());
        return 1;
    }
    const size_t heap_after = heap();
    db->with_shared_state([&](const EngineState& s) {
        const double edges = static_cast<double>(s.graph.edge_count());
        std::printf("ours open_with_graph_ms %.0f nodes %zu edges %zu\n", open_ms, s.graph.node_count(),
                    s.graph.edge_count());
        std::printf("ours store_bytes_per_edge %.1f (heap held after open %.1f; nodes included in both)\n",
                    static_cast<double>(s.graph.memory_bytes()) / edges,
                    static_cast<double>(heap_after - heap_before) / edges);
    });
    // The load alone from the same tables, into a fresh store and into a sink that keeps
    // nothing (the scan and decoding without the store's part).
    struct Discard final : GraphSink {
        // Takes the node by value and drops it, so the work of reading and decoding it is still
        // done.
        void insert_node(Node) override {}
        void insert_edge(Edge) override {}
    };
    // Takes a factory instead of a sink so that each of the three runs starts with an empty one.
    // The sink is also destroyed inside the timed function, so freeing a filled store is part of
    // its time.
    auto time_load = [&](auto make_sink) {
        return best_ms(3, [&] {
            db->with_locked_state([&](EngineState& s, Pager& p) {
                PagerCatalogStorage store(p);
                auto sink = make_sink();
                if (auto r = load_graph_tables(s.catalog, store, sink); !r) std::fprintf(stderr, "load failed\n");
            });
        });
    };
    std::printf("ours load_graph_tables_ms %.0f\n", time_load([] { return GraphStore(); }));
    // Subtracting this from the line above gives roughly what the store itself costs.
    std::printf("ours tables_read_and_decoded_ms %.0f\n", time_load([] { return Discard(); }));
    return 0;
}

}  // namespace

// Exit status 2 stands for wrong usage, 1 for a failed run.
int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s generate|round|load <work dir>\n", argv[0]);
        return 2;
    }
    const std::string mode = argv[1], work = argv[2];
    std::filesystem::create_directories(work);
    if (mode == "generate") {
        // The seeds are fixed, so generating again writes the same graphs and timings stay
        // comparable.
        write_edges(work + "/big.edges", random_graph(100'000, 1'000'000, 1));
        write_edges(work + "/small.edges", random_graph(2'000, 10'000, 2));
        return 0;
    }
    if (mode == "round") return round(work);
    if (mode == "load") return load(work);
    std::fprintf(stderr, "unknown mode %s\n", mode.c_str());
    return 2;
}
