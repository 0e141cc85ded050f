// What a user waits for around a restart of the studio, for stores of 1,000, 10,000 and
// 100,000 entries (HALVOREN_STUDIO_START_SIZES, comma-separated, overrides the sizes), the
// project store (entries are document chunks, searched by search) and the memory store
// (entries are memories, searched by recall):
//  - close: the store's close at window close (what the process waits for before it exits),
//    once right after the store was filled (every vector still to be placed), and once after
//    one more document (or memory) was added to a store opened from its cache;
//  - open: the store's open with the cache the close saved;
//  - first search after that open, against the median of the next 20 searches.
// Each size runs in a private home (kept under HALVOREN_STUDIO_START_KEEP when that names a
// folder). Chunks go in through add_document, in documents of short paragraphs (about 550
// bytes a chunk, so 100,000 chunks stay inside the memory index's resident budget), as a
// folder sync would put them; memories go in as remember makes them, 1,000 a transaction.
//
// Beside the memory store runs its peer ("peer"): the same memories in SQLite (texts and
// metadata, FTS5 for BM25) and an hnswlib graph of the same vectors (our embedder's), the
// graph saved at close and loaded at open (peer_memory_store.h). HALVOREN_STUDIO_START_STORES
// (comma-separated: projects, memory, peer) picks the stores, in either mode.
//
// With HALVOREN_STUDIO_START_REOPEN=N and HALVOREN_STUDIO_START_KEEP naming a folder that an
// earlier run filled, nothing is filled: each kept store is opened N times (its files
// written back to the disk first), and each open's time, first search, the p50 and p99 of
// the next HALVOREN_STUDIO_START_SEARCHES searches (200) and close are printed. bench/studio/run
// runs that once a process, pinned to one core and to four, ours and the peer's in turn.
#include <fcntl.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fmt/format.h>
#include <memory>
#include <random>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "apps/halvoren_studio/studio_memory_store.h"
#include "apps/halvoren_studio/studio_project_store.h"
#include "bench/studio/bench_words.h"
#include "bench/studio/peer_memory_store.h"
#include "pelmora/vector/hash_embedder.h"

namespace {

using studio_bench::Clock;
using studio_bench::PeerMemory;
using studio_bench::PeerMemoryStore;
using studio_bench::seconds_since;
using studio_bench::word;
using halvoren::StudioMemoryStore;
using halvoren::StudioProjectStore;

// About 64 chunks of prose with made-up words: paragraphs of about 400 bytes under section
// headings.
std::string document(int seed) {
    std::mt19937 random(static_cast<uint32_t>(seed) + 17u);
    std::string text = fmt::format("# Report {}\n\n", seed);
    for (size_t words = 0; text.size() < 26'000; ++words) {
        text += word(random);
        text += words % 14 == 13 ? "." : "";
        text += words % 56 == 55 ? "\n\n" : " ";
        if (words % 224 == 223) text += fmt::format("## Section {}\n\n", words / 224);
    }
    return text;
}

template <typename Store, typename Open>
std::shared_ptr<Store> must_open(Open open) {
    auto store = open();
    if (!store) {
        std::fprintf(stderr, "open failed: %s\n", store.error().message().c_str());
        std::exit(1);
    }
    return *store;
}

void must(bool ok, const char* what) {
    if (ok) return;
    std::fprintf(stderr, "%s failed\n", what);
    std::exit(1);
}

// The store's close at window close; false when it gave the store up.
template <typename Store>
bool close_store(std::shared_ptr<Store>& store) {
    const bool saved = store->close();
    store.reset();
    return saved;
}

// As remember makes them: a 128-dimension hashing embedding.
constexpr uint64_t kMemoryDims = 128;

std::string memory_text(uint64_t i) {
    std::mt19937 random(static_cast<uint32_t>(i) * 31u + 5u);
    std::string text = fmt::format("Memory {}:", i);
    while (text.size() < 200) text += " " + word(random);
    return text;
}

// The recall's query: two words of the list.
std::string memory_query(std::mt19937& random) {
    std::mt19937 words(static_cast<uint32_t>(random()));
    return word(words) + " " + word(words);
}

uint64_t unix_seconds() {
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(
                                     std::chrono::system_clock::now().time_since_epoch())
                                     .count());
}

