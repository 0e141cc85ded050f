// Small helpers of planning and running statements: name matching over select items,
// column lists and tables; index choice for equality-constrained columns; a table
// definition for in-memory result rows; the guarded write of a named column and the wording
// of column errors. Pure functions of their arguments.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pelmora/catalog/table_def.h"

namespace pelmora {

// A transient definition for joining or correlating against result rows like a table:
// one Text column per result name (the part after its last '.'), nothing else set.
[[nodiscard]] TableDef cte_table_def(std::string_view name, const std::vector<std::string>& result_columns);

}  // namespace pelmora
