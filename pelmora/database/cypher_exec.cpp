// Cypher execution and the database handle's Cypher entry points.
#include "pelmora/database/cypher_exec.h"

#include "pelmora/catalog/pager_catalog_storage.h"
#include "pelmora/database/database.h"
#include "pelmora/state/exec_internal.h"
#include "pelmora/state/executor.h"

namespace pelmora {

namespace {

// Takes the table by value and empties it: the column names are moved out first, then each row's
// values. One set of names serves all the rows.
std::vector<Row> table_rows(CypherTable table) {
    const ColumnNames names = make_column_names(std::move(table.columns));
    std::vector<Row> rows;
    rows.reserve(table.rows.size());
    for (auto& values : table.rows) rows.emplace_back(names, std::move(values));
    return rows;
}

DbResult<std::vector<Row>> match_rows(const GraphStore& graph, const CypherMatch& match) {
    auto table = evaluate_graph_pattern(graph, match);
    if (!table) return std::unexpected(table.error());
    return table_rows(std::move(*table));
}

// The count Database::execute answers: an Integer "nodes_created" in the first row.
uint64_t created_count(const std::vector<Row>& rows) {
    // An empty result, a missing column or a value of another kind counts as 0, so a MATCH without
    // such a column answers 0. Edges are left out: creating two nodes and one edge answers 2.
    if (rows.empty()) return 0;
    const Value* v = rows.front().value_by_name("nodes_created");
    if (!v || v->kind() != Value::Kind::Integer) return 0;
    return static_cast<uint64_t>(v->as_integer());
}

}  // namespace

DbResult<std::vector<Row>> execute_cypher_query(const GraphStore& graph, std::string_view text) {
    auto query = parse_cypher(text);
    if (!query) return std::unexpected(query.error());
    // Refused before the store is touched; the store is const on this path.
    if (std::holds_alternative<CypherCreate>(*query)) {
        return std::unexpected(DbError::sql_syntax(
            "Read-only query execution cannot execute Cypher CREATE statement. Use execute_mutation."));
    }
    return match_rows(graph, std::get<CypherMatch>(*query));
}

// Changes only the store in memory. A MATCH leaves `created` as it was, so the caller should pass
// it in empty.
DbResult<std::vector<Row>> execute_cypher_statement(GraphStore& graph, std::string_view text, CypherCreated* created) {
    auto query = parse_cypher(text);
    if (!query) return std::unexpected(query.error());
    if (const auto* match = std::get_if<CypherMatch>(&*query)) return match_rows(graph, *match);
    auto made = apply_cypher_create(graph, std::get<CypherCreate>(*query));
    if (!made) return std::unexpected(made.error());
    std::vector<Row> rows;
    rows.emplace_back(std::vector<std::string>{"nodes_created", "edges_created"},
                      std::vector<Value>{Value::integer(static_cast<int64_t>(made->node_ids.size())),
                                         Value::integer(static_cast<int64_t>(made->edge_ids.size()))});
    // Moved last, because the row above takes its counts from these id lists.
    if (created) *created = std::move(*made);
    return rows;
}

DbResult<std::vector<Row>> Database::query_cypher(std::string_view text) {
    {
        // Shared, so several reads can run side by side while the graph is current. The lock ends
        // with this block, since a shared lock cannot be turned into an exclusive one.
        std::shared_lock lock(shared_->state_lock);
        if (!shared_->state.schema_stale) return execute_cypher_query(shared_->state.graph, text);
    }
    // A failed reload left the graph as it was before a rolled-back write: mend it as the
    // SQL paths do, which needs the write locks.
    std::unique_lock plock(shared_->pager_lock);
    // Pager first, then state: the same order as in the other entry points, so two threads cannot
    // each wait for the other.
    std::unique_lock slock(shared_->state_lock);
    // Another thread may have reloaded between the two lockings; the flag is tested again here,
    // and then nothing is read.
    if (auto r = ensure_schema_fresh(shared_->state, *shared_->pager); !r) return std::unexpected(r.error());
    return execute_cypher_query(shared_->state.graph, text);
}

DbResult<uint64_t> Database::execute_cypher(std::string_view text) {
    std::unique_lock plock(shared_->pager_lock);
    std::unique_lock slock(shared_->state_lock);
    Pager& pager = *shared_->pager;
    EngineState& state = shared_->state;
    // A failure here needs no release, as take_write_lock has already given the lock back.
    if (auto r = exec_detail::take_write_lock(state, pager); !r) return std::unexpected(r.error());
    // The CREATE changes the store first; then what it added is written. A failure on
    // either side rolls the pages back and reloads the store from its tables.
    auto rows = exec_detail::run_rows_atomically(state, pager, [&]() -> DbResult<std::vector<Row>> {
        // Stays empty for a MATCH, and then both loops below write nothing.
        CypherCreated created;
        auto out = execute_cypher_statement(state.graph, text, &created);
        if (!out) return out;
        PagerCatalogStorage store(pager);
        // Nodes are written before the edges that may join them. The ids come from the CREATE that
        // has just run under the same exclusive lock, so the lookups find their nodes.
        for (uint64_t id : created.node_ids) {
            if (auto r = upsert_graph_node(state.catalog, store, *state.graph.node(id)); !r) return std::unexpected(r.error());
        }
        for (uint64_t id : created.edge_ids) {
            if (auto r = upsert_graph_edge(state.catalog, store, state.graph.edge(id)->to_edge()); !r) return std::unexpected(r.error());
        }
        return out;
    });
    if (!rows) {
        (void)pager.release_write_lock();
        // The pages and the store were already put back inside run_rows_atomically; what remains
        // is to report why.
        return std::unexpected(rows.error());
    }
    if (auto r = pager.release_write_lock(); !r) return std::unexpected(r.error());
    return created_count(*rows);
}

}  // namespace pelmora
