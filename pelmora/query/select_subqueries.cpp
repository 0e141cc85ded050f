/*
 * Prepares subqueries in conditions and select items, then evaluates the items for each row. A
 * subquery in an item that does not refer to the outer tables is run once during preparation and
 * kept as a value, while a correlated one is kept as a statement and run against the row at hand.
 * An item that mixes text and subqueries is put back together as SQL text, with the values written
 * as literals, and evaluated as one expression. Items must go through parse_select_items first,
 * and the pager given there must outlive them.
 */
#include "pelmora/query/select_subqueries.h"

#include "pelmora/expressions/condition_eval.h"
#include "pelmora/state/executor.h"
#include "pelmora/query/select_items.h"
#include "pelmora/query/subquery_binding.h"
#include "pelmora/state/text_scan.h"
#include "pelmora/expressions/value_key_set.h"
#include "pelmora/sql/qualify.h"
#include "pelmora/sql/token.h"

namespace pelmora {

DbResult<ConditionTree> materialize_where(EngineState& state, Pager& pager, const WhereExpr& w,
                                          std::span<const TableDef> outer_tables) {
    return materialize_expr_subqueries(state, pager, w, outer_tables);
}

DbResult<std::optional<ConditionTree>> materialize_optional(EngineState& state, Pager& pager,
                                                           const std::optional<WhereExpr>& where,
                                                           std::span<const TableDef> outer_tables) {
    // A missing clause is a success holding an empty optional. Callers therefore test the result
    // for an error first and the optional inside it second.
    if (!where) return std::optional<ConditionTree>{};
    auto c = materialize_expr_subqueries(state, pager, *where, outer_tables);
    if (!c) return std::unexpected(c.error());
    return std::optional<ConditionTree>(std::move(*c));
}

// Writes a value as an SQL literal, so that it can be placed inside an item's text and read back
// as the same kind of value.
std::string value_sql_text(const Value& v) {
    switch (v.kind()) {
        case Value::Kind::Null: return "NULL";
        case Value::Kind::Integer: return value_to_sql_literal(Token::int_lit(v.as_integer()));
        case Value::Kind::Real: return value_to_sql_literal(Token::float_lit(v.as_real()));
        case Value::Kind::Text: return value_to_sql_literal(Token::string_lit(v.as_text()));
        case Value::Kind::Blob: return value_to_sql_literal(Token::blob_lit(v.as_blob()));
        case Value::Kind::Vector: return value_to_sql_literal(Token::vector_lit(v.as_vector()));
    }
    return "NULL";
}

DbResult<std::vector<PreparedSelectItem>> parse_select_items(EngineState& state, Pager& pager,
                                                             const std::vector<std::string>& items,
                                                             std::span<const TableDef> outer_tables) {
    std::vector<PreparedSelectItem> out;
    // Made at the first correlated subquery and shared by all items of the list, so they use the
    // same caches. A list without one makes no context.
    std::shared_ptr<CorrelatedItemContext> context;
    for (const auto& text : items) {
        PreparedSelectItem p;
        p.text = text;
        auto [expr, alias] = split_alias(text);
        p.expression = std::string(exec_text::trim(expr));
        // `price AS p` gives the expression `price` and the name `p`. Without an alias, or with an
        // empty one, the trimmed expression is the name.
        p.name = alias && !alias->empty() ? std::string(*alias) : p.expression;
        bool any_subquery = false;
        for (auto& piece : extract_subqueries(p.expression)) {
            if (auto* s = std::get_if<std::string>(&piece)) {
                p.parts.emplace_back(std::move(*s));
                continue;
            }
            any_subquery = true;
            Statement& sub = std::get<Statement>(piece);
            std::vector<std::string> refs;
            // Without outer tables there is nothing to refer to, so the search is skipped and the
            // subquery is run at once.
            if (!outer_tables.empty()) collect_statement_outer_references(sub, outer_tables, state.catalog, refs);
            if (!refs.empty()) {
                if (!context) {
                    context = std::make_shared<CorrelatedItemContext>();
                    context->pager = &pager;
                    // The tables are copied because the span belongs to the caller, while the
                    // prepared items may be used after it is gone. The pager is held only as a
                    // pointer.
                    context->outer_tables.assign(outer_tables.begin(), outer_tables.end());
                }
                p.context = context;
                p.parts.emplace_back(CorrelatedItemPart{Box<Statement>(std::move(sub)), std::move(refs)});
                continue;
            }
            // The subquery gives the same value for every row, so it is run here once. An error in
            // it fails the preparation, even if no row is projected later.
            auto v = eval_scalar_subquery(state, pager, std::move(sub));
            if (!v) return std::unexpected(v.error());
            p.parts.emplace_back(std::move(*v));
        }
        // Empty parts mark an item without subqueries. eval_projection_item then evaluates the
        // expression directly, and fill_subquery_items leaves the column alone.
        if (!any_subquery) p.parts.clear();
        p.single_subquery = p.parts.size() == 1 && !std::holds_alternative<std::string>(p.parts[0]);
        out.push_back(std::move(p));
    }
    return out;
}

namespace {

// A part's value: none for text, the value run at preparation, or the correlated
// subquery's value for the row.
DbResult<std::optional<Value>> eval_item_part(EngineState& state, const Row& row, const PreparedSelectItem& item,
                                              const std::variant<std::string, Value, CorrelatedItemPart>& part) {
    if (std::holds_alternative<std::string>(part)) return std::optional<Value>{};
    if (const auto* v = std::get_if<Value>(&part)) return std::optional<Value>(*v);
    const auto& c = std::get<CorrelatedItemPart>(part);
    // The context is set in the same step that adds a correlated part, so it is present here. The
    // caches in it are kept from one row to the next.
    CorrelatedItemContext& ctx = *item.context;
    auto v = correlated_scalar_value(state, *ctx.pager, row, *c.subquery, c.outer_refs, ctx.outer_tables, ctx.caches);
    if (!v) return std::unexpected(v.error());
    return std::optional<Value>(std::move(*v));
}

}  // namespace

DbResult<Value> eval_projection_item(EngineState& state, const Row& row, const PreparedSelectItem& item) {
    const FunctionRegistry* reg = state.functions.get();
    if (item.parts.empty()) return eval_operand_text(row, item.expression, item.text, reg);
    // An item that is nothing but a subquery returns its value directly, without going through
    // literal text and back.
    if (item.single_subquery) {
        auto v = eval_item_part(state, row, item, item.parts[0]);
        if (!v) return std::unexpected(v.error());
        return v->value_or(Value::null());
    }
    std::string text;
    for (const auto& part : item.parts) {
        // The space keeps neighbouring parts from running together into one token. The parts `1 +`
        // and the value 5 become `1 + 5`.
        if (!text.empty()) text += ' ';
        if (const auto* s = std::get_if<std::string>(&part)) {
            text += *s;
            continue;
        }
        auto v = eval_item_part(state, row, item, part);
        if (!v) return std::unexpected(v.error());
        text += value_sql_text(v->value_or(Value::null()));
    }
    return eval_operand_text(row, text, item.text, reg);
}

DbResult<Row> project_select_items(EngineState& state, const Row& row, const std::vector<PreparedSelectItem>& items) {
    // The name list is built anew on each call. For many rows, make it once with select_item_names
    // and use the overload that takes it, as the final stage does.
    return project_select_items(state, row, items, select_item_names(items));
}

ColumnNames select_item_names(const std::vector<PreparedSelectItem>& items) {
    std::vector<std::string> names;
    names.reserve(items.size());
    for (const auto& it : items) names.push_back(it.name);
    return make_column_names(std::move(names));
}

DbResult<Row> project_select_items(EngineState& state, const Row& row, const std::vector<PreparedSelectItem>& items,
                                   const ColumnNames& names) {
    std::vector<Value> values;
    values.reserve(items.size());
    for (const auto& it : items) {
        auto v = eval_projection_item(state, row, it);
        if (!v) return std::unexpected(v.error());
        values.push_back(std::move(*v));
    }
    return Row(names, std::move(values));
}

// Adds the items that `names` asks for as extra columns, so that a sort can read them before
// projection.
DbResult<void> eval_select_list(EngineState& state, std::vector<Row>& rows,
                                const std::vector<PreparedSelectItem>& items, const std::vector<std::string>& names) {
    if (rows.empty()) return {};
    std::vector<const PreparedSelectItem*> chosen;
    for (const auto& n : names) {
        // A column the rows already have wins over an item of the same name. Only the first row is
        // asked, so all rows must have the same names.
        if (rows.front().find(n)) continue;
        for (const auto& it : items) {
            // Names are compared without regard to case and the first matching item is taken. A
            // name that matches no item is ignored here.
            if (!exec_text::ieq(it.name, n)) continue;
            // A name listed twice, as in ORDER BY total, total, adds its column once.
            if (std::find(chosen.begin(), chosen.end(), &it) == chosen.end()) chosen.push_back(&it);
            break;
        }
    }
    if (chosen.empty()) return {};
    // New columns go at the end, so existing positions stay valid. Each item is evaluated against
    // the row as it was, so it cannot see columns added in the same pass.
    for (Row& r : rows) {
        std::vector<std::string> nm = r.names();
        std::vector<Value> vals = r.values;
        for (const auto* it : chosen) {
            auto v = eval_projection_item(state, r, *it);
            if (!v) return std::unexpected(v.error());
            nm.push_back(it->name);
            vals.push_back(std::move(*v));
        }
        r = Row(std::move(nm), std::move(vals));
    }
    return {};
}

}  // namespace pelmora
