// ConditionTree: the evaluable form of a WHERE, HAVING, CHECK, trigger or CASE condition.
//
// Made from the parser's WhereExpr: IN lists may carry a prepared key set, subqueries that
// do not depend on the row are replaced by their results (a Constant, a value or an
// InSet), and the correlated ones stay as the Correlated* variants, which only the
// subquery evaluator runs. Conditions are two-valued: NULL comparisons, unresolvable
// columns and evaluation errors are false.
#pragma once

#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "pelmora/error/db_error.h"
#include "pelmora/expressions/value_key_set.h"
#include "pelmora/sql/statement.h"

namespace pelmora {

struct ConditionTree;

namespace cond {
struct Compare {
    std::string column;
    CompareOp op = CompareOp::Equals;
    Value value;
};
struct And {
    Box<ConditionTree> left, right;
};
struct Or {
    Box<ConditionTree> left, right;
};
struct InList {
    std::string column;
    std::vector<Value> values;
    bool negated = false;
};
struct InSet {
    std::string column;
    std::vector<Value> values;
    SharedKeySet set;  // never null
    bool negated = false;
};
struct Constant {
    bool value = false;
};
struct ColumnCompare {
    std::string left;
    CompareOp op = CompareOp::Equals;
    std::string right;
};
struct CorrelatedExists {
    std::vector<std::string> outer_refs;
    Box<Statement> subquery;
    bool negated = false;
};
struct CorrelatedIn {
    std::string column;
    std::vector<std::string> outer_refs;
    Box<Statement> subquery;
    bool negated = false;
};
struct CorrelatedScalarCompare {
    std::optional<Value> value;
    std::vector<std::string> outer_refs;
    std::optional<std::string> column;
    Box<Statement> subquery;
    CompareOp op = CompareOp::Equals;
};
}  // namespace cond

struct ConditionTree {
    using Variant = std::variant<cond::Compare, cond::And, cond::Or, cond::InList, cond::InSet, cond::Constant,
                                 cond::ColumnCompare, cond::CorrelatedExists, cond::CorrelatedIn,
                                 cond::CorrelatedScalarCompare>;
    Variant v;

    ConditionTree() : v(cond::Constant{false}) {}
    template <typename T>
        requires kIsAlternative<std::decay_t<T>, Variant>
    ConditionTree(T&& x) : v(std::forward<T>(x)) {}

    static ConditionTree compare(std::string column, CompareOp op, Value value) {
        return cond::Compare{std::move(column), op, std::move(value)};
    }
    static ConditionTree both(ConditionTree a, ConditionTree b) {
        return cond::And{Box<ConditionTree>(std::move(a)), Box<ConditionTree>(std::move(b))};
    }
    static ConditionTree either(ConditionTree a, ConditionTree b) {
        return cond::Or{Box<ConditionTree>(std::move(a)), Box<ConditionTree>(std::move(b))};
    }
    static ConditionTree constant(bool b) { return cond::Constant{b}; }

    template <typename T> [[nodiscard]] bool is() const { return std::holds_alternative<T>(v); }
    template <typename T> [[nodiscard]] const T& as() const { return std::get<T>(v); }
    template <typename T> [[nodiscard]] T& as() { return std::get<T>(v); }
};

// The AND chain's conjuncts, left subtree first.
[[nodiscard]] std::vector<ConditionTree> flatten_and_chain(const ConditionTree& c);
// Folded from the left: c1, c2, c3 gives And(And(c1, c2), c3); none for an empty list.
[[nodiscard]] std::optional<ConditionTree> conjoin_conditions(std::vector<ConditionTree> list);

// The CASE WHEN / IIF form of a condition. A subquery anywhere in it is refused:
// SqlSyntax "Subqueries are not supported in CASE WHEN or IIF conditions".
[[nodiscard]] DbResult<ConditionTree> condition_from_where_expr(const WhereExpr& w);
[[nodiscard]] bool where_has_subquery(const WhereExpr& w);

// Columns of the non-negated IN lists and IN subqueries reached through And nodes.
void collect_in_columns(const WhereExpr& w, std::vector<std::string>& out);

}  // namespace pelmora
