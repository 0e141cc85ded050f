/*
 * Rewrites a correlated subquery for one outer row by mutual recursion: bind_outer_row copies a
 * statement, collects its local tables and hands WHERE and HAVING to a Binder, whose leaves call
 * bind_outer_row again for nested subqueries. A condition either shrinks to a known truth value or
 * survives with literals in place of outer names. The collect functions walk the same trees
 * without a row and list the names that correlation_key_values then reads from one. Both walks
 * rest on outer_column_reference, so they agree on which names are outer.
 */
#include "pelmora/query/subquery_binding.h"

#include "pelmora/expressions/condition_eval.h"
#include "pelmora/query/select_items.h"
#include "pelmora/query/select_subqueries.h"
#include "pelmora/state/text_scan.h"
#include "pelmora/expressions/value_helpers.h"

namespace pelmora {

using exec_text::ieq;
using exec_text::trim;

namespace {

bool table_has_column(const TableDef& t, std::string_view column) {
    for (const auto& c : t.columns)
        if (ieq(c.name, column)) return true;
    return false;
}

// Two kinds of absence stay apart: none means the reference is not an outer one and the condition
// must wait for a subquery row, while a NULL value means it is outer but the row has no such
// entry.
std::optional<Value> outer_value(const Row& row, const std::optional<std::string>& ref) {
    if (!ref) return std::nullopt;
    return row_value_by_reference(row, *ref).value_or(Value::null());
}

// Operands swap sides; operators without a mirror give none.
std::optional<CompareOp> mirrored(CompareOp op) {
    switch (op) {
        case CompareOp::Equals:
        case CompareOp::NotEquals: return op;
        case CompareOp::GreaterThan: return CompareOp::LessThan;
        case CompareOp::LessThan: return CompareOp::GreaterThan;
        case CompareOp::GreaterOrEqual: return CompareOp::LessOrEqual;
        case CompareOp::LessOrEqual: return CompareOp::GreaterOrEqual;
        default: return std::nullopt;
    }
}

bool is_pattern_op(CompareOp op) {
    return op == CompareOp::Like || op == CompareOp::NotLike || op == CompareOp::Match;
}

bool list_has_null(const std::vector<Value>& values) {
    for (const auto& v : values)
        if (v.is_null()) return true;
    return false;
}

// Binds conditions of one SELECT level. It holds only references and a span, so the row, local
// tables and catalog must outlive it; a nested subquery gets a Binder of its own, because its
// local tables differ.
struct Binder {
    const Row& row;
    const CatalogRefs& local;
    std::span<const TableDef> outer;
    const Catalog& catalog;

    std::optional<std::string> outer_ref(std::string_view reference) const {
        return outer_column_reference(reference, local, outer);
    }

    std::optional<Statement> bind_sub(const Statement& sub) const { return bind_outer_row(sub, row, outer, catalog); }

    BoundCondition bind(const WhereExpr& w) const {
        if (w.is<where::And>() || w.is<where::Or>()) {
            const bool is_and = w.is<where::And>();
            const WhereExpr& l = is_and ? *w.as<where::And>().left : *w.as<where::Or>().left;
            const WhereExpr& r = is_and ? *w.as<where::And>().right : *w.as<where::Or>().right;
            // The absorbing value ends the fold; the neutral one drops its side.
            BoundCondition a = bind(l);
            // For AND a known false decides, for OR a known true; the right side is then not bound
            // at all, which also spares the copying of its subqueries.
            if (a.known && *a.known != is_and) return a;
            BoundCondition b = bind(r);
            if (b.known && *b.known != is_and) return b;
            // A known side that gets this far is neutral (true under AND, false under OR), so the
            // other side is the whole result, known or not.
            if (a.known) return b;
            if (b.known) return a;
            return BoundCondition::keep(is_and ? WhereExpr::both(std::move(*a.expr), std::move(*b.expr))
                                               : WhereExpr::either(std::move(*a.expr), std::move(*b.expr)));
        }
        return bind_leaf(w);
    }

