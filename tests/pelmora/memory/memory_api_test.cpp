// The engine memory API on whole databases: crashes, batches, owner scopes, the explicit
// delete filter, remember/recall/forget, failures of the storage at each write, concurrent
// use and the save at exit (the index cache at close and open is memory_cache_test.cpp's).
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <random>
#include <thread>
#include <tuple>

#include <gtest/gtest.h>

#include "pelmora/memory/memory_cache.h"
#include "pelmora/pager/fault_storage.h"
#include "pelmora/vector/hash_embedder.h"
#include "tests/pelmora/memory/memory_fixture.h"
#include "tests/pelmora/memory/memory_index_checker.h"

namespace pelmora {
namespace {

using halvoren::testing::TempDir;
using test::copy_of;
using test::doc;
using test::open_memory_db;

// A fixed clock for the calls that take one, so that results do not depend on when the test runs.
constexpr uint64_t kNow = 1'700'000'000;

// A child commits one memory after another and reports each acknowledged id; killed at a
// random moment, the reopened database holds every acknowledged memory and finds it.
TEST(MemoryCrash, AcknowledgedInsertsSurviveSigkill) {
    TempDir dir;
    const std::string path = dir.file("crash.pelmo");
    { Database db = open_memory_db(path); }
    // The seed fixes the report counts and the delays, but the point at which the kill lands still
    // depends on scheduling.
    std::mt19937 rng(77);
    uint64_t next = 1;
    std::vector<uint64_t> acked_all;
    for (int round = 0; round < 6 && !HasFailure(); ++round) {
        int fds[2];
        ASSERT_EQ(pipe(fds), 0);
        // The parent holds no open Database here: the handle that created the file and the one of
        // the previous round have gone out of scope, so the child opens the file by itself.
        const pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            close(fds[0]);
            auto db = Database::open(path);
            // _exit skips the exit handlers and buffered output inherited from the parent. The
            // status tells which step failed: 2 the open, 3 the insert, 4 the report.
            if (!db) _exit(2);
            HashEmbedder embedder(16);
            for (uint64_t k = next;; ++k) {
                MemoryDocument d = doc("unit" + std::to_string(k) + " of the stream");
                d.vector = embedder.embed(d.content);
                auto ids = db->memory_insert({d}, false, kNow + k);
                if (!ids) _exit(3);
                // The report is sent after memory_insert has returned, so any id in the pipe
                // belongs to an insert already acknowledged. At 16 bytes it is small enough for
                // the pipe to take it in one piece.
                const uint64_t report[2] = {k, ids->front()};
                if (write(fds[1], report, sizeof report) != static_cast<ssize_t>(sizeof report)) _exit(4);
            }
        }
        // Without closing the parent's copy of the write end, the draining loop below would never
        // see end of file and would block.
        close(fds[1]);
        uint64_t report[2] = {0, 0};
        std::vector<std::pair<uint64_t, uint64_t>> acked;
        // Waits for 3 to 22 reports before the kill. A short read means that the child has ended,
        // which the status check below then reports.
        for (uint32_t wait = 3 + rng() % 20; wait > 0; --wait) {
            if (read(fds[0], report, sizeof report) != static_cast<ssize_t>(sizeof report)) break;
            acked.emplace_back(report[0], report[1]);
        }
        // Up to 2999 microseconds more, so the kill can fall at different stages of a later
        // insert.
        usleep(static_cast<useconds_t>(rng() % 3000));
        kill(pid, SIGKILL);
        int status = 0;
        waitpid(pid, &status, 0);
        // Reports still in the pipe outlive their writer. They were acknowledged before the kill,
        // so they count as well.
        while (read(fds[0], report, sizeof report) == static_cast<ssize_t>(sizeof report))
            acked.emplace_back(report[0], report[1]);
        close(fds[0]);
        ASSERT_TRUE(WIFSIGNALED(status)) << "the child stopped by itself with status " << status;
        ASSERT_FALSE(acked.empty());
        Database db = open_memory_db(path);
        const auto stored = test::stored_memories(db);
        EXPECT_EQ(test::indexed_memories(db), stored);
        for (const auto& [k, id] : acked) {
            // Checked by membership rather than by equal sizes, because the child may have
            // committed one more memory and died before reporting it.
            ASSERT_TRUE(stored.contains(id)) << "acknowledged unit " << k;
            MemorySearchRequest r;
            r.query_text = "unit" + std::to_string(k);
            // The embedding is made from the very text that was inserted, so the query vector
            // equals the stored vector of unit k, and the word "unit" plus k matches its text.
            r.query_embedding = HashEmbedder(16).embed("unit" + std::to_string(k) + " of the stream");
            auto hits = db.memory_search(r, kNow);
            ASSERT_TRUE(hits);
            ASSERT_FALSE(hits->hits.empty());
            EXPECT_EQ(hits->hits.front().entry.id, id) << "unit " << k;
            acked_all.push_back(id);
        }
        // Skips the unit that may be stored without a report. If 9 was the last one reported, 10
        // may be in the database, so the next round starts at 11; a second "unit10" would compete
        // with the first for the top hit.
        next = acked.back().first + 2;
    }
    // Six rounds with at least 3 reports each.
    EXPECT_GE(acked_all.size(), 18u);
}

// A batch that fails must leave neither rows nor index entries behind, whether the failure comes
// from one document or from the size of the batch, and an insert inside a caller's transaction
// must go away with that transaction.
TEST(MemoryInsert, ABatchIsStoredWholeOrNotAtAll) {
    TempDir dir;
    Database db = open_memory_db(dir.file("m.pelmo"));
    const auto before_ids = test::put_memories(db, {doc("kept one"), doc("kept two")});
    std::vector<MemoryDocument> batch;
    for (int i = 1; i <= 5; ++i) batch.push_back(doc("batch doc " + std::to_string(i)));
    // The bad document is the third of five, so there are valid ones on both sides of it that must
    // not be kept either.
    batch[2].importance = 3.0f;
    auto r = db.memory_insert(batch, false, kNow);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "Constraint violation: Memory importance must be between zero and one");
    EXPECT_EQ(test::stored_memories(db).size(), 2u);
    EXPECT_EQ(test::indexed_memories(db), test::stored_memories(db));
    MemorySearchRequest q;
    // Only the refused documents contain this word, so a single hit would mean that the text index
    // kept part of the batch.
    q.query_text = "batch";
    auto hits = db.memory_search(q, kNow);
    ASSERT_TRUE(hits);
    EXPECT_TRUE(hits->hits.empty());

