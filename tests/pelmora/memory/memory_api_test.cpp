// The engine memory API on whole databases: the index cache at close and open, crashes,
// batches, owner scopes, the explicit delete filter, remember/recall/forget, failures of the
// storage at each write, and concurrent use.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <bit>
#include <random>
#include <thread>
#include <tuple>

#include <gtest/gtest.h>

#include "pelmora/crypto/crc32.h"
#include "pelmora/memory/memory_cache.h"
#include "pelmora/pager/fault_storage.h"
#include "pelmora/vector/hash_embedder.h"
#include "tests/pelmora/memory/memory_fixture.h"
#include "tests/pelmora/memory/memory_index_checker.h"

namespace pelmora {
namespace {

using halvoren::testing::TempDir;
using test::doc;
using test::open_memory_db;

constexpr uint64_t kNow = 1'700'000'000;

std::vector<float> unit_vector(std::mt19937& rng, size_t dims) {
    std::normal_distribution<float> g;
    std::vector<float> v(dims);
    for (auto& x : v) x = g(rng);
    return v;
}

// 60 memories in two vector spaces and some without a vector.
std::vector<MemoryDocument> base_docs() {
    std::mt19937 rng(11);
    std::vector<MemoryDocument> docs;
    for (int i = 0; i < 60; ++i) {
        MemoryDocument d = doc("note " + std::to_string(i) + (i % 3 ? " harbour" : " storm"), {"t" + std::to_string(i % 4)});
        if (i % 5 != 4) d.vector = unit_vector(rng, i % 2 ? 8 : 4);
        if (i % 2 == 0 && d.vector) d.embedding_model = "m";
        d.external_id = "e" + std::to_string(i);
        docs.push_back(std::move(d));
    }
    return docs;
}

// What a handful of searches answer: ids with the score bits.
std::vector<std::pair<uint64_t, uint32_t>> search_signature(Database& db) {
    std::mt19937 rng(99);
    std::vector<std::pair<uint64_t, uint32_t>> out;
    for (int q = 0; q < 6; ++q) {
        MemorySearchRequest r;
        r.query_text = q % 2 ? "storm" : "harbour note";
        r.query_embedding = unit_vector(rng, q < 3 ? 8 : 4);
        if (q >= 3) r.embedding_model = "m";
        r.candidate_limit = 16;
        r.limit = 8;
        auto got = db.memory_search(r, kNow);
        EXPECT_TRUE(got) << got.error().message();
        if (!got) continue;
        for (const auto& h : got->hits) out.emplace_back(h.entry.id, std::bit_cast<uint32_t>(h.score));
    }
    return out;
}

// The index cache (key 1) or the text cache (key 2).
std::optional<std::vector<uint8_t>> cache_bytes(Database& db, uint64_t key = 1) {
    std::optional<std::vector<uint8_t>> out;
    db.with_locked_state([&](EngineState& s, Pager& p) {
        const TableDef* t = s.catalog.get_table(kMemoryCacheTable);
        if (!t) return;
        auto b = btree_get(p, t->root_page, key);
        ASSERT_TRUE(b);
        if (*b) out = std::vector<uint8_t>((*b)->begin(), (*b)->end());
    });
    return out;
}

// Replaces (or with none, removes) a stored cache row of a closed database.
void set_cache_bytes(const std::string& path, const std::optional<std::vector<uint8_t>>& bytes, uint64_t key = 1) {
    Database db = open_memory_db(path);
    db.with_locked_state([&](EngineState& s, Pager& p) {
        const TableDef* t = s.catalog.get_table(kMemoryCacheTable);
        ASSERT_NE(t, nullptr);
        ASSERT_TRUE(p.begin_transaction());
        if (bytes) ASSERT_TRUE(btree_insert(p, t->root_page, key, *bytes));
        else ASSERT_TRUE(btree_delete(p, t->root_page, key));
        ASSERT_TRUE(p.commit());
    });
}

void fix_crc(std::vector<uint8_t>& b) {
    const uint32_t crc = crc32_dispatch(std::as_bytes(std::span(b).first(b.size() - 4)));
    for (int i = 0; i < 4; ++i) b[b.size() - 4 + i] = static_cast<uint8_t>(crc >> (8 * i));
}

// The offset of the first space's entry_point tag.
size_t first_entry_point_offset(const std::vector<uint8_t>& b) {
    BinaryCursor c{std::span(b).first(b.size() - 4), 24};
    EXPECT_TRUE(binary_read_opt_string(c, "model"));
    c.pos += 4 + 8;
    auto docs = binary_read_u32(c, "docs");
    c.pos += 24 * *docs + 4 + 1 + 16 + 1;
    return c.pos;
}

// The offsets of the first space's first two node records.
std::pair<size_t, size_t> first_node_offsets(const std::vector<uint8_t>& b) {
    BinaryCursor c{std::span(b).first(b.size() - 4), first_entry_point_offset(b)};
    c.pos += b[c.pos] == 1 ? 9 : 1;
    c.pos += 4;  // max_level
    c.pos += 8 * static_cast<size_t>(*binary_read_u32(c, "tombstones"));
    c.pos += 4;  // nodes
    const size_t first = c.pos;
    c.pos += 8 + 4;
    const uint32_t lists = *binary_read_u32(c, "lists");
    for (uint32_t l = 0; l < lists; ++l) c.pos += 8 * static_cast<size_t>(*binary_read_u32(c, "neighbours"));
    if (b[c.pos++] == 1) c.pos += 4 * static_cast<size_t>(*binary_read_u32(c, "inline"));
    if (b[c.pos++] == 1) c.pos += *binary_read_u32(c, "quantized") + 12;
    return {first, c.pos};
}

std::string copy_of(const std::string& base, const std::string& path) {
    Database src = open_memory_db(base);
    EXPECT_TRUE(src.execute("VACUUM INTO '" + path + "'"));
    return path;
}

class MemoryCache : public ::testing::Test {
protected:
    void SetUp() override {
        base_ = dir_.file("base.pelmo");
        {
            Database db = open_memory_db(base_);
            ASSERT_EQ(test::put_memories(db, base_docs(), kNow).size(), 60u);
        }  // the close places every vector and writes the cache
        const std::string rebuilt = copy_of(base_, dir_.file("rebuilt.pelmo"));
        set_cache_bytes(rebuilt, std::nullopt);
        Database db = open_memory_db(rebuilt);
        reference_ = search_signature(db);
        Database cached = open_memory_db(base_);
        cache_ = *cache_bytes(cached);
    }

