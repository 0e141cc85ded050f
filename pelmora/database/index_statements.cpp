// CREATE and DROP of indexes, views and triggers.
#include <fmt/format.h>

#include "pelmora/btree/btree.h"
#include "pelmora/btree/index_bucket.h"
#include "pelmora/btree/page_cells.h"
#include "pelmora/btree/record_codec.h"
#include "pelmora/catalog/pager_catalog_storage.h"
#include "pelmora/state/exec_internal.h"
#include "pelmora/writes/index_build.h"
#include "pelmora/writes/row_writes.h"
#include "pelmora/writes/write_support.h"

namespace pelmora::exec_detail {

// Returns 1 when the index was created and 0 when IF NOT EXISTS found one of that name. The
// catalog entry is written last, so the index is registered only after its tree has been filled.
DbResult<uint64_t> exec_create_index(EngineState& state, Pager& pager, const stmt::CreateIndex& s) {
    if (state.catalog.has_index(s.name)) {
        if (s.if_not_exists) return uint64_t{0};
        return std::unexpected(DbError::table_exists_sentence(fmt::format("Index '{}' already exists", s.name)));
    }
    const TableDef* found = state.catalog.get_table(s.table);
    if (!found) return std::unexpected(DbError::table_not_found(s.table));
    // Copied because get_table gives a pointer to the catalog's own entry, while the steps below
    // are handed the mutable state and finally change the catalog.
    const TableDef table = *found;
    // A statement may carry a column list or just the single column; from here on both are handled
    // as a list of terms.
    std::vector<std::string> terms = s.columns.empty() ? std::vector<std::string>{s.column} : s.columns;
    // Runs before any page is allocated, so a term that does not parse leaves the pager untouched.
    if (auto r = parse_index_expressions(terms, table, s.table, s.name); !r) return std::unexpected(r.error());

    auto root = pager.allocate_page();
    if (!root) return std::unexpected(root.error());
    // The root has to be an initialised empty leaf on its page before build_index_tree starts
    // working on the tree.
    std::vector<std::byte> page(pager.page_size(), std::byte{0});
    init_leaf_page(as_u8(std::span<std::byte>(page)), *root);
    if (auto r = pager.write_page(*root, page); !r) return std::unexpected(r.error());

    IndexDef def;
    def.name = s.name;
    def.table = s.table;
    // Repeats the first term beside the full list: terms (a, b) give column "a" and columns (a,
    // b).
    def.column = terms.empty() ? std::string() : terms[0];
    def.columns = terms;
    def.root_page = *root;
    def.unique = s.unique;
    def.predicate_sql = s.predicate_sql;

    if (auto r = build_index_tree(state, pager, table, def, terms); !r) return std::unexpected(r.error());
    PagerCatalogStorage store(pager);
    // def is moved away here, so this has to stay after the build, which still reads it.
    if (auto r = state.catalog.create_index(store, std::move(def)); !r) return std::unexpected(r.error());
    return uint64_t{1};
}

DbResult<uint64_t> exec_drop_index(EngineState& state, Pager& pager, const stmt::DropIndex& s) {
    const IndexDef* index = state.catalog.get_index(s.name);
    if (!index) {
        if (s.if_exists) return uint64_t{0};
        return std::unexpected(DbError::table_not_found_sentence(fmt::format("Index '{}' not found", s.name)));
    }
    // The root number is copied first because index points into the catalog and must not be used
    // once drop_index has removed the entry.
    const uint32_t root = index->root_page;
    PagerCatalogStorage store(pager);
    if (auto r = state.catalog.drop_index(store, s.name); !r) return std::unexpected(r.error());
    // The whole tree goes back to the freelist, not only its root.
    if (root != 0) {
        if (auto r = free_tree(pager, root); !r) return std::unexpected(r.error());
    }
    return uint64_t{1};
}

// IF NOT EXISTS covers only a clash with another view. A table of the same name is an error either
// way. The query is stored as text and is not parsed here.
DbResult<uint64_t> exec_create_view(EngineState& state, Pager& pager, const stmt::CreateView& s) {
    if (state.catalog.has_view(s.name)) {
        if (s.if_not_exists) return uint64_t{0};
        return std::unexpected(DbError::table_exists_sentence(fmt::format("View '{}' already exists", s.name)));
    }
    if (state.catalog.has_table(s.name))
        return std::unexpected(
            DbError::table_exists_sentence(fmt::format("Table with name '{}' already exists", s.name)));
    PagerCatalogStorage store(pager);
    if (auto r = state.catalog.create_view(store, ViewDef{s.name, s.query_sql}); !r) return std::unexpected(r.error());
    return uint64_t{1};
}

// drop_view has three outcomes: an error is passed on, true means a view was removed, and false
// means there was none, which is 0 under IF EXISTS and an error otherwise.
DbResult<uint64_t> exec_drop_view(EngineState& state, Pager& pager, const stmt::DropView& s) {
    PagerCatalogStorage store(pager);
    auto removed = state.catalog.drop_view(store, s.name);
    if (!removed) return std::unexpected(removed.error());
    if (*removed) return uint64_t{1};
    if (s.if_exists) return uint64_t{0};
    return std::unexpected(DbError::table_not_found_sentence(fmt::format("View '{}' not found", s.name)));
}

DbResult<uint64_t> exec_create_trigger(EngineState& state, Pager& pager, const stmt::CreateTrigger& s) {
    // Comes before the table lookup, so an existing trigger answers 0 even if the named table is
    // missing.
    if (s.if_not_exists && state.catalog.has_trigger(s.name)) return uint64_t{0};
    const TableDef* table = state.catalog.get_table(s.table);
    if (!table) return std::unexpected(DbError::table_not_found(s.table));
    TriggerDef def{s.name, s.table, s.timing, s.event, s.when_sql, s.body_sql};
    // The definition is checked against its table before anything is stored; def is then moved
    // into the catalog.
    if (auto r = check_trigger_definition(*table, def); !r) return std::unexpected(r.error());
    PagerCatalogStorage store(pager);
    if (auto r = state.catalog.create_trigger(store, std::move(def)); !r) return std::unexpected(r.error());
    return uint64_t{1};
}

// Follows the same three outcomes as exec_drop_view: error, removed, or not found, with IF EXISTS
// turning the last into 0.
DbResult<uint64_t> exec_drop_trigger(EngineState& state, Pager& pager, const stmt::DropTrigger& s) {
    PagerCatalogStorage store(pager);
    auto removed = state.catalog.drop_trigger(store, s.name);
    if (!removed) return std::unexpected(removed.error());
    if (*removed) return uint64_t{1};
    if (s.if_exists) return uint64_t{0};
    return std::unexpected(DbError::table_not_found_sentence(fmt::format("Trigger '{}' not found", s.name)));
}

}  // namespace pelmora::exec_detail
