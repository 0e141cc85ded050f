// The work each SELECT access path does, by the read counters: key points and IN lists
// fetch only their rows, row-id order with LIMIT reads only as far as it must.
#include "pelmora/exec/select_exec.h"

#include "pelmora/exec/executor.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "exec_fixture.h"
#include "pelmora/sql/parser.h"

namespace pelmora {
namespace {

using halvoren::testing::TempDir;
using test::must;
using test::open_db;
using test::put_rows;

class SelectPathsTest : public ::testing::Test {
protected:
    void SetUp() override {
        db_.emplace(open_db(dir_.file("db.pelmo")));
        must(db_->execute("CREATE TABLE items (id INTEGER PRIMARY KEY, g INTEGER, name TEXT)"));
        std::vector<std::pair<int64_t, std::vector<Value>>> rows;
        for (int64_t id = 1; id <= 200; ++id)
            rows.push_back({id, {Value::integer(id), Value::integer(id % 7), Value::text("n" + std::to_string(id))}});
        put_rows(*db_, "items", rows);
    }
    std::vector<Row> run(const std::string& sql) {
        select_read_counters() = {};
        auto r = db_->query(sql);
        EXPECT_TRUE(r) << sql << ": " << (r ? "" : r.error().message());
        return r ? *r : std::vector<Row>{};
    }
    TempDir dir_;
    std::optional<Database> db_;
};

TEST_F(SelectPathsTest, PointInListAndOrderedLimitReadOnlyTheirRows) {
    auto one = run("SELECT name FROM items WHERE id = 5");
    ASSERT_EQ(one.size(), 1u);
    EXPECT_EQ(one[0].values[0], Value::text("n5"));
    EXPECT_EQ(select_read_counters().rows_read, 1u);

    run("SELECT name FROM items WHERE id = 5 LIMIT 0");
    EXPECT_EQ(select_read_counters().rows_read, 0u);

    auto top = run("SELECT id FROM items ORDER BY id DESC LIMIT 3");
    ASSERT_EQ(top.size(), 3u);
    EXPECT_EQ(top[0].values[0], Value::integer(200));
    EXPECT_EQ(top[2].values[0], Value::integer(198));
    EXPECT_EQ(select_read_counters().rows_read, 3u);
    EXPECT_EQ(select_read_counters().sorts, 0u);

    auto in = run("SELECT id FROM items WHERE id IN (3, 1, 2, 2)");
    ASSERT_EQ(in.size(), 3u);
    EXPECT_EQ(in[0].values[0], Value::integer(1));
    EXPECT_EQ(select_read_counters().fetches, 3u);

    auto ors = run("SELECT id FROM items WHERE id = 9 OR id = 4");
    EXPECT_EQ(ors.size(), 2u);
    EXPECT_EQ(select_read_counters().fetches, 2u);

    run("SELECT id FROM items WHERE id > 10 AND id < 5");
    EXPECT_EQ(select_read_counters().rows_read, 0u);

    auto limited = run("SELECT id FROM items WHERE g = 0 LIMIT 2 OFFSET 1");
    ASSERT_EQ(limited.size(), 2u);
    EXPECT_EQ(limited[0].values[0], Value::integer(14));
    EXPECT_EQ(select_read_counters().rows_read, 21u);  // stops at the third row with g = 0
}

// An IN list on the key is a row-id list while it is short, or small beside the table;
// a longer one scans and still finds each row once.
TEST_F(SelectPathsTest, KeyInListsFetchWhileShortAndScanOtherwise) {
    auto in_list = [](int from, int count) {
        std::string s;
        for (int i = 0; i < count; ++i) s += fmt::format("{}{}", i ? ", " : "", from + i % 250);
        return s;
    };
    struct Case {
        int count;
        uint64_t fetches, rows_read, rows;
    };
    // 64 values fetch; 70 do not, as 100 estimated rows are not above 4 x 70; 600 values
    // (ids 1 to 250, some twice, 200 stored) scan.
    for (const Case& c : {Case{64, 64, 64, 64}, Case{70, 0, 200, 70}, Case{600, 0, 200, 200}}) {
        auto rows = run(fmt::format("SELECT id FROM items WHERE id IN ({}) ORDER BY id DESC", in_list(1, c.count)));
        EXPECT_EQ(select_read_counters().fetches, c.fetches) << c.count;
        EXPECT_EQ(select_read_counters().rows_read, c.rows_read) << c.count;
        ASSERT_EQ(rows.size(), c.rows) << c.count;
        EXPECT_EQ(rows.front().values[0], Value::integer(static_cast<int64_t>(c.rows)));
        EXPECT_EQ(rows.back().values[0], Value::integer(1));
    }
}

// The parser reads no WHERE or LIMIT without FROM; the executor applies them all the same.
TEST_F(SelectPathsTest, SelectWithoutFromAppliesWhereOffsetAndLimit) {
    auto run_without_from = [&](const std::string& tail) {
        auto st = parse_sql("SELECT 1 + 1 AS two FROM items " + tail);
        EXPECT_TRUE(st);
        std::get<stmt::Select>(st->v).table.clear();
        size_t n = 0;
        db_->with_locked_state([&](EngineState& s, Pager& p) {
            auto rows = query(s, p, std::move(*st));
            ASSERT_TRUE(rows) << rows.error().message();
            n = rows->size();
            if (n) EXPECT_EQ(rows->front().values[0], Value::integer(2));
        });
        return n;
    };
    EXPECT_EQ(run_without_from(""), 1u);
    EXPECT_EQ(run_without_from("WHERE 1 = 2"), 0u);
    EXPECT_EQ(run_without_from("WHERE 2 = 2"), 1u);
    EXPECT_EQ(run_without_from("LIMIT 0"), 0u);
    EXPECT_EQ(run_without_from("LIMIT 5 OFFSET 1"), 0u);
}

TEST_F(SelectPathsTest, IndexedEqualityReadsOneBucketUntilStatisticsPreferTheScan) {
    must(db_->execute("CREATE INDEX items_g ON items (g)"));
    auto hit = run("SELECT id, name FROM items WHERE g = 3");
    EXPECT_EQ(hit.size(), 29u);
    EXPECT_EQ(select_read_counters().buckets, 1u);
    EXPECT_EQ(select_read_counters().fetches, 29u);
    // Only the key column wanted and the equality the whole condition: the bucket's row ids
    // are the answer, no row is read.
    auto ids = run("SELECT id, items.id AS again FROM items WHERE g = 3 LIMIT 5 OFFSET 1");
    EXPECT_EQ(select_read_counters().buckets, 1u);
    EXPECT_EQ(select_read_counters().fetches, 0u);
    ASSERT_EQ(ids.size(), 5u);
    for (size_t i = 0; i < ids.size(); ++i) {
        EXPECT_EQ(ids[i].values[0], hit[i + 1].values[0]);
        EXPECT_EQ(ids[i].values[1], hit[i + 1].values[0]);
    }
    // Any other item, or a further condition, reads the rows.
    run("SELECT id FROM items WHERE g = 3 AND name <> 'n3'");
    EXPECT_EQ(select_read_counters().fetches, 29u);
    // After ANALYZE, 7 values over 200 rows in a few pages: the scan costs less.
    must(db_->execute("ANALYZE items"));
    auto scanned = run("SELECT id, name FROM items WHERE g = 3");
    EXPECT_EQ(scanned, hit);
    EXPECT_EQ(select_read_counters().buckets, 0u);
    EXPECT_EQ(select_read_counters().rows_read, 200u);
}

TEST_F(SelectPathsTest, StreamingAggregatesAndGroupsMatchTheGeneralPath) {
    auto agg = run("SELECT COUNT(*), SUM(g), MIN(name) FROM items WHERE id <= 100");
    ASSERT_EQ(agg.size(), 1u);
    EXPECT_EQ(agg[0].values[0], Value::integer(100));
    EXPECT_EQ(select_read_counters().rows_read, 100u);  // the key range bounds the scan
    auto groups = run("SELECT g, COUNT(*) AS n FROM items GROUP BY g HAVING COUNT(*) > 28 ORDER BY n DESC, g");
    ASSERT_EQ(groups.size(), 4u);
    EXPECT_EQ(groups[0].values, (std::vector<Value>{Value::integer(1), Value::integer(29)}));
    auto via_subquery = run("SELECT g, COUNT(*) AS n FROM (SELECT * FROM items) AS s GROUP BY g HAVING COUNT(*) > 28 "
                            "ORDER BY n DESC, g");
    EXPECT_EQ(via_subquery, groups);
}

}  // namespace
}  // namespace pelmora