    TempDir dir_;
    std::string base_;
    std::vector<std::pair<uint64_t, uint32_t>> reference_;
    std::vector<uint8_t> cache_;
};

TEST_F(MemoryCache, AValidCacheRestoresEverySpace) {
    Database db = open_memory_db(base_);
    db.with_locked_memory([&](EngineState&, Pager&, MemoryIndex& ix) {
        EXPECT_TRUE(ix.cache_current);
        EXPECT_TRUE(ix.pending.empty());
        EXPECT_EQ(ix.spaces.size(), 2u);
        EXPECT_EQ(ix.placements.size(), 48u);
        EXPECT_EQ(test::check_memory_index(ix), "");
    });
    EXPECT_EQ(search_signature(db), reference_);
}

// Each damage leaves the open successful, every vector pending, and the searches what a
// rebuild from the rows answers.
TEST_F(MemoryCache, ADamagedOrForeignCacheIsIgnored) {
    std::vector<std::pair<std::string, std::vector<uint8_t>>> cases;
    for (size_t at : {size_t{0}, size_t{9}, size_t{20}, cache_.size() / 2, cache_.size() - 1}) {
        auto b = cache_;
        b[at] ^= 0x40;
        cases.emplace_back("flipped byte " + std::to_string(at), b);
    }
    cases.emplace_back("cut to 11 bytes", std::vector<uint8_t>(cache_.begin(), cache_.begin() + 11));
    auto longer = cache_;
    longer.push_back(0);
    cases.emplace_back("one byte appended", longer);
    auto ef = cache_;
    ASSERT_EQ(ef[17], 2);  // ef_search 512, little-endian at offset 16
    ef[17] = 1;            // 256
    fix_crc(ef);
    cases.emplace_back("ef_search 256", ef);
    auto entry = cache_;
    const size_t at = first_entry_point_offset(entry);
    ASSERT_EQ(entry[at], 1);
    for (int i = 1; i <= 8; ++i) entry[at + i] = 0xEE;
    fix_crc(entry);
    cases.emplace_back("entry point without its node", entry);
    const auto [node0, node1] = first_node_offsets(cache_);
    auto top = cache_;
    ASSERT_EQ(top[node0 + 8 + 1], 0);
    top[node0 + 8] = 17;  // the level cap is 16
    fix_crc(top);
    cases.emplace_back("a node above the level cap", top);
    auto lists = cache_;
    lists[node0 + 8] += 1;  // one list fewer than the top layer asks for
    fix_crc(lists);
    cases.emplace_back("a node with too few lists", lists);
    auto twice = cache_;
    std::copy_n(cache_.begin() + static_cast<std::ptrdiff_t>(node0), 8, twice.begin() + static_cast<std::ptrdiff_t>(node1));
    fix_crc(twice);
    cases.emplace_back("a node named twice", twice);

    for (const auto& [name, bytes] : cases) {
        SCOPED_TRACE(name);
        const std::string path = copy_of(base_, dir_.file("case.pelmo"));
        set_cache_bytes(path, bytes);
        {
            Database db = open_memory_db(path);
            db.with_locked_memory([&](EngineState&, Pager&, MemoryIndex& ix) {
                EXPECT_FALSE(ix.cache_current);
                EXPECT_TRUE(ix.spaces.empty());
                EXPECT_EQ(ix.pending.size(), 48u);
            });
            EXPECT_EQ(search_signature(db), reference_);
        }
        std::filesystem::remove(path);
        std::filesystem::remove(path + "-wal");
    }
}

// Every single flipped byte fails the checksum: the restore keeps nothing.
TEST_F(MemoryCache, EveryFlippedByteIsCaught) {
    Database db = open_memory_db(base_);
    db.with_locked_memory([&](EngineState& s, Pager& p, MemoryIndex& live) {
        for (size_t at = 0; at < cache_.size(); at += 7) {
            MemoryIndex ix(live.limits);
            ix.entries = live.entries;
            ix.key_records.clear();
            ASSERT_TRUE(ix.sync_key_indexes());
            auto b = cache_;
            b[at] ^= 0x01;
            ix.restore_cache(b);
            ASSERT_TRUE(ix.spaces.empty()) << at;
            ASSERT_EQ(ix.pending.size(), 60u) << at;
        }
        MemoryIndex whole(live.limits);
        whole.entries = live.entries;
        ASSERT_TRUE(whole.sync_key_indexes());
        whole.restore_cache(cache_);
        EXPECT_EQ(whole.spaces.size(), 2u);
        EXPECT_TRUE(whole.cache_current);
        (void)s;
        (void)p;
    });
}

TEST_F(MemoryCache, AChangeWithoutACloseTombstonesOnlyItsNode) {
    const std::string path = copy_of(base_, dir_.file("stale.pelmo"));
    uint64_t changed = 0;
    {
        // A write that reached the rows but whose close never happened.
        auto pager = Pager::open(path, PagerOptions{});
        ASSERT_TRUE(pager);
        PagerCatalogStorage store(**pager);
        auto catalog = Catalog::load(store);
        ASSERT_TRUE(catalog);
        MemoryIndex ix;
        ASSERT_TRUE(ix.load(*catalog, **pager));
        MemoryDocument d = base_docs()[1];
        d.vector = std::vector<float>(8, 0.5f);
        auto id = ix.upsert(d, true, kNow + 1);
        ASSERT_TRUE(id);
        changed = *id;
        ASSERT_TRUE((*pager)->begin_transaction());
        ASSERT_TRUE(store_memory_entry(*catalog, **pager, ix.entries.at(changed)));
        ASSERT_TRUE((*pager)->commit());
    }
    {
        Database db = open_memory_db(path);
        db.with_locked_memory([&](EngineState&, Pager&, MemoryIndex& ix) {
            EXPECT_FALSE(ix.cache_current);
            EXPECT_EQ(ix.pending, MemoryIdSet{changed});
            EXPECT_EQ(ix.placements.size(), 47u);
            const VectorSpace& s = ix.spaces.at(SpaceKey{std::nullopt, 8});
            EXPECT_EQ(s.hnsw.tombstones().size(), 1u);
            ASSERT_TRUE(ix.refresh_spaces());
            EXPECT_EQ(test::check_memory_index(ix), "");
        });
    }
    Database again = open_memory_db(path);
    again.with_locked_memory([&](EngineState&, Pager&, MemoryIndex& ix) {
        EXPECT_TRUE(ix.cache_current);
        EXPECT_TRUE(ix.pending.empty());
    });
}

// What a text index holds: every posting as (term, document, count, length), sorted, and
// every document's token count.
using TextSignature = std::pair<std::vector<std::tuple<std::string, uint64_t, uint32_t, uint32_t>>,
                                std::vector<std::pair<uint64_t, uint64_t>>>;
TextSignature text_signature(const Bm25Index& text) {
    TextSignature out;
    text.each_term([&](const std::string& term, const Bm25Index::PostingList& list) {
        for (const auto& p : list) out.first.emplace_back(term, p.doc, p.tf, p.length);
    });
    std::sort(out.first.begin(), out.first.end());
    out.second.assign(text.document_lengths().begin(), text.document_lengths().end());
    std::sort(out.second.begin(), out.second.end());
    return out;
}

// The text index that tokenising every entry's content gives.
TextSignature tokenised(const MemoryIndex& ix) {
    Bm25Index text;
    for (const auto& [id, e] : ix.entries) text.index_document(id, e.content);
    return text_signature(text);
}

// The stored tokenisation is taken only where it holds up: any damage to the record, another
// Unicode version, or an entry whose content changed behind it, and the open tokenises what
// it cannot vouch for, ending with the index a tokenisation of every content gives; the
// close after such an open writes the record again.
TEST_F(MemoryCache, TheStoredTokenisationIsTakenOnlyWhereItHoldsUp) {
    std::vector<uint8_t> text;
    {
        Database base = open_memory_db(base_);
        text = cache_bytes(base, 2).value_or(std::vector<uint8_t>{});
        ASSERT_GT(text.size(), 8u);
        ASSERT_EQ(std::string(text.begin(), text.begin() + 8), "PMTXT001");
        base.with_locked_memory([&](EngineState&, Pager&, MemoryIndex& ix) {
            EXPECT_TRUE(ix.cache_current);
            EXPECT_EQ(text_signature(ix.text_index), tokenised(ix));
        });
    }

    struct Case {
        std::string name;
        std::optional<std::vector<uint8_t>> record;
        bool content_changed = false;
    };
    std::vector<Case> cases;
    auto flipped = text;
    flipped[text.size() / 2] ^= 0x10;
    cases.push_back({"flipped byte", flipped});
    cases.push_back({"cut to 11 bytes", std::vector<uint8_t>(text.begin(), text.begin() + 11)});
    cases.push_back({"missing", std::nullopt});
    auto version = text;
    version[12] ^= 0x01;  // the first byte of the Unicode version
    fix_crc(version);
    cases.push_back({"another Unicode version", version});
    auto terms = text;  // a term section that ends early, under a valid checksum
    terms.erase(terms.end() - 12, terms.end() - 4);
    fix_crc(terms);
    cases.push_back({"term section cut short", terms});
    cases.push_back({"a content changed behind it", text, true});

    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = copy_of(base_, dir_.file("text.pelmo"));
        set_cache_bytes(path, c.record, 2);
        if (c.content_changed) {
            Database db = open_memory_db(path);
            MemoryEntry e = db.read_memory_index([](const MemoryIndex& ix) { return ix.entries.begin()->second.clone(); });
            e.content = "a lantern and a harbour " + e.content;
            e.content_hash = compute_content_hash(e.content);
            auto payload = encode_memory_entry(e);
            ASSERT_TRUE(payload);
            test::put_raw_memory_row(db, e.id, *payload);
        }
        {
            Database db = open_memory_db(path);
            db.with_locked_memory([&](EngineState&, Pager&, MemoryIndex& ix) {
                EXPECT_FALSE(ix.cache_current);
                EXPECT_EQ(text_signature(ix.text_index), tokenised(ix));
                EXPECT_EQ(ix.unreadable.count, 0u);
            });
            if (!c.content_changed) {
                EXPECT_EQ(search_signature(db), reference_);
            }
        }
        {
            Database again = open_memory_db(path);
            again.with_locked_memory([&](EngineState&, Pager&, MemoryIndex& ix) {
                EXPECT_TRUE(ix.cache_current);
                EXPECT_EQ(text_signature(ix.text_index), tokenised(ix));
                // A removal and a replacement in an index restored from the record.
                const uint64_t first = ix.entries.begin()->first;
                (void)ix.remove_entries(std::vector<uint64_t>{first});
                ix.text_index.index_document(std::next(ix.entries.begin())->first, "a storm over the harbour");
                Bm25Index expected;
                for (const auto& [id, e] : ix.entries) {
                    expected.index_document(id, id == std::next(ix.entries.begin())->first ? "a storm over the harbour" : e.content);
                }
                EXPECT_EQ(text_signature(ix.text_index), text_signature(expected));
            });
        }
        std::filesystem::remove(path);
        std::filesystem::remove(path + "-wal");
    }
}

TEST(MemoryCacheWrites, OnlyWhenThereIsSomethingToKeep) {
    TempDir dir;
    const std::string path = dir.file("m.pelmo");
    { Database db = open_memory_db(path); }
    {
        Database db = open_memory_db(path);
        db.with_locked_state([&](EngineState& s, Pager&) { EXPECT_FALSE(s.catalog.has_table(kMemoryCacheTable)); });
        // One model keeps one dimension, so the order shows on the names: no model first,
        // then by name bytes, a name before the longer names it begins.
        MemoryDocument a = doc("alpha"), b = doc("beta"), c = doc("gamma"), d = doc("delta");
        a.vector = std::vector<float>{1, 0, 0, 0};
        b.vector = std::vector<float>{1, 0, 0, 0};
        b.embedding_model = "a";
        c.vector = std::vector<float>(2, 1.0f);
        c.embedding_model = "b";
        d.vector = std::vector<float>{0, 1, 0, 0};
        d.embedding_model = "ab";
        (void)test::put_memories(db, {c, d, b, a});
    }
    Database db = open_memory_db(path);
    auto bytes = cache_bytes(db);
    ASSERT_TRUE(bytes);
    auto find = [&](std::vector<uint8_t> pattern) {
        return std::search(bytes->begin(), bytes->end(), pattern.begin(), pattern.end()) - bytes->begin();
    };
    EXPECT_EQ((*bytes)[24], 0);
    const auto a4 = find({1, 1, 0, 0, 0, 'a', 4, 0, 0, 0}), ab4 = find({1, 2, 0, 0, 0, 'a', 'b', 4, 0, 0, 0}),
               b2 = find({1, 1, 0, 0, 0, 'b', 2, 0, 0, 0});
    EXPECT_LT(24, a4);
    EXPECT_LT(a4, ab4);
    EXPECT_LT(ab4, b2);
    EXPECT_LT(b2, static_cast<ptrdiff_t>(bytes->size()));
    MemoryDeleteFilter all;
    all.all = true;
    EXPECT_EQ(db.memory_delete(all), 4u);
    ASSERT_TRUE(db.save_index_snapshots());
    auto empty = cache_bytes(db);
    ASSERT_TRUE(empty);
    EXPECT_EQ(empty->size(), 28u);
    // Nothing changed since: the next save writes nothing.
    db.with_locked_memory([&](EngineState&, Pager&, MemoryIndex& ix) { EXPECT_TRUE(ix.cache_current); });
}

// A child commits one memory after another and reports each acknowledged id; killed at a
// random moment, the reopened database holds every acknowledged memory and finds it.
TEST(MemoryCrash, AcknowledgedInsertsSurviveSigkill) {
    TempDir dir;
    const std::string path = dir.file("crash.pelmo");
    { Database db = open_memory_db(path); }
    std::mt19937 rng(77);
    uint64_t next = 1;
    std::vector<uint64_t> acked_all;
    for (int round = 0; round < 6 && !HasFailure(); ++round) {
        int fds[2];
        ASSERT_EQ(pipe(fds), 0);
        const pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            close(fds[0]);
            auto db = Database::open(path);
            if (!db) _exit(2);
            HashEmbedder embedder(16);
            for (uint64_t k = next;; ++k) {
                MemoryDocument d = doc("unit" + std::to_string(k) + " of the stream");
                d.vector = embedder.embed(d.content);
                auto ids = db->memory_insert({d}, false, kNow + k);
                if (!ids) _exit(3);
                const uint64_t report[2] = {k, ids->front()};
                if (write(fds[1], report, sizeof report) != static_cast<ssize_t>(sizeof report)) _exit(4);
            }
        }
        close(fds[1]);
        uint64_t report[2] = {0, 0};
        std::vector<std::pair<uint64_t, uint64_t>> acked;
        for (uint32_t wait = 3 + rng() % 20; wait > 0; --wait) {
            if (read(fds[0], report, sizeof report) != static_cast<ssize_t>(sizeof report)) break;
            acked.emplace_back(report[0], report[1]);
        }
        usleep(static_cast<useconds_t>(rng() % 3000));
        kill(pid, SIGKILL);
        int status = 0;
        waitpid(pid, &status, 0);
        while (read(fds[0], report, sizeof report) == static_cast<ssize_t>(sizeof report))
            acked.emplace_back(report[0], report[1]);
        close(fds[0]);
        ASSERT_TRUE(WIFSIGNALED(status)) << "the child stopped by itself with status " << status;
        ASSERT_FALSE(acked.empty());
        Database db = open_memory_db(path);
        const auto stored = test::stored_memories(db);
        EXPECT_EQ(test::indexed_memories(db), stored);
        for (const auto& [k, id] : acked) {
            ASSERT_TRUE(stored.contains(id)) << "acknowledged unit " << k;
            MemorySearchRequest r;
            r.query_text = "unit" + std::to_string(k);
            r.query_embedding = HashEmbedder(16).embed("unit" + std::to_string(k) + " of the stream");
            auto hits = db.memory_search(r, kNow);
            ASSERT_TRUE(hits);
            ASSERT_FALSE(hits->hits.empty());
            EXPECT_EQ(hits->hits.front().entry.id, id) << "unit " << k;
            acked_all.push_back(id);
        }
        next = acked.back().first + 2;
    }
    EXPECT_GE(acked_all.size(), 18u);
}

