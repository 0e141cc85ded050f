// Vector search: the index strategy and the scan strategy against a brute-force reference
// over 2,000 random 32-dimension rows, nearest first with ties by row id, without and with
// a WHERE (one served by a single index bucket, one by a scan).
//
// The table's index is given a search width covering the whole table, so the comparison
// checks the statement (allowed ids, fetches, order, projection) rather than the graph's
// recall. The second VECTOR column holds the same vectors and is always scanned; once the
// table's index entry is gone, the first one is scanned too.
#include <algorithm>
#include <cmath>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "tests/pelmora/support/database_fixture.h"
#include "pelmora/query/select_exec.h"
#include "pelmora/vector/hnsw_index_map.h"

namespace pelmora {
namespace {

using halvoren::testing::TempDir;

constexpr int kRows = 2000;
constexpr int kDims = 32;
constexpr int kDuplicates = 100;  // rows 1901..2000 repeat the vectors of rows 1..100

std::string vector_text(const std::vector<float>& v) {
    std::string s = "[";
    for (size_t i = 0; i < v.size(); ++i) s += fmt::format("{}{:.8f}", i ? ", " : "", v[i]);
    return s + "]";
}

double reference_distance(const std::vector<float>& a, const std::vector<float>& b) {
    double dot = 0, na = 0, nb = 0;
    for (size_t i = 0; i < a.size(); ++i) {
        dot += double(a[i]) * b[i];
        na += double(a[i]) * a[i];
        nb += double(b[i]) * b[i];
    }
    return 1.0 - std::clamp(dot / (std::sqrt(na) * std::sqrt(nb)), -1.0, 1.0);
}

std::string category(int id) { return fmt::format("c{}", id % 8); }

class VectorSearchTest : public ::testing::Test {
protected:
    void SetUp() override {
        db_ = std::make_unique<Database>(test::open_db(dir_.file("db.pelmo")));
        test::must(db_->execute("CREATE TABLE t (id INTEGER PRIMARY KEY, cat TEXT, e VECTOR(32), f VECTOR(32))"));
        test::must(db_->execute("CREATE INDEX idx_cat ON t (cat)"));
        db_->with_locked_state([&](EngineState& s, Pager&) {
            auto* map = dynamic_cast<HnswIndexMap*>(s.vector_indexes.get());
            ASSERT_NE(map, nullptr);
            HnswIndex* index = map->find("t");
            ASSERT_NE(index, nullptr);
            HnswConfig config;
            config.ef_search = kRows;
            *index = HnswIndex::with_config(kDims, DistanceMetric::Cosine, config, 7);
        });
        std::mt19937 rng(11);
        // Components k/256: exact in decimal, so the stored vectors are the reference's.
        std::uniform_int_distribution<int> comp(-256, 256);
        test::must(db_->execute("BEGIN"));
        for (int id = 1; id <= kRows; ++id) {
            std::vector<float> v(kDims);
            if (id > kRows - kDuplicates) {
                v = vectors_[id - (kRows - kDuplicates) - 1];
            } else {
                for (float& x : v) x = static_cast<float>(comp(rng)) / 256.0f;
            }
            vectors_.push_back(v);
            const std::string text = vector_text(v);
            test::must(db_->execute(fmt::format("INSERT INTO t VALUES ({}, '{}', {}, {})", id, category(id), text, text)));
        }
        test::must(db_->execute("COMMIT"));
    }

    // Ids of the k nearest rows that pass `keep`, ties by id.
    std::vector<int64_t> reference(const std::vector<float>& q, size_t k, bool (*keep)(int)) const {
        std::vector<std::pair<double, int64_t>> all;
        for (int id = 1; id <= kRows; ++id)
            if (keep(id)) all.emplace_back(reference_distance(q, vectors_[id - 1]), id);
        std::sort(all.begin(), all.end());
        std::vector<int64_t> out;
        for (size_t i = 0; i < std::min(k, all.size()); ++i) out.push_back(all[i].second);
        return out;
    }

    std::vector<int64_t> ids(const std::string& sql) {
        auto rows = db_->query(sql);
        EXPECT_TRUE(rows) << sql << ": " << (rows ? "" : rows.error().message());
        std::vector<int64_t> out;
        if (rows)
            for (const Row& r : *rows) out.push_back(r.values.at(0).as_integer());
        return out;
    }

