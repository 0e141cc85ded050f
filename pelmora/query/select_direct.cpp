// SELECT over one stored table answered by one row id or one index entry: the lookups a
// prepared statement runs again and again. They take the same access path, fetch, filter and
// final stage as the general pipeline of select_table.cpp, without the work that pipeline
// spends on clauses such a statement does not have.
#include "pelmora/btree/btree.h"
#include "pelmora/expressions/condition_helpers.h"
#include "pelmora/expressions/literal_conversion.h"
#include "pelmora/query/planner.h"
#include "pelmora/query/select_exec.h"
#include "pelmora/state/text_scan.h"
#include "pelmora/expressions/value_helpers.h"
#include "platform/unicode.h"

namespace pelmora::select_detail {

namespace {

bool plain_identifier(std::string_view s) {
    if (s.empty()) return false;
    for (char c : s)
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_')) return false;
    return true;
}

// The only column of the table named `name` (ASCII case aside), when `name` is a bare
// identifier: such a name resolves against the table and projects by position.
const ColumnDef* sole_column(const TableDef& t, std::string_view name) {
    if (!plain_identifier(name)) return nullptr;
    const ColumnDef* found = nullptr;
    for (const auto& c : t.columns) {
        if (!exec_text::ieq(c.name, name)) continue;
        if (found) return nullptr;
        found = &c;
    }
    return found;
}

}  // namespace

std::optional<DbResult<std::vector<Row>>> direct_lookup_select(EngineState& state, Pager& pager,
                                                               const stmt::Select& s, const TableDef& t) {
    // No source but the table, one equality, items that are its columns, and no stage after
    // the read: name resolution cannot refuse such a statement, and the general pipeline
    // would only reach the same fetch and final stage.
    if (s.from_subquery || s.join || !s.extra_joins.empty() || s.as_of_timestamp || s.group_by || s.having ||
        !s.order_by.empty() || !s.where_clause || !s.where_clause->is<where::Condition>())
        return std::nullopt;
    const WhereCondition& c = s.where_clause->as<where::Condition>().cond;
    if (c.op != CompareOp::Equals || !sole_column(t, c.column)) return std::nullopt;
    for (const auto& item : s.columns)
        if (!sole_column(t, item)) return std::nullopt;

    WhereExpr where = *s.where_clause;
    convert_where_literals(where, t);
    auto cond = condition_from_where_expr(where);
    if (!cond) return std::nullopt;
    convert_condition_literals(*cond, t);
    const ColumnDef* pk = first_primary_key_column(t);
    const bool int_pk = pk && pk->data_type.kind == DataType::Kind::Integer;
    std::optional<std::vector<uint64_t>> ids;
    bool ids_answer = false;
    if (int_pk) {
        const IntegerKeyRange r = integer_key_range(where, pk->name);
        if (r.used && r.lower && r.upper) {
            if (*r.upper < *r.lower) return std::vector<Row>{};
            if ((s.offset && *s.offset > 0) || (s.limit && *s.limit == 0)) return std::vector<Row>{};
            ids = std::vector<uint64_t>{static_cast<uint64_t>(*r.lower)};
        }
    }
    if (!ids) {
        const WhereCondition& converted = where.as<where::Condition>().cond;
        const TableStats stats = stats_or_default(state.catalog, t.name);
        const EqualityIndex ix =
            equality_index(state.catalog, t.name, stats, platform::to_lower(converted.column), &where);
        if (!ix.index || !ix.worth) return std::nullopt;
        if (converted.value.is_null()) return std::vector<Row>{};
        ++select_read_counters().buckets;
        auto found = index_lookup(pager, *ix.index, converted.value);
        if (!found) return std::unexpected(found.error());
        ids = std::move(*found);
        ids_answer = int_pk && items_need_only_row_id(s, where, t, *pk);
    }

    const ColumnNames names = make_column_names(collect_column_names(t));
    if (ids_answer) {
        const size_t pk_position = static_cast<size_t>(pk - t.columns.data());
        return final_stage(state, rows_of_row_ids(names, pk_position, std::move(*ids)), s.columns, s.distinct,
                           s.offset, s.limit, nullptr);
    }
    auto fetched = fetch_filtered_rows(pager, t, names, std::move(*ids), &*cond, state.functions.get());
    if (!fetched) return std::unexpected(fetched.error());
    return final_stage(state, std::move(*fetched), s.columns, s.distinct, s.offset, s.limit, nullptr);
}

}  // namespace pelmora::select_detail
