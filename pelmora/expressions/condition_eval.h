// Row-by-row decisions of condition trees, and the comparison operators they use.
//
// A column text of a condition is, in this order: a literal when it is one (a number, a
// quoted string, NULL, TRUE, FALSE), a column or JSON reference of the row, else an
// expression over the row. Results are two-valued: NULL comparisons, unresolvable columns
// and evaluation errors are false. The correlated subquery variants are false here; the
// subquery evaluator decides them.
#pragma once

#include <optional>
#include <string_view>
#include <vector>

#include "pelmora/catalog/table_def.h"
#include "pelmora/expressions/condition_tree.h"
#include "pelmora/state/row.h"
#include "pelmora/functions/function_registry.h"

namespace pelmora {

// = and != need the same kind (Integer 1 is not Real 1.0); the orderings use value_compare
// and are false between unrelated kinds; LIKE, NOT LIKE and MATCH need two Texts.
[[nodiscard]] bool compare_with_operator(const Value& left, CompareOp op, const Value& right);
// % and _ wildcards, no escape; ASCII case folded, other text by full Unicode lower case.
[[nodiscard]] bool like_match(std::string_view pattern, std::string_view text);
// The literal head of an ASCII pattern that is that head and one or more trailing %s ('ab%'),
// or none. Such a pattern's like_match is like_head_match's answer where it has one: the
// head compared without regard to ASCII case, none when the text's head is not all ASCII
// (Unicode lower case may map such a character to an ASCII letter).
[[nodiscard]] std::optional<std::string_view> like_literal_head(std::string_view pattern);
[[nodiscard]] std::optional<bool> like_head_match(std::string_view head, std::string_view text);
// At least one full-text term of the query is a term of the text.
[[nodiscard]] bool match_terms(std::string_view query, std::string_view text);

// Membership of an IN list under the key-set rules (numbers exactly across Integer and
// Real, Text only with Text, NULL and NaN never).
[[nodiscard]] bool value_in_list(const Value& v, const std::vector<Value>& list);

// The literal a condition's column text spells, if it spells one.
[[nodiscard]] std::optional<Value> condition_literal(std::string_view column_text);

[[nodiscard]] bool eval_condition(const Row& row, const ConditionTree& c, const FunctionRegistry* registry);
// Columns by position in the table (qualifier must be the table); no expressions; values
// past the record's end read as NULL.
[[nodiscard]] bool eval_condition_indexed(const std::vector<Value>& values, const TableDef& table,
                                          const ConditionTree& c);
[[nodiscard]] bool row_matches_condition(const std::vector<Value>& values, const ColumnNames& names,
                                         const TableDef& table, const ConditionTree* c, bool positional);

enum class TriState : uint8_t { False, True, Unknown };
// The CHECK-constraint reading: NULL comparisons and failures are Unknown, subqueries True.
[[nodiscard]] TriState eval_where_tristate(const Row& row, const WhereExpr& where, const FunctionRegistry* registry);

}  // namespace pelmora
