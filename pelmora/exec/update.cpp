// UPDATE: each target row rewritten with conversion, generated columns, NOT NULL, a move
// to a new row id when the INTEGER key changes, triggers, constraints, parent-side
// foreign-key actions and every index.
#include <fmt/format.h>

#include "pelmora/btree/btree.h"
#include "pelmora/btree/record_codec.h"
#include "pelmora/exec/conflicts.h"
#include "pelmora/exec/select_items.h"
#include "pelmora/exec/target_rows.h"
#include "pelmora/exec/value_helpers.h"
#include "pelmora/exec/write_support.h"

namespace pelmora {

using namespace exec_detail;

namespace {

// The SET list with names turned into positions in def.columns, valid only for the definition they
// were resolved against. Literals are ready values; expressions stay text because they need the
// row being updated.
struct ResolvedSet {
    std::vector<std::pair<size_t, Value>> literals;
    std::vector<std::pair<size_t, std::string>> exprs;
};

// Gives the position of a column that SET may write. A generated column is refused here, before
// any row is touched.
DbResult<size_t> set_column(std::string_view table, const TableDef& def, const std::string& name) {
    auto pos = find_table_column(def, name);
    if (!pos) return std::unexpected(DbError::corrupted(fmt::format("Unknown column in SET: {}", name)));
    if (def.columns[*pos].generated_expr)
        return std::unexpected(DbError::constraint(
            fmt::format("Cannot explicitly update generated column '{}.{}'", table, def.columns[*pos].name)));
    return *pos;
}

// Repeated columns are kept in order, so the later entry wins, and an expression wins over a
// literal because update_target_rows applies the literals first.
DbResult<ResolvedSet> resolve_set(std::string_view table, const TableDef& def,
                                  const std::vector<Assignment>& assignments, const std::vector<TextPair>& exprs) {
    ResolvedSet out;
    for (const auto& [name, value] : assignments) {
        auto pos = set_column(table, def, name);
        if (!pos) return std::unexpected(pos.error());
        out.literals.emplace_back(*pos, value);
    }
    for (const auto& [name, text] : exprs) {
        auto pos = set_column(table, def, name);
        if (!pos) return std::unexpected(pos.error());
        out.exprs.emplace_back(*pos, text);
    }
    return out;
}

}  // namespace

// Each target is read, computed and checked before its old version is removed and the new one
// stored. Only the ids in `targets` matter, since the rows are read again. An error returns at
// once, and rows written before it are not undone here.
DbResult<WriteResult> update_target_rows(EngineState& state, Pager& pager, std::string_view table,
                                         const std::vector<Assignment>& assignments,
                                         const std::vector<TextPair>& assignment_exprs,
                                         std::vector<std::pair<uint64_t, Row>> targets,
                                         const std::optional<std::vector<std::string>>& returning) {
    const TableDef* found = state.catalog.get_table(table);
    if (!found) return std::unexpected(DbError::table_not_found(std::string(table)));
    // A copy, because triggers and nested actions run inside the loop with access to the catalog;
    // the live entry is looked up again where it is changed.
    const TableDef def = *found;
    auto set = resolve_set(table, def, assignments, assignment_exprs);
    if (!set) return std::unexpected(set.error());
    const auto key_col = row_id_key_column(def);
    ColumnNames names = table_column_names(def);
    WriteResult result;
    for (auto& [old_id, old_row] : targets) {
        // A row a nested action already removed or rewrote is taken as it now stands.
        auto stored = btree_get(pager, def.root_page, old_id);
        if (!stored) return std::unexpected(stored.error());
        // A row that has gone since the selection is skipped and not counted.
        if (!*stored) continue;
        if (auto rec = decode_row(**stored, names); rec) old_row = Row(names, std::move(rec->values));
        else return std::unexpected(rec.error());

        std::vector<Value> values = old_row.values;
        // Gives one value per column even when the stored record holds fewer, so the positions
        // below stay in range.
        values.resize(def.columns.size());
        for (const auto& [pos, v] : set->literals) values[pos] = v;
        for (const auto& [pos, text] : set->exprs) {
            // Expressions read old_row, not the values set so far. With a = 1 and b = 2, `SET a =
            // b, b = a` gives a = 2 and b = 1.
            auto v = eval_operand_text(old_row, text, "", state.functions.get());
            if (!v) return std::unexpected(v.error());
            values[pos] = std::move(*v);
        }
        if (auto r = prepare_row_values(state, table, def.columns, values); !r) return std::unexpected(r.error());

        uint64_t new_id = old_id;
        // A changed Integer key is a move to another row id. From 7 to 9, id 9 must be free in the
        // table as it stands now, this statement's earlier writes included. From 7 to 7 there is
        // no look-up, which would find the row itself.
        if (key_col && values[*key_col].kind() == Value::Kind::Integer &&
            static_cast<uint64_t>(values[*key_col].as_integer()) != old_id) {
            new_id = static_cast<uint64_t>(values[*key_col].as_integer());
            auto there = btree_get(pager, def.root_page, new_id);
            if (!there) return std::unexpected(there.error());
            if (*there) return std::unexpected(unique_key_exists(table, def, new_id));
        }
        Row new_row(names, std::move(values));
        auto go = fire_triggers(state, pager, table, TriggerTiming::Before, TriggerEvent::Update, &old_row, &new_row);
        if (!go) return std::unexpected(go.error());
        // A false result without an error drops this row's update: nothing is stored or counted,
        // and the loop goes on.
        if (!*go) continue;
        if (auto r = check_constraints(state, def, new_row); !r) return std::unexpected(r.error());
        if (auto r = check_unique_constraints(state, pager, def, new_row, old_id); !r)
            return std::unexpected(r.error());
        if (auto r = fk_check_child_row(state, pager, def, new_row); !r) return std::unexpected(r.error());

        // The checks on the new row stand above this first write. The old version must go first:
        // when the id stays the same, removing it after the store would take out the new row.
        if (auto r = unstore_row(state, pager, def, old_row, old_id, time_travel_applies(state, def)); !r)
            return std::unexpected(r.error());
        if (auto r = store_row(state, pager, def, new_row, new_id, true); !r) return std::unexpected(r.error());
        // After the new version is stored, so cascaded children find their parent.
        if (auto r = fk_on_parent_update(state, pager, table, old_row, new_row); !r) return std::unexpected(r.error());
        if (new_id != old_id) {
            // The counter is raised on the live catalog entry, as def is only a copy. A move from
            // 7 to 50 passes 50.
            if (TableDef* live = state.catalog.get_table_mut(def.name))
                raise_next_row_id(*live, static_cast<int64_t>(new_id));
        }
        auto after = fire_triggers(state, pager, table, TriggerTiming::After, TriggerEvent::Update, &old_row, &new_row);
        // Only a failure matters here; the row is already written, so a false result is not acted
        // on.
        if (!after) return std::unexpected(after.error());
        auto ret = returning_row(state, new_row, returning);
        if (!ret) return std::unexpected(ret.error());
        if (*ret) result.rows.push_back(std::move(**ret));
        ++result.count;
    }
    return result;
}

DbResult<WriteResult> execute_update(EngineState& state, Pager& pager, std::string_view table,
                                     const std::vector<Assignment>& assignments,
                                     const std::vector<TextPair>& assignment_exprs,
                                     const std::optional<WhereExpr>& where,
                                     const std::optional<std::vector<std::string>>& returning) {
    const TableDef* found = state.catalog.get_table(table);
    if (!found) return std::unexpected(DbError::table_not_found(std::string(table)));
    const TableDef def = *found;
    // SET errors come before any row is read.
    if (auto set = resolve_set(table, def, assignments, assignment_exprs); !set) return std::unexpected(set.error());
    // Each target is read again before it changes, so the selection keeps only row ids.
    auto targets = select_target_rows(state, pager, def, where, false);
    if (!targets) return std::unexpected(targets.error());
    // Comes after the SET check, so a bad column name is reported even when no row matches.
    if (targets->empty()) return WriteResult{};
    return update_target_rows(state, pager, table, assignments, assignment_exprs, std::move(*targets), returning);
}

}  // namespace pelmora
