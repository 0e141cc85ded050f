/*
 * Stores vector index snapshots in their JSON and compact binary forms, reads them back, and runs
 * the save and restore path against an in-memory store. Save takes snapshots from an index map and
 * writes them as rows of a snapshot table, keyed by a hash of the table name and stamped with a
 * fingerprint of the table's rows. Restore compares that fingerprint with the rows as they are
 * now, and either hands the snapshot to the map or has the map rebuild from the rows. The fake map
 * shows which of the two happened, so the store tests first write rows, then save, then change
 * something, then restore.
 */
#include "pelmora/catalog/vector_snapshot.h"

#include <cstring>

#include <map>

#include <gtest/gtest.h>

#include "memory_catalog_storage.h"
#include "pelmora/catalog/vector_snapshot_binary.h"
#include "pelmora/crypto/crc32.h"
#include "pelmora/pager/stable_hash.h"

namespace pelmora {
namespace {

// Test double of the engine's vector index map: keeps snapshots, records rebuilds.
struct FakeIndexMap : VectorIndexMap {
    // What the map holds at the moment, whether it came from put, restore, rebuild or create.
    std::map<std::string, HnswSnapshot> live;
    // The vectors handed to rebuild, by key. An entry here tells a test that restore fell back to
    // the rows instead of using a stored snapshot.
    std::map<std::string, std::vector<std::pair<uint64_t, std::vector<float>>>> rebuilt;
    // A snapshot put in as if the index had changed, so the next save writes it.
    void put(const std::string& key, HnswSnapshot s) {
        live[key] = std::move(s);
        note_change(key);
    }
    bool empty() const override { return live.empty(); }
    std::vector<std::pair<std::string, HnswSnapshot>> snapshots() const override {
        return {live.begin(), live.end()};
    }
    // Restore must reach this before it fills the map: a test below restores twice into one map
    // and expects the entries of the earlier rebuild to be gone, and no other method empties
    // rebuilt.
    void clear() override {
        live.clear();
        rebuilt.clear();
        mark_saved();
    }
    // Accepts whatever it is given, so when a malformed snapshot ends in a rebuild, the check was
    // made by the restore code and not by this map. No change is noted, since the index now equals
    // what is stored.
    bool restore(std::string key, HnswSnapshot s) override {
        live[key] = std::move(s);
        return true;
    }
    // Turns the vectors into unlinked nodes on layer 0 under a default config. That leaves m at
    // 16, which is how tests tell a rebuilt index from a saved one whose m was set to 8.
    // Dimensions are not checked against the vectors here.
    DbResult<void> rebuild(std::string key, uint64_t dims,
                           std::vector<std::pair<uint64_t, std::vector<float>>> vectors) override {
        HnswSnapshot s;
        s.dimensions = dims;
        for (auto& [id, v] : vectors) s.nodes.push_back({id, v, 0, {{}}, std::nullopt});
        live[key] = s;
        note_change(key);
        // The move comes last because the loop above still copies from vectors.
        rebuilt[key] = std::move(vectors);
        return {};
    }
    // A std::map with the default comparison has no lookup by string_view, hence the temporary
    // string.
    bool contains(std::string_view key) const override { return live.contains(std::string(key)); }
    void create(std::string key, uint64_t dims) override {
        live[key].dimensions = dims;
        note_change(key);
    }
    void erase(std::string_view key) override { live.erase(std::string(key)); }
    // The tests read only live and rebuilt, so rename, the row-level changes and search can do
    // nothing.
    void rename(std::string_view, std::string) override {}
    DbResult<void> insert(std::string_view, uint64_t, std::vector<float>) override { return {}; }
    void remove(std::string_view, uint64_t) override {}
    DbResult<std::vector<VectorHit>> search(std::string_view, std::span<const float>, uint64_t,
                                            const std::vector<uint64_t>*) const override {
        return std::vector<VectorHit>{};
    }
    DbResult<void> rebuild_tombstoned() override { return {}; }
};

// Two unit vectors (0.36 + 0.64 = 1 for the second) that link to each other on layer 0. Tests copy
// this and alter one field to get a snapshot that differs in a known way.
HnswSnapshot two_nodes() {
    HnswSnapshot s;
    s.dimensions = 2;
    s.entry_point = 1;
    s.nodes = {{1, {1.0f, 0.0f}, 0, {{2}}, std::nullopt}, {2, {0.6f, 0.8f}, 0, {{1}}, std::nullopt}};
    return s;
}

TEST(VectorSnapshotJson, ExamplesAndReaderRules) {
    const std::string text =
        R"({"table_name":"docs","snapshot":{"dimensions":2,"metric":"Cosine","config":{"m":16,"m0":32,"ef_construction":64,"ef_search":32,"quantize_sq8":false},"entry_point":1,"max_level":0,"nodes":[{"id":1,"vector":[1.0,0.0],"top_layer":0,"layer_neighbors":[[2]],"quantized":null},{"id":2,"vector":[0.6,0.8],"top_layer":0,"layer_neighbors":[[1]],"quantized":null}],"tombstones":[]},"table_fingerprint":1617753852})";
    // The comparison is byte for byte, so key order, 1.0 instead of 1 for a float, and null for an
    // absent quantized vector are all part of the stored format.
    EXPECT_EQ(*serialize_vector_snapshot_record({"docs", two_nodes(), 1617753852u}), text);
    // Whitespace after the record is accepted; any other trailing text is refused, as the "x" case
    // below shows.
    auto back = deserialize_vector_snapshot_record(text + " \n");
    ASSERT_TRUE(back) << back.error().message();
    EXPECT_EQ(back->snapshot, two_nodes());

    HnswSnapshot q;
    q.dimensions = 3;
    q.config.quantize_sq8 = true;
    q.metric = DistanceMetric::DotProduct;
    // The step is the value range over 255: (2.0 - -1.0) / 255 = 0.011764706. Code 0 stands for
    // -1.0, 255 for 2.0, and 128 for -1.0 + 128 * step, about 0.506, the nearest code to 0.5. A
    // top layer of 1 goes with two neighbour lists.
    q.nodes = {{7, {0.5f, -1.0f, 2.0f}, 1, {{3, 9}, {3}}, QuantizedVector8{{128, 0, 255}, -1.0f, 2.0f, 0.011764706f}}};
    auto qtext = *serialize_vector_snapshot_record({"t", q, 0u});
    EXPECT_NE(qtext.find(R"({"id":7,"vector":[0.5,-1.0,2.0],"top_layer":1,"layer_neighbors":[[3,9],[3]],"quantized":{"quantized":[128,0,255],"min_val":-1.0,"max_val":2.0,"step":0.011764706}})"),
              std::string::npos);
    EXPECT_EQ(deserialize_vector_snapshot_record(qtext)->snapshot, q);

    EXPECT_FALSE(deserialize_vector_snapshot_record(text + "x"));
    std::string two = text;
    // The 14 replaced characters are the quoted key, the colon and the digit. An integer field
    // written as 2.0 must be refused even though its value is whole.
    two.replace(two.find("\"dimensions\":2"), 14, "\"dimensions\":2.0");
    EXPECT_FALSE(deserialize_vector_snapshot_record(two));
    // The reader also takes a struct as an array in field order and an enum as an object with one
    // null member. Both entry_point and the fingerprint are left out here, so a missing optional
    // field has to read as empty and not as an error.
    auto no_fp = deserialize_vector_snapshot_record(R"(["docs",{"dimensions":0,"metric":{"Euclidean":null},"config":[1,2,3,4,true],"max_level":0,"nodes":[],"tombstones":[]}])");
    ASSERT_TRUE(no_fp) << no_fp.error().message();
    EXPECT_FALSE(no_fp->table_fingerprint);
    EXPECT_EQ(no_fp->snapshot.metric, DistanceMetric::Euclidean);

    HnswSnapshot nan = two_nodes();
    // JSON has no number for NaN, so the writer has to fail instead of storing text that cannot be
    // read back.
    nan.nodes[0].vector[0] = std::nanf("");
    EXPECT_FALSE(serialize_vector_snapshot_record({"docs", nan, 1u}));
}

// Holds a catalog with one table, Docs, whose rows the tests write straight into the store. The
// mixed-case name lets tests look it up in other spellings.
class VectorSnapshotStore : public ::testing::Test {
protected:
    void SetUp() override {
        cat = *Catalog::load(store);
        // The tree has to exist before the table does, because the definition carries its root
        // page.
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
        // A second vector column of another size. The rows written by put_row carry no value for
        // it, and the vectors expected from a rebuild are those of emb.
        ColumnDef v2 = v;
        v2.name = "emb2";
        v2.data_type = DataType::vector(3);
        t.columns = {id, v, v2};
        ASSERT_TRUE(cat.create_table(store, t));
    }
    // Writes the encoded row directly into the table's tree, so no column type is checked and no
    // index hears of it. This is how tests make a saved snapshot stale or plant a vector of the
    // wrong size. The key doubles as the id value.
    void put_row(uint64_t key, Value vec) {
        store.trees[root][key] = *store.encode_record({Value::integer(static_cast<int64_t>(key)), std::move(vec)});
    }
    MemoryCatalogStorage store;
    Catalog cat;
    uint32_t root = 0;
};

TEST_F(VectorSnapshotStore, FingerprintAndKeys) {
    // A table without rows has fingerprint 0, which is a real value and differs from a record that
    // has no fingerprint.
    EXPECT_EQ(*table_fingerprint(cat, store, "docs"), 0u);
    store.trees[root][1] = "abc";
    // The number is fixed because fingerprints are kept in files: a change in how they are
    // computed would make stored snapshots look stale. The name is matched without regard to case.
    EXPECT_EQ(*table_fingerprint(cat, store, "DOCS"), 1617753852u);
    EXPECT_EQ(table_fingerprint(cat, store, "nope").error().message(), "Table 'nope' does not exist");
    // Snapshot rows are stored under this hash. The next test saves under "docs" and finds the row
    // at the same number, so case must not change the hash.
    EXPECT_EQ(stable_hash_str("Docs"), 2413532258321375026ull);
}

TEST_F(VectorSnapshotStore, SaveRestoreAndRebuild) {
    FakeIndexMap empty;
    // Saving an empty map must not touch the storage at all, not even to create the snapshot
    // table.
    size_t writes = store.writes;
    ASSERT_TRUE(save_vector_snapshot(cat, store, empty));
    EXPECT_EQ(store.writes, writes);
    EXPECT_FALSE(cat.has_table(kVectorSnapshotsTable));

    put_row(1, Value::vector({1.0f, 0.0f}));
    put_row(2, Value::vector({0.6f, 0.8f}));
    put_row(3, Value::null());
    FakeIndexMap map;
    HnswSnapshot custom = two_nodes();
    custom.config.m = 8;  // shows whether the snapshot or a rebuild was used
    map.put("docs", custom);
    ASSERT_TRUE(save_vector_snapshot(cat, store, map));
    uint32_t snap_root = cat.get_table(kVectorSnapshotsTable)->root_page;
    // The root page is also kept outside the catalog, as a hint that restore can follow when the
    // table entry is gone.
    EXPECT_EQ(store.snapshot_root, snap_root);
    ASSERT_TRUE(store.trees[snap_root].contains(2413532258321375026ull));

    FakeIndexMap restored;
    ASSERT_TRUE(restore_vector_snapshots(cat, store, restored));
    // Rows and fingerprint still agree, so the saved config with m = 8 comes back; a rebuild would
    // have given 16.
    EXPECT_EQ(restored.live["docs"].config.m, 8u);
    EXPECT_TRUE(restored.rebuilt.empty());

    // A row changed since the save: the snapshot is stale and the index is rebuilt.
    put_row(4, Value::vector({0.0f, 1.0f}));
    ASSERT_TRUE(restore_vector_snapshots(cat, store, restored));
    ASSERT_TRUE(restored.rebuilt.contains("docs"));
    EXPECT_EQ(restored.rebuilt["docs"].size(), 3u);  // the NULL row is left out
    EXPECT_EQ(restored.live["docs"].config.m, 16u);

    // The root hint is used when the catalog has no snapshot table.
    ASSERT_TRUE(save_vector_snapshot(cat, store, map));
    ASSERT_TRUE(cat.drop_table(store, kVectorSnapshotsTable));
    // The save just before took the fingerprint with row 4 included, so the custom snapshot counts
    // as current again. Dropping the table removed its catalog entry, and the rows are reached
    // through the hint.
    ASSERT_TRUE(restore_vector_snapshots(cat, store, restored));
    EXPECT_TRUE(restored.rebuilt.empty());

    // A snapshot whose vectors contradict its dimension is rebuilt, never trusted.
    HnswSnapshot bad = two_nodes();
    // One float under a declared dimension of 2. Saving accepts it and the fingerprint matches, so
    // only a check of the contents during restore can lead to the rebuild.
    bad.nodes[0].vector = {1.0f};
    map.put("docs", bad);
    ASSERT_TRUE(save_vector_snapshot(cat, store, map));
    ASSERT_TRUE(restore_vector_snapshots(cat, store, restored));
    EXPECT_TRUE(restored.rebuilt.contains("docs"));

    // The new row makes the snapshot stale and forces a rebuild, which then meets a vector of 3 in
    // a column of 2. Unlike a bad snapshot, bad row data has nothing to fall back on, so the whole
    // restore fails.
    put_row(5, Value::vector({1.0f, 2.0f, 3.0f}));
    auto mismatch = restore_vector_snapshots(cat, store, restored);
    ASSERT_FALSE(mismatch);
    EXPECT_EQ(mismatch.error().message(), "Vector dimension mismatch: expected 2 dimensions, got 3");
}


// The compact form: every field comes back; any damaged byte, a cut, or a count that the
// bytes left cannot hold (behind a fixed-up checksum) is Corrupted, never a crash or a
// huge allocation.
TEST(VectorSnapshotBinary, RoundTripAndDamage) {
    HnswSnapshot q;
    q.dimensions = 3;
    q.metric = DistanceMetric::DotProduct;
    // Five settings with differing values, so two fields swapped by the encoder or decoder would
    // show up in the comparison.
    q.config = {4, 9, 70, 11, true};
    q.entry_point = 7;
    q.max_level = 1;
    q.tombstones = {9, 3};
    q.nodes = {{7, {0.5f, -1.0f, 2.0f}, 1, {{3, 9}, {3}}, QuantizedVector8{{128, 0, 255}, -1.0f, 2.0f, 0.011764706f}},
               {3, {1, 2, 3}, 0, {{7}}, std::nullopt}};
    // Covers a fingerprint that is set, one that is absent and one that is 0; the decoder has to
    // keep the last two apart.
    const VectorSnapshotRecord cases[] = {{"docs", two_nodes(), 1617753852u}, {"t", q, std::nullopt},
                                          {"empty", HnswSnapshot{}, 0u}};
    // Both versions; the second gives every field but the vectors, which stay empty.
    for (const bool vectors_in_rows : {false, true}) {
        for (const auto& rec : cases) {
            auto bin = encode_vector_snapshot_binary(rec, vectors_in_rows);
            ASSERT_TRUE(bin) << bin.error().message();
            ASSERT_TRUE(is_binary_vector_snapshot(*bin));
            EXPECT_EQ(is_row_vectors_snapshot(*bin), vectors_in_rows);
            auto back = decode_vector_snapshot_binary(*bin);
            ASSERT_TRUE(back) << back.error().message();
            EXPECT_EQ(back->table_name, rec.table_name);
            EXPECT_EQ(back->table_fingerprint, rec.table_fingerprint);
            HnswSnapshot want = rec.snapshot;
            for (auto& n : want.nodes) {
                if (vectors_in_rows) n.vector.clear();
            }
            EXPECT_EQ(back->snapshot, want);
            size_t floats = 0;
            // Each vector takes a 4-byte length and 4 bytes per float, and the row-vectors form
            // drops both. For two_nodes that is 2 * (4 + 8) = 24 bytes.
            for (const auto& n : rec.snapshot.nodes) floats += 4 + 4 * n.vector.size();
            if (vectors_in_rows) {
                EXPECT_EQ(bin->size() + floats, encode_vector_snapshot_binary(rec)->size());
            }
        }
        const std::string bin(std::string_view(*encode_vector_snapshot_binary(cases[1], vectors_in_rows)));
        for (size_t i = 0; i < bin.size(); ++i) {
            std::string bad = bin;
            // Flips one bit per byte position, covering the magic, the fields and the checksum
            // itself.
            bad[i] = static_cast<char>(bad[i] ^ 0x10);
            EXPECT_FALSE(decode_vector_snapshot_binary(bad)) << i;
        }
        for (size_t cut = 0; cut < bin.size(); ++cut)
            EXPECT_FALSE(decode_vector_snapshot_binary(bin.substr(0, cut))) << cut;
        EXPECT_FALSE(decode_vector_snapshot_binary(bin + "x"));
    }

    // A node count of 2^32 - 1 with a valid checksum: refused before anything is sized.
    auto refit = [](std::string body) {
        body.resize(body.size() - 4);
        const uint32_t crc = crc32_dispatch({reinterpret_cast<const std::byte*>(body.data()), body.size()});
        body.append(reinterpret_cast<const char*>(&crc), 4);
        return body;
    };
    const std::string empty(std::string_view(*encode_vector_snapshot_binary({"e", HnswSnapshot{}, 1u})));
    std::string huge = empty;
    const uint32_t many = 0xFFFFFFFFu;
    // With no nodes the count is the last word before the checksum, 8 bytes from the end. All four
    // bytes are 0xFF, so byte order plays no part.
    std::memcpy(huge.data() + huge.size() - 8, &many, 4);  // the node count sits before the checksum
    auto refused = decode_vector_snapshot_binary(refit(huge));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "Database corrupted: Invalid count 4294967295 for nodes");
    std::string metric = empty;
    // The offset is 8 + 4 + 1 + 1 + 4 + 8 = 26, where the 4 + 1 is the length and the single
    // letter of the name "e". It holds only because the record has a one-letter name and a
    // fingerprint.
    metric[8 + 4 + 1 + 1 + 4 + 8] = 3;  // magic, name, fingerprint tag and word, dimensions
    EXPECT_EQ(decode_vector_snapshot_binary(refit(metric)).error().message(),
              "Database corrupted: Unknown HNSW distance metric 3");