    // An empty batch is a success with no ids, not an error.
    EXPECT_EQ(db.memory_insert({}, false, kNow), std::vector<uint64_t>{});
    std::vector<MemoryDocument> huge(10'001, doc("x"));
    auto refused = db.memory_insert(huge, false, kNow);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "Constraint violation: Memory batch exceeds max_batch_documents");

    // Inside the caller's transaction: a savepoint; the caller's ROLLBACK leaves no phantom.
    ASSERT_TRUE(db.execute("BEGIN"));
    ASSERT_EQ(db.memory_insert({doc("phantom")}, false, kNow).value().size(), 1u);
    // The insert must not have ended the transaction that the caller began; otherwise the ROLLBACK
    // below would have nothing to undo.
    db.with_locked_state([&](EngineState&, Pager& p) { EXPECT_TRUE(p.in_transaction()); });
    ASSERT_TRUE(db.execute("ROLLBACK"));
    q.query_text = "phantom";
    EXPECT_TRUE(db.memory_search(q, kNow)->hits.empty());
    EXPECT_EQ(test::indexed_memories(db).size(), 2u);
    (void)before_ids;
}

// Uses two handles on one database, one with an owner scope and one without. The unscoped one
// plants a memory outside the scope, and the scoped one must neither find it nor delete it.
TEST(MemoryScopes, OwnerScopeNarrowsEveryRequest) {
    TempDir dir;
    Database db = open_memory_db(dir.file("m.pelmo"));
    Database scoped = db.with_scope(MemoryScope{"Team", "s1"});
    MemoryDocument other = doc("outsider note");
    other.namespace_name = "elsewhere";
    const uint64_t outsider = test::put_memories(db, {other})[0];
    // The document names neither namespace nor session; both are filled in from the scope, as the
    // index entry shows.
    auto mine = scoped.memory_insert({doc("insider note")}, false, kNow);
    ASSERT_TRUE(mine);
    db.with_locked_memory([&](EngineState&, Pager&, MemoryIndex& ix) {
        const MemoryEntry& e = ix.entries.at(mine->front());
        EXPECT_EQ(e.namespace_name, std::optional<MemoryText>("Team"));
        EXPECT_EQ(e.session_id, std::optional<MemoryText>("s1"));
    });
    MemorySearchRequest r;
    r.query_text = "note";
    // The lower-case name is accepted for the scope "Team", so the two are compared without regard
    // to case. A differing session, as "s2" below, is refused.
    r.namespace_name = "team";
    auto found = scoped.memory_search(r, kNow);
    ASSERT_TRUE(found);
    ASSERT_EQ(found->hits.size(), 1u);
    EXPECT_EQ(found->hits[0].entry.id, mine->front());
    r.session_id = "s2";
    EXPECT_EQ(scoped.memory_search(r, kNow).error().message(),
              "Permission denied: Session 's2' is outside scoped owner session boundary");
    MemoryDocument foreign = doc("x");
    foreign.namespace_name = "Other";
    EXPECT_EQ(scoped.memory_insert({foreign}, false, kNow).error().message(),
              "Permission denied: Namespace 'Other' is outside scoped owner boundary 'Team'");
    MemoryDeleteFilter all;
    all.all = true;
    EXPECT_EQ(scoped.memory_delete(all).error().message(),
              "Permission denied: Global all=true deletion is forbidden on a scoped memory connection");
    // A memory outside the scope gives an error, whereas forgetting an id that does not exist
    // gives false.
    EXPECT_EQ(scoped.forget(outsider).error().message(),
              "Permission denied: Memory #" + std::to_string(outsider) + " is outside scoped owner boundary");
    EXPECT_EQ(test::stored_memories(db).size(), 2u);
    // recall returns a plain list with no room for an error, so a request outside the scope comes
    // back empty. The same query without the foreign namespace finds the one insider note.
    RecallOptions refused;
    refused.namespace_name = "Other";
    EXPECT_TRUE(scoped.recall(std::string("note"), std::nullopt, 5, refused, kNow).empty());
    ASSERT_EQ(scoped.recall(std::string("note"), std::nullopt, 5, RecallOptions{}, kNow).size(), 1u);
    MemoryDeleteFilter team;
    team.namespace_name = "team";
    // The count is 1 and one row is left: the outsider's memory in "elsewhere" is untouched.
    EXPECT_EQ(scoped.memory_delete(team), 1u);
    EXPECT_EQ(test::stored_memories(db).size(), 1u);
}

