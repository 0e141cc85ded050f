// Column type coercion and generated columns: every value written into a column is first
// converted to the column's declared type, and every GENERATED column is computed from
// the row before the row is stored.
#pragma once

#include <string_view>
#include <vector>

#include "pelmora/error/db_error.h"
#include "pelmora/state/engine_state.h"
#include "pelmora/sql/statement.h"

namespace pelmora {

// NULL stays NULL. INTEGER takes Integers, whole Reals in [-2^63, 2^63) and decimal texts
// with one optional sign; REAL takes numbers and whole float texts; TEXT numbers and
// texts; BLOB blobs; VECTOR(n) vectors of n components and "[a, b, ...]" texts. Anything
// else is a Constraint error (or VectorDimensionMismatch) naming the value.
[[nodiscard]] DbResult<Value> coerce_to_column_type(const ColumnDef& column, Value value);
// Whether coerce_to_column_type gives `value` back as it is (NULL, or already the column's
// kind, vectors aside).
[[nodiscard]] bool kept_by_column_type(const ColumnDef& column, const Value& value);
// The same answer for any value of that kind.
[[nodiscard]] bool kept_by_column_type(const ColumnDef& column, Value::Kind kind);

// Fills the generated columns of `values` (the row in column order) in column order, each
// seeing the ones before it. A conversion's Constraint becomes "{table}.{column}: {text}".
[[nodiscard]] DbResult<void> compute_generated_columns(const EngineState& state, std::string_view table,
                                                       const std::vector<ColumnDef>& columns,
                                                       std::vector<Value>& values);

}  // namespace pelmora
