#include "pelmora/writes/bulk_insert.h"

#include <algorithm>
#include <deque>
#include <limits>

#include <fmt/format.h>

#include "pelmora/btree/btree.h"
#include "pelmora/btree/record_codec.h"
#include "pelmora/writes/coercion.h"
#include "pelmora/writes/conflicts.h"
#include "pelmora/state/executor.h"
#include "pelmora/state/statement_kinds.h"
#include "pelmora/expressions/value_helpers.h"
#include "pelmora/writes/write_support.h"

namespace pelmora {

using namespace exec_detail;

namespace {

// The statement savepoint's name at a depth, formatted once per depth and thread (a direct
// insert opens one per row). A deque keeps the names in place as it grows.
const std::string& savepoint_name_at(size_t depth) {
    thread_local std::deque<std::string> names;
    while (names.size() <= depth) names.push_back(statement_savepoint_name(names.size()));
    return names[depth];
}

// One call's unit of work: a transaction of its own, or the statement savepoint inside
// the caller's.
class StatementUnit {
public:
    explicit StatementUnit(Pager& pager)
        : pager_(pager), had_txn_(pager.in_transaction()), name_(savepoint_name_at(pager.savepoint_count())) {}

    [[nodiscard]] DbResult<void> open() { return had_txn_ ? pager_.savepoint(name_) : pager_.begin_transaction(); }

    // Release or commit; when that fails, what is still active is rolled back and the
    // schema state reloaded.
    [[nodiscard]] DbResult<void> close(EngineState& state) {
        auto closed = had_txn_ ? pager_.release_savepoint(name_) : pager_.commit();
        if (closed) return closed;
        if (pager_.in_transaction()) (void)pager_.rollback();
        if (auto r = reload_schema_state(state, pager_); !r) return r;
        return closed;
    }

