// Copies of one handle used from eight threads at once: statements run one at a time and
// every thread sees its own work (run under ThreadSanitizer too).
#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "tests/pelmora/support/database_fixture.h"

namespace pelmora {
namespace {

using halvoren::testing::TempDir;

// Eight threads each own a copy of one open handle and run ten rounds of queries, table creation
// and removal, and graph inserts against the same database. They report unexpected results through
// one shared atomic, which the main thread reads after joining them all. The graph totals at the
// end then show whether an insert was lost or made twice.
TEST(DatabaseThreads, EightThreadsOnCopiesOfOneHandle) {
    TempDir dir;
    Database db = test::open_db(dir.file("db.pelmo"));
    ASSERT_TRUE(db.execute("GRAPH INSERT NODE 1 LABEL 'root'"));
    std::atomic<int> delivered{0};
    db.change_hub().subscribe(std::nullopt, [&](const ChangeEvent&) { delivered.fetch_add(1); });
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([copy = db, t, &failures]() mutable {
            const std::string table = "t" + std::to_string(t);
            for (int i = 0; i < 10; ++i) {
                auto fk = copy.query("PRAGMA foreign_keys");
                if (!fk || fk->size() != 1) ++failures;
                if (!copy.execute("CREATE TABLE " + table + " (a INTEGER)")) ++failures;
                // Ids do not collide between threads: thread 3 in round 4 inserts node 134, and
                // all rounds together cover 100 to 179.
                if (!copy.execute("GRAPH INSERT NODE " + std::to_string(100 + t * 10 + i) + " LABEL 'n'")) ++failures;
                if (!copy.execute("GRAPH INSERT EDGE 1 -> " + std::to_string(100 + t * 10 + i))) ++failures;
                auto info = copy.query("PRAGMA table_info(" + table + ")");
                if (!info || info->size() != 1) ++failures;
                if (!copy.execute("DROP TABLE " + table)) ++failures;
            }
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(delivered.load(), 0);  // no row writer ran
    db.with_locked_state([](EngineState& s, Pager& p) {
        // The root plus 8 * 10 inserted nodes; each of those 80 has one edge from node 1.
        EXPECT_EQ(s.graph.node_count(), 81u);
        EXPECT_EQ(s.graph.edge_count(), 80u);
        EXPECT_EQ(s.graph.next_edge_id(), 81u);
        EXPECT_FALSE(p.in_transaction());
    });
}

}  // namespace
}  // namespace pelmora