TEST(MemoryInsert, ABatchIsStoredWholeOrNotAtAll) {
    TempDir dir;
    Database db = open_memory_db(dir.file("m.pelmo"));
    const auto before_ids = test::put_memories(db, {doc("kept one"), doc("kept two")});
    std::vector<MemoryDocument> batch;
    for (int i = 1; i <= 5; ++i) batch.push_back(doc("batch doc " + std::to_string(i)));
    batch[2].importance = 3.0f;
    auto r = db.memory_insert(batch, false, kNow);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "Constraint violation: Memory importance must be between zero and one");
    EXPECT_EQ(test::stored_memories(db).size(), 2u);
    EXPECT_EQ(test::indexed_memories(db), test::stored_memories(db));
    MemorySearchRequest q;
    q.query_text = "batch";
    auto hits = db.memory_search(q, kNow);
    ASSERT_TRUE(hits);
    EXPECT_TRUE(hits->hits.empty());

    EXPECT_EQ(db.memory_insert({}, false, kNow), std::vector<uint64_t>{});
    std::vector<MemoryDocument> huge(10'001, doc("x"));
    auto refused = db.memory_insert(huge, false, kNow);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "Constraint violation: Memory batch exceeds max_batch_documents");

    // Inside the caller's transaction: a savepoint; the caller's ROLLBACK leaves no phantom.
    ASSERT_TRUE(db.execute("BEGIN"));
    ASSERT_EQ(db.memory_insert({doc("phantom")}, false, kNow).value().size(), 1u);
    db.with_locked_state([&](EngineState&, Pager& p) { EXPECT_TRUE(p.in_transaction()); });
    ASSERT_TRUE(db.execute("ROLLBACK"));
    q.query_text = "phantom";
    EXPECT_TRUE(db.memory_search(q, kNow)->hits.empty());
    EXPECT_EQ(test::indexed_memories(db).size(), 2u);
    (void)before_ids;
}

