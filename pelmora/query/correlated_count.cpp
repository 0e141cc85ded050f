#include "pelmora/query/correlated_count.h"

#include <algorithm>
#include <functional>

#include "pelmora/btree/btree.h"
#include "pelmora/btree/index_bucket.h"
#include "pelmora/expressions/condition_helpers.h"
#include "pelmora/expressions/condition_tree.h"
#include "pelmora/expressions/literal_conversion.h"
#include "pelmora/expressions/value_helpers.h"
#include "pelmora/query/planner.h"
#include "pelmora/query/query_visitors.h"
#include "pelmora/query/select_exec.h"
#include "pelmora/state/text_scan.h"
#include "platform/unicode.h"

namespace pelmora {

namespace {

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
        s->columns.size() != 1)
        return std::nullopt;
    // The table the statement would read: no view or CTE under its name, no system table.
    const Catalog& catalog = state.catalog;
    if (catalog.get_view(s->table) || platform::to_lower(s->table).starts_with("__sys_")) return std::nullopt;
    if (!state.active_ctes.empty() && state.active_ctes.contains(platform::to_lower(s->table))) return std::nullopt;
    const TableDef* t = catalog.get_table(s->table);
    if (!t || !s->where_clause->is<where::ColumnComparison>()) return std::nullopt;
    CorrelatedCountPlan plan;
    plan.table = *t;
    plan.local = collect_catalog_refs(sub, catalog);
    auto where = bound_count_equality(sub, row, plan.local, outer, catalog, *t);
    // Its one item is COUNT(*), which the pipeline answers by the entry's rows.
    if (!where || !select_detail::items_only_count_rows(*s, *where)) return std::nullopt;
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
    // Which side the binder takes the outer value from; the other side names the column.
    const auto& cc = s->where_clause->as<where::ColumnComparison>();
    auto left = outer_column_reference(cc.left_col, plan.local, outer);
    auto right = outer_column_reference(cc.right_col, plan.local, outer);
    if (left.has_value() == right.has_value() || cc.op != CompareOp::Equals) return std::nullopt;
    plan.outer_ref = left ? std::move(*left) : std::move(*right);
    plan.column_position = static_cast<size_t>(column - t->columns.data());
    // Whether the literal conversion reaches the column under the name the equality gives.
    if (column->data_type.kind == DataType::Kind::Integer || column->data_type.kind == DataType::Kind::Real) {
        const Value probe = column->data_type.kind == DataType::Kind::Integer ? Value::real(2.0) : Value::integer(2);
        WhereExpr converted = WhereExpr::condition(c.column, CompareOp::Equals, probe);
        convert_where_literals(converted, *t);
        plan.converts = converted.as<where::Condition>().cond.value.kind() != probe.kind();
    }
    return plan;
}

// The distinct row ids of an entry.
int64_t counted_distinct_ids(std::span<const uint64_t> ids) {
    if (std::is_sorted(ids.begin(), ids.end(), std::less_equal<>())) return static_cast<int64_t>(ids.size());
    std::vector<uint64_t> sorted(ids.begin(), ids.end());
    std::sort(sorted.begin(), sorted.end());
    return std::unique(sorted.begin(), sorted.end()) - sorted.begin();
}

// Reads the whole index once it pays: after several lookups per leaf of an index that is
// not large.
DbResult<void> maybe_read_whole_index(Pager& pager, CorrelatedCountPlan& plan) {
    constexpr uint64_t kFirstLookups = 64, kLookupsPerLeaf = 4, kMaxLeaves = 2048;
    ++plan.lookups;
    if (plan.whole_index || plan.lookups < kFirstLookups) return {};
    if (!plan.leaves) {
        auto leaves = btree_leaf_count(pager, plan.index->root_page, 64, kMaxLeaves + 1);
        if (!leaves) return std::unexpected(leaves.error());
        plan.leaves = *leaves;
    }
    if (*plan.leaves > kMaxLeaves || plan.lookups < kLookupsPerLeaf * *plan.leaves) return {};
    CountedIndexEntries whole;
    auto read = btree_scan_all(pager, plan.index->root_page,
                               [&](uint64_t key, std::span<const uint8_t> payload) -> DbResult<bool> {
                                   auto b = decode_index_bucket(payload);
                                   if (!b) return std::unexpected(b.error());
                                   whole.keys.push_back(key);
                                   whole.firsts.push_back(static_cast<uint32_t>(whole.entries.size()));
                                   for (auto& e : b->entries)
                                       whole.entries.emplace_back(std::move(e.value), counted_distinct_ids(e.row_ids));
                                   return true;
                               });
    if (!read) return std::unexpected(read.error());
    whole.firsts.push_back(static_cast<uint32_t>(whole.entries.size()));
    plan.whole_index = std::move(whole);
    return {};
}

// The distinct rows of the entry for `key` in the index read whole, as a bucket's find
// matches values.
int64_t counted_in_whole_index(const CountedIndexEntries& whole, const Value& key) {
    const uint64_t bucket = index_bucket_key(key);
    const auto it = std::lower_bound(whole.keys.begin(), whole.keys.end(), bucket);
    if (it == whole.keys.end() || *it != bucket) return 0;
    const size_t i = static_cast<size_t>(it - whole.keys.begin());
    for (uint32_t e = whole.firsts[i]; e < whole.firsts[i + 1]; ++e)
        if (whole.entries[e].first.eq(key)) return whole.entries[e].second;
    return 0;
}

// The index path: the row's value bound as the binder binds it, the entry's distinct rows.
DbResult<Value> counted_through_index(Pager& pager, const Row& row, CorrelatedCountPlan& plan) {
    // Rows of one pass share their name list: the reference's column is found once for it.
    if (row.columns != plan.outer_names) {
        plan.outer_names = row.columns;
        plan.outer_position = row.find(plan.outer_ref);
    }
    Value key = plan.outer_position && *plan.outer_position < row.values.size()
                    ? row.values[*plan.outer_position]
                    : row_value_by_reference(row, plan.outer_ref).value_or(Value::null());
    if (plan.converts) key = literal_for_column(plan.table.columns[plan.column_position], key);
    // No row matches a NULL key.
    if (key.is_null()) return Value::integer(0);
    ++select_read_counters().buckets;
    if (auto r = maybe_read_whole_index(pager, plan); !r) return std::unexpected(r.error());
    if (plan.whole_index) return Value::integer(counted_in_whole_index(*plan.whole_index, key));
    auto bucket = read_index_bucket(pager, plan.index->root_page, index_bucket_key(key));
    if (!bucket) return std::unexpected(bucket.error());
    const auto ids = *bucket ? (*bucket)->find(key) : std::nullopt;
    return Value::integer(ids ? counted_distinct_ids(*ids) : 0);
}

// The count through the key, or none when this row's binding is not of the form.
std::optional<DbResult<Value>> counted_through_key(EngineState& state, Pager& pager, const Row& row,
                                                   const Statement& sub, std::span<const TableDef> outer,
                                                   const CorrelatedCountPlan& plan) {
    const TableDef& t = plan.table;
    auto where = bound_count_equality(sub, row, plan.local, outer, state.catalog, t);
    if (!where || platform::to_lower(where->as<where::Condition>().cond.column) != plan.column) return std::nullopt;
    {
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
    if (it->second->index) return counted_through_index(pager, row, *it->second);
    return counted_through_key(state, pager, row, subquery, outer_tables, *it->second);
}

}  // namespace pelmora
