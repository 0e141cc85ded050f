// The memory store at 100,000 entries (HALVOREN_MEMORY_BENCH_ENTRIES overrides) of about
// 300 bytes of text each, with 256-dimension hashing-embedder vectors:
//  - Add: entries per second through the index and its rows, in batches of 1,000 per
//    transaction (embedding excluded, reported apart), and the resident bytes each entry
//    adds against its resident_estimate.
//  - OpenRows: opening that database, which reads every row back into the index.
// Each runs once per round; the figures are the counters.
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "pelmora/exec/database.h"
#include "pelmora/vector/hash_embedder.h"
#include "platform/process_stats.h"

namespace pelmora {
namespace {

using Clock = std::chrono::steady_clock;

size_t entry_count() {
    const char* v = std::getenv("HALVOREN_MEMORY_BENCH_ENTRIES");
    return v ? static_cast<size_t>(std::strtoull(v, nullptr, 10)) : 100'000;
}

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// A vocabulary of 4,096 made-up words, drawn with a skew so some words are common.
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
        std::string out;
        for (size_t i = 0; i < words; ++i) {
            const double u = std::uniform_real_distribution<double>(0, 1)(rng_);
            out += words_[static_cast<size_t>(u * u * u * 4095)];
            out += i % 12 == 11 ? ". " : " ";
        }
        return out;
    }
    std::mt19937_64& rng() { return rng_; }

private:
    std::mt19937_64 rng_;
    std::vector<std::string> words_;
};

struct BenchDb {
    std::string dir;
    std::string path;
    BenchDb() {
        char name[] = "/tmp/halvoren-memory-bench-XXXXXX";
        dir = ::mkdtemp(name) ? name : "/tmp";
        path = dir + "/memory.pelmo";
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

bool g_built = false;

void BM_Add(benchmark::State& state) {
    const size_t n = entry_count();
    for (auto _ : state) {
        std::filesystem::remove(bench_db().path);
        std::filesystem::remove(bench_db().path + "-wal");
        auto db = Database::open(bench_db().path);
        if (!db) {
            state.SkipWithError(db.error().message().c_str());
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
            bool ok = true;
            db->with_locked_memory([&](EngineState& s, Pager& p, MemoryIndex& ix) {
                ok = p.begin_transaction().has_value();
                for (const auto& d : batch) {
                    auto id = ok ? ix.upsert(d, false, 1'700'000'000 + done) : std::unexpected(DbError::internal(""));
                    ok = id && store_memory_entry(s.catalog, p, ix.entries.at(*id)).has_value();
                    if (!ok) break;
                    estimate += resident_estimate(ix.entries.at(*id));
                }
                ok = ok && p.commit().has_value();
            });
            add_s += seconds_since(t0);
            if (!ok) {
                state.SkipWithError("add failed");
                return;
            }
            done += batch.size();
        }
        malloc_trim(0);
        const uint64_t rss_after = platform::resident_bytes();
        state.counters["entries_per_s"] = double(n) / add_s;
        state.counters["embed_per_s"] = double(n) / embed_s;
        state.counters["resident_B_per_entry"] = double(rss_after - rss_before) / double(n);
        state.counters["estimate_B_per_entry"] = double(estimate) / double(n);
        g_built = true;
    }
}
BENCHMARK(BM_Add)->Iterations(1)->Unit(benchmark::kSecond);

void BM_OpenRows(benchmark::State& state) {
    if (!g_built) {
        state.SkipWithError("BM_Add did not build the database");
        return;
    }
    double lo = 1e9, hi = 0;
    for (auto _ : state) {
        const auto t0 = Clock::now();
        auto db = Database::open(bench_db().path);
        const double s = seconds_since(t0);
        if (!db) {
            state.SkipWithError(db.error().message().c_str());
            return;
        }
        lo = std::min(lo, s);
        hi = std::max(hi, s);
    }
    state.counters["open_s_min"] = lo;
    state.counters["open_s_max"] = hi;
}
BENCHMARK(BM_OpenRows)->Iterations(3)->Unit(benchmark::kSecond);

}  // namespace
}  // namespace pelmora
BENCHMARK_MAIN();
