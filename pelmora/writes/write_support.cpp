/*
 * Carries a row through a write: values are converted and checked, the record goes into the
 * table's b-tree, and the structures that mirror it are kept in step by row id. store_row writes
 * the record before its mirrors, while unstore_row clears the mirrors first and deletes the record
 * last. The vector index is reached under catalog_key of the table name in both directions, so the
 * two must agree on that key. A failing step returns its error at once, with the earlier steps
 * already applied.
 */
#include "pelmora/writes/write_support.h"

#include <fmt/format.h>

#include "pelmora/btree/btree.h"
#include "pelmora/btree/record_codec.h"
#include "pelmora/catalog/pager_catalog_storage.h"
#include "pelmora/catalog/time_travel.h"
#include "pelmora/writes/coercion.h"
#include "pelmora/query/name_matching.h"
#include "pelmora/query/select_items.h"
#include "pelmora/expressions/value_helpers.h"

namespace pelmora {

// The first column flagged primary_key wins; unique_key_exists falls back to "rowid" when there is
// none.
std::optional<size_t> row_id_key_column(const TableDef& table) {
    for (size_t i = 0; i < table.columns.size(); ++i)
        if (table.columns[i].primary_key) return i;
    return std::nullopt;
}

DbResult<std::optional<Row>> returning_row(EngineState& state, const Row& row,
                                           const std::optional<std::vector<std::string>>& returning) {
    // No RETURNING list is a success holding no row, which callers must tell apart from an error.
    if (!returning) return std::optional<Row>{};
    // The star is a shortcut only when it stands alone; a list such as "*", "id" goes through
    // project_row.
    if (returning->size() == 1 && (*returning)[0] == "*") return std::optional<Row>{row};
    auto out = project_row(*returning, row, state.functions.get());
    if (!out) return std::unexpected(out.error());
    return std::optional<Row>{std::move(*out)};
}

DbResult<void> vector_index_put(EngineState& state, const TableDef& table, const Row& row, uint64_t row_id,
                                bool remove_when_absent) {
    auto pos = exec_detail::vector_column(table);
    if (!pos) return {};
    const std::string key = catalog_key(table.name);
    // A row may hold fewer values than the table has columns; a missing value is treated like one
    // that is not a vector.
    const Value* v = *pos < row.values.size() ? &row.values[*pos] : nullptr;
    if (!v || v->kind() != Value::Kind::Vector) {
        if (remove_when_absent && state.vector_indexes->contains(key)) state.vector_indexes->remove(key, row_id);
        return {};
    }
    // The first vector stored sets the size the index is created with: a first vector of 3
    // elements creates it with 3.
    if (!state.vector_indexes->contains(key)) state.vector_indexes->create(key, v->as_vector().size());
    return state.vector_indexes->insert(key, row_id, v->as_vector());
}

namespace exec_detail {

DbResult<Value> coerce_column(std::string_view table, const ColumnDef& column, Value v) {
    auto c = coerce_to_column_type(column, std::move(v));
    if (!c) return std::unexpected(qualify_column_error(c.error(), column, table));
    return c;
}

DbResult<void> prepare_row_values(const EngineState& state, std::string_view table,
                                  const std::vector<ColumnDef>& columns, std::vector<Value>& values) {
    // Makes values[i] valid for every column below: 2 values for 3 columns gain a default third,
    // and surplus values are cut off.
    values.resize(columns.size());
    for (size_t i = 0; i < columns.size(); ++i) {
        if (columns[i].generated_expr || kept_by_column_type(columns[i], values[i])) continue;
        auto c = coerce_column(table, columns[i], std::move(values[i]));
        if (!c) return std::unexpected(c.error());
        values[i] = std::move(*c);
    }
    // Runs after the conversions, so generated columns are computed from converted values.
    if (auto r = compute_generated_columns(state, table, columns, values); !r) return r;
    // Tested last so that NOT NULL also covers the generated columns.
    for (size_t i = 0; i < columns.size(); ++i) {
        if (columns[i].not_null && values[i].is_null())
            return std::unexpected(
                DbError::constraint(fmt::format("NOT NULL constraint failed: {}.{}", table, columns[i].name)));
    }
    return {};
}

DbError unique_key_exists(std::string_view table, const TableDef& def, uint64_t row_id) {
    auto k = row_id_key_column(def);
    // The key is printed as signed, so a row_id of 2^64 - 1 reads as -1.
    return DbError::constraint(fmt::format("UNIQUE constraint failed: {}.{} (key {} already exists)", table,
                                           k ? def.columns[*k].name : std::string("rowid"),
                                           static_cast<int64_t>(row_id)));
}

// Only the first vector column is found, so vector_index_put indexes no later one.
std::optional<size_t> vector_column(const TableDef& table) {
    for (size_t i = 0; i < table.columns.size(); ++i)
        if (table.columns[i].data_type.kind == DataType::Kind::Vector) return i;
    return std::nullopt;
}

bool time_travel_applies(const EngineState& state, const TableDef& table) {
    return is_versioned(table, state.system_versioning);
}

ColumnNames table_column_names(const TableDef& table) { return make_column_names(collect_column_names(table)); }

DbResult<void> unstore_row(EngineState& state, Pager& pager, const TableDef& def, const std::optional<Row>& old_row,
                           uint64_t row_id, bool close_version) {
    // Secondary index entries are removed using the old values, so without old_row this step is
    // skipped; the steps below need only the row id.
    if (old_row) {
        if (auto r = index_remove_row(state, pager, def.name, *old_row, row_id); !r) return r;
    }
    const std::string key = catalog_key(def.name);
    if (state.vector_indexes->contains(key)) state.vector_indexes->remove(key, row_id);
    fulltext_remove_row(state, def, row_id);
    if (close_version) {
        PagerCatalogStorage store(pager);
        const uint64_t stamp = next_version_stamp(state.version_stamp);
        if (auto r = close_time_travel_version(state.catalog, store, def.name, row_id, stamp); !r) return r;
    }
    auto d = btree_delete(pager, def.root_page, row_id);
    if (!d) return std::unexpected(d.error());
    return {};
}

DbResult<void> store_row(EngineState& state, Pager& pager, const TableDef& def, const Row& row, uint64_t row_id,
                         bool remove_vector_when_absent) {
    Bytes record;
    record.reserve(256);
    // Encoded once: the same bytes go to the b-tree and to the time-travel version.
    if (auto r = encode_record_into(row.values, record); !r) return r;
    if (auto r = btree_insert(pager, def.root_page, row_id, record); !r) return r;
    if (time_travel_applies(state, def)) {
        PagerCatalogStorage store(pager);
        const uint64_t stamp = next_version_stamp(state.version_stamp);
        if (auto r = write_time_travel_record(state.catalog, store, def.name, row_id, record, stamp, kOpenVersion); !r)
            return r;
    }
    // When a row replaces one that had a vector, the flag must be true for the old entry to go if
    // the new value is not a vector.
    if (auto r = vector_index_put(state, def, row, row_id, remove_vector_when_absent); !r) return r;
    if (auto r = index_insert_row(state, pager, def.name, row, row_id); !r) return r;
    return fulltext_index_row(state, pager, def, row, row_id);
}

}  // namespace exec_detail
}  // namespace pelmora
