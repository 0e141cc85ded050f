/*
 * Checks the map of vector indexes by table name, and how its indexes are saved to the catalog's
 * store and restored from it. The fixture holds one table of 40 unit vectors in memory; tests
 * build an index from those rows, save it, alter the record or the rows, and restore into a new
 * map. A non-default setting in the saved index shows which path was taken: it survives a restore
 * and is lost in a rebuild. Rows and index are changed separately here, so a test has to keep them
 * in step itself.
 */
#include "pelmora/vector/hnsw_index_map.h"

#include <algorithm>
#include <cmath>
#include <functional>

#include <gtest/gtest.h>

#include "../catalog/memory_catalog_storage.h"
#include "pelmora/catalog/vector_snapshot_binary.h"
#include "pelmora/pager/stable_hash.h"

namespace pelmora {
namespace {

// The real index behind the catalog's snapshot save and restore.
class HnswIndexMapStore : public ::testing::Test {
protected:
    void SetUp() override {
        cat = *Catalog::load(store);
        root = *store.create_tree();
        TableDef t;
        t.name = "Docs";
        t.root_page = root;
        ColumnDef id;
        id.name = "id";
        id.primary_key = true;
        ColumnDef v;
        v.name = "emb";
        v.data_type = DataType::vector(2);
        t.columns = {id, v};
        ASSERT_TRUE(cat.create_table(store, t));
        for (uint64_t k = 1; k <= 40; ++k) {
            // Row k points at angle 0.15k. The last angle is 6.0, short of a full turn, so no two
            // rows share a direction.
            const float a = static_cast<float>(k) * 0.15f;
            put_row(k, Value::vector({std::cos(a), std::sin(a)}));
        }
    }
    // Writes the stored row directly and leaves any index alone. An existing key is overwritten.
    void put_row(uint64_t key, Value vec) {
        store.trees[root][key] = *store.encode_record({Value::integer(static_cast<int64_t>(key)), std::move(vec)});
    }
    // The order of nodes and tombstones in a snapshot carries no meaning, so both are sorted
    // before comparing. Neighbour lists keep their order and must match as they are.
    static HnswSnapshot sorted(HnswSnapshot s) {
        std::sort(s.nodes.begin(), s.nodes.end(), [](const HnswNode& a, const HnswNode& b) { return a.id < b.id; });
        std::sort(s.tombstones.begin(), s.tombstones.end());
        return s;
    }
    MemoryCatalogStorage store;
    Catalog cat;
    uint32_t root = 0;
};

TEST_F(HnswIndexMapStore, RebuildSaveAndRestore) {
    HnswIndexMap map;
    ASSERT_TRUE(restore_vector_snapshots(cat, store, map));  // nothing saved yet: built from rows
    // The table was created as "Docs"; the map knows it by its lower-case name.
    HnswIndex* docs = map.find("docs");
    ASSERT_NE(docs, nullptr);
    EXPECT_EQ(docs->size(), 40u);
    EXPECT_EQ(docs->metric(), DistanceMetric::Cosine);
    EXPECT_EQ(docs->config(), HnswConfig{});
    const std::vector<float> q{std::cos(1.5f), std::sin(1.5f)};
    auto hits = docs->search(q, 3, DistanceMetric::Cosine);
    ASSERT_TRUE(hits);
    ASSERT_EQ(hits->size(), 3u);
    // The query angle 1.5 is 10 * 0.15, so row 10 matches exactly.
    EXPECT_EQ((*hits)[0].first, 10u);

    // The tombstone must survive the save: row 10 is still stored, yet after the restore the best
    // hit is the former second one.
    docs->tombstones().insert(10);
    ASSERT_TRUE(save_vector_snapshot(cat, store, map));
    HnswIndexMap back;
    ASSERT_TRUE(restore_vector_snapshots(cat, store, back));
    ASSERT_NE(back.find("docs"), nullptr);
    EXPECT_EQ(sorted(back.find("docs")->snapshot()), sorted(docs->snapshot()));  // restored, not rebuilt
    EXPECT_EQ(*back.find("docs")->search(q, 1, DistanceMetric::Cosine), (std::vector<HnswIndex::Hit>{
                                                                             (*hits)[1]}));
    EXPECT_EQ(back.snapshots().size(), 1u);
    EXPECT_EQ(back.snapshots()[0].first, "docs");
}

// Saving writes the record that leaves each vector to its row; it restores the very index
// the first record (an older file's, written here by its kept encoder) restores: the same
// nodes, lists and vectors, and the same hits with the same distances. A record whose
// nodes the rows do not all feed is not used: the table is rebuilt (default config).
TEST_F(HnswIndexMapStore, RecordWithoutVectorsRestoresWhatTheFirstRecordDid) {
    HnswIndexMap map;
    ASSERT_TRUE(restore_vector_snapshots(cat, store, map));
    // A configuration a rebuild would not give, so a restore shows itself.
    HnswSnapshot custom = map.find("docs")->snapshot();
    custom.config.m = 5;
    ASSERT_TRUE(map.restore("docs", custom));
    // The saved record takes its vectors from the rows, so each change to the index is paired with
    // the same change to the stored row.
    ASSERT_TRUE(map.insert("docs", 41, std::vector<float>{0.3f, -0.9f}));
    put_row(41, Value::vector({0.3f, -0.9f}));
    ASSERT_TRUE(map.insert("docs", 7, std::vector<float>{-0.8f, 0.1f}));  // an updated row
    put_row(7, Value::vector({-0.8f, 0.1f}));
    map.remove("docs", 12);
    store.trees[root].erase(12);
    ASSERT_TRUE(save_vector_snapshot(cat, store, map));
    const uint32_t snap_root = cat.get_table(kVectorSnapshotsTable)->root_page;
    // A reference into the store, keyed by the hash of the lower-case name: assigning to it below
    // replaces the saved record.
    std::string& row = store.trees[snap_root][stable_hash_str("docs")];
    ASSERT_TRUE(is_row_vectors_snapshot(row));
    const HnswIndex& live = *map.find("docs");
    const uint32_t fp = *table_fingerprint(cat, store, "docs");
    const std::string first(std::string_view(*encode_vector_snapshot_binary({"docs", live.snapshot(), fp})));
    // The new record is shorter by 4 bytes and two 4-byte components per node. With 40 nodes (40
    // rows, one added, one removed) that makes 480 bytes.
    EXPECT_EQ(row.size() + live.size() * (4 + 2 * 4), first.size());

    std::vector<std::vector<float>> queries;
    // 24 directions from 0 to 6.21 sweep almost the full circle, so the searches start from many
    // sides of the graph.
    for (int i = 0; i < 24; ++i) queries.push_back({std::cos(0.27f * i), std::sin(0.27f * i)});
    auto answers = [&](const HnswIndexMap& m) {
        std::vector<std::vector<VectorHit>> out;
        for (const auto& q : queries) out.push_back(*m.search("docs", q, 6, nullptr));
        return out;
    };
    const auto want = answers(map);
    // Copied because the loop writes through row, which would otherwise change the text it still
    // has to store.
    const std::string second = row;
    for (const std::string& stored : {second, first}) {
        row = stored;
        HnswIndexMap back;
        ASSERT_TRUE(restore_vector_snapshots(cat, store, back));
        ASSERT_NE(back.find("docs"), nullptr);
        EXPECT_EQ(back.find("docs")->config().m, 5u);
        EXPECT_EQ(sorted(back.find("docs")->snapshot()), sorted(live.snapshot()));
        EXPECT_EQ(answers(back), want);
        // A restored index equals its record, so it does not count as changed; a rebuilt one does,
        // as the damage cases below show.
        EXPECT_FALSE(back.any_changed());
    }

    // Rows that cannot feed every node, each behind a fingerprint that matches.
    struct Damage {
        const char* what;
        std::function<void()> change;
        size_t nodes_after;
    };
    const Damage damages[] = {
        {"a node's row is gone", [&] { store.trees[root].erase(3); }, 39},
        {"a node's row holds no vector", [&] { put_row(3, Value::null()); }, 39},
        {"a node's row holds another length", [&] { put_row(3, Value::vector({1.0f, 0.0f, 0.0f})); }, 39},
    };
    for (const Damage& d : damages) {
        // The rows are put back after each case, before the checks and the continue, so that
        // damages do not add up.
        const auto rows = store.trees[root];
        d.change();
        // The fingerprint is taken after the damage and therefore matches. What refuses the record
        // is then the node that finds no fitting vector in its row.
        row = std::string(std::string_view(*live.compact("docs", *table_fingerprint(cat, store, "docs"))));
        HnswIndexMap back;
        auto restored = restore_vector_snapshots(cat, store, back);
        store.trees[root] = rows;
        if (std::string_view(d.what).ends_with("length")) {
            // The rebuild from the rows refuses the row as any rebuild does.
            EXPECT_FALSE(restored) << d.what;
            continue;
        }
        ASSERT_TRUE(restored) << d.what << ": " << restored.error().message();
        ASSERT_NE(back.find("docs"), nullptr) << d.what;
        // 16 is the default and not the saved 5, so the index was rebuilt; one of the 40 rows
        // gives no vector, which leaves 39.
        EXPECT_EQ(back.find("docs")->config().m, 16u) << d.what;
        EXPECT_EQ(back.find("docs")->size(), d.nodes_after) << d.what;
        EXPECT_TRUE(back.any_changed()) << d.what;
    }
}

TEST(HnswIndexMap, StatementPaths) {
    HnswIndexMap map;
    map.create("t", 2);
    EXPECT_TRUE(map.contains("t"));
    ASSERT_TRUE(map.insert("t", 1, std::vector<float>{1, 0}));
    ASSERT_TRUE(map.insert("t", 2, std::vector<float>{0, 1}));
    ASSERT_TRUE(map.insert("nope", 3, std::vector<float>{1, 1}));  // no index: nothing happens
    EXPECT_EQ(map.insert("t", 3, std::vector<float>{1}).error().message(),
              "Vector dimension mismatch: expected 2 dimensions, got 1");
    // Asking for 5 returns the 2 stored vectors, which also shows that the refused insert left
    // nothing behind.
    auto hits = map.search("t", std::vector<float>{0.9f, 0.1f}, 5, nullptr);
    ASSERT_TRUE(hits);
    ASSERT_EQ(hits->size(), 2u);
    EXPECT_EQ((*hits)[0].id, 1u);
    // Searching a table without an index succeeds with no hits; it is not an error.
    EXPECT_TRUE(map.search("nope", std::vector<float>{1, 0}, 5, nullptr)->empty());
    map.rename("t", "u");
    EXPECT_FALSE(map.contains("t"));
    map.remove("u", 1);
    EXPECT_EQ(map.find("u")->size(), 1u);
    // Vector 2 is the only one left, so rebuilding without tombstoned entries empties the index.
    // The index itself stays in the map until erase.
    map.find("u")->tombstones().insert(2);
    ASSERT_TRUE(map.rebuild_tombstoned());
    EXPECT_TRUE(map.find("u")->empty());
    map.erase("u");
    EXPECT_TRUE(map.empty());
}

TEST_F(HnswIndexMapStore, DamagedSnapshotIsRebuiltFromRows) {
    HnswIndexMap map;
    ASSERT_TRUE(restore_vector_snapshots(cat, store, map));
    ASSERT_TRUE(save_vector_snapshot(cat, store, map));
    const uint32_t snap_root = cat.get_table(kVectorSnapshotsTable)->root_page;
    const uint32_t fp = *table_fingerprint(cat, store, "docs");
    // Stores a snapshot under the fingerprint of the unchanged rows, so that a refusal can come
    // from the snapshot's content alone.
    auto write = [&](const HnswSnapshot& s) {
        store.trees[snap_root][stable_hash_str("docs")] = *serialize_vector_snapshot_record({"docs", s, fp});
    };

    // A level above the cap: refused, so the index comes from the rows (default config).
    HnswSnapshot high = map.find("docs")->snapshot();
    high.config.m = 5;
    high.nodes[0].top_layer = 17;
    // Layers 0 to 17 need 18 lists. With the lists matching the level, the level itself is the one
    // thing to refuse.
    high.nodes[0].layer_neighbors.resize(18);
    write(high);
    HnswIndexMap a;
    ASSERT_TRUE(restore_vector_snapshots(cat, store, a));
    ASSERT_NE(a.find("docs"), nullptr);
    EXPECT_EQ(a.find("docs")->config().m, 16u);
    EXPECT_EQ(a.find("docs")->size(), 40u);

    // Dangling neighbour ids and a missing entry point are mended in place.
    HnswSnapshot loose = map.find("docs")->snapshot();
    loose.config.m = 5;
    // The ids run from 1 to 40, so neither 999 nor 777 names a node.
    loose.entry_point = 999;
    loose.nodes[0].layer_neighbors[0].push_back(777);
    write(loose);
    HnswIndexMap b;
    ASSERT_TRUE(restore_vector_snapshots(cat, store, b));
    const HnswIndex* ix = b.find("docs");
    ASSERT_NE(ix, nullptr);
    // The saved setting is still there, so the record was mended and used, not replaced by a
    // rebuild.
    EXPECT_EQ(ix->config().m, 5u);
    ASSERT_TRUE(ix->entry_point());
    EXPECT_TRUE(ix->contains(*ix->entry_point()));
    const auto n = ix->node(loose.nodes[0].id);
    EXPECT_EQ(std::count(n->layer_neighbors[0].begin(), n->layer_neighbors[0].end(), 777u), 0);
    auto hits = ix->search(std::vector<float>{1.0f, 0.0f}, 5, DistanceMetric::Cosine);
    ASSERT_TRUE(hits);
    EXPECT_EQ(hits->size(), 5u);
}

}  // namespace
}  // namespace pelmora