// The stores behind one face: fill, open, search, add one entry, close.
class ProjectBench {
public:
    // A kept store's project is found by its listing, as the page's first call would.
    void open() {
        store_ = must_open<StudioProjectStore>([] { return StudioProjectStore::open(); });
        if (!project_.empty()) return;
        auto projects = store_->list_projects();
        if (projects && !projects->empty()) project_ = projects->front().id;
    }
    void fill(uint64_t size) {
        open();
        project_ = store_->create_project("Bench", "", "", std::nullopt)->id;
        while (entries_ < size) add_one();
    }
    void add_one() {
        auto added = store_->add_document(project_, fmt::format("r{}.md", seed_), "", std::nullopt, document(seed_));
        ++seed_;
        must(added.has_value(), "ingest");
        entries_ += added->document.chunk_count;
    }
    void search(std::mt19937& random) {
        std::mt19937 doc_random(static_cast<uint32_t>(random() % 700) + 17u);
        const std::string query = word(doc_random) + " " + word(doc_random) + " " + word(doc_random);
        must(store_->search(project_, query, 5, std::nullopt).has_value(), "search");
    }
    bool close() { return close_store(store_); }
    [[nodiscard]] uint64_t entries() const { return entries_; }

private:
    std::shared_ptr<StudioProjectStore> store_;
    std::string project_;
    uint64_t entries_ = 0;
    int seed_ = 0;
};

