// Atomic statement runs and the schema reload.
//
// A write kind runs inside a transaction of its own, or, when one is open, inside the
// savepoint "__pelmora_statement_{d}" with d the savepoint depth before it is pushed. On
// failure the pages are undone and the in-memory schema state is read again, so the
// catalog, graph store and vector map in memory always match the file afterwards.
#include <fmt/format.h>

#include "pelmora/catalog/pager_catalog_storage.h"
#include "pelmora/state/exact_vector_index.h"
#include "pelmora/state/exec_internal.h"
#include "pelmora/state/executor.h"
#include "pelmora/state/statement_kinds.h"

namespace pelmora {

namespace {

// Opens a scope, calls `run`, then closes the scope on success or undoes it on failure. The caller
// gets the error of `run` unless the undo or the reload fails, in which case that later error
// replaces it.
template <typename R, typename Run>
DbResult<R> run_atomically(EngineState& state, Pager& pager, Run&& run) {
    const bool had_txn = pager.in_transaction();
    // The count is read before the push: at depth 2 the name ends in _2, and a run nested inside
    // this one sees a higher count and so gets another name.
    const std::string name = statement_savepoint_name(pager.savepoint_count());
    if (auto opened = had_txn ? pager.savepoint(name) : pager.begin_transaction(); !opened)
        return std::unexpected(opened.error());

    auto result = run();
    if (result) {
        auto closed = had_txn ? pager.release_savepoint(name) : pager.commit();
        if (closed) return result;
        if (pager.in_transaction()) (void)pager.rollback();
        // By now `run` has already changed the state in memory, so a failed close needs the reload
        // as much as a failed statement does.
        if (auto re = reload_schema_state(state, pager); !re) return std::unexpected(re.error());
        return std::unexpected(closed.error());
    }
    DbResult<void> undone;
    if (had_txn) {
        undone = pager.rollback_to_savepoint(name);
        // The rollback undoes the pages and the release takes the savepoint away, bringing the
        // depth back to what it was.
        if (undone) undone = pager.release_savepoint(name);
    } else {
        undone = pager.rollback();
    }
    if (!undone) return std::unexpected(undone.error());
    if (auto re = reload_schema_state(state, pager); !re) return std::unexpected(re.error());
    return std::unexpected(result.error());
}

}  // namespace

DbResult<uint64_t> run_statement_atomically(EngineState& state, Pager& pager, Statement statement) {
    // Other kinds run directly, with no transaction, savepoint or reload around them.
    if (!is_write_kind(statement)) return execute(state, pager, std::move(statement));
    return run_atomically<uint64_t>(state, pager,
                                    [&] { return execute(state, pager, std::move(statement)); });
}

// Has no check of the kind: callers test is_write_kind first.
DbResult<std::vector<Row>> run_query_atomically(EngineState& state, Pager& pager, Statement statement) {
    return run_atomically<std::vector<Row>>(state, pager,
                                            [&] { return query(state, pager, std::move(statement)); });
}

namespace exec_detail {

// On success the caller holds the write lock and must release it; on failure it is not left
// holding it. The schema is reread when the pager reports newly loaded content, otherwise only if
// it was marked stale.
DbResult<void> take_write_lock(EngineState& state, Pager& pager) {
    auto loaded = pager.acquire_write_lock();
    if (!loaded) return std::unexpected(loaded.error());
    auto fresh = *loaded ? reload_schema_state(state, pager) : ensure_schema_fresh(state, pager);
    if (!fresh) (void)pager.release_write_lock();
    return fresh;
}

DbResult<std::vector<Row>> run_rows_atomically(EngineState& state, Pager& pager,
                                               const std::function<DbResult<std::vector<Row>>()>& work) {
    return run_atomically<std::vector<Row>>(state, pager, work);
}

}  // namespace exec_detail

DbResult<std::vector<Row>> run_query_statement(EngineState& state, Pager& pager, Statement statement) {
    // Tested before the increment, so a refused statement leaves the depth unchanged.
    if (state.statement_depth >= kMaxStatementNesting)
        return std::unexpected(
            DbError::sql_syntax(fmt::format("Statement nesting is too deep (limit {})", kMaxStatementNesting)));
    ++state.statement_depth;
    auto rows = is_write_kind(statement) ? run_query_atomically(state, pager, std::move(statement))
                                         : query(state, pager, std::move(statement));
    // Failures come back as values, so this line is reached after a failed statement too.
    --state.statement_depth;
    return rows;
}

// Everything is loaded into locals and moved into the state only when all of it has succeeded. A
// failure keeps the old parts and marks them stale, so that ensure_schema_fresh tries again.
DbResult<void> reload_schema_state(EngineState& state, Pager& pager) {
    // Never interrupted: it is how a failed statement is undone.
    const InterruptWatchScope unwatched(pager, nullptr);
    PagerCatalogStorage store(pager);
    auto fail = [&](DbError e) -> DbResult<void> {
        state.schema_stale = true;
        return std::unexpected(std::move(e));
    };
    auto catalog = Catalog::load(store);
    if (!catalog) return fail(catalog.error());
    GraphStore graph;
    // Graph and vectors are read through the new catalog, so it has to be loaded first.
    if (auto r = load_graph_tables(*catalog, store, graph); !r) return fail(r.error());
    auto vectors = make_vector_index_map();
    if (auto r = restore_vector_snapshots(*catalog, store, *vectors); !r) return fail(r.error());
    state.catalog = std::move(*catalog);
    state.graph = std::move(graph);
    state.vector_indexes = std::move(vectors);
    // Full-text indexes are dropped here, not reread, since they may describe rows that are gone.
    state.fulltext_indexes.clear();
    state.schema_stale = false;
    return {};
}

DbResult<void> ensure_schema_fresh(EngineState& state, Pager& pager) {
    if (!state.schema_stale) return {};
    return reload_schema_state(state, pager);
}

namespace exec_detail {

// Like run_atomically but without the schema reload, for work that only writes pages. Errors met
// while undoing are dropped in favour of the error from `work`.
DbResult<void> in_own_transaction(Pager& pager, const std::function<DbResult<void>()>& work) {
    const bool had_txn = pager.in_transaction();
    const std::string name = statement_savepoint_name(pager.savepoint_count());
    if (auto opened = had_txn ? pager.savepoint(name) : pager.begin_transaction(); !opened) return opened;
    auto r = work();
    if (r) {
        auto closed = had_txn ? pager.release_savepoint(name) : pager.commit();
        if (closed) return closed;
        // Only a transaction begun here is rolled back; an outer one is left to its owner.
        if (!had_txn && pager.in_transaction()) (void)pager.rollback();
        return closed;
    }
    if (had_txn) {
        // Released only after a successful rollback to it, because releasing alone would keep the
        // changes.
        if (pager.rollback_to_savepoint(name)) (void)pager.release_savepoint(name);
    } else {
        (void)pager.rollback();
    }
    return r;
}

}  // namespace exec_detail

}  // namespace pelmora
