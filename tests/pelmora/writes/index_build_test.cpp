// CREATE INDEX over keys past one sorted run's memory (so the build spills runs and merges
// them) against the same index kept up row by row from empty: every bucket's stored bytes
// must agree, the row ids of one key in the order the rows were added. Long and short keys,
// keys shared by many rows (across runs), NULLs, a partial and an expression index.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <fmt/format.h>

#include "tests/pelmora/support/database_fixture.h"

namespace pelmora::test {
namespace {

using halvoren::testing::TempDir;

std::vector<LeafCell> index_cells(Database& db, const char* index) {
    std::vector<LeafCell> out;
    db.with_locked_state([&](EngineState& s, Pager& p) {
        const IndexDef* d = s.catalog.get_index(index);
        ASSERT_NE(d, nullptr) << index;
        auto all = btree_collect_all(p, d->root_page);
        ASSERT_TRUE(all) << all.error().message();
        out = std::move(*all);
    });
    return out;
}

TEST(IndexBuild, SpilledRunsGiveTheBucketsOfRowByRowUpkeep) {
    TempDir dir;
    Database built = open_db(dir.file("built.pelmo"));
    Database kept = open_db(dir.file("kept.pelmo"));
    const char* const indexes[] = {
        "CREATE INDEX t_v ON t (v)",
        "CREATE INDEX t_k ON t (k)",
        "CREATE INDEX t_kp ON t (k) WHERE length(v) > 100",
        "CREATE INDEX t_e ON t (substr(v, 1, 3))",
    };
    for (Database* db : {&built, &kept}) must(db->execute("CREATE TABLE t (id INTEGER PRIMARY KEY, k INTEGER, v TEXT)"));
    for (const char* sql : indexes) must(kept.execute(sql));
    // About 28 MiB of keys in t_v: more than one run holds.
    for (Database* db : {&built, &kept}) {
        must(db->execute("BEGIN"));
        for (int id = 1; id <= 2500; ++id) {
            const std::string v = id % 7 == 0 ? "NULL"
                                  : id % 5 == 0 ? fmt::format("'shared{}'", id % 3)
                                                : fmt::format("'{}{}'", std::string(16000 + id % 50, 'a' + id % 26), id);
            must(db->execute(fmt::format("INSERT INTO t VALUES ({}, {}, {})", id, id % 11 == 0 ? "NULL" : std::to_string(id % 13), v)));
        }
        must(db->execute("COMMIT"));
    }
    for (const char* sql : indexes) must(built.execute(sql));
    for (const char* index : {"t_v", "t_k", "t_kp", "t_e"}) {
        SCOPED_TRACE(index);
        const auto a = index_cells(built, index), b = index_cells(kept, index);
        ASSERT_EQ(a.size(), b.size());
        for (size_t i = 0; i < a.size(); ++i) {
            EXPECT_EQ(a[i].row_id, b[i].row_id);
            EXPECT_TRUE(a[i].payload == b[i].payload) << "bucket " << a[i].row_id;
        }
    }
}

}  // namespace
}  // namespace pelmora::test
