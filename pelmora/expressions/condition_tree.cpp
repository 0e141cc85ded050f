/*
 * Turns parsed WHERE expressions into evaluable condition trees, and flattens and rebuilds And
 * chains. condition_from_where_expr scans for subqueries first and converts only when there are
 * none, because convert has no form for them. flatten_and_chain and conjoin_conditions are used as
 * a pair: callers flatten, sort the conjuncts into groups and fold each group back.
 */
#include "pelmora/expressions/condition_tree.h"

namespace pelmora {

namespace {

void flatten_into(const ConditionTree& c, std::vector<ConditionTree>& out) {
    // Iterative over the left spine: long AND chains are left-nested.
    std::vector<const ConditionTree*> stack{&c};
    while (!stack.empty()) {
        const ConditionTree* n = stack.back();
        stack.pop_back();
        if (n->is<cond::And>()) {
            const auto& a = n->as<cond::And>();
            // The right side is pushed first so that the left is popped first: And(And(a, b), c)
            // comes out as a, b, c.
            stack.push_back(&*a.right);
            stack.push_back(&*a.left);
        } else {
            // Conjuncts are copies, so a caller may move from them without harming the source
            // tree. An Or is one conjunct.
            out.push_back(*n);
        }
    }
}

}  // namespace

std::vector<ConditionTree> flatten_and_chain(const ConditionTree& c) {
    std::vector<ConditionTree> out;
    flatten_into(c, out);
    return out;
}

// A single condition comes back without an And around it.
std::optional<ConditionTree> conjoin_conditions(std::vector<ConditionTree> list) {
    if (list.empty()) return std::nullopt;
    ConditionTree acc = std::move(list[0]);
    for (size_t i = 1; i < list.size(); ++i) acc = ConditionTree::both(std::move(acc), std::move(list[i]));
    return acc;
}

// An explicit stack keeps long And and Or chains from deepening the call stack. Visiting order
// does not matter, as one hit settles the answer.
bool where_has_subquery(const WhereExpr& w) {
    std::vector<const WhereExpr*> stack{&w};
    while (!stack.empty()) {
        const WhereExpr* n = stack.back();
        stack.pop_back();
        if (n->is<where::And>()) {
            stack.push_back(&*n->as<where::And>().left);
            stack.push_back(&*n->as<where::And>().right);
        } else if (n->is<where::Or>()) {
            stack.push_back(&*n->as<where::Or>().left);
            stack.push_back(&*n->as<where::Or>().right);
        } else if (n->is<where::InSubquery>() || n->is<where::Exists>() || n->is<where::ScalarSubqueryComparison>() ||
                   n->is<where::SubqueryComparison>()) {
            return true;
        }
    }
    return false;
}

namespace {

ConditionTree convert(const WhereExpr& w) {
    if (w.is<where::Condition>()) {
        const auto& c = w.as<where::Condition>().cond;
        return ConditionTree::compare(c.column, c.op, c.value);
    }
    if (w.is<where::And>()) {
        const auto& a = w.as<where::And>();
        return ConditionTree::both(convert(*a.left), convert(*a.right));
    }
    if (w.is<where::Or>()) {
        const auto& o = w.as<where::Or>();
        return ConditionTree::either(convert(*o.left), convert(*o.right));
    }
    if (w.is<where::InList>()) {
        const auto& l = w.as<where::InList>();
        // No key set is prepared here, so the list stays an InList, not an InSet.
        return cond::InList{l.column, l.values, l.negated};
    }
    if (w.is<where::ColumnComparison>()) {
        const auto& c = w.as<where::ColumnComparison>();
        return cond::ColumnCompare{c.left_col, c.op, c.right_col};
    }
    // Any form without a branch above becomes false; the subquery forms are refused before convert
    // is called.
    return ConditionTree::constant(false);
}

}  // namespace

DbResult<ConditionTree> condition_from_where_expr(const WhereExpr& w) {
    if (where_has_subquery(w))
        return std::unexpected(DbError::sql_syntax("Subqueries are not supported in CASE WHEN or IIF conditions"));
    return convert(w);
}

// Appends to out without clearing it or dropping duplicates. Or branches are not entered, since an
// IN there need not hold for a matching row.
void collect_in_columns(const WhereExpr& w, std::vector<std::string>& out) {
    if (w.is<where::And>()) {
        collect_in_columns(*w.as<where::And>().left, out);
        collect_in_columns(*w.as<where::And>().right, out);
    } else if (w.is<where::InList>()) {
        if (!w.as<where::InList>().negated) out.push_back(w.as<where::InList>().column);
    } else if (w.is<where::InSubquery>()) {
        if (!w.as<where::InSubquery>().negated) out.push_back(w.as<where::InSubquery>().column);
    }
}

}  // namespace pelmora
