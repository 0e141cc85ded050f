// Row visitors that evaluate select items, conditions or index key expressions while they
// scan: the reads of query that project or rank rows, the UPDATE and DELETE target rows,
// and the bucket building of CREATE INDEX. The simpler visitors are in scans.h; the same
// protocol holds (continue, stop or an error; outputs owned by the caller and kept, as far
// as they were filled, whatever the scan's outcome).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "pelmora/btree/btree.h"
#include "pelmora/btree/index_bucket.h"
#include "pelmora/catalog/schema_defs.h"
#include "pelmora/catalog/table_def.h"
#include "pelmora/catalog/value_json.h"
#include "pelmora/expressions/compiled_expression.h"
#include "pelmora/expressions/condition_tree.h"
#include "pelmora/state/row.h"
#include "pelmora/query/scans.h"
#include "pelmora/functions/function_registry.h"

namespace pelmora {

// --- reads of query ---
// Full rows passing the test, evaluated through the select items (project_row); an
// evaluation error ends the scan. Stops once `limit` rows are kept.
[[nodiscard]] ScanCallback query_projected_rows_cb(const ColumnNames& columns, const RowTest* test,
                                                   const std::vector<std::string>& items,
                                                   const FunctionRegistry* registry, std::optional<size_t> limit,
                                                   std::vector<Row>& out);
// Partner rows of a join fetched by row id: values decoded under `mask`; only rows whose
// value at `key_pos` is an Integer, then row_matches_condition; collects (that Integer,
// the values).
struct IndexedFilter {
    const std::vector<bool>& mask;
    size_t key_pos = 0;
    const ColumnNames& names;
    const TableDef& table;
    const ConditionTree* condition = nullptr;
    bool positional = true;
};
[[nodiscard]] ScanCallback query_indexed_filter_cb(const IndexedFilter& filter, std::vector<Value>& scratch,
                                                   std::vector<std::pair<int64_t, std::vector<Value>>>& out);
// Full rows passing the test.
[[nodiscard]] ScanCallback query_rows_cb(const ColumnNames& columns, const RowTest* test, std::vector<Row>& out);
// Without a mask, full rows tested as rows; with one, values decoded under it, tested as
// values and moved into rows carrying `columns`.
[[nodiscard]] ScanCallback query_rows_compare_cb(const ColumnNames& columns, const std::vector<bool>* mask,
                                                 const RowTest* row_test, const ValuesTest* values_test,
                                                 std::vector<Value>& scratch, std::vector<Row>& out);

// The ordinary SELECT scan with full-text hits. Every comparison on the full-text column
// (the table's own name) is answered by whether the row id has a hit; with `ranked_names`
// the row's score (0.0 without a hit) is appended twice, as "rank" and "bm25({table})".
// With `mask`, values are decoded under it and tested by position (no hit replacement in
// that form). Stops once `limit` rows are kept.
struct RankedScan {
    const ColumnNames& columns;
    const TableDef& table;
    const std::vector<bool>* mask = nullptr;
    const ConditionTree* condition = nullptr;
    const FunctionRegistry* registry = nullptr;
    const std::unordered_map<uint64_t, double>* hits = nullptr;
    std::string fulltext_column;
    const ColumnNames* ranked_names = nullptr;  // columns + the two ranking names
    std::optional<size_t> limit;
    // The condition read once for the scan (with `mask` and no hits): tested in its place.
    const CompiledCondition* compiled = nullptr;
};
[[nodiscard]] ScanCallback select_rows_ranked_cb(const RankedScan& scan, std::vector<Value>& scratch,
                                                 std::vector<Row>& out);

// --- UPDATE and DELETE target rows ---
// (row id, full row) of every row passing the test (all rows without one).
[[nodiscard]] ScanCallback dml_target_rows_cb(const ColumnNames& columns, const RowTest* test,
                                              std::vector<std::pair<int64_t, Row>>& out);
// The same with a condition that is always given, tested with eval_condition.
[[nodiscard]] ScanCallback dml_target_rows_filtered_cb(const ColumnNames& columns, const ConditionTree& condition,
                                                       const FunctionRegistry* registry,
                                                       std::vector<std::pair<int64_t, Row>>& out);

// --- CREATE INDEX ---
// Builds the buckets of `index` (keyed by stable_hash_value of each row's index key) from
// every row passing the partial-index predicate. A UNIQUE index fails the scan with
// Constraint "UNIQUE index '{}' failed: duplicate key in {}({})" at the first key, free of
// NULL parts, that is already listed.
struct IndexBuild {
    const IndexDef& index;
    const std::vector<std::string>& table_columns;
    const ConditionTree* predicate = nullptr;
    const FunctionRegistry* registry = nullptr;
};
[[nodiscard]] ScanCallback create_index_row_cb(const IndexBuild& build,
                                               std::unordered_map<uint64_t, IndexBucket>& buckets);

// The index key of a row under `terms` (build_index_key's rules, expression terms evaluated
// over the row with their errors discarded).
[[nodiscard]] std::optional<IndexKey> index_key_for_row(const Row& row, const std::vector<std::string>& terms,
                                                        const FunctionRegistry* registry);
// The bucket key of an index key value.
[[nodiscard]] uint64_t index_bucket_key(const Value& key);

}  // namespace pelmora