    TempDir dir_;
    std::unique_ptr<Database> db_;
    std::vector<std::vector<float>> vectors_;
};

TEST_F(VectorSearchTest, BothStrategiesMatchBruteForce) {
    std::mt19937 rng(5);
    std::uniform_int_distribution<int> comp(-256, 256);
    std::vector<std::vector<float>> queries;
    for (int i = 0; i < 12; ++i) {
        std::vector<float> q(kDims);
        for (float& x : q) x = static_cast<float>(comp(rng)) / 256.0f;
        queries.push_back(q);
    }
    // Queries equal to a duplicated vector: two rows tie at the top.
    for (int id : {3, 42, 77}) queries.push_back(vectors_[id - 1]);

    struct Filter {
        std::string where;
        bool (*keep)(int);
    };
    const std::vector<Filter> filters = {
        {"", [](int) { return true; }},
        {" WHERE cat = 'c3'", [](int id) { return category(id) == "c3"; }},
        {" WHERE id > 1500", [](int id) { return id > 1500; }},
    };
    const size_t ks[] = {1, 2, 10, 37};
    struct Case {
        std::string tail;  // "= [..] TOP k WHERE .."
        std::vector<int64_t> expected;
    };
    std::vector<Case> cases;
    size_t n = 0;
    for (const auto& q : queries) {
        for (const Filter& f : filters) {
            const size_t k = ks[n++ % 4];
            cases.push_back({fmt::format("= {} TOP {}{}", vector_text(q), k, f.where), reference(q, k, f.keep)});
            ASSERT_EQ(cases.back().expected.size(), k);
        }
    }
    auto run_all = [&](const char* column, const char* strategy) {
        for (const Case& c : cases)
            EXPECT_EQ(ids(fmt::format("SELECT id FROM t VECTOR NEAR {} {}", column, c.tail)), c.expected)
                << strategy << " " << c.tail.substr(c.tail.find(" TOP"));
    };
    // The index: each cat filter reads one bucket and no row, each id filter scans the table
    // once for the allowed ids.
    select_read_counters() = {};
    run_all("e", "index");
    EXPECT_EQ(select_read_counters().buckets, queries.size());
    EXPECT_EQ(select_read_counters().rows_read, queries.size() * kRows);
    // The duplicated rows come back as a pair, the smaller id first.
    EXPECT_EQ(ids(fmt::format("SELECT id FROM t VECTOR NEAR e = {} TOP 2", vector_text(vectors_[41]))),
              (std::vector<int64_t>{42, kRows - kDuplicates + 42}));

    select_read_counters() = {};
    run_all("f", "scan of the second VECTOR column");
    EXPECT_EQ(select_read_counters().buckets, 0u);
    EXPECT_EQ(select_read_counters().rows_read, cases.size() * kRows);
    // Without the table's index entry the first VECTOR column is scanned as well.
    db_->with_locked_state([&](EngineState& s, Pager&) { s.vector_indexes->erase("t"); });
    select_read_counters() = {};
    run_all("e", "scan of the first VECTOR column");
    EXPECT_EQ(select_read_counters().fetches, 0u);
    EXPECT_EQ(select_read_counters().rows_read, cases.size() * kRows);
}

TEST_F(VectorSearchTest, IndexedEqualityReadsOneBucketAndNoTableScan) {
    const std::string qt = vector_text(vectors_[0]);
    select_read_counters() = {};
    auto rows = db_->query(fmt::format("SELECT id, cat FROM t VECTOR NEAR e = {} TOP 5 WHERE cat = 'c1'", qt));
    ASSERT_TRUE(rows) << rows.error().message();
    EXPECT_EQ(select_read_counters().buckets, 1u);
    EXPECT_EQ(select_read_counters().rows_read, 0u);
    EXPECT_EQ(select_read_counters().fetches, 5u);
    ASSERT_EQ(rows->size(), 5u);
    EXPECT_EQ(rows->front().values[0].as_integer(), 1);
    for (const Row& r : *rows) EXPECT_EQ(r.values[1].as_text(), "c1");

    // A value no row holds: one bucket, no rows.
    select_read_counters() = {};
    EXPECT_TRUE(ids(fmt::format("SELECT id FROM t VECTOR NEAR e = {} TOP 5 WHERE cat = 'zz'", qt)).empty());

    // The scan strategy reads every row once, whatever k is.
    select_read_counters() = {};
    EXPECT_EQ(ids(fmt::format("SELECT id FROM t VECTOR NEAR f = {} TOP 3", qt)).size(), 3u);
    EXPECT_EQ(select_read_counters().rows_read, static_cast<uint64_t>(kRows));
}

// Rows far larger than a page keep their head in the leaf and the rest in overflow pages.
// Each hit is decoded only as far as the items read; whichever columns they name, before or
// after the vector, the answer is the row as it was stored.
TEST(VectorSearchFetch, ItemsComeBackWhateverPartOfTheRowHoldsThem) {
    TempDir dir;
    Database db = test::open_db(dir.file("wide.pelmo"));
    test::must(db.execute("CREATE TABLE w (id INTEGER PRIMARY KEY, name TEXT, e VECTOR(700), tail TEXT, n REAL)"));
    const std::string long_name(1500, 'x');  // past what the leaf keeps of a row
    auto vec = [](int id) {
        std::vector<float> v(700, 0.25f);
        v[static_cast<size_t>(id)] = 4.0f;
        return v;
    };
    for (int id = 1; id <= 6; ++id) {
        const std::string name = id == 4 ? long_name : fmt::format("n{}", id);
        test::must(db.execute(fmt::format("INSERT INTO w VALUES ({}, '{}', {}, 't{}', {}.5)", id, name,
                                          vector_text(vec(id)), id, id)));
    }
    struct Case {
        std::string items;
        std::vector<std::string> want;  // debug forms of the nearest row's values
    };
    const std::string v2 = vector_text(vec(2));
    const Case cases[] = {
        {"id", {"Integer(2)"}},
        {"name, id", {"Text(\"n2\")", "Integer(2)"}},
        {"tail", {"Text(\"t2\")"}},
        {"n, id", {"Real(2.5)", "Integer(2)"}},
    };
    for (const Case& c : cases) {
        auto rows = db.query(fmt::format("SELECT {} FROM w VECTOR NEAR e = {} TOP 1", c.items, v2));
        ASSERT_TRUE(rows) << c.items << ": " << rows.error().message();
        ASSERT_EQ(rows->size(), 1u) << c.items;
        std::vector<std::string> got;
        for (const Value& v : (*rows)[0].values) got.push_back(value_debug(v));
        EXPECT_EQ(got, c.want) << c.items;
    }
    // The vector itself, every column, and a name that itself runs into the overflow pages.
    auto whole = db.query(fmt::format("SELECT * FROM w VECTOR NEAR e = {} TOP 1", v2));
    ASSERT_TRUE(whole) << whole.error().message();
    ASSERT_EQ((*whole)[0].values.size(), 5u);
    EXPECT_EQ((*whole)[0].values[2].as_vector(), vec(2));
    auto e_only = db.query(fmt::format("SELECT e, tail FROM w VECTOR NEAR e = {} TOP 1", v2));
    ASSERT_TRUE(e_only) << e_only.error().message();
    EXPECT_EQ((*e_only)[0].values[0].as_vector(), vec(2));
    EXPECT_EQ((*e_only)[0].values[1].as_text(), "t2");
    auto named = db.query(fmt::format("SELECT name, id FROM w VECTOR NEAR e = {} TOP 1", vector_text(vec(4))));
    ASSERT_TRUE(named) << named.error().message();
    EXPECT_EQ((*named)[0].values[0].as_text(), long_name);
    EXPECT_EQ((*named)[0].values[1].as_integer(), 4);
}

std::string file_bytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), {});
}

