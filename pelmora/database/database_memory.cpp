// The handle's memory operations: the memory write sequence shared by every operation that
// changes memory rows, the rebuild of the index from storage, insert, search, deletion,
// remember/recall/forget, and the saving of the index cache at close and at exit.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "pelmora/btree/btree.h"
#include "pelmora/database/database.h"
#include "pelmora/state/exec_internal.h"
#include "pelmora/state/executor.h"
#include "pelmora/state/statement_kinds.h"
#include "pelmora/memory/memory_cache.h"
#include "pelmora/vector/hash_embedder.h"
#include "platform/file_ops.h"

namespace pelmora {

namespace {

// Both remember_text and recall_text embed with this length, so a stored text and a later query
// give vectors of equal size. Entries stored before a change of this number would keep the old
// length.
constexpr uint64_t kRememberDims = 128;

DbError invalid_memory_configuration() {
    return DbError::constraint("Invalid memory resource/index configuration");
}

// Undoes the unit of work: back to the savepoint (which is then released) or the whole
// transaction back.
DbResult<void> undo_memory_work(Pager& pager, bool had_txn, const std::string& name) {
    if (!had_txn) return pager.rollback();
    // Rolling back to a savepoint leaves the savepoint itself in place, so it still has to be
    // released. If the rollback fails, the release is not tried and that error is returned.
    if (auto r = pager.rollback_to_savepoint(name); !r) return r;
    return pager.release_savepoint(name);
}

}  // namespace

// The new index is filled beside the old one and moved in only after the load succeeded. With
// memory_locked false, the index is locked just to copy the limits and to swap, so a recall, which
// takes no other lock, can go on using the old index during the load.
DbResult<void> Database::rebuild_memory_index(bool memory_locked) {
    MemoryLimits limits;
    {
        // std::shared_mutex is not recursive: a thread that already holds it exclusively must not
        // lock it again, hence the deferred lock and the flag.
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

namespace exec_detail {

DbResult<void> save_memory_cache(EngineState& state, Pager& pager, MemoryIndex& index) {
    // An empty index is skipped while there is no cache table, so a database that never used
    // memory does not gain one. Once the table exists, an emptied index is written too.
    if (index.cache_current || (index.entries.empty() && !state.catalog.has_table(kMemoryCacheTable))) return {};
    auto saved = in_own_transaction(pager, [&] { return index.save(state.catalog, pager); });
    if (!saved) {
        // The table the save may have created is gone with its transaction.
        index.cache_current = false;
        (void)reload_schema_state(state, pager);
    }
    return saved;
}

}  // namespace exec_detail

// DROP TABLE carries its table name itself; for other statements change_of gives it, and a
// statement it gives nothing for is false. Both sides of the comparison go through catalog_key, so
// names match here as they do in the catalog.
bool exec_detail::touches_memory_tables(const Statement& statement) {
    std::string table;
    if (statement.is<stmt::DropTable>()) table = statement.as<stmt::DropTable>().table;
    else if (const auto change = change_of(statement)) table = change->second;
    else return false;
    const std::string key = catalog_key(table);
    return key == catalog_key(kMemoryTable) || key == catalog_key(kMemoryCacheTable);
}

void Database::Shared::save_memory_cache() { (void)exec_detail::save_memory_cache(state, *pager, memory); }

// Runs work as one unit. Either the caller's transaction is open and a savepoint marks the start,
// or a new transaction is begun and committed here. The index has no rollback of its own: if the
// third of three documents fails, two are already in the index and in the rows, so the undo takes
// back the rows and the rebuild then takes back the index.
template <typename T, typename Work>
DbResult<T> Database::run_memory_write(Work&& work) {
    Pager& pager = *shared_->pager;
    EngineState& state = shared_->state;
    // Both repairs come before a transaction or savepoint is opened, so a failure here can return
    // at once with nothing to undo.
    if (state.schema_stale) {
        // A failed reload left the state behind storage; the memory index may be too.
        if (auto r = ensure_schema_fresh(state, pager); !r) return std::unexpected(r.error());
        if (auto r = rebuild_memory_index(true); !r) return std::unexpected(r.error());
    }
    // This must be read before the opening below, after which a transaction is open in both cases
    // and the two could no longer be told apart.
    const bool had_txn = pager.in_transaction();
    // The name comes from the savepoint count before this one is added; the same string later
    // releases it or rolls back to it.
    const std::string name = statement_savepoint_name(pager.savepoint_count());
    if (auto opened = had_txn ? pager.savepoint(name) : pager.begin_transaction(); !opened)
        return std::unexpected(opened.error());

    DbResult<T> result = work(state, pager, shared_->memory);
    // Becomes false when the schema state could not be reloaded. The rebuild below is then
    // skipped, because the index is loaded through that catalog.
    bool reload_ok = true;
    if (result) {
        auto closed = had_txn ? pager.release_savepoint(name) : pager.commit();
        if (!closed) {
            // Inside the caller's transaction only this unit is undone; the caller's own
            // work stays.
            if (had_txn) (void)undo_memory_work(pager, true, name);
            else if (pager.in_transaction()) (void)pager.rollback();
            // The undo may have taken back catalog changes, so the state is read again from
            // storage. If that fails too, its error replaces the one from the commit or release.
            auto reloaded = reload_schema_state(state, pager);
            reload_ok = reloaded.has_value();
            result = std::unexpected(reloaded ? closed.error() : reloaded.error());
        }
    } else {
        // The error from work reaches the caller only if the undo, the schema reload and the index
        // rebuild all succeed; otherwise the later error takes its place.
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
        // This has to follow the undo: an earlier load would read back the very rows this unit
        // wrote.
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
        // Suppose entry 5 has an association to entry 3 and the filter selects 3. Then removed
        // holds 3 and changed holds 5: row 3 is deleted, row 5 is written again from its updated
        // index entry, and the result is 1, since rewritten entries are not counted.
        const RemovedEntries removed = index.remove_entries(selected);
        if (const TableDef* table = state.catalog.get_table(kMemoryTable)) {
            const uint32_t root = table->root_page;
            for (uint64_t id : removed.removed) {
                // The entry id is the key of its row, so no lookup is needed before the delete.
                if (auto r = btree_delete(pager, root, id); !r) return std::unexpected(r.error());
            }
        }
        for (uint64_t id : removed.changed) {
            auto it = index.entries.find(id);
            // A changed entry is one that stayed, so its absence means the index contradicts
            // itself. The error makes run_memory_write undo the whole deletion.
            if (it == index.entries.end())
                return std::unexpected(DbError::internal("remaining associated source " + std::to_string(id) +
                                                         " is missing from the memory index"));
            if (auto r = store_memory_entry(state.catalog, pager, it->second); !r) return std::unexpected(r.error());
        }
        return static_cast<uint64_t>(removed.removed.size());
    });
}

DbResult<std::vector<uint64_t>> Database::memory_insert(const std::vector<MemoryDocument>& docs, bool upsert,
                                                       uint64_t now) {
    if (docs.empty()) return std::vector<uint64_t>{};
    {
        // An oversized batch is refused here without waiting for the pager and engine-state locks.
        // The block releases this lock before the three are taken, since holding it while waiting
        // for the pager lock would reverse the lock order.
        std::shared_lock m(shared_->memory_lock);
        if (docs.size() > shared_->memory.limits.max_batch_documents)
            return std::unexpected(DbError::constraint("Memory batch exceeds max_batch_documents"));
    }
    std::unique_lock p(shared_->pager_lock);
    std::unique_lock e(shared_->state_lock);
    std::unique_lock m(shared_->memory_lock);
    return run_memory_write<std::vector<uint64_t>>(
        [&](EngineState& state, Pager& pager, MemoryIndex& index) -> DbResult<std::vector<uint64_t>> {
            std::vector<uint64_t> ids;
            ids.reserve(docs.size());
            for (const MemoryDocument& doc : docs) {
                std::optional<MemoryDocument> scoped;
                if (scope_) {
                    auto narrowed = scope_->scope_insert(doc);
                    // A scope that refuses one document fails the whole batch, including the
                    // documents already stored in this loop.
                    if (!narrowed) return std::unexpected(narrowed.error());
                    scoped = std::move(*narrowed);
                }
                // Documents go in one at a time, so a later one meets the entries that earlier
                // ones of the same batch made. The row is written from the index entry, not from
                // the document, and so holds what the index settled on.
                auto id = index.upsert(scoped ? *scoped : doc, upsert, now);
                if (!id) return std::unexpected(id.error());
                if (auto r = store_memory_entry(state.catalog, pager, index.entries.at(*id)); !r)
                    return std::unexpected(r.error());
                ids.push_back(*id);
            }
            return ids;
        });
}

DbResult<MemorySearchResult> Database::memory_search(const MemorySearchRequest& request, uint64_t now) {
    std::optional<MemorySearchRequest> scoped;
    if (scope_) {
        auto narrowed = scope_->scope_search(request);
        if (!narrowed) return std::unexpected(narrowed.error());
        scoped = std::move(*narrowed);
    }
    {
        // The pager lock covers just this check and is gone before the index is locked; the search
        // itself reads no pages.
        std::shared_lock p(shared_->pager_lock);
        if (shared_->pager->requires_reopen()) return std::unexpected(shared_->pager->requires_reopen_error());
    }
    // Exclusive, unlike read_memory_index, so searches and recalls on one database run one after
    // another.
    std::unique_lock m(shared_->memory_lock);
    return shared_->memory.search(scoped ? *scoped : request, now);
}

DbResult<uint64_t> Database::memory_delete(const MemoryDeleteFilter& filter) {
    // The caller's own filter is tested, before the scope narrows it, so nothing the scope adds
    // can count as an explicit choice.
    if (!filter.all && filter.tags.empty() && !filter.namespace_name && !filter.session_id && !filter.external_id &&
        !filter.source_version)
        return std::unexpected(DbError::constraint("Deletion requires explicit source filters or all=true"));
    if (!scope_) return memory_delete_rows(*this, filter);
    auto narrowed = scope_->scope_delete(filter);
    if (!narrowed) return std::unexpected(narrowed.error());
    return memory_delete_rows(*this, *narrowed);
}

DbResult<uint64_t> Database::remember_text(std::string_view text, float importance,
                                           const std::vector<std::string>& tags) {
    return remember(text, HashEmbedder(kRememberDims).embed(text), importance, tags, exec_detail::unix_now());
}

DbResult<uint64_t> Database::remember(std::string_view text, std::optional<std::vector<float>> embedding,
                                      float importance, const std::vector<std::string>& tags, uint64_t now) {
    if (!std::isfinite(importance)) return std::unexpected(DbError::constraint("Memory importance must be finite"));
    // No embedding at all is accepted; an embedding that is present but empty is refused, as is
    // one with a NaN or infinite component.
    if (embedding && (embedding->empty() || std::any_of(embedding->begin(), embedding->end(),
                                                         [](float x) { return !std::isfinite(x); })))
        return std::unexpected(
            DbError::constraint("Memory embedding must contain finite components and be nonempty"));
    MemoryDocument doc;
    doc.content = std::string(text);
    doc.vector = std::move(embedding);
    doc.importance = importance;
    doc.tags = tags;
    if (scope_) {
        auto narrowed = scope_->scope_insert(doc);
        if (!narrowed) return std::unexpected(narrowed.error());
        doc = std::move(*narrowed);
    }
    std::unique_lock p(shared_->pager_lock);
    std::unique_lock e(shared_->state_lock);
    std::unique_lock m(shared_->memory_lock);
    return run_memory_write<uint64_t>([&](EngineState& state, Pager& pager, MemoryIndex& index) -> DbResult<uint64_t> {
        auto id = index.upsert(doc, false, now);
        if (!id) return id;
        if (auto r = store_memory_entry(state.catalog, pager, index.entries.at(*id)); !r)
            return std::unexpected(r.error());
        return id;
    });
}

std::vector<MemoryHit> Database::recall_text(std::string_view query, uint64_t limit) {
    return recall(std::string(query), HashEmbedder(kRememberDims).embed(query), limit, RecallOptions{},
                  exec_detail::unix_now());
}

std::vector<MemoryHit> Database::recall(const std::optional<std::string>& query,
                                        const std::optional<std::vector<float>>& embedding, uint64_t limit,
                                        const RecallOptions& options, uint64_t now) {
    std::optional<RecallOptions> scoped;
    if (scope_) {
        auto narrowed = scope_->scope_recall(options);
        if (!narrowed) return {};
        scoped = std::move(*narrowed);
    }
    std::unique_lock m(shared_->memory_lock);
    return shared_->memory.recall(query, embedding, limit, scoped ? *scoped : options, now);
}

DbResult<bool> Database::forget(uint64_t id) {
    std::unique_lock p(shared_->pager_lock);
    std::unique_lock e(shared_->state_lock);
    std::unique_lock m(shared_->memory_lock);
    return run_memory_write<bool>([&](EngineState& state, Pager& pager, MemoryIndex& index) -> DbResult<bool> {
        if (scope_) {
            // The owner check runs under the same locks as the removal, so the entry cannot change
            // in between. An unknown id is not refused: it removes nothing and the result is
            // false.
            auto it = index.entries.find(id);
            if (it != index.entries.end() && !scope_->contains(it->second))
                return std::unexpected(
                    DbError::permission_denied("Memory #" + std::to_string(id) + " is outside scoped owner boundary"));
        }
        const uint64_t ids[] = {id};
        const RemovedEntries removed = index.remove_entries(ids);
        if (const TableDef* table = state.catalog.get_table(kMemoryTable)) {
            for (uint64_t gone : removed.removed) {
                if (auto r = btree_delete(pager, table->root_page, gone); !r) return std::unexpected(r.error());
            }
        }
        for (uint64_t changed : removed.changed) {
            if (auto r = store_memory_entry(state.catalog, pager, index.entries.at(changed)); !r)
                return std::unexpected(r.error());
        }
        return !removed.removed.empty();
    });
}

Database Database::with_scope(MemoryScope scope) const {
    Database copy(*this);
    // A scope this handle already had is replaced, not combined with the new one.
    copy.scope_ = std::move(scope);
    return copy;
}

namespace {

// Every database opened in this process, for the save at exit. Never destroyed, so the
// exit handler can run after other static objects are gone. A forked child inherits the
// list but not the databases: only the opening process saves them.
struct OpenDatabases {
    std::mutex mutex;
    // The references are weak so that the list does not keep a database open after its last handle
    // goes. They are typed void because Shared is private to Database; the save at exit casts them
    // back.
    std::vector<std::pair<std::weak_ptr<void>, uint32_t>> list;  // (database, opening process); guarded by mutex
};

OpenDatabases& open_databases() {
    static auto* all = new OpenDatabases;
    return *all;
}

// Another thread may hold a lock for good (a statement running while the program ends):
// the cache is only an accelerator, so after a while it is given up.
template <typename Mutex>
bool lock_within(std::unique_lock<Mutex>& lock) {
    // 200 tries with 5 ms between them wait about one second for a lock, so the three locks of one
    // database can hold up the exit for about three seconds.
    for (int i = 0; i < 200; ++i) {
        if (lock.try_lock()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
}

}  // namespace

void Database::register_open(const std::shared_ptr<Shared>& shared) {
    static std::once_flag at_exit;
    std::call_once(at_exit, [] { std::atexit(&Database::save_open_memory_caches); });
    OpenDatabases& all = open_databases();
    std::lock_guard lock(all.mutex);
    // Entries of closed databases are dropped at each open, which keeps the list from growing in a
    // program that opens and closes many.
    std::erase_if(all.list, [](const auto& entry) { return entry.first.expired(); });
    all.list.emplace_back(shared, platform::current_process_id());
}

void Database::save_open_memory_caches() {
    // The databases are gathered under the list's mutex but saved after it is released, because
    // waiting for their locks can take seconds. The strong references keep each one alive until
    // its turn is over.
    std::vector<std::shared_ptr<Shared>> live;
    {
        OpenDatabases& all = open_databases();
        std::lock_guard lock(all.mutex);
        const uint32_t self = platform::current_process_id();
        for (const auto& [w, pid] : all.list) {
            if (pid != self) continue;
            if (auto s = w.lock()) live.push_back(std::static_pointer_cast<Shared>(s));
        }
    }
    for (const auto& shared : live) {
        std::unique_lock p(shared->pager_lock, std::defer_lock);
        std::unique_lock e(shared->state_lock, std::defer_lock);
        std::unique_lock m(shared->memory_lock, std::defer_lock);
        // Giving up on one lock moves on to the next database; the locks already taken are
        // released as the loop body ends.
        if (!lock_within(p) || !lock_within(e) || !lock_within(m)) continue;
        // The save needs a transaction of its own, so a database with one still open is left
        // alone.
        if (!shared->pager->in_transaction()) shared->save_memory_cache();
    }
}

}  // namespace pelmora
