// FOREIGN KEY child check and the lookup of the rows that reference a parent key.
#include <fmt/format.h>

#include "pelmora/btree/btree.h"
#include "pelmora/btree/index_bucket.h"
#include "pelmora/btree/record_codec.h"
#include "pelmora/writes/row_writes.h"
#include "pelmora/query/scans.h"
#include "pelmora/expressions/value_helpers.h"

namespace pelmora {

namespace {

// Names are joined by a bare comma for error messages, so {"a", "b"} gives "a,b" and an empty list
// gives an empty string.
std::string join_plain(const std::vector<std::string>& names) {
    std::string out;
    for (size_t i = 0; i < names.size(); ++i) out += (i ? "," : "") + names[i];
    return out;
}

// The first index of `table` without predicate keyed exactly by `columns`.
std::optional<IndexDef> exact_index(const EngineState& state, std::string_view table,
                                    const std::vector<std::string>& columns) {
    for (IndexDef& d : table_index_defs(state, table)) {
        // A partial index leaves out the rows its predicate rejects, so a miss in it would not
        // prove that no row has the key.
        if (d.predicate_sql) continue;
        auto terms = d.key_terms();
        if (terms.size() != columns.size()) continue;
        bool same = true;
        // Terms are compared position by position: an index on (a, b) does not serve columns (b,
        // a), because the callers build their probe in the order given.
        for (size_t i = 0; i < terms.size(); ++i) same = same && ascii_name_eq(terms[i], columns[i]);
        if (same) return std::move(d);
    }
    return std::nullopt;
}

// Keeps one entry per name, in the order of the names. An unknown column leaves an empty entry,
// which makes the callers match by name instead of by position.
std::vector<std::optional<size_t>> positions_of(const TableDef& table, const std::vector<std::string>& names) {
    std::vector<std::optional<size_t>> out;
    for (const auto& n : names) out.push_back(find_table_column(table, n));
    return out;
}

// Tries the cheapest lookup first: the parent's row-id key, then an index on exactly these
// columns, then a scan of the whole parent. The key must be non-empty, free of nulls and in the
// order of parent_cols; fk_check_child_row ensures the last two before it calls.
DbResult<bool> parent_exists(EngineState& state, Pager& pager, const TableDef& parent,
                             const std::vector<std::string>& parent_cols, const std::vector<Value>& key) {
    // Row-id path: one column, the parent's row-id key, an Integer value.
    if (parent_cols.size() == 1 && key[0].kind() == Value::Kind::Integer) {
        if (auto k = row_id_key_column(parent); k && ascii_name_eq(parent.columns[*k].name, parent_cols[0])) {
            // Tree keys are unsigned, so a negative id is looked up by its wrapped value: -1
            // becomes UINT64_MAX.
            auto got = btree_get(pager, parent.root_page, static_cast<uint64_t>(key[0].as_integer()));
            if (!got) return std::unexpected(got.error());
            return got->has_value();
        }
    }
    if (auto index = exact_index(state, parent.name, parent_cols)) {
        Row probe(parent_cols, key);
        // When no index key can be built from the probe, control falls through to the scan rather
        // than reporting the parent as absent.
        if (auto k = index_key_for(probe, index->key_terms())) {
            auto bucket = read_index_bucket(pager, index->root_page, stable_hash_of(k->value));
            if (!bucket) return std::unexpected(bucket.error());
            if (!*bucket) return false;
            // Buckets are addressed by hash, and different keys can share one, so the key itself
            // has to be found inside the bucket.
            auto ids = (*bucket)->find(k->value);
            return ids && !ids->empty();
        }
    }
    auto pos = positions_of(parent, parent_cols);
    bool all = true;
    std::vector<size_t> positions;
    for (const auto& p : pos) {
        if (!p) all = false;
        else positions.push_back(*p);
    }
    bool found = false;
    if (all) {
        std::vector<Value> scratch;
        // The callback reports through found, and scratch is one value list reused over the scan;
        // both must outlive the call.
        auto r = btree_scan_all(pager, parent.root_page, fk_parent_exists_cb(positions, key, scratch, found));
        if (!r) return std::unexpected(r.error());
    } else {
        ColumnNames names = make_column_names(collect_column_names(parent));
        auto r = btree_scan_all(pager, parent.root_page, fk_parent_exists_by_name_cb(names, parent_cols, key, found));
        if (!r) return std::unexpected(r.error());
    }
    return found;
}

}  // namespace

bool has_child_foreign_keys(const EngineState& state, const TableDef& table) {
    return state.foreign_keys && !collect_table_foreign_keys(table).empty();
}

// Checks the row against each foreign key in turn and stops at the first failure. Only stored
// parent rows count, so a row that references itself passes only if it is already in the tree.
DbResult<void> fk_check_child_row(EngineState& state, Pager& pager, const TableDef& table, const Row& row) {
    if (!state.foreign_keys) return {};
    for (const TableForeignKey& fk : collect_table_foreign_keys(table)) {
        std::vector<Value> key;
        bool has_null = false;
        for (const auto& c : fk.columns) {
            auto v = row_value_by_reference(row, c);
            // One null, or one column without a value, exempts the whole key: (1, NULL) needs no
            // parent row even though 1 is set.
            if (!v || v->is_null()) {
                has_null = true;
                break;
            }
            key.push_back(std::move(*v));
        }
        // This comes before the parent is looked up, so a key with a null passes even when the
        // referenced table does not exist.
        if (has_null) continue;
        const TableDef* parent = state.catalog.get_table(fk.ref_table);
        if (!parent)
            return std::unexpected(
                DbError::constraint(fmt::format("FOREIGN KEY references non-existent table '{}'", fk.ref_table)));
        auto parent_cols = table_primary_key_columns(*parent, fk.ref_columns);
        // Child and parent columns are paired by position, so the counts must agree before key is
        // compared with parent_cols. Two child columns against a one-column parent key end here
        // with an error.
        if (parent_cols.size() != fk.columns.size())
            return std::unexpected(DbError::constraint(
                fmt::format("FOREIGN KEY column count mismatch between {} and {}", table.name, fk.ref_table)));
        // The parent definition may move when a trigger changes the catalog; keep a copy.
        const TableDef parent_copy = *parent;
        auto found = parent_exists(state, pager, parent_copy, parent_cols, key);
        if (!found) return std::unexpected(found.error());
        if (!*found)
            return std::unexpected(DbError::constraint(fmt::format("FOREIGN KEY constraint failed: {}.{} -> {}.{}",
                                                                   table.name, join_plain(fk.columns), fk.ref_table,
                                                                   join_plain(parent_cols))));
    }
    return {};
}

// Returns the id and full row of each child row holding the key, through an exact index if there
// is one and otherwise by a scan. The result is a list of its own, so the caller can change the
// child table while going through it.
DbResult<std::vector<std::pair<uint64_t, Row>>> find_referencing_rows(EngineState& state, Pager& pager,
                                                                      const TableDef& child,
                                                                      const std::vector<std::string>& child_columns,
                                                                      const std::vector<Value>& key) {
    std::vector<std::pair<uint64_t, Row>> out;
    for (const auto& v : key)
        if (v.is_null()) return out;
    ColumnNames names = make_column_names(collect_column_names(child));
    if (auto index = exact_index(state, child.name, child_columns)) {
        Row probe(child_columns, key);
        if (auto k = index_key_for(probe, index->key_terms())) {
            auto bucket = read_index_bucket(pager, index->root_page, stable_hash_of(k->value));
            if (!bucket) return std::unexpected(bucket.error());
            // A missing bucket or key is a final answer: the index covers the whole table, so no
            // scan follows.
            if (!*bucket) return out;
            auto ids = (*bucket)->find(k->value);
            if (!ids) return out;
            for (uint64_t id : *ids) {
                auto got = btree_get(pager, child.root_page, id);
                if (!got) return std::unexpected(got.error());
                // An id the index lists but the tree no longer holds is passed over, not treated
                // as an error.
                if (!*got) continue;
                auto rec = decode_row(**got, names);
                if (!rec) return std::unexpected(rec.error());
                out.emplace_back(id, Row(names, std::move(rec->values)));
            }
            return out;
        }
    }
    auto pos = positions_of(child, child_columns);
    bool all = true;
    std::vector<size_t> positions;
    for (const auto& p : pos) {
        if (!p) all = false;
        else positions.push_back(*p);
    }
    std::vector<std::pair<int64_t, Row>> rows;
    std::vector<Value> scratch;
    auto cb = all ? fk_collect_rows_by_position_cb(names, positions, key, scratch, rows)
                  : fk_collect_matching_rows_cb(names, child_columns, key, rows);
    if (auto r = btree_scan_all(pager, child.root_page, cb); !r) return std::unexpected(r.error());
    // The scan hands out signed ids; the cast restores the unsigned tree key, so -1 becomes
    // UINT64_MAX again.
    for (auto& [id, row] : rows) out.emplace_back(static_cast<uint64_t>(id), std::move(row));
    return out;
}

}  // namespace pelmora
