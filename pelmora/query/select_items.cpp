/*
 * Turns the text of select items into named output rows. Each item is split into expression and
 * alias; the alias, or else the expression text, names the column, and the expression is evaluated
 * against the source row. Evaluation tries a fixed sequence of readings and falls back to a value
 * the row already holds under the whole item's text, then to NULL. Errors pass up through
 * DbResult, and nothing is kept between calls.
 */
#include "pelmora/query/select_items.h"

#include "pelmora/query/aggregates.h"
#include "pelmora/expressions/expression_eval.h"
#include "pelmora/expressions/expression_text.h"
#include "pelmora/state/text_scan.h"
#include "pelmora/functions/numeric_text.h"
#include "pelmora/sql/parser.h"

namespace pelmora {

using exec_text::ieq;
using exec_text::trim;

// Both parts are views into the item, so its text must outlive them. For "price AS p" the match is
// at 5, the blank before AS; skipping the four characters of " AS " leaves "p". An empty alias
// leaves the text whole.
std::pair<std::string_view, std::optional<std::string_view>> split_alias(std::string_view item) {
    std::string_view t = trim(item);
    auto [found, pos] = find_top_level_as(t);
    if (found) {
        std::string_view alias = trim(t.substr(pos + 4));
        if (!alias.empty()) return {trim(t.substr(0, pos)), alias};
    }
    return {t, std::nullopt};
}

namespace {

// What the text itself reads: an expression, a literal, a column or JSON reference, or
// what a parenthesised text encloses; none when it reads nothing in this row.
DbResult<std::optional<Value>> read_item_text(const Row& row, std::string_view t, const FunctionRegistry* registry) {
    auto e = eval_expression(row, t, registry);
    // Only a success without a value goes on to the readings below; an error ends the item here.
    if (!e || *e) return e;
    auto some = [](DbResult<Value> v) -> DbResult<std::optional<Value>> {
        if (!v) return std::unexpected(v.error());
        return std::optional<Value>(std::move(*v));
    };
    if (!t.empty() && t.front() == '\'' && t.back() == '\'') return some(eval_operand(row, t, registry));
    if (read_decimal_number(t)) return some(eval_operand(row, t, registry));
    if (t.size() == 4 && ieq(t, "null")) return std::optional<Value>(Value::null());
    if (auto v = row_value_by_reference(row, t)) return v;
    if (auto v = value_or_column_lookup(std::nullopt, row, t)) return v;
    // Tried after the column lookups, so a column with this name wins over the literal; NULL above
    // is the reverse.
    if (ieq(t, "TRUE")) return std::optional<Value>(Value::integer(1));
    if (ieq(t, "FALSE")) return std::optional<Value>(Value::integer(0));
    // A parenthesised bare literal or column, (price), stands for what it encloses.
    std::string_view inner = strip_outer_parens(t);
    // An unchanged size means no parentheses were removed, which ends the recursion.
    if (inner.size() != t.size() && !inner.empty()) {
        exec_detail::DepthGuard guard;
        if (guard.too_deep()) return std::unexpected(exec_detail::nesting_error());
        return read_item_text(row, inner, registry);
    }
    return std::optional<Value>();
}

}  // namespace

DbResult<Value> eval_operand_text(const Row& row, std::string_view text, std::string_view alt_name,
                                  const FunctionRegistry* registry) {
    auto v = read_item_text(row, text, registry);
    if (!v) return std::unexpected(v.error());
    // A NULL that was read counts as a value here and does not reach the fallback.
    if (*v) return std::move(**v);
    // Then the value a row already holds under the item's name (a group row, a window
    // value); never before what the text itself reads, so (47) AS b stays 47.
    if (auto held = row_value_by_reference(row, alt_name)) return std::move(*held);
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

// Names must match items in number and order; a caller with many rows can build them once. The
// first failing item fails the whole row.
DbResult<Row> project_row_named(const std::vector<std::string>& items, const ColumnNames& names, const Row& row,
                                const FunctionRegistry* registry) {
    std::vector<Value> values;
    values.reserve(items.size());
    for (const auto& it : items) {
        auto [expr, alias] = split_alias(it);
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

// Needs a blank before OVER, so "turnover" does not match.
bool has_over_clause(std::string_view item) {
    std::string up = exec_text::upper_copy(item);
    return up.find(" OVER ") != std::string::npos || up.find(" OVER(") != std::string::npos;
}

}  // namespace pelmora
