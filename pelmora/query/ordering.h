// Row order for ORDER BY (with the LIMIT shortcut), the single-key comparator of window
// partitions, the top-k buffer of nearest-neighbour searches, the needed-column mask of
// table scans, and the name resolution of ORDER BY aliases and join keys.
//
// Sorting uses a total order: per key, Null < numbers < Text < Blob < Vector between kinds
// and value_compare within one; rows equal on every key keep their input order.
#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pelmora/catalog/table_def.h"
#include "pelmora/error/db_error.h"
#include "pelmora/expressions/condition_tree.h"
#include "pelmora/state/row.h"
#include "pelmora/functions/function_registry.h"
#include "pelmora/sql/statement.h"

namespace pelmora {

[[nodiscard]] std::strong_ordering compare_rows_by_keys(const Row& a, const Row& b,
                                                        const std::vector<OrderByClause>& order_by);
// Stable sort of every row.
void sort_rows(std::vector<Row>& rows, const std::vector<OrderByClause>& order_by);
// ORDER BY with LIMIT: only the LIMIT + OFFSET rows that sort first are kept, sorted; the
// rest are dropped (OFFSET itself is applied by the caller).
void sort_rows_with_limit(std::vector<Row>& rows, const std::vector<OrderByClause>& order_by,
                          std::optional<uint64_t> limit, std::optional<uint64_t> offset);
// ORDER BY with LIMIT while the rows arrive: of the rows offered, the `n` that sort first,
// where rows equal on every key sort by arrival, which is what sort_rows_with_limit keeps of
// the same rows in the same order. Every offered row carries the same names; `keys` gives
// each ORDER BY item's position in them (none: the item's key is NULL in every row). At
// most `n` rows are held.
class OrderedLimitBuffer {
public:
    OrderedLimitBuffer(size_t n, std::vector<std::optional<size_t>> keys, const std::vector<OrderByClause>& order_by);
    // Whether a row with these values would be kept, as the rows now held stand.
    [[nodiscard]] bool admits(std::span<const Value> values) const;
    // Keeps an admitted row, dropping the last one held when the buffer is full.
    void add(Row row);
    // The rows held, in ORDER BY order; the buffer is empty afterwards.
    [[nodiscard]] std::vector<Row> take_sorted();

private:
    // a before b: keys, then arrival.
    [[nodiscard]] bool before(std::span<const Value> a, uint64_t seq_a, std::span<const Value> b, uint64_t seq_b) const;
    struct Held {
        Row row;
        uint64_t seq = 0;
    };
    size_t n_;
    std::vector<std::optional<size_t>> keys_;
    const std::vector<OrderByClause>& order_by_;
    std::vector<Held> heap_;  // the last kept row on top
    uint64_t next_seq_ = 0;
};

// The row at i sorts before the row at j on one key.
[[nodiscard]] bool row_sorts_before(const std::vector<Row>& rows, size_t i, size_t j, std::string_view column,
                                    bool ascending);

// The k best-scored (smallest score) rows of a search; of equal scores the first offered stay.
class TopKBuffer {
public:
    struct Entry {
        Row row;
        uint64_t seq = 0;
        float score = 0;
    };
    void offer(size_t k, float score, uint64_t& counter, const Row& row);
    [[nodiscard]] size_t size() const { return heap_.size(); }
    // The entries by ascending score, then offer order.
    [[nodiscard]] std::vector<Entry> drain_sorted();

private:
    std::vector<Entry> heap_;  // max-heap by (score, seq)
};

// Which table columns a query reads (items, WHERE, ORDER BY, GROUP BY entries and HAVING);
// none means every column.
[[nodiscard]] std::optional<std::vector<bool>> needed_table_columns(
    const TableDef& table, const std::vector<std::string>& items, const ConditionTree* where,
    const std::vector<OrderByClause>& order_by, bool all_columns,
    const std::optional<std::vector<std::string>>& group_by = std::nullopt, const ConditionTree* having = nullptr);

// ORDER BY names that are select-list aliases, not row columns, are added to every row as
// computed columns before sorting.
[[nodiscard]] DbResult<void> add_order_by_alias_columns(const FunctionRegistry* registry, std::vector<Row>& rows,
                                                        const std::vector<std::string>& items,
                                                        const std::vector<OrderByClause>& order_by);
[[nodiscard]] std::optional<size_t> find_column_in_list(const std::vector<std::string>& names,
                                                        std::optional<std::string_view> qualifier,
                                                        std::string_view reference);
// Positions of a join equality's key in the left names and in the right table's columns.
[[nodiscard]] std::pair<std::optional<size_t>, std::optional<size_t>> orient_join_key_pair(
    const std::vector<std::string>& left_names, std::optional<std::string_view> left_qualifier,
    const TableDef& right, std::string_view a, std::string_view b);

}  // namespace pelmora
