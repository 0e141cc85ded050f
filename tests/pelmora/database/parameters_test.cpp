// Parameterised statements through the handle: the insert-plan cache, the bound general
// path, numbered placeholders, prepared statements and their messages.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <limits>
#include <thread>

#include "pelmora/database/prepared.h"
#include "pelmora/sql/lexer.h"
#include "pelmora/sql/parser.h"
#include "tests/pelmora/support/database_fixture.h"

namespace pelmora::test {
namespace {

using halvoren::testing::TempDir;

// Runs SQL text with separate parameter values through the routes a database handle offers and
// checks rows, counts and messages. A plain INSERT turns into a cached plan, other statements have
// the values bound into their tokens before parsing, and a prepared statement can fill a parse it
// learned for the same kinds of values. The tests begin with the template matcher, which needs no
// database, and go on to the plan cache, general binding, change events and prepared statements.
// Where two routes must agree, both run and their results are compared with each other.
std::vector<Value> vals(std::initializer_list<Value> v) { return v; }

// Unwraps the error of a call that must fail. If the call succeeded, the expectation records that,
// and an error with the text "no error" is returned so that the caller's checks on kind and text
// still have an object to read.
DbError error_of(DbResult<uint64_t> r) {
    EXPECT_FALSE(r.has_value());
    return r ? DbError::sql_syntax("no error") : r.error();
}

// The matcher sees tokens alone, so no table has to exist. A refusal is no error in itself: it
// means the statement has no plan and has to take the general path, which is where misnumbered
// placeholders or a missing parenthesis get their message.
TEST(InsertTemplate, MatchesOnlyThePlainShape) {
    struct Case {
        const char* sql;
        bool matches;
        uint64_t placeholders;
    };
    // The first element names Case because a braced list in a range-for takes its element type
    // from it; the bare braces after it give the compiler nothing to deduce from.
    for (const Case& c : {
             Case{"INSERT INTO t (a, b) VALUES (?, ?)", true, 2},
             {"insert into t values (?);", true, 1},
             {"INSERT INTO t VALUES (?1, ?2, ?3)", true, 3},
             {"INSERT INTO t VALUES (?, ?2)", true, 2},
             {"INSERT INTO t VALUES (?2, ?1)", false, 0},  // binding reports it
             {"INSERT INTO t (a) VALUES (?", false, 0},
             {"INSERT INTO t () VALUES (?)", false, 0},
             {"INSERT INTO main.t VALUES (?)", false, 0},
             {"INSERT INTO t VALUES (?, 3)", false, 0},
             {"INSERT INTO t VALUES ()", false, 0},
             {"INSERT INTO t VALUES (?), (?)", false, 0},
             {"INSERT INTO t VALUES (?);;", false, 0},
             {"INSERT OR REPLACE INTO t VALUES (?)", false, 0},
             {"INSERT INTO t VALUES (?) RETURNING *", false, 0},
             {"UPDATE t SET a = ?", false, 0},
         }) {
        // Each text must lex, even those with an unclosed parenthesis or a doubled semicolon, so a
        // mismatch below comes from the matcher and not from the lexer.
        auto toks = tokenize_sql(c.sql);
        ASSERT_TRUE(toks) << c.sql;
        auto plan = match_insert_template(*toks);
        ASSERT_EQ(plan.has_value(), c.matches) << c.sql;
        // The zero counts in the refused rows are placeholders for the table's layout and are not
        // compared.
        if (plan) EXPECT_EQ(plan->placeholder_count, c.placeholders) << c.sql;
    }
    // Names keep the letter case of the text, while the keywords match in either case, as the
    // lowercase row in the table above shows.
    auto plan = *match_insert_template(*tokenize_sql("INSERT INTO Items (Id, Name) VALUES (?, ?)"));
    EXPECT_EQ(plan.table, "Items");
    EXPECT_EQ(plan.columns, (std::vector<std::string>{"Id", "Name"}));
    // An INSERT without a column list has no list at all, which is different from an empty one;
    // the form with empty parentheses is refused above.
    EXPECT_FALSE(match_insert_template(*tokenize_sql("INSERT INTO t VALUES (?)"))->columns.has_value());
}

// The cache holds 32 plans in the order their texts were first matched, and the list of texts
// returned by the handle runs from oldest to newest. The test fills it exactly, overflows it by
// one, hits the oldest entry, and then brings back the evicted text.
TEST(ExecuteWithParams, PlansAreCachedByExactTextAndEvictedInInsertionOrder) {
    TempDir dir;
    Database db = open_db(dir.file("db.pelmo"));
    must(db.execute("CREATE TABLE t (id INTEGER PRIMARY KEY, a INTEGER, b TEXT)"));
    const std::string text = "INSERT INTO t (a, b) VALUES (?, ?)";
    EXPECT_EQ(*db.execute_with_params(text, vals({Value::integer(1), Value::text("x")})), 1u);
    EXPECT_EQ(*db.execute_with_params(text, vals({Value::integer(2), Value::null()})), 1u);
    // One more space is another key.
    EXPECT_EQ(*db.execute_with_params("INSERT INTO t (a, b)  VALUES (?, ?)", vals({Value::integer(3), Value::text("y")})),
              1u);
    // Three runs leave two entries: the second run used the same text as the first and added
    // nothing.
    EXPECT_EQ(db.cached_insert_plan_texts(), (std::vector<std::string>{text, "INSERT INTO t (a, b)  VALUES (?, ?)"}));

    // Too many parameters: the plan's count, before anything runs; the plan stays.
    auto e = error_of(db.execute_with_params(text, vals({Value::integer(1), Value::integer(2), Value::integer(3)})));
    EXPECT_EQ(e.kind(), DbError::Kind::SqlSyntax);
    EXPECT_EQ(e.text(), "Parameter count mismatch: expected 2, got 3");
    EXPECT_EQ(db.cached_insert_plan_texts().front(), text);

    // The 33rd distinct text evicts the first; a hit does not move its pair.
    const std::string second = "INSERT INTO t (a, b)  VALUES (?, ?)";
    std::vector<std::string> texts;
    // Entry i ends in i spaces, so these are 31 different keys for one and the same INSERT. With
    // two plans cached already, the first 30 bring the cache to 32 without pushing anything out,
    // and the last one is kept back for the overflow.
    for (int i = 0; i < 31; ++i) texts.push_back("INSERT INTO t (a) VALUES (?)" + std::string(static_cast<size_t>(i), ' '));
    for (size_t i = 0; i < 30; ++i) must(db.execute_with_params(texts[i], vals({Value::integer(9)})));
    ASSERT_EQ(db.cached_insert_plan_texts().size(), 32u);
    EXPECT_EQ(db.cached_insert_plan_texts().front(), text);
    must(db.execute_with_params(texts[30], vals({Value::integer(9)})));
    auto cached = db.cached_insert_plan_texts();
    ASSERT_EQ(cached.size(), 32u);
    EXPECT_EQ(cached.front(), second);
    EXPECT_EQ(cached.back(), texts[30]);
    // This text is the oldest entry when it is run. An order based on last use would move it to
    // the back; here the list must stay exactly as it was.
    must(db.execute_with_params(second, vals({Value::integer(4), Value::text("z")})));
    EXPECT_EQ(db.cached_insert_plan_texts(), cached);
    // The evicted text is matched again and appended as the newest.
    must(db.execute_with_params(text, vals({Value::integer(5), Value::text("w")})));
    cached = db.cached_insert_plan_texts();
    EXPECT_EQ(cached.back(), text);
    // Appending the returned text pushed out the oldest entry, the one just hit, so the first of
    // the padded texts is now in front.
    EXPECT_EQ(cached.front(), texts[0]);
    // Three rows from the opening runs, 31 from the padded texts and two from the last two runs.
    // The call with three parameters added none.
    EXPECT_EQ(dump(db, "t").size(), 3u + 31u + 2u);
}

// The count check needs no lock: it answers while another thread holds both.
TEST(ExecuteWithParams, ParameterCountIsCheckedBeforeAnyLock) {
    TempDir dir;
    Database db = open_db(dir.file("db.pelmo"));
    must(db.execute("CREATE TABLE t (a INTEGER, b INTEGER)"));
    const std::string text = "INSERT INTO t VALUES (?, ?)";
    must(db.execute_with_params(text, vals({Value::integer(1), Value::integer(2)})));
    // The first pass uses a text whose plan is already cached. The second uses one not run before,
    // so its placeholder count has to come from matching the text while the locks are still held
    // elsewhere.
    for (bool cached : {true, false}) {
        const std::string sql = cached ? text : "INSERT INTO t (a, b) VALUES (?, ?)";
        db.with_locked_state([&](EngineState&, Pager&) {
            // The async policy forces a separate thread. A deferred call would run on this thread
            // inside get(), and wait_for would report deferred instead of ready.
            auto answer = std::async(std::launch::async,
                                     [&] { return db.execute_with_params(sql, vals({Value::integer(1)})); });
            ASSERT_EQ(answer.wait_for(std::chrono::seconds(10)), std::future_status::ready) << "waited for a lock";
            auto r = answer.get();
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error().text(), "Parameter count mismatch: expected 2, got 1");
        });
    }
    // The row from the setup is the only one: both refused calls stopped before inserting.
    EXPECT_EQ(dump(db, "t"), (std::vector<std::string>{"1\t2"}));
}

// Statements that do not fit the insert template go through binding, where values fill the
// placeholders in text order. The first half checks that values arrive whole, and the second half
// checks the messages for lists that do not fit.
TEST(ExecuteWithParams, OtherStatementsAreBoundAndParsedEachTime) {
    TempDir dir;
    Database db = open_db(dir.file("db.pelmo"));
    must(db.execute("CREATE TABLE t (id INTEGER PRIMARY KEY, name TEXT, n INTEGER)"));
    must(db.execute("INSERT INTO t VALUES (1, 'a', 1), (2, 'b', 2), (3, 'c', 3)"));
    // A value full of quotes, backslashes and SQL stays one value, also where the
    // statement keeps the expression as text.
    const std::string nasty = "x'); DROP TABLE t; -- \\' \"q\" \\";
    // Rows 2 and 3 satisfy n >= 2, so the count is 2. Both get the first value unchanged, followed
    // by Y'Z from upper().
    EXPECT_EQ(*db.execute_with_params("UPDATE t SET name = ? || upper(?) WHERE n >= ?",
                                      vals({Value::text(nasty), Value::text("y'z"), Value::integer(2)})),
              2u);
    EXPECT_EQ(*db.execute_with_params("DELETE FROM t WHERE id = ?", vals({Value::integer(1)})), 1u);
    EXPECT_EQ(dump(db, "t"), (std::vector<std::string>{"2\t" + nasty + "Y'Z\t2", "3\t" + nasty + "Y'Z\t3"}));
    // A non-template INSERT runs as a normal statement.
    EXPECT_EQ(*db.execute_with_params("INSERT INTO t VALUES (?, ?, ?), (?, 'k', 0)",
                                      vals({Value::integer(7), Value::text("s"), Value::null(), Value::integer(8)})),
              2u);
    // None of the UPDATE, DELETE and two-row INSERT above may leave a plan behind.
    EXPECT_TRUE(db.cached_insert_plan_texts().empty());
    // A text with no statement in it succeeds with zero rows affected and is not a syntax error.
    EXPECT_EQ(*db.execute_with_params("  -- nothing\n", {}), 0u);

    struct Bad {
        const char* sql;
        std::vector<Value> params;
        const char* text;
    };
    // Binding words its count errors differently from the plan path, which says "Parameter count
    // mismatch". Positions count from 1, so ?2 as the first placeholder is reported at position 1.
    // A null text means that just the error kind is checked.
    for (const Bad& b : {
             Bad{"UPDATE t SET n = ? WHERE id = ?", {Value::integer(1)},
                 "Parameter index out of bounds: expected at least 2 parameters, provided 1"},
             {"DELETE FROM t WHERE id = ?", {Value::integer(1), Value::integer(2)},
              "Too many parameters supplied: expected 1 parameters, provided 2"},
             {"INSERT INTO t VALUES (?2, ?1, 0)", {Value::integer(10), Value::integer(11)},
              "Numbered parameter ?2 does not match its position 1"},
             {"UPDATE t SET n = ?1 WHERE id = ?1", {Value::integer(1), Value::integer(2)},
              "Numbered parameter ?1 does not match its position 2"},
             {"INSERT INTO t (id) VALUES (?", {Value::integer(1)}, nullptr},
         }) {
        auto e = error_of(db.execute_with_params(b.sql, b.params));
        EXPECT_EQ(e.kind(), DbError::Kind::SqlSyntax) << b.sql;
        if (b.text) EXPECT_EQ(e.text(), b.text) << b.sql;
    }
    // Numbered in their own order: a plan, bound in order.
    must(db.execute_with_params("INSERT INTO t VALUES (?1, ?2, ?3)", vals({Value::integer(9), Value::text("n"),
                                                                           Value::integer(9)})));
    EXPECT_EQ(db.cached_insert_plan_texts(), (std::vector<std::string>{"INSERT INTO t VALUES (?1, ?2, ?3)"}));
    // Rows 2, 3, 7 and 8 were there before the refused statements, and 9 is new; a refused
    // statement that had stored or deleted something would change this count.
    EXPECT_EQ(dump(db, "t").size(), 5u);
}

// A repeated text is bound from the tokens its first run lexed; the second database makes
// every call's text its own (trailing spaces), so each is lexed afresh. Outcomes, messages
// and every stored cell (state_digest) must agree.
TEST(ExecuteWithParams, RepeatedTextsFromCachedTokensAgreeWithFreshLexing) {
    TempDir dir;
    Database cached = open_db(dir.file("cached.pelmo"));
    Database fresh = open_db(dir.file("fresh.pelmo"));
    // Both databases start with the same 60 rows, where k is the id modulo 7, so one UPDATE or
    // DELETE by k touches several rows.
    for (Database* db : {&cached, &fresh}) {
        must(db->execute("CREATE TABLE t (id INTEGER PRIMARY KEY, k INTEGER, v TEXT)"));
        must(db->execute("CREATE INDEX t_k ON t (k)"));
        for (int i = 1; i <= 60; ++i)
            must(db->execute(fmt::format("INSERT INTO t VALUES ({}, {}, 'row {}')", i, i % 7, i)));
    }
    struct Call {
        const char* sql;
        std::vector<Value> params;
    };
    // Order matters, since later calls work on what earlier ones left. Texts repeat with new
    // values and sometimes new kinds, such as an integer followed by NULL or by a real. A DELETE
    // with three values for two placeholders is followed by a correct one, so a refused call must
    // not spoil the tokens kept for its text.
    const std::vector<Call> calls = {
        {"UPDATE t SET v = ? WHERE id IN (?, ?)", vals({Value::text("a?b"), Value::integer(3), Value::integer(9)})},
        {"UPDATE t SET v = ? WHERE id IN (?, ?)", vals({Value::text("it's"), Value::integer(9), Value::integer(40)})},
        {"UPDATE t SET v = 'or' WHERE id = ? OR id = ?", vals({Value::integer(5), Value::integer(6)})},
        {"UPDATE t SET v = 'or' WHERE id = ? OR id = ?", vals({Value::integer(50), Value::null()})},
        {"UPDATE t SET v = v || ? WHERE k IN (?, ?)", vals({Value::text("+"), Value::integer(2), Value::integer(4)})},
        {"UPDATE t SET v = v || ? WHERE k IN (?, ?)", vals({Value::text("-"), Value::integer(4), Value::real(2.0)})},
        {"UPDATE t SET k = ?2 WHERE id = ?1", vals({Value::integer(7), Value::integer(100)})},
        {"UPDATE t SET k = ?2 WHERE id = ?1", vals({Value::integer(8), Value::integer(101)})},
        {"UPDATE t SET k = ?2 WHERE id = ?1", vals({Value::integer(8)})},  // too few: refused
        {"DELETE FROM t WHERE id = ? OR k = ?", vals({Value::integer(11), Value::integer(3)})},
        {"DELETE FROM t WHERE id = ? OR k = ?", vals({Value::integer(12), Value::integer(5), Value::integer(1)})},
        {"DELETE FROM t WHERE id = ? OR k = ?", vals({Value::integer(13), Value::integer(6)})},
        {"INSERT INTO t VALUES (?, ?, ?), (?, 0, 'pair')",
         vals({Value::integer(200), Value::integer(1), Value::text("x"), Value::integer(201)})},
        {"INSERT INTO t VALUES (?, ?, ?), (?, 0, 'pair')",
         vals({Value::integer(200), Value::integer(1), Value::text("x"), Value::integer(202)})},  // key taken
        {"UPDATE t SET v = ? WHERE v = ?", vals({Value::text("same"), Value::text("pair")})},
        {"UPDATE t SET v = ? WHERE v = ?", vals({Value::text("again"), Value::text("same")})},
    };
    // Folds a row count or an error message into one string, so a single comparison covers
    // success, failure and wording.
    auto outcome = [](DbResult<uint64_t> r) { return r ? std::to_string(*r) : "error: " + r.error().message(); };
    for (size_t i = 0; i < calls.size(); ++i) {
        const Call& c = calls[i];
        // Call 0 gets one extra space and call 3 gets four, so repeated statements never share a
        // text in the second database.
        const std::string own_text = std::string(c.sql) + std::string(i + 1, ' ');
        EXPECT_EQ(outcome(cached.execute_with_params(c.sql, c.params)),
                  outcome(fresh.execute_with_params(own_text, c.params)))
            << i << ": " << c.sql;
    }
    EXPECT_EQ(dump(cached, "t"), dump(fresh, "t"));
    EXPECT_EQ(pelmora_sql::state_digest(cached), pelmora_sql::state_digest(fresh));
}

// Events are collected in a vector, and each step compares its size with what should have been
// delivered by then. The subscription starts in the middle of a transaction, which separates rows
// written before it from rows written after it.
TEST(ExecuteWithParams, PlanRunsPublishInsertEventsOnlyToSubscribers) {
    TempDir dir;
    Database db = open_db(dir.file("db.pelmo"));
    must(db.execute("CREATE TABLE t (id INTEGER PRIMARY KEY, a TEXT)"));
    const std::string text = "INSERT INTO t VALUES (?, ?)";
    // Made while nobody listens: nothing is pending for the later COMMIT.
    must(db.execute("BEGIN"));
    must(db.execute_with_params(text, vals({Value::integer(4), Value::text("quiet")})));
    std::vector<ChangeEvent> seen;
    db.change_hub().subscribe(std::nullopt, [&](const ChangeEvent& e) { seen.push_back(e); });
    must(db.execute_with_params(text, vals({Value::integer(9), Value::text("held")})));
    // The insert has run, but its event waits for the transaction to end.
    EXPECT_TRUE(seen.empty());
    must(db.execute("COMMIT"));
    // The COMMIT covers rows 4 and 9, yet one event arrives: row 4 was written before the
    // subscription.
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].row_id, 9u);
    // NULL for the INTEGER PRIMARY KEY asks for a generated id. The largest is 9, so the row gets
    // 10, and the event must carry that id and not the NULL that was passed. Outside a transaction
    // the event is there as soon as the call returns.
    must(db.execute_with_params(text, vals({Value::null(), Value::text("auto")})));
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[1].kind, ChangeKind::Insert);
    EXPECT_EQ(seen[1].table, "t");
    EXPECT_EQ(seen[1].affected_rows, 1u);
    EXPECT_EQ(seen[1].row_id, 10u);
    // A failed plan run publishes nothing.
    EXPECT_FALSE(db.execute_with_params(text, vals({Value::integer(9), Value::text("again")})));
    EXPECT_EQ(seen.size(), 2u);
}

