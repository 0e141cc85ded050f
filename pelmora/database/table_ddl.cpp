// CREATE TABLE, DROP TABLE and the four ALTER TABLE forms.
//
// Each runs inside the statement's transaction or savepoint; nothing here undoes a half
// done statement, the atomic wrapper does (pages rolled back, schema state reloaded).
#include <fmt/format.h>

#include "pelmora/btree/btree.h"
#include "pelmora/btree/page_cells.h"
#include "pelmora/catalog/pager_catalog_storage.h"
#include "pelmora/catalog/time_travel.h"
#include "pelmora/writes/coercion.h"
#include "pelmora/state/exec_internal.h"
#include "pelmora/query/scans.h"
#include "pelmora/expressions/value_helpers.h"

namespace pelmora::exec_detail {

// Every page of the tree (interior, leaf, overflow chains, the root too) goes back to the
// freelist.
DbResult<void> free_tree(Pager& pager, uint32_t page_no, int depth) {
    // Bounds the recursion: a damaged tree whose child pointers form a loop would otherwise
    // recurse without end. A page at exactly kMaxTreeDepth is still accepted, and the next level
    // fails.
    if (depth > kMaxTreeDepth) return std::unexpected(DbError::corrupted("B-tree too deep while dropping a table"));
    // The header and cells are read through a view of this image, so it has to stay alive until
    // the loops below are done.
    auto image = pager.get_page(page_no);
    if (!image) return std::unexpected(image.error());
    auto bytes = as_u8(std::span<const std::byte>(*image));
    auto header = read_page_header(bytes, page_no);
    if (!header) return std::unexpected(header.error());
    if (header->kind == static_cast<uint8_t>(PageType::TableInterior) ||
        header->kind == static_cast<uint8_t>(PageType::IndexInterior)) {
        for (size_t i = 0; i < header->cell_count; ++i) {
            auto cell = read_interior_cell(bytes, page_no, i);
            if (!cell) return std::unexpected(cell.error());
            if (auto r = free_tree(pager, cell->child_page, depth + 1); !r) return r;
        }
        // The last child of an interior page sits in the header and not in a cell. A page with 3
        // cells and a right child has 4 subtrees, and skipping this one would leak a whole
        // subtree.
        if (header->right_child) {
            if (auto r = free_tree(pager, *header->right_child, depth + 1); !r) return r;
        }
    } else {
        for (size_t i = 0; i < header->cell_count; ++i) {
            auto cell = read_leaf_cell(bytes, page_no, i);
            if (!cell) return std::unexpected(cell.error());
            // A payload that spills out of the leaf has its own chain of pages, reachable just
            // from this cell, so the chain is freed while the cell can still be read.
            if (cell->overflow_page) {
                if (auto r = free_overflow_chain(pager, *cell->overflow_page); !r) return r;
            }
        }
    }
    // The page itself goes last, after everything it points to, because its cells are where the
    // child and overflow page numbers come from.
    return pager.free_page(page_no);
}

namespace {

// Removes the stored old versions of a dropped table. A database without the version table has
// none, which counts as success.
DbResult<void> delete_time_travel_versions(const Catalog& catalog, Pager& pager, std::string_view table) {
    const TableDef* store_def = catalog.get_table(kTimeTravelTable);
    if (!store_def) return {};
    const std::string key = catalog_key(table);
    // Ids are gathered first and deleted after the scan, since deleting during the walk would
    // change the pages being walked.
    std::vector<uint64_t> doomed;
    auto scan = btree_scan_all(pager, store_def->root_page, [&](uint64_t id, std::span<const uint8_t> payload) {
        // Rows are the record's JSON text; one that does not read is left alone.
        auto rec = deserialize_temporal_record(
            std::string_view(reinterpret_cast<const char*>(payload.data()), payload.size()));
        if (rec && catalog_key(rec->table_name) == key) doomed.push_back(id);
        return DbResult<bool>(true);
    });
    if (!scan) return scan;
    for (uint64_t id : doomed) {
        if (auto r = btree_delete(pager, store_def->root_page, id); !r) return std::unexpected(r.error());
    }
    return {};
}

}  // namespace

// Returns 1 when the table was made and 0 when IF NOT EXISTS found it already there. The column
// and constraint lists are moved out of the statement, so it can't be run a second time.
DbResult<uint64_t> exec_create_table(EngineState& state, Pager& pager, stmt::CreateTable& s) {
    if (state.catalog.has_table(s.name)) {
        if (s.if_not_exists) return uint64_t{0};
        return std::unexpected(DbError::table_exists(s.name));
    }
    auto root = pager.allocate_page();
    if (!root) return std::unexpected(root.error());
    // The root starts as an empty leaf. It is written before the catalog entry that names it, so
    // the entry never points at a page without a valid header.
    std::vector<std::byte> page(pager.page_size(), std::byte{0});
    init_leaf_page(as_u8(std::span<std::byte>(page)), *root);
    if (auto r = pager.write_page(*root, page); !r) return std::unexpected(r.error());

    TableDef def;
    def.name = s.name;
    def.columns = std::move(s.columns);
    def.root_page = *root;
    def.next_row_id = 1;
    // Versioning is on when either the statement or the engine-wide setting asks for it.
    def.system_versioning = s.system_versioning || state.system_versioning;
    def.foreign_keys = std::move(s.foreign_keys);
    def.check_constraints = std::move(s.check_constraints);
    def.unique_constraints = std::move(s.unique_constraints);
    def.primary_key_columns = std::move(s.primary_key_columns);
    def.fts_config = s.fts_config;

    // The key is taken here because def is moved into the catalog at the end.
    const std::string key = catalog_key(def.name);
    for (const ColumnDef& c : def.columns) {
        if (c.data_type.kind == DataType::Kind::Vector) {
            // The index is kept per table, not per column, so just the first vector column sets
            // its dimensions. With columns of 3 and then 8 dimensions, the index is made for 3 and
            // the loop stops.
            state.vector_indexes->create(key, c.data_type.dims);
            break;
        }
    }
    if (def.fts_config) state.fulltext_indexes.insert_or_assign(key, Bm25Index());

    PagerCatalogStorage store(pager);
    if (auto r = state.catalog.create_table(store, std::move(def)); !r) return std::unexpected(r.error());
    return uint64_t{1};
}

// Checks come first, then indexes, triggers, the catalog entry, the pages, the old versions and
// last the in-memory indexes. Returns 1 when dropped and 0 when IF EXISTS found nothing.
DbResult<uint64_t> exec_drop_table(EngineState& state, Pager& pager, const stmt::DropTable& s) {
    const TableDef* found = state.catalog.get_table(s.table);
    if (!found) {
        if (s.if_exists) return uint64_t{0};
        return std::unexpected(DbError::table_not_found(s.table));
    }
    // A copy, because found points into the catalog and the entry it points to is removed below,
    // while the name and root page are still needed.
    const TableDef table = *found;
    const std::string key = catalog_key(table.name);

    // With foreign keys enforced, the rows of other tables that refer to this one are scanned
    // before anything is changed, so a refused drop leaves the table as it was. A table's
    // references to itself don't block its own drop.
    if (state.foreign_keys) {
        for (const TableDef& child : state.catalog.table_defs()) {
            if (catalog_key(child.name) == key) continue;
            for (const TableForeignKey& fk : collect_table_foreign_keys(child)) {
                if (catalog_key(fk.ref_table) != key) continue;
                auto scan = btree_scan_all(pager, child.root_page, drop_table_fk_check_cb(table.name, child, fk));
                if (!scan) return std::unexpected(scan.error());
            }
        }
    }

    PagerCatalogStorage store(pager);
    std::vector<std::pair<std::string, uint32_t>> indexes;
    // Names and root pages are copied out first, since drop_index removes the entries these
    // pointers lead to.
    for (const IndexDef* idx : state.catalog.indexes_on_table(table.name)) indexes.emplace_back(idx->name, idx->root_page);
    for (const auto& [name, root] : indexes) {
        if (auto r = state.catalog.drop_index(store, name); !r) return std::unexpected(r.error());
        // The index's pages go back to the freelist with the table's.
        if (root != 0) {
            if (auto r = free_tree(pager, root); !r) return std::unexpected(r.error());
        }
    }
    for (const TriggerDef& trig : state.catalog.trigger_defs()) {
        if (catalog_key(trig.table) != key) continue;
        if (auto r = state.catalog.drop_trigger(store, trig.name); !r) return std::unexpected(r.error());
    }
    if (auto r = state.catalog.drop_table(store, table.name); !r) return std::unexpected(r.error());
    if (auto r = free_tree(pager, table.root_page, 0); !r) return std::unexpected(r.error());
    if (auto r = delete_time_travel_versions(state.catalog, pager, table.name); !r) return std::unexpected(r.error());

    state.vector_indexes->erase(key);
    state.fulltext_indexes.erase(key);
    return uint64_t{1};
}

// Adds the column to the catalog, then rewrites existing rows when the column has a default or is
// generated.
DbResult<uint64_t> exec_add_column(EngineState& state, Pager& pager, stmt::AlterTableAddColumn& s) {
    // Both facts are read before s.column is moved into the catalog. The default is evaluated
    // once, so all rewritten rows get the same value.
    const std::optional<Value> fill =
        s.column.default_value ? std::optional<Value>(eval_default_value(*s.column.default_value)) : std::nullopt;
    const bool generated = s.column.generated_expr.has_value();
    PagerCatalogStorage store(pager);
    if (auto r = state.catalog.add_column(store, s.table, std::move(s.column)); !r) return std::unexpected(r.error());
    // With neither a default nor an expression there is nothing to store, and existing rows keep
    // their shorter records.
    if (!fill && !generated) return uint64_t{1};

    const TableDef* table = state.catalog.get_table(s.table);
    if (!table) return uint64_t{1};
    // This count already includes the new column.
    const size_t count = table->columns.size();
    // The cells are collected up front because the loop writes back into the same tree.
    auto cells = btree_collect_all(pager, table->root_page);
    if (!cells) return std::unexpected(cells.error());
    std::vector<Value> values;
    for (const LeafCell& cell : *cells) {
        if (auto r = decode_record(cell.payload, {}, values); !r) return std::unexpected(r.error());
        // A record that already has a value for each column is left alone. With count = 4, a
        // record of 3 values just gets the fill as its fourth; one of 2 values is first padded to
        // 3, so the fill still lands in the last place.
        if (values.size() >= count) continue;
        values.resize(count - 1);
        values.push_back(fill ? *fill : Value::null());
        // The expression may read other columns, so it is computed once the row has its full
        // length; until then the new place holds null or the default.
        if (generated) {
            if (auto r = compute_generated_columns(state, table->name, table->columns, values); !r)
                return std::unexpected(r.error());
        }
        auto bytes = encode_record(values);
        if (!bytes) return std::unexpected(bytes.error());
        // Written under the row's own id, so row ids stay the same.
        if (auto r = btree_insert(pager, table->root_page, cell.row_id, *bytes); !r) return std::unexpected(r.error());
    }
    return uint64_t{1};
}

// The catalog is renamed first and may refuse; just after that do the in-memory indexes move to
// the new key.
DbResult<uint64_t> exec_rename_table(EngineState& state, Pager& pager, const stmt::AlterTableRenameTable& s) {
    PagerCatalogStorage store(pager);
    if (auto r = state.catalog.rename_table(store, s.table, s.new_name); !r) return std::unexpected(r.error());
    const std::string from = catalog_key(s.table);
    std::string to = catalog_key(s.new_name);
    state.vector_indexes->rename(from, to);
    // Two names can give the same key, and then the full-text index is already in its place.
    if (from != to) {
        if (auto node = state.fulltext_indexes.extract(from)) {
            // The map node is taken out and its index moved, not copied. Whatever was under the
            // new key is replaced.
            node.key() = std::move(to);
            state.fulltext_indexes.insert_or_assign(node.key(), std::move(node.mapped()));
        }
    }
    return uint64_t{1};
}

// The catalog does all the work here; no table row or in-memory index is touched by this function.
DbResult<uint64_t> exec_rename_column(EngineState& state, Pager& pager, const stmt::AlterTableRenameColumn& s) {
    PagerCatalogStorage store(pager);
    if (auto r = state.catalog.rename_column(store, s.table, s.old_name, s.new_name); !r)
        return std::unexpected(r.error());
    return uint64_t{1};
}

// As with the column rename, the work is left to the catalog, and its error is passed on
// unchanged.
DbResult<uint64_t> exec_drop_column(EngineState& state, Pager& pager, const stmt::AlterTableDropColumn& s) {
    PagerCatalogStorage store(pager);
    if (auto r = state.catalog.drop_column(store, s.table, s.column); !r) return std::unexpected(r.error());
    return uint64_t{1};
}

}  // namespace pelmora::exec_detail
