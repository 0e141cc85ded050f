// Pager throughput: commits per second of one-page transactions, and pages per second of one
// 10,000-page transaction, for plain, compressed and encrypted databases. Each commit is one
// fdatasync of the log, so the first figure mostly measures the disk.
#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>
#include <random>

#include "pelmora/pager/pager.h"
#include "tests/support/temp_dir.h"

namespace {

using namespace pelmora;

// Measures how fast a pager commits, in two shapes: many transactions that each rewrite one page,
// and single transactions that allocate and write 10,000 pages. Both benchmarks hand their
// argument to open_db, which creates the database in a temporary directory, and both write a page
// from sample_page whose first four bytes are restamped before each write. The same argument
// selects the text in label, so the enum values must stay in step with its name table.
enum Mode { kPlain = 0, kCompressed = 1, kEncrypted = 2 };

std::unique_ptr<Pager> open_db(const std::string& path, int mode) {
    PagerOptions o;
    o.cache_capacity = 1024;
    if (mode == kEncrypted) {
        EncryptionKey k;
        for (size_t i = 0; i < 32; ++i) k.key[i] = std::byte(i + 1);
        o.key = k;
    }
    auto p = Pager::open(path, std::move(o));
    if (!p) return nullptr;
    // Encryption is chosen in the open options, but compression is a header flag, so it is set,
    // stored and committed in a transaction of its own before the caller starts one.
    if (mode == kCompressed) {
        (void)(*p)->begin_transaction();
        (*p)->mutable_header().compressed = 1;
        (void)(*p)->store_header();
        (void)(*p)->commit();
    }
    return std::move(*p);
}

// A B-tree-like page: half filled with text-ish records, the rest zero.
PageImage sample_page(uint32_t seed) {
    PageImage p(4096, std::byte{0});
    std::mt19937 rng(seed);
    static const char* words[] = {"alpha ", "beta ", "gamma ", "delta ", "epsilon ", "zeta "};
    size_t i = 0;
    // The fill stops at byte 2000 even inside a word, which leaves 2,096 zero bytes of the 4,096.
    while (i < 2000) {
        for (const char* c = words[rng() % 6]; *c && i < 2000; ++c) p[i++] = std::byte(*c);
    }
    return p;
}

void label(benchmark::State& state) {
    static const char* names[] = {"plain", "compressed", "encrypted"};
    state.SetLabel(names[state.range(0)]);
}

void BM_OnePageCommit(benchmark::State& state) {
    halvoren::testing::TempDir dir;
    auto p = open_db(dir.file("bench.pelmo"), static_cast<int>(state.range(0)));
    if (!p) {
        state.SkipWithError("open failed");
        return;
    }
    (void)p->begin_transaction();
    // The page is allocated and committed before the loop, so a timed transaction holds one page
    // write and no allocation.
    uint32_t page = p->allocate_page().value();
    (void)p->commit();
    PageImage img = sample_page(1);
    uint32_t n = 0;
    for (auto _ : state) {
        store_u32(img.data(), ++n);
        if (!p->begin_transaction() || !p->write_page(page, img) || !p->commit()) {
            state.SkipWithError("commit failed");
            return;
        }
    }
    state.counters["commits/s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
    label(state);
}

void BM_TenThousandPageTransaction(benchmark::State& state) {
    constexpr uint32_t kPages = 10000;
    PageImage img = sample_page(2);
    for (auto _ : state) {
        state.PauseTiming();
        auto dir = std::make_unique<halvoren::testing::TempDir>();
        auto p = open_db(dir->file("bench.pelmo"), static_cast<int>(state.range(0)));
        state.ResumeTiming();
        // The first failure clears ok, which ends the loop and skips the commit.
        bool ok = p && p->begin_transaction();
        for (uint32_t i = 0; ok && i < kPages; ++i) {
            auto page = p->allocate_page();
            store_u32(img.data(), i);
            ok = page && p->write_page(*page, img);
        }
        ok = ok && p->commit();  // includes the checkpoint the 10,001 frames trigger
        if (!ok) {
            state.SkipWithError("transaction failed");
            return;
        }
        state.PauseTiming();
        // The pager goes before the directory that holds its file, and both go while the clock is
        // paused.
        p.reset();
        dir.reset();
        state.ResumeTiming();
    }
    state.counters["pages/s"] =
        benchmark::Counter(static_cast<double>(state.iterations()) * kPages, benchmark::Counter::kIsRate);
    label(state);
}

BENCHMARK(BM_OnePageCommit)->Arg(kPlain)->Arg(kCompressed)->Arg(kEncrypted)->MinTime(1.0)->UseRealTime();
BENCHMARK(BM_TenThousandPageTransaction)->Arg(kPlain)->Arg(kCompressed)->Arg(kEncrypted)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