// Covers what is settled when a statement is prepared and what waits for each query. A statement
// without placeholders is parsed once, while one with placeholders has its parameter count checked
// at every query.
TEST(Prepare, StatementsParsedOnceOrBoundEachTime) {
    TempDir dir;
    // Declared outside the inner block so that it outlives the handle; optional because there is
    // no statement to hold until the end of that block.
    std::optional<PreparedStatement> kept;
    {
        Database db = open_db(dir.file("db.pelmo"));
        must(db.execute("CREATE TABLE t (id INTEGER PRIMARY KEY, name TEXT)"));
        must(db.execute("INSERT INTO t VALUES (1, 'a'), (2, 'b'), (3, 'it''s')"));

        auto fixed = db.prepare("SELECT name FROM t WHERE id = 2");
        ASSERT_TRUE(fixed);
        for (int i = 0; i < 2; ++i) {
            auto rows = fixed->query(vals({Value::integer(99)}));  // parameters ignored
            ASSERT_TRUE(rows) << rows.error().message();
            ASSERT_EQ(rows->size(), 1u);
            EXPECT_EQ((*rows)[0].values[0].as_text(), "b");
        }
        auto bound = db.prepare("SELECT id FROM t WHERE name = ?");
        ASSERT_TRUE(bound);
        auto rows = bound->query(vals({Value::text("it's")}));
        ASSERT_TRUE(rows) << rows.error().message();
        ASSERT_EQ(rows->size(), 1u);
        EXPECT_EQ((*rows)[0].values[0].as_integer(), 3);
        // A wrong count fails that query alone. The same statement is moved out of the block below
        // and still runs.
        EXPECT_EQ(bound->query({}).error().text(),
                  "Parameter index out of bounds: expected at least 1 parameters, provided 0");
        EXPECT_EQ(bound->query(vals({Value::text("a"), Value::text("b")})).error().text(),
                  "Too many parameters supplied: expected 1 parameters, provided 2");

        // A syntax error without placeholders is kept for every query to report.
        auto broken = db.prepare("SELECT FROM WHERE");
        ASSERT_TRUE(broken);
        for (int i = 0; i < 2; ++i) {
            auto r = broken->query({});
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error().kind(), DbError::Kind::SqlSyntax);
        }
        // Lexer errors come at prepare time.
        EXPECT_FALSE(db.prepare("SELECT 'unterminated"));
        // A text without a statement can be prepared, and its query gives an empty row list.
        auto empty = db.prepare("-- only a comment");
        ASSERT_TRUE(empty);
        EXPECT_TRUE(empty->query({})->empty());

        // A changing statement runs through the row-returning side.
        auto ins = db.prepare("INSERT INTO t VALUES (?, ?) RETURNING id");
        ASSERT_TRUE(ins);
        auto ret = ins->query(vals({Value::integer(5), Value::text("e")}));
        ASSERT_TRUE(ret) << ret.error().message();
        ASSERT_EQ(ret->size(), 1u);
        kept.emplace(std::move(*bound));
    }
    // The handle variable is gone; the prepared statement still holds the database.
    auto rows = kept->query(vals({Value::text("e")}));
    ASSERT_TRUE(rows) << rows.error().message();
    ASSERT_EQ(rows->size(), 1u);
    EXPECT_EQ((*rows)[0].values[0].as_integer(), 5);
}

}  // namespace
}  // namespace pelmora::test