TEST(MemoryScopes, OwnerScopeNarrowsEveryRequest) {
    TempDir dir;
    Database db = open_memory_db(dir.file("m.pelmo"));
    Database scoped = db.with_scope(MemoryScope{"Team", "s1"});
    MemoryDocument other = doc("outsider note");
    other.namespace_name = "elsewhere";
    const uint64_t outsider = test::put_memories(db, {other})[0];
    auto mine = scoped.memory_insert({doc("insider note")}, false, kNow);
    ASSERT_TRUE(mine);
    db.with_locked_memory([&](EngineState&, Pager&, MemoryIndex& ix) {
        const MemoryEntry& e = ix.entries.at(mine->front());
        EXPECT_EQ(e.namespace_name, std::optional<MemoryText>("Team"));
        EXPECT_EQ(e.session_id, std::optional<MemoryText>("s1"));
    });
    MemorySearchRequest r;
    r.query_text = "note";
    r.namespace_name = "team";
    auto found = scoped.memory_search(r, kNow);
    ASSERT_TRUE(found);
    ASSERT_EQ(found->hits.size(), 1u);
    EXPECT_EQ(found->hits[0].entry.id, mine->front());
    r.session_id = "s2";
    EXPECT_EQ(scoped.memory_search(r, kNow).error().message(),
              "Permission denied: Session 's2' is outside scoped owner session boundary");
    MemoryDocument foreign = doc("x");
    foreign.namespace_name = "Other";
    EXPECT_EQ(scoped.memory_insert({foreign}, false, kNow).error().message(),
              "Permission denied: Namespace 'Other' is outside scoped owner boundary 'Team'");
    MemoryDeleteFilter all;
    all.all = true;
    EXPECT_EQ(scoped.memory_delete(all).error().message(),
              "Permission denied: Global all=true deletion is forbidden on a scoped memory connection");
    EXPECT_EQ(scoped.forget(outsider).error().message(),
              "Permission denied: Memory #" + std::to_string(outsider) + " is outside scoped owner boundary");
    EXPECT_EQ(test::stored_memories(db).size(), 2u);
    RecallOptions refused;
    refused.namespace_name = "Other";
    EXPECT_TRUE(scoped.recall(std::string("note"), std::nullopt, 5, refused, kNow).empty());
    ASSERT_EQ(scoped.recall(std::string("note"), std::nullopt, 5, RecallOptions{}, kNow).size(), 1u);
    MemoryDeleteFilter team;
    team.namespace_name = "team";
    EXPECT_EQ(scoped.memory_delete(team), 1u);
    EXPECT_EQ(test::stored_memories(db).size(), 1u);
}

