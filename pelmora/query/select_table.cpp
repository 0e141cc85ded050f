// SELECT over one stored table: full-text pre-search, AS OF, the access paths (key range and
// point, composite and costed single-column index lookups, IN lists, the OR path) and the
// scan with streaming aggregates and GROUP BY, column masks, row-id order and early stop.
#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "pelmora/btree/btree.h"
#include "pelmora/btree/record_codec.h"
#include "pelmora/catalog/time_travel.h"
#include "pelmora/expressions/compiled_expression.h"
#include "pelmora/expressions/condition_eval.h"
#include "pelmora/expressions/condition_helpers.h"
#include "pelmora/query/grouping.h"
#include "pelmora/query/joins.h"
#include "pelmora/expressions/literal_conversion.h"
#include "pelmora/query/name_resolution.h"
#include "pelmora/query/ordering.h"
#include "pelmora/query/planner.h"
#include "pelmora/query/query_visitors.h"
#include "pelmora/query/row_list_ops.h"
#include "pelmora/query/select_exec.h"
#include "pelmora/query/select_items.h"
#include "pelmora/state/text_scan.h"
#include "pelmora/expressions/value_helpers.h"
#include "pelmora/expressions/value_key_set.h"
#include "pelmora/query/windows.h"
#include "platform/unicode.h"

