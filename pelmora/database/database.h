// Database: the public handle of PelmoraDB.
//
// A handle shares its parts by reference count with every copy of it: the pager, the
// engine state and the memory index, each behind its own readers-writer lock, the change
// hub, the pending change events and the open configuration. Copies may be used from
// different threads at once; statements of one database run one at a time.
//
// Lock order, everywhere: pager lock, then engine-state lock, then memory-index lock.
// SQL statements (SELECT included) take the first two exclusively for their whole run;
// parsing takes the engine-state lock alone. Cypher reads (texts starting with MATCH or
// CYPHER) take only the engine-state lock, shared, so they run beside each other; a Cypher
// CREATE takes the first two exclusively. Change events are delivered after both are
// released.
//
// When the last copy goes, the vector index snapshots are saved (in a transaction of
// their own) unless a transaction is still open; a failure there is swallowed. So is the
// memory index cache, only when the memory index changed since it was loaded or saved;
// a program that ends through exit() while still holding a handle saves it too.
//
// The memory index always matches the rows of "__sys_memory": a memory write changes the
// index first and the rows second, and any failure after the index changed (and every
// ROLLBACK) reloads the whole index from the stored rows.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "pelmora/state/row.h"
#include "pelmora/state/change_events.h"
#include "pelmora/state/engine_state.h"
#include "pelmora/database/insert_plan.h"
#include "pelmora/memory/memory_index.h"
#include "pelmora/memory/memory_scope.h"
#include "pelmora/pager/pager.h"

namespace pelmora {

// The open configuration handed to from_parts, members in their fixed order.
struct DatabaseOpenConfig {
    std::optional<std::string> key;
    uint64_t setting_1 = 0;
    uint64_t setting_2 = 0;
    uint64_t cache_pages = 1024;
    // The memory index's limits: documents, resident bytes, document bytes, embedding
    // dimensions, vector spaces, batch documents, a further size limit, HNSW m,
    // ef_construction, ef_search.
    std::array<uint64_t, 10> memory_limits{1'000'000, 1'073'741'824, 1'048'576, 4096, 32, 10'000, 4096, 16, 128, 512};
    uint64_t setting_3 = 0x11000;
    bool flag = false;
};

class PreparedStatement;
class Database;

// Removes the entries the filter selects from the index and their rows from
// "__sys_memory" (rewriting entries whose associations named them), under the three
// write locks, in a transaction or a statement savepoint; returns how many were removed.
[[nodiscard]] DbResult<uint64_t> memory_delete_rows(Database& db, const MemoryDeleteFilter& filter);

class Database {
public:
    // Opens or creates the file (page size 4096, 1024 cache pages, checkpoint after 1000
    // log frames), loads catalog, graph and vector indexes.
    [[nodiscard]] static DbResult<Database> open(const std::string& path);
    // The same with the pager's options given (tests use a fault-injecting storage).
    [[nodiscard]] static DbResult<Database> open(const std::string& path, PagerOptions options);
    [[nodiscard]] static Database from_parts(std::unique_ptr<Pager> pager, EngineState state, MemoryIndex memory,
                                             DatabaseOpenConfig config);

    // Rows of one statement: SQL, or a Cypher read. Empty text: no rows.
    [[nodiscard]] DbResult<std::vector<Row>> query(std::string_view sql);
    // The count of one changing statement: SQL, or a Cypher CREATE (texts starting with
    // "CREATE (" or "CREATE(", counting the nodes it created). Empty text: 0.
    [[nodiscard]] DbResult<uint64_t> execute(std::string_view sql);
    [[nodiscard]] DbResult<std::vector<Row>> run_statement(Statement statement);
    [[nodiscard]] DbResult<uint64_t> execute_statement(Statement statement);

    // A changing statement with "?" placeholders bound to `params` (never spliced into
    // the text). A plain INSERT INTO t [(cols)] VALUES (?, ...) is kept as a plan, keyed
    // by its exact text, and later runs skip lexing and parsing.
    [[nodiscard]] DbResult<uint64_t> execute_with_params(std::string_view sql, std::span<const Value> params);
    // One parameter row through the bulk insert path. A parameter count other than the
    // plan's fails before any lock is taken.
    [[nodiscard]] DbResult<uint64_t> execute_insert_plan(const InsertPlan& plan, std::span<const Value> params);
    // Lexes once (lexer errors only); a text without placeholders is parsed once too.
    [[nodiscard]] DbResult<PreparedStatement> prepare(std::string_view sql);
    // The texts of the insert-plan cache, oldest first (for tools and tests).
    [[nodiscard]] std::vector<std::string> cached_insert_plan_texts() const { return shared_->plans.texts(); }

    // Under the three write locks: the vector index snapshots, in a transaction of their
    // own, then the memory index cache when it is not current.
    [[nodiscard]] DbResult<void> save_index_snapshots();

    // --- memory (database_memory.cpp) ---
    // Each memory write is one unit of work (a transaction, or a statement savepoint of
    // the caller's open one): all of it is stored or none, and after a failure the memory
    // index is reloaded from the rows. `now` is Unix seconds; the clock is read only by
    // remember_text and recall_text.

