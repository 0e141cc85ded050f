// Joins, WITH statements and compound statements where the slt files cannot look: result
// column names, the work of the direct-projection path by the read counters, the join
// plan's WHERE split, the CTE map after a WITH, select_from_ctes given a non-SELECT, and
// compound sides of kinds the parser never puts there.
#include "pelmora/query/joins.h"

#include <gtest/gtest.h>

#include "tests/pelmora/support/database_fixture.h"
#include "pelmora/query/ctes.h"
#include "pelmora/state/executor.h"
#include "pelmora/query/scans.h"
#include "pelmora/query/select_exec.h"
#include "pelmora/query/select_subqueries.h"
#include "pelmora/sql/parser.h"

namespace pelmora {
namespace {

using halvoren::testing::TempDir;
using test::must;
using test::open_db;
using test::put_rows;

class JoinsTest : public ::testing::Test {
protected:
    void SetUp() override {
        db_.emplace(open_db(dir_.file("db.pelmo")));
        must(db_->execute("CREATE TABLE a (id INTEGER PRIMARY KEY, x TEXT)"));
        must(db_->execute("CREATE TABLE b (id INTEGER PRIMARY KEY, a_id INTEGER, y TEXT)"));
        must(db_->execute("CREATE TABLE c (id INTEGER PRIMARY KEY, b_id INTEGER)"));
        std::vector<std::pair<int64_t, std::vector<Value>>> as, bs;
        for (int64_t id = 1; id <= 50; ++id) as.push_back({id, {Value::integer(id), Value::text("x" + std::to_string(id))}});
        // b 101..200 points at a ids 1..100 (51..100 missing) in reverse, every tenth NULL.
        for (int64_t id = 101; id <= 200; ++id)
            bs.push_back({id, {Value::integer(id), id % 10 == 0 ? Value::null() : Value::integer(201 - id),
                               Value::text("y" + std::to_string(id))}});
        put_rows(*db_, "a", as);
        put_rows(*db_, "b", bs);
    }
    std::vector<Row> run(const std::string& sql) {
        select_read_counters() = {};
        auto r = db_->query(sql);
        EXPECT_TRUE(r) << sql << ": " << (r ? "" : r.error().message());
        return r ? *r : std::vector<Row>{};
    }
    static std::vector<std::string> names(const Row& r) { return r.names(); }
    TempDir dir_;
    std::optional<Database> db_;
};

TEST_F(JoinsTest, JoinedRowsNameEveryColumnByItsTableAsWritten) {
    auto rows = run("SELECT * FROM a JOIN b ON a.id = b.a_id");
    ASSERT_FALSE(rows.empty());
    EXPECT_EQ(names(rows[0]), (std::vector<std::string>{"a.id", "a.x", "b.id", "b.a_id", "b.y"}));
    // Aliases are read as the table they name.
    rows = run("SELECT * FROM a AS p RIGHT JOIN b q ON p.id = q.a_id");
    ASSERT_EQ(rows.size(), 100u);
    EXPECT_EQ(names(rows.back()), (std::vector<std::string>{"a.id", "a.x", "b.id", "b.a_id", "b.y"}));
    EXPECT_TRUE(rows.back().values[0].is_null());
    rows = run("SELECT * FROM a CROSS JOIN c");
    EXPECT_TRUE(rows.empty());
    rows = run("SELECT * FROM a JOIN b ON a.id = b.a_id JOIN c ON c.b_id = b.id");
    EXPECT_TRUE(rows.empty());
}

TEST_F(JoinsTest, DirectPathFetchesEachPartnerByRowId) {
    // a's key is its INTEGER PRIMARY KEY: b is scanned and each b row fetches its a row.
    auto rows = run("SELECT b.id, a.x FROM a JOIN b ON a.id = b.a_id");
    ASSERT_EQ(rows.size(), 45u);  // a_id 1..50 of b ids 151..200, less the NULLs
    EXPECT_EQ(names(rows[0]), (std::vector<std::string>{"b.id", "a.x"}));
    EXPECT_EQ(rows[0].values[0], Value::integer(151));  // in b's order
    EXPECT_EQ(rows[0].values[1], Value::text("x50"));
    EXPECT_EQ(select_read_counters().fetches, 90u);  // every Integer key, found or not
    EXPECT_EQ(select_read_counters().sorts, 0u);

    // LIMIT stops the scan at the last row needed.
    rows = run("SELECT a.x FROM a JOIN b ON b.a_id = a.id LIMIT 2 OFFSET 1");
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].values[0], Value::text("x49"));
    EXPECT_EQ(select_read_counters().rows_read, 53u + 3u);  // b rows 101..153, 3 a rows

