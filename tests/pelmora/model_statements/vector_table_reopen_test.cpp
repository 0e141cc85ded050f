// A vector table's stored index across versions of its record. The fixture file was made
// by the code that wrote each vector into the snapshot record too (its script beside it);
// opened now it answers as that code answered, and a session that changes nothing leaves
// it byte for byte (so the index was restored, not rebuilt). Once a change is committed
// the record leaves the vectors to the rows, and the next open restores the very index
// the session had, also after a SIGKILL at any moment of a run of commits.
#include <cmath>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/pelmora/support/crash_trial.h"
#include "tests/pelmora/support/database_fixture.h"
#include "pelmora/vector/hnsw_index_map.h"

namespace pelmora {
namespace {

using halvoren::testing::TempDir;

const std::string kFixtures = HALVOREN_SOURCE_DIR "/tests/pelmora/model_statements/fixtures/";

std::string file_bytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::vector<std::string> query_lines() {
    std::ifstream in(kFixtures + "vector_table_first_record_queries.sql");
    std::vector<std::string> out;
    for (std::string line; std::getline(in, line);)
        if (!line.empty()) out.push_back(line);
    return out;
}

std::vector<std::vector<int64_t>> answers(Database& db, const std::vector<std::string>& queries) {
    std::vector<std::vector<int64_t>> out;
    for (const auto& q : queries) {
        auto rows = db.query(q);
        EXPECT_TRUE(rows) << q << ": " << rows.error().message();
        auto& ids = out.emplace_back();
        if (rows)
            for (const auto& r : *rows) ids.push_back(r.values[0].as_integer());
    }
    return out;
}

TEST(VectorTableReopen, FirstRecordFileAnswersAsBeforeAndTheNewRecordRoundTrips) {
    const auto queries = query_lines();
    ASSERT_EQ(queries.size(), 6u);
    // What the writing code answered on this file.
    const std::vector<std::vector<int64_t>> before = {
        {118, 18, 61, 86, 88, 44, 8, 108}, {48, 105, 74, 15, 70, 67, 83, 95}, {59, 96, 9, 48, 2, 74, 76, 1},
        {43, 32, 105, 87, 92, 103, 45, 76}, {33, 88, 87, 46, 41, 44, 16, 72}, {42, 69, 48, 15, 105, 95, 23, 1},
    };
    TempDir dir;
    const std::string path = dir.file("old.pelmo");
    std::filesystem::copy_file(kFixtures + "vector_table_first_record.pelmo", path);
    const std::string stored = file_bytes(path);
    ASSERT_NE(stored.find("PVSNAP01"), std::string::npos);
    ASSERT_EQ(stored.find("PVSNAP02"), std::string::npos);
    {
        Database db = test::open_db(path);
        EXPECT_EQ(answers(db, queries), before);
    }
    EXPECT_EQ(file_bytes(path), stored);

    std::vector<std::vector<int64_t>> live;
    {
        Database db = test::open_db(path);
        std::string v = "[";
        for (int i = 0; i < 16; ++i) v += (i ? ", " : "") + std::to_string(0.05 * i - 0.4);
        test::must(db.execute("INSERT INTO docs VALUES (500, 'new', " + v + "])"));
        test::must(db.execute("UPDATE docs SET e = " + v + "] WHERE id = 18"));
        test::must(db.execute("DELETE FROM docs WHERE id = 48"));
        live = answers(db, queries);
    }
    const std::string rewritten = file_bytes(path);
    EXPECT_NE(rewritten.find("PVSNAP02"), std::string::npos);
    {
        Database db = test::open_db(path);
        EXPECT_EQ(answers(db, queries), live);
    }
    EXPECT_EQ(file_bytes(path), rewritten);
}

std::string crash_vector(uint64_t k, int salt) {
    std::string v = "[";
    for (int i = 0; i < 8; ++i) v += (i ? ", " : "") + std::to_string(std::sin(0.37 * k + i + salt));
    return v + "]";
}

// Unit k, one transaction (whose COMMIT stores the index's record with the rows), inserts
// row k; every fourth also gives row k-1 a new vector and deletes row k-3.
bool run_crash_unit(Database& db, uint64_t k) {
    std::vector<std::string> texts = {"BEGIN",
                                      "INSERT INTO docs VALUES (" + std::to_string(k) + ", " + crash_vector(k, 0) + ")"};
    if (k % 4 == 0) {
        texts.push_back("UPDATE docs SET e = " + crash_vector(k - 1, 5) + " WHERE id = " + std::to_string(k - 1));
        texts.push_back("DELETE FROM docs WHERE id = " + std::to_string(k - 3));
    }
    texts.push_back("COMMIT");
    for (const auto& sql : texts)
        if (!db.execute(sql)) return false;
    return true;
}

// After a reopen the index holds exactly the rows' vectors, bit for bit, and was restored
// from its record rather than rebuilt.
void expect_index_is_the_rows(Database& db) {
    auto rows = db.query("SELECT id, e FROM docs");
    ASSERT_TRUE(rows) << rows.error().message();
    std::map<uint64_t, std::vector<float>> want;
    for (const auto& r : *rows) want[static_cast<uint64_t>(r.values[0].as_integer())] = r.values[1].as_vector();
    db.with_locked_state([&](EngineState& state, Pager&) {
        EXPECT_FALSE(state.vector_indexes->any_changed());
        auto* map = dynamic_cast<HnswIndexMap*>(state.vector_indexes.get());
        ASSERT_NE(map, nullptr);
        const HnswIndex* index = map->find("docs");
        ASSERT_NE(index, nullptr);
        std::map<uint64_t, std::vector<float>> got;
        for (const auto& n : index->snapshot().nodes) got[n.id] = n.vector;
        EXPECT_EQ(got, want);
    });
}

TEST(VectorTableReopen, IndexIsTheRowsAfterSigkill) {
    TempDir dir;
    const std::string path = dir.file("crash.pelmo");
    {
        Database db = test::open_db(path);
        test::must(db.execute("CREATE TABLE docs (id INTEGER PRIMARY KEY, e VECTOR(8))"));
        test::must(db.execute("INSERT INTO docs VALUES (1, " + crash_vector(1, 0) + ")"));
    }
    std::mt19937 rng(77);
    uint64_t first = 2;
    int rounds_with_acks = 0;
    constexpr int kRounds = 30;
    for (int round = 0; round < kRounds && !HasFailure(); ++round) {
        const auto run = test::run_and_kill(
            [&](int fd) {
                auto db = Database::open(path);
                if (!db) _exit(2);
                for (uint64_t k = first;; ++k) {
                    if (!run_crash_unit(*db, k)) _exit(3);
                    if (write(fd, &k, sizeof k) != static_cast<ssize_t>(sizeof k)) _exit(4);
                }
            },
            1 + rng() % 4, rng, 3000);
        ASSERT_TRUE(run.forked);
        ASSERT_TRUE(WIFSIGNALED(run.status)) << "the child stopped by itself with status " << run.status;
        const uint64_t acked = run.reports.empty() ? first - 1 : run.reports.back();
        if (acked >= first) ++rounds_with_acks;
        Database db = test::open_db(path);
        expect_index_is_the_rows(db);
        auto last = db.query("SELECT id FROM docs WHERE id = " + std::to_string(acked));
        ASSERT_TRUE(last);
        EXPECT_EQ(last->size(), 1u) << "acknowledged unit " << acked;
        // Past anything this round may have committed unacknowledged.
        first = acked + 2;
    }
    EXPECT_GT(rounds_with_acks, kRounds / 2);
}

}  // namespace
}  // namespace pelmora