TEST(MemoryDeleteApi, NeedsAnExplicitFilter) {
    TempDir dir;
    Database db = open_memory_db(dir.file("m.pelmo"));
    (void)test::put_memories(db, {doc("a"), doc("b")});
    const std::string want = "Constraint violation: Deletion requires explicit source filters or all=true";
    EXPECT_EQ(db.memory_delete(MemoryDeleteFilter{}).error().message(), want);
    MemoryDeleteFilter keep;
    keep.keep_source_version = "rev-b";
    EXPECT_EQ(db.memory_delete(keep).error().message(), want);
    MemoryDeleteFilter all;
    all.all = true;
    EXPECT_EQ(db.memory_delete(all), 2u);
}

TEST(MemoryHandle, RememberRecallForgetThroughRollbackAndReopen) {
    TempDir dir;
    const std::string path = dir.file("m.pelmo");
    uint64_t kept = 0;
    {
        Database db = open_memory_db(path);
        EXPECT_EQ(db.remember_text("x", std::nanf(""), {}).error().message(),
                  "Constraint violation: Memory importance must be finite");
        EXPECT_EQ(db.remember("x", std::vector<float>{}, 0.5f, {}, kNow).error().message(),
                  "Constraint violation: Memory embedding must contain finite components and be nonempty");
        ASSERT_TRUE(db.execute("BEGIN"));
        ASSERT_TRUE(db.remember_text("the lighthouse keeper logs the storm", 0.7f, {"log"}));
        ASSERT_TRUE(db.remember_text("the harbour master counts ships", 0.2f, {}));
        auto in_txn = db.recall_text("lighthouse storm", 5);
        ASSERT_FALSE(in_txn.empty());
        EXPECT_EQ(in_txn[0].entry.content, "the lighthouse keeper logs the storm");
        ASSERT_TRUE(db.execute("ROLLBACK"));
        EXPECT_TRUE(db.recall_text("lighthouse storm", 5).empty());
        EXPECT_TRUE(test::stored_memories(db).empty());
        auto id = db.remember_text("the lighthouse keeper logs the storm", 0.7f, {"log"});
        ASSERT_TRUE(id);
        kept = *id;
        EXPECT_TRUE(db.recall_text("anything", 0).empty());
    }
    {
        Database db = open_memory_db(path);
        auto hits = db.recall_text("lighthouse", 5);
        ASSERT_EQ(hits.size(), 1u);
        EXPECT_EQ(hits[0].entry.id, kept);
        EXPECT_EQ(hits[0].entry.tags, std::pmr::vector<MemoryText>{"log"});
        EXPECT_EQ(db.forget(kept + 100), false);
        ASSERT_TRUE(db.execute("BEGIN"));
        EXPECT_EQ(db.forget(kept), true);
        ASSERT_TRUE(db.execute("ROLLBACK"));
        EXPECT_EQ(db.recall_text("lighthouse", 5).size(), 1u);
        EXPECT_EQ(db.forget(kept), true);
    }
    Database db = open_memory_db(path);
    EXPECT_TRUE(db.recall_text("lighthouse", 5).empty());
    EXPECT_TRUE(test::stored_memories(db).empty());
}

