// Crash trials of the row writers: a child process commits numbered units and reports each
// on a pipe once it is acknowledged; the parent kills it with SIGKILL at a random moment,
// reopens the file and checks that every acknowledged unit is whole, no later unit is
// partly there, and every index equals a fresh build.
//
// Units, by number k: k % 3 == 1: BEGIN, parent row, child row, UPDATE of the parent,
// COMMIT; k % 3 == 2: DELETE of unit k-1's parent, cascading to its child; k % 3 == 0: a
// 3-row INSERT whose AFTER trigger logs each row.
//
// HALVOREN_EXEC_CRASH_ROUNDS sets the number of rounds (default 1000; scripts/stress_writes
// runs more).
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <random>
#include <stdexcept>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "tests/pelmora/support/crash_trial.h"
#include "tests/pelmora/support/database_fixture.h"

namespace pelmora::test {
namespace {

using halvoren::testing::TempDir;

constexpr const char* kSchema[] = {
    "CREATE TABLE t (id INTEGER PRIMARY KEY, unit INTEGER, v TEXT)",
    "CREATE TABLE c (id INTEGER PRIMARY KEY, pid INTEGER REFERENCES t(id) ON DELETE CASCADE, unit INTEGER)",
    "CREATE TABLE log (id INTEGER PRIMARY KEY, unit INTEGER, rid INTEGER)",
    "CREATE INDEX t_unit ON t (unit)",
    "CREATE INDEX c_pid ON c (pid)",
    "CREATE TRIGGER t_log AFTER INSERT ON t BEGIN INSERT INTO log (unit, rid) VALUES (NEW.unit, NEW.id); END",
};

constexpr uint64_t kCheckpointFrames = 24;

bool run_unit(Database& db, uint64_t k) {
    const uint64_t id = k * 10;
    std::vector<std::string> texts;
    if (k % 3 == 1) {
        texts = {"BEGIN", fmt::format("INSERT INTO t VALUES ({}, {}, 'new')", id, k),
                 fmt::format("INSERT INTO c VALUES ({}, {}, {})", id, id, k),
                 fmt::format("UPDATE t SET v = 'done' WHERE id = {}", id), "COMMIT"};
    } else if (k % 3 == 2) {
        texts = {fmt::format("DELETE FROM t WHERE id = {}", (k - 1) * 10)};
    } else {
        texts = {fmt::format("INSERT INTO t VALUES ({}, {}, 'b'), ({}, {}, 'b'), ({}, {}, 'b')", id, k, id + 1, k,
                             id + 2, k)};
    }
    for (const auto& sql : texts)
        if (!db.execute(sql)) return false;
    return true;
}

[[noreturn]] void child(const std::string& path, uint64_t first, int fd) {
    auto db = Database::open(path);
    if (!db) _exit(2);
    // Checkpoints every few units: kills land inside them too, and the log each reopen
    // replays stays short.
    db->with_locked_state([](EngineState&, Pager& p) { p.set_checkpoint_threshold(kCheckpointFrames); });
    for (uint64_t k = first;; ++k) {
        if (!run_unit(*db, k)) _exit(3);
        if (write(fd, &k, sizeof k) != static_cast<ssize_t>(sizeof k)) _exit(4);
    }
}

// The dump lines of `table` whose cell at `pos` reads `value`.
std::vector<std::vector<std::string>> rows_where(Database& db, const std::string& table, size_t pos,
                                                 const std::string& value) {
    std::vector<std::vector<std::string>> out;
    for (const auto& line : dump(db, table)) {
        std::vector<std::string> cells;
        size_t at = 0;
        for (size_t tab; (tab = line.find('\t', at)) != std::string::npos; at = tab + 1)
            cells.push_back(line.substr(at, tab - at));
        cells.push_back(line.substr(at));
        if (pos < cells.size() && cells[pos] == value) out.push_back(std::move(cells));
    }
    return out;
}

int64_t count(Database& db, const std::string& table, size_t pos, const std::string& value) {
    return static_cast<int64_t>(rows_where(db, table, pos, value).size());
}

void check_round(Database& db, uint64_t first, uint64_t acked, uint64_t last_started) {
    for (uint64_t k = first; k <= last_started + 1; ++k) {
        const std::string id = std::to_string(k * 10);
        const std::string unit = std::to_string(k);
        if (k % 3 == 1) {
            const auto parents = rows_where(db, "t", 0, id);
            const int64_t parent = static_cast<int64_t>(parents.size());
            EXPECT_EQ(parent, count(db, "c", 0, id)) << "unit " << k;
            if (parent) EXPECT_EQ(parents[0][2], "done") << "unit " << k;
            if (k + 1 <= acked) EXPECT_EQ(parent, 0) << "unit " << k << " was deleted by an acknowledged unit";
            if (k > acked + 1) EXPECT_EQ(parent, 0) << "unit " << k << " was never acknowledged";
        } else if (k % 3 == 0) {
            const int64_t rows = count(db, "t", 1, unit);
            EXPECT_TRUE(rows == 0 || rows == 3) << "unit " << k << " has " << rows << " rows";
            EXPECT_EQ(count(db, "log", 1, unit), rows) << "unit " << k;
            if (k <= acked) EXPECT_EQ(rows, 3) << "unit " << k;
            if (k > acked + 1) EXPECT_EQ(rows, 0) << "unit " << k;
        }
    }
}

TEST(WritersCrash, AcknowledgedUnitsSurviveSigkill) {
    const char* env = std::getenv("HALVOREN_EXEC_CRASH_ROUNDS");
    const int rounds = env ? std::atoi(env) : 1000;
    TempDir dir;
    const std::string path = dir.file("crash.pelmo");
    {
        Database db = open_db(path);
        for (const char* s : kSchema) must(db.execute(s));
    }
    std::mt19937 rng(1234);
    uint64_t first = 1;
    int rounds_with_acks = 0;
    for (int round = 0; round < rounds && !HasFailure(); ++round) {
        // Wait for a few acknowledgements (none: the kill may land while the child opens),
        // then kill at a random moment of the work that follows.
        const auto run = run_and_kill([&](int fd) { child(path, first, fd); }, rng() % 5, rng, 4000);
        ASSERT_TRUE(run.forked);
        const uint64_t acked = run.reports.empty() ? first - 1 : run.reports.back();
        const int status = run.status;
        if (acked >= first) ++rounds_with_acks;
        ASSERT_TRUE(WIFSIGNALED(status)) << "the child stopped by itself with status " << status;
        Database db = open_db(path);
        check_round(db, first, acked, acked + 1);
        if (round % 50 == 0 || round + 1 == rounds) {
            indexes_match_rebuild(db, "t");
            indexes_match_rebuild(db, "c");
        }
        // The next round starts past anything this one may have committed unacknowledged,
        // on a fresh unit cycle.
        first = acked + 3;
        first += (3 - (first % 3) + 1) % 3;
    }
    // Kills must land after acknowledged commits, or nothing was tried.
    EXPECT_GT(rounds_with_acks, rounds / 2);
}

// A file that no longer opens ends the trial with its error: the rounds must not go on
// with a handle that holds no database.
TEST(WritersCrash, UnopenableFileEndsTheTrial) {
    TempDir dir;
    const std::string path = dir.file("damaged.pelmo");
    {
        Database db = open_db(path);
        for (const char* s : kSchema) must(db.execute(s));
        db.with_locked_state([](EngineState&, Pager& p) { ASSERT_TRUE(p.checkpoint()); });
    }
    // The header page as a checkpoint that copied the wrong image leaves it.
    {
        std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
        ASSERT_TRUE(f);
        const char zeros[16] = {};
        f.write(zeros, sizeof zeros);
        ASSERT_TRUE(f);
    }
    // Whatever a dead handle does, it is stopped within the minute.
    alarm(60);
    try {
        Database db = open_db(path);
        ADD_FAILURE() << "the damaged file opened";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()), path + ": Invalid magic bytes: file is not a valid PelmoraDB database");
    }
    alarm(0);
}

}  // namespace
}  // namespace pelmora::test
