// WITH statements: the WITH procedure, run_with_ctes and recursive CTEs.
#include "pelmora/query/ctes.h"

#include <unordered_set>

#include <fmt/format.h>

#include "pelmora/state/executor.h"
#include "pelmora/query/name_resolution.h"
#include "pelmora/query/row_list_ops.h"
#include "pelmora/query/scans.h"
#include "pelmora/query/select_exec.h"
#include "platform/unicode.h"

namespace pelmora {

namespace {

// CTE maps are keyed by lower-cased names, since run_with folds each name before storing it, so a
// lookup has to fold its name the same way.
bool map_holds(const CteMap& ctes, const std::string& name) { return ctes.contains(platform::to_lower(name)); }

// Checks the FROM table and the joins, not subqueries. A SELECT that names a CTE just inside a
// subquery gives false here and finds the CTE through active_ctes instead.
bool select_names_cte(const stmt::Select& s, const CteMap& ctes) {
    if (map_holds(ctes, s.table)) return true;
    if (s.join && map_holds(ctes, s.join->table)) return true;
    for (const auto& j : s.extra_joins)
        if (map_holds(ctes, j.table)) return true;
    return false;
}

// Whether a step can see the CTE being defined: only its own FROM and JOIN tables (through
// compound sides) read the iteration's map; subqueries see active_ctes, which lacks it.
bool step_reads(const Statement& st, const std::string& lower_name) {
    auto is_name = [&](const std::string& n) { return platform::to_lower(n) == lower_name; };
    if (const auto* s = std::get_if<stmt::Select>(&st.v)) {
        if (is_name(s->table)) return true;
        if (s->join && is_name(s->join->table)) return true;
        for (const auto& j : s->extra_joins)
            if (is_name(j.table)) return true;
        return false;
    }
    // run_with_ctes hands the same map to both sides of a compound, so a reference on either side,
    // at any depth, makes the step recursive.
    if (const auto* c = std::get_if<stmt::Compound>(&st.v))
        return step_reads(*c->left, lower_name) || step_reads(*c->right, lower_name);
    // Other statement kinds run through run_query_statement, which is not given the iteration's
    // map, so iterating them could not feed rows back.
    return false;
}

// Appends the rows that survive the UNION rule (all of them under UNION ALL) to `result`
// and returns them.
std::vector<Row> keep_new_rows(std::vector<Row> rows, CompoundOp op, std::unordered_set<std::string>& seen,
                               std::vector<Row>& result) {
    // `seen` outlives the call: a row is dropped when it repeats one from this batch or from an
    // earlier step.
    if (op == CompoundOp::Union) retain_distinct_rows(rows, seen);
    // Copied, not moved, because the caller uses the returned rows as the next step's input.
    result.insert(result.end(), rows.begin(), rows.end());
    return rows;
}

// Puts the saved map back on every way out of the WITH procedure.
class ActiveCtesRestore {
public:
    // The saved map is moved out first and then copied back, so the CTEs of an enclosing WITH stay
    // visible while the inner one runs. The empty-CTE names are copied and left in place.
    explicit ActiveCtesRestore(EngineState& state)
        : state_(state), saved_(std::move(state.active_ctes)), saved_empty_(state.empty_cte_columns) {
        state_.active_ctes = saved_;
    }
    ~ActiveCtesRestore() {
        state_.active_ctes = std::move(saved_);
        state_.empty_cte_columns = std::move(saved_empty_);
    }
    // A copy would write the saved maps back a second time, at its own destruction.
    ActiveCtesRestore(const ActiveCtesRestore&) = delete;
    ActiveCtesRestore& operator=(const ActiveCtesRestore&) = delete;
    [[nodiscard]] const CteMap& saved() const { return saved_; }

private:
    EngineState& state_;
    CteMap saved_;
    std::unordered_map<std::string, std::vector<std::string>> saved_empty_;
};

}  // namespace

DbResult<std::vector<Row>> run_with_ctes(EngineState& state, Pager& pager, const Statement& statement,
                                         const CteMap& ctes) {
    if (const auto* s = std::get_if<stmt::Select>(&statement.v)) {
        if (select_names_cte(*s, ctes)) return select_from_ctes(state, pager, statement, ctes);
        // No CTE in FROM or a join, so the ordinary path serves; its subqueries still see the CTEs
        // through active_ctes.
        return run_query_statement(state, pager, statement);
    }
    if (const auto* c = std::get_if<stmt::Compound>(&statement.v)) {
        auto left = run_with_ctes(state, pager, *c->left, ctes);
        if (!left) return std::unexpected(left.error());
        auto right = run_with_ctes(state, pager, *c->right, ctes);
        if (!right) return std::unexpected(right.error());
        std::vector<std::string> left_names, right_names;
        // The names must be taken before the set operation, which consumes the right rows and
        // changes the left ones. Without ORDER BY they are not needed and stay empty.
        if (!c->order_by.empty()) {
            left_names = result_names(*left, *c->left, state.catalog);
            right_names = result_names(*right, *c->right, state.catalog);
        }
        apply_set_operation(*left, std::move(*right), c->op);
        // ORDER BY, LIMIT and OFFSET of a compound apply to the combined rows, so they come after
        // the set operation.
        if (auto r = sort_and_limit_compound(*left, left_names, right_names, c->order_by, c->limit, c->offset); !r)
            return std::unexpected(r.error());
        return std::move(*left);
    }
    return run_query_statement(state, pager, statement);
}

DbResult<std::vector<Row>> eval_recursive_cte(EngineState& state, Pager& pager, const std::string& name,
                                              const std::optional<std::vector<std::string>>& columns,
                                              const Statement& seed, CompoundOp op, const Statement& step,
                                              const CteMap& ctes) {
    if (op != CompoundOp::Union && op != CompoundOp::UnionAll)
        return std::unexpected(DbError::sql_syntax("WITH RECURSIVE CTE only supports UNION or UNION ALL"));
    auto seed_rows = run_with_ctes(state, pager, seed, ctes);
    if (!seed_rows) return std::unexpected(seed_rows.error());
    std::vector<Row> result;
    std::unordered_set<std::string> seen;
    // The seed passes the same filter as the steps: under UNION its own duplicates go, and its
    // rows enter `seen` so that no later step can bring them back.
    std::vector<Row> working = keep_new_rows(remap_row_columns(std::move(*seed_rows), columns), op, seen, result);
    // A private copy, so the partial rows stored under the name do not reach the caller's map. The
    // seed ran with `ctes`, where the name may still mean an enclosing CTE.
    CteMap iteration = ctes;
    uint32_t steps = 0;
    // Ends when a step adds nothing. With seed 1 and the step n + 1 WHERE n < 3 under UNION ALL,
    // the working rows are {1}, {2}, {3} and then empty: three steps, and the result is 1, 2, 3.
    while (!working.empty()) {
        if (pager.interrupt_requested()) return std::unexpected(statement_interrupted());
        // Counted before the step runs, so step 10000 still runs and the error comes when its new
        // rows would need another one.
        if (++steps > kMaxCteRecursion)
            return std::unexpected(DbError::sql_syntax(
                fmt::format("WITH RECURSIVE '{}' exceeded maximum recursion depth ({})", name, kMaxCteRecursion)));
        // Replaces the previous step's rows, so a step reads just the newest ones and not the
        // whole result. `working` is left moved-from until it is assigned again below, before the
        // loop tests it.
        iteration.insert_or_assign(name, std::move(working));
        auto rows = run_with_ctes(state, pager, step, iteration);
        if (!rows) return std::unexpected(rows.error());
        working = keep_new_rows(remap_row_columns(std::move(*rows), columns), op, seen, result);
    }
    return result;
}

// Materialises the CTEs in written order. Each sees the earlier ones by two routes that must
// agree: `working` for its own FROM and joins, and active_ctes for subqueries. An error at any
// point returns early, and `restore` puts the saved maps back.
DbResult<std::vector<Row>> run_with(EngineState& state, Pager& pager, const stmt::WithCte& with) {
    ActiveCtesRestore restore(state);
    CteMap working = restore.saved();
    for (const CteClause& cte : with.ctes) {
        const std::string name = platform::to_lower(cte.name);
        DbResult<std::vector<Row>> rows;
        // RECURSIVE marks every item of the WITH; a compound whose step never reads its own
        // name is a plain compound, which iterating would repeat until the recursion limit.
        // Without the word, a step reading its own name where no table or view has it can
        // mean nothing but the recursion.
        const auto* compound = std::get_if<stmt::Compound>(&cte.query->v);
        const bool recursive =
            cte.recursive || (!state.catalog.has_table(name) && !state.catalog.has_view(name) && !restore.saved().contains(name));
        // Just the right side is tested, as it is the part that gets iterated; a compound naming
        // itself on its left side alone runs once as written.
        if (recursive && compound && step_reads(*compound->right, name)) {
            rows = eval_recursive_cte(state, pager, name, cte.columns, *compound->left, compound->op,
                                      *compound->right, working);
        } else {
            rows = run_with_ctes(state, pager, *cte.query, working);
            if (rows) *rows = remap_row_columns(std::move(*rows), cte.columns);
        }
        if (!rows) return std::unexpected(rows.error());
        rename_as_derived_table(*rows);
        // Drops names recorded for an earlier or enclosing CTE of the same name, which would
        // otherwise remain when this one has rows.
        state.empty_cte_columns.erase(name);
        // Column names travel with the rows, so an empty result would lose them. They are recorded
        // apart, from the CTE's column list if it has one, else from its query; if neither gives
        // names, nothing is recorded.
        if (rows->empty()) {
            auto names = cte.columns ? cte.columns : statement_output_names(*cte.query, state.catalog);
            if (names) state.empty_cte_columns.emplace(name, derived_column_names(*names));
        }
        working.insert_or_assign(name, std::move(*rows));
        // Published after the CTE's own query has run, so subqueries inside that query see the
        // earlier CTEs and not this one.
        state.active_ctes = working;
    }
    return run_with_ctes(state, pager, *with.main_query, working);
}

}  // namespace pelmora
