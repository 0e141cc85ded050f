/*
 * Turns the text of select items into result rows. An item is split into expression and alias; the
 * alias, or else the expression text, names the column, and the expression is evaluated against
 * the source row. Names and values are built separately, both in item order, so they match by
 * position.
 */
#include "pelmora/exec/select_items.h"

#include "pelmora/exec/aggregates.h"
#include "pelmora/exec/expression_eval.h"
#include "pelmora/exec/expression_text.h"
#include "pelmora/exec/text_scan.h"
#include "pelmora/functions/numeric_text.h"
#include "pelmora/sql/parser.h"

namespace pelmora {

using exec_text::ieq;
using exec_text::trim;

std::pair<std::string_view, std::optional<std::string_view>> split_alias(std::string_view item) {
    std::string_view t = trim(item);
    auto [found, pos] = find_top_level_as(t);
    if (found) {
        // The separator takes four characters: in "price AS p" it starts at 5, so the alias starts
        // at 9.
        std::string_view alias = trim(t.substr(pos + 4));
        if (!alias.empty()) return {trim(t.substr(0, pos)), alias};
    }
    return {t, std::nullopt};
}

// Tries one reading after another, and the order decides ties: full expression, quoted text,
// number, NULL, then columns by text and by alt_name. Text that fits none of the readings gives a
// Null value, not an error.
DbResult<Value> eval_operand_text(const Row& row, std::string_view text, std::string_view alt_name,
                                  const FunctionRegistry* registry) {
    auto e = eval_expression(row, text, registry);
    if (!e) return std::unexpected(e.error());
    if (*e) return std::move(**e);
    std::string_view t = text;
    if (!t.empty() && t.front() == '\'' && t.back() == '\'') return eval_operand(row, t, registry);
    if (read_decimal_number(t)) return eval_operand(row, t, registry);
    if (t.size() == 4 && ieq(t, "null")) return Value::null();
    if (auto v = row_value_by_reference(row, t)) return std::move(*v);
    if (auto v = row_value_by_reference(row, alt_name)) return std::move(*v);
    if (auto v = value_or_column_lookup(std::nullopt, row, t)) return std::move(*v);
    // Tested after the column lookups, so a column named true is found before the literal.
    if (ieq(t, "TRUE")) return Value::integer(1);
    if (ieq(t, "FALSE")) return Value::integer(0);
    // A parenthesised bare literal or column, (price), stands for what it encloses.
    std::string_view inner = strip_outer_parens(t);
    // An unchanged size means no parentheses were removed, and recursing would repeat the same
    // text; the guard limits deep nesting.
    if (inner.size() != t.size() && !inner.empty()) {
        exec_detail::DepthGuard guard;
        if (guard.too_deep()) return std::unexpected(exec_detail::nesting_error());
        return eval_operand_text(row, inner, inner, registry);
    }
    return Value::null();
}

ColumnNames names_for_items(const std::vector<std::string>& items) {
    std::vector<std::string> names;
    names.reserve(items.size());
    for (const auto& it : items) {
        auto [expr, alias] = split_alias(it);
        names.emplace_back(alias ? *alias : expr);
    }
    return make_column_names(std::move(names));
}

// The names must come from the same item list. Passing them in lets a caller build them once for
// many rows, whereas project_row builds them on each call.
DbResult<Row> project_row_named(const std::vector<std::string>& items, const ColumnNames& names, const Row& row,
                                const FunctionRegistry* registry) {
    std::vector<Value> values;
    values.reserve(items.size());
    for (const auto& it : items) {
        auto [expr, alias] = split_alias(it);
        // The whole item, alias included, serves as the second column name to try.
        auto v = eval_operand_text(row, expr, it, registry);
        if (!v) return std::unexpected(v.error());
        values.push_back(std::move(*v));
    }
    return Row(names, std::move(values));
}

DbResult<Row> project_row(const std::vector<std::string>& items, const Row& row, const FunctionRegistry* registry) {
    return project_row_named(items, names_for_items(items), row, registry);
}

bool has_aggregate_call(const std::vector<std::string>& items) {
    for (const auto& it : items)
        if (parse_aggregate_item(it)) return true;
    return false;
}

// Looks for the keyword in an upper-cased copy, so "sum(x) over (" matches too; a blank must
// precede it.
bool has_over_clause(std::string_view item) {
    std::string up = exec_text::upper_copy(item);
    return up.find(" OVER ") != std::string::npos || up.find(" OVER(") != std::string::npos;
}

}  // namespace pelmora
