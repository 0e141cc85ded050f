// SELECT: source resolution, the final stage, compound SELECTs.
#include <fmt/format.h>

#include "pelmora/expressions/condition_eval.h"
#include "pelmora/expressions/condition_helpers.h"
#include "pelmora/state/executor.h"
#include "pelmora/query/grouping.h"
#include "pelmora/query/external_scans.h"
#include "pelmora/query/name_resolution.h"
#include "pelmora/query/row_list_ops.h"
#include "pelmora/query/select_exec.h"
#include "pelmora/query/select_items.h"
#include "pelmora/state/text_scan.h"
#include "pelmora/sql/parser.h"
#include "platform/unicode.h"

namespace pelmora {

// run_select calls this once FROM is known to be a stored table and no join names a view or an
// active CTE.
DbResult<std::vector<Row>> run_stored_select(EngineState& state, Pager& pager, const stmt::Select& s,
                                             const TableDef& table);

namespace select_detail {

// The empty order list leaves only the cut to be made. The callee takes limit before offset, the
// reverse of the order here.
void apply_offset_limit(std::vector<Row>& rows, std::optional<uint64_t> offset, std::optional<uint64_t> limit) {
    sort_and_limit_rows(rows, {}, limit, offset);
}

// Turns the filtered and sorted rows into output rows, consuming them. Values are taken by
// position where every item is a plain column, from prepared items where there are subqueries, and
// otherwise by evaluating each item's text.
DbResult<std::vector<Row>> final_stage(EngineState& state, std::vector<Row>&& rows,
                                       const std::vector<std::string>& items, bool distinct,
                                       std::optional<uint64_t> offset, std::optional<uint64_t> limit,
                                       const std::vector<PreparedSelectItem>* prepared) {
    std::vector<Row> out;
    // With no rows or with LIMIT 0 no item is evaluated, so no item can raise an error. The test
    // also guarantees the first row that the position lookup below reads.
    if (rows.empty() || (limit && *limit == 0)) return out;
    const FunctionRegistry* reg = state.functions.get();
    // Plain column items of the first row take their values by position.
    std::optional<std::vector<std::optional<size_t>>> positions;
    ColumnNames names;
    if (!items.empty() && !prepared) {
        std::vector<std::optional<size_t>> pos;
        bool plain = true;
        for (const auto& it : items) {
            // A "bm25(" item without an alias is looked up as a column named by its whole text.
            // Any other item with a parenthesis or a space may be an expression or carry an alias,
            // so it cannot be copied by position.
            const bool bm25 = it.size() >= 5 && exec_text::ieq(std::string_view(it).substr(0, 5), "bm25(") &&
                              platform::to_lower(it).find(" as ") == std::string::npos;
            if (!bm25 && (it.find('(') != std::string::npos || it.find(' ') != std::string::npos)) {
                plain = false;
                break;
            }
            // Positions found in the first row are used for all the others, so the rows must share
            // one column order. A single item that is not found sends the whole list to evaluation
            // by text.
            auto p = rows.front().find(it);
            if (!p) {
                plain = false;
                break;
            }
            pos.push_back(p);
        }
        if (plain) {
            positions = std::move(pos);
            // Plain items have no alias, so their texts serve as the output names, in one list
            // made once for all rows.
            names = make_column_names(items);
        } else {
            names = names_for_items(items);
        }
    }
    DistinctRows filter;
    const uint64_t skip = offset.value_or(0);
    uint64_t skipped = 0;
    // Each row is built in place: a default Row would allocate a name list of its own.
    const ColumnNames prepared_names = prepared && !items.empty() ? select_item_names(*prepared) : nullptr;
    // An empty item list moves the row out whole, which is allowed because each input row is
    // visited once and not read again.
    auto project = [&](Row& r) -> DbResult<Row> {
        if (items.empty()) return std::move(r);
        if (positions) {
            std::vector<Value> vals;
            vals.reserve(positions->size());
            // A row too short to have the position gives NULL for it.
            for (const auto& p : *positions) vals.push_back(p && *p < r.values.size() ? r.values[*p] : Value::null());
            return Row(names, std::move(vals));
        }
        if (prepared) return project_select_items(state, r, *prepared, prepared_names);
        return project_row_named(items, names, r, reg);
    };
    // Projection comes before OFFSET is counted, so an evaluation error in a row that would be
    // skipped still fails the statement.
    for (Row& r : rows) {
        auto built = project(r);
        if (!built) return std::unexpected(built.error());
        Row& projected = *built;
        // Under DISTINCT, OFFSET and LIMIT must count distinct rows, so the filter is given both
        // and fills `out` itself. A true result ends the loop.
        if (distinct) {
            if (filter.insert(out, std::move(projected), skip, limit.has_value(), limit.value_or(0))) break;
            continue;
        }
        if (skipped < skip) {
            ++skipped;
            continue;
        }
        out.push_back(std::move(projected));
        // The loop stops as soon as the limit is filled. OFFSET 2 LIMIT 3 projects five rows,
        // skips two and keeps three, and a sixth row is not projected.
        if (limit && out.size() >= *limit) break;
    }
    return out;
}

// Overwrites the subquery items' values in finished group rows. Item i is written to column i, so
// the prepared list must follow the order of the select list. Without prepared items nothing
// changes.
DbResult<void> fill_subquery_items(EngineState& state, std::vector<Row>& rows,
                                   const std::vector<PreparedSelectItem>* prepared) {
    if (!prepared) return {};
    const Row empty(make_column_names({}), {});
    for (size_t i = 0; i < prepared->size(); ++i) {
        if ((*prepared)[i].parts.empty()) continue;
        if ((*prepared)[i].correlated()) {
            // Bound to each group row: its names are the items', which outer references match.
            for (Row& r : rows) {
                auto v = eval_projection_item(state, r, (*prepared)[i]);
                if (!v) return std::unexpected(v.error());
                // A row with fewer values than there are items keeps what it has, and the extra
                // value is dropped.
                if (i < r.values.size()) r.values[i] = std::move(*v);
            }
            continue;
        }
        // Subqueries that do not depend on the row were already run at preparation. The item is
        // therefore evaluated once, against a row without columns, and the value is copied into
        // each group row.
        auto v = eval_projection_item(state, empty, (*prepared)[i]);
        if (!v) return std::unexpected(v.error());
        for (Row& r : rows)
            if (i < r.values.size()) r.values[i] = *v;
    }
    return {};
}

}  // namespace select_detail

namespace {

using select_detail::final_stage;

// Evaluates the items against one row that has no columns. Names are checked against an empty
// source list before anything is run.
DbResult<std::vector<Row>> select_without_from(EngineState& state, Pager& pager, const stmt::Select& s) {
    if (auto r = resolve_select_names(s, {}, state.functions.get()); !r) return std::unexpected(r.error());
    Row empty(make_column_names({}), {});
    // No outer tables are passed, because there is no source here that a subquery could refer to.
    auto cond = materialize_optional(state, pager, s.where_clause);
    if (!cond) return std::unexpected(cond.error());
    const bool passes = !*cond || eval_condition(empty, **cond, state.functions.get());
    // Aggregates run over the one empty row (or over none, when WHERE fails): SELECT
    // COUNT(*) gives 1.
    bool aggregate = false;
    for (const auto& it : s.columns) aggregate = aggregate || GroupAccumulator::is_aggregate_item(it);
    if (aggregate) {
        auto having = materialize_optional(state, pager, s.having);
        if (!having) return std::unexpected(having.error());
        GroupAccumulator acc(s.columns, std::nullopt, *having ? &**having : nullptr, state.functions.get());
        if (passes)
            if (auto r = acc.add(empty); !r) return std::unexpected(r.error());
        auto rows = acc.finish();
        if (!rows) return std::unexpected(rows.error());
        // The accumulator does not run subqueries, so their values are filled in after finish()
        // and before the cut.
        if (has_subquery_item(s.columns)) {
            auto prepared = parse_select_items(state, pager, s.columns);
            if (!prepared) return std::unexpected(prepared.error());
            if (auto r = select_detail::fill_subquery_items(state, *rows, &*prepared); !r)
                return std::unexpected(r.error());
        }
        select_detail::apply_offset_limit(*rows, s.offset, s.limit);
        return std::move(*rows);
    }
    // A failed WHERE is acted on only after the aggregate branch, because an aggregate still
    // answers over no rows.
    if (!passes) return std::vector<Row>{};
    std::vector<Row> rows;
    if (has_subquery_item(s.columns)) {
        auto prepared = parse_select_items(state, pager, s.columns);
        if (!prepared) return std::unexpected(prepared.error());
        auto r = project_select_items(state, empty, *prepared);
        if (!r) return std::unexpected(r.error());
        rows.push_back(std::move(*r));
    } else {
        auto r = project_row(s.columns, empty, state.functions.get());
        if (!r) return std::unexpected(r.error());
        rows.push_back(std::move(*r));
    }
    // A single row is subject to the cut too: LIMIT 0 or OFFSET 1 leaves an empty result.
    select_detail::apply_offset_limit(rows, s.offset, s.limit);
    return rows;
}

// The inner statement's rows under `alias`; the outer SELECT reads them from there.
DbResult<std::vector<Row>> select_over_rows(EngineState& state, Pager& pager, const stmt::Select& s,
                                            std::string alias, Statement inner) {
    // When this gives a result, it is the answer to the whole statement and the inner one is not
    // run.
    if (auto streamed = aggregate_external_scan(state, s, inner)) return std::move(*streamed);
    auto rows = run_query_statement(state, pager, inner);
    if (!rows) return std::unexpected(rows.error());
    // A compound's rows are named as its first SELECT names them, whichever side gave them.
    if (std::holds_alternative<stmt::Compound>(inner.v) && !rows->empty()) {
        // Compounds nest on their left side. For A UNION B UNION C, held as (A, B) and then C, two
        // steps to the left reach A.
        const auto* left = &inner;
        while (const auto* c = std::get_if<stmt::Compound>(&left->v)) left = &*c->left;
        auto names = statement_output_names(*left, state.catalog);
        // A list that is missing or still holds a "*" cannot be matched to the values one by one,
        // so the first row's own names are used.
        if (!names || std::find(names->begin(), names->end(), "*") != names->end()) names = rows->front().names();
        *rows = remap_row_columns(std::move(*rows), names);
    }
    rename_as_derived_table(*rows);
    // Rows name their columns; none came, so the names are read off the statement, where it
    // tells them (an aggregate over no rows still answers).
    if (rows->empty() && !s.join && s.extra_joins.empty())
        if (auto names = statement_output_names(inner, state.catalog)) {
            // This source describes only the derived table, which is why the check is limited to
            // statements without joins. With joins, the other sources' names would be missing from
            // it.
            const SourceNames source = source_from_rows(alias, s.table.empty() ? alias : s.table, *rows,
                                                        derived_column_names(*names));
            stmt::Select bare = s;
            bare.from_subquery.reset();
            if (auto r = resolve_select_names(bare, std::span(&source, 1), state.functions.get()); !r)
                return std::unexpected(r.error());
        }
    stmt::Select outer = s;
    // The subquery has been run by now, so the copy drops it and names its rows through `table`
    // instead.
    outer.from_subquery.reset();
    // Read once unless a join names the alias too: handed over, not copied.
    auto names_alias = [&](const JoinClause& j) { return platform::to_lower(j.table) == platform::to_lower(alias); };
    bool joined = s.join && names_alias(*s.join);
    for (const auto& j : s.extra_joins) joined = joined || names_alias(j);
    CteMap map;
    if (!joined) {
        outer.table = std::move(alias);
        return select_from_ctes(state, pager, Statement{std::move(outer)}, map, &*rows);
    }
    // A view joined to itself, as in `v JOIN v AS w`, is run once and read twice from this map.
    // The key is lower-cased to suit the lookup in source_rows.
    map.emplace(platform::to_lower(alias), std::move(*rows));
    outer.table = std::move(alias);
    return select_from_ctes(state, pager, Statement{std::move(outer)}, map);
}

// A joined view is read as rows, so the join runs over rows held in memory.
bool joins_name_view(const stmt::Select& s, const Catalog& catalog) {
    // FROM is not tested, since run_select has already handled a view standing there.
    auto is_view = [&](const std::string& n) { return !catalog.has_table(n) && catalog.get_view(n); };
    if (s.join && is_view(s.join->table)) return true;
    for (const auto& j : s.extra_joins)
        if (is_view(j.table)) return true;
    return false;
}

// The engine's own tables ("__sys_...") hold JSON and binary payloads, no rows of values.
DbResult<void> refuse_system_tables(const stmt::Select& s) {
    // The prefix is compared in lower case, so `__SYS_x` is refused as well. FROM and every join
    // go through the same check.
    auto check = [](const std::string& name) -> DbResult<void> {
        if (!platform::to_lower(name).starts_with("__sys_")) return {};
        return std::unexpected(DbError::sql_syntax(fmt::format("System table '{}' cannot be read through SQL", name)));
    };
    if (auto r = check(s.table); !r) return r;
    if (s.join)
        if (auto r = check(s.join->table); !r) return r;
    for (const auto& j : s.extra_joins)
        if (auto r = check(j.table); !r) return r;
    return {};
}

// A "*" beside other items over stored tables: their declared columns in its place.
std::optional<stmt::Select> with_star_expanded(const stmt::Select& s, const TableDef& from, const Catalog& catalog) {
    // Returns nothing when there is no "*" to replace, which spares the caller a copy of the
    // statement. Sources are added with FROM first and then the joins in order.
    std::vector<SourceNames> sources;
    auto add = [&](const std::string& name, const TableDef& t) {
        SourceNames n;
        n.name = name;
        for (const auto& c : t.columns) n.columns.push_back(c.name);
        sources.push_back(std::move(n));
    };
    add(from_qualifier(s), from);
    std::vector<const JoinClause*> joins;
    if (s.join) joins.push_back(&*s.join);
    for (const auto& j : s.extra_joins) joins.push_back(&j);
    // A joined name that is not a stored table is passed over here without an error.
    for (const JoinClause* j : joins)
        if (const TableDef* t = catalog.get_table(j->table)) add(join_qualifier(*j), *t);
    auto items = expand_star_items(s.columns, sources);
    if (!items) return std::nullopt;
    stmt::Select copy = s;
    copy.columns = std::move(*items);
    return copy;
}

// The FROM table counts as well as the joins: one CTE name anywhere sends the whole statement to
// the path that works on rows in memory.
bool joins_name_cte(const stmt::Select& s, const CteMap& ctes) {
    auto has = [&](const std::string& n) { return ctes.contains(platform::to_lower(n)); };
    if (has(s.table)) return true;
    if (s.join && has(s.join->table)) return true;
    for (const auto& j : s.extra_joins)
        if (has(j.table)) return true;
    return false;
}

}  // namespace

// Chooses how the statement is read, and the first case that fits wins: no FROM, a derived table,
// a view, an active CTE, then a stored table. A name that fits none of them is an error.
DbResult<std::vector<Row>> run_select(EngineState& state, Pager& pager, const stmt::Select& s) {
    if (s.table.empty() && !s.from_subquery) return select_without_from(state, pager, s);
    if (s.from_subquery) return select_over_rows(state, pager, s, s.from_subquery->second, *s.from_subquery->first);
    if (const ViewDef* view = state.catalog.get_view(s.table)) {
        // The view's text is parsed anew for each read, so the statement below is a private copy
        // that may be changed and moved.
        auto parsed = parse_sql(view->query_sql);
        if (!parsed) return std::unexpected(parsed.error());
        // The outer statement's AS OF time is passed to the view's own SELECT, because that is
        // where the underlying rows are read.
        if (auto* inner = std::get_if<stmt::Select>(&parsed->v)) inner->as_of_timestamp = s.as_of_timestamp;
        return select_over_rows(state, pager, s, s.table, std::move(*parsed));
    }
    if (!state.active_ctes.empty() && joins_name_cte(s, state.active_ctes)) {
        // The statement works on a copy, so nothing it runs can alter the map while its sources
        // are being read.
        CteMap copy = state.active_ctes;
        return select_from_ctes(state, pager, Statement{s}, copy);
    }
    if (const TableDef* t = state.catalog.get_table(s.table)) {
        if (auto r = refuse_system_tables(s); !r) return std::unexpected(r.error());
        if (joins_name_view(s, state.catalog)) return select_from_ctes(state, pager, Statement{s}, CteMap{});
        if (auto expanded = with_star_expanded(s, *t, state.catalog))
            return run_stored_select(state, pager, *expanded, *t);
        return run_stored_select(state, pager, s, *t);
    }
    return std::unexpected(DbError::table_not_found(s.table));
}

DbResult<std::vector<Row>> run_compound(EngineState& state, Pager& pager, const stmt::Compound& c) {
    auto left = run_query_statement(state, pager, *c.left);
    if (!left) return std::unexpected(left.error());
    auto right = run_query_statement(state, pager, *c.right);
    if (!right) return std::unexpected(right.error());
    // Only ORDER BY needs these names. They must be taken before the set operation, which consumes
    // the right rows and changes the left ones.
    std::vector<std::string> left_names, right_names;
    if (!c.order_by.empty()) {
        left_names = result_names(*left, *c.left, state.catalog);
        right_names = result_names(*right, *c.right, state.catalog);
    }
    apply_set_operation(*left, std::move(*right), c.op);
    // ORDER BY, LIMIT and OFFSET apply to the combined rows, not to either side. Three rows UNION
    // ALL four rows with LIMIT 5 gives five.
    if (auto r = sort_and_limit_compound(*left, left_names, right_names, c.order_by, c.limit, c.offset); !r)
        return std::unexpected(r.error());
    return std::move(*left);
}

}  // namespace pelmora
