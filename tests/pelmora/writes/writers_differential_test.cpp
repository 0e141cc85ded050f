// The row writers against sqlite3 (Debian's command-line shell, run as a black box) with
// foreign keys on: random INSERT with explicit ids, ON CONFLICT with a target (DO NOTHING,
// and DO UPDATE on a table without triggers), UPDATE of non-key columns, SET from
// correlated subqueries of other tables, DELETE, conditions with = < > AND OR IN and
// subqueries (correlated too), constraint violations, CASCADE / SET NULL / RESTRICT on
// single parent rows and one AFTER trigger per table and event. Each statement agrees in
// success and count, or is refused (a syntax error of ours, which sqlite3 then does not run);
// the final rows must agree. Left out by design: automatic ids after the top id was deleted,
// the order of several triggers, deferred NO ACTION checks, and DO UPDATE under triggers
// (sqlite3 fires UPDATE triggers for it, we fire AFTER INSERT ones).
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "tests/pelmora/support/database_fixture.h"

namespace pelmora::test {
namespace {

using halvoren::testing::TempDir;

const char* const kSchema[] = {
    "CREATE TABLE p (id INTEGER PRIMARY KEY, a INTEGER CHECK (a >= 0), b TEXT UNIQUE)",
    "CREATE TABLE c (id INTEGER PRIMARY KEY, pid INTEGER REFERENCES p(id) ON DELETE CASCADE, note TEXT NOT NULL)",
    "CREATE TABLE d (id INTEGER PRIMARY KEY, pid INTEGER REFERENCES p(id) ON DELETE SET NULL, n INTEGER)",
    "CREATE TABLE e (id INTEGER PRIMARY KEY, pid INTEGER REFERENCES p(id) ON DELETE RESTRICT)",
    "CREATE TABLE log (id INTEGER PRIMARY KEY, t TEXT, ev TEXT, rid INTEGER)",
    "CREATE TABLE q (id INTEGER PRIMARY KEY, k TEXT UNIQUE, n INTEGER)",
};
const char* const kTables[] = {"p", "c", "d", "e"};  // with triggers; q has none

std::vector<std::string> trigger_texts() {
    std::vector<std::string> out;
    for (const char* t : kTables) {
        for (auto [ev, row] : {std::pair{"INSERT", "NEW"}, {"UPDATE", "NEW"}, {"DELETE", "OLD"}}) {
            out.push_back(fmt::format("CREATE TRIGGER {0}_{1} AFTER {1} ON {0} BEGIN INSERT INTO log (t, ev, rid) "
                                      "VALUES ('{0}', '{1}', {2}.id); END",
                                      t, ev, row));
        }
    }
    return out;
}

class Gen {
public:
    explicit Gen(uint64_t seed) : rng_(seed) {}

    std::string statement() {
        if (pick(8) == 0) return upsert();
        const std::string t = kTables[pick(4)];
        switch (pick(10)) {
            case 0: case 1: case 2: case 3: return insert(t);
            case 4: case 5: case 6: return update(t);
            default:
                // Parent rows go one at a time: their actions are checked per row.
                if (t == "p") return fmt::format("DELETE FROM p WHERE id = {}", pick(12));
                return fmt::format("DELETE FROM {} WHERE {}", t, cond(t));
        }
    }

private:
    size_t pick(size_t n) { return rng_() % n; }
    std::string maybe_null(std::string v) { return pick(8) == 0 ? "NULL" : v; }
    std::string word() { return std::string("'") + static_cast<char>('a' + pick(6)) + "'"; }