    HnswSnapshot nan = two_nodes();
    nan.nodes[1].vector[1] = std::nanf("");
    EXPECT_FALSE(encode_vector_snapshot_binary({"docs", nan, 1u}));
}

// Saving writes the compact form; a row of the JSON form (an older file) still restores,
// and a damaged compact row makes the table rebuild from its rows.
TEST_F(VectorSnapshotStore, BothStoredFormsRestore) {
    put_row(1, Value::vector({1.0f, 0.0f}));
    put_row(2, Value::vector({0.6f, 0.8f}));
    FakeIndexMap map;
    HnswSnapshot custom = two_nodes();
    custom.config.m = 8;
    map.put("docs", custom);
    ASSERT_TRUE(save_vector_snapshot(cat, store, map));
    const uint32_t snap_root = cat.get_table(kVectorSnapshotsTable)->root_page;
    // A reference into the store, so assigning to row below changes what the next restore reads.
    // Had the save used another key, this would create an empty row and the assertion after it
    // would fail.
    std::string& row = store.trees[snap_root][stable_hash_str("docs")];
    ASSERT_TRUE(is_binary_vector_snapshot(row));

    const std::string compact = row;
    // The hand-written JSON record needs the current fingerprint, or it would be rebuilt as stale
    // and say nothing about the format.
    const uint32_t fp = *table_fingerprint(cat, store, "docs");
    row = *serialize_vector_snapshot_record({"docs", custom, fp});
    FakeIndexMap from_json;
    ASSERT_TRUE(restore_vector_snapshots(cat, store, from_json));
    EXPECT_TRUE(from_json.rebuilt.empty());
    EXPECT_EQ(from_json.live["docs"].config.m, 8u);

    row = compact;
    row[row.size() / 2] = static_cast<char>(row[row.size() / 2] ^ 1);
    FakeIndexMap from_damaged;
    // A damaged snapshot is no error for the caller: restore succeeds and the index comes from the
    // two rows.
    ASSERT_TRUE(restore_vector_snapshots(cat, store, from_damaged));
    ASSERT_TRUE(from_damaged.rebuilt.contains("docs"));
    EXPECT_EQ(from_damaged.rebuilt["docs"].size(), 2u);
}

}  // namespace
}  // namespace pelmora