    // The other way round: b's key is the INTEGER PRIMARY KEY, a is scanned.
    must(db_->execute("INSERT INTO c VALUES (1, 150), (2, 999), (3, NULL), (4, 101)"));
    rows = run("SELECT c.id, b.y FROM c JOIN b ON c.b_id = b.id WHERE b.y != 'y101'");
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].values[1], Value::text("y150"));
    EXPECT_EQ(select_read_counters().fetches, 3u);

    // ORDER BY, an expression item or a LEFT step take the hash join: no fetch at all.
    for (const char* sql : {"SELECT b.id, a.x FROM a JOIN b ON a.id = b.a_id ORDER BY b.id",
                            "SELECT b.id || a.x FROM a JOIN b ON a.id = b.a_id",
                            "SELECT b.id, a.x FROM a LEFT JOIN b ON a.id = b.a_id"}) {
        rows = run(sql);
        EXPECT_EQ(select_read_counters().fetches, 0u) << sql;
        EXPECT_FALSE(rows.empty()) << sql;
    }
}

TEST_F(JoinsTest, PlanPushesConjunctsOnlyThroughInnerSteps) {
    auto plan_of = [&](const std::string& sql) {
        auto st = parse_sql(sql);
        EXPECT_TRUE(st) << sql;
        const auto& s = st->as<stmt::Select>();
        std::optional<JoinPlan> out;
        db_->with_locked_state([&](EngineState& state, Pager& pager) {
            auto cond = materialize_optional(state, pager, s.where_clause);
            ASSERT_TRUE(cond);
            auto p = plan_stored_join(state, s, *state.catalog.get_table("a"), *cond ? &**cond : nullptr);
            ASSERT_TRUE(p) << p.error().message();
            out = std::move(*p);
        });
        return *out;
    };
    JoinPlan inner = plan_of("SELECT * FROM a JOIN b ON a.id = b.a_id JOIN c ON c.b_id = b.id "
                             "WHERE a.x = 'x1' AND b.y = 'q' AND c.id > 2 AND a.id = b.id");
    EXPECT_TRUE(inner.from_pushed);
    EXPECT_TRUE(inner.steps[0].pushed);
    EXPECT_TRUE(inner.steps[1].pushed);
    EXPECT_TRUE(inner.residual);  // a.id = b.id names two tables
    EXPECT_EQ(inner.steps[0].left_key, 0u);
    EXPECT_EQ(inner.steps[0].right_key, 1u);
    EXPECT_EQ(inner.steps[1].left_key, 2u);  // b.id among a.id, a.x, b.id, ...
    EXPECT_EQ(inner.steps[1].right_key, 1u);

    JoinPlan left = plan_of("SELECT * FROM a LEFT JOIN b ON a.id = b.a_id JOIN c ON c.b_id = b.id "
                            "WHERE a.x = 'x1' AND b.y = 'q' AND c.id > 2");
    EXPECT_TRUE(left.from_pushed);
    EXPECT_FALSE(left.steps[0].pushed);
    EXPECT_FALSE(left.steps[1].pushed);  // a LEFT step comes before c
    EXPECT_TRUE(left.residual);

    for (const char* kind : {"RIGHT", "FULL"}) {
        JoinPlan p = plan_of(fmt::format("SELECT * FROM a JOIN b ON a.id = b.a_id {} JOIN c ON c.b_id = b.id "
                                         "WHERE a.x = 'x1' AND b.y = 'q'",
                                         kind));
        EXPECT_FALSE(p.from_pushed) << kind;
        EXPECT_FALSE(p.steps[0].pushed) << kind;
        EXPECT_FALSE(p.steps[1].pushed) << kind;
        EXPECT_TRUE(p.residual) << kind;
        EXPECT_FALSE(p.direct) << kind;
    }
    JoinPlan direct = plan_of("SELECT a.x, y FROM a JOIN b ON b.a_id = a.id WHERE b.y = 'q'");
    ASSERT_TRUE(direct.direct);
    EXPECT_TRUE(direct.direct->fetch_from);
    JoinPlan hashed = plan_of("SELECT a.x FROM a JOIN b ON a.x = b.y");  // no INTEGER PRIMARY KEY
    ASSERT_TRUE(hashed.direct);
    EXPECT_TRUE(hashed.direct->hashed);
    EXPECT_FALSE(direct.direct->hashed);
    EXPECT_FALSE(plan_of("SELECT a.x FROM a JOIN b ON a.id = b.a_id WHERE a.id = b.id").direct);
    EXPECT_FALSE(plan_of("SELECT COUNT(*) FROM a JOIN b ON a.id = b.a_id").direct);
}