    std::string insert(const std::string& t) {
        const size_t id = pick(12);
        if (t == "p") {
            static const char* kTargets[] = {"", " ON CONFLICT (id) DO NOTHING", " ON CONFLICT (b) DO NOTHING"};
            return fmt::format("INSERT INTO p VALUES ({}, {}, {}){}", id, maybe_null(num()), maybe_null(word()),
                               kTargets[pick(2) == 0 ? 0 : pick(3)]);
        }
        if (t == "c") return fmt::format("INSERT INTO c VALUES ({}, {}, {})", id, maybe_null(key()), maybe_null(word()));
        if (t == "d") return fmt::format("INSERT INTO d VALUES ({}, {}, {})", id, maybe_null(key()), num());
        return fmt::format("INSERT INTO e VALUES ({}, {})", id, maybe_null(key()));
    }
    std::string update(const std::string& t) {
        std::string set;
        if (pick(3) == 0) set = correlated_set(t);
        else if (t == "p") set = pick(2) ? fmt::format("a = a + {}", static_cast<int>(pick(5)) - 2) : "b = " + word();
        else if (t == "c") set = pick(2) ? "note = " + maybe_null(word()) : "pid = " + maybe_null(key());
        else if (t == "d") set = pick(2) ? fmt::format("n = n + {}", pick(3)) : "pid = " + maybe_null(key());
        else set = "pid = " + maybe_null(key());
        return fmt::format("UPDATE {} SET {} WHERE {}", t, set, cond(t));
    }
    // SET from a subquery of another table, most of them reading the target row.
    std::string correlated_set(const std::string& t) {
        if (t == "p") {
            switch (pick(3)) {
                case 0: return "a = (SELECT COUNT(*) FROM c WHERE c.pid = p.id)";
                case 1: return fmt::format("a = (SELECT MAX(n) FROM d WHERE d.pid = p.id AND d.n > {})", num());
                default: return "b = (SELECT MIN(note) FROM c WHERE c.pid = p.id)";
            }
        }
        if (t == "c") {
            return pick(2) ? "note = (SELECT b FROM p WHERE p.id = c.pid)"
                           : fmt::format("pid = (SELECT MIN(id) FROM p WHERE p.a > {} AND p.id <> c.id)", num());
        }
        if (t == "d")
            return pick(2) ? "n = (SELECT COUNT(*) FROM c WHERE c.pid = d.pid) + 1"
                           : "n = (SELECT a FROM p WHERE p.id = d.pid)";
        return pick(2) ? "pid = (SELECT MAX(id) FROM p WHERE p.id < e.id)"
                       : "pid = (SELECT MIN(id) FROM p WHERE p.id >= e.pid)";
    }
    // The table without triggers: every form of ON CONFLICT.
    std::string upsert() {
        static const char* kActions[] = {
            "",
            " ON CONFLICT DO NOTHING",
            " ON CONFLICT (id) DO NOTHING",
            " ON CONFLICT (k) DO NOTHING",
            " ON CONFLICT (id) DO UPDATE SET n = n + 1",
            " ON CONFLICT (k) DO UPDATE SET n = excluded.n",
            " ON CONFLICT (k) DO UPDATE SET n = q.n + excluded.n, k = 'z'",
            " ON CONFLICT (id) DO UPDATE SET k = excluded.k",
            " ON CONFLICT (n) DO NOTHING",
        };
        const char* action = kActions[pick(9)];
        return fmt::format("INSERT INTO q VALUES ({}, {}, {}){}", pick(8), maybe_null(word()), num(), action);
    }
    std::string num() { return std::to_string(static_cast<int>(pick(8)) - 1); }
    std::string key() { return std::to_string(pick(12)); }
    std::string atom(const std::string& t) {
        static const char* ops[] = {"=", "<", ">"};
        const char* op = ops[pick(3)];
        switch (pick(6)) {
            case 0: return fmt::format("id {} {}", op, pick(12));
            case 1: return fmt::format("id IN ({}, {}, {})", pick(12), pick(12), pick(12));
            case 2: return subquery_atom(t);
            default:
                if (t == "p") return fmt::format("a {} {}", op, num());
                if (t == "d") return fmt::format("n {} {}", op, num());
                return fmt::format("pid {} {}", op, pick(12));
        }
    }
    // Subqueries in the condition, most of them reading the target row.
    std::string subquery_atom(const std::string& t) {
        static const char* ops[] = {"=", "<", ">"};
        const char* op = ops[pick(3)];
        if (t == "p") {
            switch (pick(5)) {
                case 0: return fmt::format("{}EXISTS (SELECT 1 FROM c WHERE c.pid = p.id)", pick(2) ? "NOT " : "");
                case 1: return fmt::format("a {} (SELECT COUNT(*) FROM d WHERE d.pid = p.id)", op);
                case 2: return "id NOT IN (SELECT pid FROM e WHERE e.id > p.a)";
                case 3: return fmt::format("(SELECT MAX(n) FROM d WHERE d.pid = p.id AND d.n {} p.a) IS NULL", op);
                default: return fmt::format("id IN (SELECT pid FROM c WHERE note = {})", word());
            }
        }
        switch (pick(4)) {
            case 0: return fmt::format("EXISTS (SELECT 1 FROM p WHERE p.id = {}.pid AND p.a {} {})", t, op, num());
            case 1: return fmt::format("pid IN (SELECT id FROM p WHERE p.b {} {})", op, word());
            case 2: return fmt::format("id {} (SELECT MAX(a) FROM p WHERE p.id = {}.pid)", op, t);
            default: return fmt::format("id {} (SELECT COUNT(*) FROM p WHERE a > {})", op, num());
        }
    }
    std::string cond(const std::string& t) {
        switch (pick(4)) {
            case 0: return atom(t) + " AND " + atom(t);
            case 1: return atom(t) + " OR " + atom(t);
            default: return atom(t);
        }
    }
    std::mt19937_64 rng_;
};

std::string run(const std::string& command) {
    std::string out;
    FILE* p = popen(command.c_str(), "r");
    if (!p) return out;
    char buf[4096];
    for (size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
    pclose(p);
    return out;
}

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
}

struct Outcome {
    bool ok = false;
    uint64_t count = 0;
};

TEST(WritersDifferential, AgreesWithSqlite3) {
    // The oracle is a package of scripts/packages.txt: without it this test proves nothing.
    ASSERT_FALSE(run("command -v sqlite3 2>/dev/null").empty()) << "sqlite3 is missing";
    std::map<std::string, int> agreed;  // per shape, statements that changed rows on both sides
    std::vector<std::string> refused;
    for (uint64_t seed = 1; seed <= 4; ++seed) {
        TempDir dir;
        Database db = open_db(dir.file("db.pelmo"));
        std::string script = "PRAGMA foreign_keys = ON;\n";
        std::vector<std::string> setup(std::begin(kSchema), std::end(kSchema));
        for (auto& t : trigger_texts()) setup.push_back(std::move(t));
        for (const auto& s : setup) {
            must(db.execute(s));
            script += s + ";\n";
        }
        Gen gen(seed);
        std::vector<std::string> statements;
        std::vector<Outcome> ours;
        for (int i = 0; i < 250; ++i) {
            std::string st = gen.statement();
            auto r = db.execute(st);
            // A refusal of ours (not an error of the statement) changed nothing: sqlite3
            // does not run it either.
            if (!r && r.error().kind() == DbError::Kind::SqlSyntax) {
                refused.push_back(st + ": " + r.error().message());
                continue;
            }
            ours.push_back(r ? Outcome{true, *r} : Outcome{false, 0});
            script += fmt::format("SELECT 'S{}';\n{};\nSELECT 'C', changes();\n", statements.size(), st);
            statements.push_back(std::move(st));
        }
        for (const char* t : {"p", "c", "d", "e", "q"})
            script += fmt::format("SELECT 'D{}';\nSELECT * FROM {} ORDER BY rowid;\n", t, t);
        script += "SELECT 'Dlog';\nSELECT t, ev, rid FROM log ORDER BY t, ev, rid;\n";
        const std::string path = dir.file("script.sql");
        std::ofstream(path) << script;
        auto out = lines_of(run("sqlite3 -batch -cmd '.nullvalue NULL' -cmd '.mode tabs' :memory: < '" + path +
                                "' 2>&1"));

        // Per statement: an error line between its marker and its count means it failed.
        size_t at = 0;
        auto find_line = [&](const std::string& want) {
            while (at < out.size() && out[at] != want) ++at;
            return at < out.size();
        };
        for (size_t i = 0; i < statements.size(); ++i) {
            ASSERT_TRUE(find_line(fmt::format("S{}", i))) << "sqlite3 output ended early";
            ++at;
            bool failed = false;
            while (at < out.size() && out[at].rfind("C\t", 0) != 0) {
                failed = true;
                ++at;
            }
            ASSERT_LT(at, out.size());
            const uint64_t count = std::stoull(out[at].substr(2));
            EXPECT_EQ(ours[i].ok, !failed) << "seed " << seed << ": " << statements[i];
            if (ours[i].ok && !failed) {
                EXPECT_EQ(ours[i].count, count) << "seed " << seed << ": " << statements[i];
                if (count > 0) {
                    const std::string& s = statements[i];
                    if (s.find("SET") != std::string::npos && s.find("(SELECT") != std::string::npos &&
                        s.find("UPDATE") == 0)
                        ++agreed["UPDATE SET subquery"];
                    if (s.find("DO UPDATE") != std::string::npos) ++agreed["ON CONFLICT (...) DO UPDATE"];
                }
                if (statements[i].find("ON CONFLICT (") != std::string::npos) ++agreed["ON CONFLICT target"];
            }
        }
        for (const char* t : {"p", "c", "d", "e", "q"}) {
            ASSERT_TRUE(find_line(fmt::format("D{}", t)));
            ++at;
            std::vector<std::string> theirs;
            while (at < out.size() && out[at].rfind("D", 0) != 0) theirs.push_back(out[at++]);
            EXPECT_EQ(dump(db, t), theirs) << "seed " << seed << " table " << t;
        }
        ASSERT_TRUE(find_line("Dlog"));
        std::vector<std::string> their_log(out.begin() + static_cast<std::ptrdiff_t>(at) + 1, out.end());
        std::vector<std::string> our_log;
        for (const auto& line : dump(db, "log")) our_log.push_back(line.substr(line.find('\t') + 1));
        std::sort(our_log.begin(), our_log.end());
        std::sort(their_log.begin(), their_log.end());
        EXPECT_EQ(our_log, their_log) << "seed " << seed;
    }
    for (const char* shape : {"UPDATE SET subquery", "ON CONFLICT (...) DO UPDATE", "ON CONFLICT target"})
        EXPECT_GT(agreed[shape], 0) << "never ran on both sides: " << shape;
    // The one refusal: a target that is no unique key (sqlite3 refuses it too).
    for (const auto& r : refused)
        EXPECT_NE(r.find("ON CONFLICT (n) names no PRIMARY KEY or UNIQUE key"), std::string::npos) << r;
}

}  // namespace
}  // namespace pelmora::test
