// Catalog: the in-memory directory of tables, views, indexes and triggers, kept in step
// with its stored form, one JSON row per definition in the tree rooted at page 1.
//
// Keys of every map are the definition's name under the full Unicode lower-case mapping;
// the definition keeps its name as written. Table, index and trigger names are matched
// with that one folding everywhere (also an index's or trigger's `table` field); column
// names within a table match ASCII-case-insensitively.
//
// No lock of its own: callers hold write access to the pager, then the engine state, for
// every change; lookups need the engine-state lock in either mode. References handed out
// stay valid until the next change of the catalog.
//
// Row ids are never reused: load raises each table's next_row_id above the largest key of
// its tree. An unreadable catalog row fails the load with Corrupted naming its id.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "pelmora/catalog/catalog_storage.h"
#include "pelmora/catalog/schema_defs.h"
#include "pelmora/catalog/table_def.h"
#include "pelmora/error/db_error.h"

namespace pelmora {

// ANALYZE statistics of a table; built and read by query execution, kept in memory only.
struct TableStats {
    std::string table_name;
    // Column name to the number of distinct non-NULL values (by debug text) and of NULLs.
    std::unordered_map<std::string, uint64_t> distinct_counts;
    std::unordered_map<std::string, uint64_t> null_counts;
    uint64_t row_count = 0;
    uint64_t page_count = 1;  // at least 1
    uint64_t avg_row_bytes = 0;
    uint64_t analyzed_at = 0;  // Unix seconds

    // Statistics with empty column maps, stamped now: the average row size is 128 for no
    // rows, else pages * 4096 / rows (saturating, at least 16); pages at least 1.
    [[nodiscard]] static TableStats create(std::string table_name, uint64_t row_count, uint64_t page_count);
};

// The catalog key of a name: full Unicode lower case.
[[nodiscard]] std::string catalog_key(std::string_view name);
// Equal byte length and equal bytes after folding A-Z.
[[nodiscard]] bool ascii_name_eq(std::string_view a, std::string_view b);
// The columns of an engine table of keyed payloads: `id` (integer, primary key) and
// `payload` of the given kind.
[[nodiscard]] std::vector<ColumnDef> key_payload_columns(DataType::Kind payload);

class Catalog {
public:
    [[nodiscard]] static DbResult<Catalog> load(CatalogStorage& store);

    [[nodiscard]] DbResult<void> create_table(CatalogStorage& store, TableDef def);
    [[nodiscard]] DbResult<void> create_view(CatalogStorage& store, ViewDef def);
    [[nodiscard]] DbResult<void> create_index(CatalogStorage& store, IndexDef def);
    [[nodiscard]] DbResult<void> create_trigger(CatalogStorage& store, TriggerDef def);

    [[nodiscard]] DbResult<bool> drop_table(CatalogStorage& store, std::string_view name);
    [[nodiscard]] DbResult<bool> drop_view(CatalogStorage& store, std::string_view name);
    [[nodiscard]] DbResult<bool> drop_index(CatalogStorage& store, std::string_view name);
    [[nodiscard]] DbResult<bool> drop_trigger(CatalogStorage& store, std::string_view name);

    // Alterations. Renames also rewrite every stored definition that names the table or
    // column (indexes, triggers, views, CHECK and generated texts, foreign keys).
    [[nodiscard]] DbResult<void> rename_table(CatalogStorage& store, std::string_view old_name,
                                              std::string_view new_name);
    [[nodiscard]] DbResult<void> add_column(CatalogStorage& store, std::string_view table, ColumnDef column);
    // Refused while an index, constraint or key uses the column.
    [[nodiscard]] DbResult<void> drop_column(CatalogStorage& store, std::string_view table, std::string_view column);
    [[nodiscard]] DbResult<void> rename_column(CatalogStorage& store, std::string_view table,
                                               std::string_view old_name, std::string_view new_name);

    // Root page of an engine-owned table, created with `columns` on first use.
    [[nodiscard]] DbResult<uint32_t> ensure_system_table(CatalogStorage& store, std::string_view name,
                                                         std::vector<ColumnDef> columns);

    [[nodiscard]] bool has_table(std::string_view name) const;
    [[nodiscard]] bool has_view(std::string_view name) const;
    [[nodiscard]] bool has_index(std::string_view name) const;
    [[nodiscard]] bool has_trigger(std::string_view name) const;
    [[nodiscard]] const TableDef* get_table(std::string_view name) const;
    [[nodiscard]] TableDef* get_table_mut(std::string_view name);
    [[nodiscard]] const ViewDef* get_view(std::string_view name) const;
    [[nodiscard]] const IndexDef* get_index(std::string_view name) const;
    [[nodiscard]] const TableStats* get_table_stats(std::string_view name) const;
    void set_table_stats(std::string_view name, TableStats stats);

    [[nodiscard]] bool table_has_indexes(std::string_view table) const;
    [[nodiscard]] bool table_has_triggers(std::string_view table) const;
    [[nodiscard]] std::vector<const IndexDef*> indexes_on_table(std::string_view table) const;
    // Whether some table's foreign key (a column's REFERENCES or a table constraint) names
    // `table` as its parent; read per statement by the row writers, so nothing is copied.
    [[nodiscard]] bool table_referenced_by_foreign_key(std::string_view table) const;
    // Copies, sorted by name in byte order.
    [[nodiscard]] std::vector<TriggerDef> triggers_for(std::string_view table, TriggerTiming timing,
                                                       TriggerEvent event) const;
    [[nodiscard]] std::vector<TableDef> table_defs() const;
    [[nodiscard]] std::vector<IndexDef> index_defs() const;
    [[nodiscard]] std::vector<TriggerDef> trigger_defs() const;
    [[nodiscard]] std::vector<ViewDef> view_defs() const;

    [[nodiscard]] uint64_t next_catalog_id() const { return next_catalog_id_; }

private:
    template <typename Def>
    struct Entry {
        Def def;
        uint64_t catalog_id = 0;
    };

    [[nodiscard]] DbResult<uint64_t> insert_row(CatalogStorage& store, std::string_view json);
    [[nodiscard]] DbResult<void> rewrite_row(CatalogStorage& store, uint64_t catalog_id, std::string_view json);

    std::unordered_map<std::string, Entry<TableDef>> tables_;
    std::unordered_map<std::string, Entry<ViewDef>> views_;
    std::unordered_map<std::string, Entry<IndexDef>> indexes_;
    std::unordered_map<std::string, Entry<TriggerDef>> triggers_;
    std::unordered_map<std::string, TableStats> table_stats_;
    uint64_t next_catalog_id_ = 1;
};

// Checks the targets of CREATE INDEX against the table's columns: ColumnNotFound for a
// name the table lacks, SqlSyntax for a target that does not lex or is empty.
[[nodiscard]] DbResult<void> parse_index_expressions(const std::vector<std::string>& targets, const TableDef& table,
                                                     std::string_view table_name, std::string_view index_name);

}  // namespace pelmora
