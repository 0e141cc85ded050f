// Change events: one per INSERT, UPDATE and DELETE run through a Database handle, naming
// the table and the affected-row count.
//
// Subscribers sit in the ChangeHub, per table (lower-cased name) or for all tables.
// Inside a transaction events wait in the handle's pending list with the savepoint level
// they were made at; COMMIT delivers them, ROLLBACK drops them, ROLLBACK TO drops those
// above the savepoint. Delivery runs on the statement's thread after the database locks
// are released, so a subscriber may use the database again; it runs with the hub's list
// lock held shared, so it must not subscribe or unsubscribe.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "pelmora/state/statement_kinds.h"

namespace pelmora {

struct ChangeEvent {
    ChangeKind kind = ChangeKind::Insert;
    std::string table;  // as written in the statement
    uint64_t affected_rows = 0;
    uint64_t row_id = 0;     // a single-row INSERT's row id, else 0
    uint64_t timestamp = 0;  // Unix seconds
    // The event's data object: {"affected_rows":n}.
    [[nodiscard]] std::string data_json() const;
};

using ChangeSubscriber = std::function<void(const ChangeEvent&)>;

class ChangeHub {
public:
    // A subscriber of one table (any case) or, without a table, of all tables.
    uint64_t subscribe(std::optional<std::string> table, ChangeSubscriber fn);
    // False when no subscriber has the id.
    bool unsubscribe(uint64_t id);
    [[nodiscard]] uint64_t subscriber_count() const { return count_.load(std::memory_order_acquire); }
    // Table subscribers in order, then global ones; returns at once without subscribers.
    void dispatch(const ChangeEvent& event) const;

private:
    struct Entry {
        uint64_t id;
        std::shared_ptr<const ChangeSubscriber> fn;
    };
    mutable std::shared_mutex global_mutex_;
    std::vector<Entry> global_;  // guarded by global_mutex_
    mutable std::shared_mutex table_mutex_;
    std::unordered_map<std::string, std::vector<Entry>> tables_;  // guarded by table_mutex_
    std::atomic<uint64_t> count_{0};
    std::atomic<uint64_t> next_id_{1};
};

// The handle's pending events: (savepoint level, event) in publication order. A deque:
// a long transaction appends an event per statement, and growing never moves the
// events already held.
using PendingEventList = std::deque<std::pair<size_t, ChangeEvent>>;
struct PendingChanges {
    std::mutex mutex;
    PendingEventList events;  // guarded by mutex
};

// Publishes: held back inside a transaction, else delivered after anything pending.
void emit_change(const ChangeHub& hub, PendingChanges& pending, ChangeEvent event, bool in_transaction,
                 size_t level);
// Ends the pending events: delivered when committed, dropped otherwise.
void settle_pending_changes(const ChangeHub& hub, PendingChanges& pending, bool committed);
// After ROLLBACK TO the savepoint at `position` (0 the oldest): drops events above it.
void prune_pending_changes(PendingChanges& pending, size_t position);

}  // namespace pelmora
