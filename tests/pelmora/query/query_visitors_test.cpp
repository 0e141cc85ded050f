// Visitors that evaluate items, conditions and index keys, over small stored tables.
#include "pelmora/query/query_visitors.h"

#include <gtest/gtest.h>

#include "tests/pelmora/support/database_fixture.h"
#include "pelmora/expressions/condition_tree.h"

namespace pelmora {
namespace {

using halvoren::testing::TempDir;
using test::must;
using test::open_db;
using test::put_rows;

// Gives each test a fresh docs table whose four rows hold chosen repeats and gaps: a is 10 in rows
// 1 and 4, b is 'x' in rows 1 and 3, a is NULL in row 3 and b is NULL in row 4. The counts
// expected by the fixture's tests rest on these rows.
class QueryVisitorsTest : public ::testing::Test {
protected:
    void SetUp() override {
        db_.emplace(open_db(dir_.file("db.pelmo")));
        must(db_->execute("CREATE TABLE docs (id INTEGER PRIMARY KEY, a INTEGER, b TEXT)"));
        put_rows(*db_, "docs",
                 {{1, {Value::integer(1), Value::integer(10), Value::text("x")}},
                  {2, {Value::integer(2), Value::integer(20), Value::text("y")}},
                  {3, {Value::integer(3), Value::null(), Value::text("x")}},
                  {4, {Value::integer(4), Value::integer(10), Value::null()}}});
    }
    template <typename F>
    void with_table(F&& f) {
        // The definition, pager and state are lent to f for the length of this call, so f must not
        // keep them. The lookup is dereferenced at once, which relies on SetUp having created
        // docs. A failing ASSERT inside f returns from that lambda, not from the test body.
        db_->with_locked_state([&](EngineState& s, Pager& p) { f(*s.catalog.get_table("docs"), p, s); });
    }
    // Declared before db_, so it is destroyed after it and the directory object outlives the open
    // database.
    TempDir dir_;
    std::optional<Database> db_;
    // Must follow the column order of the CREATE TABLE, because values are read by position:
    // values[1] is a.
    ColumnNames names_ = make_column_names({"id", "a", "b"});
};

TEST_F(QueryVisitorsTest, ProjectedRowsEvaluateItemsStopAtTheLimitAndFailOnAnEvaluationError) {
    with_table([&](const TableDef& t, Pager& p, EngineState& s) {
        std::vector<std::string> items{"a * 2 AS twice", "UPPER(b)"};
        std::vector<Row> out;
        // Rows 1 and 2 pass this test and fill the limit of 2, so row 4, which would pass as well,
        // does not reach out.
        RowTest has_a = [](const Row& r) { return !r.values[1].is_null(); };
        ASSERT_TRUE(btree_scan_all(p, t.root_page,
                                   query_projected_rows_cb(names_, &has_a, items, s.functions.get(), 2, out)));
        ASSERT_EQ(out.size(), 2u);
        // An item is named by its alias when it has one, otherwise by its own text.
        EXPECT_EQ(out[1].names(), (std::vector<std::string>{"twice", "UPPER(b)"}));
        EXPECT_EQ(out[1].values[0], Value::integer(40));
        EXPECT_EQ(out[1].values[1], Value::text("Y"));

        out.clear();
        // The = lacks its right operand. The error is expected as the result of the scan, with no
        // row appended before it.
        std::vector<std::string> bad{"CASE WHEN a = THEN 1 END"};
        auto r = btree_scan_all(p, t.root_page, query_projected_rows_cb(names_, nullptr, bad, s.functions.get(),
                                                                        std::nullopt, out));
        EXPECT_FALSE(r);
        EXPECT_TRUE(out.empty());
    });
}

TEST_F(QueryVisitorsTest, IndexedFilterKeepsIntegerKeysPassingTheCondition) {
    with_table([&](const TableDef& t, Pager& p, EngineState&) {
        std::vector<bool> mask{true, true, false};
        ConditionTree c = ConditionTree::compare("a", CompareOp::Equals, Value::integer(10));
        std::vector<Value> scratch;
        std::vector<std::pair<int64_t, std::vector<Value>>> out;
        // The 1 is the position of a, whose value becomes the first half of each pair: row 1 gives
        // 10, not its id.
        IndexedFilter f{mask, 1, names_, t, &c, true};
        ASSERT_TRUE(btree_scan_all(p, t.root_page, query_indexed_filter_cb(f, scratch, out)));
        // Rows 1 and 4 both have a = 10, so the same key appears twice in out.
        ASSERT_EQ(out.size(), 2u);
        EXPECT_EQ(out[0].first, 10);
        EXPECT_EQ(out[1].second[0], Value::integer(4));
        EXPECT_TRUE(out[1].second[2].is_null());  // masked out
    });
}

TEST_F(QueryVisitorsTest, CompareReadsFullRowsWithoutAMaskAndSharedNamesWithOne) {
    with_table([&](const TableDef& t, Pager& p, EngineState&) {
        std::vector<Value> scratch;
        std::vector<Row> full, masked;
        RowTest x = [](const Row& r) { return r.values[2] == Value::text("x"); };
        // With no mask the RowTest sees whole rows, and b = 'x' selects rows 1 and 3.
        ASSERT_TRUE(btree_scan_all(p, t.root_page, query_rows_compare_cb(names_, nullptr, &x, nullptr, scratch, full)));
        ASSERT_EQ(full.size(), 2u);
        EXPECT_EQ(full[1].values[0], Value::integer(3));
        std::vector<bool> mask{true, false, false};
        // This test gets bare values, so it can rely only on columns the mask keeps. v[0] is id,
        // and ids 1 and 3 are odd.
        ValuesTest odd = [](const std::vector<Value>& v) { return v[0].as_integer() % 2 == 1; };
        ASSERT_TRUE(btree_scan_all(p, t.root_page, query_rows_compare_cb(names_, &mask, nullptr, &odd, scratch, masked)));
        ASSERT_EQ(masked.size(), 2u);
        EXPECT_EQ(masked[0].columns, names_);
        // Row 1 stores 'x' in b, so the NULL here comes from the mask.
        EXPECT_TRUE(masked[0].values[2].is_null());
    });
}

TEST_F(QueryVisitorsTest, RankedScanAnswersFullTextComparisonsByHitsAndAppendsScores) {
    with_table([&](const TableDef& t, Pager& p, EngineState& s) {
        // docs MATCH 'x' OR a = 20: rows 1 and 3 by their hits, row 2 by a.
        ConditionTree c = ConditionTree::either(ConditionTree::compare("docs", CompareOp::Match, Value::text("x")),
                                                ConditionTree::compare("a", CompareOp::Equals, Value::integer(20)));
        // Keyed by row id. Row 2 has no entry, so MATCH fails for it and only the other side of
        // the OR lets it in.
        std::unordered_map<uint64_t, double> hits{{1, -1.0}, {3, -0.5}};
        // The two names after b label the score that is appended to the stored values.
        ColumnNames ranked = make_column_names({"id", "a", "b", "rank", "bm25(docs)"});
        std::vector<Value> scratch;
        std::vector<Row> out;
        RankedScan scan{names_, t, nullptr, &c, s.functions.get(), &hits, "docs", &ranked, std::nullopt};
        ASSERT_TRUE(btree_scan_all(p, t.root_page, select_rows_ranked_cb(scan, scratch, out)));
        ASSERT_EQ(out.size(), 3u);
        EXPECT_EQ(*out[0].value_by_name("rank"), Value::real(-1.0));
        // Row 2 came in without a hit, so its score is 0.0 rather than NULL.
        EXPECT_EQ(*out[1].value_by_name("bm25(docs)"), Value::real(0.0));
        EXPECT_EQ(*out[2].value_by_name("rank"), Value::real(-0.5));

        out.clear();
        // Without ranked names a row keeps its three stored columns, and the limit ends the output
        // after row 1.
        scan.ranked_names = nullptr;
        scan.limit = 1;
        ASSERT_TRUE(btree_scan_all(p, t.root_page, select_rows_ranked_cb(scan, scratch, out)));
        ASSERT_EQ(out.size(), 1u);
        EXPECT_EQ(out[0].values.size(), 3u);
    });
}

TEST_F(QueryVisitorsTest, DmlTargetsPairRowIdsWithFullRows) {
    with_table([&](const TableDef& t, Pager& p, EngineState& s) {
        std::vector<std::pair<int64_t, Row>> all, some;
        // A null test selects all four rows.
        ASSERT_TRUE(btree_scan_all(p, t.root_page, dml_target_rows_cb(names_, nullptr, all)));
        EXPECT_EQ(all.size(), 4u);
        ConditionTree c = ConditionTree::compare("a", CompareOp::Equals, Value::integer(10));
        ASSERT_TRUE(btree_scan_all(p, t.root_page, dml_target_rows_filtered_cb(names_, c, s.functions.get(), some)));
        ASSERT_EQ(some.size(), 2u);
        // The pair starts with the row id, here row 4, and the row behind it keeps its stored NULL
        // in b.
        EXPECT_EQ(some[1].first, 4);
        EXPECT_TRUE(some[1].second.values[2].is_null());
    });
}

TEST_F(QueryVisitorsTest, IndexBuildingHonoursPredicatesNullsExpressionsAndUniqueness) {
    with_table([&](const TableDef& t, Pager& p, EngineState& s) {
        std::vector<std::string> cols{"id", "a", "b"};
        auto build = [&](IndexDef def, const ConditionTree* pred, std::unordered_map<uint64_t, IndexBucket>& buckets) {
            IndexBuild b{def, cols, pred, s.functions.get()};
            // Hands back the scan's own result, so a uniqueness conflict met at some row reaches
            // the caller as an error.
            return btree_scan_all(p, t.root_page, create_index_row_cb(b, buckets));
        };
        auto ids_of = [](const std::unordered_map<uint64_t, IndexBucket>& buckets, const Value& v) {
            // The lookup takes two steps: the bucket key derived from v finds a bucket, then v
            // itself is searched for inside it. A miss at either step gives an empty list.
            auto it = buckets.find(index_bucket_key(v));
            if (it == buckets.end()) return std::vector<uint64_t>{};
            auto ids = it->second.find(v);
            return ids ? std::vector<uint64_t>(ids->begin(), ids->end()) : std::vector<uint64_t>{};
        };
        std::unordered_map<uint64_t, IndexBucket> plain;
        ASSERT_TRUE(build(IndexDef{"ia", "docs", "a", {}, 0, false, {}}, nullptr, plain));
        EXPECT_EQ(ids_of(plain, Value::integer(10)), (std::vector<uint64_t>{1, 4}));
        EXPECT_EQ(plain.size(), 2u);  // the NULL of row 3 is not indexed

        std::unordered_map<uint64_t, IndexBucket> partial;
        ConditionTree pred = ConditionTree::compare("b", CompareOp::Equals, Value::text("x"));
        // The predicate is given as text in the definition and as a tree in pred. Row 4 also has a
        // = 10, but its b is NULL, so only row 1 is filed under 10.
        ASSERT_TRUE(build(IndexDef{"ip", "docs", "a", {}, 0, false, {"b = 'x'"}}, &pred, partial));
        EXPECT_EQ(ids_of(partial, Value::integer(10)), (std::vector<uint64_t>{1}));

        std::unordered_map<uint64_t, IndexBucket> expr;
        // The expression stands where a column name would, and its result is the key: row 2 gives
        // 20 + 1 = 21.
        ASSERT_TRUE(build(IndexDef{"ie", "docs", "a + 1", {}, 0, false, {}}, nullptr, expr));
        EXPECT_EQ(ids_of(expr, Value::integer(21)), (std::vector<uint64_t>{2}));

        std::unordered_map<uint64_t, IndexBucket> unique;
        // Rows 1 and 4 share a = 10, which a unique index may not hold twice.
        auto dup = build(IndexDef{"ua", "docs", "a", {}, 0, true, {}}, nullptr, unique);
        ASSERT_FALSE(dup);
        EXPECT_EQ(dup.error().message(),
                  "Constraint violation: UNIQUE index 'ua' failed: duplicate key in docs(a)");
    });
}

TEST(CompositeIndexBuild, NullPartsNeverConflictAndEqualKeysDo) {
    TempDir dir;
    Database db = open_db(dir.file("db.pelmo"));
    must(db.execute("CREATE TABLE pairs (id INTEGER PRIMARY KEY, p INTEGER, q INTEGER)"));
    // Only q of row 4 varies. With 3 its key is (1, 3), which is new; with 2 it is (1, 2), the key
    // of row 3.
    auto rows = [](int64_t second) {
        return std::vector<std::pair<int64_t, std::vector<Value>>>{
            {1, {Value::integer(1), Value::integer(1), Value::null()}},
            {2, {Value::integer(2), Value::integer(1), Value::null()}},
            {3, {Value::integer(3), Value::integer(1), Value::integer(2)}},
            {4, {Value::integer(4), Value::integer(1), Value::integer(second)}}};
    };
    put_rows(db, "pairs", rows(3));
    std::vector<std::string> cols{"id", "p", "q"};
    IndexDef def{"upq", "pairs", "p", {"p", "q"}, 0, true, {}};
    auto build = [&](std::unordered_map<uint64_t, IndexBucket>& buckets) {
        // Declared outside the lambda so that the scan's result outlives the locked section.
        DbResult<void> r;
        db.with_locked_state([&](EngineState& s, Pager& p) {
            IndexBuild b{def, cols, nullptr, s.functions.get()};
            r = btree_scan_all(p, s.catalog.get_table("pairs")->root_page, create_index_row_cb(b, buckets));
        });
        return r;
    };
    std::unordered_map<uint64_t, IndexBucket> ok;
    ASSERT_TRUE(build(ok));
    EXPECT_EQ(ok.size(), 3u);  // (1, NULL) holds rows 1 and 2
    // Putting the same ids again turns row 4 into (1, 2), so the build that succeeded above now
    // has to fail.
    put_rows(db, "pairs", rows(2));
    std::unordered_map<uint64_t, IndexBucket> dup;
    auto r = build(dup);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "Constraint violation: UNIQUE index 'upq' failed: duplicate key in pairs(p, q)");
}

}  // namespace
}  // namespace pelmora
