// Numeric literals meet stored numbers on the stored value's terms: `price = 10` finds a
// stored 10.0 and `qty = 3.0` a stored 3, but only when the conversion is exact.
#pragma once

#include "pelmora/catalog/table_def.h"
#include "pelmora/expressions/condition_tree.h"
#include "pelmora/sql/value.h"

namespace pelmora {

// `literal` converted to the kind of `stored` when both are numbers and the conversion
// is exact; otherwise the literal unchanged.
[[nodiscard]] Value literal_for_stored(const Value& stored, const Value& literal);
// The same for a column's declared type (INTEGER or REAL).
[[nodiscard]] Value literal_for_column(const ColumnDef& column, const Value& literal);
// Rewrites the literals of comparisons and IN lists over the table's INTEGER and REAL
// columns (column texts naming a column of the table, optionally qualified by it).
void convert_condition_literals(ConditionTree& c, const TableDef& table);

}  // namespace pelmora

namespace pelmora {
// The same over a parsed WHERE, so access paths read the converted literals.
void convert_where_literals(WhereExpr& w, const TableDef& table);
}  // namespace pelmora