class MemoryBench {
public:
    void open() { store_ = must_open<StudioMemoryStore>([] { return StudioMemoryStore::open(); }); }
    // As remember stores them (a 128-dimension hashing embedding), 1,000 to a transaction.
    void fill(uint64_t size) {
        open();
        auto db = store_->database();
        must(db.has_value(), "database");
        const pelmora::HashEmbedder embedder(kMemoryDims);
        while (entries_ < size) {
            std::vector<pelmora::MemoryDocument> batch;
            for (; entries_ < size && batch.size() < 1000; ++entries_) {
                pelmora::MemoryDocument d;
                d.content = memory_text(entries_);
                d.vector = embedder.embed(d.content);
                d.importance = 0.5f;
                d.tags = {"bench"};
                batch.push_back(std::move(d));
            }
            must(db->memory_insert(batch, false, 1'700'000'000 + entries_).has_value(), "memory insert");
        }
    }
    void add_one() {
        must(store_->remember(memory_text(entries_), 0.5f, std::vector<std::string>{"bench"}).has_value(), "remember");
        ++entries_;
    }
    void search(std::mt19937& random) { must(store_->recall(memory_query(random), 5).has_value(), "recall"); }
    bool close() { return close_store(store_); }
    [[nodiscard]] uint64_t entries() const { return entries_; }

private:
    std::shared_ptr<StudioMemoryStore> store_;
    uint64_t entries_ = 0;
};

// The peer on the memory store's data: the same texts, timestamps and importance, and the
// vectors of the same embedder, in the same batches. Its recall embeds the query as ours does.
class PeerBench {
public:
    void open() { open_with(0); }
    void fill(uint64_t size) {
        open_with(size + 1024);
        while (entries_ < size) {
            std::vector<PeerMemory> batch;
            for (; entries_ < size && batch.size() < 1000; ++entries_) {
                const std::string text = memory_text(entries_);
                batch.push_back({text, embedder_.embed(text), 0.5f, 0});
            }
            for (PeerMemory& m : batch) m.created_at = 1'700'000'000 + entries_;
            store_->insert(batch);
        }
    }
    void add_one() {
        const std::string text = memory_text(entries_);
        const PeerMemory m{text, embedder_.embed(text), 0.5f, unix_seconds()};
        store_->insert(std::span(&m, 1));
        ++entries_;
    }
    void search(std::mt19937& random) {
        const std::string query = memory_query(random);
        (void)store_->recall(query, embedder_.embed(query), 5, unix_seconds());
    }
    bool close() {
        store_->close();
        store_.reset();
        return true;
    }
    [[nodiscard]] uint64_t entries() const { return entries_; }

private:
    void open_with(uint64_t capacity) {
        const char* home = std::getenv("HOME");
        store_ = std::make_unique<PeerMemoryStore>(std::string(home ? home : ".") + "/peer_memory", kMemoryDims,
                                                   std::max<uint64_t>(capacity, 1024));
    }
    pelmora::HashEmbedder embedder_{kMemoryDims};
    std::unique_ptr<PeerMemoryStore> store_;
    uint64_t entries_ = 0;
};

struct Figures {
    uint64_t entries = 0;
    double fill_s = 0, close_after_fill_s = 0, open_s = 0, first_ms = 0, search_ms = 0, close_after_change_s = 0,
           first_after_change_ms = 0;
};

template <typename Bench>
double timed(Bench& bench, void (Bench::*step)()) {
    const auto t0 = Clock::now();
    (bench.*step)();
    return seconds_since(t0);
}

// The times of `count` searches (milliseconds), in order.
template <typename Bench>
std::vector<double> search_times(Bench& bench, std::mt19937& random, int count) {
    std::vector<double> times;
    for (int i = 0; i < count; ++i) {
        const auto t0 = Clock::now();
        bench.search(random);
        times.push_back(seconds_since(t0) * 1000.0);
    }
    std::sort(times.begin(), times.end());
    return times;
}

// The nearest-rank percentile of sorted times.
double percentile(const std::vector<double>& sorted, double p) {
    if (sorted.empty()) return 0;
    const auto rank = static_cast<size_t>(std::ceil(p * static_cast<double>(sorted.size())));
    return sorted[std::clamp<size_t>(rank, 1, sorted.size()) - 1];
}

// Open and the first search; then the times of the next `searches` (milliseconds) in `next`.
template <typename Bench>
void start(Bench& bench, double& open_s, double& first_ms, std::vector<double>* next, int searches = 20) {
    open_s = timed(bench, &Bench::open);
    std::mt19937 random(99);
    const auto t0 = Clock::now();
    bench.search(random);
    first_ms = seconds_since(t0) * 1000.0;
    if (next) *next = search_times(bench, random, searches);
}

template <typename Bench>
double timed_close(Bench& bench) {
    const auto t0 = Clock::now();
    must(bench.close(), "close (the store was given up)");
    return seconds_since(t0);
}

template <typename Bench>
Figures run(uint64_t size) {
    Bench bench;
    Figures f;
    auto t0 = Clock::now();
    bench.fill(size);
    f.fill_s = seconds_since(t0);
    f.entries = bench.entries();
    f.close_after_fill_s = timed_close(bench);
    std::vector<double> next;
    start(bench, f.open_s, f.first_ms, &next);
    f.search_ms = percentile(next, 0.5);
    bench.add_one();
    f.close_after_change_s = timed_close(bench);
    double reopen_s = 0;
    start(bench, reopen_s, f.first_after_change_ms, nullptr);
    (void)timed_close(bench);
    return f;
}

// CPU time of every thread of the process so far, so an open's work shows apart from the
// machine's load.
double process_cpu_seconds() {
    timespec t{};
    ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

// Hands whatever the page cache still holds unwritten under `home` to the disk, so that a
// kept store copied into place just before does not bill its whole write-back to the
// open's first flush (the replay of the log's last frames), which no restart of the studio
// ever pays: its close leaves the files written.
void write_back(const std::string& home) {
    const int fd = ::open(home.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    (void)::syncfs(fd);
    ::close(fd);
}

// Opens of a kept store: open (wall and CPU time, the first search included in the CPU
// time), first search, the p50 and p99 of the next `searches`, close (nothing changed, so
// the cache stays).
template <typename Bench>
void reopen(const char* store, int times, int searches, const std::string& home) {
    for (int i = 0; i < times; ++i) {
        write_back(home);
        Bench bench;
        double open_s = 0, first_ms = 0;
        const double cpu0 = process_cpu_seconds();
        start(bench, open_s, first_ms, nullptr);
        const double cpu_s = process_cpu_seconds() - cpu0;
        std::mt19937 random(7);
        const std::vector<double> next = search_times(bench, random, searches);
        const double close_s = timed_close(bench);
        std::printf("%-8s open %2d %8.3f s  cpu %7.3f s  first %8.2f ms  p50 %8.3f ms  p99 %8.3f ms  close %7.3f s\n",
                    store, i + 1, open_s, cpu_s, first_ms, percentile(next, 0.5), percentile(next, 0.99), close_s);
        std::fflush(stdout);
    }
}

// Whether HALVOREN_STUDIO_START_STORES (comma-separated; unset: all) names `store`.
bool picked(std::string_view store) {
    const char* only = std::getenv("HALVOREN_STUDIO_START_STORES");
    if (!only || !*only) return true;
    for (std::string_view rest = only; !rest.empty();) {
        const size_t comma = rest.find(',');
        if (rest.substr(0, comma) == store) return true;
        rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    }
    return false;
}

void print(const char* store, const Figures& f) {
    std::printf("%-8s %9llu %8.1f %10.3f %8.3f %9.2f %10.2f %11.3f %11.2f\n", store, static_cast<unsigned long long>(f.entries),
                f.fill_s, f.close_after_fill_s, f.open_s, f.first_ms, f.search_ms, f.close_after_change_s,
                f.first_after_change_ms);
    std::fflush(stdout);
}

}  // namespace

int main() {
    std::vector<uint64_t> sizes = {1'000, 10'000, 100'000};
    if (const char* v = std::getenv("HALVOREN_STUDIO_START_SIZES")) {
        sizes.clear();
        for (const char* p = v; *p;) {
            char* end = nullptr;
            const uint64_t n = std::strtoull(p, &end, 10);
            if (end == p) break;
            if (n > 0) sizes.push_back(n);
            p = *end == ',' ? end + 1 : end;
        }
    }
    const char* keep = std::getenv("HALVOREN_STUDIO_START_KEEP");
    if (const char* n = std::getenv("HALVOREN_STUDIO_START_REOPEN"); n && *n) {
        if (!keep || !*keep) {
            std::fprintf(stderr, "HALVOREN_STUDIO_START_REOPEN needs HALVOREN_STUDIO_START_KEEP\n");
            return 1;
        }
        const int times = std::max(1, std::atoi(n));
        const char* s = std::getenv("HALVOREN_STUDIO_START_SEARCHES");
        const int searches = s && *s ? std::max(1, std::atoi(s)) : 200;
        for (const uint64_t size : sizes) {
            const std::string home = fmt::format("{}/{}", keep, size);
            ::setenv("HOME", home.c_str(), 1);
            ::unsetenv("USERPROFILE");
            if (picked("projects")) reopen<ProjectBench>("projects", times, searches, home);
            if (picked("memory")) reopen<MemoryBench>("memory", times, searches, home);
            if (picked("peer")) reopen<PeerBench>("peer", times, searches, home);
        }
        return 0;
    }
    const std::string root = keep && *keep ? std::string(keep)
                                           : std::string(std::filesystem::temp_directory_path() /
                                                         fmt::format("studio_start_bench_{}", ::getpid()));
    std::printf("%-8s %9s %8s %10s %8s %9s %10s %11s %11s\n", "store", "entries", "fill_s", "close1_s", "open_s",
                "first_ms", "search_ms", "close2_s", "first2_ms");
    for (const uint64_t size : sizes) {
        const std::string home = fmt::format("{}/{}", root, size);
        std::filesystem::create_directories(home);
        ::setenv("HOME", home.c_str(), 1);
        ::unsetenv("USERPROFILE");
        if (picked("projects")) print("projects", run<ProjectBench>(size));
        if (picked("memory")) print("memory", run<MemoryBench>(size));
        if (picked("peer")) print("peer", run<PeerBench>(size));
        if (!keep || !*keep) std::filesystem::remove_all(home);
    }
    if (!keep || !*keep) std::filesystem::remove_all(root);
    return 0;
}
