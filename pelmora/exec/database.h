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
// their own) unless a transaction is still open; a failure there is swallowed.
#pragma once

#include <array>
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

#include "pelmora/exec/row.h"
#include "pelmora/exec/change_events.h"
#include "pelmora/exec/engine_state.h"
#include "pelmora/exec/insert_plan.h"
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

// The memory index's place in the handle and its lock; the index itself arrives with the
// memory operations.
struct MemoryIndexPart {};

class PreparedStatement;

class Database {
public:
    // Opens or creates the file (page size 4096, 1024 cache pages, checkpoint after 1000
    // log frames), loads catalog, graph and vector indexes.
    [[nodiscard]] static DbResult<Database> open(const std::string& path);
    // The same with the pager's options given (tests use a fault-injecting storage).
    [[nodiscard]] static DbResult<Database> open(const std::string& path, PagerOptions options);
    [[nodiscard]] static Database from_parts(std::unique_ptr<Pager> pager, EngineState state,
                                             MemoryIndexPart memory, DatabaseOpenConfig config);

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

    // Under the three write locks: the vector index snapshots, in a transaction of their own.
    [[nodiscard]] DbResult<void> save_index_snapshots();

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
        MemoryIndexPart memory;  // guarded by memory_lock
        ChangeHub hub;
        PendingChanges pending;
        InsertPlanCache plans;
        ~Shared();
    };
    explicit Database(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}

    [[nodiscard]] DbResult<std::vector<Row>> query_cypher(std::string_view text);
    [[nodiscard]] DbResult<uint64_t> execute_cypher(std::string_view text);

    std::shared_ptr<Shared> shared_;
};

}  // namespace pelmora
