// Transaction control as SQLite has it, checked against libsqlite3: a SAVEPOINT outside a
// transaction begins one, whose outermost RELEASE commits it; COMMIT and ROLLBACK with no
// transaction open fail. Each script runs in a child process that then ends without closing
// anything, and the rows are read by the parent from a fresh open: only what was committed
// durably is there.
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/pelmora/support/database_fixture.h"

namespace pelmora {
namespace {

using halvoren::testing::TempDir;

// Holds no expected result: libsqlite3's run of the same script supplies it.
struct ControlCase {
    const char* name;
    // Runs to its end even after a failure, so later statements show what state the failed one
    // left.
    std::vector<const char*> script;  // after CREATE TABLE t (a INTEGER)
};

// In SQLite the first case gives "+++--": the release commits row 1, then COMMIT and ROLLBACK find
// nothing open. A script that ends inside a transaction leaves no rows. So it is with the two
// equal names: savepoint names ignore case, RELEASE s1 takes the newer S1, and the outer one stays
// open.
const ControlCase kControlCases[] = {
    {"savepoint begins, its release commits", {"SAVEPOINT s1", "INSERT INTO t VALUES (1)", "RELEASE s1", "COMMIT",
                                               "ROLLBACK"}},
    {"nested releases, the outermost commits",
     {"SAVEPOINT s1", "INSERT INTO t VALUES (1)", "SAVEPOINT s2", "INSERT INTO t VALUES (2)", "RELEASE s2",
      "INSERT INTO t VALUES (3)", "RELEASE SAVEPOINT s1", "ROLLBACK"}},
    {"release of the outermost by name while nested", {"SAVEPOINT a", "SAVEPOINT b", "INSERT INTO t VALUES (1)",
                                                       "RELEASE a", "COMMIT"}},
    {"inside BEGIN a release commits nothing", {"BEGIN", "SAVEPOINT s1", "INSERT INTO t VALUES (1)", "RELEASE s1"}},
    {"inside BEGIN the rollback takes the released work", {"BEGIN", "SAVEPOINT s1", "INSERT INTO t VALUES (1)",
                                                            "RELEASE s1", "ROLLBACK", "COMMIT"}},
    {"rollback to the outermost keeps the transaction",
     {"SAVEPOINT s1", "INSERT INTO t VALUES (1)", "ROLLBACK TO s1", "INSERT INTO t VALUES (2)", "RELEASE s1"}},
    {"commit ends a savepoint's transaction", {"SAVEPOINT s1", "INSERT INTO t VALUES (1)", "COMMIT", "RELEASE s1"}},
    {"rollback ends a savepoint's transaction", {"SAVEPOINT s1", "INSERT INTO t VALUES (1)", "ROLLBACK", "RELEASE s1",
                                                 "INSERT INTO t VALUES (2)"}},
    {"the newest of two equal names is released", {"SAVEPOINT s1", "INSERT INTO t VALUES (1)", "SAVEPOINT S1",
                                                   "INSERT INTO t VALUES (2)", "RELEASE s1"}},
    {"unknown savepoint", {"SAVEPOINT s1", "INSERT INTO t VALUES (1)", "RELEASE nosuch", "RELEASE s1"}},
    {"nothing open", {"COMMIT", "ROLLBACK", "INSERT INTO t VALUES (1)", "COMMIT"}},
};

// Runs `work` in a child that ends with _exit (no destructor runs): answers what it wrote
// into the pipe, one character per statement ('+' ran, '-' failed).
template <typename Work>
std::string in_child(Work&& work) {
    int fds[2];
    if (pipe(fds) != 0) return "pipe failed";
    const pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        const std::string outcome = work();
        (void)!write(fds[1], outcome.data(), outcome.size());
        // Keeps the child from returning into the test runner, and skips exit handlers and the
        // flushing of stdio buffers copied from the parent.
        _exit(0);
    }
    // Otherwise the parent would itself hold a write end, and the read loop below would never see
    // end of file.
    close(fds[1]);
    std::string got;
    char c;
    while (read(fds[0], &c, 1) == 1) got += c;
    close(fds[0]);
    int status = 0;
    // Waits only after draining the pipe, so a child blocked on a full pipe cannot stall it.
    // Afterwards the child is gone and the caller can open its file.
    waitpid(pid, &status, 0);
    // A child ended by a signal is reported as such, whatever it had written.
    if (!WIFEXITED(status)) return "child died";
    return got;
}

// Gives the values in ascending order, each followed by a space, as in "1 2 ", the same form as
// sqlite_rows. Failures come back as text and so show up in the comparison.
std::string pelmora_rows(const std::string& path) {
    auto db = Database::open(path);
    if (!db) return "open failed: " + db.error().message();
    auto rows = db->query("SELECT a FROM t ORDER BY a");
    if (!rows) return "query failed: " + rows.error().message();
    std::string out;
    for (const Row& r : *rows) out += std::to_string(r.values.at(0).as_integer()) + " ";
    return out;
}

std::string sqlite_rows(const std::string& path) {
    sqlite3* db = nullptr;
    if (sqlite3_open(path.c_str(), &db) != SQLITE_OK) return "open failed";
    sqlite3_stmt* st = nullptr;
    std::string out;
    if (sqlite3_prepare_v2(db, "SELECT a FROM t ORDER BY a", -1, &st, nullptr) == SQLITE_OK) {
        while (sqlite3_step(st) == SQLITE_ROW) out += std::to_string(sqlite3_column_int64(st, 0)) + " ";
    } else {
        out = std::string("query failed: ") + sqlite3_errmsg(db);
    }
    sqlite3_finalize(st);
    sqlite3_close(db);
    return out;
}

// Each engine runs the script in its own child on a fresh file. Outcomes and rows are both
// compared, because a RELEASE can succeed without having committed anything.
TEST(TransactionControl, SavepointsCommitAndRollbackAsSqliteAndDurably) {
    for (const ControlCase& c : kControlCases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const std::string ours = dir.file("ours.pelmo"), theirs = dir.file("theirs.sqlite");
        // The database is opened inside the child, so no connection crosses the fork.
        const std::string our_run = in_child([&] {
            auto db = Database::open(ours);
            if (!db || !db->execute("CREATE TABLE t (a INTEGER)")) return std::string("setup failed");
            std::string outcome;
            for (const char* sql : c.script) outcome += db->execute(sql) ? '+' : '-';
            return outcome;
        });
        // The handle is not closed here: a transaction still open ends with the process, and
        // SQLite's next open sees only committed rows.
        const std::string their_run = in_child([&] {
            sqlite3* db = nullptr;
            if (sqlite3_open(theirs.c_str(), &db) != SQLITE_OK ||
                sqlite3_exec(db, "CREATE TABLE t (a INTEGER)", nullptr, nullptr, nullptr) != SQLITE_OK)
                return std::string("setup failed");
            std::string outcome;
            for (const char* sql : c.script)
                outcome += sqlite3_exec(db, sql, nullptr, nullptr, nullptr) == SQLITE_OK ? '+' : '-';
            return outcome;
        });
        EXPECT_EQ(our_run, their_run);
        EXPECT_EQ(pelmora_rows(ours), sqlite_rows(theirs));
    }
}

TEST(TransactionControl, CommitOrRollbackWithNothingOpenIsRefusedByName) {
    TempDir dir;
    Database db = test::open_db(dir.file("db.pelmo"));
    EXPECT_EQ(db.execute("COMMIT").error().message(), "Transaction error: No active transaction to commit");
    EXPECT_EQ(db.execute("ROLLBACK").error().message(), "Transaction error: No active transaction to rollback");
    // Releasing the outermost savepoint ends the transaction it began, so the COMMIT after it gets
    // the same message as on a fresh database.
    test::must(db.execute("SAVEPOINT s1"));
    test::must(db.execute("RELEASE s1"));
    EXPECT_EQ(db.execute("COMMIT").error().message(), "Transaction error: No active transaction to commit");
}

}  // namespace
}  // namespace pelmora
