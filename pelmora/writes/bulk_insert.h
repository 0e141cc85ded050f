// Row insertion in volume: one parameter row of a cached insert plan (bulk_insert_rows)
// or a batch of imported rows (insert_imported_rows).
//
// A table with nothing a row write must keep in step (no trigger, index, CHECK, UNIQUE,
// foreign key, generated column, time travel or full text, and at most an INTEGER row-id
// key) takes the direct path: convert, choose the row id, encode, write the B-tree. Any
// other table hands each row to execute_insert. Both store the same rows for the same
// input; every check of the direct path runs before its write.
//
// Each call is one unit: its own transaction, or the statement savepoint inside an open
// one, so a failed call leaves no row of it behind, even when the B-tree write itself
// failed half-way. Runs under the caller's exclusive pager and engine-state locks.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "pelmora/writes/row_writes.h"

namespace pelmora {

// Whether the table may skip execute_insert. `imported`: the batch path, which keeps the
// vector index itself and so accepts VECTOR columns.
[[nodiscard]] bool direct_insert_eligible(const EngineState& state, const TableDef& table, bool imported);

// One row; (1, no rows) from the direct path, execute_insert's result otherwise.
// `encode_buffer`: where the record is built, the engine state's own when none.
[[nodiscard]] DbResult<WriteResult> bulk_insert_rows(EngineState& state, Pager& pager, std::string_view table,
                                                     const std::optional<std::vector<std::string>>& columns,
                                                     std::span<const Value> values, Bytes* encode_buffer = nullptr);

// A batch (COPY FROM hands at most 2048 rows a call): all rows or none. An empty batch
// returns 0 and begins nothing.
[[nodiscard]] DbResult<uint64_t> insert_imported_rows(EngineState& state, Pager& pager, std::string_view table,
                                                      const std::optional<std::vector<std::string>>& columns,
                                                      const std::vector<std::vector<Value>>& rows);

}  // namespace pelmora