// The storage failing at each write of one memory operation in turn: the rows stay as
// they were and the index is exactly what the rows say.
TEST(MemoryWrites, AFailedWriteLeavesIndexAndRowsTogether) {
    TempDir dir;
    const std::string base = dir.file("base.pelmo");
    {
        Database db = open_memory_db(base);
        std::vector<MemoryDocument> docs;
        for (int i = 0; i < 40; ++i) docs.push_back(doc(std::string(600, char('a' + i % 26)), {"t" + std::to_string(i % 3)}));
        (void)test::put_memories(db, docs);
    }
    using Op = std::function<bool(Database&)>;
    const std::pair<const char*, Op> ops[] = {
        {"insert", [](Database& db) { return db.memory_insert({doc("new one"), doc("new two")}, false, kNow).has_value(); }},
        {"remember", [](Database& db) { return db.remember_text("remembered", 0.5f, {}).has_value(); }},
        {"forget", [](Database& db) { return db.forget(3).has_value(); }},
        {"delete", [](Database& db) {
             MemoryDeleteFilter f;
             f.tags = {"t1"};
             return db.memory_delete(f).has_value();
         }},
    };
    for (const auto& [name, op] : ops) {
        SCOPED_TRACE(name);
        int failures = 0;
        for (uint64_t k = 0; k < 100; ++k) {
            const std::string path = copy_of(base, dir.file(std::string(name) + std::to_string(k) + ".pelmo"));
            auto fault = std::make_shared<FaultInjectingStorage>(posix_storage());
            PagerOptions options;
            options.storage = fault;
            Database db = open_memory_db(path, options);
            const auto before = test::stored_memories(db);
            fault->arm({FaultKind::NoSpace, k, false});
            const bool ok = op(db);
            fault->disarm();
            if (ok) break;
            ++failures;
            EXPECT_EQ(test::stored_memories(db), before) << "k=" << k;
            EXPECT_EQ(test::indexed_memories(db), before) << "k=" << k;
            db.with_locked_memory([&](EngineState&, Pager&, MemoryIndex& ix) { EXPECT_EQ(test::check_memory_index(ix), ""); });
        }
        EXPECT_GT(failures, 0);
    }
}