// A delete without a real filter is refused rather than taken to mean everything.
TEST(MemoryDeleteApi, NeedsAnExplicitFilter) {
    TempDir dir;
    Database db = open_memory_db(dir.file("m.pelmo"));
    (void)test::put_memories(db, {doc("a"), doc("b")});
    const std::string want = "Constraint violation: Deletion requires explicit source filters or all=true";
    EXPECT_EQ(db.memory_delete(MemoryDeleteFilter{}).error().message(), want);
    // keep_source_version on its own does not count as a filter and gets the same refusal as an
    // empty one.
    MemoryDeleteFilter keep;
    keep.keep_source_version = "rev-b";
    EXPECT_EQ(db.memory_delete(keep).error().message(), want);
    MemoryDeleteFilter all;
    all.all = true;
    EXPECT_EQ(db.memory_delete(all), 2u);
}

// Follows one memory through three openings of the same file. Both remember and forget are rolled
// back once and then done for good, and each time the recall must agree with the rows.
TEST(MemoryHandle, RememberRecallForgetThroughRollbackAndReopen) {
    TempDir dir;
    const std::string path = dir.file("m.pelmo");
    uint64_t kept = 0;
    {
        Database db = open_memory_db(path);
        // NaN is refused as not finite, with a message of its own, before any range is mentioned.
        // An empty embedding is refused as well.
        EXPECT_EQ(db.remember_text("x", std::nanf(""), {}).error().message(),
                  "Constraint violation: Memory importance must be finite");
        EXPECT_EQ(db.remember("x", std::vector<float>{}, 0.5f, {}, kNow).error().message(),
                  "Constraint violation: Memory embedding must contain finite components and be nonempty");
        ASSERT_TRUE(db.execute("BEGIN"));
        ASSERT_TRUE(db.remember_text("the lighthouse keeper logs the storm", 0.7f, {"log"}));
        ASSERT_TRUE(db.remember_text("the harbour master counts ships", 0.2f, {}));
        // Inside the transaction the recall already finds what was remembered there, though
        // nothing is committed yet.
        auto in_txn = db.recall_text("lighthouse storm", 5);
        ASSERT_FALSE(in_txn.empty());
        EXPECT_EQ(in_txn[0].entry.content, "the lighthouse keeper logs the storm");
        ASSERT_TRUE(db.execute("ROLLBACK"));
        // The rollback must take the entries out of the index as well as the rows; otherwise the
        // recall would still find the text.
        EXPECT_TRUE(db.recall_text("lighthouse storm", 5).empty());
        EXPECT_TRUE(test::stored_memories(db).empty());
        auto id = db.remember_text("the lighthouse keeper logs the storm", 0.7f, {"log"});
        ASSERT_TRUE(id);
        kept = *id;
        // A limit of 0 gives an empty list even though a memory is stored by now.
        EXPECT_TRUE(db.recall_text("anything", 0).empty());
    }
    {
        Database db = open_memory_db(path);
        auto hits = db.recall_text("lighthouse", 5);
        ASSERT_EQ(hits.size(), 1u);
        EXPECT_EQ(hits[0].entry.id, kept);
        EXPECT_EQ(hits[0].entry.tags, std::pmr::vector<MemoryText>{"log"});
        // An unknown id is an ordinary false, not an error.
        EXPECT_EQ(db.forget(kept + 100), false);
        ASSERT_TRUE(db.execute("BEGIN"));
        EXPECT_EQ(db.forget(kept), true);
        ASSERT_TRUE(db.execute("ROLLBACK"));
        // The forget was rolled back, so the memory must be searchable again and not merely
        // present as a row.
        EXPECT_EQ(db.recall_text("lighthouse", 5).size(), 1u);
        EXPECT_EQ(db.forget(kept), true);
    }
    // The third opening shows that the last forget, made outside a transaction, outlasted the
    // close.
    Database db = open_memory_db(path);
    EXPECT_TRUE(db.recall_text("lighthouse", 5).empty());
    EXPECT_TRUE(test::stored_memories(db).empty());
}

