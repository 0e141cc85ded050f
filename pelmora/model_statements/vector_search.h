// The vector search statement: the rows of one table nearest to a query vector under
// cosine distance, nearest first, projected like a select list and filtered by an
// optional WHERE. No distance column is added.
//
// Strategies: the table's entry in the engine state's vector-index map answers when the
// search is on the table's first VECTOR column (a WHERE that is one indexed equality
// gives the allowed ids from one index bucket, any other WHERE from a scan); otherwise the
// table is scanned and the k best rows are kept in a bounded buffer (ties: the smaller
// row id first). Runs inside query under the statement's exclusive hold.
#pragma once

#include <optional>
#include <vector>

#include "pelmora/error/db_error.h"
#include "pelmora/state/engine_state.h"
#include "pelmora/state/row.h"
#include "pelmora/pager/pager.h"
#include "pelmora/sql/statement.h"

namespace pelmora {

[[nodiscard]] DbResult<std::vector<Row>> run_vector_search(EngineState& state, Pager& pager,
                                                           const stmt::VectorSearch& search);

// Which strategy a search takes, and over which column; shared with EXPLAIN.
struct VectorSearchPlan {
    size_t column = 0;   // position of the searched VECTOR column
    bool index = false;  // the vector-index map answers
};
// None when the table has no VECTOR column.
[[nodiscard]] std::optional<VectorSearchPlan> plan_vector_search(const EngineState& state, const TableDef& table,
                                                                 std::string_view vector_col);

}  // namespace pelmora
