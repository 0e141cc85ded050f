// The memory store at 100,000 entries (HALVOREN_MEMORY_BENCH_ENTRIES overrides) of about
// 300 bytes of text each, with 256-dimension hashing-embedder vectors:
//  - Add: entries per second through memory_insert in batches of 1,000 (embedding
//    excluded, reported apart), and the resident bytes each entry adds against its
//    resident_estimate; then the close, which places every vector and writes the cache.
//  - OpenWithCache: opening that database, its vector spaces restored from the cache.
//  - OpenRebuild: the same database without its cache: the open and the first upkeep,
//    which places every vector again from the rows.
//  - HybridSearch: single-threaded text + vector searches, p50 and p99 latency, as wall
//    time and as the process's CPU time (which a loaded machine does not stretch).
//  - VectorRecall: the vector channel's top 10 against an exact scan of the space.
// Each runs once per round; the figures are the counters.
// HALVOREN_MEMORY_BENCH_DB names a database built before (left in place): Add is skipped
// and the others read that one.
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "pelmora/btree/btree.h"
#include "pelmora/pelmora.h"
#include "pelmora/vector/hash_embedder.h"
#include "platform/process_stats.h"

namespace pelmora {
namespace {

using Clock = std::chrono::steady_clock;
constexpr uint64_t kNow = 1'700'000'000;

size_t entry_count() {
    const char* v = std::getenv("HALVOREN_MEMORY_BENCH_ENTRIES");
    return v ? static_cast<size_t>(std::strtoull(v, nullptr, 10)) : 100'000;
}

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// A vocabulary of 4,096 made-up words. A text draws half its words from the whole
// vocabulary with a skew (a few words are very common, like function words) and half from
// the 24 words of its topic, one of 1,000: memories and document chunks are about things.
// (Without topics every text is about equally near every other, the hardest case for a
// graph search: the vector recall then falls to about 0.75 at 100,000 entries.)
class TextSource {
public:
    TextSource() : rng_(2026) {
        const char* syllables[] = {"ka", "lo", "mi", "ren", "sa", "tor", "vel", "qu", "an", "es",
                                   "ith", "or", "um", "bra", "cle", "dri", "fen", "gal", "hom", "jun"};
        for (int i = 0; i < 4096; ++i) {
            std::string w;
            for (int n = 2 + i % 3, x = i; n > 0; --n, x /= 20) w += syllables[(x + n * 7) % 20];
            words_.push_back(w);
        }
    }
    std::string text(size_t words) {
        const size_t topic = rng_() % 1000;
        std::string out;
        for (size_t i = 0; i < words; ++i) {
            const double u = std::uniform_real_distribution<double>(0, 1)(rng_);
            const size_t w = rng_() % 2 ? 512 + (topic * 13 + rng_() % 24) % 3560 : static_cast<size_t>(u * u * u * 4095);
            out += words_[w];
            out += i % 12 == 11 ? ". " : " ";
        }
        return out;
    }

private:
    std::mt19937_64 rng_;
    std::vector<std::string> words_;
};

struct BenchDb {
    std::string dir;
    std::string path;
    bool given = false;
    BenchDb() {
        char name[] = "/tmp/halvoren-memory-bench-XXXXXX";
        dir = ::mkdtemp(name) ? name : "/tmp";
        const char* v = std::getenv("HALVOREN_MEMORY_BENCH_DB");
        given = v != nullptr && *v != 0;
        path = given ? std::string(v) : dir + "/memory.pelmo";
    }
    ~BenchDb() {
        std::error_code ignored;
        std::filesystem::remove_all(dir, ignored);
    }
};

BenchDb& bench_db() {
    static BenchDb db;
    return db;
}

bool g_built = bench_db().given;

void BM_Add(benchmark::State& state) {
    if (bench_db().given) return state.SkipWithError("HALVOREN_MEMORY_BENCH_DB names the database");
    const size_t n = entry_count();
    for (auto _ : state) {
        std::filesystem::remove(bench_db().path);
        std::filesystem::remove(bench_db().path + "-wal");
        std::optional<Database> db;
        if (auto opened = Database::open(bench_db().path)) {
            db = std::move(*opened);
        } else {
            state.SkipWithError(opened.error().message().c_str());
            return;
        }
        TextSource source;
        HashEmbedder embedder(256);
        double embed_s = 0, add_s = 0;
        uint64_t estimate = 0;
        malloc_trim(0);
        const uint64_t rss_before = platform::resident_bytes();
        for (size_t done = 0; done < n;) {
            std::vector<MemoryDocument> batch;
            auto t0 = Clock::now();
            for (size_t i = 0; i < 1000 && done + i < n; ++i) {
                MemoryDocument d;
                d.content = source.text(40);
                d.vector = embedder.embed(d.content);
                d.embedding_model = "hash-256";
                d.tags = {"doc:" + std::to_string((done + i) / 20), "bench"};
                d.namespace_name = "proj_" + std::to_string((done + i) % 7);
                d.importance = 0.5f;
                batch.push_back(std::move(d));
            }
            embed_s += seconds_since(t0);
            t0 = Clock::now();
            auto ids = db->memory_insert(batch, false, kNow + done);
            add_s += seconds_since(t0);
            if (!ids) {
                state.SkipWithError(ids.error().message().c_str());
                return;
            }
            done += batch.size();
        }
        malloc_trim(0);
        const uint64_t rss_after = platform::resident_bytes();
        db->read_memory_index([&](const MemoryIndex& ix) {
            for (const auto& [id, e] : ix.entries) estimate += resident_estimate(e);
        });
        const auto t_close = Clock::now();
        db.reset();
        state.counters["close_with_upkeep_s"] = seconds_since(t_close);
        state.counters["entries_per_s"] = double(n) / add_s;
        state.counters["embed_per_s"] = double(n) / embed_s;
        state.counters["resident_B_per_entry"] = double(rss_after - rss_before) / double(n);
        state.counters["estimate_B_per_entry"] = double(estimate) / double(n);
        g_built = true;
    }
}
BENCHMARK(BM_Add)->Iterations(1)->Unit(benchmark::kSecond);

// Opens the database and brings its spaces up to date; seconds, or a negative value on error.
double open_and_place(const std::string& path, benchmark::State& state) {
    const auto t0 = Clock::now();
    auto db = Database::open(path);
    if (!db) {
        state.SkipWithError(db.error().message().c_str());
        return -1;
    }
    bool placed = false;
    db->with_locked_memory([&](EngineState&, Pager&, MemoryIndex& ix) { placed = ix.refresh_spaces().has_value(); });
    const double s = seconds_since(t0);
    if (!placed) state.SkipWithError("upkeep failed");
    return placed ? s : -1;
}

double g_open_cache_s = 0;

void BM_OpenWithCache(benchmark::State& state) {
    if (!g_built) return state.SkipWithError("BM_Add did not build the database");
    double lo = 1e9, hi = 0;
    for (auto _ : state) {
        const double s = open_and_place(bench_db().path, state);
        if (s < 0) return;
        lo = std::min(lo, s);
        hi = std::max(hi, s);
    }
    g_open_cache_s = lo;
    state.counters["open_s_min"] = lo;
    state.counters["open_s_max"] = hi;
}
BENCHMARK(BM_OpenWithCache)->Iterations(3)->Unit(benchmark::kSecond);

void BM_OpenRebuild(benchmark::State& state) {
    if (!g_built) return state.SkipWithError("BM_Add did not build the database");
    const std::string copy = bench_db().dir + "/rebuild.pelmo";
    {
        auto db = Database::open(bench_db().path);
        if (!db || !db->execute("VACUUM INTO '" + copy + "'")) return state.SkipWithError("copy failed");
    }
    {
        auto db = Database::open(copy);
        if (!db) return state.SkipWithError(db.error().message().c_str());
        db->with_locked_state([&](EngineState& s, Pager& p) {
            const TableDef* t = s.catalog.get_table("__sys_memory_index");
            if (!t || !p.begin_transaction() || !btree_delete(p, t->root_page, 1) || !p.commit())
                state.SkipWithError("dropping the cache failed");
        });
        // Closing with a current index writes no new cache.
    }
    for (auto _ : state) {
        const double s = open_and_place(copy, state);
        if (s < 0) return;
        state.counters["open_and_upkeep_s"] = s;
        if (g_open_cache_s > 0) state.counters["rebuild_over_cache"] = s / g_open_cache_s;
    }
}
BENCHMARK(BM_OpenRebuild)->Iterations(1)->Unit(benchmark::kSecond);

MemorySearchRequest hybrid_request(TextSource& source, const HashEmbedder& embedder) {
    MemorySearchRequest r;
    r.query_text = source.text(6);
    r.query_embedding = embedder.embed(*r.query_text);
    r.embedding_model = "hash-256";
    r.limit = 10;
    r.candidate_limit = 64;
    return r;
}

void BM_HybridSearch(benchmark::State& state) {
    if (!g_built) return state.SkipWithError("BM_Add did not build the database");
    auto db = Database::open(bench_db().path);
    if (!db) return state.SkipWithError(db.error().message().c_str());
    TextSource source;
    HashEmbedder embedder(256);
    (void)db->memory_search(hybrid_request(source, embedder), kNow);  // the upkeep, if any, untimed
    std::vector<double> ms, cpu_ms;
    for (auto _ : state) {
        for (int i = 0; i < 500; ++i) {
            const MemorySearchRequest r = hybrid_request(source, embedder);
            const std::clock_t c0 = std::clock();
            const auto t0 = Clock::now();
            auto hits = db->memory_search(r, kNow);
            ms.push_back(seconds_since(t0) * 1e3);
            cpu_ms.push_back(double(std::clock() - c0) * 1e3 / CLOCKS_PER_SEC);
            if (!hits) return state.SkipWithError(hits.error().message().c_str());
            benchmark::DoNotOptimize(hits);
        }
    }
    std::sort(ms.begin(), ms.end());
    std::sort(cpu_ms.begin(), cpu_ms.end());
    state.counters["p50_ms"] = ms[ms.size() / 2];
    state.counters["p99_ms"] = ms[ms.size() * 99 / 100];
    state.counters["cpu_p50_ms"] = cpu_ms[cpu_ms.size() / 2];
    state.counters["cpu_p99_ms"] = cpu_ms[cpu_ms.size() * 99 / 100];
}
BENCHMARK(BM_HybridSearch)->Iterations(1)->Unit(benchmark::kSecond);

void BM_VectorRecall(benchmark::State& state) {
    if (!g_built) return state.SkipWithError("BM_Add did not build the database");
    auto db = Database::open(bench_db().path);
    if (!db) return state.SkipWithError(db.error().message().c_str());
    TextSource source;
    HashEmbedder embedder(256);
    double found = 0, wanted = 0;
    for (auto _ : state) {
        for (int i = 0; i < 200; ++i) {
            MemorySearchRequest r;
            r.query_embedding = embedder.embed(source.text(8));
            r.embedding_model = "hash-256";
            r.limit = 10;
            r.candidate_limit = 10;
            auto graph = db->memory_search(r, kNow);
            r.exact_vector_scan = true;
            auto exact = db->memory_search(r, kNow);
            if (!graph || !exact) return state.SkipWithError("search failed");
            for (const auto& e : exact->hits) {
                wanted += 1;
                for (const auto& g : graph->hits) found += g.entry.id == e.entry.id ? 1 : 0;
            }
        }
    }
    state.counters["recall_at_10"] = wanted > 0 ? found / wanted : 0;
}
BENCHMARK(BM_VectorRecall)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
}  // namespace pelmora
BENCHMARK_MAIN();
