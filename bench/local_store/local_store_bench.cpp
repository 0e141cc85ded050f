// The local project store's costs: search over 5,000 chunks (~4.5 MB of text; target at least
// 20 MB of chunk text per second on one thread), and folder syncs of 500 files of 2 KB (the
// first sync, and an unchanged re-sync: target under 1 s).
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>

#include "engine/runtime/local_store/local_project_store.h"
#include "engine/runtime/local_store/store_file.h"

namespace halvoren {
namespace {

// Every word of the search benchmark's query is in this list, so the generated chunks hold real
// matches to score.
constexpr const char* kWords[] = {
    "harbour", "lighthouse", "keeper", "tide", "table", "ship", "cargo", "manifest", "crate", "tea",
    "report", "quarter", "revenue", "growth", "storm", "anchor", "river", "bridge", "engine", "signal",
    "north", "south", "ledger", "account", "weather", "season", "winter", "summer", "market", "price",
    "the", "of", "and", "to", "in", "for", "with", "on", "at", "by", "2026", "17", "42", "Dock", "Port",
};

// Takes the generator by reference, so successive calls continue one sequence: texts differ within
// a run, while the callers' fixed seeds give the same texts on every run.
std::string words_text(std::mt19937& random, size_t bytes) {
    std::string out;
    while (out.size() < bytes) {
        out += kWords[random() % std::size(kWords)];
        out += random() % 9 == 0 ? ".\n" : " ";
    }
    // The loop stops only once the length is reached or passed, so the last word or separator may
    // overshoot. The cut gives the exact size, even if it ends mid-word.
    out.resize(bytes);
    return out;
}

// Owns a temporary directory for the length of one benchmark. mkdtemp replaces the X's in the
// local array, which then holds the real path to copy.
struct Folder {
    std::string path;
    Folder() {
        char name[] = "/tmp/halvoren-store-bench-XXXXXX";
        path = ::mkdtemp(name) ? name : "";
    }
    ~Folder() {
        // With an error code passed in, a failed removal is reported there rather than thrown out
        // of the destructor.
        std::error_code ignored;
        std::filesystem::remove_all(path, ignored);
    }
};

void BM_Search5000Chunks(benchmark::State& state) {
    Folder dir;
    std::mt19937 random(7);
    ProjectStoreData data;
    data.projects.push_back(ProjectRecord{.id = "p", .name = "Bench"});
    uint64_t text_bytes = 0;
    // Five consecutive chunks form one document, giving 1,000 documents: i = 7 becomes section 2
    // of d1, doc1.md.
    for (int i = 0; i < 5000; ++i) {
        StoredChunk c{"d" + std::to_string(i / 5), "p", "doc" + std::to_string(i / 5) + ".md",
                      "doc" + std::to_string(i / 5) + ".md", "Section " + std::to_string(i % 5),
                      static_cast<uint64_t>(i % 5), words_text(random, 900)};
        text_bytes += c.text.size();
        data.chunks.push_back(std::move(c));
    }
    const std::string file = dir.path + "/studio_projects.json";
    // The temporary stream closes at the end of this statement, so the file is fully written
    // before load_at reads it.
    std::ofstream(file, std::ios::binary) << render_store_file(data);
    auto store = LocalProjectStore::load_at(file);
    const std::string query = "lighthouse keeper storm report for the winter quarter";
    (void)store->search("p", query, 10, std::nullopt);  // once untimed
    for (auto _ : state) {
        auto hits = store->search("p", query, 10, std::nullopt);
        benchmark::DoNotOptimize(hits);
    }
    // One search counts as covering all the chunk text, 5,000 x 900 = 4.5 million bytes, whatever
    // the number of hits.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text_bytes));
    state.counters["chunk_MB"] = static_cast<double>(text_bytes) / 1e6;
}
BENCHMARK(BM_Search5000Chunks)->Unit(benchmark::kMillisecond);

void BM_ResyncUnchanged500Files(benchmark::State& state) {
    Folder dir;
    const std::string tree = dir.path + "/tree";
    std::mt19937 random(11);
    for (int i = 0; i < 500; ++i) {
        // Ten subfolders get 50 files each; file 23 is part3/note23.md.
        const std::string sub = tree + "/part" + std::to_string(i % 10);
        std::filesystem::create_directories(sub);
        std::ofstream(sub + "/note" + std::to_string(i) + ".md", std::ios::binary) << words_text(random, 2048);
    }
    // The store file lies beside the tree, not inside it, so it is not among the synced files.
    auto store = LocalProjectStore::load_at(dir.path + "/studio_projects.json");
    auto project = store->create_project("Bench", "", "", std::optional<std::string_view>(tree));
    // Only one sync per store can be the first, so it is timed by hand outside the loop and
    // reported as a counter.
    const auto started = std::chrono::steady_clock::now();
    auto first = store->sync_folder(project->id);
    const double first_secs = std::max(std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count(), 1e-9);
    if (!first || first->ingested_files != 500) {
        state.SkipWithError("the first sync did not ingest 500 files");
        return;
    }
    (void)store->sync_folder(project->id);  // once untimed
    for (auto _ : state) {
        auto again = store->sync_folder(project->id);
        if (!again || again->skipped_unchanged != 500) state.SkipWithError("the re-sync was not unchanged");
    }
    state.counters["first_sync_s"] = first_secs;
}
BENCHMARK(BM_ResyncUnchanged500Files)->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace
}  // namespace halvoren

BENCHMARK_MAIN();