TEST_F(JoinsTest, WithRestoresTheCteMapAndRefusesNonSelectMainQueries) {
    auto ok = db_->query("WITH q AS (SELECT 1 AS v) SELECT v FROM q");
    ASSERT_TRUE(ok);
    auto bad = db_->query("WITH q AS (SELECT 1 AS v), r AS (SELECT * FROM nope) SELECT v FROM q");
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().message(), "Table 'nope' does not exist");
    auto bad_main = db_->query("WITH q AS (SELECT 1 AS v) SELECT v FROM q JOIN nope ON q.v = nope.v");
    ASSERT_FALSE(bad_main);
    db_->with_locked_state([&](EngineState& state, Pager& pager) {
        EXPECT_TRUE(state.active_ctes.empty());
        CteMap map;
        map.emplace("q", std::vector<Row>{});
        auto insert = parse_sql("INSERT INTO a VALUES (99, 'z')");
        ASSERT_TRUE(insert);
        auto r = select_from_ctes(state, pager, *insert, map);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message(), "SQL syntax error: Expected SELECT in CTE main query");
    });
    // The names of recursive rows follow the column list.
    auto rows = run("WITH RECURSIVE n(k) AS (SELECT 1 UNION ALL SELECT k + 1 FROM n WHERE k < 3) SELECT * FROM n");
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(names(rows[2]), std::vector<std::string>{"k"});
}

TEST_F(JoinsTest, CompoundRowsKeepTheNamesOfTheirSide) {
    auto rows = run("SELECT id FROM a WHERE id = 1 UNION ALL SELECT a_id AS other FROM b WHERE id = 101");
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(names(rows[0]), std::vector<std::string>{"id"});
    EXPECT_EQ(names(rows[1]), std::vector<std::string>{"other"});
}

// eval_recursive_cte iterates whatever step it is given; only the WITH procedure tells a
// step that never reads its CTE from a recursive one and runs it once.
TEST_F(JoinsTest, RecursiveEvaluationIteratesEvenAStepThatNeverReadsItsCte) {
    auto seed = parse_sql("SELECT 1 AS n");
    auto step = parse_sql("SELECT 2 AS n");
    ASSERT_TRUE(seed && step);
    db_->with_locked_state([&](EngineState& state, Pager& pager) {
        auto all = eval_recursive_cte(state, pager, "c", std::nullopt, *seed, CompoundOp::UnionAll, *step, {});
        ASSERT_FALSE(all);
        EXPECT_EQ(all.error().message(),
                  "SQL syntax error: WITH RECURSIVE 'c' exceeded maximum recursion depth (10000)");
        auto distinct = eval_recursive_cte(state, pager, "c", std::nullopt, *seed, CompoundOp::Union, *step, {});
        ASSERT_TRUE(distinct);
        EXPECT_EQ(distinct->size(), 2u);
    });
    EXPECT_EQ(run("WITH RECURSIVE c(n) AS (SELECT 1 UNION ALL SELECT 2) SELECT n FROM c").size(), 2u);
}

