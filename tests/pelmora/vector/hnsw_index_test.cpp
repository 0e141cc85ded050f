#include "pelmora/vector/hnsw_index.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <map>
#include <random>
#include <set>

#include <gtest/gtest.h>

#include "pelmora/catalog/vector_snapshot_binary.h"
#include "pelmora/vector/distance.h"
#include "pelmora/vector/distance_kernels.h"

namespace pelmora {
namespace {

using V = std::vector<float>;

HnswConfig cfg(uint64_t m, uint64_t m0, uint64_t efc, uint64_t efs, bool sq8 = false) {
    return HnswConfig{m, m0, efc, efs, sq8};
}

std::vector<uint64_t> ids_of(const std::vector<HnswIndex::Hit>& hits) {
    std::vector<uint64_t> out;
    for (const auto& h : hits) out.push_back(h.first);
    return out;
}

// One-dimensional points on layer 0 with hand-made lists (Euclidean: distance = |x - q|).
HnswIndex line_graph(const std::vector<std::tuple<uint64_t, float, std::vector<uint64_t>>>& nodes,
                     uint64_t entry) {
    HnswSnapshot s;
    s.dimensions = 1;
    s.metric = DistanceMetric::Euclidean;
    s.entry_point = entry;
    for (const auto& [id, x, nbrs] : nodes) s.nodes.push_back({id, {x}, 0, {nbrs}, std::nullopt});
    auto ix = HnswIndex::from_snapshot(s);
    EXPECT_TRUE(ix);
    return std::move(*ix);
}

void sort_snapshot(HnswSnapshot& s) {
    std::sort(s.nodes.begin(), s.nodes.end(), [](const HnswNode& a, const HnswNode& b) { return a.id < b.id; });
    std::sort(s.tombstones.begin(), s.tombstones.end());
}

TEST(HnswIndex, EffectiveConfiguration) {
    struct Case {
        HnswConfig given;
        uint64_t m, m0, efc, efs;
    };
    const Case cases[] = {
        {cfg(0, 1, 1, 0), 2, 2, 2, 1},
        {cfg(2, 2, 1, 0), 2, 2, 2, 1},
        {cfg(3, 5, 2, 7), 3, 5, 3, 7},
        {HnswConfig{}, 16, 32, 64, 32},
        {cfg(16, 32, 200, 10), 16, 32, 200, 10},
    };
    for (const auto& c : cases) {
        const HnswIndex ix = HnswIndex::with_config(4, DistanceMetric::Cosine, c.given, 9);
        EXPECT_EQ(ix.config(), c.given);
        EXPECT_EQ(ix.effective_m(), c.m);
        EXPECT_EQ(ix.effective_m0(), c.m0);
        EXPECT_EQ(ix.effective_ef_construction(), c.efc);
        EXPECT_EQ(ix.effective_ef_search(), c.efs);
    }
    EXPECT_EQ(HnswIndex::with_config(4, DistanceMetric::Cosine, {}, 0).rng_state(), 0xDEADBEEFCAFEBABEull);
    const HnswIndex clock(3, DistanceMetric::Euclidean);
    EXPECT_EQ(clock.config(), HnswConfig{});
    EXPECT_NE(clock.rng_state(), 0u);
    EXPECT_FALSE(clock.entry_point());
    EXPECT_EQ(clock.max_level(), 0u);
}

TEST(HnswIndex, LevelDrawFollowsSplitMix64FromTheSeed) {
    // SplitMix64 from 1234567 yields 6457827717110365317, 3203168211198807973, ...; with m = 2
    // the levels are floor(-log2(z / 2^64)).
    const std::vector<uint64_t> want{1, 2, 0, 2, 0, 1, 0, 1};
    HnswIndex ix = HnswIndex::with_config(2, DistanceMetric::Euclidean, cfg(2, 2, 8, 8), 1234567);
    uint64_t top = 0;
    for (uint64_t i = 0; i < want.size(); ++i) {
        ASSERT_TRUE(ix.insert(i + 1, V{static_cast<float>(i), 1.0f}));
        const auto n = ix.node(i + 1);
        EXPECT_EQ(n->top_layer, want[i]) << i;
        EXPECT_EQ(n->layer_neighbors.size(), want[i] + 1);
        if (i == 0) {
            EXPECT_EQ(ix.entry_point(), 1u);  // first insert: entry point at its drawn level
            EXPECT_EQ(ix.max_level(), 1u);
        }
        top = std::max(top, want[i]);
        EXPECT_EQ(ix.max_level(), top);
    }
    EXPECT_EQ(ix.entry_point(), 2u);  // the first node drawn above the old maximum
    // With the default m the level stays within 5 and never above the cap.
    HnswIndex wide = HnswIndex::with_config(1, DistanceMetric::Euclidean, {}, 77);
    for (uint64_t i = 0; i < 3000; ++i) ASSERT_TRUE(wide.insert(i, V{static_cast<float>(i)}));
    for (const auto& n : wide.snapshot().nodes) EXPECT_LE(n.top_layer, 5u);
}

TEST(HnswIndex, InsertAndSearchRefuseBadInput) {
    HnswIndex ix = HnswIndex::with_config(4, DistanceMetric::Cosine, {}, 5);
    ASSERT_TRUE(ix.insert(1, V{1, 0, 0, 0}));
    const HnswSnapshot before = ix.snapshot();
    const uint64_t rng = ix.rng_state();
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    struct Case {
        V v;
        std::string insert_text, search_text;
    };
    const Case cases[] = {
        {{1, 2, 3}, "Vector dimension mismatch: expected 4 dimensions, got 3",
         "Vector dimension mismatch: expected 4 dimensions, got 3"},
        {{1, nan, 0, 0}, "Constraint violation: Vector components must be finite",
         "Constraint violation: Query vector components must be finite"},
        {{1, 0, -inf, 0}, "Constraint violation: Vector components must be finite",
         "Constraint violation: Query vector components must be finite"},
    };
    for (const auto& c : cases) {
        auto r = ix.insert(1, c.v);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message(), c.insert_text);
        auto s = ix.search(c.v, 3, DistanceMetric::Cosine);
        ASSERT_FALSE(s);
        EXPECT_EQ(s.error().message(), c.search_text);
    }
    EXPECT_EQ(ix.insert(2, V{1, 2, 3}).error().kind(), DbError::Kind::VectorDimensionMismatch);
    EXPECT_EQ(ix.snapshot(), before);
    EXPECT_EQ(ix.rng_state(), rng);
}

TEST(HnswIndex, EmptyAndDegenerateSearches) {
    HnswIndex ix = HnswIndex::with_config(2, DistanceMetric::Euclidean, {}, 3);
    EXPECT_TRUE(ix.search(V{0, 0}, 5, DistanceMetric::Euclidean)->empty());
    for (uint64_t i = 0; i < 20; ++i) ASSERT_TRUE(ix.insert(i, V{static_cast<float>(i), 0}));
    EXPECT_TRUE(ix.search(V{0, 0}, 0, DistanceMetric::Euclidean)->empty());
    const HnswIdSet none;
    EXPECT_TRUE(ix.search(V{0, 0}, 5, DistanceMetric::Euclidean, &none)->empty());
    for (uint64_t i = 0; i < 20; ++i) ix.tombstones().insert(i);
    EXPECT_TRUE(ix.search(V{0, 0}, 5, DistanceMetric::Euclidean)->empty());
}

TEST(HnswIndex, SearchLayerStopRule) {
    // Query at 0. A(10) lists B(5) and C(12); C lists D(0); B lists nothing.
    const HnswIndex ix = line_graph({{1, 10, {2, 3}}, {2, 5, {}}, {3, 12, {4}}, {4, 0, {}}}, 1);
    const V q{0};
    const uint64_t entry[] = {1};
    struct Case {
        uint64_t ef;
        std::vector<uint64_t> want;
    };
    // ef 1: after B the farther C cannot beat the bound, so D behind it stays unseen.
    // ef 3: C is kept, expanded, and D found; the farthest result is dropped.
    for (const Case& c : {Case{1, {2}}, Case{2, {2, 1}}, Case{3, {4, 2, 1}}, Case{9, {4, 2, 1, 3}}}) {
        const auto hits = ix.search_layer(q, entry, c.ef, 0, DistanceMetric::Euclidean);
        EXPECT_EQ(ids_of(hits), c.want) << c.ef;
        for (size_t i = 1; i < hits.size(); ++i) EXPECT_LE(hits[i - 1].second, hits[i].second);
    }
    // Entry ids naming no node are skipped; a layer above a node's top layer is not expanded.
    const uint64_t odd[] = {99, 3};
    EXPECT_EQ(ids_of(ix.search_layer(q, odd, 9, 0, DistanceMetric::Euclidean)), (std::vector<uint64_t>{4, 3}));
    EXPECT_EQ(ids_of(ix.search_layer(q, entry, 9, 1, DistanceMetric::Euclidean)), (std::vector<uint64_t>{1}));
    // The metric argument, not the index's own, measures the search.
    const auto dot = ix.search_layer(q, entry, 1, 0, DistanceMetric::DotProduct);
    ASSERT_EQ(dot.size(), 1u);
    EXPECT_EQ(dot[0].second, 0.0f);
}

TEST(HnswIndex, SelectNeighborsHeuristic) {
    HnswSnapshot s;
    s.dimensions = 2;
    s.metric = DistanceMetric::Euclidean;
    s.entry_point = 1;
    s.nodes = {{1, {1, 0}, 0, {{}}, std::nullopt},
               {2, {1.1f, 0.1f}, 0, {{}}, std::nullopt},
               {3, {0, -2}, 0, {{}}, std::nullopt}};
    const HnswIndex ix = *HnswIndex::from_snapshot(s);
    // Distances to a base at the origin: 1 -> 1, 2 -> ~1.105 (but only ~0.14 from 1), 3 -> 2.
    const std::vector<HnswIndex::Hit> cands{{1, 1.0f}, {2, 1.105f}, {3, 2.0f}};
    struct Case {
        uint64_t limit;
        std::vector<uint64_t> want;
    };
    for (const Case& c : {Case{1, {1}}, Case{2, {1, 3}}, Case{3, {1, 2, 3}}}) {
        EXPECT_EQ(ix.select_neighbors(cands, c.limit, std::nullopt), c.want) << c.limit;
    }
    // Unknown ids are dropped; the pending node's vector stands in for its id.
    const std::vector<HnswIndex::Hit> with_pending{{1, 1.0f}, {7, 1.5f}, {2, 1.105f}, {3, 2.0f}};
    const V pend{1.0f, 0.05f};  // near 1: set aside, then appended
    EXPECT_EQ(ix.select_neighbors(with_pending, 2, HnswIndex::Pending{9, pend}), (std::vector<uint64_t>{1, 3}));
    const std::vector<HnswIndex::Hit> p2{{1, 1.0f}, {9, 1.2f}, {3, 2.0f}};
    EXPECT_EQ(ix.select_neighbors(p2, 2, HnswIndex::Pending{9, pend}), (std::vector<uint64_t>{1, 3}));
    const V far_pend{-1.2f, 0.0f};  // on the other side: kept before 3
    EXPECT_EQ(ix.select_neighbors(p2, 2, HnswIndex::Pending{9, far_pend}), (std::vector<uint64_t>{1, 9}));
}

TEST(HnswIndex, FilteredSearchExactAndWidening) {
    HnswIndex ix = HnswIndex::with_config(2, DistanceMetric::Euclidean, cfg(4, 8, 16, 16), 11);
    for (uint64_t i = 0; i < 400; ++i) {
        ASSERT_TRUE(ix.insert(i, V{static_cast<float>(i % 20), static_cast<float>(i / 20)}));
    }
    const V q{0, 0};
    // 10 allowed ids, k = 5, ef_search 16: scanned exactly, tombstones skipped, ties by id.
    HnswIdSet allowed;
    for (uint64_t id : {399u, 1u, 20u, 21u, 41u, 2u, 40u, 300u, 0u, 5000u}) allowed.insert(id);
    ix.tombstones().insert(0);
    auto hits = ix.search(q, 5, DistanceMetric::Euclidean, &allowed);
    ASSERT_TRUE(hits);
    EXPECT_EQ(ids_of(*hits), (std::vector<uint64_t>{1, 20, 21, 2, 40}));
    EXPECT_FLOAT_EQ((*hits)[2].second, std::sqrt(2.0f));
    // A large allowed set (every 7th id) goes through the widened graph search and still
    // fills k, with only allowed, live ids in ascending distance.
    HnswIdSet sevens;
    for (uint64_t i = 0; i < 400; i += 7) sevens.insert(i);
    auto wide = ix.search(V{19, 19}, 10, DistanceMetric::Euclidean, &sevens);
    ASSERT_TRUE(wide);
    ASSERT_EQ(wide->size(), 10u);
    for (size_t i = 0; i < wide->size(); ++i) {
        EXPECT_TRUE(sevens.contains((*wide)[i].first));
        EXPECT_NE((*wide)[i].first, 0u);
        if (i > 0) {
            EXPECT_LE((*wide)[i - 1].second, (*wide)[i].second);
        }
    }
}

TEST(HnswIndex, RemoveReplaceAndEntryPoint) {
    HnswIndex ix = HnswIndex::with_config(2, DistanceMetric::Euclidean, cfg(2, 2, 8, 8), 1234567);
    for (uint64_t i = 1; i <= 8; ++i) ASSERT_TRUE(ix.insert(i, V{static_cast<float>(i), 0}));
    ASSERT_EQ(ix.entry_point(), 2u);  // levels 1 2 0 2 0 1 0 1
    ix.tombstones().insert(2);
    EXPECT_TRUE(hnsw_remove_node(ix, 2));
    EXPECT_FALSE(hnsw_remove_node(ix, 2));
    EXPECT_FALSE(ix.tombstones().contains(2));
    EXPECT_EQ(ix.entry_point(), 4u);  // the other node of level 2
    EXPECT_EQ(ix.max_level(), 2u);
    for (const auto& n : ix.snapshot().nodes) {
        for (const auto& list : n.layer_neighbors) EXPECT_EQ(std::count(list.begin(), list.end(), 2u), 0);
    }
    // Re-inserting an id replaces its vector and clears its tombstone; old links go first.
    ix.tombstones().insert(5);
    ASSERT_TRUE(ix.insert(5, V{100, 0}));
    EXPECT_FALSE(ix.tombstones().contains(5));
    EXPECT_EQ(ix.node(5)->vector, (V{100, 0}));
    EXPECT_EQ(ix.size(), 7u);
    auto near = ix.search(V{100, 0}, 1, DistanceMetric::Euclidean);
    EXPECT_EQ(ids_of(*near), (std::vector<uint64_t>{5}));
    for (uint64_t id : {1u, 3u, 4u, 5u, 6u, 7u, 8u}) EXPECT_TRUE(hnsw_remove_node(ix, id));
    EXPECT_TRUE(ix.empty());
    EXPECT_FALSE(ix.entry_point());
    EXPECT_EQ(ix.max_level(), 0u);
    ASSERT_TRUE(ix.insert(42, V{1, 1}));
    EXPECT_EQ(ix.entry_point(), 42u);
}

TEST(HnswIndex, TombstonesAndRebuild) {
    HnswIndex ix = HnswIndex::with_config(3, DistanceMetric::Cosine, cfg(1, 40, 1, 0, true), 21);
    std::mt19937 rng(3);
    std::normal_distribution<float> nd;
    for (uint64_t i = 0; i < 200; ++i) ASSERT_TRUE(ix.insert(i * 3, V{nd(rng), nd(rng), nd(rng)}));
    for (uint64_t i = 0; i < 200; i += 4) ix.tombstones().insert(i * 3);
    ix.tombstones().insert(7);  // names no node; still counted as dropped
    auto found = ix.search(V{1, 0, 0}, 20, DistanceMetric::Cosine);
    for (const auto& [id, d] : *found) EXPECT_FALSE(ix.tombstones().contains(id));
    const uint64_t rng_before = ix.rng_state();
    auto dropped = ix.rebuild();
    ASSERT_TRUE(dropped);
    EXPECT_EQ(*dropped, 51u);
    EXPECT_TRUE(ix.tombstones().empty());
    EXPECT_EQ(ix.size(), 150u);
    EXPECT_FALSE(ix.contains(0));
    EXPECT_TRUE(ix.contains(3));
    EXPECT_EQ(ix.config(), cfg(2, 40, 2, 1, true));  // the effective values
    EXPECT_NE(ix.rng_state(), rng_before);           // carried on and advanced by 150 draws
    EXPECT_TRUE(ix.node(3)->quantized.has_value());
}

// A snapshot restored both ways, from itself and from its compact stored form: the two
// must take or refuse it alike, with the same text, and give the same index.
DbResult<HnswIndex> restore_both(const HnswSnapshot& s) {
    auto direct = HnswIndex::from_snapshot(s);
    auto bytes = encode_vector_snapshot_binary({"docs", s, 7u});
    if (!bytes) return direct;  // non-finite values have no compact form
    VectorSnapshotRecord rec;
    auto compact = HnswIndex::from_compact(*bytes, rec);
    EXPECT_EQ(rec.table_name, "docs");
    EXPECT_EQ(rec.table_fingerprint, 7u);
    EXPECT_EQ(compact.has_value(), direct.has_value());
    if (direct && compact) {
        HnswSnapshot a = direct->snapshot(), b = compact->snapshot();
        sort_snapshot(a);
        sort_snapshot(b);
        EXPECT_EQ(a, b);
        EXPECT_EQ(compact->rng_state(), direct->rng_state());
        EXPECT_EQ(compact->effective_m(), direct->effective_m());
        EXPECT_EQ(compact->effective_ef_search(), direct->effective_ef_search());
    } else if (!direct && !compact) {
        EXPECT_EQ(compact.error().message(), direct.error().message());
    }
    return direct;
}

TEST(HnswIndex, SnapshotRoundTripAndRepeatableRestore) {
    HnswIndex ix = HnswIndex::with_config(8, DistanceMetric::DotProduct, cfg(4, 8, 20, 10, true), 99);
    std::mt19937 rng(5);
    std::uniform_real_distribution<float> ud(-1, 1);
    auto rand_vec = [&] {
        V v(8);
        for (auto& x : v) x = ud(rng);
        return v;
    };
    for (uint64_t i = 0; i < 300; ++i) ASSERT_TRUE(ix.insert(i, rand_vec()));
    ix.tombstones().insert(17);
    HnswSnapshot snap = ix.snapshot();
    // Written from the node store, the compact form is the snapshot's own (its second
    // version, the vectors left to the rows), byte for byte.
    EXPECT_EQ(*ix.compact("docs", 7u), *encode_vector_snapshot_binary({"docs", snap, 7u}, true));
    auto back = restore_both(snap);
    ASSERT_TRUE(back);
    HnswSnapshot again = back->snapshot();
    sort_snapshot(snap);
    sort_snapshot(again);
    EXPECT_EQ(again, snap);
    EXPECT_EQ(back->rng_state(), 0xDEADBEEFCAFEBABEull);
    const V q = rand_vec();
    const auto hits = *ix.search(q, 10, DistanceMetric::DotProduct);
    EXPECT_EQ(*back->search(q, 10, DistanceMetric::DotProduct), hits);
    for (const auto& [id, d] : hits) {  // measured on the SQ8 form
        EXPECT_EQ(d, vector_distance(q, *ix.node(id)->quantized, DistanceMetric::DotProduct));
    }
    // Two restores draw the same levels for the same inserts.
    auto a = *HnswIndex::from_snapshot(snap);
    auto b = *HnswIndex::from_snapshot(snap);
    for (uint64_t i = 1000; i < 1040; ++i) {
        const V v = rand_vec();
        ASSERT_TRUE(a.insert(i, v));
        ASSERT_TRUE(b.insert(i, v));
        EXPECT_EQ(a.node(i)->top_layer, b.node(i)->top_layer);
    }
}

TEST(HnswIndex, FromSnapshotRefusesOrRepairsDamage) {
    HnswSnapshot good;
    good.dimensions = 2;
    good.metric = DistanceMetric::Euclidean;
    good.entry_point = 1;
    good.nodes = {{1, {0, 0}, 1, {{2, 77}, {2}}, std::nullopt}, {2, {1, 0}, 1, {{1}, {1, 88}}, std::nullopt}};
    {
        auto ix = restore_both(good);
        ASSERT_TRUE(ix);
        EXPECT_EQ(ix->node(1)->layer_neighbors, (std::vector<std::vector<uint64_t>>{{2}, {2}}));
        EXPECT_EQ(ix->node(2)->layer_neighbors, (std::vector<std::vector<uint64_t>>{{1}, {1}}));
    }
    struct Refused {
        HnswSnapshot s;
        std::string text;
    };
    std::vector<Refused> refused;
    refused.push_back({good, "Vector dimension mismatch: expected 2 dimensions, got 3"});
    refused.back().s.nodes[1].vector = {1, 0, 0};
    refused.push_back({good, "Database corrupted: HNSW snapshot max_level 17 exceeds the level cap 16"});
    refused.back().s.max_level = 17;
    refused.push_back({good, "Database corrupted: HNSW snapshot node 2 top_layer 40 exceeds the level cap 16"});
    refused.back().s.nodes[1].top_layer = 40;
    refused.push_back({good, "Database corrupted: HNSW snapshot node 2 has 2 neighbour lists for top_layer 3"});
    refused.back().s.nodes[1].top_layer = 3;
    refused.push_back({good, "Constraint violation: Vector components must be finite"});
    refused.back().s.nodes[0].vector[1] = std::numeric_limits<float>::infinity();
    for (const auto& r : refused) {
        auto ix = restore_both(r.s);
        ASSERT_FALSE(ix) << r.text;
        EXPECT_EQ(ix.error().message(), r.text);
    }
    // No entry point, or one naming a missing node: a live node of the highest level is
    // chosen and the search answers.
    for (std::optional<uint64_t> entry : {std::optional<uint64_t>{}, std::optional<uint64_t>{55}}) {
        HnswSnapshot s = good;
        s.entry_point = entry;
        s.nodes[0].top_layer = 0;
        s.nodes[0].layer_neighbors = {{2}};
        s.tombstones = {2};
        s.nodes.push_back({3, {5, 5}, 1, {{1}, {}}, std::nullopt});
        auto ix = restore_both(s);
        ASSERT_TRUE(ix);
        EXPECT_EQ(ix->entry_point(), 3u);
        auto hits = ix->search(V{0, 0}, 2, DistanceMetric::Euclidean);
        ASSERT_TRUE(hits);
        EXPECT_EQ(ids_of(*hits), (std::vector<uint64_t>{1, 3}));
    }
    // A later node with the same id replaces the earlier one.
    HnswSnapshot dup = good;
    dup.nodes.push_back({1, {3, 4}, 0, {{}}, std::nullopt});
    auto ix = restore_both(dup);
    ASSERT_TRUE(ix);
    EXPECT_EQ(ix->size(), 2u);
    EXPECT_EQ(ix->node(1)->vector, (V{3, 4}));
}

// Insert, replace, remove and tombstone at random, then compare with brute force.
TEST(HnswIndex, RandomizedAgainstBruteForce) {
    constexpr size_t kDim = 32, kCount = 2000, kK = 10;
    std::mt19937_64 rng(20261215);
    std::normal_distribution<float> nd;
    auto rand_vec = [&] {
        V v(kDim);
        for (auto& x : v) x = nd(rng);
        return v;
    };
    for (DistanceMetric metric : {DistanceMetric::Cosine, DistanceMetric::Euclidean}) {
        HnswIndex ix = HnswIndex::with_config(kDim, metric, {}, 4242);
        std::map<uint64_t, V> truth;
        for (uint64_t i = 0; i < kCount; ++i) {
            V v = rand_vec();
            ASSERT_TRUE(ix.insert(i, v));
            truth[i] = std::move(v);
        }
        std::uniform_int_distribution<uint64_t> pick(0, kCount - 1);
        for (int r = 0; r < 150; ++r) {
            const uint64_t id = pick(rng);
            if (r % 3 == 0) {
                V v = rand_vec();
                ASSERT_TRUE(ix.insert(id, v));
                truth[id] = std::move(v);
            } else {
                EXPECT_EQ(hnsw_remove_node(ix, id), truth.erase(id) == 1);
            }
        }
        std::set<uint64_t> dead;
        for (int r = 0; r < 60; ++r) {
            const uint64_t id = pick(rng);
            if (truth.contains(id)) {
                ix.tombstones().insert(id);
                dead.insert(id);
            }
        }
        ASSERT_EQ(ix.size(), truth.size());
        // Graph invariants: lists bounded, no self links, every id present.
        for (const auto& n : ix.snapshot().nodes) {
            for (size_t l = 0; l < n.layer_neighbors.size(); ++l) {
                EXPECT_LE(n.layer_neighbors[l].size(), l == 0 ? 32u : 16u);
                for (uint64_t nb : n.layer_neighbors[l]) {
                    EXPECT_NE(nb, n.id);
                    EXPECT_TRUE(truth.contains(nb));
                }
            }
        }
        size_t overlap = 0, total = 0;
        for (int qi = 0; qi < 100; ++qi) {
            const V q = rand_vec();
            std::vector<std::pair<float, uint64_t>> exact;
            for (const auto& [id, v] : truth) {
                if (!dead.contains(id)) exact.emplace_back(vector_distance(q, v, metric), id);
            }
            std::sort(exact.begin(), exact.end());
            auto hits = ix.search(q, kK, metric);
            ASSERT_TRUE(hits);
            ASSERT_EQ(hits->size(), kK);
            std::set<uint64_t> want;
            for (size_t i = 0; i < kK; ++i) want.insert(exact[i].second);
            for (size_t i = 0; i < hits->size(); ++i) {
                const auto& [id, d] = (*hits)[i];
                ASSERT_TRUE(truth.contains(id));
                EXPECT_FALSE(dead.contains(id));
                EXPECT_EQ(d, vector_distance(q, truth[id], metric));
                if (i > 0) {
                    EXPECT_LE((*hits)[i - 1].second, d);
                }
                overlap += want.count(id);
            }
            total += kK;
        }
        const double recall = static_cast<double>(overlap) / static_cast<double>(total);
        EXPECT_GE(recall, 0.95) << "metric " << distance_metric_name(metric);
    }
}

}  // namespace
}  // namespace pelmora