namespace pelmora {

// The counters are thread-local, so concurrent statements on different threads do not mix their
// counts. Callers increment through the returned reference; nothing here sets them back to zero,
// so a reader of one statement's cost has to compare before and after.
SelectReadCounters& select_read_counters() {
    static thread_local SelectReadCounters counters;
    return counters;
}

namespace {

using exec_text::ieq;
using select_detail::final_stage;

using Hits = std::unordered_map<uint64_t, double>;

// The first MATCH on the table-named column with a Text value, left before right.
const Value* find_match_text(const WhereExpr& w, std::string_view table) {
    // An AND and an OR are searched alike, so a MATCH below an OR counts as well. Any other node
    // that is not a plain condition ends its branch with nullptr. The returned pointer leads into
    // the WHERE tree and is valid only as long as that tree.
    if (w.is<where::And>() || w.is<where::Or>()) {
        const auto& l = w.is<where::And>() ? *w.as<where::And>().left : *w.as<where::Or>().left;
        const auto& r = w.is<where::And>() ? *w.as<where::And>().right : *w.as<where::Or>().right;
        if (const Value* v = find_match_text(l, table)) return v;
        return find_match_text(r, table);
    }
    if (!w.is<where::Condition>()) return nullptr;
    const auto& c = w.as<where::Condition>().cond;
    if (c.op == CompareOp::Match && ieq(c.column, table) && c.value.kind() == Value::Kind::Text) return &c.value;
    return nullptr;
}

// No value means the query has no full-text search: the table has no FTS settings, or WHERE is
// absent or holds no fitting MATCH. That differs from an engaged but empty map, where the search
// ran and found nothing; callers choose the ranked scan by the former alone.
DbResult<std::optional<Hits>> fulltext_hits(EngineState& state, Pager& pager, const TableDef& t,
                                            const std::vector<std::string>& columns, const WhereExpr* where) {
    if (!t.fts_config || !where) return std::optional<Hits>{};
    const Value* text = find_match_text(*where, t.name);
    if (!text) return std::optional<Hits>{};
    const std::string key = platform::to_lower(t.name);
    // The index is built by a scan of the whole table on the first search and then kept in the
    // engine state under the lower-cased table name, so later searches skip the scan. A failed
    // scan stores nothing.
    auto it = state.fulltext_indexes.find(key);
    if (it == state.fulltext_indexes.end()) {
        Bm25Index index;
        if (auto r = btree_scan_all(pager, t.root_page, fulltext_index_row_cb(columns, t.fts_config->columns, index)); !r)
            return std::unexpected(r.error());
        it = state.fulltext_indexes.emplace(key, std::move(index)).first;
    }
    Hits hits;
    // Asking for as many results as there are documents keeps the search from cutting off matches.
    // The lower bound of 1 covers an empty index.
    const size_t k = std::max<size_t>(1, it->second.document_count());
    // Scores are stored negated: 2.5 becomes -2.5, so an ascending ORDER BY rank puts the higher
    // scores first.
    for (const auto& [id, score] : it->second.search_normalized(text->as_text(), k))
        hits[id] = -static_cast<double>(score);
    return std::optional<Hits>(std::move(hits));
}

// "t.id" gives "id"; a name without a dot comes back whole. The result is a view into the
// argument's text.
std::string_view after_last_dot(std::string_view s) {
    auto dot = s.rfind('.');
    return dot == std::string_view::npos ? s : s.substr(dot + 1);
}

// Facts about the statement, gathered once before any row is read. They decide which access paths
// are allowed and which stages must follow the read. `ranking` is set only when a full-text search
// ran.
struct Flags {
    bool aggregate = false, subquery_item = false, ranking = false, grouped = false, ordered = false, window = false;
    bool correlated = false;  // a condition holds correlated subqueries
};

// The alias is ignored, so "rank AS r" counts, and so does bm25( with whatever argument follows.
bool names_rank(std::string_view text) {
    auto [expr, alias] = split_alias(text);
    std::string_view e = exec_text::trim(expr);
    return ieq(e, "rank") || (e.size() >= 5 && ieq(e.substr(0, 5), "bm25("));
}

// ORDER BY, DISTINCT, OFFSET and LIMIT over rows already shaped (group rows).
DbResult<std::vector<Row>> finish_group_rows(std::vector<Row> rows, const stmt::Select& s) {
    // Duplicates go before the cut so that LIMIT counts distinct rows: a, a, b with LIMIT 2 gives
    // a, b.
    if (!s.order_by.empty()) sort_rows(rows, s.order_by);
    if (s.distinct) {
        std::vector<Row> out;
        DistinctRows filter;
        for (Row& r : rows) (void)filter.insert(out, std::move(r), 0, false, 0);
        rows = std::move(out);
    }
    select_detail::apply_offset_limit(rows, s.offset, s.limit);
    return rows;
}

// ORDER BY with a small LIMIT over a scan keeps only the rows that can still be returned.
constexpr uint64_t kMaxBufferedLimit = 65536;

// `keys` has one entry per ORDER BY term, in order: the column's position in the row, or no value
// where the name is not found.
struct BufferedOrder {
    size_t n = 0;  // LIMIT + OFFSET
    std::vector<std::optional<size_t>> keys;
};

// The buffer an ORDER BY with LIMIT takes over the table's rows, or none when the rows are
// collected and sorted whole: a large LIMIT, or an ORDER BY name that is a select-list alias
// rather than a column (its value is computed per row before the sort).
std::optional<BufferedOrder> buffered_order(const stmt::Select& s, const ColumnNames& names) {
    if (!s.limit) return std::nullopt;
    const uint64_t off = s.offset.value_or(0);
    // OFFSET rows must be kept too, since they are dropped only after the sort: LIMIT 10 OFFSET 20
    // keeps 30. The sum is held at UINT64_MAX instead of wrapping to a small number, and then
    // fails the size test below.
    const uint64_t n = *s.limit > UINT64_MAX - off ? UINT64_MAX : *s.limit + off;
    if (n > kMaxBufferedLimit) return std::nullopt;
    BufferedOrder out;
    out.n = static_cast<size_t>(n);
    // A row of placeholder values, made only so that ORDER BY names are looked up by the same
    // Row::find as on a real row.
    const Row probe(names, std::vector<Value>(names->size()));
    for (const auto& ob : s.order_by) {
        const bool column = std::any_of(names->begin(), names->end(), [&](const std::string& c) { return ieq(c, ob.column); });
        if (!column)
            for (const auto& it : s.columns)
                if (auto alias = split_alias(it).second; alias && ieq(*alias, ob.column)) return std::nullopt;
        out.keys.push_back(probe.find(ob.column));
    }
    return out;
}

}  // namespace

namespace select_detail {

// Reads the rows behind a candidate list from an access path. The ids may come unsorted and
// repeated; the result is in row-id order with each row once. The condition is tested again on
// each row, because an index path usually covers just part of it; a null `cond` keeps every row
// found.
DbResult<std::vector<Row>> fetch_filtered_rows(Pager& pager, const TableDef& t, const ColumnNames& names,
                                               std::vector<uint64_t> ids, const ConditionTree* cond,
                                               const FunctionRegistry* reg) {
    // Row ids are signed keys carried as uint64_t. An unsigned sort would put -1 after all
    // positive ids, while a scan of the table in signed order meets it first.
    std::sort(ids.begin(), ids.end(), [](uint64_t a, uint64_t b) {
        return static_cast<int64_t>(a) < static_cast<int64_t>(b);
    });
    ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
    std::vector<Row> rows;
    for (uint64_t id : ids) {
        ++select_read_counters().fetches;
        auto bytes = btree_get(pager, t.root_page, id);
        if (!bytes) return std::unexpected(bytes.error());
        // An id without a stored row is skipped and is not an error. It still counts as a fetch,
        // but not as a row read.
        if (!*bytes) continue;
        ++select_read_counters().rows_read;
        std::vector<Value> values;
        values.reserve(names->size());
        if (auto r = decode_row_values(**bytes, names->size(), values); !r) return std::unexpected(r.error());
        Row row(names, std::move(values));
        if (cond && !eval_condition(row, *cond, reg)) continue;
        rows.push_back(std::move(row));
    }
    return rows;
}

// A WHERE clause that is one equality, answered by a single-column index, needs no row read
// when every select item is the integer primary key (the only key column): the condition
// holds for each row id of the key's entry (the entry's values equal the key exactly), and
// the key column's value is the row id. SQLite answers such a query from its index alone.
bool items_need_only_row_id(const stmt::Select& s, const WhereExpr& where, const TableDef& t, const ColumnDef& pk) {
    if (s.columns.empty() || !where.is<where::Condition>()) return false;
    const std::string& name = from_qualifier(s);
    if (where.as<where::Condition>().cond.op != CompareOp::Equals) return false;
    // With a composite primary key the key column's value could not be taken from the row id, so
    // exactly one key column is required.
    if (std::count_if(t.columns.begin(), t.columns.end(), [](const ColumnDef& c) { return c.primary_key; }) != 1)
        return false;
    for (const auto& item : s.columns) {
        std::string_view expr = exec_text::trim(split_alias(item).first);
        // Strips the table's qualifier: with the qualifier "t", "t.id" becomes "id". The length
        // test makes sure that something follows the dot.
        if (expr.size() > name.size() + 1 && ieq(expr.substr(0, name.size()), name) && expr[name.size()] == '.')
            expr = expr.substr(name.size() + 1);
        if (!ieq(expr, pk.name)) return false;
    }
    return true;
}

// Tells whether the row count of one index entry can answer the whole query: WHERE must be a
// single equality and each item COUNT(*). Blanks are removed first, so "count( * )" fits.
// COUNT(col) does not, as it would have to look at the column for NULLs.
bool items_only_count_rows(const stmt::Select& s, const WhereExpr& where) {
    if (s.columns.empty() || !where.is<where::Condition>()) return false;
    if (where.as<where::Condition>().cond.op != CompareOp::Equals) return false;
    for (const auto& item : s.columns) {
        std::string compact;
        for (char c : split_alias(item).first)
            if (c != ' ' && c != '\t' && c != '\n' && c != '\r') compact += c;
        if (!ieq(compact, "COUNT(*)")) return false;
    }
    return true;
}

// Finds the index for an equality on `column` and whether it is worth using. The two answers are
// separate: without an index the caller tries its next equality, while an index that is not worth
// it makes the caller stop looking. On equal cost the index wins.
EqualityIndex equality_index(const Catalog& catalog, std::string_view table, const TableStats& stats,
                             const std::string& column, const WhereExpr* where) {
    EqualityIndex out;
    out.index = index_for_query_column(catalog, table, column, where);
    if (!out.index) return out;
    // Without statistics an indexed equality always takes its index.
    const CostModel model;
    const bool analysed = catalog.get_table_stats(table) != nullptr;
    const double sel = table_selectivity(stats, column, true);
    out.worth = !analysed || plan_seq_scan(model, stats, sel).total_cost >=
                                 plan_index_scan(model, stats, out.index->name, column, sel).total_cost;
    return out;
}

// Builds rows from ids alone, with no table read. Only the key column gets a value and the others
// stay at their default, so the result is usable only where nothing else is read. Order and
// removal of duplicates match fetch_filtered_rows, so both paths return rows alike.
std::vector<Row> rows_of_row_ids(const ColumnNames& names, size_t pk_position, std::vector<uint64_t> ids) {
    std::sort(ids.begin(), ids.end(), [](uint64_t a, uint64_t b) {
        return static_cast<int64_t>(a) < static_cast<int64_t>(b);
    });
    ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
    std::vector<Row> rows;
    rows.reserve(ids.size());
    for (uint64_t id : ids) {
        std::vector<Value> values(names->size());
        values[pk_position] = Value::integer(static_cast<int64_t>(id));
        rows.emplace_back(names, std::move(values));
    }
    return rows;
}

}  // namespace select_detail

using select_detail::equality_index;
using select_detail::fetch_filtered_rows;
using select_detail::items_need_only_row_id;
using select_detail::items_only_count_rows;
using select_detail::rows_of_row_ids;

// When direct_lookup_select gives a result, that is the answer and the pipeline is not entered;
// otherwise the general path below runs.
DbResult<std::vector<Row>> run_stored_select(EngineState& state, Pager& pager, const stmt::Select& s,
                                             const TableDef& table) {
    if (auto direct = select_detail::direct_lookup_select(state, pager, s, table)) return std::move(*direct);
    return select_detail::run_stored_pipeline(state, pager, s, table);
}

// Prepares names, conditions and select items, then takes rows from one source: history, a join, a
// list of row ids from an index or key, or a table scan. `rows_read` and `ids` tell the later
// steps whether a source was already found. Afterwards come the correlated filter, grouping,
// window functions, sort and projection, in that order. Several paths finish early when no later
// stage needs their rows.
DbResult<std::vector<Row>> select_detail::run_stored_pipeline(EngineState& state, Pager& pager, const stmt::Select& s,
                                                              const TableDef& table) {
    // `pk` further down points into this copy, and its position is computed against t.columns, so
    // both must refer to the same object.
    const TableDef t = table;
    const std::vector<std::string> col_names = collect_column_names(t);
    const ColumnNames names = make_column_names(col_names);
    const FunctionRegistry* reg = state.functions.get();
    // A missing joined table is reported here, before names are resolved against the sources.
    auto check_join = [&](const JoinClause& j) -> DbResult<void> {
        if (!state.catalog.get_table(j.table)) return std::unexpected(DbError::table_not_found(j.table));
        return {};
    };
    if (s.join)
        if (auto r = check_join(*s.join); !r) return std::unexpected(r.error());
    for (const auto& j : s.extra_joins)
        if (auto r = check_join(j); !r) return std::unexpected(r.error());
    const std::vector<SourceNames> sources = stored_sources(s, t, state.catalog);
    if (auto r = resolve_select_names(s, sources, reg); !r) return std::unexpected(r.error());
    const RunningSelect running(sources);
    // Numeric literals take the stored kind of their column, for the condition and the
    // access paths alike.
    std::optional<WhereExpr> where_conv = s.where_clause;
    // The statement is const, so a copy is converted. `where` points into that copy, which
    // therefore has to live through the access path search.
    if (where_conv) convert_where_literals(*where_conv, t);
    const WhereExpr* where = where_conv ? &*where_conv : nullptr;

    const bool joined = s.join.has_value() || !s.extra_joins.empty();
    // A join reads whole tables; the full-text hit map serves single-table reads only.
    auto hits_r = joined ? DbResult<std::optional<Hits>>{} : fulltext_hits(state, pager, t, col_names, where);
    if (!hits_r) return std::unexpected(hits_r.error());
    const std::optional<Hits> hits = std::move(*hits_r);

    std::optional<JoinPlan> join_plan;
    // Subqueries reading this table's row (or a joined table's) run per row (correlated); the
    // access paths, the scan and the join test the other conjuncts, the correlated ones filter
    // what they read. Joined tables convert their literals per table, in the join plan.
    // Each stands under the name the query reads it by, its alias where the parser kept one.
    std::vector<TableDef> outer_defs{t};
    outer_defs[0].name = from_qualifier(s);
    if (joined) {
        auto add = [&](const JoinClause& j) {
            if (const TableDef* d = state.catalog.get_table(j.table)) {
                outer_defs.push_back(*d);
                outer_defs.back().name = join_qualifier(j);
            }
        };
        if (s.join) add(*s.join);
        for (const auto& j : s.extra_joins) add(j);
    }
    const std::span<const TableDef> outer(outer_defs);
    auto cond_r = materialize_optional(state, pager, joined ? s.where_clause : where_conv, outer);
    if (!cond_r) return std::unexpected(cond_r.error());
    // A second conversion, this time on the tree: values put there by subqueries were not yet
    // known when the WHERE text was converted above.
    if (!joined && *cond_r) convert_condition_literals(**cond_r, t);
    // The two halves are joined by AND. Only the plain half is tested while rows are read; the
    // correlated half is applied to the collected rows later. Either may be absent.
    CorrelatedSplit where_split = split_correlated(std::move(*cond_r));
    if (joined) {
        auto plan = plan_stored_join(state, s, t, where_split.plain ? &*where_split.plain : nullptr);
        if (!plan) return std::unexpected(plan.error());
        join_plan = std::move(*plan);
    }
    const std::optional<ConditionTree>& cond = where_split.plain;
    auto having_r = materialize_optional(state, pager, s.having, outer);
    if (!having_r) return std::unexpected(having_r.error());
    CorrelatedSplit having_split = split_correlated(std::move(*having_r));
    const std::optional<ConditionTree>& having = having_split.plain;
    const ConditionTree* cp = cond ? &*cond : nullptr;
    // Serves both WHERE and HAVING, and leaves the list as it is when the split has no correlated
    // half.
    auto filter_correlated = [&](std::vector<Row>& list, const CorrelatedSplit& split) -> DbResult<void> {
        if (!split.correlated) return {};
        return filter_rows_with_subqueries(state, pager, list, *split.correlated, outer);
    };

    const std::vector<std::string>& items = s.columns;
    Flags f;
    f.window = has_window_item(items);
    for (const auto& it : items) f.aggregate = f.aggregate || GroupAccumulator::is_aggregate_item(it);
    f.subquery_item = has_subquery_item(items);
    f.correlated = where_split.correlated || having_split.correlated;
    f.grouped = s.group_by.has_value();
    f.ordered = !s.order_by.empty();
    // Without a full-text search, "rank" is an ordinary name, so a table may have a column called
    // that.
    if (hits) {
        for (const auto& it : items) f.ranking = f.ranking || names_rank(it);
        for (const auto& o : s.order_by) f.ranking = f.ranking || names_rank(o.column);
    }
    std::optional<ColumnNames> ranked_names;
    if (f.ranking) {
        // The two ranking names go after the table's own columns, which keep their positions.
        std::vector<std::string> ext = col_names;
        ext.push_back("rank");
        ext.push_back(fmt::format("bm25({})", t.name));
        ranked_names = make_column_names(std::move(ext));
    }

    std::optional<std::vector<PreparedSelectItem>> prepared;
    if (f.subquery_item) {
        auto p = parse_select_items(state, pager, items, outer);
        if (!p) return std::unexpected(p.error());
        prepared = std::move(*p);
    }
    const std::vector<PreparedSelectItem>* pp = prepared ? &*prepared : nullptr;
    // Correlated subqueries bound to group rows read the groups' columns too.
    auto correlated_on_groups = [&] {
        if (having_split.correlated) return true;
        return pp && std::any_of(pp->begin(), pp->end(), [](const PreparedSelectItem& p) { return p.correlated(); });
    };
    // Tells whether rows must pass through more work before projection. DISTINCT, OFFSET and LIMIT
    // are left out because final_stage applies them itself.
    auto later_stages = [&] {
        return f.ordered || f.grouped || f.aggregate || f.subquery_item || f.correlated || f.window;
    };

    std::vector<Row> rows;
    // Set by whichever source fills `rows`; each later source checks it, so the table is not read
    // a second time.
    bool rows_read = false;
    // Set when the scan direction already gives the ORDER BY order, which lets the sort at the end
    // be skipped.
    bool rowid_order = false;

    if (s.as_of_timestamp) {
        const TableDef* tt = state.catalog.get_table(kTimeTravelTable);
        // AS OF is accepted when the table or the whole engine is versioned, or when a history
        // table exists; otherwise the query is an error.
        if (!t.system_versioning && !state.system_versioning && !tt)
            return std::unexpected(DbError::sql_syntax(fmt::format(
                "Table '{}' does not have SYSTEM_VERSIONING enabled. Enable with PRAGMA time_travel = ON or "
                "CREATE TABLE ... WITH (SYSTEM_VERSIONING = TRUE)",
                t.name)));
        if (tt && !joined) {
            RowTest test;
            if (cp) test = [cp, reg](const Row& r) { return eval_condition(r, *cp, reg); };
            auto r = btree_scan_all(pager, tt->root_page,
                                    temporal_rows_cb(t.name, static_cast<uint64_t>(*s.as_of_timestamp), names,
                                                     cp ? &test : nullptr, rows));
            if (!r) return std::unexpected(r.error());
        }
        // Set even when no history table exists, so that a single-table AS OF query gives no rows
        // instead of the current ones.
        rows_read = true;
    }

    if (join_plan) {
        auto out = run_stored_join(state, pager, s, *join_plan);
        if (!out) return std::unexpected(out.error());
        // A final result has been through all the stages already. Otherwise the joined rows
        // continue with the stages below, like rows of a single table.
        if (out->final) return std::move(out->rows);
        rows = std::move(out->rows);
        rows_read = true;
    }

    // Key range from the integer primary key.
    const ColumnDef* pk = first_primary_key_column(t);
    const bool int_pk = pk && pk->data_type.kind == DataType::Kind::Integer;
    std::optional<int64_t> lo, hi;
    // No value means that no access path was found and the table is scanned. An empty list means
    // that a path was found and no row can match.
    std::optional<std::vector<uint64_t>> ids;
    bool ids_answer = false;  // the ids alone answer the query (items_need_only_row_id)
    bool ids_counted = false;  // the count of the ids alone answers it (items_only_count_rows)
    if (!rows_read && int_pk && where) {
        IntegerKeyRange r = integer_key_range(*where, pk->name);
        if (r.used) {
            lo = r.lower;
            hi = r.upper;
        }
        // Contradicting bounds, such as id >= 10 AND id <= 5, match nothing. Grouped and aggregate
        // queries must go on, because COUNT(*) over no rows still returns a row.
        if (lo && hi && *hi < *lo && !f.grouped && !f.aggregate) return std::vector<Row>{};
        // Equal bounds, as from id = 7, name a single row, which is fetched by key and not scanned
        // for. With at most one row, a positive OFFSET or LIMIT 0 leaves nothing. Full-text
        // queries stay out because their rows must go through the hit map.
        if (lo && hi && *lo == *hi && !f.grouped && !f.aggregate && !f.window && !hits) {
            if ((s.offset && *s.offset > 0) || (s.limit && *s.limit == 0)) return std::vector<Row>{};
            ids = std::vector<uint64_t>{static_cast<uint64_t>(*lo)};
        }
    }

    if (!rows_read && !ids && where && !hits) {
        const TableStats stats = stats_or_default(state.catalog, t.name);
        const CostModel model;
        EqualityMap eq;
        collect_equality_constants(*where, eq);
        // An index over several columns is tried first, as it narrows more than one equality can.
        if (!f.ordered && !f.grouped && !f.aggregate && !f.window && eq.size() >= 2) {
            std::vector<std::string> cols;
            for (const auto& [k, _] : eq) cols.push_back(k);
            if (auto ix = best_composite_index(state.catalog, t.name, cols, where)) {
                std::vector<Value> vals = equality_values_for_columns(ix->columns, eq);
                auto key = build_index_key(IndexKeyRow{ix->columns, vals}, ix->columns);
                // When no key can be built from the known values, `ids` stays unset and the
                // single-column search below goes on.
                if (key) {
                    ++select_read_counters().buckets;
                    auto found = index_lookup(pager, *ix, key->value);
                    if (!found) return std::unexpected(found.error());
                    // An empty result is not taken as the answer here; the single-column
                    // equalities are tried next. There, by contrast, an empty entry is final.
                    if (!found->empty()) ids = std::move(*found);
                }
            }
        }
        if (!ids) {
            // The first equality that has an index decides. If that index costs more than a scan,
            // the loop ends and no other equality is tried.
            for (const auto& [col, value] : eq) {
                auto ix = equality_index(state.catalog, t.name, stats, col, where);
                if (!ix.index) continue;
                if (!ix.worth) break;
                // No row matches a NULL or an absent key; an aggregate still gives its row.
                if (value.is_null()) {
                    ids.emplace();
                    break;
                }
                ++select_read_counters().buckets;
                auto found = index_lookup(pager, *ix.index, value);
                if (!found) return std::unexpected(found.error());
                ids = std::move(*found);
                // Both shortcuts are possible only here, where the ids come from one single-column
                // equality; the helpers check that this equality is the whole WHERE clause.
                ids_answer = int_pk && items_need_only_row_id(s, *where, t, *pk);
                // Anything that needs more than the bare count, such as GROUP BY, HAVING or
                // DISTINCT, turns the counting shortcut off.
                ids_counted = !f.grouped && !f.window && !f.correlated && !s.distinct && !s.having &&
                              items_only_count_rows(s, *where);
                break;
            }
        }
        if (!ids) {
            std::vector<const where::InList*> lists;
            // The first list that qualifies supplies the ids. The remaining conditions are still
            // tested on each fetched row.
            collect_in_list_conjuncts(*where, lists);
            for (const auto* in : lists) {
                const std::string_view col = after_last_dot(in->column);
                if (int_pk && ieq(col, pk->name)) {
                    const size_t n = in->values.size();
                    // An empty list matches no row, so the answer is an empty id list and not a
                    // scan.
                    if (n == 0) {
                        ids.emplace();
                        break;
                    }
                    // Up to 64 keys are fetched one by one whatever the table's size. From 65 to
                    // 512 this needs a table of more than four times as many rows: 100 keys need
                    // over 400 rows, or else a scan is preferred. Longer lists are passed over.
                    if (n <= 512 && (n < 65 || stats.row_count > 4 * n)) {
                        std::vector<uint64_t> v;
                        for (int64_t id : sorted_rowids_from_set(build_value_key_set(in->values)))
                            v.push_back(static_cast<uint64_t>(id));
                        ids = std::move(v);
                        break;
                    }
                    continue;
                }
                if (in->values.size() > 128) continue;
                auto ix = index_for_query_column(state.catalog, t.name, col, where);
                if (!ix) continue;
                // Lists of up to 16 values use the index without a cost check. From 17 to 128 the
                // cost of one lookup is multiplied by the number of values: 20 lookups at cost 8
                // make 160, which loses to a scan costing 150 and beats one costing 200.
                if (in->values.size() > 16) {
                    const double sel = table_selectivity(stats, std::string(col), true);
                    const double one = plan_index_scan(model, stats, ix->name, col, sel).total_cost;
                    if (plan_seq_scan(model, stats, sel).total_cost < static_cast<double>(in->values.size()) * one)
                        continue;
                }
                std::vector<uint64_t> v;
                for (const Value& val : in->values) {
                    // Comparing with NULL is never true, so a NULL in the list cannot add a row.
                    if (val.is_null()) continue;
                    ++select_read_counters().buckets;
                    auto found = index_lookup(pager, *ix, val);
                    if (!found) return std::unexpected(found.error());
                    // Ids may repeat when the list repeats a value; fetch_filtered_rows removes
                    // the duplicates.
                    v.insert(v.end(), found->begin(), found->end());
                }
                ids = std::move(v);
                break;
            }
        }
        // Tried only when the OR is the top of the WHERE clause. Without a result from
        // or_branch_row_ids the query falls through to the scan.
        if (!ids && where->is<where::Or>() && !f.grouped && !f.window) {
            auto r = or_branch_row_ids(state, pager, t.name, t.columns, *where, stats.row_count);
            if (!r) return std::unexpected(r.error());
            if (*r) ids = std::move(**r);
        }
    }

    if (ids && ids_answer && !later_stages()) {
        const size_t pk_position = static_cast<size_t>(pk - t.columns.data());
        return final_stage(state, rows_of_row_ids(names, pk_position, std::move(*ids)), items, s.distinct, s.offset,
                           s.limit, pp);
    }
    if (ids && ids_counted) {
        // COUNT(*) reads no value: each row of the entry counts as a row of NULLs.
        std::sort(ids->begin(), ids->end());
        ids->erase(std::unique(ids->begin(), ids->end()), ids->end());
        rows.assign(ids->size(), Row(names, std::vector<Value>(names->size())));
        rows_read = true;
        ids.reset();
    }
    if (ids) {
        auto fetched = fetch_filtered_rows(pager, t, names, std::move(*ids), cp, reg);
        if (!fetched) return std::unexpected(fetched.error());
        if (!later_stages())
            return final_stage(state, std::move(*fetched), items, s.distinct, s.offset, s.limit, pp);
        rows = std::move(*fetched);
        rows_read = true;
    }

    if (!rows_read) {
        // A streaming query feeds each row to the accumulator as it is decoded, so the table's
        // rows are never held in memory. Anything that needs the rows together, such as a
        // correlated condition, takes the collecting path instead.
        const bool streaming_aggregate =
            !f.ordered && !f.grouped && f.aggregate && !s.distinct && !f.subquery_item && !f.correlated;
        const bool streaming_group = f.grouped && !hits && !f.correlated && !f.window;
        // Marks the columns worth decoding; without a mask the whole row is decoded. A correlated
        // WHERE rules it out, because its half is not in `cp` and the columns its subqueries read
        // would be missed.
        std::optional<std::vector<bool>> mask;
        if (!hits && !where_split.correlated)
            mask = needed_table_columns(t, items, cp, s.order_by, f.ranking, s.group_by, having ? &*having : nullptr);
        std::vector<Value> scratch;
        // The condition is read once for the whole scan, when it can be, and tried on the
        // decoded values by position.
        std::optional<CompiledCondition> compiled;
        if (cp && !hits && !where_split.correlated) {
            compiled = CompiledCondition::compile(*cp, names, reg);
            if (compiled) {
                // The mask is asked for again without the condition, and the compiled condition
                // then marks the columns it really reads.
                mask = needed_table_columns(t, items, nullptr, s.order_by, f.ranking, s.group_by,
                                            having ? &*having : nullptr);
                // The compiled test runs only in the branches where a mask is set, so one must
                // exist even when all columns are needed.
                if (mask) compiled->mark_columns(*mask);
                else mask.emplace();  // every column
            }
        }
        // One row for the whole scan, its values decoded in place cell after cell; answers
        // whether the row passes the condition.
        Row held(names, {});
        auto read_row = [&](std::span<const uint8_t> payload) -> DbResult<bool> {
            ++select_read_counters().rows_read;
            std::vector<Value>& values = held.values;
            if (mask) {
                if (auto r = decode_record(payload, *mask, values); !r) return std::unexpected(r.error());
                // A record may hold fewer values than the table has columns. With 3 values in a
                // 5-column table, two default values are added, so that lookups by position stay
                // in range.
                if (values.size() < names->size()) values.resize(names->size());
                return compiled ? compiled->test(values) : !cp || eval_condition_indexed(values, t, *cp);
            }
            if (auto r = decode_row_values(payload, names->size(), values); !r) return std::unexpected(r.error());
            return !cp || eval_condition(held, *cp, reg);
        };
        if (streaming_aggregate || streaming_group) {
            GroupAccumulator acc(items, s.group_by, having ? &*having : nullptr, reg);
            // Correlated conditions are excluded from streaming, so this concerns correlated
            // select items: their subqueries need the group's columns, which would otherwise be
            // absent from the group rows.
            if (correlated_on_groups()) acc.keep_group_columns();
            // The hot loop of every aggregate scan: the row's read and test written out here.
            std::vector<Value>& values = held.values;
            ScanCallback cb = [&](uint64_t, std::span<const uint8_t> payload) -> DbResult<bool> {
                ++select_read_counters().rows_read;
                if (mask) {
                    if (auto r = decode_record(payload, *mask, values); !r) return std::unexpected(r.error());
                    if (values.size() < names->size()) values.resize(names->size());
                    if (compiled) {
                        // Returning true for a rejected row keeps the scan going; an aggregate has
                        // to see the whole range.
                        if (!compiled->test(values)) return true;
                    } else if (cp && !eval_condition_indexed(values, t, *cp)) {
                        return true;
                    }
                } else {
                    if (auto r = decode_row_values(payload, names->size(), values); !r) return std::unexpected(r.error());
                    if (cp && !eval_condition(held, *cp, reg)) return true;
                }
                // `held` is overwritten by the next cell, so the accumulator must take what it
                // needs during this call.
                if (auto r = acc.add(held); !r) return std::unexpected(r.error());
                return true;
            };
            // The key range narrows the scan, and an unset bound leaves that end open. The full
            // condition is still tested on each row.
            if (auto r = btree_scan_signed_range(pager, t.root_page, lo, hi, false, cb); !r)
                return std::unexpected(r.error());
            auto out = acc.finish();
            if (!out) return std::unexpected(out.error());
            // Subquery items must be filled before the group columns are dropped, because the
            // subqueries may read them.
            if (auto r = select_detail::fill_subquery_items(state, *out, pp); !r) return std::unexpected(r.error());
            acc.drop_group_columns(*out);
            if (streaming_aggregate) {
                select_detail::apply_offset_limit(*out, s.offset, s.limit);
                return std::move(*out);
            }
            return finish_group_rows(std::move(*out), s);
        }
        // Row-id order needs no sort.
        bool descending = false;
        // With a single ORDER BY term on the integer primary key, the order of the table itself
        // can serve, read backwards for DESC.
        if (int_pk && s.order_by.size() == 1 && !f.grouped && !f.aggregate && !f.ranking && !f.window) {
            std::string_view col = s.order_by[0].column;
            const std::string& name = from_qualifier(s);
            if (col.size() > name.size() + 1 && ieq(col.substr(0, name.size()), name) && col[name.size()] == '.')
                col = col.substr(name.size() + 1);
            bool alias = false;
            // An alias takes the name away from the column: in SELECT a AS id ... ORDER BY id the
            // sort is by a, so scan order would be wrong. "id AS id" does no harm and is allowed.
            for (const auto& it : items) {
                auto [expr, a] = split_alias(it);
                if (a && ieq(exec_text::trim(*a), col) && !ieq(exec_text::trim(expr), col)) alias = true;
            }
            if (ieq(col, pk->name) && !alias) {
                rowid_order = true;
                descending = !s.order_by[0].is_ascending;
            }
        }
        // ORDER BY with LIMIT: the rows that sort first, kept while the scan runs.
        std::optional<BufferedOrder> buffered;
        // The buffer may drop rows during the scan, so it is used only when no later stage could
        // need a dropped row. DISTINCT is out because duplicates would use up places meant for
        // other values.
        if (f.ordered && !rowid_order && !s.distinct && !f.grouped && !f.aggregate && !f.correlated && !f.window &&
            !f.subquery_item && !hits)
            buffered = buffered_order(s, names);
        if (buffered) {
            OrderedLimitBuffer buffer(buffered->n, std::move(buffered->keys), s.order_by);
            ScanCallback cb = [&](uint64_t, std::span<const uint8_t> payload) -> DbResult<bool> {
                auto pass = read_row(payload);
                if (!pass) return std::unexpected(pass.error());
                // The values are checked first, so a row that cannot be among the first LIMIT +
                // OFFSET is not added.
                if (*pass && buffer.admits(held.values)) buffer.add(held);
                return true;
            };
            if (auto r = btree_scan_signed_range(pager, t.root_page, lo, hi, false, cb); !r)
                return std::unexpected(r.error());
            ++select_read_counters().sorts;
            // The buffer still holds the OFFSET rows, which final_stage drops.
            return final_stage(state, buffer.take_sorted(), items, false, s.offset, s.limit, pp);
        }
        std::optional<size_t> stop;
        // The scan can stop early only when each row kept is one that counts and its order is
        // final. LIMIT 10 OFFSET 5 stops after 15 rows. Sorting, DISTINCT, grouping, window
        // functions and correlated filters all need rows beyond that point.
        if ((!f.ordered || rowid_order) && s.limit && !s.distinct && !f.grouped && !f.aggregate && !f.correlated &&
            !f.window) {
            const uint64_t off = s.offset.value_or(0);
            const uint64_t n = off > UINT64_MAX - *s.limit ? UINT64_MAX : off + *s.limit;
            stop = static_cast<size_t>(std::min<uint64_t>(n, SIZE_MAX));
            // LIMIT 0 without OFFSET returns at once, without a scan.
            if (*stop == 0) return std::vector<Row>{};
        }
        // The scan description holds pointers to locals of this function, such as the mask, the
        // hits and the compiled condition, so these must stay unchanged until the scan ends.
        RankedScan scan{names, t, mask ? &*mask : nullptr, cp, reg, hits ? &*hits : nullptr, t.name,
                        ranked_names ? &*ranked_names : nullptr, stop, compiled ? &*compiled : nullptr};
        ScanCallback inner = select_rows_ranked_cb(scan, scratch, rows);
        // Wraps the row callback to count each visited row, including those the condition rejects.
        ScanCallback counted = [&inner](uint64_t k, std::span<const uint8_t> p) {
            ++select_read_counters().rows_read;
            return inner(k, p);
        };
        if (auto r = btree_scan_signed_range(pager, t.root_page, lo, hi, descending, counted); !r)
            return std::unexpected(r.error());
    }

    // This must come before grouping and window functions, so that they see only rows that pass
    // the whole WHERE clause.
    if (auto r = filter_correlated(rows, where_split); !r) return std::unexpected(r.error());
    // Grouping over collected rows, for the cases that did not stream: rows from an index, a join
    // or history, and scans with correlated conditions, for example.
    if (f.grouped || f.aggregate) {
        GroupAccumulator acc(items, s.group_by, having ? &*having : nullptr, reg);
        if (correlated_on_groups()) acc.keep_group_columns();
        for (const Row& r : rows)
            if (auto a = acc.add(r); !a) return std::unexpected(a.error());
        auto out = acc.finish();
        if (!out) return std::unexpected(out.error());
        if (auto r = select_detail::fill_subquery_items(state, *out, pp); !r) return std::unexpected(r.error());
        // The correlated HAVING reads the group's columns, so it runs before drop_group_columns
        // removes them.
        if (auto r = filter_correlated(*out, having_split); !r) return std::unexpected(r.error());
        acc.drop_group_columns(*out);
        if (!f.grouped) {
            select_detail::apply_offset_limit(*out, s.offset, s.limit);
            return std::move(*out);
        }
        // Here window functions work on the group rows, after HAVING has removed groups.
        if (f.window)
            if (auto r = apply_window_functions_in_place(*out, items, reg); !r) return std::unexpected(r.error());
        return finish_group_rows(std::move(*out), s);
    }

    // Window values are computed before the sort, which lets ORDER BY refer to them.
    if (f.window)
        if (auto r = apply_window_functions(rows, items, reg); !r) return std::unexpected(r.error());
    if (f.ordered && !rowid_order) {
        ++select_read_counters().sorts;
        // ORDER BY may name an alias whose value is not a column of the rows yet. It has to be
        // added before the sort, through the prepared items when some hold subqueries.
        if (pp) {
            std::vector<std::string> order_names;
            for (const auto& o : s.order_by) order_names.push_back(o.column);
            if (auto r = eval_select_list(state, rows, *pp, order_names); !r) return std::unexpected(r.error());
        } else if (auto r = add_order_by_alias_columns(reg, rows, items, s.order_by); !r) {
            return std::unexpected(r.error());
        }
        // DISTINCT removes rows after the sort, so sorting just the first LIMIT + OFFSET rows
        // would give too few: a, a, b with LIMIT 2 would yield only a.
        if (s.distinct || f.window) sort_rows(rows, s.order_by);
        else sort_rows_with_limit(rows, s.order_by, s.limit, s.offset);
    }
    std::vector<std::string> out_items = items;
    // An empty item list stands for all columns. When the rows also carry the ranking columns, the
    // table's own columns are listed, so that a query which only sorts by rank does not return it.
    if (out_items.empty() && f.ranking) out_items = col_names;
    return final_stage(state, std::move(rows), out_items, s.distinct, s.offset, s.limit, pp);
}

}  // namespace pelmora
