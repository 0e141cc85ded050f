// Qualifier rewriting: alias-qualified references (o.total) become table-qualified
// (orders.total) in column names, expression texts, condition trees and subqueries.
// Also the subquery pieces of expression texts. None of these fails.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "pelmora/sql/statement.h"

namespace pelmora {

// (alias, table name); matched ASCII case-insensitively, first match wins.
using AliasList = std::vector<std::pair<std::string, std::string>>;

[[nodiscard]] bool is_set_operation_word(std::string_view text);
[[nodiscard]] std::string qualify_column(std::string_view column, const AliasList& aliases);
// A condition's operand or an ORDER BY / GROUP BY term: a column name, or an expression
// with references anywhere in it (LENGTH(x.b)).
[[nodiscard]] std::string qualify_operand(std::string_view text, const AliasList& aliases);
void qualify_condition(WhereExpr& cond, const AliasList& aliases);
[[nodiscard]] std::string rewrite_qualifiers(std::string_view text, const AliasList& aliases);
[[nodiscard]] std::string qualify_select_item(std::string_view item, const AliasList& aliases);
void qualify_statement(Statement& st, const AliasList& aliases);
// Whether some text of the SELECT (its subqueries included) qualifies a column by `name`,
// which the rewriting above would replace: the qualifiers a query uses beside its aliases.
[[nodiscard]] bool select_uses_qualifier(const stmt::Select& s, std::string_view name);
// Whether a subquery nested in the SELECT, at any depth, reads `table` in its FROM or a
// JOIN: there an outer alias folded into that name would meet the subquery's own table.
[[nodiscard]] bool subqueries_read_table(const stmt::Select& s, std::string_view table);

// A piece of an expression text: plain text or a parsed subquery, in source order.
using SubqueryPiece = std::variant<std::string, Statement>;
[[nodiscard]] std::vector<SubqueryPiece> extract_subqueries(std::string_view text);
[[nodiscard]] std::vector<Statement> select_item_subqueries(std::string_view item);

}  // namespace pelmora
