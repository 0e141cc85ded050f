// Helpers that read and rewrite condition trees without running a query: access-path facts
// from a parsed WHERE (row-id ranges, equality constants, MATCH patterns, the partial-index
// test), column resolution against table definitions, and the splits of a condition by
// source table and by subquery.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "pelmora/catalog/schema_defs.h"
#include "pelmora/catalog/table_def.h"
#include "pelmora/expressions/condition_tree.h"
#include "pelmora/sql/statement.h"

namespace pelmora {

struct IntegerKeyRange {
    std::optional<int64_t> lower;
    std::optional<int64_t> upper;
    bool used = false;
    bool empty = false;
};

// Narrows the bounds from the And chain's Integer comparisons on `column`.
void collect_integer_bounds(const WhereExpr& where, std::string_view column, IntegerKeyRange& range);
// From no bounds; an empty range comes back as lower 1, upper 0, used.
[[nodiscard]] IntegerKeyRange integer_key_range(const WhereExpr& where, std::string_view column);

using EqualityMap = std::unordered_map<std::string, Value>;
// Lower-cased column -> literal of each Equals in the And chain (later ones win).
void collect_equality_constants(const WhereExpr& where, EqualityMap& map);
[[nodiscard]] std::vector<Value> equality_values_for_columns(const std::vector<std::string>& names,
                                                             const EqualityMap& map);
[[nodiscard]] std::vector<WhereCondition> collect_simple_conditions(const WhereExpr& where);
// A partial index serves a query when every conjunct of its predicate has a partner among
// the query's conjuncts (comparisons by column, operator and value; others structurally).
[[nodiscard]] bool partial_index_applies(const IndexDef& index, const WhereExpr* where);
[[nodiscard]] std::optional<std::string> find_column_condition(const WhereExpr& where, std::string_view column);
[[nodiscard]] std::string normalize_index_expression(std::string_view expr, std::string_view table);

// Column resolution.
[[nodiscard]] std::optional<size_t> match_dotted_column(const std::vector<ColumnDef>& columns, std::string_view name);
[[nodiscard]] std::optional<size_t> resolve_table_column(const TableDef& table, std::string_view name);
[[nodiscard]] std::optional<size_t> column_table_index(std::string_view name, const std::vector<TableDef>& tables);
// True when every column the condition reads resolves in the table; marks them in `used`.
[[nodiscard]] bool condition_references_columns(const ConditionTree& c, const TableDef& table, std::vector<bool>& used);

// Rewrites.
[[nodiscard]] std::vector<std::pair<std::string, SharedKeySet>> collect_in_set_conditions(const ConditionTree& c);
[[nodiscard]] ConditionTree replace_column_conditions(const ConditionTree& c, std::string_view column, bool truth);
[[nodiscard]] bool condition_has_subquery(const ConditionTree& c);
struct SubquerySplit {
    std::optional<ConditionTree> plain;
    std::optional<ConditionTree> with_subqueries;
};
[[nodiscard]] SubquerySplit split_subquery_conjuncts(const ConditionTree& c);
[[nodiscard]] std::optional<size_t> condition_table(const ConditionTree& c, const std::vector<TableDef>& tables);
struct TableSplit {
    std::optional<ConditionTree> first;
    std::vector<std::optional<ConditionTree>> per_join;
    std::optional<ConditionTree> residual;
};
// tables: the FROM table first, then one per join in join order.
[[nodiscard]] TableSplit split_condition_by_table(const ConditionTree& c, const std::vector<TableDef>& tables,
                                                  const std::vector<JoinClause>& joins);

[[nodiscard]] bool has_subquery_item(const std::vector<std::string>& items);
// "(cost=1.00..2.50 rows=10)"
[[nodiscard]] std::string format_plan_cost(double startup, double total, uint64_t rows);

}  // namespace pelmora