    // Stores the documents, new or (with `upsert`) over the entry of the same external id;
    // the entry ids in input order.
    [[nodiscard]] DbResult<std::vector<uint64_t>> memory_insert(const std::vector<MemoryDocument>& docs, bool upsert,
                                                                uint64_t now);
    [[nodiscard]] DbResult<MemorySearchResult> memory_search(const MemorySearchRequest& request, uint64_t now);
    // Refuses a filter that names nothing ("Deletion requires explicit source filters or
    // all=true"); returns how many entries were removed.
    [[nodiscard]] DbResult<uint64_t> memory_delete(const MemoryDeleteFilter& filter);
    // A text with a 128-dimension hashing embedding, stored now.
    [[nodiscard]] DbResult<uint64_t> remember_text(std::string_view text, float importance,
                                                   const std::vector<std::string>& tags);
    [[nodiscard]] DbResult<uint64_t> remember(std::string_view text, std::optional<std::vector<float>> embedding,
                                              float importance, const std::vector<std::string>& tags, uint64_t now);
    // The recall with fixed weights over a 128-dimension hashing embedding of the query.
    [[nodiscard]] std::vector<MemoryHit> recall_text(std::string_view query, uint64_t limit);
    // Never fails: a scope that refuses the options gives no hits.
    [[nodiscard]] std::vector<MemoryHit> recall(const std::optional<std::string>& query,
                                                const std::optional<std::vector<float>>& embedding, uint64_t limit,
                                                const RecallOptions& options, uint64_t now);
    // True when the entry was there and is now gone.
    [[nodiscard]] DbResult<bool> forget(uint64_t id);

    // A copy of this handle (sharing every part) whose memory operations are narrowed to
    // the owner scope.
    [[nodiscard]] Database with_scope(MemoryScope scope) const;
    [[nodiscard]] const std::optional<MemoryScope>& scope() const { return scope_; }
    // Runs f(const MemoryIndex&) under the memory-index lock held shared: listings.
    template <typename F>
    auto read_memory_index(F&& f) const {
        std::shared_lock m(shared_->memory_lock);
        return f(static_cast<const MemoryIndex&>(shared_->memory));
    }
    // Saves the memory index cache of every database still open in this process; run at
    // exit() for the handles a program never dropped.
    static void save_open_memory_caches();

    // Stops the SQL statement now running on this database (on any copy of the handle): it
    // fails at its next check with a Transaction error "interrupted" and is undone as any
    // failed statement is (inside BEGIN the transaction stays open). The checks sit in table
    // and index scans and in the long loops of joins, recursive CTEs and row writes. Safe
    // from any thread and from a signal handler: it only stores to a lock-free atomic. Each
    // SQL statement clears the request as it starts, so one made while none runs is lost.
    void interrupt() { shared_->interrupt_requested.store(true, std::memory_order_relaxed); }

    [[nodiscard]] ChangeHub& change_hub() { return shared_->hub; }
    [[nodiscard]] const DatabaseOpenConfig& config() const { return shared_->config; }

    // Runs f(EngineState&, Pager&) under the pager and engine-state locks held
    // exclusively: for tools and tests that look inside.
    template <typename F>
    auto with_locked_state(F&& f) {
        std::unique_lock p(shared_->pager_lock);
        std::unique_lock e(shared_->state_lock);
        return f(shared_->state, *shared_->pager);
    }
    // The same with the memory index too (all three locks, in their order).
    template <typename F>
    auto with_locked_memory(F&& f) {
        std::unique_lock p(shared_->pager_lock);
        std::unique_lock e(shared_->state_lock);
        std::unique_lock m(shared_->memory_lock);
        return f(shared_->state, *shared_->pager, shared_->memory);
    }
    // Runs f(const EngineState&) under the engine-state lock held shared, as Cypher reads
    // hold it: for tests of what may run beside them.
    template <typename F>
    auto with_shared_state(F&& f) {
        std::shared_lock e(shared_->state_lock);
        return f(static_cast<const EngineState&>(shared_->state));
    }

private:
    struct Shared {
        DatabaseOpenConfig config;
        std::shared_mutex pager_lock;
        std::unique_ptr<Pager> pager;  // guarded by pager_lock
        std::shared_mutex state_lock;
        EngineState state;  // guarded by state_lock
        std::shared_mutex memory_lock;
        MemoryIndex memory;  // guarded by memory_lock
        ChangeHub hub;
        PendingChanges pending;
        InsertPlanCache plans;
        TokenListCache token_lists;
        // Set by interrupt(), watched by the pager while a statement's work runs.
        std::atomic<bool> interrupt_requested{false};
        static_assert(std::atomic<bool>::is_always_lock_free);
        ~Shared();
        // The memory index cache, when it is not current; the caller holds the three locks.
        void save_memory_cache();
    };
    explicit Database(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}
    static void register_open(const std::shared_ptr<Shared>& shared);

    friend DbResult<uint64_t> memory_delete_rows(Database& db, const MemoryDeleteFilter& filter);
    // A memory write under the three write locks, which the caller holds: `work` runs in
    // a transaction or a statement savepoint; after any failure past the opening the
    // storage is rolled back, the schema state and the memory index reloaded.
    template <typename T, typename Work>
    DbResult<T> run_memory_write(Work&& work);
    // A fresh index with the current limits, loaded from storage, replaces the current
    // one; on failure the current one stays. The caller holds the pager and engine-state
    // locks; `memory_locked` tells whether it holds the memory-index lock too.
    [[nodiscard]] DbResult<void> rebuild_memory_index(bool memory_locked);

    [[nodiscard]] DbResult<std::vector<Row>> query_cypher(std::string_view text);
    [[nodiscard]] DbResult<uint64_t> execute_cypher(std::string_view text);

    std::shared_ptr<Shared> shared_;
    std::optional<MemoryScope> scope_;
};

}  // namespace pelmora
