// Row visitors: the callbacks handed to a key-range scan of a table's tree (btree_scan_*),
// one per way the executors read stored rows. Each visitor decodes a cell, applies its
// test, moves what it keeps into outputs the caller owns, and answers continue, stop or an
// error. Outputs stay valid, holding what was collected, whether the scan completed,
// stopped or failed.
//
// Row tests are given as callables over a decoded row (or over its value list, columns at
// the table's positions), so the condition evaluator plugs in without the visitors
// knowing its types. An absent test passes every row.
//
// Visitors run inside the scan on the calling thread while the caller holds its
// statement's locks; they take no locks and must not use the pager.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <queue>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "pelmora/btree/btree.h"
#include "pelmora/btree/record_codec.h"
#include "pelmora/catalog/table_def.h"
#include "pelmora/catalog/time_travel.h"
#include "pelmora/query/aggregates.h"
#include "pelmora/state/row.h"
#include "pelmora/vector/bm25_index.h"

namespace pelmora {

using RowTest = std::function<bool(const Row&)>;
using ValuesTest = std::function<bool(const std::vector<Value>&)>;

// Key equality of stored and given key values: same variant; NULL equals NULL; reals and
// vector components by IEEE rules (NaN equals nothing).
[[nodiscard]] bool key_value_eq(const Value& a, const Value& b);
// The row's value of a column name (the column-name rule of Row).
[[nodiscard]] const Value* row_value_named(const Row& row, std::string_view name);
// "[v1, v2]" of the values' debug forms: two rows are duplicates exactly when equal.
[[nodiscard]] std::string row_key(const std::vector<Value>& values);

// --- reads of query ---
// Full rows passing the test; `limit` stops the scan once that many are kept.
[[nodiscard]] ScanCallback select_rows_cb(const ColumnNames& columns, const RowTest* test,
                                          std::optional<size_t> limit, std::vector<Row>& out);
// Values decoded under `mask` (columns at their positions), tested, then moved into rows
// carrying `columns`.
[[nodiscard]] ScanCallback query_rows_projected_cb(const ColumnNames& columns, const std::vector<bool>& mask,
                                                   const ValuesTest* test, std::vector<Value>& scratch,
                                                   std::vector<Row>& out);
// (row id, full row) pairs passing the test (DML target selection reads the same way).
[[nodiscard]] ScanCallback query_id_rows_cb(const ColumnNames& columns, const RowTest* test,
                                            std::vector<std::pair<int64_t, Row>>& out);

// The k nearest rows by cosine distance of the Vector at `vector_pos`; among equal
// distances the earlier rows stay. Rows without a Vector there are skipped.
struct TopKEntry {
    Row row;
    uint64_t arrival = 0;
    float distance = 0;
};
struct TopKState {
    std::vector<float> query;
    size_t vector_pos = 0;
    size_t k = 0;
    uint64_t arrivals = 0;
    std::vector<TopKEntry> heap;  // max-heap by (distance, NaN greatest; arrival)
    // The kept rows, nearest first.
    [[nodiscard]] std::vector<TopKEntry> take_sorted();
};
[[nodiscard]] ScanCallback vector_topk_cb(const ColumnNames& columns, const RowTest* test, TopKState& state);

// --- time travel (payloads are TemporalRecord JSON texts) ---
// Versions of `table` (catalog folding) with valid_from <= stamp < valid_to, decoded as
// full rows of `columns`.
[[nodiscard]] ScanCallback temporal_rows_cb(std::string_view table, uint64_t stamp, const ColumnNames& columns,
                                            const RowTest* test, std::vector<Row>& out);
// The open version of (table, row id): closed at `stamp`, re-encoded into `slot`; stops.
struct ClosedVersion {
    uint64_t key = 0;
    std::string payload;
};
[[nodiscard]] ScanCallback temporal_close_version_cb(std::string_view table, uint64_t row_id, uint64_t stamp,
                                                     std::optional<ClosedVersion>& slot);

// --- statement execution and constraints ---
// Fails the scan with Constraint "FOREIGN KEY constraint failed on DROP TABLE '{}':
// referenced by '{}'" at the first row whose foreign-key columns are all set.
[[nodiscard]] ScanCallback drop_table_fk_check_cb(std::string dropped, const TableDef& child,
                                                  const TableForeignKey& fk);

struct AnalyzeCounters {
    std::vector<std::string> columns;
    uint64_t rows = 0;
    uint64_t bytes = 0;
    std::unordered_map<std::string, uint64_t> null_counts;
    std::unordered_map<std::string, std::unordered_set<std::string>> distinct;
};
// Counts every cell before decoding; an undecodable row adds to no column statistics.
[[nodiscard]] ScanCallback analyze_row_cb(AnalyzeCounters& counters);

// Parent lookup: a row whose values at `positions` equal `key` (over the shorter list)
// sets `found` and stops.
[[nodiscard]] ScanCallback fk_parent_exists_cb(const std::vector<size_t>& positions, const std::vector<Value>& key,
                                               std::vector<Value>& scratch, bool& found);
// The same by names: rows decoded as the table's columns, the named key columns compared
// when the lengths agree (absent column: NULL).
[[nodiscard]] ScanCallback fk_parent_exists_by_name_cb(const ColumnNames& table_columns,
                                                       const std::vector<std::string>& key_columns,
                                                       const std::vector<Value>& key, bool& found);
// Referencing rows: (row id, full row) whose named child columns equal the parent key.
[[nodiscard]] ScanCallback fk_collect_matching_rows_cb(const ColumnNames& columns,
                                                       const std::vector<std::string>& child_columns,
                                                       const std::vector<Value>& key,
                                                       std::vector<std::pair<int64_t, Row>>& out);
// The same by positions over the shorter list; the full row is decoded only on a match.
[[nodiscard]] ScanCallback fk_collect_rows_by_position_cb(const ColumnNames& columns,
                                                          const std::vector<size_t>& positions,
                                                          const std::vector<Value>& key, std::vector<Value>& scratch,
                                                          std::vector<std::pair<int64_t, Row>>& out);


// --- aggregation (values decoded under `mask`, columns at the table's positions) ---
// One entry per aggregate of the select list: a star aggregate counts rows, one with a
// column position inside the row takes that value, any other is left alone.
struct AggregateEntry {
    bool star = false;
    std::optional<size_t> position;
    AggregateState state;
};
[[nodiscard]] ScanCallback aggregate_rows_cb(const std::vector<bool>& mask, const ValuesTest* test,
                                             std::vector<Value>& scratch, std::vector<AggregateEntry>& entries);

struct GroupAggregate {
    bool star = false;
    std::optional<size_t> position;
    bool collect_values = false;
    bool distinct = false;
};
struct Group {
    GroupKey key;
    std::vector<AggregateState> states;
    std::vector<std::pair<size_t, Value>> first_values;  // plain select columns of the first row
};
struct GroupByState {
    std::vector<std::optional<size_t>> group_positions;  // per GROUP BY entry; none: not a column
    std::vector<GroupAggregate> aggregates;
    std::vector<size_t> plain_positions;
    std::unordered_map<GroupKey, size_t, GroupKeyHash, GroupKeyEq> index;
    std::vector<Group> groups;  // in order of their first row
    GroupKey scratch_key;
};
// Groups by the canonical key (one NaN, -0.0 as 0.0) and feeds each group's accumulators.
[[nodiscard]] ScanCallback group_by_rows_cb(const std::vector<bool>& mask, const ValuesTest* test,
                                            std::vector<Value>& scratch, GroupByState& state);

// Row ids of the rows passing the test, into the caller's set.
[[nodiscard]] ScanCallback query_matching_ids_cb(const std::vector<bool>& mask, const ValuesTest& test,
                                                 std::vector<Value>& scratch, std::unordered_set<uint64_t>& ids);
// DML targets: projected values tested, the full row decoded only for a passing row.
[[nodiscard]] ScanCallback dml_target_rows_indexed_cb(const ColumnNames& columns, const std::vector<bool>& mask,
                                                      const ValuesTest& test, std::vector<Value>& scratch,
                                                      std::vector<std::pair<int64_t, Row>>& out);
// AS OF versions decoded as the caller's named columns.
[[nodiscard]] ScanCallback temporal_versions_cb(std::string_view table, uint64_t stamp,
                                                const std::vector<std::string>& columns, const RowTest* test,
                                                std::vector<Row>& out);

// One full-text document per row: the Text values of the configured columns (ASCII
// case-insensitive names), joined by single spaces.
[[nodiscard]] ScanCallback fulltext_index_row_cb(const std::vector<std::string>& table_columns,
                                                 const std::vector<std::string>& fts_columns, Bm25Index& index);

// UNIQUE check of a row being written: per constraint its columns' positions and the new
// key values (none when a NULL made the constraint unable to conflict). The first equal
// stored row puts "UNIQUE constraint failed: {table}.{cols}" into `slot` and stops; the
// row being written itself (`self`) is skipped; `holder`, when given, gets that row's id.
struct UniqueProbe {
    std::vector<std::string> columns;
    std::vector<size_t> positions;
    std::optional<std::vector<Value>> key;
};
[[nodiscard]] ScanCallback unique_conflict_cb(std::optional<uint64_t> self, std::string table,
                                              const std::vector<UniqueProbe>& probes, std::vector<Value>& scratch,
                                              std::optional<std::string>& slot,
                                              std::optional<uint64_t>* holder = nullptr);

// --- set operations over rows already read ---
// INTERSECT keeps a row whose key is on the right and not yet emitted; EXCEPT one whose
// key is not on the right and not yet emitted.
[[nodiscard]] bool intersect_keep_row(const Row& row, const std::unordered_set<std::string>& right,
                                      std::unordered_set<std::string>& emitted);
[[nodiscard]] bool except_keep_row(const Row& row, const std::unordered_set<std::string>& right,
                                   std::unordered_set<std::string>& emitted);

}  // namespace pelmora