TEST(MemoryWrites, SearchesWaitForAReopenAfterAFailedLog) {
    TempDir dir;
    auto fault = std::make_shared<FaultInjectingStorage>(posix_storage());
    PagerOptions options;
    options.storage = fault;
    Database db = open_memory_db(dir.file("m.pelmo"), options);
    (void)test::put_memories(db, {doc("before the fault")});
    // A checkpoint after every commit; the log's truncation there fails.
    db.with_locked_state([&](EngineState&, Pager& p) { p.set_checkpoint_threshold(1); });
    fault->arm({FaultKind::FailedTruncate, 0, true});
    (void)db.memory_insert({doc("committed before the checkpoint")}, false, kNow);
    bool poisoned = false;
    db.with_locked_state([&](EngineState&, Pager& p) { poisoned = p.requires_reopen(); });
    ASSERT_TRUE(poisoned);
    MemorySearchRequest r;
    r.query_text = "fault";
    EXPECT_EQ(db.memory_search(r, kNow).error().message(),
              "Transaction error: Storage requires reopen after an incomplete I/O recovery");
    fault->disarm();
}

TEST(MemoryWrites, SqlOnTheMemoryTablesIsFollowedByTheIndex) {
    TempDir dir;
    Database db = open_memory_db(dir.file("m.pelmo"));
    MemoryDocument one = doc("one");
    one.vector = std::vector<float>{1, 0};
    (void)test::put_memories(db, {one, doc("two")});
    ASSERT_TRUE(db.save_index_snapshots());
    db.with_locked_memory([&](EngineState&, Pager&, MemoryIndex& ix) { EXPECT_TRUE(ix.cache_current); });
    ASSERT_TRUE(db.execute("DROP TABLE __sys_memory_index"));
    db.with_locked_memory([&](EngineState&, Pager&, MemoryIndex& ix) {
        EXPECT_FALSE(ix.cache_current);
        EXPECT_EQ(ix.pending, MemoryIdSet{1});
    });
    ASSERT_TRUE(db.execute("DROP TABLE __sys_memory"));
    EXPECT_TRUE(test::indexed_memories(db).empty());
}

