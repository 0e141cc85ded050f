// The row writers: INSERT, UPDATE and DELETE of single rows, and everything a row write
// keeps in step — constraints, foreign keys, triggers, secondary and full-text indexes.
//
// All of it runs under the statement's exclusive hold on the pager and the engine state.
// Nothing here undoes its own work: after a failure the caller rolls back to the
// statement savepoint and reloads the schema state.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pelmora/catalog/schema_defs.h"
#include "pelmora/catalog/table_def.h"
#include "pelmora/catalog/value_json.h"
#include "pelmora/state/engine_state.h"
#include "pelmora/state/row.h"
#include "pelmora/pager/pager.h"
#include "pelmora/sql/statement.h"

namespace pelmora {

// Rows written and the RETURNING rows of one write.
struct WriteResult {
    uint64_t count = 0;
    std::vector<Row> rows;
};

// --- index keys and upkeep ---
// The stable hash of a value, as index buckets are keyed.
[[nodiscard]] uint64_t stable_hash_of(const Value& v);
// The one key rule of upkeep, UNIQUE, FOREIGN KEY and lookups: columns by name, other
// terms evaluated as expressions over the row (an evaluation error counts as no value).
[[nodiscard]] std::optional<IndexKey> index_key_for(const Row& row, const std::vector<std::string>& terms);
[[nodiscard]] DbResult<bool> index_predicate_holds(EngineState& state, Pager& pager, const IndexDef& index,
                                                   const Row& row);
// The indexes of a table in the catalog's order.
[[nodiscard]] std::vector<IndexDef> table_index_defs(const EngineState& state, std::string_view table);
[[nodiscard]] DbResult<void> index_insert_row(EngineState& state, Pager& pager, std::string_view table,
                                              const Row& row, uint64_t row_id);
[[nodiscard]] DbResult<void> index_remove_row(EngineState& state, Pager& pager, std::string_view table,
                                              const Row& row, uint64_t row_id);
// Index changes of one bulk write along a table, held back and applied in key order: each
// index page is then changed once per batch instead of once per row, and memory stays
// bounded (a full batch is applied at once). Only indexes no row's work reads while the write
// runs are held back; UNIQUE ones, which constraint checks read, change at once. The result
// is what the changes one by one give. A batch dropped without flush() loses its changes
// (the failed statement rolls back anyway).
class IndexChangeBatch {
public:
    IndexChangeBatch(EngineState& state, Pager& pager, std::string_view table);
    [[nodiscard]] DbResult<void> insert_row(const Row& row, uint64_t row_id);
    [[nodiscard]] DbResult<void> remove_row(const Row& row, uint64_t row_id);
    [[nodiscard]] DbResult<void> flush();
    [[nodiscard]] bool has_indexes() const { return !indexes_.empty(); }

private:
    struct Change {
        uint64_t hash = 0;
        uint32_t root = 0;
        uint32_t seq = 0;
        bool add = false;
        uint64_t row_id = 0;
        Value value;
    };
    [[nodiscard]] DbResult<void> change(const Row& row, uint64_t row_id, bool add);

