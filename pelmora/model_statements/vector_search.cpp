#include "pelmora/model_statements/vector_search.h"

#include <algorithm>

#include <fmt/format.h>

#include "pelmora/btree/btree.h"
#include "pelmora/btree/record_codec.h"
#include "pelmora/expressions/condition_eval.h"
#include "pelmora/expressions/condition_helpers.h"
#include "pelmora/query/condition_subqueries.h"
#include "pelmora/expressions/literal_conversion.h"
#include "pelmora/query/ordering.h"
#include "pelmora/query/planner.h"
#include "pelmora/query/select_exec.h"
#include "pelmora/query/select_items.h"
#include "pelmora/query/select_subqueries.h"
#include "pelmora/expressions/value_helpers.h"
#include "pelmora/vector/distance.h"

namespace pelmora {

namespace {

// The ids of one index bucket when the whole condition is an equality on an indexed
// column; none when it is not, or the bucket holds no such value.
DbResult<std::optional<std::vector<uint64_t>>> bucket_ids(const EngineState& state, Pager& pager,
                                                          const TableDef& t, const ConditionTree& cond,
                                                          const WhereExpr* where) {
    const auto* cmp = std::get_if<cond::Compare>(&cond.v);
    if (!cmp || cmp->op != CompareOp::Equals) return std::optional<std::vector<uint64_t>>{};
    auto ix = index_for_query_column(state.catalog, t.name, cmp->column, where);
    if (!ix) return std::optional<std::vector<uint64_t>>{};
    ++select_read_counters().buckets;
    auto ids = index_lookup(pager, *ix, cmp->value);
    if (!ids) return std::unexpected(ids.error());
    if (ids->empty()) return std::optional<std::vector<uint64_t>>{};
    return std::optional<std::vector<uint64_t>>(std::move(*ids));
}

// Every row in row-id order, decoded, that passes the condition; with a mask only the
// marked columns are decoded (the others read as NULL).
DbResult<void> scan_rows(Pager& pager, const TableDef& t, const ColumnNames& names, const ConditionTree* cond,
                         const FunctionRegistry* reg, const std::optional<std::vector<bool>>& mask,
                         const std::function<void(uint64_t, Row&&)>& take) {
    ScanCallback cb = [&](uint64_t key, std::span<const uint8_t> payload) -> DbResult<bool> {
        ++select_read_counters().rows_read;
        auto rec = mask ? decode_record_into(payload, names, *mask) : decode_row(payload, names);
        if (!rec) return std::unexpected(rec.error());
        Row row(std::move(rec->columns), std::move(rec->values));
        if (cond && !eval_condition(row, *cond, reg)) return true;
        take(key, std::move(row));
        return true;
    };
    return btree_scan_signed_range(pager, t.root_page, std::nullopt, std::nullopt, false, cb);
}

// One hit's row, decoded as far as `mask` asks (all of it without a mask). A row whose
// wanted values all lie in the part kept in its leaf is decoded from there, so the rest (a
// large vector, mostly) is neither read from its overflow pages nor decoded.
DbResult<std::optional<RecordRow>> fetch_hit_row(Pager& pager, const TableDef& t, uint64_t id,
                                                 const ColumnNames& names, const std::optional<std::vector<bool>>& mask,
                                                 size_t wanted_count) {
    if (mask) {
        auto head = btree_get_prefix(pager, t.root_page, id, 0);
        if (!head) return std::unexpected(head.error());
        if (!*head) return std::optional<RecordRow>{};
        if (auto cut = record_head(**head, wanted_count)) {
            auto rec = decode_record_into(*cut, names, *mask);
            if (!rec) return std::unexpected(rec.error());
            return std::optional<RecordRow>(std::move(*rec));
        }
    }
    auto bytes = btree_get(pager, t.root_page, id);
    if (!bytes) return std::unexpected(bytes.error());
    if (!*bytes) return std::optional<RecordRow>{};
    auto rec = mask ? decode_record_into(**bytes, names, *mask) : decode_row(**bytes, names);
    if (!rec) return std::unexpected(rec.error());
    return std::optional<RecordRow>(std::move(*rec));
}

}  // namespace

std::optional<VectorSearchPlan> plan_vector_search(const EngineState& state, const TableDef& table,
                                                   std::string_view vector_col) {
    std::optional<size_t> first;
    for (size_t i = 0; i < table.columns.size(); ++i)
        if (table.columns[i].data_type.kind == DataType::Kind::Vector) {
            first = i;
            break;
        }
    if (!first) return std::nullopt;
    // A named VECTOR column other than the first has no index: it is scanned.
    if (auto named = find_table_column(table, vector_col);
        named && *named != *first && table.columns[*named].data_type.kind == DataType::Kind::Vector)
        return VectorSearchPlan{*named, false};
    return VectorSearchPlan{*first, state.vector_indexes->contains(catalog_key(table.name))};
}

DbResult<std::vector<Row>> run_vector_search(EngineState& state, Pager& pager, const stmt::VectorSearch& s) {
    std::vector<Row> out;
    if (s.top_k == 0) return out;
    const TableDef* found = state.catalog.get_table(s.table);
    if (!found) return std::unexpected(DbError::table_not_found(s.table));
    const TableDef t = *found;
    const ColumnNames names = make_column_names(collect_column_names(t));
    const std::vector<std::string> items = s.columns.empty() ? *names : s.columns;
    // The output rows' names, made once for every hit.
    const ColumnNames item_names = names_for_items(items);
    const FunctionRegistry* reg = state.functions.get();

    // Subqueries that read the searched row stay correlated and run per candidate row, after
    // the scan that found it; the other conjuncts are tested during the scan.
    const std::vector<TableDef> outer_defs{t};
    const std::span<const TableDef> outer(outer_defs);
    std::optional<WhereExpr> where = s.where_clause;
    if (where) convert_where_literals(*where, t);
    auto cond_r = materialize_optional(state, pager, where, outer);
    if (!cond_r) return std::unexpected(cond_r.error());
    if (*cond_r) convert_condition_literals(**cond_r, t);
    CorrelatedSplit split = split_correlated(std::move(*cond_r));
    const ConditionTree* cond = split.plain ? &*split.plain : nullptr;
    const ConditionTree* correlated = split.correlated ? &*split.correlated : nullptr;
    SubqueryCaches caches;

    const auto plan = plan_vector_search(state, t, s.vector_col);
    if (!plan) return std::unexpected(DbError::sql_syntax(fmt::format("Table '{}' has no VECTOR column", s.table)));

    if (plan->index) {
        std::optional<std::vector<uint64_t>> allowed;
        if (cond && !correlated) {
            auto ids = bucket_ids(state, pager, t, *cond, where ? &*where : nullptr);
            if (!ids) return std::unexpected(ids.error());
            allowed = std::move(*ids);
        }
        if (!allowed && (cond || correlated)) {
            std::vector<uint64_t> passing;
            std::vector<std::pair<uint64_t, Row>> candidates;
            std::optional<std::vector<bool>> mask(std::vector<bool>(t.columns.size(), false));
            if (correlated || !cond || !condition_references_columns(*cond, t, *mask)) mask.reset();
            auto r = scan_rows(pager, t, names, cond, reg, mask, [&](uint64_t id, Row&& row) {
                if (correlated) candidates.emplace_back(id, std::move(row));
                else passing.push_back(id);
            });
            if (!r) return std::unexpected(r.error());
            for (const auto& [id, row] : candidates) {
                auto keep = eval_where_subqueries(state, pager, row, *correlated, outer, caches);
                if (!keep) return std::unexpected(keep.error());
                if (*keep) passing.push_back(id);
            }
            allowed = std::move(passing);
        }
        auto hits = state.vector_indexes->search(catalog_key(t.name), s.query_vector, s.top_k,
                                                 allowed ? &*allowed : nullptr);
        if (!hits) return std::unexpected(hits.error());
        // Only the columns the items read are decoded.
        std::optional<std::vector<bool>> mask = needed_table_columns(t, items, nullptr, {}, false);
        size_t wanted_count = 0;
        if (mask) {
            for (size_t i = 0; i < mask->size(); ++i)
                if ((*mask)[i]) wanted_count = i + 1;
            if (std::all_of(mask->begin(), mask->end(), [](bool b) { return b; })) mask.reset();
        }
        for (const VectorHit& hit : *hits) {
            ++select_read_counters().fetches;
            auto rec = fetch_hit_row(pager, t, hit.id, names, mask, wanted_count);
            if (!rec) return std::unexpected(rec.error());
            if (!*rec) continue;
            auto p = project_row_named(items, item_names, Row(std::move((*rec)->columns), std::move((*rec)->values)),
                                       reg);
            if (!p) return std::unexpected(p.error());
            out.push_back(std::move(*p));
        }
        return out;
    }

    TopKBuffer best;
    uint64_t seq = 0;
    const size_t k = static_cast<size_t>(std::min<uint64_t>(s.top_k, SIZE_MAX));
    const size_t c = plan->column;
    // Only the items' and the condition's columns and the vector column are decoded.
    std::optional<std::vector<bool>> mask;
    if (!correlated) mask = needed_table_columns(t, items, cond, {}, false);
    if (mask) (*mask)[c] = true;
    // With correlated conjuncts the scored rows wait for them in scan order; the heap then
    // takes only the rows they keep, so k rows still come back when k rows qualify.
    std::vector<std::pair<float, Row>> pending;
    auto r = scan_rows(pager, t, names, cond, reg, mask, [&](uint64_t, Row&& row) {
        if (c >= row.values.size() || row.values[c].kind() != Value::Kind::Vector) return;
        const float d = cosine_distance(s.query_vector, row.values[c].as_vector());
        if (correlated) pending.emplace_back(d, std::move(row));
        else best.offer(k, d, seq, row);
    });
    if (!r) return std::unexpected(r.error());
    for (auto& [d, row] : pending) {
        auto keep = eval_where_subqueries(state, pager, row, *correlated, outer, caches);
        if (!keep) return std::unexpected(keep.error());
        if (*keep) best.offer(k, d, seq, row);
    }
    for (auto& e : best.drain_sorted()) {
        auto p = project_row_named(items, item_names, e.row, reg);
        if (!p) return std::unexpected(p.error());
        out.push_back(std::move(*p));
    }
    return out;
}

}  // namespace pelmora
