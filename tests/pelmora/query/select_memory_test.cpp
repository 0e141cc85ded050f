// The streaming aggregate and GROUP BY hold their groups' state, and ORDER BY with a small
// LIMIT the rows it may still return, not the table's rows:
// the counting allocator of the test support records the peak of live heap bytes during
// each query.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "tests/pelmora/support/database_fixture.h"
#include "tests/support/allocation_counter.h"

namespace pelmora {
namespace {

using halvoren::testing::TempDir;

// Peak live bytes above the level at the start of the query.
int64_t peak_of(Database& db, const std::string& sql, size_t expect_rows) {
    halvoren::testing::reset_heap_peak();
    const int64_t base = halvoren::testing::heap_bytes_live();
    auto rows = db.query(sql);
    EXPECT_TRUE(rows) << sql;
    if (rows) EXPECT_EQ(rows->size(), expect_rows) << sql;
    return halvoren::testing::heap_bytes_peak() - base;
}

TEST(SelectMemory, StreamingAggregatesGroupsAndOrderedLimitsHoldOnlyTheirState) {
    TempDir dir;
    Database db = test::open_db(dir.file("db.pelmo"));
    test::must(db.execute("CREATE TABLE big (id INTEGER PRIMARY KEY, g INTEGER, x INTEGER, pad TEXT)"));
    test::must(db.execute("BEGIN"));
    for (int first = 1; first <= 100'000; first += 1000) {
        std::string sql = "INSERT INTO big VALUES ";
        for (int i = first; i < first + 1000; ++i)
            sql += fmt::format("{}({}, {}, {}, 'row {}')", i == first ? "" : ", ", i, i % 10, i % 97, i);
        test::must(db.execute(sql));
    }
    test::must(db.execute("COMMIT"));
    // Warm the page cache and the parse caches, so the peaks below are the queries' own.
    (void)db.query("SELECT COUNT(*) FROM big");
    (void)db.query("SELECT g, COUNT(*) FROM big GROUP BY g");

    const int64_t all_rows = peak_of(db, "SELECT * FROM big", 100'000);
    const int64_t aggregate = peak_of(db, "SELECT COUNT(*), SUM(x), AVG(x), MAX(pad) FROM big", 1);
    const int64_t grouped = peak_of(db, "SELECT g, COUNT(*), SUM(x) FROM big GROUP BY g", 10);
    const int64_t ordered = peak_of(db, "SELECT * FROM big WHERE x > 3 ORDER BY pad DESC, x LIMIT 10 OFFSET 5", 10);
    EXPECT_GT(all_rows, 8'000'000);
    EXPECT_LT(aggregate, 200'000) << "the aggregate held rows";
    EXPECT_LT(grouped, 200'000) << "GROUP BY held rows";
    EXPECT_LT(ordered, 200'000) << "ORDER BY with LIMIT held rows";
}

}  // namespace
}  // namespace pelmora
