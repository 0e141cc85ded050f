// Parameterised changing statements: the insert-plan fast path and the bound general path.
#include <memory>

#include <fmt/format.h>

#include "pelmora/writes/bulk_insert.h"
#include "pelmora/database/database.h"
#include "pelmora/state/exec_internal.h"
#include "pelmora/state/executor.h"
#include "pelmora/writes/insert_row_id.h"
#include "pelmora/sql/lexer.h"
#include "pelmora/sql/parser.h"

namespace pelmora {

// Tries the cheapest route first: a cached insert plan, then cached tokens, then lexing. Both
// caches are keyed by the text alone, so calls with different parameter values share an entry.
DbResult<uint64_t> Database::execute_with_params(std::string_view sql, std::span<const Value> params) {
    if (auto plan = shared_->plans.find(sql)) return execute_insert_plan(*plan, params);
    std::shared_ptr<const std::vector<Token>> tokens = shared_->token_lists.find(sql);
    if (!tokens) {
        auto lexed = tokenize_sql(sql);
        if (!lexed) return std::unexpected(lexed.error());
        if (auto matched = match_insert_template(*lexed)) {
            auto plan = shared_->plans.insert(sql, std::make_shared<const InsertPlan>(std::move(*matched)));
            return execute_insert_plan(*plan, params);
        }
        auto made = std::make_shared<const std::vector<Token>>(std::move(*lexed));
        // A long text skips the cache, and its tokens then live only as long as this call's shared
        // pointer.
        tokens = sql.size() <= kTokenListCacheMaxText ? shared_->token_lists.insert(sql, std::move(made)) : std::move(made);
    }
    if (tokens->empty()) return uint64_t{0};
    auto bound = bind_parameters(*tokens, params);
    if (!bound) return std::unexpected(bound.error());
    auto parsed = parse_statement(*bound);
    if (!parsed) return std::unexpected(parsed.error());
    return execute_statement(std::move(*parsed));
}

DbResult<uint64_t> Database::execute_insert_plan(const InsertPlan& plan, std::span<const Value> params) {
    // The plan's inserter gets the values as a flat list, so the count is checked here, before any
    // lock is taken.
    if (params.size() != plan.placeholder_count)
        return std::unexpected(DbError::sql_syntax(
            fmt::format("Parameter count mismatch: expected {}, got {}", plan.placeholder_count, params.size())));
    // Read once, so that computing the row id and emitting the event later follow the same
    // decision.
    const bool listening = shared_->hub.subscriber_count() > 0;

    // The pager lock is taken before the state lock, and both are held until the write lock has
    // been released.
    std::unique_lock plock(shared_->pager_lock);
    std::unique_lock slock(shared_->state_lock);
    Pager& pager = *shared_->pager;
    EngineState& state = shared_->state;
    if (auto r = exec_detail::take_write_lock(state, pager); !r) return std::unexpected(r.error());
    uint64_t row_id = 0;
    if (listening) {
        std::vector<Value> row(params.begin(), params.end());
        // Worked out before the insert changes the table. The template allows one row, so a single
        // id is enough; 0 is reported when there is none.
        row_id = table_insert_row_id(state, plan.table, plan.columns, row).value_or(0);
    }
    auto written = bulk_insert_rows(state, pager, plan.table, plan.columns, params);
    // The insert's own error is what the caller sees; the result of releasing the write lock is
    // dropped here.
    if (!written) {
        (void)pager.release_write_lock();
        return std::unexpected(written.error());
    }
    const uint64_t count = written->count;
    // Transaction state and savepoint depth are captured under the locks, since another thread may
    // change them once these are released.
    const bool in_txn = pager.in_transaction();
    const size_t level = pager.savepoint_count();
    if (auto r = pager.release_write_lock(); !r) return std::unexpected(r.error());
    // Both locks are given up before the event is emitted, so emit_change does not run while this
    // call holds the database.
    slock.unlock();
    plock.unlock();
    if (listening) {
        emit_change(shared_->hub, shared_->pending,
                    ChangeEvent{ChangeKind::Insert, plan.table, count, row_id, exec_detail::unix_now()}, in_txn, level);
    }
    return count;
}

}  // namespace pelmora
