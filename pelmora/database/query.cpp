// query: routing of row-returning statements.
#include <fmt/format.h>

#include "pelmora/query/ctes.h"
#include "pelmora/state/exec_internal.h"
#include "pelmora/state/executor.h"
#include "pelmora/database/explain.h"
#include "pelmora/model_statements/graph_queries.h"
#include "pelmora/query/external_scans.h"
#include "pelmora/model_statements/lakehouse_statements.h"
#include "pelmora/query/select_exec.h"
#include "pelmora/writes/row_writes.h"
#include "pelmora/model_statements/vector_search.h"

namespace pelmora {

// Picks the executor by the statement's type and hands back its rows. The statement is taken by
// value, so a branch may move values out of it without touching the caller's copy. The chain is
// settled at compile time: each kind builds just its own branch, which is why a branch can name
// fields the other kinds lack.
DbResult<std::vector<Row>> query(EngineState& state, Pager& pager, Statement statement) {
    return std::visit(
        [&](auto& s) -> DbResult<std::vector<Row>> {
            using T = std::decay_t<decltype(s)>;
            // Kinds that produce no rows are refused with an error instead of being run, so a
            // caller can't change the schema or a transaction through this path. A new kind of
            // that sort belongs in this list.
            if constexpr (std::is_same_v<T, stmt::CreateTable> || std::is_same_v<T, stmt::GraphInsertNode> ||
                          std::is_same_v<T, stmt::GraphInsertEdge> || std::is_same_v<T, stmt::BeginTransaction> ||
                          std::is_same_v<T, stmt::CommitTransaction> ||
                          std::is_same_v<T, stmt::RollbackTransaction> || std::is_same_v<T, stmt::CreateIndex> ||
                          std::is_same_v<T, stmt::Vacuum> || std::is_same_v<T, stmt::DropTable> ||
                          std::is_same_v<T, stmt::AlterTableAddColumn> ||
                          std::is_same_v<T, stmt::AlterTableRenameTable> ||
                          std::is_same_v<T, stmt::AlterTableRenameColumn> ||
                          std::is_same_v<T, stmt::AlterTableDropColumn> || std::is_same_v<T, stmt::Savepoint> ||
                          std::is_same_v<T, stmt::RollbackToSavepoint> ||
                          std::is_same_v<T, stmt::ReleaseSavepoint> || std::is_same_v<T, stmt::CreateView> ||
                          std::is_same_v<T, stmt::DropView> || std::is_same_v<T, stmt::DropIndex> ||
                          std::is_same_v<T, stmt::Analyze> || std::is_same_v<T, stmt::CreateTrigger> ||
                          std::is_same_v<T, stmt::DropTrigger> || std::is_same_v<T, stmt::Raise>) {
                // The text comes from the whole variant, not from s, so one line serves every kind
                // in the list.
                return std::unexpected(
                    DbError::sql_syntax(fmt::format("Non-query statement {} passed to query()", statement.debug())));
            } else if constexpr (std::is_same_v<T, stmt::Pragma>) {
                return exec_detail::query_pragma(state, s);
            } else if constexpr (std::is_same_v<T, stmt::Select>) {
                return run_select(state, pager, s);
            } else if constexpr (std::is_same_v<T, stmt::VectorSearch>) {
                return run_vector_search(state, pager, s);
            } else if constexpr (std::is_same_v<T, stmt::GraphTraverse>) {
                return run_graph_traverse(state, pager, s);
            } else if constexpr (std::is_same_v<T, stmt::GraphShortestPath>) {
                return run_graph_shortest_path(state, s);
            } else if constexpr (std::is_same_v<T, stmt::GraphMatch>) {
                return run_graph_match(state, pager, s);
            } else if constexpr (std::is_same_v<T, stmt::GraphAlgorithm>) {
                return run_graph_algorithm(state, s);
            } else if constexpr (std::is_same_v<T, stmt::Explain>) {
                // The inner statement goes to explain_statement and not back through query(), so
                // the routing below is not applied to it.
                return explain_statement(state, *s.statement);
            } else if constexpr (std::is_same_v<T, stmt::Compound>) {
                return run_compound(state, pager, s);
            } else if constexpr (std::is_same_v<T, stmt::WithCte>) {
                return run_with(state, pager, s);
            } else if constexpr (std::is_same_v<T, stmt::Insert>) {
                // The values are moved into the insert, so s.values must not be read after this
                // call. The rows handed back are those the insert reports for its RETURNING part.
                auto r = execute_insert(state, pager, s.table, s.columns, std::move(s.values), s.conflict_action,
                                        s.returning);
                if (!r) return std::unexpected(r.error());
                return std::move(r->rows);
            } else if constexpr (std::is_same_v<T, stmt::InsertMany>) {
                // Each tuple runs as its own insert. On an error the rows gathered so far are
                // dropped and the error is returned; inserts already made by earlier tuples are
                // not undone here.
                std::vector<Row> rows;
                for (auto& values : s.rows) {
                    // Asked before each tuple, so a long list can be stopped between two inserts.
                    // An empty list never asks and returns no rows.
                    if (pager.interrupt_requested()) return std::unexpected(statement_interrupted());
                    auto r = execute_insert(state, pager, s.table, s.columns, std::move(values), s.conflict_action,
                                            s.returning);
                    if (!r) return std::unexpected(r.error());
                    // Rows are appended in tuple order: if the first tuple reports one row and the
                    // second reports one, the result holds the first tuple's row and then the
                    // second's.
                    for (auto& row : r->rows) rows.push_back(std::move(row));
                }
                return rows;
            } else if constexpr (std::is_same_v<T, stmt::Update>) {
                auto r = execute_update(state, pager, s.table, s.assignments, s.assignment_exprs, s.where_clause,
                                        s.returning);
                if (!r) return std::unexpected(r.error());
                return std::move(r->rows);
            } else if constexpr (std::is_same_v<T, stmt::Delete>) {
                auto r = execute_delete(state, pager, s.table, s.where_clause, s.returning);
                if (!r) return std::unexpected(r.error());
                return std::move(r->rows);
            } else if constexpr (std::is_same_v<T, stmt::ExternalScan>) {
                return run_external_scan(s);
            } else if constexpr (std::is_same_v<T, stmt::CopyFrom>) {
                // This gives a count, not rows, so the count is wrapped in a single row with one
                // integer column. Loading 3 rows returns one row with rows_copied = 3, and a count
                // of 0 still returns one row.
                auto n = execute_copy_from(state, pager, s.table, s.source, s.format, s.options);
                if (!n) return std::unexpected(n.error());
                return std::vector<Row>{Row(std::vector<std::string>{"rows_copied"},
                                            {Value::integer(static_cast<int64_t>(*n))})};
            } else {
                // A statement kind added without a route here stops the build.
                static_assert(std::is_same_v<T, stmt::CopyTo>, "every statement kind needs a route in query()");
                // The same one-row form as the import above, with the count under rows_exported.
                auto n = execute_copy_to(state, pager, s.source_table, s.source_query, s.dest, s.format);
                if (!n) return std::unexpected(n.error());
                return std::vector<Row>{Row(std::vector<std::string>{"rows_exported"},
                                            {Value::integer(static_cast<int64_t>(*n))})};
            }
        },
        statement.v);
}

}  // namespace pelmora
