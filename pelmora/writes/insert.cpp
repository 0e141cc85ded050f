// INSERT of one row: the one place a new row passes through everything a row write means.
#include <algorithm>
#include <limits>

#include <fmt/format.h>

#include "pelmora/btree/btree.h"
#include "pelmora/btree/record_codec.h"
#include "pelmora/writes/conflicts.h"
#include "pelmora/expressions/value_helpers.h"
#include "pelmora/writes/write_support.h"

namespace pelmora {

using namespace exec_detail;

namespace {

// Takes one INSERT from its given values to the stored row. map_values lays the values out in
// table order; execute_insert then settles the row id, prepares the values, fires the BEFORE
// triggers, resolves a conflict or runs the constraint checks, stores the row, and fires the AFTER
// triggers before it builds the RETURNING row. unique_keys supplies the keys both for matching an
// ON CONFLICT target and for the deletions of OR REPLACE. An ignored conflict or a declining
// BEFORE trigger ends with a default WriteResult, not an error.
DbResult<std::vector<Value>> map_values(std::string_view table, const TableDef& def,
                                        const std::optional<std::vector<std::string>>& columns,
                                        std::vector<Value> values) {
    std::vector<Value> row(def.columns.size());
    if (columns && !columns->empty()) {
        if (columns->size() != values.size())
            return std::unexpected(DbError::sql_syntax("Column count does not match value count in INSERT"));
        // Defaults go in first and the listed values over them: with b DEFAULT 5, a list of (a)
        // leaves b at 5, while a NULL given for b replaces the 5.
        for (size_t i = 0; i < def.columns.size(); ++i)
            if (def.columns[i].default_value) row[i] = eval_default_value(*def.columns[i].default_value);
        for (size_t i = 0; i < columns->size(); ++i) {
            auto pos = find_table_column(def, (*columns)[i]);
            if (!pos) return std::unexpected(DbError::column_not_found((*columns)[i]));
            if (def.columns[*pos].generated_expr)
                return std::unexpected(DbError::constraint(fmt::format(
                    "Cannot explicitly write to generated column '{}.{}'", table, def.columns[*pos].name)));
            row[*pos] = std::move(values[i]);
        }
        return row;
    }
    // Without a column list the values pair with the non-generated columns in table order, and
    // defaults play no part. For columns a, g (generated) and b two values are needed; (1, 2) sets
    // a to 1 and b to 2.
    size_t writable = 0;
    for (const auto& c : def.columns) writable += c.generated_expr ? 0 : 1;
    if (writable != values.size())
        return std::unexpected(
            DbError::sql_syntax(fmt::format("INSERT requires {} values, got {}", writable, values.size())));
    size_t next = 0;
    for (size_t i = 0; i < def.columns.size(); ++i)
        if (!def.columns[i].generated_expr) row[i] = std::move(values[next++]);
    return row;
}

// The key an ON CONFLICT target names: the INTEGER row-id key, or the columns of a unique
// key (a UNIQUE column or constraint, a primary key of several columns or of one that is no
// INTEGER, a unique index without a condition), in any order.
struct ConflictTarget {
    bool row_id = false;
    std::vector<std::string> columns;
};

// Every unique key of the table but the row-id key: UNIQUE columns and constraints, a
// primary key of several columns or of one that is no INTEGER, unique indexes without a
// condition.
std::vector<std::vector<std::string>> unique_keys(const EngineState& state, const TableDef& def) {
    std::vector<std::vector<std::string>> keys;
    const auto row_id_key = row_id_key_column(def);
    for (size_t i = 0; i < def.columns.size(); ++i) {
        const ColumnDef& c = def.columns[i];
        if (i == row_id_key) continue;
        // A column of a composite primary key is not unique by itself: PRIMARY KEY (a, b) gives
        // the one key {a, b} below and no key {a}.
        if (c.unique || (c.primary_key && def.primary_key_columns.size() < 2)) keys.push_back({c.name});
    }
    for (const auto& u : def.unique_constraints) keys.push_back(u);
    if (def.primary_key_columns.size() >= 2) keys.push_back(def.primary_key_columns);
    // A unique index with a predicate is left out, as it rules only over the rows its predicate
    // admits.
    for (const IndexDef* index : state.catalog.indexes_on_table(def.name))
        if (index->unique && !index->predicate_sql) keys.push_back(index->key_terms());
    return keys;
}

// OR REPLACE on a unique key: each other row holding one of the row's unique values is
// deleted first, with its ON DELETE actions. As for the row a replaced key names, no
// DELETE trigger runs.
DbResult<void> delete_unique_holders(EngineState& state, Pager& pager, const TableDef& def, const Row& row,
                                     std::optional<uint64_t> own_id) {
    const ColumnNames names = table_column_names(def);
    // Each key is looked up after the deletions for the keys before it, so a row that holds
    // several of them is deleted once.
    for (const auto& key : unique_keys(state, def)) {
        auto holder = find_unique_holder(pager, def, row, key);
        if (!holder) return std::unexpected(holder.error());
        // The row under own_id is left for resolve_replace; with no own_id the comparison is false
        // and no holder is spared.
        if (!*holder || *holder == own_id) continue;
        auto stored = btree_get(pager, def.root_page, **holder);
        if (!stored) return std::unexpected(stored.error());
        if (!*stored) continue;
        auto rec = decode_row(**stored, names);
        if (!rec) return std::unexpected(rec.error());
        const Row old_row(names, std::move(rec->values));
        if (auto r = fk_on_parent_delete(state, pager, def.name, **holder, old_row); !r) return r;
        // The ON DELETE actions may have removed this row too, for instance through a table that
        // refers to itself, so it is looked up again before it is unstored.
        if (auto still = btree_get(pager, def.root_page, **holder); !still) return std::unexpected(still.error());
        else if (*still)
            if (auto r = unstore_row(state, pager, def, old_row, **holder, time_travel_applies(state, def)); !r) return r;
        if (auto r = fk_check_parent_deleted(state, pager, def.name, **holder, old_row); !r) return r;
    }
    return {};
}

// Names are first resolved to the declared column names, so an unknown one fails as a missing
// column. The row-id key is tried before the other unique keys; a target that matches neither is a
// syntax error even if no row would conflict.
DbResult<ConflictTarget> conflict_target(const EngineState& state, const TableDef& def, const TextList& names) {
    std::vector<std::string> columns;
    for (const auto& n : names) {
        auto pos = find_table_column(def, n);
        if (!pos) return std::unexpected(DbError::column_not_found(n));
        columns.push_back(def.columns[*pos].name);
    }
    if (const auto key = row_id_key_column(def);
        key && columns.size() == 1 && def.columns[*key].data_type.kind == DataType::Kind::Integer &&
        ascii_name_eq(columns[0], def.columns[*key].name) && def.primary_key_columns.size() < 2)
        return ConflictTarget{true, {}};
    const std::vector<std::vector<std::string>> keys = unique_keys(state, def);
    auto same_set = [&](const std::vector<std::string>& key) {
        // A target (b, a) matches a key (a, b), but (a) alone does not, since part of a key need
        // not be unique.
        if (key.size() != columns.size()) return false;
        for (const auto& c : columns)
            if (std::none_of(key.begin(), key.end(), [&](const std::string& k) { return ascii_name_eq(k, c); }))
                return false;
        return true;
    };
    if (std::any_of(keys.begin(), keys.end(), same_set)) return ConflictTarget{false, columns};
    std::string listed;
    for (const auto& n : names) listed += (listed.empty() ? "" : ", ") + n;
    return std::unexpected(DbError::sql_syntax(
        fmt::format("ON CONFLICT ({}) names no PRIMARY KEY or UNIQUE key of table '{}'", listed, def.name)));
}

}  // namespace

// With next_row_id at 5, key 9 raises it to 10 and key 3 leaves it alone. The cast comes before
// the addition, so the largest int64 gives 2^63 and not a signed overflow; negative keys do not
// count.
void raise_next_row_id(TableDef& def, int64_t key) {
    if (key >= 0 && static_cast<uint64_t>(key) >= def.next_row_id) def.next_row_id = static_cast<uint64_t>(key) + 1;
}

DbResult<WriteResult> execute_insert(EngineState& state, Pager& pager, std::string_view table,
                                     const std::optional<std::vector<std::string>>& columns, std::vector<Value> values,
                                     const ConflictAction& action,
                                     const std::optional<std::vector<std::string>>& returning) {
    TableDef* live = state.catalog.get_table_mut(table);
    if (!live) return std::unexpected(DbError::table_not_found(std::string(table)));
    std::optional<ConflictTarget> target;
    if (action.target) {
        auto t = conflict_target(state, *live, *action.target);
        if (!t) return std::unexpected(t.error());
        target = std::move(*t);
    }
    auto mapped = map_values(table, *live, columns, std::move(values));
    if (!mapped) return std::unexpected(mapped.error());
    std::vector<Value> row_values = std::move(*mapped);

    // The key is converted first, so '7' for an INTEGER key is row 7.
    uint64_t row_id = 0;
    bool explicit_id = false;
    const auto key_col = row_id_key_column(*live);
    if (key_col && !row_values[*key_col].is_null()) {
        auto c = coerce_column(table, live->columns[*key_col], std::move(row_values[*key_col]));
        if (!c) return std::unexpected(c.error());
        row_values[*key_col] = std::move(*c);
    }
    if (key_col && row_values[*key_col].kind() == Value::Kind::Integer) {
        const int64_t n = row_values[*key_col].as_integer();
        // Negative keys map to the upper half of the unsigned range: -1 is row 2^64 - 1.
        row_id = static_cast<uint64_t>(n);
        explicit_id = true;
        // The counter in the live definition moves before the triggers and checks, and no later
        // step of this method sets it back, so an insert that fails can leave a gap in the ids.
        raise_next_row_id(*live, n);
    } else {
        row_id = live->next_row_id++;
        // A NULL key column takes the id, so the stored column and the row id agree.
        if (key_col && row_values[*key_col].is_null()) row_values[*key_col] = Value::integer(static_cast<int64_t>(row_id));
    }
    const TableDef def = *live;  // triggers may change the catalog under us

    // Values are prepared before the BEFORE triggers fire, so these see the row in its prepared
    // form.
    if (auto r = prepare_row_values(state, table, def.columns, row_values); !r) return std::unexpected(r.error());
    Row row(table_column_names(def), std::move(row_values));

    auto go = fire_triggers(state, pager, table, TriggerTiming::Before, TriggerEvent::Insert, nullptr, &row);
    if (!go) return std::unexpected(go.error());
    if (!*go) return WriteResult{};

    bool resolved = false;
    std::optional<Row> replaced;
    // Automatic ids climb past the largest INTEGER key into the negative keys, which explicit
    // rows may hold: the write below would replace such a row, so it counts as taken.
    if (!explicit_id && row_id > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
        // Once 2^63 - 1 has been used, the next id is 2^63, which reads as the key -2^63.
        auto stored = btree_get(pager, def.root_page, row_id);
        if (!stored) return std::unexpected(stored.error());
        if (*stored) return std::unexpected(unique_key_exists(table, def, row_id));
    }
    // With a target only its key's conflict takes the action; any other fails as under Abort.
    ConflictAction::Kind on_conflict = action.kind;
    if (target) {
        // Makes the later row-id and unique checks fail on another key's conflict instead of
        // taking the action.
        on_conflict = ConflictAction::Kind::Abort;
        std::optional<uint64_t> holder;
        if (target->row_id) {
            if (explicit_id) {
                auto there = btree_get(pager, def.root_page, row_id);
                if (!there) return std::unexpected(there.error());
                if (*there) holder = row_id;
            }
        } else {
            auto found = find_unique_holder(pager, def, row, target->columns);
            if (!found) return std::unexpected(found.error());
            holder = *found;
        }
        if (holder) {
            // The proposed row's CHECK constraints come before its conflict, as in SQL.
            if (auto r = check_constraints(state, def, row); !r) return std::unexpected(r.error());
            if (action.kind == ConflictAction::Kind::Ignore) return WriteResult{};
            auto stored = btree_get(pager, def.root_page, *holder);
            if (!stored) return std::unexpected(stored.error());
            if (!*stored) return std::unexpected(DbError::internal("conflicting row vanished"));
            auto r = resolve_do_update(state, pager, table, def, *holder, **stored, row, action);
            if (!r) return std::unexpected(r.error());
            // From here the row and id are those of the updated existing row, no longer the
            // proposed ones; its old values are kept for the foreign key step after the store.
            row = std::move(r->row);
            row_id = r->row_id;
            replaced = std::move(r->old_row);
            resolved = true;
        }
    }
    if (explicit_id && !resolved) {
        auto stored = btree_get(pager, def.root_page, row_id);
        if (!stored) return std::unexpected(stored.error());
        if (*stored) {
            // Switches on on_conflict, not action.kind: with a target that found no holder this is
            // Abort.
            switch (on_conflict) {
                case ConflictAction::Kind::Abort: return std::unexpected(unique_key_exists(table, def, row_id));
                case ConflictAction::Kind::Ignore: return WriteResult{};
                case ConflictAction::Kind::Replace: {
                    // CHECK runs before the first deletion, so a row that fails it removes
                    // nothing. The row's own id is passed along to be spared, since
                    // resolve_replace deals with that row.
                    if (auto c = check_constraints(state, def, row); !c) return std::unexpected(c.error());
                    if (auto d = delete_unique_holders(state, pager, def, row, row_id); !d)
                        return std::unexpected(d.error());
                    auto r = resolve_replace(state, pager, table, def, row_id, **stored, row);
                    if (!r) return std::unexpected(r.error());
                    replaced = std::move(*r);
                    break;
                }
                case ConflictAction::Kind::DoUpdate:
                case ConflictAction::Kind::DoUpdateExprs: {
                    auto r = resolve_do_update(state, pager, table, def, row_id, **stored, row, action);
                    if (!r) return std::unexpected(r.error());
                    row = std::move(r->row);
                    row_id = r->row_id;
                    replaced = std::move(r->old_row);
                    break;
                }
            }
            resolved = true;
        }
    }
    if (!resolved) {
        // On this path a CHECK failure ends the insert under every conflict action; under Ignore
        // only the unique check below turns into a skipped row.
        if (auto r = check_constraints(state, def, row); !r) return std::unexpected(r.error());
        // Holders have to go before the unique check, which would otherwise report them as
        // duplicates.
        if (on_conflict == ConflictAction::Kind::Replace)
            if (auto r = delete_unique_holders(state, pager, def, row, std::nullopt); !r) return std::unexpected(r.error());
        if (auto r = check_unique_constraints(state, pager, def, row, std::nullopt); !r) {
            if (on_conflict == ConflictAction::Kind::Ignore) return WriteResult{};
            return std::unexpected(r.error());
        }
        // Comes after those deletions, so a parent row they removed no longer counts.
        if (auto r = fk_check_child_row(state, pager, def, row); !r) return std::unexpected(r.error());
    }

    if (auto r = store_row(state, pager, def, row, row_id, resolved); !r) return std::unexpected(r.error());
    // Set only when an existing row gave way. The call follows the store, so the new values are
    // already in place when referring rows are handled.
    if (replaced) {
        if (auto r = fk_on_parent_update(state, pager, table, *replaced, row); !r) return std::unexpected(r.error());
    }
    // Set before the AFTER triggers run; for a conflict update it is the id of the updated row.
    state.last_insert_row_id = row_id;
    auto after = fire_triggers(state, pager, table, TriggerTiming::After, TriggerEvent::Insert, nullptr, &row);
    if (!after) return std::unexpected(after.error());
    WriteResult out;
    out.count = 1;
    // Built from the row in memory, without reading it back after the triggers.
    auto ret = returning_row(state, row, returning);
    if (!ret) return std::unexpected(ret.error());
    if (*ret) out.rows.push_back(std::move(**ret));
    return out;
}

}  // namespace pelmora
