// The studio's project store in a private home:
//  - ingestion through add_document in chunks per second, into a fresh store, for 10,000
//    and for 50,000 chunks (documents of 64 chunks of prose with made-up words);
//  - search latency p50 and p99 at 50,000 chunks (200 questions, single-threaded);
//  - start-up of the store (open and the first search, which places any vector still
//    waiting) with the memory index cache its close saved, against the same database
//    without its cache (a rebuild), interleaved, several times.
// HALVOREN_STUDIO_BENCH_CHUNKS scales the larger figure down for a quick run.
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fmt/format.h>
#include <random>
#include <string>
#include <vector>

#include "apps/halvoren_studio/studio_project_store.h"
#include "bench/studio/bench_words.h"
#include "pelmora/btree/btree.h"

namespace {

using studio_bench::Clock;
using studio_bench::seconds_since;
using studio_bench::word;
using halvoren::StudioProjectStore;

// The seed alone fixes the text, so every run ingests the same documents. The length is checked
// before each word, so the result reaches `chars` bytes and may pass it by the last word, its
// separator and a heading.
std::string document(int seed, size_t chars) {
    std::mt19937 random(static_cast<uint32_t>(seed) + 17u);
    std::string text = fmt::format("# Report {}\n\n", seed);
    for (size_t words = 0; text.size() < chars; ++words) {
        text += word(random);
        // Words count from 0, so a full stop and line break follow the 14th, 28th and so on. The
        // heading below comes after every 120th word: at words = 119 it is "## Section 0", at 239
        // "## Section 1".
        text += words % 14 == 13 ? ".\n" : " ";
        if (words % 120 == 119) text += fmt::format("\n## Section {}\n\n", words / 120);
    }
    return text;
}

// The store's open takes no path and works under HOME, so this has to run before each open that is
// meant for another home.
void use_home(const std::string& home) {
    std::filesystem::create_directories(home);
    ::setenv("HOME", home.c_str(), 1);
    ::unsetenv("USERPROFILE");
}

struct Built {
    std::shared_ptr<StudioProjectStore> store;
    std::string project;
    uint64_t chunks = 0;
    double seconds = 0;
};

// Fills a fresh store under `home` and hands it back still open; the caller closes it. Any failure
// ends the process, so a returned Built holds a complete fill.
Built ingest(const std::string& home, uint64_t chunks) {
    use_home(home);
    Built b;
    auto store = StudioProjectStore::open();
    if (!store) {
        std::fprintf(stderr, "open failed: %s\n", store.error().message().c_str());
        std::exit(1);
    }
    b.store = *store;
    b.project = b.store->create_project("Bench", "", "", std::nullopt)->id;
    const auto t0 = Clock::now();
    // Whole documents go in until the count is reached, so the last one may carry it past
    // `chunks`; rates are worked out from the counted chunks, not the requested ones. The time
    // includes making each document's text.
    for (int i = 0; b.chunks < chunks; ++i) {
        auto added = b.store->add_document(b.project, fmt::format("r{}.md", i), "", std::nullopt, document(i, 48'000));
        if (!added) {
            std::fprintf(stderr, "ingest failed: %s\n", added.error().message().c_str());
            std::exit(1);
        }
        b.chunks += added->document.chunk_count;
    }
    b.seconds = seconds_since(t0);
    return b;
}

// Open and the first search; seconds.
double start_up(const std::string& home, const std::string& project) {
    use_home(home);
    const auto t0 = Clock::now();
    auto store = StudioProjectStore::open();
    if (!store || !(*store)->search(project, "kalomi rusati report", 5, std::nullopt)) {
        std::fprintf(stderr, "start-up failed\n");
        std::exit(1);
    }
    // Taken before the close, so saving a cache after a rebuild does not count as start-up.
    const double s = seconds_since(t0);
    (*store)->close();
    return s;
}

}  // namespace

int main() {
    uint64_t large = 50'000;
    // Anything below 1000 becomes 1000, including text that is not a number, which strtoull reads
    // as 0.
    if (const char* c = std::getenv("HALVOREN_STUDIO_BENCH_CHUNKS")) large = std::max<uint64_t>(1000, std::strtoull(c, nullptr, 10));
    const std::string root = std::filesystem::temp_directory_path() / fmt::format("studio_bench_{}", ::getpid());
    std::filesystem::remove_all(root);

    Built small = ingest(root + "/small", 10'000);
    std::printf("ingest %llu chunks: %.1f s, %.0f chunks/s\n", static_cast<unsigned long long>(small.chunks), small.seconds,
                double(small.chunks) / small.seconds);
    small.store->close();
    small.store.reset();

    Built big = ingest(root + "/cache", large);
    std::printf("ingest %llu chunks: %.1f s, %.0f chunks/s\n", static_cast<unsigned long long>(big.chunks), big.seconds,
                double(big.chunks) / big.seconds);

    std::mt19937 random(99);
    std::vector<double> latencies;
    for (int q = 0; q < 200; ++q) {
        // Seeds the generator as document() does for seeds 0 to 699, so the query is made of words
        // that document opens with. 50,000 chunks at about 64 a document make some 780 documents,
        // enough to cover those seeds.
        std::mt19937 doc_random(static_cast<uint32_t>(random() % 700) + 17u);
        std::string query = word(doc_random) + " " + word(doc_random) + " " + word(doc_random);
        const auto t0 = Clock::now();
        if (!big.store->search(big.project, query, 5, std::nullopt)) return 1;
        latencies.push_back(seconds_since(t0) * 1000.0);
    }
    // The percentiles below are read by position, which needs ascending order: of 200 times, p50
    // is index 100 and p99 is index 198, the second slowest.
    std::sort(latencies.begin(), latencies.end());
    std::printf("search at %llu chunks: p50 %.2f ms, p99 %.2f ms\n", static_cast<unsigned long long>(big.chunks),
                latencies[latencies.size() / 2], latencies[latencies.size() * 99 / 100]);

    // The rebuild copy: the same rows without the cache.
    const std::string rebuild_home = root + "/rebuild";
    std::filesystem::create_directories(rebuild_home + "/.halvoren");
    const std::string copy = rebuild_home + "/.halvoren/studio_projects.pelmo";
    // The close saves the index cache that the cached rounds start from, and it comes before the
    // database file is opened directly below.
    big.store->close();
    big.store.reset();
    {
        auto db = pelmora::Database::open(root + "/cache/.halvoren/studio_projects.pelmo");
        if (!db) return 1;
        // The copy leaves the source database as it is, so its cache is still there for the cached
        // rounds.
        if (auto r = db->execute("VACUUM INTO '" + copy + "'"); !r) {
            std::fprintf(stderr, "copy failed: %s\n", r.error().message().c_str());
            return 1;
        }
    }
    {
        auto db = pelmora::Database::open(copy);
        if (!db) {
            std::fprintf(stderr, "open of the copy failed: %s\n", db.error().message().c_str());
            return 1;
        }
        // Stays false unless the callback gets through every step: the table exists, the
        // transaction begins, the row with key 1 is deleted and the commit succeeds. The chain
        // stops at the first failure.
        bool dropped = false;
        db->with_locked_state([&](pelmora::EngineState& s, pelmora::Pager& p) {
            const pelmora::TableDef* t = s.catalog.get_table("__sys_memory_index");
            dropped = t && p.begin_transaction() && pelmora::btree_delete(p, t->root_page, 1) && p.commit();
        });
        if (!dropped) {
            std::fprintf(stderr, "dropping the cache failed\n");
            return 1;
        }
        // Closing with a current index writes no new cache.
    }
    std::vector<double> cached, rebuilt;
    // Three rounds, which the median below relies on when it reads index 1.
    for (int round = 0; round < 3; ++round) {
        cached.push_back(start_up(root + "/cache", big.project));
        // The rebuild's close saves a cache, so each round starts from a fresh copy.
        const std::string again = rebuild_home + fmt::format("{}", round);
        // The copies sit beside the rebuild folder as rebuild0, rebuild1 and rebuild2, and are
        // made outside start_up's timing.
        std::filesystem::create_directories(again + "/.halvoren");
        for (const auto& f : std::filesystem::directory_iterator(rebuild_home + "/.halvoren")) {
            if (f.path().extension() == ".lock") continue;
            std::filesystem::copy_file(f.path(), again + "/.halvoren/" + f.path().filename().string());
        }
        rebuilt.push_back(start_up(again, big.project));
    }
    // Takes its vector by value, so sorting leaves the caller's order alone. It needs at least one
    // time, since it reads front and back.
    auto range = [](std::vector<double> v) {
        std::sort(v.begin(), v.end());
        return fmt::format("{:.3f}..{:.3f} s", v.front(), v.back());
    };
    std::printf("start-up with cache: %s; rebuild: %s; rebuild/cache (medians): %.1fx\n", range(cached).c_str(),
                range(rebuilt).c_str(), [&] {
                    // Sorted copies again; with three rounds the middle element is the median, so
                    // 0.5, 0.2 and 0.3 give 0.3.
                    auto c = cached, r = rebuilt;
                    std::sort(c.begin(), c.end());
                    std::sort(r.begin(), r.end());
                    return r[1] / c[1];
                }());
    std::filesystem::remove_all(root);
    return 0;
}
