// Change events: delivery order, holding back inside transactions, pruning after
// ROLLBACK TO, and the subscriber lists.
#include "pelmora/exec/change_events.h"

#include <gtest/gtest.h>

namespace pelmora {
namespace {

// The kind is Insert whatever the table label says; the tests tell events apart by label and row
// count.
ChangeEvent ev(std::string table, uint64_t rows) { return ChangeEvent{ChangeKind::Insert, std::move(table), rows, 0, 0}; }

struct Recorder {
    std::vector<std::string> seen;
    // The closure keeps a pointer to this recorder, so the recorder must neither move nor die
    // while the hub can still deliver to it.
    ChangeSubscriber fn() {
        return [this](const ChangeEvent& e) { seen.push_back(e.table + ":" + std::to_string(e.affected_rows)); };
    }
};

TEST(ChangeEvents, OutsideTransactionDeliversAfterLeftovers) {
    ChangeHub hub;
    PendingChanges pending;
    Recorder all;
    hub.subscribe(std::nullopt, all.fn());
    // With true the event waits in pending; the last argument is the savepoint level it was made
    // at.
    emit_change(hub, pending, ev("a", 1), true, 0);
    EXPECT_TRUE(all.seen.empty());
    // An event outside a transaction first sends what pending still holds, then goes out itself,
    // hence a:1 before b:2.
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
    settle_pending_changes(hub, pending, true);
    EXPECT_EQ(all.seen, (std::vector<std::string>{"ins:1", "upd:2"}));
    // BEGIN, INSERT, ROLLBACK
    all.seen.clear();
    emit_change(hub, pending, ev("gone", 1), true, 0);
    // With false the held events are dropped undelivered, and pending must be left empty for the
    // next transaction.
    settle_pending_changes(hub, pending, false);
    EXPECT_TRUE(all.seen.empty());
    EXPECT_TRUE(pending.events.empty());
    // BEGIN, INSERT (level 0), SAVEPOINT a, DELETE (level 1), ROLLBACK TO a, COMMIT
    emit_change(hub, pending, ev("kept", 1), true, 0);
    emit_change(hub, pending, ev("undone", 1), true, 1);
    // Pruning to level 0 keeps the event recorded at level 0 and drops the one at level 1, so the
    // commit sends kept:1 alone.
    prune_pending_changes(pending, 0);
    settle_pending_changes(hub, pending, true);
    EXPECT_EQ(all.seen, std::vector<std::string>{"kept:1"});
}

TEST(ChangeEvents, TableSubscribersFirstAnyCaseThenGlobalAndUnsubscribe) {
    ChangeHub hub;
    PendingChanges pending;
    std::vector<std::string> order;
    const uint64_t g = hub.subscribe(std::nullopt, [&](const ChangeEvent& e) { order.push_back("global " + e.table); });
    // Registered second but called first, since table subscribers run before global ones. The name
    // matches in any case, while the event keeps the emitter's spelling, DOCS.
    const uint64_t t = hub.subscribe("Docs", [&](const ChangeEvent& e) { order.push_back("docs " + e.table); });
    EXPECT_EQ(hub.subscriber_count(), 2u);
    emit_change(hub, pending, ev("DOCS", 1), false, 0);
    emit_change(hub, pending, ev("other", 1), false, 0);
    EXPECT_EQ(order, (std::vector<std::string>{"docs DOCS", "global DOCS", "global other"}));
    EXPECT_TRUE(hub.unsubscribe(t));
    // An id works once; a second removal finds nothing and reports false.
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
