// SELECT over row sets held in memory: CTE results, FROM subqueries and views.
#include <fmt/format.h>

#include "pelmora/expressions/condition_eval.h"
#include "pelmora/expressions/condition_helpers.h"
#include "pelmora/state/executor.h"
#include "pelmora/query/grouping.h"
#include "pelmora/query/name_matching.h"
#include "pelmora/query/name_resolution.h"
#include "pelmora/query/ordering.h"
#include "pelmora/query/row_list_ops.h"
#include "pelmora/query/select_exec.h"
#include "pelmora/query/select_items.h"
#include "pelmora/query/windows.h"
#include "pelmora/sql/parser.h"
#include "platform/unicode.h"

namespace pelmora {

namespace {

// The rows of a FROM or JOIN source, and the names it supplies under `qualifier`: a stored
// table's from its definition, any other source's from its rows.
DbResult<std::vector<Row>> source_rows(EngineState& state, Pager& pager, const std::string& name,
                                       const std::string& qualifier, const CteMap& ctes,
                                       std::vector<SourceNames>& sources) {
    // CTE names are tried before the catalog, so a CTE hides a table or view of the same name. The
    // lookup lower-cases the name, which means the map's keys have to be lower case already.
    if (auto it = ctes.find(platform::to_lower(name)); it != ctes.end()) {
        std::optional<std::vector<std::string>> declared;
        // An empty CTE has no row to read names from, so the names recorded for it in the engine
        // state, if there are any, go along with the rows.
        if (auto named = state.empty_cte_columns.find(it->first); named != state.empty_cte_columns.end())
            declared = named->second;
        sources.push_back(source_from_rows(qualifier, name, it->second, std::move(declared)));
        // The rows are copied, because the map is const and a later join may read the same CTE
        // again.
        return it->second;
    }
    // A view is read like a stored table: all its rows under their own names.
    if (state.catalog.has_table(name) || state.catalog.get_view(name)) {
        // Only the table is set. With no items the final stage hands rows through unprojected, so
        // all columns arrive under their own names.
        stmt::Select all;
        all.table = name;
        auto rows = run_query_statement(state, pager, Statement{std::move(all)});
        if (!rows) return rows;
        if (const TableDef* t = state.catalog.get_table(name)) {
            sources.push_back(stored_source(qualifier, *t));
            return rows;
        }
        // A view that gave no rows still tells its names through its statement.
        std::optional<std::vector<std::string>> declared;
        // The view's text is parsed again only when there are no rows to show the names. If it
        // does not parse, `declared` stays unset and no error is raised here. The view pointer
        // cannot be null at this point: the name passed the test above and is not a stored table.
        if (rows->empty())
            if (auto parsed = parse_sql(state.catalog.get_view(name)->query_sql))
                declared = statement_output_names(*parsed, state.catalog);
        sources.push_back(source_from_rows(qualifier, name, *rows, std::move(declared)));
        return rows;
    }
    return std::unexpected(DbError::table_not_found(name));
}

// NULL matches nothing, not even another NULL, as SQL joins require. The kinds must agree before
// the values are compared, so Integer 1 and Text '1' do not join.
bool join_values_equal(const Value& a, const Value& b) {
    if (a.is_null() || b.is_null() || a.kind() != b.kind()) return false;
    return a.eq(b);
}

// Names and values a join row adds: qualified, then bare where the name is still free.
void append_join_columns(std::vector<std::string>& names, std::vector<Value>& values, const std::string& table,
                         const Row& jr, bool nulls) {
    // The shorter of the two lists sets the bound, so a row with fewer values than names is not
    // read past its end.
    const size_t n = std::min(jr.values.size(), jr.names().size());
    for (size_t i = 0; i < n; ++i) {
        const std::string& col = jr.names()[i];
        Value v = nulls ? Value::null() : jr.values[i];
        names.push_back(fmt::format("{}.{}", table, col));
        values.push_back(v);
        // The search covers the left side's names and those added so far. If the left row has `id`
        // and the table `orders` brings `id` and `total`, the row gains `orders.id`,
        // `orders.total` and `total`, while the bare `id` still means the left one.
        if (std::find(names.begin(), names.end(), col) == names.end()) {
            names.push_back(col);
            values.push_back(std::move(v));
        }
    }
}

// The ON columns may be written in either order. The first order in which both names are found
// decides, even when the values differ. If neither order resolves the result is false, so a caller
// may dereference it without testing.
std::optional<bool> on_pair_matches(const Row& left, const Row& right, const JoinClause& j) {
    auto try_pair = [&](const std::string& lc, const std::string& rc) -> std::optional<bool> {
        auto lp = left.find(lc);
        auto rp = right.find(rc);
        // No value means that the names did not fit this way round, which lets the caller try the
        // other way. False means that they did fit and the values differ.
        if (!lp || !rp) return std::nullopt;
        return join_values_equal(left.values[*lp], right.values[*rp]);
    };
    if (auto m = try_pair(j.left_col, j.right_col)) return m;
    if (auto m = try_pair(j.right_col, j.left_col)) return m;
    return false;
}

// A nested loop: each left row is compared with every partner row. Output follows the order of the
// left rows, then of the partner rows, and unmatched right rows come last.
std::vector<Row> join_rows(const std::vector<Row>& current, const std::vector<Row>& partner, const JoinClause& j,
                           const Pager& pager) {
    std::vector<Row> out;
    std::vector<bool> partner_used(partner.size(), false);
    // A left join can be marked by the flag or by the join type, and either one is enough. A full
    // join sets both `keep_left` and `keep_right`.
    const bool keep_left = j.is_left || j.join_type == JoinType::Left || j.join_type == JoinType::Full;
    const bool keep_right = j.join_type == JoinType::Right || j.join_type == JoinType::Full;
    for (const Row& l : current) {
        if (pager.interrupt_requested()) break;  // the caller fails the statement
        bool matched = false;
        for (size_t k = 0; k < partner.size(); ++k) {
            const Row& r = partner[k];
            // A cross join is decided before the ON columns are looked at, since it has no pair to
            // compare.
            const bool m = j.join_type == JoinType::Cross || *on_pair_matches(l, r, j);
            if (!m) continue;
            matched = true;
            // Marked for every match, not just the first, because the pass for right rows below
            // treats an unmarked row as having no partner.
            partner_used[k] = true;
            std::vector<std::string> names = l.names();
            std::vector<Value> values = l.values;
            append_join_columns(names, values, join_qualifier(j), r, false);
            out.emplace_back(std::move(names), std::move(values));
        }
        if (!matched && keep_left) {
            std::vector<std::string> names = l.names();
            std::vector<Value> values = l.values;
            // The partner's first row lends its column names and NULL takes the place of its
            // values. An empty partner has no row to lend names, so the left row goes out
            // unchanged.
            if (!partner.empty()) append_join_columns(names, values, join_qualifier(j), partner.front(), true);
            out.emplace_back(std::move(names), std::move(values));
        }
    }
    // Right rows without a partner, with NULL for the left side's columns.
    if (keep_right && !current.empty()) {
        for (size_t k = 0; k < partner.size(); ++k) {
            if (partner_used[k]) continue;
            std::vector<std::string> names = current.front().names();
            std::vector<Value> values(names.size(), Value::null());
            append_join_columns(names, values, join_qualifier(j), partner[k], false);
            out.emplace_back(std::move(names), std::move(values));
        }
    }
    return out;
}

}  // namespace

// The stages run in a fixed order: read the sources, expand "*", check names, join, filter, then
// either group or sort and project. When `from_rows` is given, its rows are moved out and the
// caller must not read them afterwards.
DbResult<std::vector<Row>> select_from_ctes(EngineState& state, Pager& pager, const Statement& st,
                                            const CteMap& ctes, std::vector<Row>* from_rows) {
    const auto* sp = std::get_if<stmt::Select>(&st.v);
    if (!sp) return std::unexpected(DbError::sql_syntax("Expected SELECT in CTE main query"));
    const FunctionRegistry* reg = state.functions.get();

    std::vector<Row> rows;
    std::vector<SourceNames> sources;
    if (sp->table.empty()) {
        // One row without columns stands in for the missing FROM, so the items are still evaluated
        // once.
        rows.emplace_back(make_column_names({}), std::vector<Value>{});
    } else if (from_rows) {
        rows = std::move(*from_rows);
        sources.push_back(source_from_rows(from_qualifier(*sp), sp->table, rows));
    } else {
        auto r = source_rows(state, pager, sp->table, from_qualifier(*sp), ctes, sources);
        if (!r) return std::unexpected(r.error());
        rows = std::move(*r);
    }
    // These pointers lead into the statement the caller owns. The first join comes before the
    // extra ones, and `partners` is filled in the same order, so one index serves both lists.
    std::vector<const JoinClause*> joins;
    if (sp->join) joins.push_back(&*sp->join);
    for (const auto& j : sp->extra_joins) joins.push_back(&j);
    std::vector<std::vector<Row>> partners;
    // All partners are read before any join runs, because star expansion and the name check need
    // the columns of every source.
    for (const JoinClause* j : joins) {
        auto partner = source_rows(state, pager, j->table, join_qualifier(*j), ctes, sources);
        if (!partner) return std::unexpected(partner.error());
        partners.push_back(std::move(*partner));
    }
    // A "*" beside other items stands for the sources' columns, known now.
    std::optional<stmt::Select> expanded;
    if (auto items = expand_star_items(sp->columns, sources)) {
        expanded = *sp;
        expanded->columns = std::move(*items);
    }
    // Expansion changes only the item list, so the join pointers taken from the unexpanded
    // statement still describe the same joins.
    const stmt::Select& s = expanded ? *expanded : *sp;
    // The check comes before the joins, so a name error ends the statement before any rows are
    // combined.
    if (auto r = resolve_select_names(s, sources, reg); !r) return std::unexpected(r.error());
    const RunningSelect running(sources);
    // Joins run from left to right, each result being the left side of the next: with A, B and C,
    // A is joined to B and that result to C. An interrupt makes join_rows stop early with partial
    // rows, so it has to be tested after each join.
    for (size_t k = 0; k < joins.size(); ++k) {
        rows = join_rows(rows, partners[k], *joins[k], pager);
        if (pager.interrupt_requested()) return std::unexpected(statement_interrupted());
    }
    // Subqueries may read the joined row: each source stands as a table of its own columns,
    // so a reference qualified by any of them is outer, rows or none (a correlated subquery
    // over no rows is not run, where run unbound it would name an unknown column).
    std::vector<TableDef> outer;
    for (const SourceNames& src : sources) outer.push_back(cte_table_def(src.name, src.columns));
    // The condition is prepared once for all rows. Without a WHERE clause the inner optional is
    // empty and every row stays.
    auto cond = materialize_optional(state, pager, s.where_clause, outer);
    if (!cond) return std::unexpected(cond.error());
    if (*cond)
        if (auto r = filter_rows_with_subqueries(state, pager, rows, **cond, outer); !r) return std::unexpected(r.error());

    const std::vector<std::string>& items = s.columns;
    const bool window = has_window_item(items);

    bool aggregate = false;
    // A single aggregate item is enough to take the grouped path, even without GROUP BY.
    for (const auto& it : items) aggregate = aggregate || GroupAccumulator::is_aggregate_item(it);
    if (s.group_by || aggregate) {
        auto having = materialize_optional(state, pager, s.having, outer);
        if (!having) return std::unexpected(having.error());
        // The plain part of HAVING is tested inside the accumulator. The correlated part needs
        // finished group rows to bind to, so it waits until after finish().
        CorrelatedSplit having_split = split_correlated(std::move(*having));
        const std::optional<ConditionTree>& plain_having = having_split.plain;
        GroupAccumulator acc(items, s.group_by, plain_having ? &*plain_having : nullptr, reg);
        // Correlated subqueries bound to group rows read the groups' columns too.
        if (having_split.correlated || has_subquery_item(items)) acc.keep_group_columns();
        for (const Row& r : rows)
            if (auto a = acc.add(r); !a) return std::unexpected(a.error());
        auto out = acc.finish();
        if (!out) return std::unexpected(out.error());
        if (has_subquery_item(items)) {
            auto p = parse_select_items(state, pager, items, outer);
            if (!p) return std::unexpected(p.error());
            if (auto r = select_detail::fill_subquery_items(state, *out, &*p); !r) return std::unexpected(r.error());
        }
        if (having_split.correlated)
            if (auto r = filter_rows_with_subqueries(state, pager, *out, *having_split.correlated, outer); !r)
                return std::unexpected(r.error());
        // The extra group columns may go only now, since both the subquery items and the
        // correlated part of HAVING read them.
        acc.drop_group_columns(*out);
        if (s.group_by) {
            if (window)
                if (auto r = apply_window_functions_in_place(*out, items, reg); !r) return std::unexpected(r.error());
            if (!s.order_by.empty()) sort_rows(*out, s.order_by);
            if (s.distinct) {
                std::unordered_set<std::string> seen;
                retain_distinct_rows(*out, seen);
            }
        }
        // The cut comes last, so it counts groups after sorting and the removal of duplicates.
        // With five groups left, OFFSET 1 LIMIT 2 returns the second and third.
        select_detail::apply_offset_limit(*out, s.offset, s.limit);
        return std::move(*out);
    }

    // An empty item list and a lone "*" mean the same thing. Both reach the final stage as an
    // empty list, which keeps the rows as they are.
    const bool star = items.empty() || (items.size() == 1 && items[0] == "*");
    std::optional<std::vector<PreparedSelectItem>> prepared;
    if (!star && has_subquery_item(items)) {
        // Preparing the items once runs each uncorrelated subquery a single time, however many
        // rows there are.
        auto p = parse_select_items(state, pager, items, outer);
        if (!p) return std::unexpected(p.error());
        prepared = std::move(*p);
    }
    // Window functions see every row that passed WHERE, so they must run before LIMIT cuts the
    // list.
    if (window)
        if (auto r = apply_window_functions(rows, items, reg); !r) return std::unexpected(r.error());
    // Sorting comes before projection, so ORDER BY may name a column the items drop.
    if (!s.order_by.empty()) {
        if (!star) {
            // An alias of a prepared item may stand for a subquery, so its value is computed for
            // each row here. For `(SELECT ...) AS total` with ORDER BY total, each row gains a
            // `total` column for the sort to read.
            if (prepared) {
                std::vector<std::string> order_names;
                for (const auto& o : s.order_by) order_names.push_back(o.column);
                if (auto r = eval_select_list(state, rows, *prepared, order_names); !r)
                    return std::unexpected(r.error());
            } else if (auto r = add_order_by_alias_columns(reg, rows, items, s.order_by); !r) {
                return std::unexpected(r.error());
            }
        }
        sort_rows(rows, s.order_by);
    }
    return select_detail::final_stage(state, std::move(rows), star ? std::vector<std::string>{} : items, s.distinct,
                                      s.offset, s.limit, prepared ? &*prepared : nullptr);
}

}  // namespace pelmora