    // Kept out of bind, so the frames of a long AND/OR chain stay small.
    [[gnu::noinline]] BoundCondition bind_leaf(const WhereExpr& w) const {
        if (w.is<where::Condition>()) {
            const auto& c = w.as<where::Condition>().cond;
            if (auto v = outer_value(row, outer_ref(c.column)))
                return BoundCondition::truth(compare_with_operator(*v, c.op, c.value));
            return BoundCondition::keep(w);
        }
        if (w.is<where::InList>()) {
            const auto& in = w.as<where::InList>();
            auto v = outer_value(row, outer_ref(in.column));
            if (!v) return BoundCondition::keep(w);
            // NULL is neither in nor outside a list, so IN and NOT IN both come out false, before
            // negated is looked at.
            if (v->is_null()) return BoundCondition::truth(false);
            const bool member = value_in_list(*v, in.values);
            // 3 NOT IN (1, 2) gives true, but 3 NOT IN (1, NULL) gives false, since the NULL might
            // equal 3. For plain IN a match suffices and a NULL elsewhere changes nothing.
            return BoundCondition::truth(in.negated ? !member && !list_has_null(in.values) : member);
        }
        if (w.is<where::ColumnComparison>()) {
            const auto& cc = w.as<where::ColumnComparison>();
            auto lv = outer_value(row, outer_ref(cc.left_col));
            auto rv = outer_value(row, outer_ref(cc.right_col));
            if (lv && rv) return BoundCondition::truth(compare_with_operator(*lv, cc.op, *rv));
            if (rv) return BoundCondition::keep(WhereExpr::condition(cc.left_col, cc.op, std::move(*rv)));
            if (lv) {
                // A Condition wants its column on the left, so the sides swap: an outer value 5 in
                // `5 < total` becomes `total > 5`.
                if (auto m = mirrored(cc.op)) return BoundCondition::keep(WhereExpr::condition(cc.right_col, *m, *lv));
                // A pattern operator keeps its sides: the outer value stands left as a literal.
                if (is_pattern_op(cc.op))
                    return BoundCondition::keep(where::ColumnComparison{value_sql_text(*lv), cc.op, cc.right_col});
                return BoundCondition::truth(false);
            }
            return BoundCondition::keep(w);
        }
        if (w.is<where::ScalarSubqueryComparison>()) {
            const auto& sc = w.as<where::ScalarSubqueryComparison>();
            auto sub = bind_sub(*sc.subquery);
            // A scalar subquery without a row yields NULL, and the comparison is then taken as not
            // met.
            if (!sub) return BoundCondition::truth(false);
            auto v = outer_value(row, outer_ref(sc.column));
            if (!v) return BoundCondition::keep(where::ScalarSubqueryComparison{sc.column, sc.op, Box<Statement>(std::move(*sub))});
            // With the column replaced by a value the subquery moves to the left, so `7 >= (SELECT
            // ...)` is kept as `(SELECT ...) <= 7`.
            if (auto m = mirrored(sc.op))
                return BoundCondition::keep(where::SubqueryComparison{Box<Statement>(std::move(*sub)), *m, std::move(*v)});
            if (is_pattern_op(sc.op))
                return BoundCondition::keep(
                    where::ScalarSubqueryComparison{value_sql_text(*v), sc.op, Box<Statement>(std::move(*sub))});
            return BoundCondition::keep(where::SubqueryComparison{Box<Statement>(std::move(*sub)), sc.op, std::move(*v)});
        }
        if (w.is<where::InSubquery>()) {
            const auto& in = w.as<where::InSubquery>();
            auto sub = bind_sub(*in.subquery);
            // Nothing is a member of an empty result: IN is false and NOT IN true, even when the
            // outer left side is NULL.
            if (!sub) return BoundCondition::truth(in.negated);
            // An outer left side stands as its value's literal: read as a column of the
            // subquery's rows it would find theirs (users.id matches orders' id).
            auto v = outer_value(row, outer_ref(in.column));
            return BoundCondition::keep(
                where::InSubquery{v ? value_sql_text(*v) : in.column, Box<Statement>(std::move(*sub)), in.negated});
        }
        if (w.is<where::Exists>()) {
            const auto& ex = w.as<where::Exists>();
            auto sub = bind_sub(*ex.subquery);
            if (!sub) return BoundCondition::truth(ex.negated);
            return BoundCondition::keep(where::Exists{Box<Statement>(std::move(*sub)), ex.negated});
        }
        // The remaining kind is assumed without a test, so a new leaf kind needs its own branch
        // above this line.
        const auto& sc = w.as<where::SubqueryComparison>();
        auto sub = bind_sub(*sc.subquery);
        if (!sub) return BoundCondition::truth(compare_with_operator(Value::null(), sc.op, sc.value));
        return BoundCondition::keep(where::SubqueryComparison{Box<Statement>(std::move(*sub)), sc.op, sc.value});
    }
};

// A side of a compound that gives no row: the same statement over no input, so the
// compound keeps its operator, ordering and limits.
void make_empty(Statement& st) {
    if (auto* s = std::get_if<stmt::Select>(&st.v)) {
        s->where_clause = empty_placeholder_condition();
        // An aggregate would still return one row over no input, such as a COUNT of 0, so HAVING
        // must reject that row too. Any former HAVING is overwritten.
        if (s->group_by || has_aggregate_call(s->columns)) s->having = empty_placeholder_condition();
    } else if (auto* c = std::get_if<stmt::Compound>(&st.v)) {
        make_empty(*c->left);
        make_empty(*c->right);
    }
}

}  // namespace

WhereExpr empty_placeholder_condition() {
    return WhereExpr::condition("__pelmora_empty", CompareOp::Equals, Value::integer(1));
}

CatalogRefs collect_catalog_refs(const Statement& statement, const Catalog& catalog) {
    CatalogRefs refs;
    const auto* s = std::get_if<stmt::Select>(&statement.v);
    if (!s) return refs;
    // A table is local under the name the query reads it by: its kept alias hides its own
    // name, which then qualifies an outer table's column.
    auto add = [&](const std::string& table, const std::string& name, bool stored) {
        refs.names.push_back(name);
        // A FROM subquery is not looked up, so a stored table that happens to share its text is
        // not mistaken for it.
        const TableDef* t = stored ? catalog.get_table(table) : nullptr;
        if (t) refs.tables.push_back(t);
        else refs.all_found = false;
    };
    add(s->table, from_qualifier(*s), !s->from_subquery);
    if (s->join) add(s->join->table, join_qualifier(*s->join), true);
    for (const auto& j : s->extra_joins) add(j.table, join_qualifier(j), true);
    return refs;
}

std::optional<std::string> outer_column_reference(std::string_view reference, const CatalogRefs& local,
                                                  std::span<const TableDef> outer_tables) {
    std::string_view r = trim(reference);
    // A parenthesis or inner space marks an expression or call, such as COUNT(x), rather than a
    // plain column name.
    if (r.empty() || r.find('(') != std::string_view::npos || r.find(' ') != std::string_view::npos)
        return std::nullopt;
    if (auto dot = r.find('.'); dot != std::string_view::npos) {
        std::string_view q = r.substr(0, dot);
        std::string_view c = r.substr(dot + 1);
        // The inner scope wins by qualifier alone: once the name is local, the reference stays
        // local even if that table lacks the column.
        for (const auto& n : local.names)
            if (ieq(n, q)) return std::nullopt;
        for (const auto& t : outer_tables)
            if (ieq(t.name, q) && table_has_column(t, c)) return std::string(r);
        return std::nullopt;
    }
    // A view, CTE or FROM subquery may hold the column without this code knowing, so an undotted
    // name is then never bound.
    if (!local.all_found) return std::nullopt;
    // If the subquery reads orders and both tables have id, a bare id belongs to orders; a bare
    // email found only in users goes on to the outer search.
    for (const TableDef* t : local.tables)
        if (table_has_column(*t, r)) return std::nullopt;
    for (const auto& t : outer_tables)
        if (table_has_column(t, r)) return std::string(r);
    return std::nullopt;
}

BoundCondition bind_outer_condition(const WhereExpr& condition, const Row& outer_row, const CatalogRefs& local,
                                    std::span<const TableDef> outer_tables, const Catalog& catalog) {
    return Binder{outer_row, local, outer_tables, catalog}.bind(condition);
}

std::optional<Statement> bind_outer_row(const Statement& statement, const Row& outer_row,
                                        std::span<const TableDef> outer_tables, const Catalog& catalog) {
    // Binding edits a copy, so the caller's statement keeps its references and can be bound again
    // for the next outer row.
    Statement st = statement;
    if (auto* s = std::get_if<stmt::Select>(&st.v)) {
        const CatalogRefs local = collect_catalog_refs(st, catalog);
        const Binder binder{outer_row, local, outer_tables, catalog};
        if (s->where_clause) {
            BoundCondition b = binder.bind(*s->where_clause);
            if (!b.known) {
                s->where_clause = std::move(*b.expr);
            } else if (*b.known) {
                s->where_clause.reset();
            } else {
                // An aggregate still gives its row over no input.
                if (!s->group_by && !has_aggregate_call(s->columns)) return std::nullopt;
                // With GROUP BY no input means no group, hence the early return above; here the
                // WHERE only has to reject the input.
                s->where_clause = empty_placeholder_condition();
            }
        }
        if (s->having) {
            BoundCondition b = binder.bind(*s->having);
            if (!b.known) s->having = std::move(*b.expr);
            else if (*b.known) s->having.reset();
            else return std::nullopt;
        }
        return st;
    }
    if (auto* c = std::get_if<stmt::Compound>(&st.v)) {
        auto left = bind_outer_row(*c->left, outer_row, outer_tables, catalog);
        auto right = bind_outer_row(*c->right, outer_row, outer_tables, catalog);
        // One empty side does not make the compound empty, since a UNION still returns the other;
        // only two empty sides end it here.
        if (!left && !right) return std::nullopt;
        if (!left) {
            left = Statement(*c->left);
            make_empty(*left);
        }
        if (!right) {
            right = Statement(*c->right);
            make_empty(*right);
        }
        *c->left = std::move(*left);
        *c->right = std::move(*right);
        return st;
    }
    return st;
}

namespace {

// Must look at the same columns and subqueries as Binder::bind_leaf: a reference bound there but
// missed here would give two outer rows one cache key although their results differ. It stays out
// of line so that its frame is not part of the And/Or recursion.
[[gnu::noinline]] void collect_leaf_references(const WhereExpr& w, const CatalogRefs& local,
                                               std::span<const TableDef> outer_tables, const Catalog& catalog,
                                               std::vector<std::string>& names) {
    auto column = [&](std::string_view text) {
        if (auto r = outer_column_reference(text, local, outer_tables)) add_unique_name(names, *r);
    };
    // The names a nested statement reads locally differ from this level's, so local is not handed
    // down.
    auto sub = [&](const Statement& s) { collect_statement_outer_references(s, outer_tables, catalog, names); };
    if (w.is<where::Condition>()) {
        column(w.as<where::Condition>().cond.column);
    } else if (w.is<where::InList>()) {
        column(w.as<where::InList>().column);
    } else if (w.is<where::ColumnComparison>()) {
        column(w.as<where::ColumnComparison>().left_col);
        column(w.as<where::ColumnComparison>().right_col);
    } else if (w.is<where::InSubquery>()) {
        column(w.as<where::InSubquery>().column);
        sub(*w.as<where::InSubquery>().subquery);
    } else if (w.is<where::ScalarSubqueryComparison>()) {
        column(w.as<where::ScalarSubqueryComparison>().column);
        sub(*w.as<where::ScalarSubqueryComparison>().subquery);
    } else if (w.is<where::Exists>()) {
        sub(*w.as<where::Exists>().subquery);
    } else {
        sub(*w.as<where::SubqueryComparison>().subquery);
    }
}

}  // namespace

void collect_outer_references(const WhereExpr& w, const CatalogRefs& local, std::span<const TableDef> outer_tables,
                              const Catalog& catalog, std::vector<std::string>& names) {
    // Unlike Binder::bind this visits both sides in any case: without a row nothing can be folded,
    // and the list has to hold for all outer rows.
    if (w.is<where::And>() || w.is<where::Or>()) {
        const bool is_and = w.is<where::And>();
        collect_outer_references(is_and ? *w.as<where::And>().left : *w.as<where::Or>().left, local, outer_tables,
                                 catalog, names);
        collect_outer_references(is_and ? *w.as<where::And>().right : *w.as<where::Or>().right, local, outer_tables,
                                 catalog, names);
        return;
    }
    collect_leaf_references(w, local, outer_tables, catalog, names);
}

void collect_statement_outer_references(const Statement& statement, std::span<const TableDef> outer_tables,
                                        const Catalog& catalog, std::vector<std::string>& names) {
    if (const auto* c = std::get_if<stmt::Compound>(&statement.v)) {
        collect_statement_outer_references(*c->left, outer_tables, catalog, names);
        collect_statement_outer_references(*c->right, outer_tables, catalog, names);
        return;
    }
    const auto* s = std::get_if<stmt::Select>(&statement.v);
    if (!s) return;
    const CatalogRefs local = collect_catalog_refs(statement, catalog);
    if (s->where_clause) collect_outer_references(*s->where_clause, local, outer_tables, catalog, names);
    if (s->having) collect_outer_references(*s->having, local, outer_tables, catalog, names);
}

std::vector<Value> correlation_key_values(const Row& outer_row, const std::vector<std::string>& names) {
    std::vector<Value> key;
    key.reserve(names.size());
    // Values stand in the order of names, so keys compare correctly only when built from the same
    // list. A missing column becomes NULL just as it does in outer_value when the row is bound.
    for (const auto& n : names) key.push_back(row_value_by_reference(outer_row, n).value_or(Value::null()).to_group_key());
    return key;
}

}  // namespace pelmora
