// Statements that once answered wrongly without an error, each on a fresh database holding
// t(id INTEGER PRIMARY KEY, a INTEGER, b TEXT, c REAL) = (1, 1, 'a', 1.0), (2, 1, '10', 2.5),
// (3, NULL, NULL, NULL): the right rows, or a refusal that names what is not supported.
// Reals print with an "r" so that 1 and 1.0 stay apart.
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include "tests/pelmora/support/database_fixture.h"
#include "tests/pelmora/support/sqlite_oracle.h"

namespace pelmora::test {
namespace {

using halvoren::testing::TempDir;

// Marks an expected refusal. Its message is compared whole, so a change in the wording of an error
// fails the case.
struct Error {
    std::string message;
};

// One scenario, run in the order setup, optional reopen, sql, after, check. The trailing members
// have defaults, so a case that ends with its expected answer can leave them out.
struct Case {
    std::string name;
    std::vector<std::string> setup;
    std::string sql;
    // The alternative held decides the test: a Table demands success with these rows in this
    // order, an Error demands failure with this message.
    std::variant<Table, Error> want;
    // After it: statements that must succeed, then a query and its rows.
    std::vector<std::string> after = {};
    // Left empty, no follow-up query runs and check_rows is ignored.
    std::string check = {};
    Table check_rows = {};
    bool reopen = false;  // the file closed and opened again after the setup
};

// Rows for the kinds that give rows (writes with RETURNING too), else the count as a row.
DbResult<Table> run(Database& db, const std::string& sql) {
    // Errors are handed on unchanged, so callers can compare the engine's own message.
    auto r = pelmora_sql::run_sql(db, sql);
    if (!r) return std::unexpected(r.error());
    // A write without RETURNING becomes a single line such as "count 2", which lets one Table type
    // describe both writes and queries.
    if (!r->returns_rows) return Table{"count " + std::to_string(r->count)};
    Table out;
    for (const Row& row : r->rows) {
        std::string s;
        // Values are joined by a bar, so an integer 1 beside a real 2.5 prints as "1|r2.5".
        for (size_t i = 0; i < row.values.size(); ++i) s += (i ? "|" : "") + render(row.values[i], Reals::Marked);
        out.push_back(std::move(s));
    }
    return out;
}

// Parent 1 has children 1 and 2, parent 2 has child 3, so counting per parent must give 2 and 1.
// The counts differ from each other and from the initial 0, which exposes a subquery evaluated
// once for all rows or an update that did nothing.
const std::vector<std::string> kParentsAndChildren = {
    "CREATE TABLE p (id INTEGER PRIMARY KEY, v INTEGER)", "INSERT INTO p VALUES (1, 0), (2, 0)",
    "CREATE TABLE c (id INTEGER PRIMARY KEY, pid INTEGER)", "INSERT INTO c VALUES (1, 1), (2, 1), (3, 2)"};

TEST(SqlAnswers, EachAnswersRightOrIsRefusedByName) {
    // Some answers worked out: the compound merges a = 1, 1, NULL with ids 1, 2, 3, and NULL sorts
    // first. Grouping by k % 100 puts 101 and 201 together under 1 with average 151, and leaves 5
    // alone. Dividing 3 by the smallest integer truncates to 0.
    const std::vector<Case> cases = {
        {"correlated subquery in UPDATE SET", kParentsAndChildren,
         "UPDATE p SET v = (SELECT COUNT(*) FROM c WHERE c.pid = p.id)", Table{"count 2"}, {},
         "SELECT id, v FROM p", {"1|2", "2|1"}},
        {"correlated subquery in UPDATE SET with RETURNING", kParentsAndChildren,
         "UPDATE p SET v = (SELECT COUNT(*) FROM c WHERE c.pid = p.id) RETURNING id, v", Table{"1|2", "2|1"}},
        {"derived table over a qualified item", {}, "SELECT s.a FROM (SELECT x.a FROM t AS x) AS s",
         Table{"1", "1", "NULL"}},
        {"CTE over a qualified item", {}, "WITH s AS (SELECT x.a FROM t AS x) SELECT s.a FROM s",
         Table{"1", "1", "NULL"}},
        {"chained CTEs over qualified items", {},
         "WITH q AS (SELECT x.a FROM t AS x), s AS (SELECT q.a FROM q) SELECT s.a FROM s", Table{"1", "1", "NULL"}},
        {"ORDER BY over a compound sorts by position", {}, "SELECT a AS v FROM t UNION ALL SELECT id FROM t ORDER BY v",
         Table{"NULL", "1", "1", "1", "2", "3"}},
        {"conflict off the ON CONFLICT target",
         {"CREATE TABLE u (id INTEGER PRIMARY KEY, name TEXT, UNIQUE (name))", "INSERT INTO u VALUES (1, 'a')"},
         "INSERT INTO u VALUES (2, 'a') ON CONFLICT (id) DO NOTHING",
         Error{"Constraint violation: UNIQUE constraint failed: u.name"}, {}, "SELECT * FROM u", {"1|'a'"}},
        {"trigger body that cannot run is refused at CREATE TRIGGER",
         {"CREATE TABLE n (id INTEGER PRIMARY KEY, name TEXT)", "CREATE TABLE lg (id INTEGER PRIMARY KEY, msg TEXT)"},
         "CREATE TRIGGER tn AFTER INSERT ON n BEGIN INSERT INTO lg (msg) VALUES ('ins ' || NEW.name); END",
         Error{"SQL syntax error: Expected ',' or ')' in VALUES clause"}, {"INSERT INTO n VALUES (1, 'x')"},
         "SELECT COUNT(*) FROM n", {"1"}},
        {"RAISE from a trigger's SELECT",
         {"CREATE TABLE w (id INTEGER PRIMARY KEY, w INTEGER)",
          "CREATE TRIGGER tw BEFORE INSERT ON w BEGIN SELECT RAISE(ABORT, 'negative w') WHERE NEW.w < 0; END"},
         "INSERT INTO w VALUES (1, -1)", Error{"Constraint violation: Trigger 'tw' RAISE(ABORT): negative w"},
         {"INSERT INTO w VALUES (2, 1)"}, "SELECT * FROM w", {"2|1"}},
        {"alias-qualified column inside a call", {}, "SELECT x.id FROM t AS x WHERE LENGTH(x.b) = 1", Table{"1"}},
        {"GROUP BY an item's alias",
         {"CREATE TABLE t2 (id INTEGER PRIMARY KEY, k INTEGER)", "INSERT INTO t2 VALUES (1, 101), (2, 201), (3, 5)"},
         "SELECT k % 100 AS g, COUNT(*), AVG(k) FROM t2 GROUP BY g", Table{"1|2|r151", "5|1|r5"}},
        {"system table read through SQL",
         {"CREATE TABLE d (id INTEGER PRIMARY KEY, e VECTOR(2))", "INSERT INTO d VALUES (1, [1.0, 0.0])",
          "SELECT id FROM d VECTOR NEAR e = [1.0, 0.0] TOP 1"},
         "SELECT COUNT(*) FROM __sys_vector_snapshots",
         Error{"SQL syntax error: System table '__sys_vector_snapshots' cannot be read through SQL"}, {}, {}, {},
         true},
        {"unknown pragma", {}, "PRAGMA no_such_pragma", Error{"SQL syntax error: Unknown pragma: no_such_pragma"}},
        {"pragma of another engine", {}, "PRAGMA integrity_check",
         Error{"SQL syntax error: Unknown pragma: integrity_check"}},
        {"star beside another item", {}, "SELECT *, 5 FROM t",
         Table{"1|1|'a'|r1|5", "2|1|'10'|r2.5|5", "3|NULL|NULL|NULL|5"}},
        {"window aggregate over a literal", {}, "SELECT id, SUM(1) OVER () FROM t",
         Error{"SQL syntax error: Window function SUM takes a column name, got 1"}},
        {"window MIN over a literal", {}, "SELECT id, MIN(1) OVER () FROM t",
         Error{"SQL syntax error: Window function MIN takes a column name, got 1"}},
        {"window frame", {}, "SELECT id, SUM(id) OVER (ORDER BY id ROWS BETWEEN 1 PRECEDING AND CURRENT ROW) FROM t",
         Error{"SQL syntax error: Window frames (ROWS, RANGE, GROUPS) are not supported"}},
        {"window aggregate ordered by two columns", {}, "SELECT id, SUM(id) OVER (ORDER BY a, b) FROM t",
         Error{"SQL syntax error: Window function SUM takes one ORDER BY column: it covers its whole partition"}},
        {"parenthesised smallest integer", {}, "SELECT 3/(-9223372036854775808), (-9223372036854775808)",
         Table{"0|-9223372036854775808"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new directory for each case keeps tables made by one setup out of the next. It is
        // declared before the database, so it is destroyed after it.
        TempDir dir;
        // Held in an optional so that a reopening case can destroy the database and build another
        // in the same variable.
        std::optional<Database> opened = open_db(dir.file("db.pelmo"));
        must(opened->execute("CREATE TABLE t (id INTEGER PRIMARY KEY, a INTEGER, b TEXT, c REAL)"));
        must(opened->execute("INSERT INTO t VALUES (1, 1, 'a', 1.0), (2, 1, '10', 2.5), (3, NULL, NULL, NULL)"));
        for (const auto& s : c.setup) EXPECT_TRUE(run(*opened, s)) << s;
        if (c.reopen) {
            // The reset must come first: assignment alone would open the file a second time while
            // the old database still had it open.
            opened.reset();
            opened = open_db(dir.file("db.pelmo"));
        }
        // Bound only after a possible reopen, since the reset ends the life of the earlier object
        // and would leave a reference to it dangling.
        Database& db = *opened;
        auto got = run(db, c.sql);
        // Every case is reported, whatever the ones before it gave.
        if (const auto* rows = std::get_if<Table>(&c.want)) {
            if (got) {
                EXPECT_EQ(*got, *rows) << c.sql;
            } else {
                ADD_FAILURE() << c.sql << ": " << got.error().message();
            }
        } else if (got) {
            ADD_FAILURE() << c.sql << " succeeded";
        } else {
            EXPECT_EQ(got.error().message(), std::get<Error>(c.want).message) << c.sql;
        }
        // These run after a refusal too, showing that the database still works. After the refused
        // CREATE TRIGGER, for example, an insert into n must succeed and leave one row.
        for (const auto& s : c.after) EXPECT_TRUE(run(db, s)) << s;
        if (!c.check.empty()) {
            // Looks at the stored state rather than the statement's answer: the refused
            // conflicting insert must leave u with its one original row.
            EXPECT_EQ(ours(db, c.check, Reals::Marked), c.check_rows) << c.check;
        }
    }
}

// A name a statement cannot resolve is an error of the statement: Corrupted would say the
// file is damaged.
TEST(SqlAnswers, UnknownNamesAreStatementErrors) {
    TempDir dir;
    Database db = open_db(dir.file("db.pelmo"));
    must(db.execute("CREATE TABLE t (id INTEGER PRIMARY KEY, a INTEGER CHECK (a > 0))"));
    // The CHECK names a column that k lacks. Creating the table is expected to succeed, and the
    // error is due only when a row is inserted.
    must(db.execute("CREATE TABLE k (id INTEGER PRIMARY KEY, n INTEGER CHECK (nosuch > 0))"));
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"SELECT nosuch FROM t", "nosuch"},
        {"SELECT t.a FROM t WHERE t.nosuch = 1", "t.nosuch"},
        {"UPDATE t SET nosuch = 1", "nosuch"},
        {"INSERT INTO t (id, nosuch) VALUES (1, 2)", "nosuch"},
        {"INSERT INTO t VALUES (1, 1) ON CONFLICT (id) DO UPDATE SET nosuch = 2", "nosuch"},
        {"INSERT INTO k VALUES (1, 1)", "nosuch"},
    };
    // With id 1 already stored, the ON CONFLICT case really collides and reaches its DO UPDATE,
    // and the SELECT and UPDATE cases have a row to work on.
    must(db.execute("INSERT INTO t VALUES (1, 1)"));
    for (const auto& [sql, name] : cases) {
        auto r = pelmora_sql::run_sql(db, sql);
        // Stops the test here, because reading the error of a successful result would be invalid.
        ASSERT_FALSE(r) << sql;
        EXPECT_EQ(r.error().kind(), DbError::Kind::ColumnNotFound) << sql << ": " << r.error().message();
        // The name is reported as the statement wrote it, qualifier included: t.nosuch, not
        // nosuch.
        EXPECT_EQ(r.error().message(), "Column '" + name + "' does not exist") << sql;
    }
}

}  // namespace
}  // namespace pelmora::test
