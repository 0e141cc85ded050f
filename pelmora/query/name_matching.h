// Small helpers of planning and running statements: name matching over select items,
// column lists and tables; index choice for equality-constrained columns; a table
// definition for in-memory result rows; the guarded write of a named column and the
// wording of column errors. Pure functions of their arguments.
//
// Plain name equality is ASCII case-insensitive; the column-name rule (column_names_match)
// also drops a qualifier up to the last '.' from either side.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <unordered_set>
#include <utility>
#include <vector>

#include "pelmora/catalog/catalog.h"
#include "pelmora/catalog/schema_defs.h"
#include "pelmora/catalog/table_def.h"
#include "pelmora/error/db_error.h"
#include "pelmora/expressions/condition_helpers.h"
#include "pelmora/expressions/condition_tree.h"

namespace pelmora {

// Name matching.
// An item, lower-cased, is exactly "rank" or begins with "bm25(".
[[nodiscard]] bool selects_fulltext_score(const std::vector<std::string>& items);
// Some item's alias equals `name` (column-name rule) while its expression is not `expression`.
[[nodiscard]] bool alias_names_other_expression(const std::vector<std::string>& items, std::string_view name,
                                                std::string_view expression);
// The first equal name: under the column-name rule for names, plainly for views of names.
[[nodiscard]] std::optional<size_t> position_ignore_ascii_case(const std::vector<std::string>& names,
                                                               std::string_view name);
[[nodiscard]] std::optional<size_t> position_ignore_ascii_case(const std::vector<std::string_view>& names,
                                                               std::string_view name);
// The first name that resolves in `table` to the wanted name's column position (or to none
// when it has none), or whose text equals it. Names holding "->", "(" or a space resolve
// to no position.
[[nodiscard]] std::optional<std::string> find_same_column_name(const std::vector<std::string>& names,
                                                               std::string_view wanted,
                                                               std::optional<size_t> wanted_position,
                                                               const TableDef& table);
[[nodiscard]] bool any_table_has_column(const std::vector<TableDef>& tables, std::string_view column);
// The rest of "qualifier.rest" when the qualifier is the table's name; else none (the caller
// keeps the whole text).
[[nodiscard]] std::optional<std::string> strip_table_qualifier(std::string_view table, std::string_view qualifier,
                                                               std::string_view rest);
// False for exactly "0" and "false" (case-sensitive), true for any other text.
[[nodiscard]] bool option_text_is_true(std::string_view text);

// Index choice over the lower-cased equality-constrained column names.
using ConstrainedColumns = std::unordered_set<std::string>;
[[nodiscard]] std::optional<IndexDef> index_covered_by_columns(const ConstrainedColumns& columns, IndexDef index);
[[nodiscard]] std::optional<std::pair<size_t, IndexDef>> composite_index_covered(const ConstrainedColumns& columns,
                                                                                 IndexDef index);
// For the first map entry whose column has an index: (the value, the column, the index).
[[nodiscard]] std::optional<std::tuple<Value, std::string, IndexDef>> first_indexed_equality(
    const EqualityMap& equalities, const Catalog& catalog, std::string_view table);
// Every column the condition reads is one of `columns`; no condition: true.
[[nodiscard]] bool condition_uses_only_columns(const ConditionTree* condition, const std::vector<ColumnDef>& columns);

// Rows and tables.
// A transient definition for joining or correlating against result rows like a table:
// one Text column per result name (the part after its last '.'), nothing else set.
[[nodiscard]] TableDef cte_table_def(std::string_view name, const std::vector<std::string>& result_columns);
// Writes `value` into the row at the named column; a name the table lacks, or a position
// past the row, drops it. Constraint "Cannot explicitly update generated column '{}.{}'"
// for a generated column, leaving the row unchanged.
[[nodiscard]] DbResult<void> reject_generated_column_write(const std::vector<ColumnDef>& columns,
                                                           std::string_view table, std::string_view column,
                                                           Value value, std::vector<Value>& row);
// A Constraint error re-worded "{table}.{column}: {text}"; every other error unchanged.
[[nodiscard]] DbError qualify_column_error(DbError error, const ColumnDef& column, std::string_view table);

}  // namespace pelmora
