/*
 * Opens a database and runs SQL or Cypher texts against it. A text is trimmed, sent to Cypher by
 * its first characters or else parsed through the statement cache, and then run with the pager
 * lock taken before the state lock. The pager, schema state, memory index and pending change
 * events live in one Shared object. Change events are emitted after both locks are released, from
 * values captured while they were held. The last owner of Shared saves index snapshots as it goes
 * away.
 */
#include "pelmora/database/database.h"

#include <fmt/format.h>

#include "platform/unicode.h"
#include "pelmora/state/exec_internal.h"
#include "pelmora/state/executor.h"
#include "pelmora/writes/insert_row_id.h"
#include "pelmora/state/statement_kinds.h"

namespace pelmora {

namespace {

// Only the start of the text decides: an ASCII start compares as it is, anything else
// is upper-cased in full first.
bool starts_with_upper(std::string_view text, std::string_view prefix) {
    // Looks at one character more than the prefix. For "match (n)" and "MATCH" that is 6
    // characters, all ASCII, so the quick comparison decides. `prefix` itself must be given in
    // upper case.
    const size_t n = std::min(text.size(), prefix.size() + 1);
    bool ascii = true;
    for (size_t i = 0; i < n; ++i) ascii = ascii && static_cast<unsigned char>(text[i]) < 0x80;
    if (ascii) {
        if (text.size() < prefix.size()) return false;
        for (size_t i = 0; i < prefix.size(); ++i) {
            char c = text[i];
            if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
            if (c != prefix[i]) return false;
        }
        return true;
    }
    return platform::to_upper(text).starts_with(prefix);
}

// A statement's own work, with the handle's interrupt watched. A request made before it
// started was not meant for it.
template <typename Work>
auto run_interruptible(std::atomic<bool>& requested, Pager& pager, Work&& work) {
    requested.store(false, std::memory_order_relaxed);
    // The scope needs a name: an unnamed one would end at once and leave the work unwatched. It
    // lasts until `work` has returned, so later steps such as rebuilding the memory index are
    // outside it.
    const InterruptWatchScope watch(pager, &requested);
    return work();
}

// A `row_id` of 0 stands for a statement that yielded no row id. The time is that of building the
// event, after the statement has run.
ChangeEvent make_event(ChangeKind kind, std::string table, uint64_t affected, uint64_t row_id) {
    return ChangeEvent{kind, std::move(table), affected, row_id, exec_detail::unix_now()};
}

}  // namespace

// Runs without taking a lock. With a transaction still open nothing is saved, as the snapshots
// would become part of uncommitted work. The pager may be null because Shared is created empty and
// filled afterwards.
Database::Shared::~Shared() {
    // The last handle is gone; nothing else can reach these parts any more.
    if (!pager || pager->in_transaction()) return;
    // Current snapshots are not written again: a session that changed no index writes nothing.
    const bool vectors_changed = state.vector_indexes && state.vector_indexes->any_changed();
    // When the vector snapshots cannot be saved, the memory cache is not attempted either.
    if (vectors_changed && !exec_detail::in_own_transaction(*pager, [&] { return save_vector_snapshots(state, *pager); }))
        return;
    save_memory_cache();
}

DbResult<Database> Database::open(const std::string& path) { return open(path, PagerOptions{}); }

DbResult<Database> Database::open(const std::string& path, PagerOptions options) {
    DatabaseOpenConfig config;
    // The page size and cache capacity passed in are overridden; the other options go to the pager
    // as given.
    options.page_size = 4096;
    options.cache_capacity = config.cache_pages;
    auto pager = Pager::open(path, std::move(options));
    if (!pager) return std::unexpected(pager.error());
    (*pager)->set_checkpoint_threshold(1000);
    auto state = EngineState::create(**pager);
    if (!state) return std::unexpected(state.error());
    if (auto r = load_graph_and_vectors(*state, **pager); !r) return std::unexpected(r.error());
    MemoryIndex memory(MemoryLimits::from_values(config.memory_limits));
    // The memory index is found through the catalog, so the state has to exist first. A failure at
    // any step returns early, and the parts opened so far are destroyed with their owners.
    if (auto r = memory.load(state->catalog, **pager); !r) return std::unexpected(r.error());
    return from_parts(std::move(*pager), std::move(*state), std::move(memory), std::move(config));
}

Database Database::from_parts(std::unique_ptr<Pager> pager, EngineState state, MemoryIndex memory,
                              DatabaseOpenConfig config) {
    auto shared = std::make_shared<Shared>();
    shared->config = std::move(config);
    shared->pager = std::move(pager);
    shared->state = std::move(state);
    shared->memory = std::move(memory);
    // Registered only once all the parts are in place, so that nobody can find a half-filled
    // Shared.
    register_open(shared);
    return Database(std::move(shared));
}

DbResult<std::vector<Row>> Database::query(std::string_view sql) {
    const std::string_view text = platform::trim_white_space(sql);
    if (text.empty()) return std::vector<Row>{};
    // Only these two starts reach Cypher from here; a Cypher CREATE goes through execute.
    if (starts_with_upper(text, "MATCH") || starts_with_upper(text, "CYPHER")) return query_cypher(text);
    DbResult<std::optional<Statement>> parsed;
    {
        // The parse cache is part of the state, hence the exclusive lock. It must end before
        // run_statement, which locks the pager and then this same mutex again.
        std::unique_lock lock(shared_->state_lock);
        parsed = parse_sql_cached(shared_->state, text);
    }
    if (!parsed) return std::unexpected(parsed.error());
    if (!*parsed) return std::vector<Row>{};
    return run_statement(std::move(**parsed));
}

DbResult<uint64_t> Database::execute(std::string_view sql) {
    const std::string_view text = platform::trim_white_space(sql);
    if (text.empty()) return uint64_t{0};
    // "create (n)" goes to Cypher, while "CREATE TABLE t" goes on to the SQL parser.
    if (starts_with_upper(text, "CREATE (") || starts_with_upper(text, "CREATE(")) return execute_cypher(text);
    DbResult<std::optional<Statement>> parsed;
    {
        std::unique_lock lock(shared_->state_lock);
        parsed = parse_sql_cached(shared_->state, text);
    }
    if (!parsed) return std::unexpected(parsed.error());
    if (!*parsed) return uint64_t{0};
    return execute_statement(std::move(**parsed));
}

DbResult<std::vector<Row>> Database::run_statement(Statement statement) {
    // Handled by execute_statement because that is where pending events are pruned and settled;
    // success yields no rows.
    if (is_transaction_control(statement)) {
        auto n = execute_statement(std::move(statement));
        if (!n) return std::unexpected(n.error());
        return std::vector<Row>{};
    }
    // Read now because the statement is moved away when it runs.
    const auto change = change_of(statement);
    const bool memory_rows = exec_detail::touches_memory_tables(statement);
    std::unique_lock plock(shared_->pager_lock);
    std::unique_lock slock(shared_->state_lock);
    Pager& pager = *shared_->pager;
    EngineState& state = shared_->state;

    // Only a statement that reports a change takes the write lock; others just bring the log up to
    // date. Either way, true means new content was loaded and the schema must be reread.
    auto loaded = change ? pager.acquire_write_lock() : pager.reload_wal();
    if (!loaded) return std::unexpected(loaded.error());
    auto fresh = *loaded ? reload_schema_state(state, pager) : ensure_schema_fresh(state, pager);
    if (!fresh) {
        if (change) (void)pager.release_write_lock();
        return std::unexpected(fresh.error());
    }
    // Has to follow the refresh, since it consults the state, and come before the move below.
    const uint64_t row_id = statement_insert_row_id(state, statement).value_or(0);
    auto rows = run_interruptible(shared_->interrupt_requested, pager, [&] {
        return is_write_kind(statement) ? run_query_atomically(state, pager, std::move(statement))
                                        : pelmora::query(state, pager, std::move(statement));
    });
    if (!rows) {
        if (change) (void)pager.release_write_lock();
        return rows;
    }
    if (memory_rows) {
        if (auto r = rebuild_memory_index(false); !r) {
            (void)pager.release_write_lock();
            return std::unexpected(r.error());
        }
    }
    // Captured before unlocking, because another thread may open or end a transaction as soon as
    // the locks are free.
    const bool in_txn = pager.in_transaction();
    const size_t level = pager.savepoint_count();
    if (change) {
        if (auto r = pager.release_write_lock(); !r) return std::unexpected(r.error());
    }
    slock.unlock();
    plock.unlock();
    if (change) {
        // The number of returned rows serves as the affected count.
        emit_change(shared_->hub, shared_->pending, make_event(change->first, change->second, rows->size(), row_id),
                    in_txn, level);
    }
    return rows;
}

DbResult<uint64_t> Database::execute_statement(Statement statement) {
    const auto change = change_of(statement);
    const bool memory_rows = exec_detail::touches_memory_tables(statement);
    const bool is_rollback = statement.is<stmt::RollbackTransaction>();
    const bool is_release = statement.is<stmt::ReleaseSavepoint>();
    // Not const: a RELEASE that closes the transaction turns it true further down.
    bool is_commit = statement.is<stmt::CommitTransaction>();
    std::unique_lock plock(shared_->pager_lock);
    std::unique_lock slock(shared_->state_lock);
    Pager& pager = *shared_->pager;
    EngineState& state = shared_->state;

    if (!skips_write_lock(statement)) {
        auto loaded = pager.acquire_write_lock();
        if (!loaded) return std::unexpected(loaded.error());
        if (*loaded) {
            if (auto r = reload_schema_state(state, pager); !r) {
                (void)pager.release_write_lock();
                return std::unexpected(r.error());
            }
        }
    }
    // A stale schema state is mended before anything runs; ROLLBACK itself reloads.
    if (!is_rollback && !statement.is<stmt::RollbackToSavepoint>()) {
        if (auto r = ensure_schema_fresh(state, pager); !r) {
            (void)pager.release_write_lock();
            return std::unexpected(r.error());
        }
    }
    const uint64_t row_id = statement_insert_row_id(state, statement).value_or(0);

    std::optional<size_t> savepoint_pos;
    if (statement.is<stmt::RollbackToSavepoint>()) {
        const std::string& name = statement.as<stmt::RollbackToSavepoint>().name;
        const auto names = pager.savepoint_names();
        // Searched from the newest down, so a repeated name finds the innermost: with a, b, a and
        // the target a, the position is 2. This is done before the statement runs and alters the
        // stack.
        for (size_t i = names.size(); i-- > 0;) {
            if (ascii_name_eq(names[i], name)) {
                savepoint_pos = i;
                break;
            }
        }
    }

    // Compared with the state after the run to tell whether a RELEASE ended the transaction.
    const bool had_txn = pager.in_transaction();
    auto count = run_interruptible(shared_->interrupt_requested, pager,
                                   [&] { return run_statement_atomically(state, pager, std::move(statement)); });
    if (!count) {
        (void)pager.release_write_lock();
        return count;
    }
    // A RELEASE that ended the transaction committed it.
    if (is_release && had_txn && !pager.in_transaction()) is_commit = true;
    // Memory rows written since then are gone from storage, or the statement wrote them
    // itself; the index follows.
    if (is_rollback || savepoint_pos || memory_rows) {
        // Done while both locks are still held, so no other statement sees the index out of step
        // with storage.
        if (auto r = rebuild_memory_index(false); !r) {
            (void)pager.release_write_lock();
            return std::unexpected(r.error());
        }
    }
    const bool in_txn = pager.in_transaction();
    const size_t level = pager.savepoint_count();
    if (auto r = pager.release_write_lock(); !r) return std::unexpected(r.error());
    slock.unlock();
    plock.unlock();

    // Takes the position found before the run, so events from the undone part are dropped and not
    // delivered at a later commit.
    if (savepoint_pos) prune_pending_changes(shared_->pending, *savepoint_pos);
    if (is_rollback) settle_pending_changes(shared_->hub, shared_->pending, false);
    if (change) {
        emit_change(shared_->hub, shared_->pending, make_event(change->first, change->second, *count, row_id), in_txn,
                    level);
    }
    // Passes true for a commit, where the rollback above passes false.
    if (is_commit) settle_pending_changes(shared_->hub, shared_->pending, true);
    return count;
}

// Takes the locks in the order pager, state, memory. The vector snapshots are written in a
// transaction or savepoint of their own, so they are kept or undone together; the memory cache
// follows only if that succeeded.
DbResult<void> Database::save_index_snapshots() {
    std::unique_lock p(shared_->pager_lock);
    std::unique_lock e(shared_->state_lock);
    std::unique_lock m(shared_->memory_lock);
    auto saved = exec_detail::in_own_transaction(*shared_->pager,
                                                 [&] { return save_vector_snapshots(shared_->state, *shared_->pager); });
    if (!saved) return saved;
    return exec_detail::save_memory_cache(shared_->state, *shared_->pager, shared_->memory);
}

}  // namespace pelmora