namespace pelmora {
namespace {

// FNV-1a over a whole built graph (nodes by id: id, top layer, every list) and the answers
// of a few searches (ids and distance bits): any change to which distances are summed, in
// which order, or which neighbours are kept shows here.
uint64_t graph_digest(HnswIndex& ix, const std::vector<V>& queries, DistanceMetric metric) {
    uint64_t h = 1469598103934665603ull;
    auto mix = [&h](uint64_t v) {
        for (int b = 0; b < 8; ++b) {
            h ^= (v >> (8 * b)) & 0xFF;
            h *= 1099511628211ull;
        }
    };
    HnswSnapshot s = ix.snapshot();
    sort_snapshot(s);
    mix(s.entry_point.value_or(~0ull));
    mix(s.max_level);
    for (const auto& n : s.nodes) {
        mix(n.id);
        mix(n.top_layer);
        for (const auto& layer : n.layer_neighbors) {
            mix(layer.size());
            for (uint64_t id : layer) mix(id);
        }
    }
    for (const V& q : queries) {
        const auto hits = ix.search(q, 10, metric);
        for (const auto& [id, d] : *hits) {
            mix(id);
            mix(std::bit_cast<uint32_t>(d));
        }
    }
    return h;
}

struct GoldenCase {
    DistanceMetric metric;
    size_t dim;
    bool sq8;
    uint64_t digest;
};

// Digests of graphs built one distance at a time, as the insert and search rules read.
const GoldenCase kGoldenGraphs[] = {
    {DistanceMetric::Cosine, 37, false, 0xd161babeefd6c3c2ull},
    {DistanceMetric::Cosine, 64, false, 0x141d9ff7064b9cc1ull},
    {DistanceMetric::Cosine, 37, true, 0x04e55d122c779a25ull},
    {DistanceMetric::Euclidean, 37, false, 0x5268ad33a7880778ull},
    {DistanceMetric::DotProduct, 21, false, 0x58f8aa6abbf8f568ull},
};

uint64_t build_golden(const GoldenCase& c) {
    std::mt19937 rng(static_cast<uint32_t>(c.dim * 31 + static_cast<int>(c.metric)));
    std::normal_distribution<float> nd;
    auto rand_vec = [&] {
        V v(c.dim);
        for (auto& x : v) x = nd(rng);
        return v;
    };
    HnswIndex ix = HnswIndex::with_config(c.dim, c.metric, cfg(8, 16, 32, 16, c.sq8), 777);
    for (uint64_t i = 1; i <= 600; ++i) EXPECT_TRUE(ix.insert(i, rand_vec()));
    for (uint64_t i = 5; i <= 600; i += 97) EXPECT_TRUE(ix.insert(i, rand_vec()));  // replacements
    std::vector<V> queries;
    for (int q = 0; q < 20; ++q) queries.push_back(rand_vec());
    return graph_digest(ix, queries, c.metric);
}

// Removals in between, and inserts after a restore (which knows no neighbour distances):
// the same graph as the rules give one distance at a time.
uint64_t build_golden_with_removals(DistanceMetric metric) {
    std::mt19937 rng(4242);
    std::normal_distribution<float> nd;
    auto rand_vec = [&] {
        V v(24);
        for (auto& x : v) x = nd(rng);
        return v;
    };
    HnswIndex ix = HnswIndex::with_config(24, metric, cfg(6, 12, 24, 16), 31);
    for (uint64_t i = 1; i <= 400; ++i) EXPECT_TRUE(ix.insert(i, rand_vec()));
    for (uint64_t i = 3; i <= 400; i += 7) EXPECT_TRUE(hnsw_remove_node(ix, i));
    for (uint64_t i = 401; i <= 500; ++i) EXPECT_TRUE(ix.insert(i, rand_vec()));
    auto restored = HnswIndex::from_snapshot(ix.snapshot());
    EXPECT_TRUE(restored);
    for (uint64_t i = 501; i <= 600; ++i) EXPECT_TRUE(restored->insert(i, rand_vec()));
    for (uint64_t i = 5; i <= 600; i += 11) (void)hnsw_remove_node(*restored, i);
    for (uint64_t i = 601; i <= 650; ++i) EXPECT_TRUE(restored->insert(i, rand_vec()));
    std::vector<V> queries;
    for (int q = 0; q < 20; ++q) queries.push_back(rand_vec());
    return graph_digest(*restored, queries, metric);
}

// Vectors drawn from a few directions and scaled by small whole factors, so most
// distances tie exactly (cosine 0 along one direction, equal pairs in every metric): the
// order of equal distances decides which neighbours are kept. Replacements, removals and a
// restore in between.
uint64_t build_golden_tied(DistanceMetric metric) {
    std::mt19937 rng(99);
    std::vector<V> bases;
    for (int b = 0; b < 9; ++b) {
        V v(20);
        for (auto& x : v) x = static_cast<float>(static_cast<int>(rng() % 5) - 2);
        v[static_cast<size_t>(b)] = 3;
        bases.push_back(v);
    }
    auto tied_vec = [&] {
        V v = bases[rng() % bases.size()];
        const float scale = static_cast<float>(1 + rng() % 3);
        for (auto& x : v) x *= scale;
        return v;
    };
    HnswIndex ix = HnswIndex::with_config(20, metric, cfg(4, 8, 16, 16), 5);
    for (uint64_t i = 1; i <= 400; ++i) EXPECT_TRUE(ix.insert(i, tied_vec()));
    for (uint64_t i = 7; i <= 400; i += 13) EXPECT_TRUE(ix.insert(i, tied_vec()));
    for (uint64_t i = 2; i <= 400; i += 17) EXPECT_TRUE(hnsw_remove_node(ix, i));
    for (uint64_t i = 401; i <= 450; ++i) EXPECT_TRUE(ix.insert(i, tied_vec()));
    auto restored = HnswIndex::from_snapshot(ix.snapshot());
    EXPECT_TRUE(restored);
    for (uint64_t i = 451; i <= 550; ++i) EXPECT_TRUE(restored->insert(i, tied_vec()));
    std::vector<V> queries;
    for (int q = 0; q < 20; ++q) queries.push_back(tied_vec());
    return graph_digest(*restored, queries, metric);
}

// Batched distances and every kernel route build the very same graphs.
TEST(HnswIndex, BuiltGraphsMatchTheOneAtATimeRules) {
    for (DistanceRoute route : available_distance_routes()) {
        ASSERT_TRUE(select_distance_route(route));
        for (const GoldenCase& c : kGoldenGraphs) {
            EXPECT_EQ(build_golden(c), c.digest) << distance_kernels(route).name << " metric "
                                                 << static_cast<int>(c.metric) << " dim " << c.dim << " sq8 " << c.sq8;
        }
        EXPECT_EQ(build_golden_with_removals(DistanceMetric::Cosine), 0xb0c9d480fc6a88aaull) << distance_kernels(route).name;
        EXPECT_EQ(build_golden_with_removals(DistanceMetric::Euclidean), 0x7c2efaa5fa236d99ull) << distance_kernels(route).name;
        for (const auto& [metric, digest] : {std::pair{DistanceMetric::Cosine, 0xe2073da8efc58f43ull},
                                             std::pair{DistanceMetric::Euclidean, 0x5cc721a63419f2d8ull},
                                             std::pair{DistanceMetric::DotProduct, 0x11270e0d42d86762ull}})
            EXPECT_EQ(build_golden_tied(metric), digest) << distance_kernels(route).name << " metric "
                                                         << static_cast<int>(metric);
    }
    select_distance_route(available_distance_routes().back());
}

}  // namespace
}  // namespace pelmora