// The storage failing at each write of one memory operation in turn: the rows stay as
// they were and the index is exactly what the rows say.
TEST(MemoryWrites, AFailedWriteLeavesIndexAndRowsTogether) {
    TempDir dir;
    // Built once and copied for each attempt, so every attempt starts from the same 40 memories
    // whatever an earlier fault did to its own file.
    const std::string base = dir.file("base.pelmo");
    {
        Database db = open_memory_db(base);
        std::vector<MemoryDocument> docs;
        for (int i = 0; i < 40; ++i) docs.push_back(doc(std::string(600, char('a' + i % 26)), {"t" + std::to_string(i % 3)}));
        (void)test::put_memories(db, docs);
    }
    using Op = std::function<bool(Database&)>;
    // Each operation returns whether the call succeeded, not what it changed: a forget that
    // answers false would count as a success here.
    const std::pair<const char*, Op> ops[] = {
        {"insert", [](Database& db) { return db.memory_insert({doc("new one"), doc("new two")}, false, kNow).has_value(); }},
        {"remember", [](Database& db) { return db.remember_text("remembered", 0.5f, {}).has_value(); }},
        {"forget", [](Database& db) { return db.forget(3).has_value(); }},
        {"delete", [](Database& db) {
             MemoryDeleteFilter f;
             // The tags run t0, t1, t2 over the 40 documents, so this matches 13 of them (1, 4, up
             // to 37) and the delete covers many rows in one operation.
             f.tags = {"t1"};
             return db.memory_delete(f).has_value();
         }},
    };
    for (const auto& [name, op] : ops) {
        SCOPED_TRACE(name);
        int failures = 0;
        // k moves the fault further into the operation with each try. Once k lies beyond what the
        // operation does, the operation succeeds and the loop ends, so failures counts the points
        // at which it broke.
        for (uint64_t k = 0; k < 100; ++k) {
            const std::string path = copy_of(base, dir.file(std::string(name) + std::to_string(k) + ".pelmo"));
            // The test keeps its own pointer to the storage the pager uses, so that it can switch
            // the fault on and off around the one operation.
            auto fault = std::make_shared<FaultInjectingStorage>(posix_storage());
            PagerOptions options;
            options.storage = fault;
            Database db = open_memory_db(path, options);
            // Taken before the fault is armed, because the comparison must rest on undisturbed
            // reads.
            const auto before = test::stored_memories(db);
            fault->arm({FaultKind::NoSpace, k, false});
            const bool ok = op(db);
            // Disarmed before the checks and before the handle closes, since a close may write the
            // index cache.
            fault->disarm();
            if (ok) break;
            ++failures;
            EXPECT_EQ(test::stored_memories(db), before) << "k=" << k;
            EXPECT_EQ(test::indexed_memories(db), before) << "k=" << k;
            db.with_locked_memory([&](EngineState&, Pager&, MemoryIndex& ix) { EXPECT_EQ(test::check_memory_index(ix), ""); });
        }
        // Without at least one failure the loop would have proved nothing about failed writes.
        EXPECT_GT(failures, 0);
    }
}