// The parser gives a compound only SELECT sides; the executor takes any statement there.
TEST_F(JoinsTest, CompoundSidesRunInOrderEachWriteUnderItsOwnTransaction) {
    auto compound = [](const std::string& left, const std::string& right) {
        auto l = parse_sql(left);
        auto r = parse_sql(right);
        EXPECT_TRUE(l && r) << left << " / " << right;
        stmt::Compound c;
        c.left = Box<Statement>(std::move(*l));
        c.op = CompoundOp::UnionAll;
        c.right = Box<Statement>(std::move(*r));
        return Statement(std::move(c));
    };
    auto values = [](const std::vector<Row>& rows) {
        std::vector<std::string> out;
        for (const Row& r : rows) out.push_back(row_key(r.values));
        return out;
    };
    db_->with_locked_state([&](EngineState& state, Pager& pager) {
        // The write on the left commits on its own; the right side's failure leaves it.
        auto r = query(state, pager, compound("INSERT INTO c VALUES (7, 1) RETURNING id", "SELECT id FROM nope"));
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message(), "Table 'nope' does not exist");
        EXPECT_FALSE(pager.in_transaction());
        // A failing left side: the right side never runs.
        r = query(state, pager, compound("SELECT id FROM nope", "INSERT INTO c VALUES (8, 1) RETURNING id"));
        ASSERT_FALSE(r);
        // Left first, so the right side reads what the left one wrote.
        r = query(state, pager, compound("INSERT INTO c VALUES (9, 2) RETURNING id, b_id", "SELECT id, b_id FROM c"));
        ASSERT_TRUE(r) << r.error().message();
        EXPECT_EQ(values(*r), (std::vector<std::string>{"[Integer(9), Integer(2)]", "[Integer(7), Integer(1)]",
                                                        "[Integer(9), Integer(2)]"}));
        // A kind query refuses fails with the refusal, after the atomic path hands it back.
        r = query(state, pager, compound("SELECT 1", "CREATE TABLE z (id INTEGER PRIMARY KEY)"));
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message().rfind("SQL syntax error: Non-query statement CreateTable", 0), 0u)
            << r.error().message();
        EXPECT_EQ(state.catalog.get_table("z"), nullptr);
        EXPECT_FALSE(pager.in_transaction());
    });
    auto rows = run("SELECT id FROM c");
    EXPECT_EQ(values(rows), (std::vector<std::string>{"[Integer(7)]", "[Integer(9)]"}));
}

// EXPLAIN of a WITH or a compound, which the parser never reads after EXPLAIN: query gives
// the one plan row and runs nothing, not even a write under the WITH.
TEST_F(JoinsTest, ExplainOfWithAndCompoundRunsNothing) {
    for (const char* sql : {"WITH q AS (SELECT 1 AS v) INSERT INTO c VALUES (5, 1) RETURNING id",
                            "WITH q AS (SELECT * FROM nope) DELETE FROM a RETURNING *",
                            "SELECT id FROM a UNION SELECT id FROM nope"}) {
        for (bool query_plan : {false, true}) {
            auto inner = parse_sql(sql);
            ASSERT_TRUE(inner) << sql;
            stmt::Explain e;
            e.statement = Box<Statement>(std::move(*inner));
            e.query_plan = query_plan;
            db_->with_locked_state([&](EngineState& state, Pager& pager) {
                auto r = query(state, pager, Statement(std::move(e)));
                ASSERT_TRUE(r) << sql << ": " << r.error().message();
                ASSERT_EQ(r->size(), 1u) << sql;
                EXPECT_EQ(names((*r)[0]), (std::vector<std::string>{"id", "parent", "detail"}));
                EXPECT_EQ(row_key((*r)[0].values),
                          "[Integer(0), Integer(0), Text(\"EXECUTE STATEMENT (DIRECT B-TREE ENGINE)\")]")
                    << sql;
            });
        }
    }
    EXPECT_EQ(row_key(run("SELECT COUNT(*) FROM c")[0].values), "[Integer(0)]");
    EXPECT_EQ(row_key(run("SELECT COUNT(*) FROM a")[0].values), "[Integer(50)]");
}

}  // namespace
}  // namespace pelmora
