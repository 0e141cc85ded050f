// pelmora_sql as people use it: in a pseudo-terminal (prompt, line editing, headers, a
// query, an error, .tables, end of input) and behind pipes (results only, one row a line,
// the rest run after an error, exit status 1 then); and how its input is cut into
// statements.
#include <poll.h>
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "apps/pelmora_sql/schema_text.h"
#include "apps/pelmora_sql/sql_session.h"
#include "pelmora/catalog/schema_defs.h"
#include "pelmora/catalog/table_def.h"
#include "tests/support/temp_dir.h"

namespace pelmora_sql {
namespace {

using halvoren::testing::TempDir;

std::vector<std::string> texts(const std::vector<ScriptItem>& items) {
    std::vector<std::string> out;
    for (const auto& i : items) out.push_back((i.command ? "cmd:" : "sql:") + i.text);
    return out;
}

TEST(ScriptSplitter, CutsStatementsAndCommandsWholeOrLineByLine) {
    struct Case {
        std::string script;
        std::vector<std::string> items;
    };
    const std::vector<Case> cases = {
        {"SELECT 1; SELECT 2;\n", {"sql:SELECT 1;", "sql: SELECT 2;"}},
        {"SELECT 'a;b', \"c;\", 'it''s;', 'x\\';y';\n", {"sql:SELECT 'a;b', \"c;\", 'it''s;', 'x\\';y';"}},
        {"SELECT /* ; */ 1; -- ; a comment\n.tables\n", {"sql:SELECT /* ; */ 1;", "cmd:.tables"}},
        {";\n;\nSELECT 3;", {"sql:\nSELECT 3;"}},
        // A trigger's body holds statements: only the ";" after its END ends it, and CASE
        // ... END inside it nests.
        {"CREATE TRIGGER tr AFTER INSERT ON t BEGIN INSERT INTO l VALUES (1); SELECT CASE WHEN 1 THEN 2 END; "
         "END;\nSELECT 4;",
         {"sql:CREATE TRIGGER tr AFTER INSERT ON t BEGIN INSERT INTO l VALUES (1); SELECT CASE WHEN 1 THEN 2 END; END;",
          "sql:\nSELECT 4;"}},
        {"create temp trigger x before delete on t begin select 1; end;",
         {"sql:create temp trigger x before delete on t begin select 1; end;"}},
        // Unfinished at the end of input: still run.
        {"SELECT 5", {"sql:SELECT 5"}},
        {".schema t", {"cmd:.schema t"}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(texts(split_script(c.script)), c.items) << c.script;
        // Fed a line at a time, nothing runs before it is complete and the cut is the same.
        ScriptSplitter s;
        std::vector<ScriptItem> got;
        std::istringstream in(c.script);
        for (std::string line; std::getline(in, line);) {
            s.feed(line + (in.eof() ? "" : "\n"));
            for (auto& i : s.take_complete()) got.push_back(std::move(i));
        }
        for (auto& i : s.take_rest()) got.push_back(std::move(i));
        EXPECT_EQ(texts(got), c.items) << c.script;
    }
    ScriptSplitter open;
    open.feed("SELECT 'a;\n");
    EXPECT_TRUE(open.take_complete().empty());
    EXPECT_TRUE(open.in_statement());
    open.feed("b';\n");
    EXPECT_EQ(texts(open.take_complete()), (std::vector<std::string>{"sql:SELECT 'a;\nb';"}));
    EXPECT_FALSE(open.in_statement());
}

TEST(ScriptSplitter, RealsKeepTheirPoint) {
    using pelmora::Value;
    const std::vector<std::pair<Value, std::string>> cases = {
        {Value::real(3.0), "3.0"},     {Value::real(-2.5), "-2.5"}, {Value::real(1e16), "1.0e16"},
        {Value::real(1.5e-7), "1.5e-7"}, {Value::integer(3), "3"},  {Value(), "NULL"},
    };
    for (const auto& [v, want] : cases) EXPECT_EQ(display(v), want);
}

// What .schema prints builds the same tables, indexes, triggers and views again.
TEST(Schema, StatementsRebuildTheSameDefinitions) {
    const std::vector<std::string> schema = {
        "CREATE TABLE p (id INTEGER PRIMARY KEY, name TEXT NOT NULL UNIQUE DEFAULT 'it''s \\ x', "
        "score REAL DEFAULT 1.5 CHECK (score >= 0), e VECTOR(3), born TEXT DEFAULT CURRENT_TIMESTAMP, "
        "twice REAL GENERATED ALWAYS AS (score * 2))",
        "CREATE TABLE c (a INTEGER, b TEXT, pid INTEGER REFERENCES p (id) ON DELETE CASCADE, PRIMARY KEY (a, b), "
        "UNIQUE (b, pid), CONSTRAINT positive CHECK (a > 0), FOREIGN KEY (pid) REFERENCES p (id) ON UPDATE SET NULL)",
        "CREATE TABLE k (code TEXT PRIMARY KEY, data BLOB, n INTEGER DEFAULT -3) WITH (system_versioning = ON)",
        "CREATE VIRTUAL TABLE docs USING fts5(title, body)",
        "CREATE UNIQUE INDEX p_name_score ON p (name, score) WHERE score > 1",
        "CREATE INDEX c_lower ON c (lower(b))",
        "CREATE TRIGGER p_log AFTER UPDATE ON p WHEN NEW.score > OLD.score BEGIN DELETE FROM c WHERE pid = NEW.id; "
        "UPDATE c SET a = a + 1 WHERE pid = OLD.id; END",
        "CREATE VIEW high AS SELECT id, name FROM p WHERE score > 2",
    };
    // Everything but where the trees lie and the next row id.
    auto definitions = [](pelmora::Database& db) {
        return db.with_locked_state([](pelmora::EngineState& s, pelmora::Pager&) {
            std::vector<std::string> out;
            for (auto t : s.catalog.table_defs()) {
                if (is_system_table(t.name)) continue;
                t.root_page = 0;
                t.next_row_id = 0;
                out.push_back(pelmora::serialize_table_def(t));
            }
            for (auto i : s.catalog.index_defs()) {
                i.root_page = 0;
                out.push_back(pelmora::serialize_index_def(i));
            }
            for (const auto& t : s.catalog.trigger_defs()) out.push_back(pelmora::serialize_trigger_def(t));
            for (const auto& v : s.catalog.view_defs()) out.push_back(pelmora::serialize_view_def(v));
            std::sort(out.begin(), out.end());
            return out;
        });
    };
    TempDir dir;
    auto first = pelmora::Database::open(dir.file("a.pelmo"));
    ASSERT_TRUE(first);
    for (const auto& sql : schema) ASSERT_TRUE(first->execute(sql)) << sql;
    const auto texts = first->with_locked_state(
        [](pelmora::EngineState& s, pelmora::Pager&) { return schema_statements(s.catalog, std::nullopt); });
    auto second = pelmora::Database::open(dir.file("b.pelmo"));
    ASSERT_TRUE(second);
    for (const auto& sql : texts) {
        auto r = second->execute(sql);
        ASSERT_TRUE(r) << sql << ": " << r.error().message();
    }
    EXPECT_EQ(definitions(*second), definitions(*first));
    // One table: its statement, its index and its trigger; a name nothing has gives none.
    const auto one = first->with_locked_state(
        [](pelmora::EngineState& s, pelmora::Pager&) { return schema_statements(s.catalog, "C"); });
    ASSERT_EQ(one.size(), 2u);
    EXPECT_TRUE(one[0].starts_with("CREATE TABLE c (")) << one[0];
    EXPECT_EQ(one[1], "CREATE INDEX c_lower ON c (lower(b));");
    EXPECT_TRUE(first->with_locked_state([](pelmora::EngineState& s, pelmora::Pager&) {
        return schema_statements(s.catalog, "nosuch");
    }).empty());
}

struct Outcome {
    std::string out, err;
    int status = -1;
};

std::string file_text(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

Outcome run_piped(const TempDir& dir, const std::string& input, const std::string& args = "",
                  const std::string& db = "db.pelmo") {
    std::ofstream(dir.file("in.sql"), std::ios::binary) << input;
    const std::string cmd = "cat '" + dir.file("in.sql") + "' | '" PELMORA_SQL_BINARY "' '" + dir.file(db) + "' " + args +
                            " > '" + dir.file("out.txt") + "' 2> '" + dir.file("err.txt") + "'";
    const int rc = std::system(cmd.c_str());
    Outcome r;
    r.status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
    r.out = file_text(dir.file("out.txt"));
    r.err = file_text(dir.file("err.txt"));
    return r;
}

TEST(PelmoraSqlPiped, PrintsRowsOnlyGoesOnAfterAnErrorAndExitsOne) {
    TempDir dir;
    const std::string script =
        "CREATE TABLE t (id INTEGER PRIMARY KEY, r REAL, s TEXT);\n"
        "INSERT INTO t VALUES (1, 3.0, 'a') RETURNING id, r;\n"
        "SELECT * FROM nowhere;\n"
        "INSERT INTO t VALUES (2, 0.5, NULL);\n"
        "SELECT * FROM t;\n"
        ".bogus\n"
        ".headers on\n"
        "SELECT id, s AS label FROM t WHERE id = 1;\n"
        ".tables\n"
        ".schema t\n";
    Outcome r = run_piped(dir, script);
    EXPECT_EQ(r.out,
              "1\t3.0\n"
              "1\t3.0\ta\n"
              "2\t0.5\tNULL\n"
              "id\tlabel\n"
              "1\ta\n"
              "t\n"
              "CREATE TABLE t (id INTEGER PRIMARY KEY, r REAL, s TEXT);\n");
    // Failures go to standard error, each with the line its statement or command began on.
    EXPECT_EQ(r.err,
              "error near line 3: Table 'nowhere' does not exist\n"
              "error near line 6: unknown command .bogus (.help lists the commands)\n");
    EXPECT_EQ(r.status, 1);
    // Without a failure the status is 0; .quit stops reading.
    Outcome ok = run_piped(dir, "SELECT COUNT(*) FROM t;\n.quit\nSELECT * FROM nowhere;\n");
    EXPECT_EQ(ok.out, "2\n");
    EXPECT_EQ(ok.status, 0);
    // A script named on the command line runs the same way.
    std::ofstream(dir.file("script.sql")) << "SELECT 1;\n\n-- a comment\nSELECT\n  x FROM t;\n";
    Outcome named = run_piped(dir, "", "'" + dir.file("script.sql") + "'");
    EXPECT_EQ(named.out, "1\n");
    EXPECT_EQ(named.err, "error near line 4: Column 'x' does not exist\n");
    EXPECT_EQ(named.status, 1);
}

// A SAVEPOINT outside a transaction begins one and its RELEASE commits it, so the next run
// of the program finds the row; COMMIT and ROLLBACK then have nothing open.
TEST(PelmoraSqlPiped, ReleaseOfTheFirstSavepointCommitsForTheNextRun) {
    TempDir dir;
    Outcome first = run_piped(dir,
                              "CREATE TABLE t (a INTEGER);\n"
                              "SAVEPOINT s1;\n"
                              "INSERT INTO t VALUES (1);\n"
                              "RELEASE s1;\n"
                              "COMMIT;\n"
                              "ROLLBACK;\n"
                              "SAVEPOINT s2;\n"
                              "INSERT INTO t VALUES (2);\n");
    EXPECT_EQ(first.out, "");
    EXPECT_EQ(first.err,
              "error near line 5: Transaction error: No active transaction to commit\n"
              "error near line 6: Transaction error: No active transaction to rollback\n");
    EXPECT_EQ(first.status, 1);
    Outcome second = run_piped(dir, "SELECT a FROM t;\n");
    EXPECT_EQ(second.out, "1\n");
    EXPECT_EQ(second.status, 0);
}

// Every mode over NULLs, the text 'NULL', an empty text, a text holding a tab and a bar,
// blobs and reals: a NULL and a text never print alike, a separator inside a value is
// quoted.
TEST(PelmoraSqlPiped, ModesKeepNullApartAndQuoteSeparators) {
    TempDir dir;
    const std::string setup =
        "CREATE TABLE t (id INTEGER PRIMARY KEY, s TEXT, b BLOB, r REAL);\n"
        "INSERT INTO t VALUES (1, 'NULL', X'00ff', 1.5), (2, NULL, NULL, NULL), (3, 'a\tb|c', X'', 2.0), "
        "(4, '', NULL, -0.0);\n";
    ASSERT_EQ(run_piped(dir, setup).err, "");
    struct Case {
        std::string commands, out;
    };
    const Case cases[] = {
        {"", "1\t\"NULL\"\t<BLOB 2 B>\t1.5\n2\tNULL\tNULL\tNULL\n3\t\"a\tb|c\"\t<BLOB 0 B>\t2.0\n4\t\tNULL\t-0.0\n"},
        {".mode tabs\n.nullvalue -\n", "1\tNULL\t<BLOB 2 B>\t1.5\n2\t-\t-\t-\n3\t\"a\tb|c\"\t<BLOB 0 B>\t2.0\n4\t\t-\t-0.0\n"},
        {".mode list\n", "1|NULL|<BLOB 2 B>|1.5\n2|||\n3|\"a\tb|c\"|<BLOB 0 B>|2.0\n4|\"\"||-0.0\n"},
        {".mode csv\n.headers on\n", "id,s,b,r\n1,\"NULL\",0x00ff,1.5\n2,,,\n3,a\tb|c,0x,2.0\n4,\"\",,-0.0\n"},
        {".mode json\n",
         "[{\"id\":1,\"s\":\"NULL\",\"b\":\"0x00ff\",\"r\":1.5},\n{\"id\":2,\"s\":null,\"b\":null,\"r\":null},\n"
         "{\"id\":3,\"s\":\"a\\tb|c\",\"b\":\"0x\",\"r\":2.0},\n{\"id\":4,\"s\":\"\",\"b\":null,\"r\":-0.0}]\n"},
        {".mode line\n", "id = 1\n s = \"NULL\"\n b = <BLOB 2 B>\n r = 1.5\n\nid = 2\n s = NULL\n b = NULL\n r = NULL\n\n"
                         "id = 3\n s = a\tb|c\n b = <BLOB 0 B>\n r = 2.0\n\nid = 4\n s = \n b = NULL\n r = -0.0\n"},
        {".mode line\n.nullvalue <nil>\n", "id = 1\n s = NULL\n b = <BLOB 2 B>\n r = 1.5\n\nid = 2\n s = <nil>\n b = <nil>\n"
                                            " r = <nil>\n\nid = 3\n s = a\tb|c\n b = <BLOB 0 B>\n r = 2.0\n\nid = 4\n s = \n"
                                            " b = <nil>\n r = -0.0\n"},
    };
    for (const auto& c : cases) {
        const Outcome r = run_piped(dir, c.commands + "SELECT * FROM t;\n");
        EXPECT_EQ(r.out, c.out) << c.commands;
        EXPECT_EQ(r.err, "") << c.commands;
    }
    EXPECT_EQ(run_piped(dir, ".mode wide\n").err, "error near line 1: usage: .mode tabs|list|csv|json|line\n");
}

// .read runs a file as if typed; its failures name the file's own lines, and the input
// goes on after it.
TEST(PelmoraSqlPiped, ReadRunsAFileAndNamesItsLines) {
    TempDir dir;
    const std::string inner = dir.file("inner.sql");
    std::ofstream(inner) << "SELECT 1;\n\nSELECT nope;\n.read " << dir.file("missing.sql") << "\n.mode csv\n";
    const Outcome r = run_piped(dir, "SELECT 0;\n.read " + inner + "\nSELECT 'x,y', NULL;\n");
    EXPECT_EQ(r.out, "0\n1\n\"x,y\",\n");
    EXPECT_EQ(r.err, "error near line 3 of " + inner + ": Column 'nope' does not exist\nerror near line 4 of " + inner +
                         ": cannot read " + dir.file("missing.sql") + "\n");
    EXPECT_EQ(r.status, 1);
    // A file that reads itself stops at the nesting limit.
    std::ofstream(dir.file("self.sql")) << ".read " << dir.file("self.sql") << "\n";
    const Outcome self = run_piped(dir, ".read " + dir.file("self.sql") + "\n");
    EXPECT_NE(self.err.find(".read nested deeper than 16 files"), std::string::npos) << self.err;
}

// The rows of every table of a database, each value in its debug form (kind and value).
std::vector<std::string> every_row(pelmora::Database& db) {
    std::vector<std::string> out;
    const auto tables = db.with_locked_state([](pelmora::EngineState& s, pelmora::Pager&) {
        std::vector<std::string> names;
        for (const auto& t : s.catalog.table_defs())
            if (!is_system_table(t.name)) names.push_back(t.name);
        std::sort(names.begin(), names.end());
        return names;
    });
    for (const auto& t : tables) {
        out.push_back("table " + t);
        auto rows = db.query("SELECT * FROM " + t);
        EXPECT_TRUE(rows) << t;
        if (!rows) continue;
        for (const auto& row : *rows) {
            std::string line;
            for (const auto& v : row.values) line += pelmora::value_debug(v) + "|";
            out.push_back(line);
        }
    }
    return out;
}

// .dump writes SQL that rebuilds every table, its keys and its rows, and the indexes and
// views, in a new file through the program itself: value by value and kind by kind.
TEST(PelmoraSqlPiped, DumpReloadsIntoANewFileValueByValue) {
    TempDir dir;
    {
        auto db = pelmora::Database::open(dir.file("db.pelmo"));
        ASSERT_TRUE(db);
        ASSERT_TRUE(db->execute("CREATE TABLE kinds (id INTEGER PRIMARY KEY, i INTEGER, r REAL, t TEXT NOT NULL, "
                                "b BLOB, v VECTOR(2))"));
        ASSERT_TRUE(db->execute("CREATE TABLE empty (k TEXT UNIQUE, n INTEGER DEFAULT 7)"));
        ASSERT_TRUE(db->execute("CREATE INDEX kinds_i ON kinds (i)"));
        ASSERT_TRUE(db->execute("CREATE VIEW big AS SELECT id FROM kinds WHERE i > 0"));
        using pelmora::Value;
        const std::vector<std::vector<Value>> rows = {
            {Value::integer(1), Value::integer(INT64_MIN), Value::real(std::nan("")), Value::text("it's \"q\",\ttab\nline"),
             Value::blob({0, 255, 10}), Value::vector({0.5f, -1.5f})},
            {Value::integer(2), Value::null(), Value::real(-HUGE_VAL), Value::text("back\\slash\r\nCRLF"), Value::blob({}),
             Value::null()},
            {Value::integer(3), Value::integer(42), Value::real(-0.0), Value::text(""), Value::null(),
             Value::vector({1e-30f, 3.4e38f})},
            {Value::integer(4), Value::integer(0), Value::real(1e21), Value::text("NULL"), Value::blob({39}), Value::null()},
        };
        for (const auto& values : rows)
            ASSERT_TRUE(db->execute_with_params("INSERT INTO kinds VALUES (?, ?, ?, ?, ?, ?)", values));
    }
    const Outcome dump = run_piped(dir, ".dump\n");
    ASSERT_EQ(dump.err, "");
    EXPECT_NE(dump.out.find("CREATE TABLE kinds (id INTEGER PRIMARY KEY"), std::string::npos) << dump.out;
    EXPECT_NE(dump.out.find("-- PelmoraDB Universal SQL Dump\nBEGIN TRANSACTION;\nCREATE TABLE IF NOT EXISTS kinds"),
              std::string::npos)
        << dump.out;
    const Outcome reload = run_piped(dir, dump.out, "", "new.pelmo");
    EXPECT_EQ(reload.err, "");
    EXPECT_EQ(reload.status, 0);
    {
        auto before = pelmora::Database::open(dir.file("db.pelmo"));
        auto after = pelmora::Database::open(dir.file("new.pelmo"));
        ASSERT_TRUE(before && after);
        EXPECT_EQ(every_row(*after), every_row(*before));
        auto schema = [](pelmora::Database& db) {
            return db.with_locked_state(
                [](pelmora::EngineState& s, pelmora::Pager&) { return schema_statements(s.catalog, std::nullopt); });
        };
        EXPECT_EQ(schema(*after), schema(*before));
    }
    // One table: only its statements and rows.
    const Outcome one = run_piped(dir, ".dump EMPTY\n");
    EXPECT_EQ(one.out, "CREATE TABLE empty (k TEXT UNIQUE, n INTEGER DEFAULT 7);\n-- PelmoraDB Universal SQL Dump\n"
                       "BEGIN TRANSACTION;\nCOMMIT;\n");
    EXPECT_EQ(run_piped(dir, ".dump nosuch\n").err, "error near line 1: no table named nosuch\n");
}

// The program in a pseudo-terminal: what it writes is collected as it comes.
class PtySession {
public:
    explicit PtySession(const std::string& db) {
        pid_ = forkpty(&fd_, nullptr, nullptr, nullptr);
        if (pid_ == 0) {
            setenv("TERM", "dumb", 1);
            setenv("INPUTRC", "/dev/null", 1);
            execl(PELMORA_SQL_BINARY, PELMORA_SQL_BINARY, db.c_str(), static_cast<char*>(nullptr));
            _exit(127);
        }
    }
    ~PtySession() {
        if (pid_ > 0 && !reaped_) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        if (fd_ >= 0) close(fd_);
    }
    PtySession(const PtySession&) = delete;
    PtySession& operator=(const PtySession&) = delete;

    [[nodiscard]] bool started() const { return pid_ > 0; }
    void send(const std::string& text) {
        ASSERT_EQ(write(fd_, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    }
    // Reads until `text` appears after what earlier waits consumed; the output up to and
    // including it (carriage returns dropped), or none after ten seconds.
    std::optional<std::string> wait_for(const std::string& text) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (true) {
            if (const size_t at = seen_.find(text); at != std::string::npos) {
                std::string got = seen_.substr(0, at + text.size());
                seen_.erase(0, at + text.size());
                return got;
            }
            using std::chrono::milliseconds;
            const auto left = std::chrono::duration_cast<milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) return std::nullopt;
            pollfd p{fd_, POLLIN, 0};
            if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
            char buf[4096];
            const ssize_t n = read(fd_, buf, sizeof buf);
            if (n <= 0) return std::nullopt;
            for (ssize_t i = 0; i < n; ++i)
                if (buf[i] != '\r') seen_ += buf[i];
        }
    }
    // The exit status once the program ends (within ten seconds), else -1. What it still
    // writes is read meanwhile, so it never blocks on a full terminal.
    int exit_status() {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        bool open = true;
        while (std::chrono::steady_clock::now() < deadline) {
            int st = 0;
            if (waitpid(pid_, &st, WNOHANG) == pid_) {
                reaped_ = true;
                return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
            }
            pollfd p{fd_, POLLIN, 0};
            char buf[4096];
            if (open && poll(&p, 1, 10) > 0) open = read(fd_, buf, sizeof buf) > 0;
            else if (!open) usleep(10000);
        }
        return -1;
    }

private:
    pid_t pid_ = -1;
    int fd_ = -1;
    bool reaped_ = false;
    std::string seen_;
};

TEST(PelmoraSqlTerminal, PromptsRunsEachStatementAsEnteredAndEndsAtEndOfInput) {
    TempDir dir;
    PtySession s(dir.file("db.pelmo"));
    ASSERT_TRUE(s.started());
    ASSERT_TRUE(s.wait_for(".help lists the commands"));
    ASSERT_TRUE(s.wait_for("pelmora> "));
    // Each line typed, the prompt it ends at and what must stand before that prompt. A
    // statement over two lines gets the continuation prompt and runs at its ";".
    struct Step {
        std::string typed, prompt, shown;
    };
    const std::vector<Step> steps = {
        {"CREATE TABLE t (id INTEGER PRIMARY KEY, r REAL);\n", "pelmora> ", ""},
        {"INSERT INTO t VALUES (1, 3.0)\n", "   ...> ", ""},
        {"RETURNING *;\n", "pelmora> ", "id\tr\n1\t3.0\n"},
        {"SELECT id * 10 AS tens FROM t;\n", "pelmora> ", "tens\n10\n"},
        {"SELECT * FROM nowhere;\n", "pelmora> ", "error: Table 'nowhere' does not exist\n"},
        {".tables\n", "pelmora> ", "\nt\n"},
    };
    for (const Step& step : steps) {
        s.send(step.typed);
        auto got = s.wait_for(step.prompt);
        ASSERT_TRUE(got) << step.typed;
        EXPECT_NE(got->find(step.shown), std::string::npos) << step.typed << *got;
    }
    // End of input (Ctrl-D at an empty prompt) leaves; an error typed at the terminal does
    // not make the exit status.
    s.send("\x04");
    EXPECT_EQ(s.exit_status(), 0);
}

// Ctrl-C at either prompt drops the statement being typed and gives the first prompt back;
// the program goes on. Then the modes, .read and .dump as typed at the terminal.
TEST(PelmoraSqlTerminal, CtrlCDropsTheStatementBeingTypedAtEitherPrompt) {
    TempDir dir;
    std::ofstream(dir.file("setup.sql")) << "CREATE TABLE t (id INTEGER PRIMARY KEY, s TEXT);\n"
                                             "INSERT INTO t VALUES (1, 'a,b'), (2, NULL);\n";
    PtySession s(dir.file("db.pelmo"));
    ASSERT_TRUE(s.started());
    ASSERT_TRUE(s.wait_for("pelmora> "));
    struct Step {
        std::string typed, prompt, shown;
    };
    const std::vector<Step> steps = {
        // Half a line at the first prompt, then Ctrl-C.
        {"SELECT 'lost'", "", ""},
        {"\x03", "pelmora> ", "^C"},
        // A statement over two lines, dropped at the continuation prompt.
        {"SELECT 'gone',\n", "   ...> ", ""},
        {"\x03", "pelmora> ", "^C"},
        // What follows runs alone: neither dropped text comes back.
        {"SELECT 'kept';\n", "pelmora> ", "'kept'\nkept\n"},
        {".read " + dir.file("setup.sql") + "\n", "pelmora> ", ""},
        {".mode csv\n", "pelmora> ", ""},
        {".nullvalue none\n", "pelmora> ", ""},
        {"SELECT id, s FROM t;\n", "pelmora> ", "id,s\n1,\"a,b\"\n2,none\n"},
        {".dump t\n", "pelmora> ", "INSERT INTO t (id, s) VALUES (1, 'a,b'), (2, NULL);\nCOMMIT;\n"},
    };
    std::string all;
    for (const Step& step : steps) {
        s.send(step.typed);
        if (step.prompt.empty()) continue;
        auto got = s.wait_for(step.prompt);
        ASSERT_TRUE(got) << step.typed;
        EXPECT_NE(got->find(step.shown), std::string::npos) << step.typed << *got;
        all += *got;
    }
    // Had a dropped text stayed, 'kept' would have joined it and failed, or printed it.
    EXPECT_EQ(all.find("error"), std::string::npos) << all;
    EXPECT_EQ(all.find("\nlost\n"), std::string::npos) << all;
    s.send("\x04");
    EXPECT_EQ(s.exit_status(), 0);
}

// Ctrl-C while a statement runs stops it: its error, the prompt back, the rest of the line
// dropped, the rows as they were, and the program goes on.
TEST(PelmoraSqlTerminal, CtrlCStopsTheStatementRunning) {
    TempDir dir;
    {
        auto db = pelmora::Database::open(dir.file("db.pelmo"));
        ASSERT_TRUE(db);
        ASSERT_TRUE(db->execute("CREATE TABLE s (x INTEGER)"));
        ASSERT_TRUE(db->execute("CREATE TABLE b (id INTEGER PRIMARY KEY, v INTEGER)"));
        ASSERT_TRUE(db->execute("BEGIN"));
        using pelmora::Value;
        for (int i = 0; i < 1000; ++i)
            ASSERT_TRUE(db->execute_with_params("INSERT INTO s VALUES (?)", std::vector<Value>{Value::integer(i)}));
        for (int i = 1; i <= 50'000; ++i)
            ASSERT_TRUE(db->execute_with_params("INSERT INTO b VALUES (?, ?)",
                                                std::vector<Value>{Value::integer(i), Value::integer(i)}));
        ASSERT_TRUE(db->execute("COMMIT"));
    }
    PtySession s(dir.file("db.pelmo"));
    ASSERT_TRUE(s.started());
    ASSERT_TRUE(s.wait_for("pelmora> "));
    // Seconds of work uninterrupted: a subquery over s for each of the 50,000 rows.
    s.send("UPDATE b SET v=(SELECT COUNT(*) FROM s WHERE x<b.v); SELECT 'z';\n");
    // The line is read once its end is echoed; the statement runs a moment later.
    ASSERT_TRUE(s.wait_for("'z';\n"));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    s.send("\x03");
    auto got = s.wait_for("pelmora> ");
    ASSERT_TRUE(got);
    EXPECT_NE(got->find("error: Transaction error: interrupted\n"), std::string::npos) << *got;
    EXPECT_EQ(got->find("\nz\n"), std::string::npos) << *got;
    s.send("SELECT COUNT(*), SUM(v), MAX(v) FROM b;\n");
    got = s.wait_for("pelmora> ");
    ASSERT_TRUE(got);
    EXPECT_NE(got->find("\n50000\t1250025000\t50000\n"), std::string::npos) << *got;
    s.send("SELECT 'alive';\n");
    got = s.wait_for("pelmora> ");
    ASSERT_TRUE(got);
    EXPECT_NE(got->find("\nalive\n"), std::string::npos) << *got;
    s.send("\x04");
    EXPECT_EQ(s.exit_status(), 0);
}

}  // namespace
}  // namespace pelmora_sql
