// Plan costs, selectivity, the OR access-path texts and the OR row ids.
#include "pelmora/query/planner.h"

#include <gtest/gtest.h>

#include "tests/pelmora/support/database_fixture.h"
#include "pelmora/sql/parser.h"

namespace pelmora {
namespace {

using halvoren::testing::TempDir;
using test::must;
using test::open_db;

TEST(PlanCosts, DefaultStatisticsAndAnalysedSelectivity) {
    const CostModel m;
    TableStats d = TableStats::create("t", 100, 10);
    EXPECT_EQ(plan_seq_scan(m, d, 1.0).display(), "(cost=0.00..9.00 rows=100)");
    // Selectivity lowers the row estimate, 100 * 0.2 = 20, but not the cost, as the scan still
    // reads the whole table.
    EXPECT_EQ(plan_seq_scan(m, d, 0.2).display(), "(cost=0.00..9.00 rows=20)");
    EXPECT_EQ(plan_pk_lookup(m, d).display(), "(cost=3.32..3.33 rows=1)");
    // Without a distinct count an equality is taken to match one tenth, hence 10 of 100 rows;
    // other comparisons use 0.33.
    EXPECT_EQ(plan_index_scan(m, d, "i", "x", table_selectivity(d, "x", true)).display(),
              "(cost=1.66..11.71 rows=10)");
    EXPECT_DOUBLE_EQ(table_selectivity(d, "x", false), 0.33);

    TableStats empty = TableStats::create("t", 0, 0);
    EXPECT_DOUBLE_EQ(table_selectivity(empty, "x", true), 1.0);
    // The estimate never drops to zero here: an empty table still plans for one row.
    EXPECT_EQ(plan_seq_scan(m, empty, 1.0).rows, 1u);

    d.distinct_counts["one"] = 1;
    d.distinct_counts["four"] = 4;
    // A known count n gives 1 / n, so 4 gives 0.25; a count of zero must fall back to 0.1 instead
    // of dividing by zero.
    d.distinct_counts["none"] = 0;
    EXPECT_DOUBLE_EQ(table_selectivity(d, "one", true), 1.0);
    EXPECT_DOUBLE_EQ(table_selectivity(d, "four", true), 0.25);
    EXPECT_DOUBLE_EQ(table_selectivity(d, "FOUR", true), 0.1);  // names are case-sensitive here
    EXPECT_DOUBLE_EQ(table_selectivity(d, "none", true), 0.1);

    TableStats one = TableStats::create("t", 1, 1);
    // Ten neighbours are asked for, but the estimate is capped by the single row in the table.
    EXPECT_EQ(plan_vector_scan(m, one, 10, 128, false).rows, 1u);
    EXPECT_EQ(plan_vector_scan(m, one, 10, 128, true).display(), "(cost=0.50..5.62 rows=1)");
}

// Gives each test a fresh table with no index besides the primary key; tests that need others
// create them. The helpers turn a condition text into the planner's answer, where no value means
// that the OR cannot be served branch by branch.
class OrPathsTest : public ::testing::Test {
protected:
    void SetUp() override {
        db_.emplace(open_db(dir_.file("db.pelmo")));
        must(db_->execute("CREATE TABLE t (id INTEGER PRIMARY KEY, a INTEGER, b INTEGER, c INTEGER, name TEXT)"));
    }
    WhereExpr where(const std::string& cond) {
        auto st = parse_sql("SELECT * FROM t WHERE " + cond);
        EXPECT_TRUE(st) << cond;
        return *std::get<stmt::Select>(st->v).where_clause;
    }
    std::optional<std::vector<std::string>> paths(const std::string& cond) {
        std::optional<std::vector<std::string>> out;
        db_->with_locked_state([&](EngineState& s, Pager&) {
            out = plan_access_path(s, "t", s.catalog.get_table("t")->columns, where(cond));
        });
        return out;
    }
    // rows is the table size told to the function, not the number of rows stored. An error fails
    // the test, which keeps it apart from the valid answer of no value.
    std::optional<std::vector<uint64_t>> ids(const std::string& cond, uint64_t rows = 100) {
        std::optional<std::vector<uint64_t>> out;
        db_->with_locked_state([&](EngineState& s, Pager& p) {
            auto r = or_branch_row_ids(s, p, "t", s.catalog.get_table("t")->columns, where(cond), rows);
            EXPECT_TRUE(r);
            if (r) out = *r;
        });
        return out;
    }
    // Members are destroyed in reverse order, so the database closes before its directory goes
    // away.
    TempDir dir_;
    std::optional<Database> db_;
};

TEST_F(OrPathsTest, KeyBranchesRangesAndInLists) {
    // The table is empty in this test: ids of key branches come from the condition itself, without
    // checking that such rows exist.
    EXPECT_EQ(ids("id = 3 OR id = 7"), (std::vector<uint64_t>{3, 7}));
    // Ids come back ascending and without duplicates, whatever the order of the branches.
    EXPECT_EQ(ids("id = 7 OR id = 3 OR id = 7"), (std::vector<uint64_t>{3, 7}));
    // Nothing lies above the largest 64-bit integer, so this branch must come out empty instead of
    // overflowing to a low id.
    EXPECT_EQ(ids("id > 9223372036854775807 OR id = 2"), (std::vector<uint64_t>{2}));
    // 2.0 equals the key 2, while 2.5 and the text can match no integer key and are dropped.
    EXPECT_EQ(ids("id IN (1, 2.0, 2.5, 'x') OR id = 9"), (std::vector<uint64_t>{1, 2, 9}));
    // 10 to 74 is 65 ids, and id 1 makes 66. One more id in the range, as below, and it is
    // refused.
    auto range = ids("id >= 10 AND id <= 74 OR id = 1");
    ASSERT_TRUE(range);
    EXPECT_EQ(range->size(), 66u);
    EXPECT_FALSE(ids("id >= 10 AND id <= 75 OR id = 1"));
    EXPECT_FALSE(ids("a = 1 OR id = 2"));  // no index covers a
    EXPECT_FALSE(ids("id = 1"));           // a single branch
    std::string many = "id = 0";
    for (int i = 1; i < 33; ++i) many += " OR id = " + std::to_string(i);
    EXPECT_FALSE(ids(many));
    // More than two thirds of a 300-row table: none.
    EXPECT_FALSE(ids("id >= 1 AND id <= 60 OR id >= 100 AND id <= 160 OR id >= 200 AND id <= 260 OR id >= 270 AND id <= 290", 300));

    EXPECT_EQ(paths("id = 1 OR id >= 10 AND id <= 74"),
              (std::vector<std::string>{"PRIMARY KEY (id)", "PRIMARY KEY (id)"}));
    EXPECT_FALSE(paths("id = 1 OR id >= 10 AND id <= 100"));
    // The list is built in two lengths around the limit for key lookups: 64 values are accepted,
    // 65 refused.
    std::string in64 = "id IN (0", in65;
    for (int i = 1; i < 64; ++i) in64 += ", " + std::to_string(i);
    in65 = in64 + ", 64)";
    in64 += ")";
    EXPECT_TRUE(paths("id = 1 OR " + in64));
    EXPECT_FALSE(paths("id = 1 OR " + in65));
    EXPECT_FALSE(paths("id = 1"));
}

TEST_F(OrPathsTest, IndexBranchesCompositeFirstAndEveryBranchServed) {
    must(db_->execute("CREATE INDEX i_name ON t (name)"));
    must(db_->execute("CREATE INDEX i_ab ON t (a, b)"));
    must(db_->execute("CREATE INDEX i_a ON t (a)"));
    must(db_->execute("CREATE INDEX i_c ON t (c)"));
    must(db_->execute("INSERT INTO t VALUES (100, 1, 2, 3, 'x'), (101, 1, 5, 0, 'x'), (102, 7, 2, 3, 'y')"));

    // 65 key ids plus rows 100 and 101, found through i_name, make 67.
    auto range = ids("id >= 10 AND id <= 74 OR name = 'x'");
    ASSERT_TRUE(range);
    EXPECT_EQ(range->size(), 67u);
    EXPECT_EQ(range->front(), 10u);
    EXPECT_EQ(range->back(), 101u);
    EXPECT_FALSE(ids("id >= 10 AND id <= 75 OR name = 'x'"));  // 66 ids, and no index on id
    EXPECT_FALSE(ids("a = 1 OR b = 2"));                       // b has no index of its own
    // The composite key (1, 2) lists only row 100; c = 0 adds row 101.
    EXPECT_EQ(ids("a = 1 AND b = 2 OR c = 0"), (std::vector<uint64_t>{100, 101}));
    // Row ids alone would not show the choice, since i_a would also give 100 and 101; the text
    // proves that the composite index wins.
    EXPECT_EQ(paths("a = 1 AND b = 2 OR c = 0"), (std::vector<std::string>{"COMPOSITE INDEX i_ab", "INDEX i_c"}));
    // A missing key adds nothing; NULLs in an IN list read no bucket.
    EXPECT_EQ(ids("name = 'none' OR c IN (3, NULL)"), (std::vector<uint64_t>{100, 102}));

    // Through a secondary index the list limit is lower than for the key: 16 values pass and 17 do
    // not.
    std::string in16 = "c IN (0", in17;
    for (int i = 1; i < 16; ++i) in16 += ", " + std::to_string(i);
    in17 = in16 + ", 16)";
    in16 += ")";
    EXPECT_EQ(paths("id = 1 OR " + in16), (std::vector<std::string>{"PRIMARY KEY (id)", "INDEX i_c"}));
    // The values 0 to 15 cover c in all three rows; id 1 is listed although no such row was
    // inserted.
    EXPECT_EQ(ids("id = 1 OR " + in16), (std::vector<uint64_t>{1, 100, 101, 102}));
    EXPECT_FALSE(paths("id = 1 OR " + in17));
    EXPECT_FALSE(ids("id = 1 OR " + in17));
}

}  // namespace
}  // namespace pelmora
