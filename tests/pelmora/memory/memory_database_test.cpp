// The memory index inside a database: restore at open, and deletion of memory rows.
#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <random>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "pelmora/btree/record_codec.h"
#include "pelmora/vector/hnsw_index_map.h"
#include "tests/pelmora/memory/memory_fixture.h"
#include "tests/pelmora/memory/memory_index_checker.h"

namespace pelmora {
namespace {

using halvoren::testing::TempDir;
using test::doc;
using test::open_memory_db;

MemoryEntry stored_entry(uint64_t id, std::optional<std::vector<float>> vector = std::nullopt,
                         std::optional<std::string> model = std::nullopt) {
    MemoryEntry e;
    e.id = id;
    e.content = "entry " + std::to_string(id);
    e.importance = 0.5f;
    e.timestamp = 50;
    e.vector = memory_vector(vector);
    e.embedding_model = std::move(model);
    return e;
}

std::vector<uint8_t> record_of(const MemoryEntry& e) {
    auto r = encode_memory_entry(e);
    EXPECT_TRUE(r);
    return *r;
}

// The stored record of an entry with one byte of its content replaced (the hash kept).
std::vector<uint8_t> with_content_byte(const MemoryEntry& e, char from, uint8_t to) {
    std::vector<uint8_t> payload = record_of(e);
    const size_t at = 20 + e.content.find(from);  // magic, id and content length come first
    EXPECT_EQ(payload[at], static_cast<uint8_t>(from));
    payload[at] = to;
    return payload;
}

// A row the index cannot take costs that entry alone: the open succeeds, leaves the row out
// and reports how many were left out with the first one's error (naming the table and the
// row), keeps new ids clear of its key, and writes nothing.
TEST(MemoryRestore, ABadRowIsLeftOutReportedAndTheOpenWritesNothing) {
    const std::vector<uint8_t> magic_only(kMemoryRecordMagic, kMemoryRecordMagic + 8);
    MemoryEntry loud = stored_entry(1);
    loud.importance = 5.0f;
    MemoryEntry basil = stored_entry(6);
    basil.content = "basil grows by the window";
    basil.content_hash = compute_content_hash(basil.content);
    struct Case {
        std::vector<std::pair<uint64_t, std::vector<uint8_t>>> rows;
        std::set<uint64_t> kept;
        uint64_t left_out;
        std::string first_error;
    };
    const Case cases[] = {
        {{{2, record_of(stored_entry(2))}, {7, record_of(stored_entry(8))}},
         {2},
         1,
         "Database corrupted: __sys_memory row 7: Memory record key 7 does not match payload ID 8"},
        {{{3, magic_only}}, {}, 1, "Database corrupted: __sys_memory row 3: Truncated binary payload reading id"},
        {{{1, record_of(loud)}, {2, record_of(stored_entry(2))}},
         {2},
         1,
         "Constraint violation: __sys_memory row 1: Memory importance must be between zero and one"},
        {{{1, record_of(stored_entry(1, std::vector<float>(4, 1.0f), "m"))},
          {2, record_of(stored_entry(2, std::vector<float>(8, 1.0f), "m"))}},
         {1},
         1,
         "Database corrupted: __sys_memory row 2: Vector dimension mismatch: expected 4 dimensions, got 8"},
        {{{5, {'{', '}'}}}, {}, 1, "Database corrupted: __sys_memory row 5: Invalid memory record 5: missing field `id` at "
                                   "line 1 column 2"},
        // Content that is no longer UTF-8, and content that still is but no longer matches its
        // hash ("basil" read back as "casil"), beside rows that are whole.
        {{{2, record_of(stored_entry(2))}, {4, with_content_byte(stored_entry(4), 'e', 0xFF)}, {6, with_content_byte(basil, 'b', 'c')}},
         {2},
         2,
         "Database corrupted: __sys_memory row 4: Invalid UTF-8 in content"},
        {{{6, with_content_byte(basil, 'b', 'c')}, {9, record_of(stored_entry(9))}},
         {9},
         1,
         "Database corrupted: __sys_memory row 6: Memory record 6 content does not match its content_hash"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.first_error);
        TempDir dir;
        const std::string path = dir.file("m.pelmo");
        {
            Database db = open_memory_db(path);
            for (const auto& [key, payload] : c.rows) test::put_raw_memory_row(db, key, payload);
        }
        // What any open does first (the log's recovery), so the rest must add nothing.
        ASSERT_TRUE(Pager::open(path, PagerOptions{}));
        const std::string db_before = test::file_bytes(path), wal_before = test::file_bytes(path + "-wal");
        {
            PagerOptions read_only;
            read_only.read_only = true;
            auto opened = Database::open(path, read_only);
            ASSERT_TRUE(opened) << opened.error().message();
            opened->read_memory_index([&](const MemoryIndex& ix) {
                std::set<uint64_t> ids;
                for (const auto& [id, e] : ix.entries) ids.insert(id);
                EXPECT_EQ(ids, c.kept);
                EXPECT_EQ(ix.unreadable.count, c.left_out);
                EXPECT_EQ(ix.unreadable.first_error, c.first_error);
                EXPECT_GT(ix.next_id, c.rows.back().first);
                EXPECT_EQ(test::check_memory_index(ix), "");
            });
        }
        EXPECT_TRUE(test::file_bytes(path) == db_before);
        EXPECT_TRUE(test::file_bytes(path + "-wal") == wal_before);

        // The entries that were read stay searchable; a new memory never takes a bad row's key.
        Database db = open_memory_db(path);
        auto id = db.remember_text("a fresh memory after the damage", 0.5f, {});
        ASSERT_TRUE(id) << id.error().message();
        for (const auto& [key, payload] : c.rows) EXPECT_NE(*id, key);
        for (uint64_t kept : c.kept) {
            const auto hits = db.recall_text("entry " + std::to_string(kept), 5);
            EXPECT_TRUE(std::any_of(hits.begin(), hits.end(), [&](const MemoryHit& h) { return h.entry.id == kept; }))
                << "entry " << kept;
        }
    }
}

// A store of many rows is decoded in batches on several threads but taken in key order, so
// what the index refuses depends on the rows before it, never on which batch was ready
// first: the first row of a model fixes its dimensions and a later row of another length is
// the one left out, an external id is kept by its first row, and the first error is the
// lowest bad key. The same again once a close saved both caches (the vectors restored from
// the index cache while the rows are still coming in).
TEST(MemoryRestore, ManyRowsAreTakenInKeyOrder) {
    constexpr uint64_t kRows = 3000;
    TempDir dir;
    const std::string path = dir.file("m.pelmo");
    std::set<uint64_t> kept;
    {
        Database db = open_memory_db(path);
        db.with_locked_state([&](EngineState& s, Pager& p) {
            ASSERT_TRUE(p.begin_transaction());
            PagerCatalogStorage store(p);
            auto root = s.catalog.ensure_system_table(store, kMemoryTable, memory_table_columns());
            ASSERT_TRUE(root);
            for (uint64_t id = 1; id <= kRows; ++id) {
                MemoryEntry e = stored_entry(id, std::vector<float>{1.0f, float(id % 13), float(id % 7), 0.5f});
                bool whole = true;
                if (id % 500 == 7) {
                    // Rows of model "m": 4 components at 7 (the first), 8 at every later one.
                    e = stored_entry(id, std::vector<float>(id == 7 ? 4 : 8, 1.0f), "m");
                    whole = id == 7;
                } else if (id % 700 == 11) {
                    e.namespace_name = "n";
                    e.external_id = "x";
                    whole = id == 11;
                }
                e.content_hash = compute_content_hash(e.content);  // as every write stores it
                std::vector<uint8_t> payload = record_of(e);
                if (id == 2999) payload = record_of(stored_entry(3001));
                whole = whole && id != 2999;
                ASSERT_TRUE(btree_insert(p, *root, id, payload));
                if (whole) kept.insert(id);
            }
            ASSERT_TRUE(p.commit());
        });
    }
    for (const bool cached : {false, true}) {
        SCOPED_TRACE(cached ? "with the caches" : "from the rows");
        Database db = open_memory_db(path);
        db.read_memory_index([&](const MemoryIndex& ix) {
            std::set<uint64_t> ids;
            for (const auto& [id, e] : ix.entries) ids.insert(id);
            EXPECT_EQ(ids, kept);
            EXPECT_EQ(ix.unreadable.count, kRows - kept.size());
            EXPECT_EQ(ix.unreadable.first_error,
                      "Database corrupted: __sys_memory row 507: Vector dimension mismatch: expected 4 dimensions, got 8");
            EXPECT_GT(ix.next_id, kRows);
            EXPECT_EQ(ix.cache_current, cached);
            EXPECT_EQ(ix.pending.size(), cached ? 0u : kept.size());
            EXPECT_EQ(test::check_memory_index(ix), "");
        });
    }
}

TEST(MemoryRestore, RowsComeBackCompletedAndJsonRowsStayReadable) {
    TempDir dir;
    const std::string path = dir.file("m.pelmo");
    std::vector<uint64_t> ids;
    {
        Database db = open_memory_db(path);
        MemoryDocument a = doc("lighthouse keeper", {"Work"});
        a.external_id = "k1";
        a.namespace_name = "Team";
        a.vector = std::vector<float>{1, 2, 3};
        ids = test::put_memories(db, {a, doc("storm report")});
        const std::string json = "{\"id\":40,\"content\":\"from json\",\"timestamp\":5,\"last_accessed\":6,"
                                 "\"importance\":0.5,\"access_count\":0,\"tags\":[],\"associations\":[]}";
        test::put_raw_memory_row(db, 40, std::vector<uint8_t>(json.begin(), json.end()));
    }
    Database db = open_memory_db(path);
    db.with_locked_memory([&](EngineState&, Pager&, MemoryIndex& ix) {
        EXPECT_EQ(ix.entries.size(), 3u);
        EXPECT_EQ(ix.next_id, 41u);
        const MemoryEntry& j = ix.entries.at(40);
        EXPECT_EQ(j.revision, 1u);
        EXPECT_EQ(j.updated_at, 5u);
        EXPECT_EQ(j.content_hash, MemoryText(compute_content_hash("from json")));
        EXPECT_EQ(ix.external_ids.at(ExternalKey{"team", std::nullopt, "k1"}), ids[0]);
        // The close saved the index cache: the one vector comes back placed. The row written
        // behind the index's back has no stored tokenisation yet, so the next close writes
        // the caches again.
        EXPECT_TRUE(ix.pending.empty());
        EXPECT_TRUE(ix.placements.contains(ids[0]));
        EXPECT_FALSE(ix.cache_current);
        EXPECT_EQ(test::check_memory_index(ix), "");
    });
}

// A loaded entry keeps its texts and vector where the load put them, apart from the heap:
// the copies searches hand out must not point there (they outlive the database here), a
// longer value written over a loaded entry must take, and an index built again over the
// loaded one must leave nothing behind that points into memory already given back.
TEST(MemoryRestore, LoadedEntriesChangeAndCopyAsAnyOther) {
    TempDir dir;
    const std::string path = dir.file("m.pelmo");
    auto content_of = [](int i) { return "harbour entry " + std::to_string(i) + " past the short-string buffer"; };
    std::vector<uint64_t> ids;
    {
        Database db = open_memory_db(path);
        std::vector<MemoryDocument> docs;
        for (int i = 0; i < 700; ++i) {  // more rows than a batch of the load
            MemoryDocument d = doc(content_of(i), {"Harbour-Tag-" + std::to_string(i % 5), "short"});
            d.external_id = "external-id-" + std::to_string(i);
            d.namespace_name = "Team Harbour North";
            d.session_id = "session-of-the-harbour-" + std::to_string(i % 3);
            d.vector = std::vector<float>{1.0f, float(i % 7), 0.5f};
            d.embedding_model = "model-of-the-harbour";
            docs.push_back(std::move(d));
        }
        ids = test::put_memories(db, docs);
        ASSERT_EQ(ids.size(), 700u);
    }
    MemoryEntry copy;
    std::vector<MemoryHit> hits;
    const std::string longer(3000, 'w');
    {
        Database db = open_memory_db(path);
        db.with_locked_memory([&](EngineState&, Pager&, MemoryIndex& ix) {
            EXPECT_TRUE(ix.cache_current);
            copy = ix.entries.at(ids[3]).clone();
            EXPECT_EQ(test::check_memory_index(ix), "");
        });
        hits = db.recall_text("harbour entry", 4);
        ASSERT_EQ(hits.size(), 4u);
        MemoryDocument over = doc("harbour " + longer, {"Harbour-Tag-3", "a-longer-tag-than-before-" + longer.substr(0, 200)});
        over.external_id = "external-id-3";
        over.namespace_name = "Team Harbour North";
        over.session_id = "session-of-the-harbour-0";
        over.vector = std::vector<float>(3, 2.0f);
        over.embedding_model = "model-of-the-harbour";
        auto put = db.memory_insert({over}, true, 5000);
        ASSERT_TRUE(put) << put.error().message();
        ASSERT_EQ(*put, std::vector<uint64_t>{ids[3]});
        db.with_locked_memory([&](EngineState&, Pager&, MemoryIndex& ix) {
            const MemoryEntry& e = ix.entries.at(ids[3]);
            EXPECT_EQ(e.content, MemoryText("harbour " + longer));
            EXPECT_EQ(e.tags.at(1), MemoryText("a-longer-tag-than-before-" + longer.substr(0, 200)));
            EXPECT_EQ(e.vector, (MemoryVector{2.0f, 2.0f, 2.0f}));
            EXPECT_EQ(test::check_memory_index(ix), "");
        });
        // SQL over the memory tables builds the index again, from storage, in place of this one.
        ASSERT_TRUE(db.execute("DROP TABLE __sys_memory_index"));
        EXPECT_EQ(test::indexed_memories(db), test::stored_memories(db));
        db.with_locked_memory([&](EngineState&, Pager&, MemoryIndex& ix) {
            EXPECT_EQ(ix.entries.size(), 700u);
            EXPECT_EQ(ix.entries.at(ids[3]).content, MemoryText("harbour " + longer));
            EXPECT_EQ(test::check_memory_index(ix), "");
        });
    }
    // The database is gone, and with it all the memory its loads took.
    EXPECT_EQ(copy.content, MemoryText(content_of(3)));
    EXPECT_EQ(copy.tags, (std::pmr::vector<MemoryText>{"Harbour-Tag-3", "short"}));
    EXPECT_EQ(copy.external_id, std::optional<MemoryText>("external-id-3"));
    EXPECT_EQ(copy.vector, (MemoryVector{1.0f, 3.0f, 0.5f}));
    for (const MemoryHit& h : hits) {
        EXPECT_TRUE(h.entry.content.starts_with("harbour entry ")) << h.entry.content;
        EXPECT_EQ(h.entry.namespace_name, std::optional<MemoryText>("Team Harbour North"));
        EXPECT_EQ(h.entry.embedding_model, std::optional<MemoryText>("model-of-the-harbour"));
    }
}

// After the table changed behind its snapshot, the open rebuilds the index from the rows:
// it holds the row the snapshot lacks and answers like an index built afresh (small
// enough that the default search width reaches every node, so both answers are exact).
TEST(VectorRestore, AStaleSnapshotIsRebuiltFromRows) {
    TempDir dir;
    const std::string path = dir.file("v.pelmo");
    std::mt19937 rng(3);
    std::uniform_real_distribution<float> u(-1, 1);
    auto random_vector = [&] {
        std::vector<float> v(8);
        for (auto& x : v) x = u(rng);
        return v;
    };
    std::vector<std::pair<uint64_t, std::vector<float>>> rows;
    {
        Database db = open_memory_db(path);
        ASSERT_TRUE(db.execute("CREATE TABLE t (id INTEGER PRIMARY KEY, e VECTOR(8))"));
        for (uint64_t id = 1; id <= 30; ++id) {
            rows.emplace_back(id, random_vector());
            Value row[] = {Value::integer(int64_t(id)), Value::vector(rows.back().second)};
            ASSERT_TRUE(db.execute_with_params("INSERT INTO t (id, e) VALUES (?, ?)", row));
        }
    }  // the handle's close saves the snapshot
    rows.emplace_back(31, random_vector());
    {
        auto pager = Pager::open(path, PagerOptions{});
        ASSERT_TRUE(pager);
        PagerCatalogStorage store(**pager);
        auto catalog = Catalog::load(store);
        ASSERT_TRUE(catalog);
        const Value values[] = {Value::integer(31), Value::vector(rows.back().second)};
        auto record = encode_record(values);
        ASSERT_TRUE(record);
        ASSERT_TRUE((*pager)->begin_transaction());
        ASSERT_TRUE(btree_insert(**pager, catalog->get_table("t")->root_page, 31, *record));
        ASSERT_TRUE((*pager)->commit());
    }
    HnswIndex fresh(8, DistanceMetric::Cosine);
    for (const auto& [id, v] : rows) ASSERT_TRUE(fresh.insert(id, v));
    Database db = open_memory_db(path);
    db.with_locked_state([&](EngineState& s, Pager&) {
        auto* map = dynamic_cast<HnswIndexMap*>(s.vector_indexes.get());
        ASSERT_NE(map, nullptr);
        const HnswIndex* restored = map->find("t");
        ASSERT_NE(restored, nullptr);
        EXPECT_EQ(restored->size(), 31u);
        for (int q = 0; q < 20; ++q) {
            const std::vector<float> query = q == 0 ? rows.back().second : random_vector();
            auto got = restored->search(query, 10, DistanceMetric::Cosine);
            auto want = fresh.search(query, 10, DistanceMetric::Cosine);
            ASSERT_TRUE(got && want);
            EXPECT_EQ(*got, *want) << "query " << q;
            if (q == 0) {
                EXPECT_EQ(got->front().first, 31u);
            }
        }
    });
}

TEST(VectorRestore, TheFirstStoredVectorGetsTheDefaultIndex) {
    TempDir dir;
    Database db = open_memory_db(dir.file("v.pelmo"));
    ASSERT_TRUE(db.execute("CREATE TABLE t (id INTEGER PRIMARY KEY, e VECTOR(3))"));
    ASSERT_TRUE(db.execute("INSERT INTO t VALUES (1, [1, 2, 3])"));
    db.with_locked_state([&](EngineState& s, Pager&) {
        auto* map = dynamic_cast<HnswIndexMap*>(s.vector_indexes.get());
        const HnswIndex* index = map ? map->find("t") : nullptr;
        ASSERT_NE(index, nullptr);
        EXPECT_EQ(index->dimension(), 3u);
        EXPECT_EQ(index->metric(), DistanceMetric::Cosine);
        EXPECT_EQ(index->config(), (HnswConfig{16, 32, 64, 32, false}));
    });
}

std::vector<MemoryDocument> project_docs() {
    auto d = [](const char* content, const char* ns, std::optional<std::string> version,
                std::vector<std::string> tags) {
        MemoryDocument m = doc(content, std::move(tags));
        m.namespace_name = ns;
        m.source_version = std::move(version);
        return m;
    };
    return {d("a", "proj_1", "rev-a", {"doc:7"}), d("b", "PROJ_1", "rev-b", {"Doc:7"}),
            d("c", "proj_1", std::nullopt, {"doc:8"}), d("d", "proj_2", "rev-a", {"doc:9"}),
            d("e", "proj_2", "rev-b", {"DOC:8", "x"})};
}

TEST(MemoryDelete, FiltersSelectAsTheirFieldsSay) {
    struct Case {
        const char* name;
        MemoryDeleteFilter filter;
        std::vector<std::string> left;
    };
    MemoryDeleteFilter keep;
    keep.namespace_name = "proj_1";
    keep.keep_source_version = "rev-b";
    MemoryDeleteFilter tags;
    tags.tags = {"doc:7", "DOC:8"};
    MemoryDeleteFilter version;
    version.source_version = "rev-a";
    MemoryDeleteFilter all;
    all.all = true;
    MemoryDeleteFilter session;
    session.session_id = "s";
    const Case cases[] = {
        {"namespace and keep_source_version", keep, {"b", "d", "e"}},
        {"tags, any letter case", tags, {"d"}},
        {"source version", version, {"b", "c", "e"}},
        {"all", all, {}},
        {"a field no entry has", session, {"a", "b", "c", "d", "e"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        Database db = open_memory_db(dir.file("m.pelmo"));
        (void)test::put_memories(db, project_docs());
        auto removed = memory_delete_rows(db, c.filter);
        ASSERT_TRUE(removed) << removed.error().message();
        EXPECT_EQ(*removed, 5 - c.left.size());
        std::vector<std::string> left;
        for (const auto& [id, content] : test::stored_memories(db)) left.push_back(content);
        EXPECT_EQ(left, c.left);
        EXPECT_EQ(test::indexed_memories(db), test::stored_memories(db));
        db.with_locked_memory([&](EngineState&, Pager&, MemoryIndex& ix) {
            for (const auto& [id, e] : ix.entries)
                EXPECT_EQ(memory_delete_filter_matches(c.filter, e), false) << e.content;
        });
    }
}

TEST(MemoryDelete, AssociationsOfRemovedEntriesAreCutAndStored) {
    TempDir dir;
    const std::string path = dir.file("m.pelmo");
    {
        Database db = open_memory_db(path);
        auto ids = test::put_memories(db, {doc("one", {"gone"}), doc("two"), doc("three")});
        db.with_locked_memory([&](EngineState& s, Pager& p, MemoryIndex& ix) {
            ix.entries.at(ids[1]).associations = {ids[0], ids[2]};
            ASSERT_TRUE(p.begin_transaction());
            ASSERT_TRUE(store_memory_entry(s.catalog, p, ix.entries.at(ids[1])));
            ASSERT_TRUE(p.commit());
        });
        MemoryDeleteFilter f;
        f.tags = {"GONE"};
        EXPECT_EQ(memory_delete_rows(db, f), 1u);
    }
    Database db = open_memory_db(path);
    db.with_locked_memory([&](EngineState&, Pager&, MemoryIndex& ix) {
        ASSERT_EQ(ix.entries.size(), 2u);
        EXPECT_EQ(ix.entries.at(2).associations, std::vector<uint64_t>{3});
        EXPECT_EQ(ix.entries.at(2).revision, 1u);
    });
}

// Inside a caller's transaction the delete is a savepoint of it: the transaction stays
// open, its ROLLBACK brings rows and entries back; outside, it commits on its own.
TEST(MemoryDelete, RunsInASavepointOfTheCallersTransaction) {
    TempDir dir;
    const std::string path = dir.file("m.pelmo");
    MemoryDeleteFilter f;
    f.namespace_name = "proj_2";
    {
        Database db = open_memory_db(path);
        (void)test::put_memories(db, project_docs());
        ASSERT_TRUE(db.execute("BEGIN"));
        ASSERT_TRUE(db.execute("SAVEPOINT outer_sp"));
        EXPECT_EQ(memory_delete_rows(db, f), 2u);
        db.with_locked_state([&](EngineState&, Pager& p) {
            EXPECT_TRUE(p.in_transaction());
            EXPECT_EQ(p.savepoint_names(), std::vector<std::string>{"outer_sp"});
        });
        EXPECT_EQ(test::indexed_memories(db).size(), 3u);
        ASSERT_TRUE(db.execute("ROLLBACK TO outer_sp"));
        EXPECT_EQ(test::indexed_memories(db).size(), 5u);
        EXPECT_EQ(memory_delete_rows(db, f), 2u);
        ASSERT_TRUE(db.execute("ROLLBACK"));
        EXPECT_EQ(test::indexed_memories(db).size(), 5u);
        EXPECT_EQ(test::stored_memories(db).size(), 5u);

        EXPECT_EQ(memory_delete_rows(db, f), 2u);
        db.with_locked_state([&](EngineState&, Pager& p) { EXPECT_FALSE(p.in_transaction()); });
    }
    Database again = open_memory_db(path);
    EXPECT_EQ(test::stored_memories(again).size(), 3u);
    EXPECT_EQ(test::indexed_memories(again), test::stored_memories(again));
}

// The delete takes the pager and engine-state locks: it waits for a holder of them.
TEST(MemoryDelete, WaitsForTheStatementLocks) {
    TempDir dir;
    Database db = open_memory_db(dir.file("m.pelmo"));
    (void)test::put_memories(db, project_docs());
    std::atomic<bool> released{false}, held{false};
    std::thread holder([&] {
        db.with_locked_state([&](EngineState&, Pager&) {
            held = true;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            released = true;
        });
    });
    while (!held) std::this_thread::yield();
    MemoryDeleteFilter all;
    all.all = true;
    EXPECT_EQ(memory_delete_rows(db, all), 5u);
    EXPECT_TRUE(released.load());
    holder.join();
}

TEST(MemoryDelete, WithoutTheTableEntriesStillLeaveTheIndex) {
    TempDir dir;
    Database db = open_memory_db(dir.file("m.pelmo"));
    db.with_locked_memory([&](EngineState&, Pager&, MemoryIndex& ix) { ASSERT_TRUE(ix.add_entry(stored_entry(3))); });
    MemoryDeleteFilter all;
    all.all = true;
    EXPECT_EQ(memory_delete_rows(db, all), 1u);
    EXPECT_TRUE(test::indexed_memories(db).empty());
    db.with_locked_state([&](EngineState& s, Pager&) { EXPECT_FALSE(s.catalog.has_table(kMemoryTable)); });
}

namespace keys_test {

std::string lower_ascii(std::string s) {
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// What a filtered search must give, picked from the entries' own fields.
std::vector<uint64_t> picked_by_hand(const MemoryIndex& ix, const MemorySearchRequest& r) {
    std::vector<uint64_t> ids;
    for (const auto& [id, e] : ix.entries) {
        if (r.namespace_name &&
            (!e.namespace_name || lower_ascii(std::string(*e.namespace_name)) != lower_ascii(*r.namespace_name)))
            continue;
        if (r.session_id && (!e.session_id || std::string_view(*e.session_id) != *r.session_id)) continue;
        if (!r.tags.empty() && std::none_of(r.tags.begin(), r.tags.end(), [&](const std::string& want) {
                return std::any_of(e.tags.begin(), e.tags.end(), [&](const MemoryText& t) {
                    return lower_ascii(std::string(t)) == lower_ascii(want);
                });
            }))
            continue;
        ids.push_back(id);
    }
    std::sort(ids.begin(), ids.end());
    return ids;
}

}  // namespace keys_test

// The key indexes answer a search's filters (namespace, session, tags) and an upsert's
// external id, and an entry's keys are undone from the entry itself when it changes. A table
// of filtered searches over a store whose entries changed their keys (upserts over their
// external ids, a deletion) is compared with the entries picked by hand from their fields,
// and the live index with a reopened one (the load gathers the keys its own way): the same
// hits in the same order with the same scores.
TEST(MemoryKeys, FilteredSearchesAgreeWithTheEntriesAcrossChangesAndAReopen) {
    TempDir dir;
    const std::string path = dir.file("k.pelmo");
    const std::optional<std::string> namespaces[] = {"Team", "team", "Other", std::nullopt};
    const std::optional<std::string> sessions[] = {"s1", "S1", "s2", std::nullopt};
    const std::vector<std::string> tag_sets[] = {{"Alpha"}, {"beta", "ALPHA"}, {"gamma"}, {}, {"Gone", "beta"}};
    auto made = [&](int i, std::vector<std::string> tags) {
        MemoryDocument d = doc("river note " + std::to_string(i), std::move(tags));
        d.namespace_name = namespaces[i % 4];
        d.session_id = sessions[(i / 4) % 4];
        d.external_id = "e" + std::to_string(i);
        return d;
    };
    std::vector<MemoryDocument> first, second;
    for (int i = 0; i < 48; ++i) first.push_back(made(i, tag_sets[i % 5]));
    // Over their external ids: new tags, the old ones must go.
    for (int i = 0; i < 48; i += 3) second.push_back(made(i, tag_sets[(i + 2) % 5]));
    MemorySearchRequest base;
    base.query_text = "river";
    base.limit = 100;
    base.candidate_limit = 100;
    auto with = [&](auto edit) {
        MemorySearchRequest r = base;
        edit(r);
        return r;
    };
    const MemorySearchRequest requests[] = {
        base,
        with([](auto& r) { r.namespace_name = "TEAM"; }),
        with([](auto& r) { r.namespace_name = "other"; }),
        with([](auto& r) { r.session_id = "s1"; }),
        with([](auto& r) { r.session_id = "S1"; }),
        with([](auto& r) { r.tags = {"alpha"}; }),
        with([](auto& r) { r.tags = {"Beta", "gamma"}; }),
        with([](auto& r) { r.tags = {"gone"}; }),
        with([](auto& r) { r.namespace_name = "team", r.session_id = "s2", r.tags = {"beta"}; }),
        with([](auto& r) { r.namespace_name = "nobody"; }),
    };
    using Hits = std::vector<std::pair<uint64_t, float>>;
    auto run_all = [&](Database& db) {
        std::vector<Hits> out;
        for (const MemorySearchRequest& r : requests) {
            auto got = db.memory_search(r, 2000);
            EXPECT_TRUE(got) << got.error().message();
            Hits hits;
            if (got)
                for (const auto& h : got->hits) hits.emplace_back(h.entry.id, h.score);
            std::vector<uint64_t> ids;
            for (const auto& h : hits) ids.push_back(h.first);
            std::sort(ids.begin(), ids.end());
            db.read_memory_index([&](const MemoryIndex& ix) {
                EXPECT_EQ(ids, keys_test::picked_by_hand(ix, r)) << out.size();
                EXPECT_EQ(test::check_memory_index(ix), "");
            });
            out.push_back(std::move(hits));
        }
        return out;
    };
    std::vector<Hits> live;
    {
        Database db = open_memory_db(path);
        (void)test::put_memories(db, first);
        ASSERT_TRUE(db.memory_insert(second, true, 1500));
        MemoryDeleteFilter gone;
        gone.tags = {"GONE"};
        auto removed = db.memory_delete(gone);
        ASSERT_TRUE(removed) << removed.error().message();
        EXPECT_GT(*removed, 0u);
        live = run_all(db);
        ASSERT_TRUE(db.save_index_snapshots());
    }
    Database reopened = open_memory_db(path);
    EXPECT_EQ(run_all(reopened), live);
}

}  // namespace
}  // namespace pelmora