// Vector snapshots are saved only when an index changed: closing after a session that only
// read leaves the database file and its log byte for byte as they were, while a session that
// changed an index still saves it, and the next open finds the change.
TEST(VectorSnapshotSave, ReadOnlySessionWritesNothingAtClose) {
    TempDir dir;
    const std::string path = dir.file("v.pelmo"), wal = dir.file("v.pelmo-wal");
    {
        auto db = Database::open(path);
        ASSERT_TRUE(db) << db.error().message();
        test::must(db->execute("CREATE TABLE t (id INTEGER PRIMARY KEY, e VECTOR(3))"));
        for (int i = 1; i <= 20; ++i)
            test::must(db->execute(fmt::format("INSERT INTO t VALUES ({}, [{}, 1.0, 0.5])", i, i)));
    }
    // The close took the log (the snapshot save among it) into the file: the log holds its
    // header alone.
    ASSERT_TRUE(Database::open(path));
    const std::string db_before = file_bytes(path), wal_before = file_bytes(wal);
    ASSERT_EQ(wal_before.size(), 32u);
    for (int round = 0; round < 2; ++round) {
        auto db = Database::open(path);
        ASSERT_TRUE(db) << db.error().message();
        auto rows = db->query("SELECT COUNT(*) FROM t");
        ASSERT_TRUE(rows) << rows.error().message();
        EXPECT_EQ((*rows)[0].values[0].as_integer(), 20);
        auto near = db->query("SELECT id FROM t VECTOR NEAR e = [3.0, 1.0, 0.5] TOP 1");
        ASSERT_TRUE(near) << near.error().message();
    }
    EXPECT_EQ(file_bytes(path), db_before);
    EXPECT_EQ(file_bytes(wal), wal_before);

    {
        auto db = Database::open(path);
        ASSERT_TRUE(db);
        test::must(db->execute("DELETE FROM t WHERE id > 1"));
    }
    EXPECT_NE(file_bytes(path), db_before);
    auto db = Database::open(path);
    ASSERT_TRUE(db);
    auto near = db->query("SELECT id FROM t VECTOR NEAR e = [20.0, 1.0, 0.5] TOP 5");
    ASSERT_TRUE(near) << near.error().message();
    ASSERT_EQ(near->size(), 1u);
    EXPECT_EQ((*near)[0].values[0].as_integer(), 1);
}

}  // namespace
}  // namespace pelmora
