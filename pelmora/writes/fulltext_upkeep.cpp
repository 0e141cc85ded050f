// Full-text index upkeep: one BM25 document per row, built from the stored rows on first
// use after open or reload, replaced on every write.
#include "pelmora/btree/btree.h"
#include "pelmora/writes/row_writes.h"
#include "pelmora/query/scans.h"
#include "pelmora/expressions/value_helpers.h"

namespace pelmora {

// Joins the row's text values in the order of columns, not of the table. Columns (title, n, body)
// holding "red fox", 7 and "runs" give "red fox runs": values that are not text add nothing.
std::string fulltext_document(const Row& row, const std::vector<std::string>& columns) {
    std::string doc;
    for (const auto& want : columns) {
        for (size_t i = 0; i < row.names().size() && i < row.values.size(); ++i) {
            if (!ascii_name_eq(row.names()[i], want)) continue;
            if (row.values[i].kind() == Value::Kind::Text) {
                if (!doc.empty()) doc += ' ';
                doc += row.values[i].as_text();
            }
            // Only the first column of that name is considered, whether or not it held text.
            break;
        }
    }
    return doc;
}

DbResult<void> build_fulltext_index(EngineState& state, Pager& pager, const TableDef& table) {
    if (!table.fts_config) return {};
    const std::string key = catalog_key(table.name);
    if (state.fulltext_indexes.contains(key)) return {};
    Bm25Index index;
    const std::vector<std::string> names = collect_column_names(table);
    if (auto r = btree_scan_all(pager, table.root_page, fulltext_index_row_cb(names, table.fts_config->columns, index));
        !r)
        return r;
    // The index is published only after a complete scan, so a failed build leaves no entry and the
    // next call starts again.
    state.fulltext_indexes.emplace(key, std::move(index));
    return {};
}

DbResult<void> fulltext_index_row(EngineState& state, Pager& pager, const TableDef& table, const Row& row,
                                  uint64_t row_id) {
    if (!table.fts_config) return {};
    if (auto r = build_fulltext_index(state, pager, table); !r) return r;
    auto it = state.fulltext_indexes.find(catalog_key(table.name));
    if (it == state.fulltext_indexes.end()) return {};
    // A build just above may already have read this row from the tree, and an update leaves its
    // old document behind; removing first keeps one document per row id.
    it->second.remove_document(row_id);
    it->second.index_document(row_id, fulltext_document(row, table.fts_config->columns));
    return {};
}

void fulltext_remove_row(EngineState& state, const TableDef& table, uint64_t row_id) {
    if (!table.fts_config) return;
    auto it = state.fulltext_indexes.find(catalog_key(table.name));
    // Without a built index there is nothing to remove, since a later build reads only the rows
    // then stored.
    if (it != state.fulltext_indexes.end()) it->second.remove_document(row_id);
}

}  // namespace pelmora
