// Plain (non-window) aggregate calls of a select list: recognising them in item texts, the
// per-group accumulator and the result rules.
//
// An item that is exactly one call (SUM(x), count(distinct name) AS n) is a plain call. An
// item holding calls inside a larger expression (SUM(x) + 1, SUM(a) / COUNT(*),
// COALESCE(MAX(x), 0)) accumulates each call and evaluates the item once per group with
// their results. A call's argument is a column of the rows when one matches, else an
// expression evaluated per row (SUM(price * 2)).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "pelmora/error/db_error.h"
#include "pelmora/state/row.h"
#include "pelmora/functions/function_registry.h"
#include "pelmora/sql/value.h"

namespace pelmora {

struct AggregateCall {
    std::optional<double> fraction;  // PERCENTILE / PERCENTILE_CONT second argument
    std::string column_name;         // alias, else the expression text as written
    std::string name;                // upper-cased aggregate name
    std::string argument;
    bool is_star = false;            // * or digits: counts rows
    bool is_distinct = false;        // COUNT(DISTINCT x)
};

struct AggregateItem {
    std::string column_name;
    std::string expression;
    std::vector<AggregateCall> calls;
    std::vector<std::pair<size_t, size_t>> spans;  // byte ranges of the calls in `expression`
    bool plain = false;                             // one call spanning the whole expression
};

[[nodiscard]] bool is_aggregate_name(std::string_view upper_name);
[[nodiscard]] bool is_ordered_set_aggregate(std::string_view name);
// The call when the item is exactly one plain aggregate call.
[[nodiscard]] std::optional<AggregateCall> parse_aggregate_call(std::string_view item);
// Every aggregate item, plain or composite; none for window calls and items without calls.
[[nodiscard]] std::optional<AggregateItem> parse_aggregate_item(std::string_view item);

class AggregateState {
public:
    AggregateState() = default;
    static AggregateState with_flags(bool collect_values, bool distinct);
    static AggregateState for_call(const AggregateCall& call);

    void update(const Value& v);
    void count_row();
    [[nodiscard]] Value min_value() const;
    [[nodiscard]] Value max_value() const;

    uint64_t rows_seen = 0;
    uint64_t count = 0;
    uint64_t numeric_count = 0;  // Integer and Real values: AVG's divisor
    int64_t int_sum = 0;
    bool int_overflow = false;   // the Integer sum left the i64 range; SUM goes on as Real
    double real_sum = 0;
    bool saw_real = false;
    std::optional<int64_t> int_min, int_max;
    std::optional<double> real_min, real_max;
    std::optional<std::string> text_min, text_max;
    double mean = 0, m2 = 0;
    uint64_t welford_count = 0;
    bool collect_values = false;
    std::vector<double> values;
    bool distinct = false;
    bool spread = true;  // keeps the running mean and squared deviations (STDDEV, VARIANCE)

private:
    struct KeyHash {
        size_t operator()(const Value& v) const;
    };
    struct KeyEq {
        bool operator()(const Value& a, const Value& b) const;
    };
    std::unordered_set<Value, KeyHash, KeyEq> distinct_set_;

public:
    [[nodiscard]] size_t distinct_count() const { return distinct_set_.size(); }
};

[[nodiscard]] Value finalize_aggregate(const AggregateCall& call, AggregateState& state);
// Feeds one row: the argument's column, else its value as an expression (a literal is its
// value); a row where it names nothing is skipped. Star calls count the row.
[[nodiscard]] DbResult<void> feed_aggregate_row(const AggregateCall& call, AggregateState& state, const Row& row,
                                                const FunctionRegistry* registry);
[[nodiscard]] DbResult<Value> eval_group_aggregates(const AggregateCall& call, const std::vector<Row>& rows,
                                                    const FunctionRegistry* registry);

// An item's value from its calls' accumulators (one per call, in order); `group_row` gives
// the other columns an item may read (none for an empty group).
[[nodiscard]] DbResult<Value> finalize_aggregate_item(const AggregateItem& item, std::vector<AggregateState>& states,
                                                      const Row* group_row, const FunctionRegistry* registry);
[[nodiscard]] DbResult<Value> eval_group_aggregate_item(const AggregateItem& item, const std::vector<Row>& rows,
                                                        const FunctionRegistry* registry);

}  // namespace pelmora
