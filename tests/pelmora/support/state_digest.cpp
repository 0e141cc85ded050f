/*
 * Turns database contents into text that tests can compare. dump_table gives the decoded rows of
 * one table, while state_digest covers the header, flags, catalog, stored cells and graph, so that
 * two equal digests mean none of these changed. Both do their reading inside with_locked_state,
 * and the digest reloads the catalog through the pager to set it against the one in memory.
 */
#include "tests/pelmora/support/state_digest.h"

#include <algorithm>
#include <vector>

#include <fmt/format.h>

#include "apps/pelmora_sql/sql_session.h"
#include "pelmora/btree/btree.h"
#include "pelmora/btree/record_codec.h"
#include "pelmora/catalog/pager_catalog_storage.h"

namespace pelmora_sql {

using namespace pelmora;

DbResult<std::vector<std::string>> dump_table(Database& db, std::string_view table) {
    // The return type is spelled out because the lambda returns both errors and plain vectors,
    // from which no single type could be deduced.
    return db.with_locked_state([&](EngineState& state, Pager& pager) -> DbResult<std::vector<std::string>> {
        const TableDef* t = state.catalog.get_table(table);
        // An unknown table is an error, so it can't be mistaken for an empty one.
        if (!t) return std::unexpected(DbError::table_not_found(std::string(table)));
        std::vector<std::string> names;
        for (const auto& c : t->columns) names.push_back(c.name);
        // One shared name list serves each decoded row, which saves a copy per row.
        auto cols = std::make_shared<const std::vector<std::string>>(names);
        std::vector<std::string> lines;
        // With neither bound set the scan covers the whole tree, and the callback returns true on
        // both paths to keep it going.
        auto scan = btree_scan_signed_range(pager, t->root_page, std::nullopt, std::nullopt, false,
                                            [&](uint64_t, std::span<const uint8_t> payload) -> DbResult<bool> {
                                                auto row = decode_row(payload, cols);
                                                if (!row) {
                                                    // System tables keep JSON texts, not records.
                                                    lines.emplace_back(reinterpret_cast<const char*>(payload.data()),
                                                                       payload.size());
                                                    return true;
                                                }
                                                std::string line;
                                                for (size_t i = 0; i < row->values.size(); ++i) {
                                                    if (i) line += '\t';
                                                    line += display(row->values[i]);
                                                }
                                                lines.push_back(std::move(line));
                                                return true;
                                            });
        // A scan that fails part way discards the lines gathered so far, so callers never see a
        // partial dump.
        if (!scan) return std::unexpected(scan.error());
        return lines;
    });
}

namespace {

// `row_ids`: false leaves next_row_id out, since a load raises it above the stored keys
// while the running catalog may still hold the older number.
std::string catalog_digest(const Catalog& c, bool row_ids) {
    std::vector<std::string> parts;
    // The loop takes each definition by value, so clearing next_row_id below leaves the catalog
    // itself untouched.
    for (auto t : c.table_defs()) {
        if (!row_ids) t.next_row_id = 0;
        parts.push_back("table " + serialize_table_def(t));
    }
    for (const auto& i : c.index_defs())
        parts.push_back(fmt::format("index {} {} root {}", i.name, i.table, i.root_page));
    for (const auto& t : c.trigger_defs()) parts.push_back("trigger " + t.name + " " + t.table);
    for (const auto& v : c.view_defs()) parts.push_back("view " + v.name);
    // Sorting makes the text independent of the order in which the catalog lists its definitions.
    std::sort(parts.begin(), parts.end());
    std::string out;
    for (auto& p : parts) out += p + "\n";
    return out;
}

}  // namespace

std::string state_digest(Database& db) {
    return db.with_locked_state([&](EngineState& state, Pager& pager) {
        std::string out;
        const DbHeader& h = pager.header();
        out += fmt::format("pages {} free {} head {} schema {} vroot {} txn {} sp {}\n", h.page_count,
                           h.free_page_count, h.freelist_head, h.schema_counter, h.vector_snapshot_root,
                           pager.in_transaction(), pager.savepoint_count());
        out += fmt::format("flags fk {} sv {}\n", state.foreign_keys, state.system_versioning);
        PagerCatalogStorage store(pager);
        auto fresh = Catalog::load(store);
        // This replaces the digest: the header and flag lines already collected are not returned.
        if (!fresh) return "catalog does not load: " + fresh.error().message();
        // The digest keeps next_row_id as stored. The comparison below leaves it out on both
        // sides, so a counter that differs only in memory is not reported as a mismatch.
        const std::string on_file = catalog_digest(*fresh, true);
        if (catalog_digest(*fresh, false) != catalog_digest(state.catalog, false))
            out += "in-memory catalog differs from the file\n";
        out += on_file;
        std::vector<uint32_t> roots{1};
        for (const auto& t : fresh->table_defs()) roots.push_back(t.root_page);
        // Index trees hold the buckets: a failed write must leave every posting as it was.
        for (const auto& i : fresh->index_defs()) roots.push_back(i.root_page);
        for (uint32_t root : roots) {
            auto cells = btree_collect_all(pager, root);
            // An unreadable tree becomes a line of its own and the loop moves on, so the remaining
            // trees still count in the comparison.
            if (!cells) {
                out += fmt::format("tree {} unreadable: {}\n", root, cells.error().message());
                continue;
            }
            out += fmt::format("tree {} rows {}\n", root, cells->size());
            for (const auto& c : *cells) {
                out += fmt::format("{}:", c.row_id);
                // The payload is added by length because it is raw bytes and may contain zeros,
                // where a C string would stop.
                out.append(reinterpret_cast<const char*>(c.payload.data()), c.payload.size());
                out += '\n';
            }
        }
        std::vector<std::string> graph;
        for (const Node* n : state.graph.all_nodes()) graph.push_back(fmt::format("node {} {} {}", n->id, n->label, n->properties));
        for (const EdgeRef& e : state.graph.all_edges())
            graph.push_back(fmt::format("edge {} {}->{} {} {}", e.id(), e.from_id(), e.to_id(), e.label(), e.properties()));
        // The order is by text, so "node 10" comes before "node 2"; it only has to be the same
        // each time.
        std::sort(graph.begin(), graph.end());
        for (auto& g : graph) out += g + "\n";
        // The counter is part of the state: an edge added and then removed leaves no edge line,
        // but an advanced counter still shows here.
        out += fmt::format("next edge {}\n", state.graph.next_edge_id());
        return out;
    });
}

}  // namespace pelmora_sql
