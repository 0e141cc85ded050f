// The work each SELECT access path does, by the read counters: key points and IN lists
// fetch only their rows, row-id order with LIMIT reads only as far as it must.
#include "pelmora/query/select_exec.h"

#include "pelmora/state/executor.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "tests/pelmora/support/database_fixture.h"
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

namespace pelmora {
namespace {

// The direct lookups against the whole pipeline, statement by statement, over rows that
// make a lookup go wrong: stored values that disagree with their key, short and
// overflowing records, a damaged record, NULL and text-versus-number keys, a table without
// an integer key, and statistics that turn an index down.
TEST(DirectLookups, AnswerExactlyAsThePipeline) {
    using halvoren::testing::TempDir;
    TempDir dir;
    Database db = test::open_db(dir.file("db.pelmo"));
    for (const char* sql : {
             "CREATE TABLE t (id INTEGER PRIMARY KEY, v TEXT, n INTEGER, g INTEGER)",
             "CREATE INDEX t_v ON t (v)",
             "CREATE INDEX t_n ON t (n)",
             "CREATE INDEX t_g ON t (g)",
             "INSERT INTO t VALUES (1, 'a', 1, 0), (2, 'b', 2, 0), (3, 'b', NULL, 1), (4, NULL, 2, 0), (5, '5', 5, 0)",
             "ALTER TABLE t ADD COLUMN extra TEXT",
             "INSERT INTO t VALUES (6, 'b', 6, 0, 'new'), (-7, 'neg', -7, 0, NULL)",
             "CREATE TABLE u (k TEXT PRIMARY KEY, w INTEGER)",
             "CREATE INDEX u_w ON u (w)",
             "INSERT INTO u VALUES ('x', 5), ('y', 5), ('z', 6)",
         })
        test::must(db.execute(sql));
    test::must(db.execute_with_params("INSERT INTO t VALUES (?, ?, 8, 0, NULL)",
                                      std::vector<Value>{Value::integer(8), Value::text(std::string(5000, 'o'))}));
    // Stored straight into the tree, past the writers: key and stored id disagree, or the
    // record is shorter than the table.
    test::put_rows(db, "t",
                   {{900, {Value::integer(901), Value::text("m")}},
                    {901, {Value::null(), Value::text("m")}},
                    {902, {Value::text("902"), Value::text("m")}},
                    {903, {Value::real(903.0), Value::text("m")}},
                    {904, {Value::integer(904)}}});
    db.with_locked_state([](EngineState& state, Pager& pager) {
        ASSERT_TRUE(pager.begin_transaction());
        const uint8_t damaged[] = {2, 1, 0xee, 0};
        ASSERT_TRUE(btree_insert(pager, state.catalog.get_table("t")->root_page, 905, damaged));
        ASSERT_TRUE(pager.commit());
    });

    struct Case {
        const char* sql;
        bool direct;  // the direct path answers it
    };
    const Case cases[] = {
        {"SELECT v FROM t WHERE id = 2", true},
        {"SELECT * FROM t WHERE id = 6", true},
        {"SELECT id, v, n, extra FROM t WHERE id = 1", true},
        {"SELECT V, Id FROM T WHERE ID = 3.0", true},
        {"SELECT v FROM t WHERE id = -7", true},
        {"SELECT v FROM t WHERE id = 8", true},
        {"SELECT v FROM t WHERE id = 12345", true},
        {"SELECT DISTINCT v FROM t WHERE id = 2", true},
        {"SELECT v FROM t WHERE id = 2 LIMIT 0", true},
        {"SELECT v FROM t WHERE id = 2 LIMIT 1 OFFSET 1", true},
        {"SELECT v FROM t WHERE id = 2 LIMIT 5 OFFSET 0", true},
        {"SELECT id, v FROM t WHERE id = 900", true},
        {"SELECT id, v FROM t WHERE id = 901", true},
        {"SELECT id, v FROM t WHERE id = 902", true},
        {"SELECT id, v FROM t WHERE id = 903", true},
        {"SELECT id, v, n, extra FROM t WHERE id = 904", true},
        {"SELECT v FROM t WHERE id = 905", true},
        {"SELECT id FROM t WHERE v = 'b'", true},
        {"SELECT id, id FROM t WHERE v = 'b' LIMIT 2 OFFSET 1", true},
        {"SELECT id, n FROM t WHERE v = 'b'", true},
        {"SELECT * FROM t WHERE v = 'b'", true},
        {"SELECT id FROM t WHERE v = 'missing'", true},
        {"SELECT id FROM t WHERE v = NULL", true},
        {"SELECT id FROM t WHERE v = 5", true},
        {"SELECT id FROM t WHERE n = 2.0", true},
        {"SELECT id FROM t WHERE n = '2'", true},
        {"SELECT k FROM u WHERE w = 5", true},
        {"SELECT w, k FROM u WHERE w = 6.0", true},
        {"SELECT v FROM t WHERE id = 2.5", false},
        {"SELECT v FROM t WHERE id = '2'", false},
        {"SELECT v FROM t WHERE id = NULL", false},
        {"SELECT t.v FROM t WHERE id = 2", false},
        {"SELECT v AS w FROM t WHERE id = 2", false},
        {"SELECT nothere FROM t WHERE id = 2", false},
        {"SELECT v FROM t WHERE nothere = 2", false},
        {"SELECT v FROM t WHERE id = 2 ORDER BY v", false},
        {"SELECT COUNT(*) FROM t WHERE id = 2", false},
        {"SELECT v FROM t WHERE id = 2 AND n = 2", false},
        {"SELECT v FROM t WHERE id >= 2", false},
        {"SELECT v FROM t WHERE extra = 'new'", false},
        {"SELECT k FROM u WHERE k = 'x'", false},
    };
    auto render = [](const DbResult<std::vector<Row>>& r) {
        if (!r) return "error: " + r.error().message();
        std::string out;
        for (const Row& row : *r) {
            for (size_t i = 0; i < row.values.size(); ++i)
                out += (i < row.columns->size() ? (*row.columns)[i] : "?") + "=" + value_debug(row.values[i]) + " ";
            out += "| ";
        }
        return out;
    };
    auto compare = [&](const char* sql, bool direct) {
        SCOPED_TRACE(sql);
        auto parsed = parse_sql(sql);
        ASSERT_TRUE(parsed);
        const auto& s = parsed->as<stmt::Select>();
        db.with_locked_state([&](EngineState& state, Pager& pager) {
            const TableDef table = *state.catalog.get_table(s.table);
            select_read_counters() = {};
            auto fast = select_detail::direct_lookup_select(state, pager, s, table);
            const SelectReadCounters fast_reads = select_read_counters();
            select_read_counters() = {};
            auto slow = select_detail::run_stored_pipeline(state, pager, s, table);
            ASSERT_EQ(fast.has_value(), direct);
            if (!fast) return;
            EXPECT_EQ(render(*fast), render(slow));
            EXPECT_EQ(fast_reads.fetches, select_read_counters().fetches);
            EXPECT_EQ(fast_reads.buckets, select_read_counters().buckets);
        });
    };
    for (const Case& c : cases) compare(c.sql, c.direct);
    // With statistics showing one value in nearly every row, an equality on it scans; one
    // on a column of distinct values still reads its index.
    for (int64_t id = 1000; id < 1300; ++id)
        test::must(db.execute_with_params("INSERT INTO t VALUES (?, ?, 0, 0, NULL)",
                                          std::vector<Value>{Value::integer(id), Value::text(fmt::format("k{}", id))}));
    test::must(db.execute("ANALYZE t"));
    compare("SELECT id FROM t WHERE g = 0", false);
    compare("SELECT id FROM t WHERE v = 'a'", true);
}

}  // namespace
}  // namespace pelmora