namespace pelmora::test {
namespace {

// A prepared statement learns one parse per list of parameter kinds, at the second call with
// those kinds, when every parameter is a literal of the top WHERE; the statement it then
// builds from a call's values must be the one binding and parsing give, and statements of
// any other shape keep binding and parsing.
TEST(Prepare, ShapedStatementsEqualBindAndParse) {
    // NaN does not equal itself, which is why the statements below are compared by their debug
    // text.
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Case {
        const char* sql;
        std::vector<std::vector<Value>> calls;  // made twice over, in order
        bool shaped;                            // whether calls after the second of their kinds use a shape
    };
    // Each entry is prepared afresh, so nothing learned carries over between entries, even where
    // the SQL repeats. The calls of one entry have equal length. The smallest 64-bit integer is
    // written as a subtraction because its digits without the sign do not fit a signed 64-bit
    // type.
    const std::vector<Case> cases = {
        {"SELECT v FROM t WHERE id = ?",
         {{Value::integer(3)}, {Value::integer(-9223372036854775807 - 1)}, {Value::integer(0)}},
         true},
        {"SELECT v FROM t WHERE id = ?", {{Value::real(2.5)}, {Value::real(-0.0)}, {Value::real(nan)}}, true},
        {"SELECT v FROM t WHERE id = ?", {{Value::real(nan)}, {Value::real(1.0)}, {Value::real(3.0)}}, true},
        {"SELECT id FROM t WHERE v = ?",
         {{Value::text("a")}, {Value::text("it's; DROP TABLE t; --")}, {Value::text("")}, {Value::text("\xc3\xa9?")}},
         true},
        {"SELECT id FROM t WHERE b = ?", {{Value::blob({1, 2})}, {Value::blob({})}}, true},
        // Two parameters, swapped kinds on the second call: each list of kinds has its own parse.
        {"SELECT id FROM t WHERE v = ? AND id > ? OR id IN (?, 5, ?)",
         {{Value::text("a"), Value::integer(1), Value::integer(2), Value::integer(3)},
          {Value::text("b"), Value::integer(7), Value::integer(8), Value::integer(9)},
          {Value::text("c"), Value::real(1.5), Value::integer(2), Value::text("x")},
          {Value::text("d"), Value::real(0.5), Value::integer(4), Value::text("y")}},
         true},
        {"SELECT id FROM t WHERE id BETWEEN ? AND ?", {{Value::integer(1), Value::integer(3)}, {Value::integer(2), Value::integer(2)}}, true},
        // A literal of the text equal to a parameter's value does not confuse the slots.
        {"SELECT id FROM t WHERE id = 3 AND v = ? AND v <> '3'", {{Value::text("3")}, {Value::text("4")}}, true},
        // Parameters that land anywhere but a WHERE literal, or that NULL hides: bound each time.
        {"SELECT v FROM t WHERE id = -?", {{Value::integer(3)}, {Value::integer(4)}}, false},
        {"SELECT ? AS x FROM t WHERE id = ?", {{Value::integer(1), Value::integer(3)}, {Value::integer(2), Value::integer(3)}}, false},
        {"SELECT v FROM t WHERE id = ? LIMIT ?", {{Value::integer(3), Value::integer(1)}, {Value::integer(3), Value::integer(2)}}, false},
        {"SELECT v FROM t WHERE id IN (SELECT id FROM t WHERE v = ?)", {{Value::text("a")}, {Value::text("b")}}, false},
        {"SELECT v FROM t WHERE id = ?", {{Value::null()}, {Value::null()}}, false},
        {"UPDATE t SET v = 'z' WHERE id = ?", {{Value::integer(99)}, {Value::integer(98)}}, false},
    };
    TempDir dir;
    Database db = open_db(dir.file("db.pelmo"));
    must(db.execute("CREATE TABLE t (id INTEGER PRIMARY KEY, v TEXT, b BLOB)"));
    // The rows give the cases something to find: row 3 holds the text '3' next to the id 3, and
    // the blobs are NULL, two bytes and empty.
    must(db.execute("INSERT INTO t VALUES (1, 'a', NULL)"));
    must(db.execute_with_params("INSERT INTO t VALUES (?, ?, ?)", vals({Value::integer(2), Value::text("b"), Value::blob({1, 2})})));
    must(db.execute_with_params("INSERT INTO t VALUES (?, ?, ?)", vals({Value::integer(3), Value::text("3"), Value::blob({})})));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.sql);
        auto prepared = db.prepare(c.sql);
        ASSERT_TRUE(prepared);
        auto tokens = tokenize_sql(c.sql);
        ASSERT_TRUE(tokens);
        // Running the list twice gives even a case with two calls some that come after learning.
        // With two lists of kinds, as in the four-parameter case, calls 0 to 3 teach both and
        // calls 4 to 7 must use them.
        std::vector<std::vector<Value>> calls = c.calls;
        calls.insert(calls.end(), c.calls.begin(), c.calls.end());
        for (size_t k = 0; k < calls.size(); ++k) {
            const std::vector<Value>& params = calls[k];
            SCOPED_TRACE(k);
            // Asked before this round's query runs, so the answer rests on what the earlier rounds
            // taught the statement.
            auto shaped = prepared->shaped_statement(params);
            // Counts the earlier calls whose parameters have the same kinds, position by position;
            // the values themselves do not matter.
            const auto earlier = std::count_if(calls.begin(), calls.begin() + static_cast<long>(k),
                                               [&](const std::vector<Value>& e) {
                                                   for (size_t i = 0; i < params.size(); ++i)
                                                       if (e[i].kind() != params[i].kind()) return false;
                                                   return true;
                                               });
            // For three integer calls, the first two are bound and parsed, and the third, with two
            // before it, must already have a shape.
            EXPECT_EQ(shaped.has_value(), c.shaped && earlier >= 2);
            // The reference path: the same tokens are bound and parsed anew for every call,
            // whatever the prepared statement has learned.
            auto bound = bind_parameters(*tokens, params);
            ASSERT_TRUE(bound);
            auto parsed = parse_statement(*bound);
            ASSERT_TRUE(parsed) << parsed.error().message();
            // The debug text tells -0.0 from 0.0 and shows NaN, where == would not.
            if (shaped) EXPECT_EQ(shaped->debug(), parsed->debug());
            auto via_prepared = prepared->query(params);
            // The statement runs a second time here, so it must not change what the first run saw.
            // The UPDATE case keeps to that by naming ids 98 and 99, which match no row.
            auto via_parse = db.run_statement(*parsed);
            ASSERT_EQ(via_prepared.has_value(), via_parse.has_value());
            if (via_prepared) EXPECT_EQ(*via_prepared, *via_parse);
        }
    }
}

}  // namespace
}  // namespace pelmora::test
