/*
 * Evaluates conditions that hold subqueries in two stages. A parsed condition first becomes a
 * ConditionTree, where a subquery independent of the outer row is run once and folded into a
 * constant, a set or a plain comparison. What is left names outer columns and is evaluated row by
 * row: the row's values are bound into a copy of the subquery, the copy is run, and the result
 * goes into the SubqueryCaches that the caller passes along. The tree has to outlive those caches,
 * because their keys hold addresses of subqueries inside it.
 */
#include "pelmora/query/condition_subqueries.h"

#include "pelmora/expressions/condition_eval.h"
#include "pelmora/expressions/condition_helpers.h"
#include "pelmora/state/executor.h"
#include "pelmora/expressions/expression_eval.h"
#include "pelmora/query/subquery_binding.h"
#include "pelmora/expressions/value_key_set.h"

namespace pelmora {

// Equal keys have to hash alike, so the values go through group_key_hash to match the group-key
// equality of operator==. The address is mixed in so that two subqueries reading the same outer
// values land apart.
size_t SubqueryCacheKeyHash::operator()(const SubqueryCacheKey& k) const {
    const size_t h = group_key_hash(k.values);
    return h ^ (std::hash<const void*>{}(k.subquery) + 0x9e3779b97f4a7c15ull + (h << 6) + (h >> 2));
}

namespace {

// Takes the statement by value because the run consumes it; a caller that still needs its subquery
// passes a copy.
DbResult<std::vector<Row>> run_sub(EngineState& state, Pager& pager, Statement sub) {
    return run_query_statement(state, pager, std::move(sub));
}

// The first value of every row that has one, in row order.
std::vector<Value> first_values(const std::vector<Row>& rows) {
    // Rows without values are skipped, so the result can be shorter than the input. NULLs are
    // kept, since NOT IN depends on seeing them.
    std::vector<Value> out;
    out.reserve(rows.size());
    for (const Row& r : rows)
        if (!r.values.empty()) out.push_back(r.values.front());
    return out;
}

// Fills refs as well as answering: the collected names become the outer_refs of the Correlated*
// variant, and with them the value part of its cache key.
bool is_correlated(const Statement& sub, std::span<const TableDef> outer, const Catalog& catalog,
                   std::vector<std::string>& refs) {
    if (outer.empty()) return false;
    collect_statement_outer_references(sub, outer, catalog, refs);
    return !refs.empty();
}

// The row's value for a column text: a literal, a reference, else the text as an
// expression; none when nothing gives a value (an evaluation error included).
std::optional<Value> row_operand(const Row& row, std::string_view text, const FunctionRegistry* reg) {
    // The literal test comes first, so a text that reads as a literal is not looked up as a
    // column.
    if (auto lit = condition_literal(text)) return lit;
    if (auto v = row_value_by_reference(row, text)) return v;
    auto e = eval_expression(row, text, reg);
    if (!e || !*e) return std::nullopt;
    return std::move(**e);
}

// Pass the subquery as it stands in the condition, not the bound copy: the copy is a new object
// for each row, so its address would not find earlier results.
SubqueryCacheKey cache_key(const Statement& sub, const Row& row, const std::vector<std::string>& refs) {
    return {&sub, correlation_key_values(row, refs)};
}

}  // namespace

DbResult<Value> eval_scalar_subquery(EngineState& state, Pager& pager, Statement subquery) {
    // Two rows are enough to tell one row from too many, so a subquery matching 5000 rows need not
    // produce them all before the error. A LIMIT or OFFSET of its own is left as written.
    if (auto* s = std::get_if<stmt::Select>(&subquery.v); s && !s->limit && !s->offset) s->limit = 2;
    auto rows = run_sub(state, pager, std::move(subquery));
    if (!rows) return std::unexpected(rows.error());
    // Tested before the column count, so a subquery of several columns that finds no row gives
    // NULL and not an error.
    if (rows->empty()) return Value::null();
    if (rows->size() > 1) return std::unexpected(DbError::sql_syntax("Scalar subquery returned more than 1 row"));
    const Row& r = rows->front();
    if (r.values.size() > 1) return std::unexpected(DbError::sql_syntax("Scalar subquery must return a single column"));
    return r.values.empty() ? Value::null() : r.values.front();
}

void apply_existence_rewrite(Statement& subquery) {
    auto* s = std::get_if<stmt::Select>(&subquery.v);
    // An existing LIMIT stays: replacing LIMIT 0 by 1 could make an empty result look like a found
    // row.
    if (!s || s->limit) return;
    s->limit = 1;
    // With an OFFSET, DISTINCT decides how many rows are skipped past. Three equal rows under
    // OFFSET 1 leave none with DISTINCT but two without it, so the answer would change.
    if (!s->offset) {
        s->order_by.clear();
        s->distinct = false;
    }
}

namespace {

// Handles a single condition that holds a subquery. The last case is taken without a test, so a
// new kind of subquery condition needs its own branch before it. Staying out of line keeps these
// locals off the stack frames of the recursion in materialize_expr_subqueries.
[[gnu::noinline]] DbResult<ConditionTree> materialize_leaf(EngineState& state, Pager& pager, const WhereExpr& w,
                                                           std::span<const TableDef> outer) {
    const Catalog& catalog = state.catalog;
    std::vector<std::string> refs;
    if (w.is<where::InSubquery>()) {
        const auto& in = w.as<where::InSubquery>();
        if (is_correlated(*in.subquery, outer, catalog, refs))
            return ConditionTree(cond::CorrelatedIn{in.column, std::move(refs), in.subquery, in.negated});
        auto rows = run_sub(state, pager, *in.subquery);
        if (!rows) return std::unexpected(rows.error());
        std::vector<Value> values = first_values(*rows);
        // Built before the values are moved into the InSet below.
        SharedKeySet set = make_shared_key_set(values);
        return ConditionTree(cond::InSet{in.column, std::move(values), std::move(set), in.negated});
    }
    if (w.is<where::Exists>()) {
        const auto& ex = w.as<where::Exists>();
        if (is_correlated(*ex.subquery, outer, catalog, refs))
            return ConditionTree(cond::CorrelatedExists{std::move(refs), ex.subquery, ex.negated});
        // The rewrite changes the statement, so it works on a copy and the parsed condition keeps
        // its original form.
        Statement sub = *ex.subquery;
        apply_existence_rewrite(sub);
        auto rows = run_sub(state, pager, std::move(sub));
        if (!rows) return std::unexpected(rows.error());
        // Inequality applies the negation: with a row found, EXISTS gives true != false, which is
        // true, and NOT EXISTS gives true != true, which is false.
        return ConditionTree::constant(!rows->empty() != ex.negated);
    }
    if (w.is<where::ScalarSubqueryComparison>()) {
        const auto& sc = w.as<where::ScalarSubqueryComparison>();
        if (is_correlated(*sc.subquery, outer, catalog, refs))
            return ConditionTree(cond::CorrelatedScalarCompare{std::nullopt, std::move(refs), sc.column, sc.subquery, sc.op});
        auto v = eval_scalar_subquery(state, pager, *sc.subquery);
        if (!v) return std::unexpected(v.error());
        return ConditionTree::compare(sc.column, sc.op, std::move(*v));
    }
    const auto& sc = w.as<where::SubqueryComparison>();
    if (is_correlated(*sc.subquery, outer, catalog, refs))
        return ConditionTree(cond::CorrelatedScalarCompare{sc.value, std::move(refs), std::nullopt, sc.subquery, sc.op});
    auto v = eval_scalar_subquery(state, pager, *sc.subquery);
    if (!v) return std::unexpected(v.error());
    // Neither side reads the row here, so the comparison is settled now. The subquery's value is
    // the left operand, which matters for operators such as less-than.
    return ConditionTree::constant(compare_with_operator(*v, sc.op, sc.value));
}

}  // namespace

DbResult<ConditionTree> materialize_expr_subqueries(EngineState& state, Pager& pager, const WhereExpr& w,
                                                    std::span<const TableDef> outer) {
    if (!where_has_subquery(w)) return condition_from_where_expr(w);
    if (w.is<where::And>() || w.is<where::Or>()) {
        const bool is_and = w.is<where::And>();
        // Both sides are materialised whatever the first gives, as there is no row yet to
        // short-circuit on. A failing subquery on the right of an OR therefore fails the whole
        // condition.
        auto a = materialize_expr_subqueries(state, pager, is_and ? *w.as<where::And>().left : *w.as<where::Or>().left,
                                             outer);
        if (!a) return a;
        auto b = materialize_expr_subqueries(state, pager,
                                             is_and ? *w.as<where::And>().right : *w.as<where::Or>().right, outer);
        if (!b) return b;
        return is_and ? ConditionTree::both(std::move(*a), std::move(*b))
                      : ConditionTree::either(std::move(*a), std::move(*b));
    }
    return materialize_leaf(state, pager, w, outer);
}

DbResult<Value> correlated_scalar_value(EngineState& state, Pager& pager, const Row& row, const Statement& subquery,
                                        const std::vector<std::string>& outer_refs,
                                        std::span<const TableDef> outer_tables, SubqueryCaches& caches) {
    // A counted plan reads one index entry a row, which costs less than keeping its value in
    // the cache.
    if (caches.write_free)
        if (auto counted = correlated_count_value(state, pager, row, subquery, outer_tables, caches.count_plans))
            return std::move(*counted);
    SubqueryCacheKey key = cache_key(subquery, row, outer_refs);
    if (auto it = caches.scalars.find(key); it != caches.scalars.end()) return it->second;
    // Stays NULL when the row cannot be bound into the subquery, and that NULL is cached like a
    // computed value.
    Value v = Value::null();
    if (auto bound = bind_outer_row(subquery, row, outer_tables, state.catalog)) {
        auto r = eval_scalar_subquery(state, pager, std::move(*bound));
        if (!r) return std::unexpected(r.error());
        v = std::move(*r);
    }
    caches.scalars.emplace(std::move(key), v);
    return v;
}

namespace {

[[gnu::noinline]] DbResult<bool> eval_correlated_leaf(EngineState& state, Pager& pager, const Row& row,
                                                      const ConditionTree& c, std::span<const TableDef> outer,
                                                      SubqueryCaches& caches) {
    const FunctionRegistry* reg = state.functions.get();
    if (c.is<cond::CorrelatedExists>()) {
        const auto& ex = c.as<cond::CorrelatedExists>();
        SubqueryCacheKey key = cache_key(*ex.subquery, row, ex.outer_refs);
        // The cache holds whether a row was found, before negation, so the negation is applied on
        // a hit just as after a run.
        if (auto it = caches.exists.find(key); it != caches.exists.end()) return it->second != ex.negated;
        bool found = false;
        if (auto bound = bind_outer_row(*ex.subquery, row, outer, state.catalog)) {
            apply_existence_rewrite(*bound);
            auto rows = run_sub(state, pager, std::move(*bound));
            if (!rows) return std::unexpected(rows.error());
            found = !rows->empty();
        }
        caches.exists.emplace(std::move(key), found);
        return found != ex.negated;
    }
    if (c.is<cond::CorrelatedIn>()) {
        const auto& in = c.as<cond::CorrelatedIn>();
        auto v = row_operand(row, in.column, reg);
        // A left side that is NULL or has no value rejects the row for IN and NOT IN alike, before
        // the subquery is run.
        if (!v || v->is_null()) return false;
        SubqueryCacheKey key = cache_key(*in.subquery, row, in.outer_refs);
        SharedKeySet set;
        if (auto it = caches.in_sets.find(key); it != caches.in_sets.end()) {
            set = it->second;
        } else {
            std::vector<Value> values;
            if (auto bound = bind_outer_row(*in.subquery, row, outer, state.catalog)) {
                auto rows = run_sub(state, pager, std::move(*bound));
                if (!rows) return std::unexpected(rows.error());
                values = first_values(*rows);
            }
            set = make_shared_key_set(values);
            caches.in_sets.emplace(std::move(key), set);
        }
        const bool member = key_set_contains(*set, *v);
        // A NULL in the set makes a missing match unknown, so NOT IN rejects the row. For the
        // value 2, the set {1} gives true, while {1, NULL} gives false.
        return in.negated ? !(member || set->has_null) : member;
    }
    if (c.is<cond::CorrelatedScalarCompare>()) {
        const auto& sc = c.as<cond::CorrelatedScalarCompare>();
        auto v = correlated_scalar_value(state, pager, row, *sc.subquery, sc.outer_refs, outer, caches);
        if (!v) return std::unexpected(v.error());
        // Without a column the fixed value is compared, with the subquery on the left as in
        // materialize_leaf. With a column, the column's value is on the left and the subquery on
        // the right.
        if (!sc.column) return compare_with_operator(*v, sc.op, sc.value.value_or(Value::null()));
        auto left = row_operand(row, *sc.column, reg);
        if (!left) return false;
        return compare_with_operator(*left, sc.op, *v);
    }
    return eval_condition(row, c, reg);
}

// And and Or short-circuit from the left as eval_condition does; leaves without subqueries
// go to eval_condition.
DbResult<bool> eval_tree(EngineState& state, Pager& pager, const Row& row, const ConditionTree& c,
                         std::span<const TableDef> outer, SubqueryCaches& caches) {
    if (c.is<cond::And>() || c.is<cond::Or>()) {
        const bool is_and = c.is<cond::And>();
        auto a = eval_tree(state, pager, row, is_and ? *c.as<cond::And>().left : *c.as<cond::Or>().left, outer, caches);
        if (!a) return a;
        // One test serves both operators: AND stops on false (false != true) and OR stops on true
        // (true != false). Otherwise the right side decides. A side that is skipped runs no
        // subquery and can raise no error.
        if (*a != is_and) return *a;
        return eval_tree(state, pager, row, is_and ? *c.as<cond::And>().right : *c.as<cond::Or>().right, outer,
                         caches);
    }
    return eval_correlated_leaf(state, pager, row, c, outer, caches);
}

}  // namespace

DbResult<bool> eval_where_subqueries(EngineState& state, Pager& pager, const Row& row, const ConditionTree& c,
                                     std::span<const TableDef> outer, SubqueryCaches& caches) {
    if (!condition_has_subquery(c)) return eval_condition(row, c, state.functions.get());
    return eval_tree(state, pager, row, c, outer, caches);
}

CorrelatedSplit split_correlated(std::optional<ConditionTree> condition) {
    // Without subqueries the whole condition goes to the plain half and no later filter is needed;
    // with no condition both halves are empty.
    if (!condition || !condition_has_subquery(*condition)) return {std::move(condition), std::nullopt};
    SubquerySplit split = split_subquery_conjuncts(*condition);
    return {std::move(split.plain), std::move(split.with_subqueries)};
}

// Without subqueries the rows are erased in place and no error can arise. Otherwise the kept rows
// are moved to a new vector, which replaces the input only after the last row has passed.
DbResult<void> filter_rows_with_subqueries(EngineState& state, Pager& pager, std::vector<Row>& rows,
                                           const ConditionTree& condition, std::span<const TableDef> outer_tables) {
    const FunctionRegistry* reg = state.functions.get();
    if (!condition_has_subquery(condition)) {
        std::erase_if(rows, [&](const Row& r) { return !eval_condition(r, condition, reg); });
        return {};
    }
    // One set of caches serves the whole pass: 1000 rows with 10 different outer values run a
    // cached subquery 10 times.
    SubqueryCaches caches;
    std::vector<Row> kept;
    for (Row& r : rows) {
        auto keep = eval_where_subqueries(state, pager, r, condition, outer_tables, caches);
        if (!keep) {
            // Rows kept so far have already been moved out, so the input is emptied rather than
            // handed back with hollow rows in it.
            rows.clear();
            return std::unexpected(keep.error());
        }
        if (*keep) kept.push_back(std::move(r));
    }
    rows = std::move(kept);
    return {};
}

}  // namespace pelmora
