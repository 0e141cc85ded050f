// Value order, value keys, column defaults and the column-name helpers over table and index
// definitions that the statement executors share.
#pragma once

#include <compare>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pelmora/catalog/schema_defs.h"
#include "pelmora/catalog/table_def.h"
#include "pelmora/sql/statement.h"
#include "pelmora/sql/value.h"

namespace pelmora {

// The value order of ranges, IN lists and ORDER BY: NULL first; Integer and Real
// numerically (an Integer against a Real exactly, reals by the IEEE total order, an Integer
// counting as +0.0 against the zeros); Text and Blob bytewise; Vector by length; values of
// unrelated kinds Equal.
[[nodiscard]] std::strong_ordering value_compare(const Value& a, const Value& b);

// Kind families for sorting: Null 0, numbers 1, Text 2, Blob 3, Vector 4.
[[nodiscard]] int value_family(const Value& v);
// True when both are numbers or both are of one kind (value_compare then decides truly).
[[nodiscard]] bool values_related(const Value& a, const Value& b);
// A total order for sorting: families first (Null < numbers < Text < Blob < Vector), then
// value_compare within a family.
[[nodiscard]] std::strong_ordering value_sort_compare(const Value& a, const Value& b);

// Hash-key equality: same variant and the same bits (0.0 and -0.0 differ, NaN equals a NaN
// of the same pattern).
[[nodiscard]] bool value_key_eq(const Value& a, const Value& b);

// Number of an Integer and a Real compared exactly (no rounding of the integer).
[[nodiscard]] std::strong_ordering compare_int_real(int64_t i, double d);

[[nodiscard]] DefaultValue default_from_literal(const Value& literal);
[[nodiscard]] Value eval_default_value(const DefaultValue& def);

// Column-name helpers over definitions.
[[nodiscard]] std::optional<size_t> find_table_column(const TableDef& table, std::string_view name);
[[nodiscard]] std::vector<std::string> collect_column_names(const TableDef& table);
[[nodiscard]] std::vector<std::string> take_column_names(const TableDef& table, size_t n);
[[nodiscard]] std::vector<std::optional<size_t>> column_positions(const TableDef& table,
                                                                  const std::vector<std::string>& names);
[[nodiscard]] std::vector<std::string> qualified_column_names(std::string_view table,
                                                              const std::vector<std::string>& names);
[[nodiscard]] std::vector<ColumnDef> column_defs_from_names(const std::vector<std::string>& names);
[[nodiscard]] std::vector<std::string> index_column_names(const IndexDef& index);
// The first column marked PRIMARY KEY, or none.
[[nodiscard]] const ColumnDef* first_primary_key_column(const TableDef& table);
[[nodiscard]] std::vector<std::string> table_primary_key_columns(const TableDef& table,
                                                                 const std::vector<std::string>& given);
[[nodiscard]] std::vector<TableForeignKey> collect_table_foreign_keys(const TableDef& table);
void add_unique_name(std::vector<std::string>& names, std::string_view name);

// The (name, text) pairs whose name is none of the SELECT's source tables (FROM, JOIN and
// the further joins), in order.
[[nodiscard]] std::vector<std::pair<std::string, std::string>> non_source_bindings(
    const std::vector<std::pair<std::string, std::string>>& pairs, const stmt::Select& select);

}  // namespace pelmora