// Searches, inserts and listings of one database from several threads at once.
TEST(MemoryThreads, SearchInsertAndListTogether) {
    TempDir dir;
    Database db = open_memory_db(dir.file("m.pelmo"));
    (void)test::put_memories(db, {doc("seed memory")});
    std::atomic<bool> failed{false};
    std::vector<std::thread> threads;
    threads.emplace_back([&] {
        HashEmbedder e(16);
        for (int i = 0; i < 60; ++i) {
            MemoryDocument d = doc("inserted " + std::to_string(i));
            d.vector = e.embed(d.content);
            if (!db.memory_insert({d}, false, kNow + i)) failed = true;
        }
    });
    threads.emplace_back([&] {
        HashEmbedder e(16);
        for (int i = 0; i < 60; ++i) {
            MemorySearchRequest r;
            r.query_text = "inserted";
            r.query_embedding = e.embed("inserted " + std::to_string(i));
            if (!db.memory_search(r, kNow)) failed = true;
        }
    });
    threads.emplace_back([&] {
        for (int i = 0; i < 60; ++i) {
            Database copy = db;
            const size_t n = copy.read_memory_index([](const MemoryIndex& ix) {
                size_t chars = 0;
                for (const auto& [id, e] : ix.entries) chars += e.content.size();
                return chars > 0 ? ix.entries.size() : 0;
            });
            if (n == 0) failed = true;
            (void)copy.recall_text("inserted", 3);
        }
    });
    threads.emplace_back([&] {
        for (int i = 0; i < 30; ++i) {
            if (!db.execute("CREATE TABLE IF NOT EXISTS side (a INTEGER)")) failed = true;
            if (!db.query("SELECT count(*) FROM side")) failed = true;
        }
    });
    for (auto& t : threads) t.join();
    EXPECT_FALSE(failed.load());
    EXPECT_EQ(test::indexed_memories(db).size(), 61u);
}

// A program that ends through exit() while it still holds a handle saves the cache.
TEST(MemoryExit, TheCacheIsSavedAtExit) {
    TempDir dir;
    const std::string path = dir.file("m.pelmo");
    std::fflush(nullptr);  // the child's exit() must not write the parent's buffered output
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        auto opened = Database::open(path);
        if (!opened) _exit(2);
        auto* db = new Database(std::move(*opened));
        MemoryDocument d = doc("kept at exit");
        d.vector = std::vector<float>{1, 2, 3};
        if (!db->memory_insert({d}, false, kNow)) _exit(3);
        std::exit(0);  // the handle is never dropped
    }
    int status = 0;
    waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    Database db = open_memory_db(path);
    db.with_locked_memory([&](EngineState&, Pager&, MemoryIndex& ix) {
        EXPECT_EQ(ix.entries.size(), 1u);
        EXPECT_TRUE(ix.cache_current);
        EXPECT_EQ(ix.placements.size(), 1u);
    });
}

}  // namespace
}  // namespace pelmora
