// Operations over row lists already read: the set operations of compound SELECTs, ORDER BY
// with OFFSET and LIMIT, the DISTINCT filter that lets a scan stop early, renaming rows to a
// declared column list, and GROUP BY over rows held in memory.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "pelmora/expressions/condition_tree.h"
#include "pelmora/state/row.h"
#include "pelmora/sql/statement.h"

namespace pelmora {

// Combines into `left`, consuming `right`. Rows are the same when their value debug texts
// agree; UNION, INTERSECT and EXCEPT keep the first occurrence of each, left order first.
void apply_set_operation(std::vector<Row>& left, std::vector<Row> right, CompoundOp op);

// Stable sort by the ORDER BY columns (value_compare; missing columns as NULL), then OFFSET,
// then LIMIT.
void sort_and_limit_rows(std::vector<Row>& rows, const std::vector<OrderByClause>& order_by,
                         std::optional<uint64_t> limit, std::optional<uint64_t> offset);

// ORDER BY, OFFSET and LIMIT of a compound SELECT. Its result columns are positions: a term
// names the column at the position where the left side's names have it, else the right
// side's (so rows of either side sort together); the rows are sorted by the values there.
// SqlSyntax "ORDER BY {} does not name a column of the compound SELECT" when neither has it.
[[nodiscard]] DbResult<void> sort_and_limit_compound(std::vector<Row>& rows, const std::vector<std::string>& left_names,
                                                     const std::vector<std::string>& right_names,
                                                     const std::vector<OrderByClause>& order_by,
                                                     std::optional<uint64_t> limit, std::optional<uint64_t> offset);

// The DISTINCT filter: rows equal in names (byte for byte) and values (slice equality, so
// a NaN row never repeats) count once; the first `offset` distinct rows are remembered but
// not output. One per statement; the caller stops producing rows when insert answers true.
class DistinctRows {
public:
    bool insert(std::vector<Row>& out, Row row, uint64_t offset, bool has_limit, uint64_t limit);

private:
    [[nodiscard]] const Row& at(const std::vector<Row>& out, size_t pos) const;
    std::vector<Row> skipped_;
    std::unordered_map<uint64_t, std::vector<size_t>> table_;
};
// The 64-bit stable hash of a row's values.
[[nodiscard]] uint64_t stable_row_hash(const std::vector<Value>& values);

// Without names, the rows unchanged; with them, rows of as many values renamed by position,
// other rows projected by name (NULL where missing).
[[nodiscard]] std::vector<Row> remap_row_columns(std::vector<Row> rows,
                                                 const std::optional<std::vector<std::string>>& names);

// Removes every row whose key (debug text of its values) is in `seen`, recording the keys
// of the rows kept; the first row of each key stays.
void retain_distinct_rows(std::vector<Row>& rows, std::unordered_set<std::string>& seen);

// GROUP BY over rows in memory: groups in first-seen order, one row per group passing
// HAVING. Items are aggregate calls or columns (group keys by name, else the first row's
// value); anything else is NULL. An empty select list outputs the GROUP BY names.
[[nodiscard]] std::vector<Row> group_rows(const std::vector<Row>& rows, const std::vector<std::string>& items,
                                          const std::vector<std::string>& group_by, const ConditionTree* having);

}  // namespace pelmora
