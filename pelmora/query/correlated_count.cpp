#include "pelmora/query/correlated_count.h"

#include <algorithm>

#include "pelmora/expressions/condition_helpers.h"
#include "pelmora/expressions/condition_tree.h"
#include "pelmora/expressions/literal_conversion.h"
#include "pelmora/expressions/value_helpers.h"
#include "pelmora/query/planner.h"
#include "pelmora/query/select_exec.h"
#include "pelmora/query/select_items.h"
#include "pelmora/state/text_scan.h"
#include "platform/unicode.h"

namespace pelmora {

namespace {

// `text` with blanks removed is COUNT(*), ASCII case aside.
bool counted_item_is_count_star(std::string_view text) {
    std::string compact;
    for (char c : text)
        if (c != ' ' && c != '\t' && c != '\n' && c != '\r') compact += c;
    return exec_text::ieq(compact, "COUNT(*)");
}

// The subquery's table column an equality names: a declared column of the table, unqualified
// or qualified by the name the subquery reads the table under.
const ColumnDef* counted_equality_column(const stmt::Select& s, const TableDef& t, std::string_view name) {
    std::string_view column = name;
    if (const auto dot = name.rfind('.'); dot != std::string_view::npos) {
        if (!exec_text::ieq(name.substr(0, dot), from_qualifier(s))) return nullptr;
        column = name.substr(dot + 1);
    }
    for (const auto& c : t.columns)
        if (exec_text::ieq(c.name, column)) return &c;
    return nullptr;
}

// The equality of the row's binding, converted as the pipeline converts it; none when the
// binding folded it or made something else of it.
std::optional<WhereExpr> bound_count_equality(const Statement& sub, const Row& row, const CatalogRefs& local,
                                              std::span<const TableDef> outer, const Catalog& catalog,
                                              const TableDef& t) {
    const auto& s = std::get<stmt::Select>(sub.v);
    BoundCondition b = bind_outer_condition(*s.where_clause, row, local, outer, catalog);
    if (b.known || !b.expr->is<where::Condition>()) return std::nullopt;
    WhereExpr where = std::move(*b.expr);
    convert_where_literals(where, t);
    const WhereCondition& c = where.as<where::Condition>().cond;
    if (c.op != CompareOp::Equals) return std::nullopt;
    return where;
}

// The plan for a subquery of the form, judged on the first row's binding.
std::optional<CorrelatedCountPlan> plan_correlated_count(const EngineState& state, const Statement& sub, const Row& row,
                                                         std::span<const TableDef> outer) {
    const auto* s = std::get_if<stmt::Select>(&sub.v);
    if (!s || s->from_subquery || s->join || !s->extra_joins.empty() || s->as_of_timestamp || s->group_by ||
        s->having || !s->order_by.empty() || s->distinct || s->limit || s->offset || !s->where_clause ||
        s->columns.size() != 1 || !counted_item_is_count_star(split_alias(s->columns[0]).first))
        return std::nullopt;
    // The table the statement would read: no view or CTE under its name, no system table.
    const Catalog& catalog = state.catalog;
    if (catalog.get_view(s->table) || platform::to_lower(s->table).starts_with("__sys_")) return std::nullopt;
    if (!state.active_ctes.empty() && state.active_ctes.contains(platform::to_lower(s->table))) return std::nullopt;
    const TableDef* t = catalog.get_table(s->table);
    if (!t || !s->where_clause->is<where::ColumnComparison>()) return std::nullopt;
    CorrelatedCountPlan plan{*t, collect_catalog_refs(sub, catalog), {}, {}};
    auto where = bound_count_equality(sub, row, plan.local, outer, catalog, *t);
    if (!where) return std::nullopt;
    const WhereCondition& c = where->as<where::Condition>().cond;
    const ColumnDef* column = counted_equality_column(*s, *t, c.column);
    if (!column) return std::nullopt;
    plan.column = platform::to_lower(c.column);
    const ColumnDef* pk = first_primary_key_column(*t);
    if (pk == column && pk->data_type.kind == DataType::Kind::Integer) return plan;
    // Only an index without a predicate: the pipeline's choice then does not hang on the value.
    const TableStats stats = stats_or_default(catalog, t->name);
    select_detail::EqualityIndex ix = select_detail::equality_index(catalog, t->name, stats, plan.column, &*where);
    if (!ix.index || !ix.worth || ix.index->predicate_sql) return std::nullopt;
    plan.index = std::move(ix.index);
    return plan;
}

// The count through the plan, or none when this row's binding is not of the form.
std::optional<DbResult<Value>> counted_through_plan(EngineState& state, Pager& pager, const Row& row,
                                                    const Statement& sub, std::span<const TableDef> outer,
                                                    const CorrelatedCountPlan& plan) {
    const TableDef& t = plan.table;
    auto where = bound_count_equality(sub, row, plan.local, outer, state.catalog, t);
    if (!where || platform::to_lower(where->as<where::Condition>().cond.column) != plan.column) return std::nullopt;
    if (!plan.index) {
        // The key: its one row, when the equality gives an integer, tested by the condition.
        const IntegerKeyRange r = integer_key_range(*where, where->as<where::Condition>().cond.column);
        if (!r.used || r.empty || !r.lower || !r.upper || *r.lower != *r.upper) return std::nullopt;
        auto cond = condition_from_where_expr(*where);
        if (!cond) return std::nullopt;
        convert_condition_literals(*cond, t);
        const ColumnNames names = make_column_names(collect_column_names(t));
        auto rows = select_detail::fetch_filtered_rows(pager, t, names, {static_cast<uint64_t>(*r.lower)}, &*cond,
                                                       state.functions.get());
        if (!rows) return DbResult<Value>(std::unexpected(rows.error()));
        return DbResult<Value>(Value::integer(static_cast<int64_t>(rows->size())));
    }
    EqualityMap eq;
    collect_equality_constants(*where, eq);
    const auto it = eq.find(plan.column);
    if (eq.size() != 1 || it == eq.end()) return std::nullopt;
    // No row matches a NULL key.
    if (it->second.is_null()) return DbResult<Value>(Value::integer(0));
    ++select_read_counters().buckets;
    auto ids = index_lookup(pager, *plan.index, it->second);
    if (!ids) return DbResult<Value>(std::unexpected(ids.error()));
    std::sort(ids->begin(), ids->end());
    const auto distinct = std::unique(ids->begin(), ids->end()) - ids->begin();
    return DbResult<Value>(Value::integer(static_cast<int64_t>(distinct)));
}

}  // namespace

std::optional<DbResult<Value>> correlated_count_value(EngineState& state, Pager& pager, const Row& row,
                                                      const Statement& subquery, std::span<const TableDef> outer_tables,
                                                      CorrelatedCountPlans& plans) {
    // The statement's own run would stop at the nesting limit.
    if (state.statement_depth >= kMaxStatementNesting) return std::nullopt;
    auto it = plans.find(&subquery);
    if (it == plans.end())
        it = plans.emplace(&subquery, plan_correlated_count(state, subquery, row, outer_tables)).first;
    if (!it->second) return std::nullopt;
    return counted_through_plan(state, pager, row, subquery, outer_tables, *it->second);
}

}  // namespace pelmora