    EngineState& state_;
    Pager& pager_;
    std::vector<IndexDef> indexes_;
    std::vector<Change> changes_;
    size_t bytes_ = 0;
    uint32_t seq_ = 0;
};

// Adds every stored row of the table to one index (CREATE INDEX).
[[nodiscard]] DbResult<void> fill_index(EngineState& state, Pager& pager, const TableDef& table,
                                        const IndexDef& index);

// --- full-text upkeep ---
[[nodiscard]] DbResult<void> build_fulltext_index(EngineState& state, Pager& pager, const TableDef& table);
[[nodiscard]] DbResult<void> fulltext_index_row(EngineState& state, Pager& pager, const TableDef& table,
                                                const Row& row, uint64_t row_id);
void fulltext_remove_row(EngineState& state, const TableDef& table, uint64_t row_id);
// The document of a row: the Text values of the configured columns joined by spaces.
[[nodiscard]] std::string fulltext_document(const Row& row, const std::vector<std::string>& columns);

// --- constraints ---
[[nodiscard]] DbResult<void> check_constraints(EngineState& state, const TableDef& table, const Row& row);
[[nodiscard]] DbResult<void> check_unique_constraints(EngineState& state, Pager& pager, const TableDef& table,
                                                      const Row& row, std::optional<uint64_t> skip_row_id);
// Whether the table gives check_constraints, check_unique_constraints or fk_check_child_row
// anything to test; when not, each of them succeeds for every row without looking at it.
[[nodiscard]] bool has_check_constraints(const TableDef& table);
[[nodiscard]] bool has_unique_constraints(const EngineState& state, const TableDef& table);
[[nodiscard]] bool has_child_foreign_keys(const EngineState& state, const TableDef& table);
// The stored row holding the row's values in `columns` (a unique key), none when a value is
// NULL or no row holds them.
[[nodiscard]] DbResult<std::optional<uint64_t>> find_unique_holder(Pager& pager, const TableDef& table, const Row& row,
                                                                   const std::vector<std::string>& columns);

// --- foreign keys ---
[[nodiscard]] DbResult<void> fk_check_child_row(EngineState& state, Pager& pager, const TableDef& table,
                                                const Row& row);
[[nodiscard]] DbResult<std::vector<std::pair<uint64_t, Row>>> find_referencing_rows(
    EngineState& state, Pager& pager, const TableDef& child, const std::vector<std::string>& child_columns,
    const std::vector<Value>& key);

// --- parent-side actions ---
// ON UPDATE actions of the tables referencing a rewritten row whose key changed.
[[nodiscard]] DbResult<void> fk_on_parent_update(EngineState& state, Pager& pager, std::string_view table,
                                                 const Row& old_row, const Row& new_row);
// ON DELETE actions for a row about to be deleted; RESTRICT refuses here.
[[nodiscard]] DbResult<void> fk_on_parent_delete(EngineState& state, Pager& pager, std::string_view table,
                                                 uint64_t row_id, const Row& row);
// NO ACTION for a deleted row, once its AFTER DELETE triggers ran: children left fail it.
[[nodiscard]] DbResult<void> fk_check_parent_deleted(EngineState& state, Pager& pager, std::string_view table,
                                                     uint64_t row_id, const Row& row);

// --- triggers ---
// A trigger's WHEN and body parse, with OLD and NEW standing for a row of the table: a body
// that could never run is refused when it is created, with the parser's error.
[[nodiscard]] DbResult<void> check_trigger_definition(const TableDef& table, const TriggerDef& trigger);
// True to go on, false when a body ran RAISE(IGNORE).
[[nodiscard]] DbResult<bool> fire_triggers(EngineState& state, Pager& pager, std::string_view table,
                                           TriggerTiming timing, TriggerEvent event, const Row* old_row,
                                           const Row* new_row);

// --- statements ---
[[nodiscard]] DbResult<WriteResult> execute_insert(EngineState& state, Pager& pager, std::string_view table,
                                                   const std::optional<std::vector<std::string>>& columns,
                                                   std::vector<Value> values, const ConflictAction& action,
                                                   const std::optional<std::vector<std::string>>& returning);
[[nodiscard]] DbResult<WriteResult> execute_update(EngineState& state, Pager& pager, std::string_view table,
                                                   const std::vector<Assignment>& assignments,
                                                   const std::vector<TextPair>& assignment_exprs,
                                                   const std::optional<WhereExpr>& where,
                                                   const std::optional<std::vector<std::string>>& returning);
[[nodiscard]] DbResult<WriteResult> execute_delete(EngineState& state, Pager& pager, std::string_view table,
                                                   const std::optional<WhereExpr>& where,
                                                   const std::optional<std::vector<std::string>>& returning);
// The same over given target rows (row id, row as stored), as the foreign-key actions
// run them.
[[nodiscard]] DbResult<WriteResult> update_target_rows(EngineState& state, Pager& pager, std::string_view table,
                                                       const std::vector<Assignment>& assignments,
                                                       const std::vector<TextPair>& assignment_exprs,
                                                       std::vector<std::pair<uint64_t, Row>> targets,
                                                       const std::optional<std::vector<std::string>>& returning);
[[nodiscard]] DbResult<WriteResult> delete_target_rows(EngineState& state, Pager& pager, std::string_view table,
                                                       std::vector<std::pair<uint64_t, Row>> targets,
                                                       const std::optional<std::vector<std::string>>& returning);

// The primary-key column that holds row ids: the first column flagged PRIMARY KEY.
[[nodiscard]] std::optional<size_t> row_id_key_column(const TableDef& table);
// The row the RETURNING list makes of a written row (none given: no row).
[[nodiscard]] DbResult<std::optional<Row>> returning_row(EngineState& state, const Row& row,
                                                         const std::optional<std::vector<std::string>>& returning);
// Writes a row's vector into the table's vector index, or takes the row out of it when
// the vector column holds no vector.
[[nodiscard]] DbResult<void> vector_index_put(EngineState& state, const TableDef& table, const Row& row,
                                              uint64_t row_id, bool remove_when_absent);

}  // namespace pelmora
