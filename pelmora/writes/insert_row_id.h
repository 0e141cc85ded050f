// The row id a one-row INSERT will give its row, as the change events report it.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "pelmora/state/engine_state.h"

namespace pelmora {

// INSERT of one row (also the multi-row form with exactly one row): table_insert_row_id;
// any other statement: none.
[[nodiscard]] std::optional<uint64_t> statement_insert_row_id(const EngineState& state, const Statement& st);
// None for a missing table. The first PRIMARY KEY column's value when it is an Integer
// (found through the column list when it names the key column, else at the key's table
// position); otherwise the table's next row id.
[[nodiscard]] std::optional<uint64_t> table_insert_row_id(const EngineState& state, std::string_view table,
                                                          const std::optional<std::vector<std::string>>& columns,
                                                          const std::vector<Value>& values);

}  // namespace pelmora
