/*
 * Runs the subqueries of a SELECT and puts their results where they stood, so that work per row
 * needs no further query. materialize_where does this for a condition and returns a tree of plain
 * values. For the select list, parse_select_items must come first: it stores the results in
 * prepared items, which eval_projection_item evaluates against a row. project_select_items makes a
 * new row of those values, while eval_select_list adds them to existing rows.
 */
#include "pelmora/exec/select_subqueries.h"

#include "pelmora/exec/condition_eval.h"
#include "pelmora/exec/executor.h"
#include "pelmora/exec/select_items.h"
#include "pelmora/exec/text_scan.h"
#include "pelmora/exec/value_key_set.h"
#include "pelmora/sql/qualify.h"
#include "pelmora/sql/token.h"

namespace pelmora {

namespace {

DbResult<std::vector<Row>> run_sub(EngineState& state, Pager& pager, const Statement& sub) {
    return run_query_statement(state, pager, sub);
}

}  // namespace

DbResult<Value> eval_scalar_subquery(EngineState& state, Pager& pager, const Statement& subquery) {
    auto rows = run_sub(state, pager, subquery);
    if (!rows) return std::unexpected(rows.error());
    if (rows->empty()) return Value::null();
    if (rows->size() > 1) return std::unexpected(DbError::sql_syntax("Scalar subquery returned more than 1 row"));
    const Row& r = rows->front();
    return r.values.empty() ? Value::null() : r.values.front();
}

DbResult<ConditionTree> materialize_where(EngineState& state, Pager& pager, const WhereExpr& w) {
    // A tree without subqueries is converted in one step, so the cases below see only trees that
    // hold at least one.
    if (!where_has_subquery(w)) return condition_from_where_expr(w);
    if (w.is<where::And>() || w.is<where::Or>()) {
        const auto& l = w.is<where::And>() ? *w.as<where::And>().left : *w.as<where::Or>().left;
        const auto& r = w.is<where::And>() ? *w.as<where::And>().right : *w.as<where::Or>().right;
        // Both sides are built, left first, whatever the left one gives: in `EXISTS (...) OR x IN
        // (SELECT ...)` the second subquery runs even when the first already decides the result.
        auto a = materialize_where(state, pager, l);
        if (!a) return a;
        auto b = materialize_where(state, pager, r);
        if (!b) return b;
        return w.is<where::And>() ? ConditionTree::both(std::move(*a), std::move(*b))
                                  : ConditionTree::either(std::move(*a), std::move(*b));
    }
    if (w.is<where::InSubquery>()) {
        const auto& in = w.as<where::InSubquery>();
        auto rows = run_sub(state, pager, *in.subquery);
        if (!rows) return std::unexpected(rows.error());
        std::vector<Value> values;
        for (const Row& r : *rows) values.push_back(r.values.empty() ? Value::null() : r.values.front());
        // The key set is made from the list, so this must come before the next line moves the list
        // away.
        SharedKeySet set = make_shared_key_set(values);
        return ConditionTree(cond::InSet{in.column, std::move(values), std::move(set), in.negated});
    }
    if (w.is<where::Exists>()) {
        const auto& ex = w.as<where::Exists>();
        auto rows = run_sub(state, pager, *ex.subquery);
        if (!rows) return std::unexpected(rows.error());
        // One test serves both forms: with 0 rows, EXISTS gives true == false, so false, and NOT
        // EXISTS gives true == true, so true.
        return ConditionTree::constant(rows->empty() == ex.negated);
    }
    if (w.is<where::ScalarSubqueryComparison>()) {
        const auto& sc = w.as<where::ScalarSubqueryComparison>();
        auto v = eval_scalar_subquery(state, pager, *sc.subquery);
        if (!v) return std::unexpected(v.error());
        return ConditionTree::compare(sc.column, sc.op, std::move(*v));
    }
    // Whatever is left is taken to be a SubqueryComparison, so a new kind of WHERE node with a
    // subquery needs its own case above. The subquery's value is the left operand and sc.value the
    // right; no column takes part, hence a constant.
    const auto& sc = w.as<where::SubqueryComparison>();
    auto v = eval_scalar_subquery(state, pager, *sc.subquery);
    if (!v) return std::unexpected(v.error());
    return ConditionTree::constant(compare_with_operator(*v, sc.op, sc.value));
}

DbResult<std::optional<ConditionTree>> materialize_optional(EngineState& state, Pager& pager,
                                                           const std::optional<WhereExpr>& where) {
    // An absent clause is a success holding an empty optional, which callers can tell apart from
    // an error.
    if (!where) return std::optional<ConditionTree>{};
    auto c = materialize_where(state, pager, *where);
    if (!c) return std::unexpected(c.error());
    return std::optional<ConditionTree>(std::move(*c));
}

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
                                                             const std::vector<std::string>& items) {
    std::vector<PreparedSelectItem> out;
    for (const auto& text : items) {
        PreparedSelectItem p;
        p.text = text;
        auto [expr, alias] = split_alias(text);
        p.expression = std::string(exec_text::trim(expr));
        p.name = alias && !alias->empty() ? std::string(*alias) : p.expression;
        bool any_subquery = false;
        for (auto& piece : extract_subqueries(p.expression)) {
            if (auto* s = std::get_if<std::string>(&piece)) {
                p.parts.emplace_back(std::move(*s));
                continue;
            }
            any_subquery = true;
            auto v = eval_scalar_subquery(state, pager, std::get<Statement>(piece));
            if (!v) return std::unexpected(v.error());
            p.parts.emplace_back(std::move(*v));
        }
        // Empty parts mark an item without subqueries; eval_projection_item then evaluates the
        // expression text as it is.
        if (!any_subquery) p.parts.clear();
        // True for an item that is nothing but one subquery; its value is then returned without a
        // trip through SQL text.
        p.single_subquery = p.parts.size() == 1 && std::holds_alternative<Value>(p.parts[0]);
        out.push_back(std::move(p));
    }
    return out;
}

