// execute: dispatch of the data-changing side, transaction control, PRAGMA and RAISE.
#include <fmt/format.h>

#include "pelmora/catalog/pager_catalog_storage.h"
#include "pelmora/state/exec_internal.h"
#include "pelmora/state/executor.h"
#include "pelmora/model_statements/lakehouse_statements.h"
#include "pelmora/writes/row_writes.h"
#include "pelmora/state/statement_kinds.h"
#include "platform/ascii_text.h"

namespace pelmora {

using namespace exec_detail;

namespace {

DbError query_kind_refused() {
    return DbError::sql_syntax("Query statement passed to execute(); use query() instead");
}

// Adapts steps that change no rows to the row count that execute returns.
DbResult<uint64_t> zero_or(DbResult<void> r) {
    if (!r) return std::unexpected(r.error());
    return uint64_t{0};
}

// The snapshots are written before the commit so that they become part of the same transaction. If
// writing them fails, the commit is not tried and the transaction stays open.
DbResult<void> commit_transaction_statement(EngineState& state, Pager& pager) {
    if (auto r = save_vector_snapshots(state, pager); !r) return r;
    return pager.commit();
}

// RELEASE of the outermost savepoint of a transaction that a SAVEPOINT began commits it;
// any other release folds the savepoints into the one below.
DbResult<void> release_savepoint_statement(EngineState& state, Pager& pager, const std::string& name) {
    const Transaction* txn = pager.transaction();
    const auto names = pager.savepoint_names();
    std::optional<size_t> at;
    // Searches from the innermost savepoint outwards, ignoring case, because names may repeat.
    // With a, b, A on the stack, releasing "a" finds position 2 and is an ordinary release; with
    // just a and b it finds position 0, which commits if a SAVEPOINT began the transaction.
    for (size_t i = names.size(); i-- > 0 && !at;)
        if (platform::ascii_equals_ignore_case(names[i], name)) at = i;
    // Going through the commit helper also saves the vector snapshots, which a bare release would
    // not. An unknown name leaves the position empty, which does not equal 0, so the pager decides
    // what happens to it.
    if (txn && txn->begun_by_savepoint && at == size_t{0}) return commit_transaction_statement(state, pager);
    return pager.release_savepoint(name);
}

}  // namespace

// Picks the handler by the statement's type at compile time; a type with no branch of its own ends
// in the last one and fails as not available. The statement is taken by value so that the insert
// branches can move its values out. Nothing is undone here: when a handler fails midway, what it
// already wrote is left for the caller to take back.
DbResult<uint64_t> execute(EngineState& state, Pager& pager, Statement statement) {
    return std::visit(
        [&](auto& s) -> DbResult<uint64_t> {
            using T = std::decay_t<decltype(s)>;
            if constexpr (std::is_same_v<T, stmt::Select> || std::is_same_v<T, stmt::VectorSearch> ||
                          std::is_same_v<T, stmt::GraphTraverse> || std::is_same_v<T, stmt::WithCte> ||
                          std::is_same_v<T, stmt::Compound> || std::is_same_v<T, stmt::GraphShortestPath> ||
                          std::is_same_v<T, stmt::GraphMatch> || std::is_same_v<T, stmt::Explain> ||
                          std::is_same_v<T, stmt::GraphAlgorithm> || std::is_same_v<T, stmt::ExternalScan>) {
                // These kinds produce rows, which a single count cannot carry.
                return std::unexpected(query_kind_refused());
            } else if constexpr (std::is_same_v<T, stmt::CreateTable>) {
                return exec_create_table(state, pager, s);
            } else if constexpr (std::is_same_v<T, stmt::DropTable>) {
                return exec_drop_table(state, pager, s);
            } else if constexpr (std::is_same_v<T, stmt::AlterTableAddColumn>) {
                return exec_add_column(state, pager, s);
            } else if constexpr (std::is_same_v<T, stmt::AlterTableRenameTable>) {
                return exec_rename_table(state, pager, s);
            } else if constexpr (std::is_same_v<T, stmt::AlterTableRenameColumn>) {
                return exec_rename_column(state, pager, s);
            } else if constexpr (std::is_same_v<T, stmt::AlterTableDropColumn>) {
                return exec_drop_column(state, pager, s);
            } else if constexpr (std::is_same_v<T, stmt::GraphInsertNode>) {
                return exec_graph_insert_node(state, pager, s);
            } else if constexpr (std::is_same_v<T, stmt::GraphInsertEdge>) {
                return exec_graph_insert_edge(state, pager, s);
            } else if constexpr (std::is_same_v<T, stmt::Analyze>) {
                return exec_analyze(state, pager, s);
            } else if constexpr (std::is_same_v<T, stmt::Vacuum>) {
                return exec_vacuum(state, pager, s);
            } else if constexpr (std::is_same_v<T, stmt::BeginTransaction>) {
                return zero_or(pager.begin_transaction());
            } else if constexpr (std::is_same_v<T, stmt::CommitTransaction>) {
                return zero_or(commit_transaction_statement(state, pager));
            } else if constexpr (std::is_same_v<T, stmt::RollbackTransaction>) {
                if (auto r = pager.rollback(); !r) return std::unexpected(r.error());
                // The pager has put the stored pages back, but the catalog in memory still
                // describes the undone state, such as a table created inside the transaction. The
                // memory index is not passed to this function, so this reload does not cover it.
                return zero_or(reload_schema_state(state, pager));
            } else if constexpr (std::is_same_v<T, stmt::Savepoint>) {
                return zero_or(pager.savepoint(s.name));
            } else if constexpr (std::is_same_v<T, stmt::RollbackToSavepoint>) {
                if (auto r = pager.rollback_to_savepoint(s.name); !r) return std::unexpected(r.error());
                // A partial rollback can take back schema changes as well, so it needs the same
                // reload as a full one.
                return zero_or(reload_schema_state(state, pager));
            } else if constexpr (std::is_same_v<T, stmt::ReleaseSavepoint>) {
                return zero_or(release_savepoint_statement(state, pager, s.name));
            } else if constexpr (std::is_same_v<T, stmt::Pragma>) {
                return exec_pragma(state, s);
            } else if constexpr (std::is_same_v<T, stmt::Insert>) {
                auto r = execute_insert(state, pager, s.table, s.columns, std::move(s.values), s.conflict_action,
                                        std::nullopt);
                if (!r) return std::unexpected(r.error());
                return r->count;
            } else if constexpr (std::is_same_v<T, stmt::InsertMany>) {
                uint64_t total = 0;
                for (auto& values : s.rows) {
                    // Checked before each row so that a long VALUES list can be stopped partway.
                    // The rows before it are already written by then, and the error tells the
                    // caller to undo them.
                    if (pager.interrupt_requested()) return std::unexpected(statement_interrupted());
                    auto r = execute_insert(state, pager, s.table, s.columns, std::move(values), s.conflict_action,
                                            std::nullopt);
                    if (!r) return std::unexpected(r.error());
                    // Adds what each insert reports, not the number of rows given: reports of 1, 0
                    // and 1 make 2.
                    total += r->count;
                }
                return total;
            } else if constexpr (std::is_same_v<T, stmt::Update>) {
                auto r = execute_update(state, pager, s.table, s.assignments, s.assignment_exprs, s.where_clause,
                                        std::nullopt);
                if (!r) return std::unexpected(r.error());
                return r->count;
            } else if constexpr (std::is_same_v<T, stmt::Delete>) {
                auto r = execute_delete(state, pager, s.table, s.where_clause, std::nullopt);
                if (!r) return std::unexpected(r.error());
                return r->count;
            } else if constexpr (std::is_same_v<T, stmt::CreateIndex>) {
                return exec_create_index(state, pager, s);
            } else if constexpr (std::is_same_v<T, stmt::DropIndex>) {
                return exec_drop_index(state, pager, s);
            } else if constexpr (std::is_same_v<T, stmt::CreateView>) {
                return exec_create_view(state, pager, s);
            } else if constexpr (std::is_same_v<T, stmt::DropView>) {
                return exec_drop_view(state, pager, s);
            } else if constexpr (std::is_same_v<T, stmt::CreateTrigger>) {
                return exec_create_trigger(state, pager, s);
            } else if constexpr (std::is_same_v<T, stmt::DropTrigger>) {
                return exec_drop_trigger(state, pager, s);
            } else if constexpr (std::is_same_v<T, stmt::Raise>) {
                // RAISE never gives a count; it ends in a constraint error that carries its action
                // and message.
                return std::unexpected(DbError::constraint(fmt::format("RAISE({}): {}", s.action, s.message)));
            } else if constexpr (std::is_same_v<T, stmt::CopyFrom>) {
                return execute_copy_from(state, pager, s.table, s.source, s.format, s.options);
            } else if constexpr (std::is_same_v<T, stmt::CopyTo>) {
                return execute_copy_to(state, pager, s.source_table, s.source_query, s.dest, s.format);
            } else {
                // Row writers, and the index, view and trigger statements.
                return std::unexpected(not_available_yet(statement));
            }
        },
        statement.v);
}

DbResult<void> save_vector_snapshots(EngineState& state, Pager& pager) {
    // With no vector index, or none changed since the last save, the commit writes no snapshot at
    // all.
    if (state.vector_indexes->empty() || !state.vector_indexes->any_changed()) return {};
    PagerCatalogStorage store(pager);
    // On failure the indexes stay marked as changed, so the next commit tries to save them again.
    if (auto r = save_vector_snapshot(state.catalog, store, *state.vector_indexes); !r) return r;
    // A later failure of the enclosing commit leaves a stale stored snapshot, which the
    // fingerprint check at the next open catches (the index is then rebuilt).
    state.vector_indexes->mark_saved();
    return {};
}

}  // namespace pelmora
