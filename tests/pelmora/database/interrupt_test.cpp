// Database::interrupt: a long statement asked to stop from another thread fails with
// "interrupted", leaves the rows as they were and the database usable; a request made while
// no statement runs stops none.
#include <atomic>
#include <chrono>
#include <fstream>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/pelmora/support/database_fixture.h"

namespace pelmora {
namespace {

using halvoren::testing::TempDir;

constexpr int kInterruptSmallRows = 1000;
constexpr int kInterruptBigRows = 200'000;

// small(x): 0..999; big(id, v): v = id for 200,000 rows; copied(id, v) empty.
void fill_interrupt_tables(Database& db) {
    ASSERT_TRUE(db.execute("CREATE TABLE small (x INTEGER)"));
    ASSERT_TRUE(db.execute("CREATE TABLE copied (id INTEGER, v INTEGER)"));
    ASSERT_TRUE(db.execute("CREATE TABLE big (id INTEGER PRIMARY KEY, v INTEGER)"));
    ASSERT_TRUE(db.execute("BEGIN"));
    for (int i = 0; i < kInterruptSmallRows; ++i)
        ASSERT_TRUE(db.execute_with_params("INSERT INTO small VALUES (?)", std::vector<Value>{Value::integer(i)}));
    for (int i = 1; i <= kInterruptBigRows; ++i)
        ASSERT_TRUE(db.execute_with_params("INSERT INTO big VALUES (?, ?)",
                                           std::vector<Value>{Value::integer(i), Value::integer(i)}));
    ASSERT_TRUE(db.execute("COMMIT"));
}

// What the rows hold, in one line.
std::string interrupt_table_state(Database& db) {
    auto rows = db.query("SELECT COUNT(*), SUM(v), MIN(v), MAX(v) FROM big");
    if (!rows || rows->size() != 1) return "unreadable";
    std::string out;
    for (const Value& v : rows->front().values) out += v.to_string() + " ";
    for (const char* table : {"small", "copied"}) {
        auto n = db.query(std::string("SELECT COUNT(*) FROM ") + table);
        if (n && n->size() == 1) out += " " + n->front().values.at(0).to_string();
    }
    return out;
}

// Runs `sql` on a thread of its own while this one asks the database, every millisecond,
// to interrupt it (the statement clears the requests made before it started); its outcome.
DbResult<std::vector<Row>> run_while_interrupting(Database& db, const std::string& sql) {
    std::atomic<bool> done{false};
    DbResult<std::vector<Row>> result;
    std::thread worker([&, copy = db]() mutable {
        result = copy.query(sql);
        done.store(true);
    });
    while (!done.load()) {
        db.interrupt();
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    worker.join();
    return result;
}

void expect_interrupted(const DbResult<std::vector<Row>>& r, const std::string& what) {
    ASSERT_FALSE(r) << what << " ran to its end";
    EXPECT_EQ(r.error().kind(), DbError::Kind::Transaction) << what;
    EXPECT_EQ(r.error().message(), "Transaction error: interrupted") << what;
}

// Each runs a fifth of a second to seconds uninterrupted (the recursive one ends at the
// recursion limit); asked to stop, each fails and undoes what it did.
TEST(DatabaseInterrupt, LongStatementsStopAndLeaveTheRowsAsTheyWere) {
    TempDir dir;
    Database db = test::open_db(dir.file("db.pelmo"));
    fill_interrupt_tables(db);
    {
        std::ofstream csv(dir.file("rows.csv"));
        csv << "id,v\n";
        for (int i = 1; i <= kInterruptBigRows; ++i) csv << i << "," << i << "\n";
    }
    const std::string before = interrupt_table_state(db);
    const std::vector<std::string> statements = {
        "COPY copied FROM '" + dir.file("rows.csv") + "'",
        // A step that joins every row of a table, 10,000 times over.
        "WITH RECURSIVE r(n) AS (SELECT 1 UNION SELECT n + 1 FROM r CROSS JOIN small WHERE n < 1000000000) "
        "SELECT COUNT(*) FROM r",
        // A million joined rows, counted, or tested and none kept.
        "SELECT COUNT(*) FROM small a CROSS JOIN small b",
        "SELECT COUNT(*) FROM small a CROSS JOIN small b WHERE a.x + b.x < 0",
        // The rows of a CTE joined to a table.
        "WITH c(x) AS (SELECT x FROM small WHERE x < 300) SELECT COUNT(*) FROM c CROSS JOIN small",
        "UPDATE big SET v = v * 2 + 1",
        "UPDATE big SET v = (SELECT COUNT(*) FROM small WHERE x < big.v) RETURNING id",
        "DELETE FROM big WHERE (SELECT COUNT(*) FROM small WHERE x < big.v) >= 0 RETURNING id",
    };
    for (const std::string& sql : statements) {
        expect_interrupted(run_while_interrupting(db, sql), sql);
        EXPECT_EQ(interrupt_table_state(db), before) << sql;
    }
    // Still usable: the next statement runs and changes rows.
    ASSERT_TRUE(db.execute("UPDATE big SET v = 0 WHERE id = 1"));
    auto one = db.query("SELECT v FROM big WHERE id = 1");
    ASSERT_TRUE(one && one->size() == 1);
    EXPECT_EQ(one->front().values.at(0), Value::integer(0));
    db.with_locked_state([](EngineState&, Pager& p) {
        EXPECT_FALSE(p.in_transaction());
        EXPECT_EQ(p.watched_interrupt(), nullptr);
    });
}

// Inside BEGIN the interrupted statement is undone and the transaction stays open, as after
// any failed statement: the earlier change stays until ROLLBACK.
TEST(DatabaseInterrupt, InsideATransactionOnlyTheStatementIsUndone) {
    TempDir dir;
    Database db = test::open_db(dir.file("db.pelmo"));
    fill_interrupt_tables(db);
    const std::string before = interrupt_table_state(db);
    ASSERT_TRUE(db.execute("BEGIN"));
    ASSERT_TRUE(db.execute("DELETE FROM small WHERE x >= 500"));
    const std::string changed = interrupt_table_state(db);
    ASSERT_NE(changed, before);
    expect_interrupted(run_while_interrupting(db, "UPDATE big SET v = v * 2 + 1 RETURNING id"), "UPDATE");
    EXPECT_EQ(interrupt_table_state(db), changed);
    db.with_locked_state([](EngineState&, Pager& p) { EXPECT_TRUE(p.in_transaction()); });
    ASSERT_TRUE(db.execute("ROLLBACK"));
    EXPECT_EQ(interrupt_table_state(db), before);
}

// A request made between statements is dropped when the next one starts.
TEST(DatabaseInterrupt, ARequestWhileNoStatementRunsStopsNone) {
    TempDir dir;
    Database db = test::open_db(dir.file("db.pelmo"));
    fill_interrupt_tables(db);
    db.interrupt();
    auto rows = db.query("SELECT COUNT(*) FROM big CROSS JOIN small WHERE big.id <= 10");
    ASSERT_TRUE(rows) << rows.error().message();
    EXPECT_EQ(rows->front().values.at(0), Value::integer(10 * kInterruptSmallRows));
    db.interrupt();
    auto n = db.execute("UPDATE big SET v = v + 1");
    ASSERT_TRUE(n) << n.error().message();
    EXPECT_EQ(*n, static_cast<uint64_t>(kInterruptBigRows));
    // A copy of the handle asks for the same database.
    Database copy = db;
    copy.interrupt();
    EXPECT_TRUE(db.execute("DELETE FROM big WHERE id = 1"));
}

// stop_at(a, b): 1, and when a = b it interrupts the database it runs in, so a statement
// stops at a known row and the check after it is the one that must catch it.
void register_stop_at(Database& db) {
    db.with_locked_state([&](EngineState& state, Pager&) {
        state.functions->register_function(
            "stop_at", make_scalar_function([copy = db](std::span<const Value> args) mutable -> DbResult<Value> {
                if (args.size() == 2 && args[0] == args[1]) copy.interrupt();
                return Value::integer(1);
            }));
    });
}

// Each loop that checks, reached by a statement interrupted from within at a known row,
// past which nothing but that loop's check looks again.
TEST(DatabaseInterrupt, EachLoopChecks) {
    struct StopCase {
        std::string loop;
        std::vector<std::string> setup;
        std::string sql;
    };
    const std::vector<StopCase> cases = {
        {"recursive CTE steps", {},
         "WITH RECURSIVE r(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM r WHERE n < 1000000000 AND stop_at(n, 50) = 1) "
         "SELECT COUNT(*) FROM r"},
        {"table scan", {}, "SELECT COUNT(*) FROM big WHERE stop_at(id, 10) = 1"},
        // A condition over both sides is tested once the join is built.
        {"condition over joined rows", {},
         "SELECT COUNT(*) FROM small a CROSS JOIN small b WHERE stop_at(a.x * 1000 + b.x, 5) = 1"},
        {"UPDATE in place", {}, "UPDATE big SET v = stop_at(id, 10)"},
        {"UPDATE row by row",
         {"CREATE TRIGGER big_u BEFORE UPDATE ON big BEGIN SELECT stop_at(OLD.id, 10); END"},
         "UPDATE big SET v = v + 1"},
        {"DELETE row by row",
         {"CREATE TRIGGER big_d BEFORE DELETE ON big BEGIN SELECT stop_at(OLD.id, 10); END"},
         "DELETE FROM big"},
        {"INSERT of many rows", {"CREATE TRIGGER log_i BEFORE INSERT ON log BEGIN SELECT stop_at(NEW.x, 2); END"},
         "INSERT INTO log VALUES (1), (2), (3), (4)"},
        {"COPY FROM row by row",
         {"CREATE TRIGGER log_i AFTER INSERT ON log BEGIN SELECT stop_at(NEW.x, 3); END"},
         "COPY log FROM '{dir}/rows.csv'"},
    };
    for (const StopCase& c : cases) {
        TempDir dir;
        std::ofstream(dir.file("rows.csv")) << "x\n1\n2\n3\n4\n5\n";
        Database db = test::open_db(dir.file("db.pelmo"));
        ASSERT_TRUE(db.execute("CREATE TABLE small (x INTEGER)"));
        ASSERT_TRUE(db.execute("CREATE TABLE big (id INTEGER PRIMARY KEY, v INTEGER)"));
        ASSERT_TRUE(db.execute("CREATE TABLE log (x INTEGER)"));
        ASSERT_TRUE(db.execute("BEGIN"));
        for (int i = 0; i < 1000; ++i)
            ASSERT_TRUE(db.execute_with_params("INSERT INTO small VALUES (?)", std::vector<Value>{Value::integer(i)}));
        for (int i = 1; i <= 2000; ++i)
            ASSERT_TRUE(db.execute_with_params("INSERT INTO big VALUES (?, ?)",
                                               std::vector<Value>{Value::integer(i), Value::integer(i)}));
        ASSERT_TRUE(db.execute("COMMIT"));
        for (const std::string& sql : c.setup) {
            auto made = db.execute(sql);
            ASSERT_TRUE(made) << c.loop << ": " << made.error().message();
        }
        register_stop_at(db);
        const std::string before = interrupt_table_state(db);
        std::string sql = c.sql;
        if (const size_t at = sql.find("{dir}"); at != std::string::npos) sql.replace(at, 5, dir.path());
        expect_interrupted(db.query(sql), c.loop);
        EXPECT_EQ(interrupt_table_state(db), before) << c.loop;
        // A changing statement through execute() too.
        if (!sql.starts_with("SELECT") && !sql.starts_with("WITH")) {
            auto n = db.execute(sql);
            ASSERT_FALSE(n) << c.loop << " through execute() ran to its end";
            EXPECT_EQ(n.error().message(), "Transaction error: interrupted") << c.loop;
            EXPECT_EQ(interrupt_table_state(db), before) << c.loop;
        }
        auto log = db.query("SELECT COUNT(*) FROM log");
        ASSERT_TRUE(log) << c.loop;
        EXPECT_EQ(log->front().values.at(0), Value::integer(0)) << c.loop;
    }
}

}  // namespace
}  // namespace pelmora
