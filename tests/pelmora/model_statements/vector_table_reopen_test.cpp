// A vector table's stored index across versions of its record. The fixture file was made
// by the code that wrote each vector into the snapshot record too (its script beside it);
// opened now it answers as that code answered, and a session that changes nothing leaves
// it byte for byte (so the index was restored, not rebuilt). Once a change is committed
// the record leaves the vectors to the rows, and the next open restores the very index
// the session had.
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/pelmora/support/database_fixture.h"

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

}  // namespace
}  // namespace pelmora
