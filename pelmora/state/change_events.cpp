/*
 * Routes change events to subscribers and decides when they are delivered. emit_change parks an
 * event while a transaction is open and dispatches it otherwise; settle_pending_changes later ends
 * the parked list, and prune_pending_changes trims it in between. The pending mutex is released
 * before dispatch, so a subscriber that causes another event on the same handle does not block on
 * it.
 */
#include "pelmora/state/change_events.h"

#include <algorithm>

#include <fmt/format.h>

#include "platform/unicode.h"

namespace pelmora {

std::string ChangeEvent::data_json() const { return fmt::format("{{\"affected_rows\":{}}}", affected_rows); }

uint64_t ChangeHub::subscribe(std::optional<std::string> table, ChangeSubscriber fn) {
    // One counter serves both lists, so an id names one subscriber and unsubscribe needs no hint
    // about which list holds it.
    const uint64_t id = next_id_.fetch_add(1);
    Entry e{id, std::make_shared<const ChangeSubscriber>(std::move(fn))};
    if (table) {
        std::unique_lock lock(table_mutex_);
        tables_[platform::to_lower(*table)].push_back(std::move(e));
    } else {
        std::unique_lock lock(global_mutex_);
        global_.push_back(std::move(e));
    }
    count_.fetch_add(1, std::memory_order_acq_rel);
    return id;
}

bool ChangeHub::unsubscribe(uint64_t id) {
    auto drop = [id](std::vector<Entry>& list) {
        auto it = std::find_if(list.begin(), list.end(), [id](const Entry& e) { return e.id == id; });
        if (it == list.end()) return false;
        list.erase(it);
        return true;
    };
    bool found = false;
    {
        std::unique_lock lock(table_mutex_);
        for (auto it = tables_.begin(); it != tables_.end() && !found; ++it) {
            found = drop(it->second);
            // Erasing the map entry invalidates the iterator, so the loop has to leave before its
            // increment.
            if (found && it->second.empty()) tables_.erase(it);
            if (found) break;
        }
    }
    if (!found) {
        std::unique_lock lock(global_mutex_);
        found = drop(global_);
    }
    if (found) count_.fetch_sub(1, std::memory_order_acq_rel);
    return found;
}

void ChangeHub::dispatch(const ChangeEvent& event) const {
    if (subscriber_count() == 0) return;
    {
        std::shared_lock lock(table_mutex_);
        auto it = tables_.find(platform::to_lower(event.table));
        if (it != tables_.end())
            for (const Entry& e : it->second) (*e.fn)(event);
    }
    std::shared_lock lock(global_mutex_);
    for (const Entry& e : global_) (*e.fn)(event);
}

void emit_change(const ChangeHub& hub, PendingChanges& pending, ChangeEvent event, bool in_transaction,
                 size_t level) {
    PendingEventList ready;
    {
        std::lock_guard lock(pending.mutex);
        if (in_transaction) {
            pending.events.emplace_back(level, std::move(event));
            return;
        }
        ready.swap(pending.events);
    }
    // The new event goes last: with A and B pending, C is delivered after both.
    ready.emplace_back(level, std::move(event));
    for (const auto& [lvl, e] : ready) hub.dispatch(e);
}

void settle_pending_changes(const ChangeHub& hub, PendingChanges& pending, bool committed) {
    PendingEventList taken;
    {
        std::lock_guard lock(pending.mutex);
        // Taken out before the outcome is looked at, so the list is empty afterwards on rollback
        // too.
        taken.swap(pending.events);
    }
    if (!committed) return;
    for (const auto& [lvl, e] : taken) hub.dispatch(e);
}

void prune_pending_changes(PendingChanges& pending, size_t position) {
    std::lock_guard lock(pending.mutex);
    // Events at the position itself stay: for position 1, levels 0 and 1 are kept and level 2
    // goes.
    std::erase_if(pending.events, [position](const auto& p) { return p.first > position; });
}

}  // namespace pelmora