DbResult<Value> eval_projection_item(EngineState& state, const Row& row, const PreparedSelectItem& item) {
    const FunctionRegistry* reg = state.functions.get();
    if (item.parts.empty()) return eval_operand_text(row, item.expression, item.text, reg);
    if (item.single_subquery) return std::get<Value>(item.parts[0]);
    // Values go back into the text as SQL literals, and the joined text is evaluated against the
    // row. The space keeps neighbouring tokens apart: the pieces `a +` and Integer 5 become `a +
    // 5`.
    std::string text;
    for (const auto& part : item.parts) {
        if (!text.empty()) text += ' ';
        if (const auto* s = std::get_if<std::string>(&part)) text += *s;
        else text += value_sql_text(std::get<Value>(part));
    }
    return eval_operand_text(row, text, item.text, reg);
}

DbResult<Row> project_select_items(EngineState& state, const Row& row, const std::vector<PreparedSelectItem>& items) {
    std::vector<std::string> names;
    std::vector<Value> values;
    for (const auto& it : items) {
        auto v = eval_projection_item(state, row, it);
        if (!v) return std::unexpected(v.error());
        names.push_back(it.name);
        values.push_back(std::move(*v));
    }
    return Row(std::move(names), std::move(values));
}

DbResult<void> eval_select_list(EngineState& state, std::vector<Row>& rows,
                                const std::vector<PreparedSelectItem>& items, const std::vector<std::string>& names) {
    if (rows.empty()) return {};
    std::vector<const PreparedSelectItem*> chosen;
    for (const auto& n : names) {
        // The first row stands for all of them, so the rows must share one set of columns.
        if (rows.front().find(n)) continue;
        for (const auto& it : items) {
            // The first item whose name matches, ASCII case aside, is taken. The pointer test
            // below keeps a repeated name from adding it twice; a name that matches no item is
            // passed over.
            if (!exec_text::ieq(it.name, n)) continue;
            if (std::find(chosen.begin(), chosen.end(), &it) == chosen.end()) chosen.push_back(&it);
            break;
        }
    }
    if (chosen.empty()) return {};
    for (Row& r : rows) {
        std::vector<std::string> nm = r.names();
        std::vector<Value> vals = r.values;
        // Items read r as it was on entry, since it is replaced only after the last one, so no
        // item sees a column added in this pass.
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
