// Change events: delivery order, holding back inside transactions, pruning after
// ROLLBACK TO, the subscriber lists, and the events that statements deliver.
#include "pelmora/state/change_events.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "pelmora/database/database.h"
#include "tests/support/temp_dir.h"

namespace pelmora {
namespace {

// Builds an Insert event and leaves the last two fields at zero. The hub tests look only at the
// table name, the row count and the JSON text, so neither field matters to them.
ChangeEvent ev(std::string table, uint64_t rows) { return ChangeEvent{ChangeKind::Insert, std::move(table), rows, 0, 0}; }

// Notes each delivered event as "table:rows", for example "a:1". The callback keeps a pointer to
// this object, so a Recorder must stay in place and alive for as long as the hub may call it.
struct Recorder {
    std::vector<std::string> seen;
    ChangeSubscriber fn() {
        return [this](const ChangeEvent& e) { seen.push_back(e.table + ":" + std::to_string(e.affected_rows)); };
    }
};

TEST(ChangeEvents, OutsideTransactionDeliversAfterLeftovers) {
    ChangeHub hub;
    PendingChanges pending;
    Recorder all;
    hub.subscribe(std::nullopt, all.fn());
    // The true flag means a transaction is open, so the event goes into the pending list and
    // reaches no subscriber. The last argument is the savepoint level it was made at.
    emit_change(hub, pending, ev("a", 1), true, 0);
    EXPECT_TRUE(all.seen.empty());
    // An event outside a transaction first flushes what is still pending and then goes out itself.
    // That gives a:1 before b:2 and leaves the pending list empty.
    emit_change(hub, pending, ev("b", 2), false, 0);
    EXPECT_EQ(all.seen, (std::vector<std::string>{"a:1", "b:2"}));
    EXPECT_TRUE(pending.events.empty());
}

TEST(ChangeEvents, CommitDeliversInOrderRollbackDropsAndRollbackToPrunes) {
    ChangeHub hub;
    PendingChanges pending;
    Recorder all;
    hub.subscribe(std::nullopt, all.fn());
    // BEGIN, INSERT, UPDATE, COMMIT
    emit_change(hub, pending, ev("ins", 1), true, 0);
    emit_change(hub, pending, ev("upd", 2), true, 0);
    // Settling with true delivers the held events in the order they were emitted, and with false
    // it drops them. The three scenarios share one pending list, so each must leave it empty for
    // the next.
    settle_pending_changes(hub, pending, true);
    EXPECT_EQ(all.seen, (std::vector<std::string>{"ins:1", "upd:2"}));
    // BEGIN, INSERT, ROLLBACK
    all.seen.clear();
    emit_change(hub, pending, ev("gone", 1), true, 0);
    settle_pending_changes(hub, pending, false);
    EXPECT_TRUE(all.seen.empty());
    EXPECT_TRUE(pending.events.empty());
    // BEGIN, INSERT (level 0), SAVEPOINT a, DELETE (level 1), ROLLBACK TO a, COMMIT
    emit_change(hub, pending, ev("kept", 1), true, 0);
    emit_change(hub, pending, ev("undone", 1), true, 1);
    // Pruning to level 0 keeps events made at level 0 and removes those made above it. So "kept"
    // stays for the commit, while "undone", made at level 1, goes.
    prune_pending_changes(pending, 0);
    settle_pending_changes(hub, pending, true);
    EXPECT_EQ(all.seen, std::vector<std::string>{"kept:1"});
}

TEST(ChangeEvents, TableSubscribersFirstAnyCaseThenGlobalAndUnsubscribe) {
    ChangeHub hub;
    PendingChanges pending;
    std::vector<std::string> order;
    // The global subscriber is registered first on purpose: the expected order below shows that
    // table subscribers are called before global ones, whatever the order of registration.
    const uint64_t g = hub.subscribe(std::nullopt, [&](const ChangeEvent& e) { order.push_back("global " + e.table); });
    const uint64_t t = hub.subscribe("Docs", [&](const ChangeEvent& e) { order.push_back("docs " + e.table); });
    EXPECT_EQ(hub.subscriber_count(), 2u);
    emit_change(hub, pending, ev("DOCS", 1), false, 0);
    emit_change(hub, pending, ev("other", 1), false, 0);
    // "Docs" matches the event table "DOCS" without regard to case, and the event carries the
    // spelling it was emitted with. The table "other" has no subscriber of its own, so just the
    // global one hears of it.
    EXPECT_EQ(order, (std::vector<std::string>{"docs DOCS", "global DOCS", "global other"}));
    EXPECT_TRUE(hub.unsubscribe(t));
    // An id is good for one removal; asking again reports false and leaves the other subscriber in
    // place.
    EXPECT_FALSE(hub.unsubscribe(t));
    EXPECT_TRUE(hub.unsubscribe(g));
    EXPECT_EQ(hub.subscriber_count(), 0u);
    order.clear();
    emit_change(hub, pending, ev("docs", 1), false, 0);
    EXPECT_TRUE(order.empty());
    EXPECT_EQ(ev("x", 7).data_json(), "{\"affected_rows\":7}");
}

}  // namespace
}  // namespace pelmora

