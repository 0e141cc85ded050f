// B-tree throughput on 4096-byte pages: ascending inserts per second and point lookups per
// second over 1,000,000 integer keys with 100-byte records. Inserts commit every 10,000 keys,
// as a bulk load would; lookups run over the loaded tree in random key order.
#include <benchmark/benchmark.h>

#include <memory>
#include <random>

#include "pelmora/btree/btree.h"
#include "pelmora/btree/record_codec.h"
#include "pelmora/pager/pager.h"
#include "tests/support/temp_dir.h"

namespace {

using namespace pelmora;

constexpr uint64_t kKeys = 1'000'000;
constexpr uint64_t kBatch = 10'000;

// A 100-byte record: an integer and a text.
Bytes record_for(uint64_t key) {
    std::vector<Value> v = {Value::integer(static_cast<int64_t>(key)), Value::text(std::string(89, 'a' + key % 26))};
    Bytes b = *encode_record(v);
    b.resize(100, 0);
    return b;
}

struct Loaded {
    halvoren::testing::TempDir dir;
    std::unique_ptr<Pager> pager;
    uint32_t root = 0;
};

std::unique_ptr<Loaded> create(size_t cache_pages) {
    auto db = std::make_unique<Loaded>();
    PagerOptions o;
    o.cache_capacity = cache_pages;
    auto p = Pager::open(db->dir.file("bench.pelmo"), o);
    if (!p) return nullptr;
    db->pager = std::move(*p);
    (void)db->pager->begin_transaction();
    db->root = *db->pager->allocate_page();
    PageImage img(db->pager->page_size(), std::byte{0});
    init_leaf_page(as_u8(std::span<std::byte>(img)), db->root);
    (void)db->pager->write_page(db->root, img);
    (void)db->pager->commit();
    return db;
}

bool load(Loaded& db) {
    for (uint64_t k = 0; k < kKeys; k += kBatch) {
        if (!db.pager->begin_transaction()) return false;
        for (uint64_t i = k; i < k + kBatch; ++i)
            if (!btree_insert(*db.pager, db.root, i, record_for(i))) return false;
        if (!db.pager->commit()) return false;
    }
    return true;
}

void BM_AscendingInsert(benchmark::State& state) {
    for (auto _ : state) {
        state.PauseTiming();
        auto db = create(4096);
        state.ResumeTiming();
        if (!db || !load(*db)) {
            state.SkipWithError("load failed");
            return;
        }
        state.PauseTiming();
        db.reset();
        state.ResumeTiming();
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kKeys));
}
BENCHMARK(BM_AscendingInsert)->Unit(benchmark::kMillisecond)->Iterations(1);

void BM_PointLookup(benchmark::State& state) {
    auto db = create(static_cast<size_t>(state.range(0)));
    if (!db || !load(*db)) {
        state.SkipWithError("load failed");
        return;
    }
    std::mt19937_64 rng(42);
    uint64_t found = 0;
    for (auto _ : state) {
        auto r = btree_get(*db->pager, db->root, rng() % kKeys);
        if (r && *r) found += (*r)->size();
    }
    benchmark::DoNotOptimize(found);
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
// A cache holding the whole tree (about 30,000 pages), and one of the pager's default size.
BENCHMARK(BM_PointLookup)->Arg(40000)->Arg(256)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
