// Steps every row writer shares: preparing a row version (conversion, generated columns,
// NOT NULL), storing and unstoring it with its time-travel, vector, secondary and
// full-text upkeep, and RETURNING.
#pragma once

#include <optional>
#include <string_view>
#include <vector>

#include "pelmora/writes/row_writes.h"

namespace pelmora::exec_detail {

// Converts each non-generated column, computes the generated ones and tests NOT NULL.
// `table` is the name as written.
[[nodiscard]] DbResult<void> prepare_row_values(const EngineState& state, std::string_view table,
                                                const std::vector<ColumnDef>& columns, std::vector<Value>& values);
[[nodiscard]] DbResult<Value> coerce_column(std::string_view table, const ColumnDef& column, Value v);
[[nodiscard]] DbError unique_key_exists(std::string_view table, const TableDef& def, uint64_t row_id);
[[nodiscard]] std::optional<size_t> vector_column(const TableDef& table);
[[nodiscard]] bool time_travel_applies(const EngineState& state, const TableDef& table);
[[nodiscard]] ColumnNames table_column_names(const TableDef& table);

// Takes a stored row out of everything that mirrors it, then deletes its record.
// `close_version`: end its open time-travel version.
[[nodiscard]] DbResult<void> unstore_row(EngineState& state, Pager& pager, const TableDef& def,
                                         const std::optional<Row>& old_row, uint64_t row_id, bool close_version);
// Writes the record and its time-travel version, vector, secondary and full-text upkeep.
[[nodiscard]] DbResult<void> store_row(EngineState& state, Pager& pager, const TableDef& def, const Row& row,
                                       uint64_t row_id, bool remove_vector_when_absent);

}  // namespace pelmora::exec_detail