// Once the storage has been left in a state that needs a reopen, a search must return that error,
// naming the first failure, instead of answering from the index in memory.
TEST(MemoryWrites, SearchesWaitForAReopenAfterAFailedLog) {
    TempDir dir;
    // A checkpoint after every commit; the flush of the log's new header there fails (the
    // calls before it succeed: the one that fails is found by trying each in turn).
    bool poisoned = false;
    // Each k gets its own file and storage. The loop stops at the first k whose failed sync makes
    // the pager ask for a reopen; the others are passed over.
    for (uint64_t k = 0; k < 64 && !poisoned; ++k) {
        auto fault = std::make_shared<FaultInjectingStorage>(posix_storage());
        PagerOptions options;
        options.storage = fault;
        Database db = open_memory_db(dir.file("m" + std::to_string(k) + ".pelmo"), options);
        (void)test::put_memories(db, {doc("before the fault")});
        // Set after the first insert, so that memory is stored under the default threshold and the
        // insert under test is the one that meets the checkpoint.
        db.with_locked_state([&](EngineState&, Pager& p) { p.set_checkpoint_threshold(1); });
        fault->arm({FaultKind::FailedSync, k, true});
        (void)db.memory_insert({doc("committed before the checkpoint")}, false, kNow);
        db.with_locked_state([&](EngineState&, Pager& p) { poisoned = p.requires_reopen(); });
        if (!poisoned) continue;
        MemorySearchRequest r;
        r.query_text = "fault";
        EXPECT_TRUE(db.memory_search(r, kNow).error().message().starts_with(
            "Transaction error: Storage requires reopen after an incomplete I/O recovery (first failure: fdatasync of '"));
        fault->disarm();
    }
    // Guards against a run in which none of the 64 positions hit the intended sync and the search
    // check was skipped every time.
    EXPECT_TRUE(poisoned);
}

// Dropping the memory tables through plain SQL must reach the index in memory, which would
// otherwise describe tables that are gone.
TEST(MemoryWrites, SqlOnTheMemoryTablesIsFollowedByTheIndex) {
    TempDir dir;
    Database db = open_memory_db(dir.file("m.pelmo"));
    MemoryDocument one = doc("one");
    one.vector = std::vector<float>{1, 0};
    (void)test::put_memories(db, {one, doc("two")});
    // The save stores the index cache, so the index counts as current before the tables are
    // dropped.
    ASSERT_TRUE(db.save_index_snapshots());
    db.with_locked_memory([&](EngineState&, Pager&, MemoryIndex& ix) { EXPECT_TRUE(ix.cache_current); });
    // With the cache table gone the index is no longer current, and memory 1 is pending once more.
    // Only "one" has a vector, so "two" has nothing to place and stays out of the pending set.
    ASSERT_TRUE(db.execute("DROP TABLE __sys_memory_index"));
    db.with_locked_memory([&](EngineState&, Pager&, MemoryIndex& ix) {
        EXPECT_FALSE(ix.cache_current);
        EXPECT_EQ(ix.pending, MemoryIdSet{1});
    });
    ASSERT_TRUE(db.execute("DROP TABLE __sys_memory"));
    EXPECT_TRUE(test::indexed_memories(db).empty());
}

