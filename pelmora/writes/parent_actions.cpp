// Foreign-key actions on the parent side: what a deleted row or a changed key does to the
// rows that reference it. Actions nest through the ordinary UPDATE and DELETE, bounded by
// the engine state's cascade depth.
#include <set>

#include <fmt/format.h>

#include "pelmora/writes/row_writes.h"
#include "pelmora/expressions/value_helpers.h"

namespace pelmora {

namespace {

// The limit is tested with a greater-than, so actions still run at depths 0 to 15 and a call that
// arrives at depth 16 is refused.
inline constexpr uint32_t kMaxCascadeDepth = 15;

// Raises the cascade depth for one scope. The destructor lowers it on the early error returns too,
// so a failed cascade leaves the counter as it found it. Copying is barred because a copy would
// lower the depth without having raised it.
struct CascadeHold {
    explicit CascadeHold(uint32_t& d) : depth(d) { ++depth; }
    ~CascadeHold() { --depth; }
    CascadeHold(const CascadeHold&) = delete;
    CascadeHold& operator=(const CascadeHold&) = delete;
    uint32_t& depth;
};

// Rows being deleted on the current call chain (table key, row id): a cascade that comes
// back to one of them (a self-reference, a cycle) leaves it to the delete already running.
thread_local std::set<std::pair<std::string, uint64_t>> rows_being_deleted;

// Marks one row as being deleted for the life of the object. Only the mark that really added the
// entry removes it: a second mark for the same row finds it present, keeps inserted false and
// leaves the entry to the outer one.
struct DeletingMark {
    DeletingMark(std::string table, uint64_t id) : key(std::move(table), id) {
        inserted = rows_being_deleted.insert(key).second;
    }
    ~DeletingMark() {
        if (inserted) rows_being_deleted.erase(key);
    }
    DeletingMark(const DeletingMark&) = delete;
    DeletingMark& operator=(const DeletingMark&) = delete;
    std::pair<std::string, uint64_t> key;
    bool inserted = false;
};

std::string join_plain(const std::vector<std::string>& names) {
    std::string out;
    for (size_t i = 0; i < names.size(); ++i) out += (i ? "," : "") + names[i];
    return out;
}

// The result has one value per column, in the given order. A column that does not resolve on the
// row becomes NULL instead of being dropped, so positions still match the foreign key's own
// columns.
std::vector<Value> key_values(const Row& row, const std::vector<std::string>& columns) {
    std::vector<Value> out;
    for (const auto& c : columns) {
        auto v = row_value_by_reference(row, c);
        out.push_back(v ? std::move(*v) : Value::null());
    }
    return out;
}

bool same_values(const std::vector<Value>& a, const std::vector<Value>& b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (!a[i].eq(b[i])) return false;
    return true;
}

// One foreign key that points at the parent. It owns copies of the child definition and the key,
// so a loop over references does not lean on catalog storage while nested writes run.
struct Reference {
    TableDef child;
    TableForeignKey fk;
    std::vector<std::string> parent_columns;
};

// Tests the foreign keys of every table in the catalog, the parent included, so a self-reference
// is found too. A child with two keys to the same parent gives two entries, which is why child is
// copied and not moved. A missing parent gives an empty list.
std::vector<Reference> references_to(const EngineState& state, std::string_view parent_name) {
    std::vector<Reference> out;
    const TableDef* parent = state.catalog.get_table(parent_name);
    if (!parent) return out;
    for (TableDef& child : state.catalog.table_defs()) {
        for (TableForeignKey& fk : collect_table_foreign_keys(child)) {
            if (catalog_key(fk.ref_table) != catalog_key(parent->name)) continue;
            auto cols = table_primary_key_columns(*parent, fk.ref_columns);
            out.push_back(Reference{child, std::move(fk), std::move(cols)});
        }
    }
    return out;
}

}  // namespace

// Applies each reference's ON DELETE action in turn, and the first error ends the work. Children
// are searched anew for each reference, so a later one sees what an earlier action already deleted
// or changed.
DbResult<void> fk_on_parent_delete(EngineState& state, Pager& pager, std::string_view table, uint64_t row_id,
                                   const Row& row) {
    if (!state.foreign_keys) return {};
    if (state.fk_cascade_depth > kMaxCascadeDepth)
        return std::unexpected(DbError::constraint("FOREIGN KEY CASCADE recursion limit exceeded"));
    auto refs = references_to(state, table);
    if (refs.empty()) return {};
    // Must stand before the first child search and last until the return, since nested deletes
    // consult it. If row 1 references itself with CASCADE, the search returns row 1, the mark
    // filters it out and no second delete starts.
    DeletingMark mark(catalog_key(table), row_id);
    for (Reference& ref : refs) {
        auto children = find_referencing_rows(state, pager, ref.child, ref.fk.columns, key_values(row, ref.parent_columns));
        if (!children) return std::unexpected(children.error());
        if (children->empty()) continue;
        switch (ref.fk.on_delete) {
            // Checked once the row and its triggers are done (fk_check_parent_deleted): an
            // AFTER DELETE trigger may remove the children first.
            case ForeignKeyAction::NoAction: break;
            case ForeignKeyAction::Restrict: {
                // Rows already on their way out do not hold the parent.
                bool held = false;
                for (const auto& [id, _] : *children)
                    held = held || !rows_being_deleted.contains({catalog_key(ref.child.name), id});
                // Leaves only the switch; the remaining references are still handled.
                if (!held) break;
                return std::unexpected(DbError::constraint(fmt::format(
                    "FOREIGN KEY constraint failed: '{}' row referenced by '{}.{}'", table, ref.child.name,
                    join_plain(ref.fk.columns))));
            }
            case ForeignKeyAction::Cascade: {
                // Drops the children that a delete further up the chain already handles. Without
                // this a cycle of rows would delete each other until the depth limit failed the
                // statement.
                std::vector<std::pair<uint64_t, Row>> doomed;
                for (auto& c : *children)
                    if (!rows_being_deleted.contains({catalog_key(ref.child.name), c.first})) doomed.push_back(std::move(c));
                if (doomed.empty()) break;
                // Covers the nested delete, whose own foreign-key actions then see a depth one
                // higher. It ends with this case, so sibling references all start from the same
                // depth.
                CascadeHold hold(state.fk_cascade_depth);
                auto r = delete_target_rows(state, pager, ref.child.name, std::move(doomed), std::nullopt);
                if (!r) return std::unexpected(r.error());
                break;
            }
            case ForeignKeyAction::SetNull: {
                if (ref.parent_columns.empty()) break;
                std::vector<Assignment> set;
                // Every column of the foreign key is cleared, also when the key has several.
                for (const auto& c : ref.fk.columns) set.emplace_back(c, Value::null());
                CascadeHold hold(state.fk_cascade_depth);
                auto r = update_target_rows(state, pager, ref.child.name, set, {}, std::move(*children), std::nullopt);
                if (!r) return std::unexpected(r.error());
                break;
            }
        }
    }
    return {};
}

// Handles NO ACTION alone, as the other actions were settled in fk_on_parent_delete. The key comes
// from the row passed in, so the row need not be stored any more.
DbResult<void> fk_check_parent_deleted(EngineState& state, Pager& pager, std::string_view table, uint64_t row_id,
                                       const Row& row) {
    if (!state.foreign_keys) return {};
    auto refs = references_to(state, table);
    if (refs.empty()) return {};
    // The mark made in fk_on_parent_delete ended when that call returned, so the check sets its
    // own; a reference from the row to itself then does not count as holding it.
    DeletingMark mark(catalog_key(table), row_id);
    for (Reference& ref : refs) {
        if (ref.fk.on_delete != ForeignKeyAction::NoAction) continue;
        auto children = find_referencing_rows(state, pager, ref.child, ref.fk.columns, key_values(row, ref.parent_columns));
        if (!children) return std::unexpected(children.error());
        // Rows already on their way out do not hold the parent.
        bool held = false;
        for (const auto& [id, _] : *children)
            held = held || !rows_being_deleted.contains({catalog_key(ref.child.name), id});
        if (held) {
            return std::unexpected(DbError::constraint(fmt::format(
                "FOREIGN KEY constraint failed: '{}' row referenced by '{}.{}'", table, ref.child.name,
                join_plain(ref.fk.columns))));
        }
    }
    return {};
}

// Compares the key before and after for each reference and acts only where it changed. Unlike the
// delete side, NO ACTION is not put off here: it refuses at once, just as RESTRICT does.
DbResult<void> fk_on_parent_update(EngineState& state, Pager& pager, std::string_view table, const Row& old_row,
                                   const Row& new_row) {
    if (!state.foreign_keys) return {};
    if (state.fk_cascade_depth > kMaxCascadeDepth)
        return std::unexpected(DbError::constraint("FOREIGN KEY CASCADE recursion limit exceeded"));
    auto refs = references_to(state, table);
    if (refs.empty()) return {};
    for (Reference& ref : refs) {
        auto old_key = key_values(old_row, ref.parent_columns);
        auto new_key = key_values(new_row, ref.parent_columns);
        // The comparison covers only the columns this reference points at, so an update of other
        // columns never searches for children.
        if (same_values(old_key, new_key)) continue;
        // The children still hold the old values, so the old key finds them; the new key only
        // supplies what they are set to.
        auto children = find_referencing_rows(state, pager, ref.child, ref.fk.columns, old_key);
        if (!children) return std::unexpected(children.error());
        if (children->empty()) continue;
        switch (ref.fk.on_update) {
            case ForeignKeyAction::NoAction:
            case ForeignKeyAction::Restrict:
                return std::unexpected(DbError::constraint(fmt::format(
                    "FOREIGN KEY constraint failed on UPDATE of '{}': referenced by '{}.{}'", table, ref.child.name,
                    join_plain(ref.fk.columns))));
            case ForeignKeyAction::Cascade:
            case ForeignKeyAction::SetNull: {
                std::vector<Assignment> set;
                const bool cascade = ref.fk.on_update == ForeignKeyAction::Cascade;
                // Columns and values pair by position: for a foreign key (a, b) and a new parent
                // key (7, 8), CASCADE sets a to 7 and b to 8, while SET NULL clears both.
                for (size_t i = 0; i < ref.fk.columns.size() && i < new_key.size(); ++i)
                    set.emplace_back(ref.fk.columns[i], cascade ? new_key[i] : Value::null());
                // The nested update may change a key that further tables reference, so it counts
                // towards the depth limit as a delete does.
                CascadeHold hold(state.fk_cascade_depth);
                auto r = update_target_rows(state, pager, ref.child.name, set, {}, std::move(*children), std::nullopt);
                if (!r) return std::unexpected(r.error());
                break;
            }
        }
    }
    return {};
}

}  // namespace pelmora
