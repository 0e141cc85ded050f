/*
 * Clears the way for an insert whose row id is already taken, either for the proposed row
 * (REPLACE) or for an edited copy of the stored one (DO UPDATE). Both paths run the CHECK, unique
 * and foreign key tests while the old row is still in place, and only then call unstore_row, so a
 * refused row removes nothing. Writing the new row is left to the caller, who also gets the old
 * row back.
 */
#include "pelmora/writes/conflicts.h"

#include <fmt/format.h>

#include "pelmora/btree/btree.h"
#include "pelmora/btree/record_codec.h"
#include "pelmora/query/name_matching.h"
#include "pelmora/query/select_items.h"
#include "pelmora/expressions/value_helpers.h"
#include "pelmora/writes/write_support.h"

namespace pelmora {

using namespace exec_detail;

namespace {

DbResult<Row> decode_stored(const TableDef& def, std::span<const uint8_t> stored) {
    ColumnNames names = table_column_names(def);
    auto rec = decode_row(stored, names);
    if (!rec) return std::unexpected(rec.error());
    return Row(names, std::move(rec->values));
}

}  // namespace

// Passes row_id to the unique check because the row about to be replaced is still stored, and
// would otherwise count as a conflict with its own replacement.
DbResult<Row> resolve_replace(EngineState& state, Pager& pager, std::string_view, const TableDef& def,
                               uint64_t row_id, std::span<const uint8_t> stored, const Row& proposed) {
    if (auto r = check_constraints(state, def, proposed); !r) return std::unexpected(r.error());
    if (auto r = check_unique_constraints(state, pager, def, proposed, row_id); !r) return std::unexpected(r.error());
    if (auto r = fk_check_child_row(state, pager, def, proposed); !r) return std::unexpected(r.error());
    // An undecodable stored row would leave index entries behind: refuse it.
    auto old_row = decode_stored(def, stored);
    if (!old_row) return std::unexpected(old_row.error());
    if (auto r = unstore_row(state, pager, def, *old_row, row_id, true); !r) return std::unexpected(r.error());
    return std::move(*old_row);
}

DbResult<ResolvedRow> resolve_do_update(EngineState& state, Pager& pager, std::string_view table,
                                        const TableDef& def, uint64_t row_id, std::span<const uint8_t> stored,
                                        const Row& proposed, const ConflictAction& action) {
    auto old_row = decode_stored(def, stored);
    if (!old_row) return std::unexpected(old_row.error());
    // Starts from the stored values, so columns the action does not name keep what they had.
    std::vector<Value> values = old_row->values;
    auto column_for = [&](const std::string& name) -> DbResult<size_t> {
        auto pos = find_table_column(def, name);
        if (!pos) return std::unexpected(DbError::column_not_found(name));
        if (def.columns[*pos].generated_expr)
            return std::unexpected(DbError::constraint(
                fmt::format("Cannot explicitly update generated column '{}.{}'", table, def.columns[*pos].name)));
        return *pos;
    };
    // Unknown names are caught first, so they end as column_not_found before
    // reject_generated_column_write is called.
    for (const auto& a : action.values) {
        if (!find_table_column(def, a.first))
            return std::unexpected(DbError::column_not_found(a.first));
        if (auto r = reject_generated_column_write(def.columns, table, a.first, a.second, values); !r)
            return std::unexpected(r.error());
    }
    // Builds one wide row holding both versions under qualified names, such as t.n and EXCLUDED.n.
    // With 5 stored and 3 proposed, n = t.n + EXCLUDED.n gives 8. The expressions read the stored
    // values and not `values`, so one assignment does not see the result of another.
    if (!action.exprs.empty()) {
        std::vector<std::string> names;
        std::vector<Value> eval_values;
        for (size_t i = 0; i < def.columns.size() && i < old_row->values.size(); ++i) {
            names.push_back(fmt::format("{}.{}", table, def.columns[i].name));
            eval_values.push_back(old_row->values[i]);
        }
        for (size_t i = 0; i < def.columns.size() && i < proposed.values.size(); ++i) {
            names.push_back("EXCLUDED." + def.columns[i].name);
            eval_values.push_back(proposed.values[i]);
        }
        Row eval_row(std::move(names), std::move(eval_values));
        for (const auto& [col, text] : action.exprs) {
            auto pos = column_for(col);
            if (!pos) return std::unexpected(pos.error());
            auto v = eval_operand_text(eval_row, text, "", state.functions.get());
            if (!v) return std::unexpected(v.error());
            values[*pos] = std::move(*v);
        }
    }
    if (auto r = prepare_row_values(state, table, def.columns, values); !r) return std::unexpected(r.error());

    // A changed INTEGER key moves the row, as UPDATE does.
    uint64_t new_id = row_id;
    const auto key_col = row_id_key_column(def);
    if (key_col && values[*key_col].kind() == Value::Kind::Integer &&
        static_cast<uint64_t>(values[*key_col].as_integer()) != row_id) {
        new_id = static_cast<uint64_t>(values[*key_col].as_integer());
        // Since new_id differs from row_id, whatever is found there is another row. Moving row 5
        // to key 9 is refused if 9 exists, and this must be known before row 5 is removed.
        auto there = btree_get(pager, def.root_page, new_id);
        if (!there) return std::unexpected(there.error());
        if (*there) return std::unexpected(unique_key_exists(table, def, new_id));
    }
    Row row(old_row->columns, std::move(values));
    if (auto r = check_constraints(state, def, row); !r) return std::unexpected(r.error());
    // The old id is passed even when the key changes, because the stored row still sits under it
    // at this point.
    if (auto r = check_unique_constraints(state, pager, def, row, row_id); !r) return std::unexpected(r.error());
    if (auto r = fk_check_child_row(state, pager, def, row); !r) return std::unexpected(r.error());
    if (auto r = unstore_row(state, pager, def, *old_row, row_id, time_travel_applies(state, def)); !r)
        return std::unexpected(r.error());
    // Keeps the row-id counter ahead of a key set by hand, so a later automatic id does not land
    // on it. `def` is const here, hence the lookup of the catalog's mutable entry.
    if (new_id != row_id) {
        if (TableDef* live = state.catalog.get_table_mut(def.name))
            raise_next_row_id(*live, static_cast<int64_t>(new_id));
    }
    return ResolvedRow{std::move(row), new_id, std::move(*old_row)};
}

}  // namespace pelmora
