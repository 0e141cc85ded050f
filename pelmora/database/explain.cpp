/*
 * Builds the rows EXPLAIN returns by writing one line of text per step and numbering the lines at
 * the end. For a SELECT, the access path of the FROM table comes first, then one line per join,
 * then a sort line when one is needed, then the limit; a vector search gets a single line, and
 * other statements get a fixed text. The choice of access path also reports whether that path
 * already delivers the requested order, and this decides whether the sort line appears. The engine
 * state is taken as const throughout.
 */
#include "pelmora/database/explain.h"

#include <fmt/format.h>

#include "pelmora/expressions/condition_helpers.h"
#include "pelmora/query/planner.h"
#include "pelmora/state/text_scan.h"
#include "pelmora/expressions/value_helpers.h"
#include "pelmora/model_statements/vector_search.h"

namespace pelmora {

namespace {

using exec_text::ieq;

// Cuts at the first dot only: "users.id" gives "id", "a.b.c" gives "b.c", and a name without a dot
// comes back whole. The result is a view into the caller's string.
std::string_view after_first_dot(std::string_view s) {
    const size_t dot = s.find('.');
    return dot == std::string_view::npos ? s : s.substr(dot + 1);
}

std::string join(const std::vector<std::string>& parts, std::string_view sep) {
    std::string out;
    for (size_t i = 0; i < parts.size(); ++i) {
        if (i) out += sep;
        out += parts[i];
    }
    return out;
}

// order_satisfied becomes true only in the primary-key scan branch of base_row; the other branches
// keep the default, so a SELECT with ORDER BY then gets a sort line.
struct BaseRow {
    std::string detail;
    bool order_satisfied = false;
};

// The row for the FROM table: the first rule that applies decides.
BaseRow base_row(const EngineState& state, const stmt::Select& s) {
    const CostModel model;
    const std::string& name = s.table;
    const TableStats stats = stats_or_default(state.catalog, name);
    const TableDef* t = state.catalog.get_table(name);
    // Stays null for an unknown table or one without a column flagged as primary key. Otherwise it
    // points into the catalog's definition, at the first flagged column.
    const ColumnDef* key = nullptr;
    if (t)
        for (const auto& c : t->columns)
            if (c.primary_key) {
                key = &c;
                break;
            }
    // True only when key is set, so testing int_key is what permits the uses of key->name below.
    const bool int_key = key && key->data_type.kind == DataType::Kind::Integer;
    const bool joins = s.join.has_value() || !s.extra_joins.empty();
    const WhereExpr* where = s.where_clause ? &*s.where_clause : nullptr;

    // The lookups in this block are reported for a single table only. With a join, the WHERE shows
    // up just as the filter text of the full scan at the end.
    if (!joins && where) {
        IntegerKeyRange range;
        if (int_key) collect_integer_bounds(*where, key->name, range);
        // Equal lower and upper bounds leave one possible key, so bounds of 7 and 7 print as (id =
        // 7). Both must be present before they are dereferenced, and a range marked empty is not
        // reported as a lookup.
        if (int_key && range.lower && range.upper && *range.lower == *range.upper && !range.empty)
            return {fmt::format("SEARCH TABLE {} USING PRIMARY KEY ({} = {}) {}", name, key->name, *range.lower,
                                plan_pk_lookup(model, stats).display())};

        EqualityMap eq;
        collect_equality_constants(*where, eq);
        // A composite index is considered only without ORDER BY and with at least two equality
        // columns. If none fits, the same equalities are tried one at a time below.
        if (s.order_by.empty() && eq.size() >= 2) {
            std::vector<std::string> cols;
            for (const auto& [c, _] : eq) cols.push_back(c);
            if (auto ix = best_composite_index(state.catalog, name, cols, where))
                return {fmt::format("SEARCH TABLE {} USING COMPOSITE INDEX {} ({})", name, ix->name,
                                    join(index_column_names(*ix), ", "))};
        }
        // The first column in map order that has a usable index wins; costs are printed but not
        // compared between candidates.
        for (const auto& [col, value] : eq) {
            auto ix = index_for_query_column(state.catalog, name, col, where);
            if (!ix) continue;
            const double sel = table_selectivity(stats, col, true);
            return {fmt::format("SEARCH TABLE {} USING {} {} ({} = {}) {}", name,
                                ix->predicate_sql ? "PARTIAL INDEX" : "INDEX", ix->name, col, value_debug(value),
                                plan_index_scan(model, stats, ix->name, col, sel).display())};
        }

        // IN lists rank below equalities. The primary key is looked for among all the IN columns
        // before any secondary index, so it wins even when its column was collected later.
        std::vector<std::string> in_columns;
        collect_in_columns(*where, in_columns);
        for (const auto& c : in_columns)
            if (int_key && ieq(after_first_dot(c), key->name))
                return {fmt::format("SEARCH TABLE {} USING PRIMARY KEY ({} IN (...)) {}", name, key->name,
                                    plan_pk_lookup(model, stats).display())};
        for (const auto& c : in_columns) {
            const std::string_view col = after_first_dot(c);
            auto ix = index_for_query_column(state.catalog, name, col, where);
            if (!ix) continue;
            const double sel = table_selectivity(stats, col, true);
            return {fmt::format("SEARCH TABLE {} USING INDEX {} ({} IN (...)) {}", name, ix->name, col,
                                plan_index_scan(model, stats, ix->name, col, sel).display())};
        }
        // Tried last of the lookups, since it needs the table's column list as well as the WHERE.
        // The returned paths are printed joined by OR.
        if (t)
            if (auto paths = plan_access_path(state, name, t->columns, *where))
                return {fmt::format("SEARCH TABLE {} USING INDEX UNION ({})", name, join(*paths, " OR "))};
    }

    // Reached when no lookup applied. Walking the integer key still helps if the WHERE bounds it
    // or the ORDER BY asks for its order.
    if (int_key && !joins) {
        bool range = false;
        if (where) {
            IntegerKeyRange r;
            collect_integer_bounds(*where, key->name, r);
            // Contradictory bounds count as a range too, so they are shown as a range scan and not
            // as a full scan.
            range = r.used || r.empty;
        }
        bool order = false;
        // Key order can stand in for the sort only when the key is the single ORDER BY term; ORDER
        // BY id, name still gets a sort line.
        if (s.order_by.size() == 1) {
            std::string_view col = s.order_by[0].column;
            // Drops a "table." qualifier, ignoring case: for table users, "users.id" becomes "id"
            // while "usersid" is left alone. The length test comes first so that col[name.size()]
            // stays within the text.
            if (col.size() > name.size() && ieq(col.substr(0, name.size()), name) && col[name.size()] == '.')
                col.remove_prefix(name.size() + 1);
            order = ieq(col, key->name);
        }
        if (range || order) {
            // A range without a matching ORDER BY prints no order suffix and returns order as
            // false, so a sort on another column is still listed.
            const std::string suffix =
                order ? fmt::format(" ORDER ({})", s.order_by[0].is_ascending ? "ASC" : "DESC") : std::string();
            return {fmt::format("{} {} USING PRIMARY KEY{} {}", range ? "RANGE SCAN TABLE" : "SCAN TABLE", name,
                                suffix, plan_seq_scan(model, stats, 0.2).display()),
                    order};
        }
    }
    const std::string filter = where ? fmt::format(" WITH FILTER ({})", where->debug()) : std::string();
    return {fmt::format("SCAN TABLE {}{} {}", name, filter, plan_seq_scan(model, stats, 1.0).display())};
}

std::vector<std::string> select_details(const EngineState& state, const stmt::Select& s) {
    std::vector<std::string> out;
    // Only the detail string is moved out of base; order_satisfied is read again further down.
    BaseRow base = base_row(state, s);
    out.push_back(std::move(base.detail));
    // Joins are listed in the order s.join, then extra_joins. The pointers refer into s and are
    // used only within this call.
    std::vector<const JoinClause*> joins;
    if (s.join) joins.push_back(&*s.join);
    for (const auto& j : s.extra_joins) joins.push_back(&j);
    for (const JoinClause* j : joins) {
        if (j->join_type == JoinType::Cross) out.push_back(fmt::format("CROSS JOIN TABLE {}", j->table));
        else out.push_back(fmt::format("SEARCH SUBQUERY / JOIN TABLE {} ON {} = {}", j->table, j->left_col, j->right_col));
    }
    if (!s.order_by.empty() && !base.order_satisfied) {
        std::vector<std::string> keys;
        for (const auto& o : s.order_by) keys.push_back(fmt::format("{} {}", o.column, o.is_ascending ? "ASC" : "DESC"));
        out.push_back(fmt::format("USE TEMP B-TREE FOR ORDER BY {}", join(keys, ", ")));
    }
    if (s.limit) out.push_back(fmt::format("LIMIT {}", *s.limit));
    return out;
}

// The hnsw flag feeds both the cost estimate and the printed label, so the two describe the same
// strategy.
std::string vector_detail(const EngineState& state, const stmt::VectorSearch& s) {
    const TableStats stats = stats_or_default(state.catalog, s.table);
    // The strategy the search itself takes; a table it cannot search reports the map.
    bool hnsw = state.vector_indexes->contains(catalog_key(s.table));
    if (const TableDef* t = state.catalog.get_table(s.table))
        if (auto plan = plan_vector_search(state, *t, s.vector_col)) hnsw = plan->index;
    const PlanNode node = plan_vector_scan(CostModel{}, stats, s.top_k, s.query_vector.size(), hnsw);
    return fmt::format("SEARCH TABLE {} USING {} ON {} (TOP {}) {}", s.table,
                       hnsw ? "HNSW VECTOR INDEX" : "BRUTE-FORCE SCAN", s.vector_col, s.top_k, node.display());
}

}  // namespace

std::vector<Row> explain_statement(const EngineState& state, const Statement& statement) {
    std::vector<std::string> details;
    if (const auto* s = std::get_if<stmt::Select>(&statement.v)) details = select_details(state, *s);
    else if (const auto* v = std::get_if<stmt::VectorSearch>(&statement.v)) details.push_back(vector_detail(state, *v));
    else details.emplace_back("EXECUTE STATEMENT (DIRECT B-TREE ENGINE)");
    const ColumnNames names = make_column_names({"id", "parent", "detail"});
    std::vector<Row> rows;
    rows.reserve(details.size());
    // The position of a line becomes its id: a SELECT with one join and a LIMIT gives 0 for the
    // table, 1 for the join and 2 for the limit.
    for (size_t i = 0; i < details.size(); ++i)
        rows.emplace_back(names, std::vector<Value>{Value::integer(static_cast<int64_t>(i)), Value::integer(0),
                                                    Value::text(std::move(details[i]))});
    return rows;
}

}  // namespace pelmora