    // Undoes the unit after `first` failed; a failing clean-up step reports instead.
    // `reload`: the engine state changed in memory and is read again from storage.
    [[nodiscard]] DbError undo(EngineState& state, DbError first, bool reload) {
        DbResult<void> undone;
        if (had_txn_) {
            undone = pager_.rollback_to_savepoint(name_);
            if (undone) undone = pager_.release_savepoint(name_);
        } else {
            // The unit's own transaction: whatever its rollback says, nothing of it stays.
            (void)pager_.rollback();
        }
        if (!undone) return undone.error();
        if (reload) {
            if (auto r = reload_schema_state(state, pager_); !r) return r.error();
        }
        return first;
    }

private:
    Pager& pager_;
    bool had_txn_;
    const std::string& name_;
};

// How the values of a row map onto the table: through listed positions, or in order.
struct RowShape {
    std::vector<size_t> positions;  // empty: no column list
    std::vector<Value> defaults;    // with a column list: the row before the listed values
    std::vector<size_t> unlisted;   // the columns that keep their default
    bool listed = false;
    bool in_order = true;  // no list, or one naming every column once in table order
};

DbResult<void> shape_columns(const TableDef& def, const std::vector<std::string>& columns, RowShape& shape) {
    shape.listed = true;
    shape.positions.clear();
    shape.positions.reserve(columns.size());
    for (const auto& name : columns) {
        auto pos = find_table_column(def, name);
        if (!pos) return std::unexpected(DbError::column_not_found(std::string(name)));
        shape.positions.push_back(*pos);
    }
    shape.defaults.clear();
    shape.defaults.reserve(def.columns.size());
    for (const auto& c : def.columns)
        shape.defaults.push_back(c.default_value ? eval_default_value(*c.default_value) : Value::null());
    shape.unlisted.clear();
    for (size_t i = 0; i < def.columns.size(); ++i)
        if (std::find(shape.positions.begin(), shape.positions.end(), i) == shape.positions.end())
            shape.unlisted.push_back(i);
    shape.in_order = shape.positions.size() == def.columns.size();
    for (size_t i = 0; shape.in_order && i < shape.positions.size(); ++i) shape.in_order = shape.positions[i] == i;
    return {};
}

// A row ready to encode: its values in table order and its row id.
struct DirectRow {
    std::span<const Value> values;  // the caller's own when they need no change, else `row`
    uint64_t id = 0;
    // The tree may hold the id already: the insert must refuse a present key, and a failure
    // before it reports a present key first (as a look-up ahead of it would).
    bool may_exist = false;
};

// The error of a row whose id the tree holds, when it does; else `other`.
DbError present_key_or(Pager& pager, std::string_view table, const TableDef& def, const DirectRow& row, DbError other) {
    if (!row.may_exist) return other;
    auto stored = btree_get_prefix(pager, def.root_page, row.id, 0);
    if (!stored) return stored.error();
    if (*stored) return unique_key_exists(table, def, row.id);
    return other;
}

// Stores a built row: refused when its id is present.
DbResult<void> store_direct_row(Pager& pager, std::string_view table, const TableDef& def, const DirectRow& row,
                                std::span<const uint8_t> record) {
    if (!row.may_exist) return btree_insert(pager, def.root_page, row.id, record);
    auto added = btree_insert_new(pager, def.root_page, row.id, record);
    if (!added) return std::unexpected(added.error());
    if (!*added) return std::unexpected(unique_key_exists(table, def, row.id));
    return {};
}

// Maps, converts and NOT NULL-checks one row, then chooses its row id by the row writers'
// rule, advancing `live`'s next_row_id as INSERT would. Values that map onto the table in
// order and need no conversion are used where they are; others are built in `row`.
// Nothing is read or written; the caller puts next_row_id back when the row is not stored.
DbResult<DirectRow> build_direct_row(std::string_view table, TableDef& live, std::optional<size_t> key,
                                     const RowShape& shape, std::span<const Value> values, bool batch,
                                     std::vector<Value>& row) {
    const size_t width = live.columns.size();
    if (shape.listed) {
        if (values.size() != shape.positions.size())
            return std::unexpected(DbError::sql_syntax(batch ? "Column count does not match value count in INSERT batch"
                                                             : "Column count does not match value count in INSERT"));
    } else if (values.size() != width) {
        return std::unexpected(
            DbError::sql_syntax(fmt::format("INSERT requires {} values, got {}", width, values.size())));
    }
    bool as_given = shape.in_order && !(key && values[*key].is_null());
    for (size_t i = 0; as_given && i < width; ++i) as_given = kept_by_column_type(live.columns[i], values[i]);

    DirectRow out;
    if (as_given) {
        out.values = values;
        for (size_t i = 0; i < width; ++i)
            if (live.columns[i].not_null && values[i].is_null())
                return std::unexpected(
                    DbError::constraint(fmt::format("NOT NULL constraint failed: {}.{}", table, live.columns[i].name)));
    } else {
        // Slot by slot, so the row's text buffers serve the next row too.
        if (shape.listed) {
            row.resize(width);
            for (size_t p : shape.unlisted) row[p] = shape.defaults[p];
            for (size_t i = 0; i < values.size(); ++i) row[shape.positions[i]] = values[i];
        } else {
            row.assign(values.begin(), values.end());
        }
        for (size_t i = 0; i < width; ++i) {
            const ColumnDef& c = live.columns[i];
            if (!kept_by_column_type(c, row[i])) {
                auto v = coerce_column(table, c, std::move(row[i]));
                if (!v) return std::unexpected(v.error());
                row[i] = std::move(*v);
            }
            if (c.not_null && row[i].is_null())
                return std::unexpected(DbError::constraint(fmt::format("NOT NULL constraint failed: {}.{}", table, c.name)));
        }
        out.values = row;
    }

    // The row is complete, converted and in table order, and the key of an eligible table
    // is INTEGER: an Integer there is the row id, as the row writers reckon it.
    const bool explicit_key = key && out.values[*key].kind() == Value::Kind::Integer;
    const uint64_t id = explicit_key ? static_cast<uint64_t>(out.values[*key].as_integer()) : live.next_row_id;
    bool look_up = false;
    if (explicit_key) {
        const int64_t v = out.values[*key].as_integer();
        // Non-negative keys at or above next_row_id cannot be stored yet. Negative keys live
        // above 2^63 and never move next_row_id, so they are looked up like lower keys.
        look_up = v < 0 || id < live.next_row_id;
        raise_next_row_id(live, v);
    } else {
        ++live.next_row_id;
        // Only a built row reaches here with a key: a NULL key is never used as given.
        if (key && row[*key].is_null()) row[*key] = Value::integer(static_cast<int64_t>(id));
        // Automatic ids past the largest INTEGER key reach the negative keys, which explicit
        // rows may hold.
        look_up = id > static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
    }
    out.id = id;
    out.may_exist = look_up;
    return out;
}

}  // namespace

bool direct_insert_eligible(const EngineState& state, const TableDef& def, bool imported) {
    if (state.catalog.table_has_triggers(def.name) || state.catalog.table_has_indexes(def.name)) return false;
    if (!def.check_constraints.empty() || !def.unique_constraints.empty()) return false;
    if (state.foreign_keys && !collect_table_foreign_keys(def).empty()) return false;
    if (def.primary_key_columns.size() > 1) return false;
    if (def.system_versioning || state.system_versioning || def.fts_config) return false;
    for (const auto& c : def.columns) {
        if (c.check_expr || c.generated_expr || (c.unique && !c.primary_key)) return false;
        if (!imported && c.data_type.kind == DataType::Kind::Vector) return false;
    }
    // A one-column key that is not the INTEGER row-id key is kept unique by the row
    // writers' checks, which this path does not run.
    const auto key = row_id_key_column(def);
    if (key && def.columns[*key].data_type.kind != DataType::Kind::Integer) return false;
    if (def.primary_key_columns.size() == 1 && (!key || !ascii_name_eq(def.columns[*key].name, def.primary_key_columns[0])))
        return false;
    return true;
}

DbResult<WriteResult> bulk_insert_rows(EngineState& state, Pager& pager, std::string_view table,
                                       const std::optional<std::vector<std::string>>& columns,
                                       std::span<const Value> values, Bytes* encode_buffer) {
    TableDef* def = state.catalog.get_table_mut(table);
    if (def && direct_insert_eligible(state, *def, false)) {
        RowShape shape;
        if (columns && !columns->empty()) {
            // The count is the first thing a row is checked for.
            if (values.size() != columns->size())
                return std::unexpected(DbError::sql_syntax("Column count does not match value count in INSERT"));
            if (auto r = shape_columns(*def, *columns, shape); !r) return std::unexpected(r.error());
        }
        // A failed insert does not advance next_row_id.
        const uint64_t next_before = def->next_row_id;
        auto built = build_direct_row(table, *def, row_id_key_column(*def), shape, values, false, state.bulk_values);
        if (!built) {
            def->next_row_id = next_before;
            return std::unexpected(built.error());
        }
        Bytes& record = encode_buffer ? *encode_buffer : state.bulk_record;
        record.clear();
        if (auto r = encode_record_into(built->values, record); !r) {
            def->next_row_id = next_before;
            return std::unexpected(present_key_or(pager, table, *def, *built, r.error()));
        }

        // Inside an open transaction too: a write that fails half-way through a split must
        // not stay for the caller to commit.
        StatementUnit unit(pager);
        if (auto r = unit.open(); !r) {
            def->next_row_id = next_before;
            return std::unexpected(present_key_or(pager, table, *def, *built, r.error()));
        }
        if (auto r = store_direct_row(pager, table, *def, *built, record); !r) {
            def->next_row_id = next_before;
            return std::unexpected(unit.undo(state, r.error(), false));
        }
        // A failed close reloads the catalog, next_row_id with it.
        if (auto r = unit.close(state); !r) return std::unexpected(r.error());
        state.last_insert_row_id = built->id;
        WriteResult out;
        out.count = 1;
        return out;
    }

    StatementUnit unit(pager);
    if (auto r = unit.open(); !r) return std::unexpected(r.error());
    auto result = execute_insert(state, pager, table, columns, std::vector<Value>(values.begin(), values.end()),
                                 ConflictAction{}, std::nullopt);
    if (!result) return std::unexpected(unit.undo(state, result.error(), true));
    if (auto r = unit.close(state); !r) return std::unexpected(r.error());
    return result;
}

DbResult<uint64_t> insert_imported_rows(EngineState& state, Pager& pager, std::string_view table,
                                        const std::optional<std::vector<std::string>>& columns,
                                        const std::vector<std::vector<Value>>& rows) {
    if (rows.empty()) return uint64_t{0};
    const TableDef* def = state.catalog.get_table(table);
    if (!def || !direct_insert_eligible(state, *def, true)) {
        const std::optional<std::vector<std::string>> listed = columns;
        StatementUnit unit(pager);
        if (auto r = unit.open(); !r) return std::unexpected(r.error());
        uint64_t total = 0;
        for (const auto& values : rows) {
            if (pager.interrupt_requested()) return std::unexpected(unit.undo(state, statement_interrupted(), true));
            auto one = execute_insert(state, pager, table, listed, values, ConflictAction{}, std::nullopt);
            if (!one) return std::unexpected(unit.undo(state, one.error(), true));
            total += one->count;
        }
        if (auto r = unit.close(state); !r) return std::unexpected(r.error());
        return total;
    }

    TableDef& live = *state.catalog.get_table_mut(table);
    const uint64_t next_before = live.next_row_id;
    const auto key = row_id_key_column(live);
    const auto vector_pos = vector_column(live);
    // Positions and defaults once per batch: a CURRENT_TIMESTAMP default is one time.
    RowShape shape;
    if (columns && !columns->empty()) {
        if (auto r = shape_columns(live, *columns, shape); !r) return std::unexpected(r.error());
    }

    StatementUnit unit(pager);
    if (auto r = unit.open(); !r) return std::unexpected(r.error());
    // Every failure reloads the catalog; next_row_id goes back first in case the reload
    // itself fails.
    auto fail = [&](DbError e) {
        live.next_row_id = next_before;
        return std::unexpected(unit.undo(state, std::move(e), true));
    };
    const std::string index_key = vector_pos ? catalog_key(live.name) : std::string();
    std::vector<Value> row;
    Bytes record;
    record.reserve(256);
    uint64_t count = 0;
    uint64_t last_id = 0;
    for (const auto& values : rows) {
        if (pager.interrupt_requested()) return fail(statement_interrupted());
        auto built = build_direct_row(table, live, key, shape, values, true, row);
        if (!built) return fail(built.error());
        if (auto r = encode_record_into(built->values, record); !r)
            return fail(present_key_or(pager, table, live, *built, r.error()));
        if (auto r = store_direct_row(pager, table, live, *built, record); !r) return fail(r.error());
        if (vector_pos && built->values[*vector_pos].kind() == Value::Kind::Vector) {
            const std::vector<float>& vector = built->values[*vector_pos].as_vector();
            if (!state.vector_indexes->contains(index_key)) state.vector_indexes->create(index_key, vector.size());
            if (auto r = state.vector_indexes->insert(index_key, built->id, vector); !r) return fail(r.error());
        }
        last_id = built->id;
        ++count;
    }
    if (count > 0) state.last_insert_row_id = last_id;
    if (auto r = unit.close(state); !r) return std::unexpected(r.error());
    return count;
}

}  // namespace pelmora