// Searches, inserts and listings of one database from several threads at once.
TEST(MemoryThreads, SearchInsertAndListTogether) {
    TempDir dir;
    Database db = open_memory_db(dir.file("m.pelmo"));
    (void)test::put_memories(db, {doc("seed memory")});
    // The threads only set this flag; it is checked once, after all of them have been joined.
    std::atomic<bool> failed{false};
    std::vector<std::thread> threads;
    threads.emplace_back([&] {
        // Each thread that embeds has its own embedder, so the threads share nothing but the
        // database and the flag.
        HashEmbedder e(16);
        for (int i = 0; i < 60; ++i) {
            MemoryDocument d = doc("inserted " + std::to_string(i));
            d.vector = e.embed(d.content);
            if (!db.memory_insert({d}, false, kNow + i)) failed = true;
        }
    });
    threads.emplace_back([&] {
        HashEmbedder e(16);
        for (int i = 0; i < 60; ++i) {
            MemorySearchRequest r;
            r.query_text = "inserted";
            r.query_embedding = e.embed("inserted " + std::to_string(i));
            if (!db.memory_search(r, kNow)) failed = true;
        }
    });
    threads.emplace_back([&] {
        for (int i = 0; i < 60; ++i) {
            // A copied handle works on the same database, so this also covers copying and dropping
            // handles while other threads write.
            Database copy = db;
            // Adds up the text of every entry, so the whole index is read while inserts go on. The
            // seed memory makes the sum positive, so 0 would mean that the reader saw an index
            // without its entries.
            const size_t n = copy.read_memory_index([](const MemoryIndex& ix) {
                size_t chars = 0;
                for (const auto& [id, e] : ix.entries) chars += e.content.size();
                return chars > 0 ? ix.entries.size() : 0;
            });
            if (n == 0) failed = true;
            (void)copy.recall_text("inserted", 3);
        }
    });
    threads.emplace_back([&] {
        for (int i = 0; i < 30; ++i) {
            if (!db.execute("CREATE TABLE IF NOT EXISTS side (a INTEGER)")) failed = true;
            if (!db.query("SELECT count(*) FROM side")) failed = true;
        }
    });
    for (auto& t : threads) t.join();
    EXPECT_FALSE(failed.load());
    // The seed and the 60 inserts. The searches, listings and SQL of the other threads add no
    // memories.
    EXPECT_EQ(test::indexed_memories(db).size(), 61u);
}

// A program that ends through exit() while it still holds a handle saves the cache.
TEST(MemoryExit, TheCacheIsSavedAtExit) {
    TempDir dir;
    const std::string path = dir.file("m.pelmo");
    std::fflush(nullptr);  // the child's exit() must not write the parent's buffered output
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // The child opens the database itself after the fork, so the parent has no handle on the
        // file while the child runs.
        auto opened = Database::open(path);
        if (!opened) _exit(2);
        // Held on the heap and not deleted, so its destructor does not run and the saving is left
        // to what happens at exit.
        auto* db = new Database(std::move(*opened));
        MemoryDocument d = doc("kept at exit");
        d.vector = std::vector<float>{1, 2, 3};
        if (!db->memory_insert({d}, false, kNow)) _exit(3);
        // std::exit runs the registered exit handlers, which _exit above would skip; a cache saved
        // here can come only from them.
        std::exit(0);  // the handle is never dropped
    }
    int status = 0;
    waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    Database db = open_memory_db(path);
    db.with_locked_memory([&](EngineState&, Pager&, MemoryIndex& ix) {
        EXPECT_EQ(ix.entries.size(), 1u);
        // An open without a usable cache leaves vectors pending, so a current cache with one
        // placement shows that the child's save was found and taken.
        EXPECT_TRUE(ix.cache_current);
        EXPECT_EQ(ix.placements.size(), 1u);
    });
}

}  // namespace
}  // namespace pelmora
