// The handle's memory operations: the memory write sequence shared by every operation that
// changes memory rows, the rebuild of the index from storage, and deletion.
#include "pelmora/btree/btree.h"
#include "pelmora/exec/database.h"
#include "pelmora/exec/executor.h"
#include "pelmora/exec/statement_kinds.h"

namespace pelmora {

namespace {

DbError invalid_memory_configuration() {
    return DbError::constraint("Invalid memory resource/index configuration");
}

// Undoes the unit of work: back to the savepoint (which is then released) or the whole
// transaction back.
DbResult<void> undo_memory_work(Pager& pager, bool had_txn, const std::string& name) {
    if (!had_txn) return pager.rollback();
    if (auto r = pager.rollback_to_savepoint(name); !r) return r;
    return pager.release_savepoint(name);
}

}  // namespace

DbResult<void> Database::rebuild_memory_index(bool memory_locked) {
    MemoryLimits limits;
    {
        std::shared_lock m(shared_->memory_lock, std::defer_lock);
        if (!memory_locked) m.lock();
        limits = shared_->memory.limits;
    }
    if (!limits.usable()) return std::unexpected(invalid_memory_configuration());
    MemoryIndex fresh(limits);
    if (auto r = fresh.load(shared_->state.catalog, *shared_->pager); !r) return r;
    std::unique_lock m(shared_->memory_lock, std::defer_lock);
    if (!memory_locked) m.lock();
    shared_->memory = std::move(fresh);
    return {};
}

template <typename T, typename Work>
DbResult<T> Database::run_memory_write(Work&& work) {
    Pager& pager = *shared_->pager;
    EngineState& state = shared_->state;
    if (state.schema_stale) {
        // A failed reload left the state behind storage; the memory index may be too.
        if (auto r = ensure_schema_fresh(state, pager); !r) return std::unexpected(r.error());
        if (auto r = rebuild_memory_index(true); !r) return std::unexpected(r.error());
    }
    const bool had_txn = pager.in_transaction();
    const std::string name = statement_savepoint_name(pager.savepoint_count());
    if (auto opened = had_txn ? pager.savepoint(name) : pager.begin_transaction(); !opened)
        return std::unexpected(opened.error());

    DbResult<T> result = work(state, pager, shared_->memory);
    bool reload_ok = true;
    if (result) {
        auto closed = had_txn ? pager.release_savepoint(name) : pager.commit();
        if (!closed) {
            // Inside the caller's transaction only this unit is undone; the caller's own
            // work stays.
            if (had_txn) (void)undo_memory_work(pager, true, name);
            else if (pager.in_transaction()) (void)pager.rollback();
            auto reloaded = reload_schema_state(state, pager);
            reload_ok = reloaded.has_value();
            result = std::unexpected(reloaded ? closed.error() : reloaded.error());
        }
    } else {
        auto undone = undo_memory_work(pager, had_txn, name);
        if (!undone) {
            result = std::unexpected(undone.error());
        } else if (auto reloaded = reload_schema_state(state, pager); !reloaded) {
            reload_ok = false;
            result = std::unexpected(reloaded.error());
        }
    }
    // The index changed before the rows; only a reload from storage puts the two back in
    // step. A stale schema state is reloaded (memory index with it) by the next write.
    if (!result && reload_ok) {
        if (auto r = rebuild_memory_index(true); !r) result = std::unexpected(r.error());
    }
    return result;
}

DbResult<uint64_t> memory_delete_rows(Database& db, const MemoryDeleteFilter& filter) {
    auto& shared = *db.shared_;
    std::unique_lock p(shared.pager_lock);
    std::unique_lock e(shared.state_lock);
    std::unique_lock m(shared.memory_lock);
    return db.run_memory_write<uint64_t>([&](EngineState& state, Pager& pager, MemoryIndex& index) -> DbResult<uint64_t> {
        const std::vector<uint64_t> selected = select_memory_entries(index, filter);
        const RemovedEntries removed = index.remove_entries(selected);
        if (const TableDef* table = state.catalog.get_table(kMemoryTable)) {
            const uint32_t root = table->root_page;
            for (uint64_t id : removed.removed) {
                if (auto r = btree_delete(pager, root, id); !r) return std::unexpected(r.error());
            }
        }
        for (uint64_t id : removed.changed) {
            auto it = index.entries.find(id);
            if (it == index.entries.end())
                return std::unexpected(DbError::internal("remaining associated source " + std::to_string(id) +
                                                         " is missing from the memory index"));
            if (auto r = store_memory_entry(state.catalog, pager, it->second); !r) return std::unexpected(r.error());
        }
        return static_cast<uint64_t>(removed.removed.size());
    });
}

}  // namespace pelmora