// The events that statements run through a Database deliver, as "kind table rows #row id".
namespace pelmora {
namespace {

// One scenario and the full list of events it must produce. Besides "?", a step may start with "!"
// for a statement that must fail, or be "@" alone, which runs nothing and puts a marker among the
// events.
struct EventCase {
    const char* name;
    std::vector<std::string> steps;  // "?" in front: through query, else through execute
    std::vector<std::string> events;
};

// The switch has no default, so a compiler that checks enum switches can point out a kind added
// later. A value outside the enum gives "?".
const char* kind_word(ChangeKind k) {
    switch (k) {
        case ChangeKind::Insert: return "insert";
        case ChangeKind::Update: return "update";
        case ChangeKind::Delete: return "delete";
    }
    return "?";
}

TEST(ChangeEvents, StatementsDeliverTheirEvents) {
    // These rows fix the ids expected below: p holds 1 to 3, so its next automatic id is 4, and c
    // holds 10 to 12, so its next is 13. In gen the key stands after a generated column, so the
    // first value supplied belongs to the second column.
    const std::vector<std::string> schema = {
        "CREATE TABLE p (id INTEGER PRIMARY KEY, name TEXT UNIQUE)",
        "CREATE TABLE c (id INTEGER PRIMARY KEY, pid INTEGER REFERENCES p(id) ON DELETE CASCADE ON UPDATE CASCADE)",
        "CREATE TABLE tags (tag TEXT PRIMARY KEY, n INTEGER)",
        "CREATE TABLE log (id INTEGER PRIMARY KEY, what TEXT)",
        "CREATE TABLE gen (twice INTEGER GENERATED ALWAYS AS (id * 2), id INTEGER PRIMARY KEY, v TEXT)",
        "CREATE TRIGGER p_log AFTER UPDATE ON p BEGIN INSERT INTO log (what) VALUES (NEW.name); END",
        "INSERT INTO p VALUES (1, 'a'), (2, 'b'), (3, 'c')",
        "INSERT INTO c VALUES (10, 1), (11, 1), (12, 2)",
    };
    // A single-row insert reports its row id; multi-row inserts, updates and deletes report #0.
    // Counts cover the named table alone: deleting p 1 also removes c 10 and 11, yet the event
    // says one row. An ignored insert still publishes, with count 0 and the id it asked for.
    const std::vector<EventCase> cases = {
        {"single-row insert, its row id", {"INSERT INTO p VALUES (7, 'g')"}, {"insert p 1 #7"}},
        {"automatic id", {"INSERT INTO p (name) VALUES ('n')"}, {"insert p 1 #4"}},
        {"text key converted first", {"INSERT INTO p VALUES ('9', 'i')"}, {"insert p 1 #9"}},
        {"column list without the key", {"INSERT INTO c (pid) VALUES (3)"}, {"insert c 1 #13"}},
        {"text primary key is no row id", {"INSERT INTO tags VALUES (5, 1)"}, {"insert tags 1 #1"}},
        {"generated column before the key", {"INSERT INTO gen VALUES (5, 'x')"}, {"insert gen 1 #5"}},
        {"table as written", {"INSERT INTO P VALUES (8, 'h')"}, {"insert P 1 #8"}},
        {"multi-row insert", {"INSERT INTO p VALUES (4, 'd'), (5, 'e')"}, {"insert p 2 #0"}},
        {"ignored insert", {"INSERT OR IGNORE INTO p VALUES (1, 'x')"}, {"insert p 0 #1"}},
        {"replace", {"INSERT OR REPLACE INTO p VALUES (3, 'cc')"}, {"insert p 1 #3"}},
        {"do update", {"INSERT INTO p VALUES (3, 'x') ON CONFLICT (id) DO UPDATE SET name = 'cx'"}, {"insert p 1 #3"}},
        {"update with a trigger: the trigger's insert has no event",
         {"UPDATE p SET name = name || '!' WHERE id < 3"},
         {"update p 2 #0"}},
        {"update cascading to children", {"UPDATE p SET id = 20 WHERE id = 2"}, {"update p 1 #0"}},
        {"delete cascading to children", {"DELETE FROM p WHERE id = 1"}, {"delete p 1 #0"}},
        {"statements that change nothing", {"UPDATE p SET name = 'z' WHERE id = 99", "DELETE FROM c WHERE id > 99"},
         {"update p 0 #0", "delete c 0 #0"}},
        {"through query, counted by the rows returned",
         {"?INSERT INTO p VALUES (6, 'f') RETURNING id", "?DELETE FROM c RETURNING id"},
         {"insert p 1 #6", "delete c 3 #0"}},
        {"failed statements and other kinds publish nothing",
         {"!INSERT INTO p VALUES (1, 'dup')", "!DELETE FROM ghost", "!UPDATE p SET name = 'a'",
          "CREATE TABLE x (a INTEGER)", "CREATE INDEX x_a ON x (a)", "PRAGMA foreign_keys = ON", "?SELECT * FROM p"},
         {}},
        {"commit delivers in order", {"BEGIN", "INSERT INTO p VALUES (4, 'd')", "UPDATE p SET name = 'dd' WHERE id = 4",
                                      "@", "COMMIT"},
         {"@", "insert p 1 #4", "update p 1 #0"}},
        {"rollback drops", {"BEGIN", "INSERT INTO p VALUES (4, 'd')", "ROLLBACK", "DELETE FROM p WHERE id = 3"},
         {"delete p 1 #0"}},
        {"rollback to drops what the savepoint undoes",
         {"BEGIN", "INSERT INTO p VALUES (4, 'd')", "SAVEPOINT a", "DELETE FROM p WHERE id = 3", "ROLLBACK TO a",
          "UPDATE p SET name = 'q' WHERE id = 3", "COMMIT"},
         {"insert p 1 #4", "update p 1 #0"}},
        {"rollback to a savepoint written in other letter case",
         {"BEGIN", "SAVEPOINT outer_sp", "INSERT INTO p VALUES (4, 'd')", "SAVEPOINT Inner_Sp",
          "UPDATE p SET name = 'q' WHERE id = 3", "ROLLBACK TO INNER_SP", "RELEASE outer_sp", "COMMIT"},
         {"insert p 1 #4"}},
        {"a failed statement inside a transaction drops only its own",
         {"BEGIN", "INSERT INTO p VALUES (4, 'd')", "!INSERT INTO p VALUES (5, 'd')", "COMMIT"},
         {"insert p 1 #4"}},
    };
    for (const EventCase& ec : cases) {
        SCOPED_TRACE(ec.name);
        // Each case gets its own folder and database, so ids start over and no case depends on
        // another. The folder is declared first because locals are destroyed in reverse: the
        // database goes before it.
        halvoren::testing::TempDir dir;
        auto db = Database::open(dir.file("db.pelmo"));
        ASSERT_TRUE(db) << db.error().message();
        for (const auto& s : schema) ASSERT_TRUE(db->execute(s)) << s;
        std::vector<std::string> seen;
        // Subscribing after the schema has run keeps the events of its two inserts out of the
        // list.
        db->change_hub().subscribe(std::nullopt, [&](const ChangeEvent& e) {
            seen.push_back(fmt::format("{} {} {} #{}", kind_word(e.kind), e.table, e.affected_rows, e.row_id));
            EXPECT_EQ(e.data_json(), fmt::format("{{\"affected_rows\":{}}}", e.affected_rows));
            // Rules out a timestamp left at zero.
            EXPECT_GT(e.timestamp, 1'600'000'000u);
        });
        for (const std::string& step : ec.steps) {
            // The marker shares the list with the events, so its position shows timing. In the
            // commit case it comes ahead of both events, which proves that nothing was delivered
            // before COMMIT.
            if (step == "@") {
                seen.push_back("@");  // marks what came before the next step
                continue;
            }
            // The prefixes exclude each other, so a statement expected to fail goes through
            // execute.
            const bool fails = step[0] == '!';
            const bool rows = step[0] == '?';
            const std::string sql = fails || rows ? step.substr(1) : step;
            const bool ok = rows ? db->query(sql).has_value() : db->execute(sql).has_value();
            EXPECT_EQ(ok, !fails) << sql;
        }
        // Comparing whole lists also catches surplus events, such as one for a trigger's insert or
        // a cascaded row.
        EXPECT_EQ(seen, ec.events);
    }
}

}  // namespace
}  // namespace pelmora
