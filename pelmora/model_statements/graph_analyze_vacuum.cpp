// GRAPH INSERT NODE / EDGE, ANALYZE and VACUUM.
#include <fmt/format.h>

#include "pelmora/btree/btree.h"
#include "pelmora/catalog/pager_catalog_storage.h"
#include "pelmora/state/exec_internal.h"
#include "pelmora/state/executor.h"
#include "pelmora/query/scans.h"

namespace pelmora::exec_detail {

DbResult<uint64_t> exec_graph_insert_node(EngineState& state, Pager& pager, stmt::GraphInsertNode& s) {
    Node node{s.id, std::move(s.label), std::move(s.properties), std::nullopt};
    state.graph.insert_node(node);
    // A failed write leaves the node in memory only until the statement's undo reloads
    // the graph from its tables.
    PagerCatalogStorage store(pager);
    if (auto r = upsert_graph_node(state.catalog, store, node); !r) return std::unexpected(r.error());
    return uint64_t{1};
}

DbResult<uint64_t> exec_graph_insert_edge(EngineState& state, Pager& pager, stmt::GraphInsertEdge& s) {
    // A node the statement names and the graph lacks is the statement's fault (as a Cypher
    // CREATE reports it), not a damaged file's.
    if (!state.graph.node(s.from_id))
        return std::unexpected(DbError::sql_syntax(fmt::format("Source node #{} does not exist in graph", s.from_id)));
    if (!state.graph.node(s.to_id))
        return std::unexpected(DbError::sql_syntax(fmt::format("Target node #{} does not exist in graph", s.to_id)));
    const auto id =
        state.graph.add_new_edge(s.from_id, s.to_id, s.label, s.weight, s.properties);
    if (!id) return std::unexpected(DbError::constraint("No edge id is left for a new edge"));
    const Edge edge = state.graph.edge(*id)->to_edge();
    PagerCatalogStorage store(pager);
    if (auto r = upsert_graph_edge(state.catalog, store, edge); !r) return std::unexpected(r.error());
    return uint64_t{1};
}

DbResult<uint64_t> exec_analyze(EngineState& state, Pager& pager, const stmt::Analyze& s) {
    std::vector<std::string> names;
    if (s.table) {
        names.push_back(*s.table);
    } else {
        for (const TableDef& t : state.catalog.table_defs()) names.push_back(t.name);
    }
    uint64_t analysed = 0;
    for (const auto& name : names) {
        const TableDef* table = state.catalog.get_table(name);
        if (!table) continue;
        AnalyzeCounters c;
        for (const auto& col : table->columns) {
            c.columns.push_back(col.name);
            c.null_counts[col.name] = 0;
            c.distinct[col.name];
        }
        if (auto r = btree_scan_all(pager, table->root_page, analyze_row_cb(c)); !r) return std::unexpected(r.error());
        const uint64_t pages = std::max<uint64_t>(c.bytes / pager.page_size(), 1);
        TableStats stats = TableStats::create(table->name, c.rows, pages);
        for (const auto& col : c.columns) {
            stats.distinct_counts[col] = c.distinct[col].size();
            stats.null_counts[col] = c.null_counts[col];
        }
        state.catalog.set_table_stats(table->name, std::move(stats));
        ++analysed;
    }
    return analysed;
}

DbResult<uint64_t> exec_vacuum(EngineState& state, Pager& pager, const stmt::Vacuum& s) {
    if (s.into) {
        auto n = pager.vacuum_into(*s.into, true);
        if (!n) return std::unexpected(n.error());
        return uint64_t{*n};
    }
    auto n = pager.checkpoint();
    if (!n) return std::unexpected(n.error());
    (void)state.vector_indexes->rebuild_tombstoned();
    // The snapshot rows are written in a transaction of their own; a failure only leaves
    // them out of date, and the next open rebuilds what does not match.
    (void)in_own_transaction(pager, [&] { return save_vector_snapshots(state, pager); });
    return uint64_t{*n};
}

}  // namespace pelmora::exec_detail
