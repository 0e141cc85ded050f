// The memory index cache on whole databases: what the close stores beside the rows (the
// index cache, the text cache and their lengths) and what the open takes from it, whole,
// damaged or stale.
#include <algorithm>
#include <bit>
#include <filesystem>
#include <random>

#include <gtest/gtest.h>

#include "pelmora/crypto/crc32.h"
#include "pelmora/memory/memory_cache.h"
#include "pelmora/memory/memory_text_cache.h"
#include "tests/pelmora/memory/memory_fixture.h"
#include "tests/pelmora/memory/memory_index_checker.h"

namespace pelmora {
namespace {

using halvoren::testing::TempDir;
using test::copy_of;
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

// Beside the two records, the close keeps their lengths; the open takes them only as a hint
// for its reads, so without them, or with wrong or damaged ones, it restores the same.
TEST_F(MemoryCache, TheRecordsLengthsAreOnlyAHint) {
    std::optional<std::vector<uint8_t>> text, lengths;
    {
        Database db = open_memory_db(base_);
        text = cache_bytes(db, kMemoryTextCacheKey);
        lengths = cache_bytes(db, kMemoryCacheLengthsKey);
    }
    ASSERT_TRUE(text && lengths);
    ASSERT_EQ(lengths->size(), 28u);
    EXPECT_TRUE(std::equal(lengths->begin(), lengths->begin() + 8, kMemoryCacheLengthsMagic));
    BinaryCursor c{std::span(*lengths), 8};
    EXPECT_EQ(*binary_read_u64(c, "index"), cache_.size());
    EXPECT_EQ(*binary_read_u64(c, "text"), text->size());

    auto halved = *lengths;
    halved[8 + 2] = 0;  // the index cache "shorter" than it is
    fix_crc(halved);
    auto huge = *lengths;
    std::fill(huge.begin() + 8, huge.begin() + 24, 0x7F);
    fix_crc(huge);
    auto flipped = *lengths;
    flipped[9] ^= 0x10;
    const std::vector<std::pair<std::string, std::optional<std::vector<uint8_t>>>> cases = {
        {"none", std::nullopt}, {"too short", halved}, {"too long", huge}, {"damaged", flipped}};
    for (const auto& [name, bytes] : cases) {
        SCOPED_TRACE(name);
        const std::string path = copy_of(base_, dir_.file("lengths.pelmo"));
        set_cache_bytes(path, bytes, kMemoryCacheLengthsKey);
        {
            Database db = open_memory_db(path);
            db.with_locked_memory([&](EngineState&, Pager&, MemoryIndex& ix) {
                EXPECT_TRUE(ix.cache_current);
                EXPECT_TRUE(ix.pending.empty());
                EXPECT_EQ(ix.spaces.size(), 2u);
                EXPECT_EQ(test::check_memory_index(ix), "");
            });
            EXPECT_EQ(search_signature(db), reference_);
        }
        std::filesystem::remove(path);
        std::filesystem::remove(path + "-wal");
    }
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

// The text cache record with its documents listed in descending id, each posting's place
// following its document, under a valid checksum: not what the writer writes, but a record
// the reader takes all the same.
std::vector<uint8_t> documents_reversed(const std::vector<uint8_t>& record) {
    const std::span<const uint8_t> body = std::span(record).first(record.size() - 4);
    BinaryCursor c{body, 8};
    EXPECT_TRUE(binary_read_string(c, "unicode_version"));
    const uint32_t n = *binary_read_u32(c, "documents");
    std::vector<uint8_t> out(record.begin(), record.begin() + static_cast<std::ptrdiff_t>(c.pos));
    for (uint32_t i = n; i-- > 0;) {
        const auto at = record.begin() + static_cast<std::ptrdiff_t>(c.pos + 28 * size_t{i});
        out.insert(out.end(), at, at + 28);
    }
    c.pos += 28 * size_t{n};
    const auto varint = [&](uint64_t& v) {
        v = 0;
        for (int shift = 0;; shift += 7) {
            const uint8_t b = body[c.pos++];
            v |= static_cast<uint64_t>(b & 0x7F) << shift;
            if ((b & 0x80) == 0) return;
        }
    };
    const auto put = [&](uint64_t v) {
        for (; v >= 0x80; v >>= 7) out.push_back(static_cast<uint8_t>(v | 0x80));
        out.push_back(static_cast<uint8_t>(v));
    };
    const uint32_t terms = *binary_read_u32(c, "terms");
    binary_write_u32(out, terms);
    for (uint32_t t = 0; t < terms; ++t) {
        const size_t from = c.pos;
        EXPECT_TRUE(binary_read_string(c, "term"));
        const uint32_t postings = *binary_read_u32(c, "postings");
        out.insert(out.end(), record.begin() + static_cast<std::ptrdiff_t>(from),
                   record.begin() + static_cast<std::ptrdiff_t>(c.pos));
        int64_t place = 0, previous = 0;
        for (uint32_t i = 0; i < postings; ++i) {
            uint64_t delta = 0, tf = 0;
            varint(delta);
            varint(tf);
            place += static_cast<int64_t>(delta >> 1) ^ -static_cast<int64_t>(delta & 1);
            const int64_t moved = static_cast<int64_t>(n) - 1 - place;
            const int64_t d = moved - previous;
            put((static_cast<uint64_t>(d) << 1) ^ static_cast<uint64_t>(d >> 63));
            put(tf);
            previous = moved;
        }
    }
    EXPECT_EQ(c.pos, body.size());
    out.resize(out.size() + 4);
    fix_crc(out);
    return out;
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

// A record whose documents are not in ascending id is taken as a sorted one is.
TEST_F(MemoryCache, TheStoredTokenisationIsTakenInAnyDocumentOrder) {
    std::vector<uint8_t> text;
    {
        Database base = open_memory_db(base_);
        text = cache_bytes(base, kMemoryTextCacheKey).value_or(std::vector<uint8_t>{});
    }
    ASSERT_GT(text.size(), 8u);
    const std::vector<uint8_t> reversed = documents_reversed(text);
    ASSERT_NE(reversed, text);
    const std::string path = copy_of(base_, dir_.file("reversed.pelmo"));
    set_cache_bytes(path, reversed, kMemoryTextCacheKey);
    Database db = open_memory_db(path);
    db.with_locked_memory([&](EngineState&, Pager&, MemoryIndex& ix) {
        EXPECT_TRUE(ix.cache_current);
        EXPECT_EQ(text_signature(ix.text_index), tokenised(ix));
    });
    EXPECT_EQ(search_signature(db), reference_);
}

// The store of base_docs() as the code before the second record version closed it (its
// index cache a "PMIDX001" record, FNV-1a fingerprints), copied with VACUUM INTO, and what
// that code's open answered to search_signature: ids with the score bits.
const std::string kFirstRecordStore = HALVOREN_SOURCE_DIR "/tests/pelmora/memory/fixtures/memory_first_cache_record.pelmo";
const std::vector<std::pair<uint64_t, uint32_t>> kFirstRecordAnswers = {
    {8, 0x3f4fdf3b},  {14, 0x3f4ac235}, {2, 0x3f0ccccd},  {3, 0x3f066667},  {5, 0x3f008e79},  {6, 0x3ef66667},
    {46, 0x3ee66666}, {9, 0x3ee37238},  {16, 0x3f5685e8}, {46, 0x3f4018d2}, {22, 0x3f37a382}, {34, 0x3f280000},
    {1, 0x3f0ccccd},  {4, 0x3f066667},  {7, 0x3f008e79},  {10, 0x3ef66667}, {8, 0x3f5b126e},  {24, 0x3f1dbbbc},
    {2, 0x3f0ccccd},  {3, 0x3f066667},  {5, 0x3f008e79},  {6, 0x3ef66667},  {26, 0x3ee66666}, {9, 0x3ee37238},
    {1, 0x3f75fb8c},  {13, 0x3f6978d4}, {19, 0x3f4e4774}, {31, 0x3f4d5823}, {4, 0x3f066667},  {7, 0x3f008e79},
    {10, 0x3ef66667}, {16, 0x3ee37238}, {3, 0x3f672b01},  {9, 0x3f5ae7da},  {21, 0x3f279ace}, {23, 0x3f2284ca},
    {2, 0x3f0ccccd},  {5, 0x3f008e79},  {6, 0x3ef66667},  {8, 0x3eec8b44},  {1, 0x3f719999},  {13, 0x3f643c52},
    {19, 0x3f4e4774}, {31, 0x3f489031}, {4, 0x3f066667},  {7, 0x3f008e79},  {10, 0x3ef66667}, {3, 0x3ee66666},
};

std::string record_magic(Database& db) {
    const auto b = cache_bytes(db);
    return b && b->size() >= 8 ? std::string(b->begin(), b->begin() + 8) : std::string();
}

// The first record restores every space (nothing is left to the upkeep) and answers as the
// code that wrote it did; the close then writes the current record, which restores the same
// index again, and after a change a reopen answers as the session that made it.
TEST(MemoryCacheVersions, FirstRecordAnswersAsBeforeAndTheCurrentOneRoundTrips) {
    TempDir dir;
    const std::string path = dir.file("first.pelmo");
    std::filesystem::copy_file(kFirstRecordStore, path);
    const auto restored = [](Database& db, bool current) {
        db.with_locked_memory([&](EngineState&, Pager&, MemoryIndex& ix) {
            EXPECT_EQ(ix.cache_current, current);
            EXPECT_TRUE(ix.pending.empty());
            EXPECT_EQ(ix.spaces.size(), 2u);
            EXPECT_EQ(ix.placements.size(), 48u);
            EXPECT_EQ(test::check_memory_index(ix), "");
        });
    };
    {
        Database db = open_memory_db(path);
        EXPECT_EQ(record_magic(db), "PMIDX001");
        restored(db, false);  // served this open, rewritten by the close
        EXPECT_EQ(search_signature(db), kFirstRecordAnswers);
    }
    std::vector<std::pair<uint64_t, uint32_t>> live;
    {
        Database db = open_memory_db(path);
        EXPECT_EQ(record_magic(db), "PMIDX002");
        restored(db, true);
        EXPECT_EQ(search_signature(db), kFirstRecordAnswers);
        std::mt19937 rng(5);
        MemoryDocument d = doc("storm over the harbour", {"t1"});
        d.vector = unit_vector(rng, 8);
        ASSERT_EQ(test::put_memories(db, {d}, kNow).size(), 1u);
        live = search_signature(db);
    }
    Database db = open_memory_db(path);
    EXPECT_EQ(record_magic(db), "PMIDX002");
    db.with_locked_memory([&](EngineState&, Pager&, MemoryIndex& ix) {
        EXPECT_TRUE(ix.cache_current);
        EXPECT_TRUE(ix.pending.empty());
        EXPECT_EQ(ix.placements.size(), 49u);
    });
    EXPECT_EQ(search_signature(db), live);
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

}  // namespace
}  // namespace pelmora
