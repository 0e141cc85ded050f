// DELETE: each target row through its triggers, the ON DELETE actions, RETURNING, and out
// of its tree, time-travel version and every index.
#include "pelmora/btree/btree.h"
#include "pelmora/btree/btree_edit.h"
#include "pelmora/btree/record_codec.h"
#include "pelmora/expressions/condition_eval.h"
#include "pelmora/writes/in_place_writes.h"
#include "pelmora/writes/target_rows.h"
#include "pelmora/writes/write_support.h"

namespace pelmora {

using namespace exec_detail;

namespace {

// One DELETE along the table's key order, each row's cell removed where it lies.
class InPlaceDelete : public RangeEditor {
public:
    InPlaceDelete(EngineState& state, Pager& pager, const TableDef& def, const ConditionTree* condition,
                  const std::optional<std::vector<std::string>>& returning)
        : state_(state), pager_(pager), def_(def), returning_(returning),
          names_(table_column_names(def)), vector_key_(catalog_key(def.name)), indexes_(state, pager, def.name),
          row_(names_, {}), filter_(condition, names_, state.functions.get()),
          // A statement cannot add or drop a vector index while it runs.
          vector_indexed_(state.vector_indexes->contains(vector_key_)),
          whole_row_(returning_.has_value() || indexes_.has_indexes()) {}

    DbResult<CellEdit> visit(uint64_t id, std::span<const uint8_t> payload) override {
        // One value list for the whole walk: a row that stays costs no allocation. The row's
        // values are needed only for RETURNING and the indexes.
        auto passes = filter_.pass(payload, row_, whole_row_);
        if (!passes) return std::unexpected(passes.error());
        if (!*passes) return CellEdit::keep();
        const Row& row = row_;
        if (returning_) {
            auto ret = returning_row(state_, row, returning_);
            if (!ret) return std::unexpected(ret.error());
            if (*ret) result.rows.push_back(std::move(**ret));
        }
        // What unstore_row does besides deleting the cell.
        if (auto r = indexes_.remove_row(row, id); !r) return std::unexpected(r.error());
        if (vector_indexed_) state_.vector_indexes->remove(vector_key_, id);
        ++result.count;
        return CellEdit::remove();
    }

    // A removed row's work reads the row, the indexes and RETURNING's projection of the row,
    // never the table: its removals can wait for the end of their leaf.
    [[nodiscard]] bool reads_own_tree() const override { return false; }

    // The held-back index changes, applied once the walk is done.
    [[nodiscard]] DbResult<void> finish() { return indexes_.flush(); }

    WriteResult result;

private:
    EngineState& state_;
    Pager& pager_;
    const TableDef& def_;
    const std::optional<std::vector<std::string>>& returning_;
    ColumnNames names_;
    std::string vector_key_;
    IndexChangeBatch indexes_;
    Row row_;
    WalkFilter filter_;
    bool vector_indexed_;
    bool whole_row_;
};

}  // namespace

DbResult<WriteResult> delete_target_rows(EngineState& state, Pager& pager, std::string_view table,
                                         std::vector<std::pair<uint64_t, Row>> targets,
                                         const std::optional<std::vector<std::string>>& returning) {
    const TableDef* found = state.catalog.get_table(table);
    if (!found) return std::unexpected(DbError::table_not_found(std::string(table)));
    const TableDef def = *found;
    ColumnNames names = table_column_names(def);
    WriteResult result;
    for (auto& [id, row] : targets) {
        if (pager.interrupt_requested()) return std::unexpected(statement_interrupted());
        // A row an earlier nested delete already removed is not deleted twice.
        auto stored = btree_get(pager, def.root_page, id);
        if (!stored) return std::unexpected(stored.error());
        if (!*stored) continue;
        if (auto rec = decode_row(**stored, names); rec) row = Row(names, std::move(rec->values));
        else return std::unexpected(rec.error());
        auto go = fire_triggers(state, pager, table, TriggerTiming::Before, TriggerEvent::Delete, &row, nullptr);
        if (!go) return std::unexpected(go.error());
        if (!*go) continue;
        if (auto r = fk_on_parent_delete(state, pager, table, id, row); !r) return std::unexpected(r.error());
        auto ret = returning_row(state, row, returning);
        if (!ret) return std::unexpected(ret.error());
        if (*ret) result.rows.push_back(std::move(**ret));
        // The cascade may have removed the row itself (a cycle back to it).
        auto still = btree_get(pager, def.root_page, id);
        if (!still) return std::unexpected(still.error());
        if (*still) {
            if (auto r = unstore_row(state, pager, def, row, id, time_travel_applies(state, def)); !r)
                return std::unexpected(r.error());
        }
        auto after = fire_triggers(state, pager, table, TriggerTiming::After, TriggerEvent::Delete, &row, nullptr);
        if (!after) return std::unexpected(after.error());
        if (auto r = fk_check_parent_deleted(state, pager, table, id, row); !r) return std::unexpected(r.error());
        ++result.count;
    }
    return result;
}

DbResult<WriteResult> execute_delete(EngineState& state, Pager& pager, std::string_view table,
                                     const std::optional<WhereExpr>& where,
                                     const std::optional<std::vector<std::string>>& returning) {
    const TableDef* found = state.catalog.get_table(table);
    if (!found) return std::unexpected(DbError::table_not_found(std::string(table)));
    const TableDef def = *found;
    auto plan = plan_in_place_write(state, pager, def, where);
    if (!plan) return std::unexpected(plan.error());
    if (*plan) {
        InPlaceDelete walk(state, pager, def, (*plan)->condition ? &*(*plan)->condition : nullptr, returning);
        if (auto r = btree_edit_ranges(pager, def.root_page, (*plan)->ranges, walk); !r)
            return std::unexpected(r.error());
        if (auto r = walk.finish(); !r) return std::unexpected(r.error());
        return std::move(walk.result);
    }
    // Each target is read again before it changes, so the selection keeps only row ids.
    auto targets = select_target_rows(state, pager, def, where, false);
    if (!targets) return std::unexpected(targets.error());
    if (targets->empty()) return WriteResult{};
    return delete_target_rows(state, pager, table, std::move(*targets), returning);
}

}  // namespace pelmora
