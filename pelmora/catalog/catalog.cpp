/*
 * Holds the definitions of tables, views, indexes and triggers in hash maps and mirrors changes to
 * rows of the tree at page 1. Loading fills the maps from those rows, and lookups are then
 * answered from memory. A create tests for a clash, writes the row through insert_row and only
 * then enters the map, while a drop erases the map entry first; both stamp the schema change in
 * the store. Beside this stand scans by owning table, statistics kept in memory, and a check of
 * index targets against a table's columns.
 */
#include "pelmora/catalog/catalog.h"

#include <chrono>

#include <algorithm>

#include <fmt/format.h>

#include "platform/unicode.h"
#include "pelmora/sql/lexer.h"

namespace pelmora {

std::string catalog_key(std::string_view name) {
    // ICU's full lower-case mapping; its Unicode version is part of the file format.
    return platform::to_lower(name);
}

bool ascii_name_eq(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        auto x = static_cast<unsigned char>(a[i]), y = static_cast<unsigned char>(b[i]);
        // Only A-Z is folded, by adding 32 ('A' is 65, 'a' is 97). Bytes of multi-byte characters
        // are compared as they are, so "ID" equals "id" but "É" differs from "é".
        if (x >= 'A' && x <= 'Z') x = static_cast<unsigned char>(x + 32);
        if (y >= 'A' && y <= 'Z') y = static_cast<unsigned char>(y + 32);
        if (x != y) return false;
    }
    return true;
}

namespace {

bool is_ascii(std::string_view s) {
    // Without the cast, a platform with signed char would see bytes from 0x80 up as negative and
    // take them for ASCII.
    return std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// catalog_key(a) == catalog_key(b) without building either when both are ASCII, where the
// lower-case mapping folds A-Z only. Row writes ask this per statement.
bool same_catalog_key(std::string_view a, std::string_view b) {
    // Both names must be ASCII for the shortcut: the Kelvin sign U+212A lower-cases to a plain k,
    // so an ASCII and a non-ASCII name can share a key.
    if (is_ascii(a) && is_ascii(b)) return ascii_name_eq(a, b);
    return catalog_key(a) == catalog_key(b);
}

}  // namespace

DbResult<Catalog> Catalog::load(CatalogStorage& store) {
    Catalog cat;
    auto exists = store.catalog_tree_exists();
    if (!exists) return std::unexpected(exists.error());
    if (!*exists) {
        // A read-only store is not asked to create the tree; the catalog is simply empty then.
        if (!store.read_only()) {
            if (auto r = store.init_catalog_tree(); !r) return std::unexpected(r.error());
        }
        return cat;
    }
    auto rows = store.collect_all(1);
    if (!rows) return std::unexpected(rows.error());
    for (auto& [id, payload] : *rows) {
        // Kinds are told apart by which reader accepts the row, in this order.
        if (auto t = deserialize_table_def(payload)) {
            std::string key = catalog_key(t->name);
            cat.tables_[key] = {std::move(*t), id};
        } else if (auto g = deserialize_trigger_def(payload)) {
            std::string key = catalog_key(g->name);
            cat.triggers_[key] = {std::move(*g), id};
        } else if (auto i = deserialize_index_def(payload)) {
            std::string key = catalog_key(i->name);
            cat.indexes_[key] = {std::move(*i), id};
        } else if (auto v = deserialize_view_def(payload)) {
            std::string key = catalog_key(v->name);
            cat.views_[key] = {std::move(*v), id};
        } else {
            // Skipping it would let a later create reuse its id and overwrite it.
            return std::unexpected(DbError::corrupted(
                fmt::format("Unreadable catalog row {}: {}", id, t.error().message())));
        }
        // Ends one above the highest id found, whatever the order of the rows: ids 1, 2 and 7 give
        // 8, so insert_row does not pick the id of a loaded row.
        cat.next_catalog_id_ = std::max(cat.next_catalog_id_, id + 1);
    }
    // Stored next_row_id may lag behind inserts made since the row was written. Keys at
    // or above 2^63 are negative row ids; they never move next_row_id, but the rows
    // below them still do.
    for (auto& [key, entry] : cat.tables_) {
        auto last = store.last_key(entry.def.root_page);
        if (!last) return std::unexpected(last.error());
        // When last_key yields no key, the stored value stands. With a stored next_row_id of 5, a
        // last key of 9 raises it to 10 and a last key of 3 leaves it at 5. The bound also keeps
        // the + 1 from overflowing.
        if (*last && **last < (uint64_t{1} << 63)) {
            entry.def.next_row_id = std::max(entry.def.next_row_id, **last + 1);
        }
    }
    return cat;
}

DbResult<uint64_t> Catalog::insert_row(CatalogStorage& store, std::string_view json) {
    // The id is spent even if the insert fails, which leaves a gap rather than offering the same
    // id twice.
    uint64_t id = next_catalog_id_++;
    if (auto r = store.insert(1, id, json); !r) return std::unexpected(r.error());
    if (auto r = store.stamp_schema_change(); !r) return std::unexpected(r.error());
    return id;
}

DbResult<void> Catalog::rewrite_row(CatalogStorage& store, uint64_t catalog_id, std::string_view json) {
    // The row keeps its catalog id, so the entry in memory still points at it. No stamp is made
    // here: the alterations may rewrite many rows and stamp once at the end.
    if (auto r = store.remove(1, catalog_id); !r) return r;
    return store.insert(1, catalog_id, json);
}

DbResult<void> Catalog::create_table(CatalogStorage& store, TableDef def) {
    std::string key = catalog_key(def.name);
    if (tables_.contains(key)) return std::unexpected(DbError::table_exists(def.name));
    auto id = insert_row(store, serialize_table_def(def));
    if (!id) return std::unexpected(id.error());
    // The map changes last, after the row is written, so a failed write leaves no entry without a
    // row. The definition is serialized above because this line moves it away.
    tables_[key] = Entry{std::move(def), *id};
    return {};
}

DbResult<void> Catalog::create_view(CatalogStorage& store, ViewDef def) {
    std::string key = catalog_key(def.name);
    // A view may not take the name of a table either, so both maps are probed before anything is
    // written.
    if (tables_.contains(key)) {
        return std::unexpected(DbError::table_exists_sentence(fmt::format("Table with name '{}' already exists", def.name)));
    }
    if (views_.contains(key)) {
        return std::unexpected(DbError::table_exists_sentence(fmt::format("View '{}' already exists", def.name)));
    }
    auto id = insert_row(store, serialize_view_def(def));
    if (!id) return std::unexpected(id.error());
    views_[key] = Entry{std::move(def), *id};
    return {};
}

DbResult<void> Catalog::create_index(CatalogStorage& store, IndexDef def) {
    std::string key = catalog_key(def.name);
    // Only other indexes are checked for the name, so an index may be called the same as a table.
    if (indexes_.contains(key)) {
        return std::unexpected(DbError::table_exists_sentence(fmt::format("Index '{}' already exists", def.name)));
    }
    auto id = insert_row(store, serialize_index_def(def));
    if (!id) return std::unexpected(id.error());
    indexes_[key] = Entry{std::move(def), *id};
    return {};
}

DbResult<void> Catalog::create_trigger(CatalogStorage& store, TriggerDef def) {
    std::string key = catalog_key(def.name);
    if (triggers_.contains(key)) {
        return std::unexpected(DbError::table_exists_sentence(fmt::format("Trigger '{}' already exists", def.name)));
    }
    auto id = insert_row(store, serialize_trigger_def(def));
    if (!id) return std::unexpected(id.error());
    triggers_[key] = Entry{std::move(def), *id};
    return {};
}

namespace {

template <typename Map>
DbResult<bool> drop_entry(Map& map, CatalogStorage& store, std::string_view name) {
    auto it = map.find(catalog_key(name));
    // An unknown name gives false, not an error, and writes nothing, not even the stamp.
    if (it == map.end()) return false;
    // Read before the erase, which destroys the entry.
    uint64_t id = it->second.catalog_id;
    map.erase(it);
    // A failed row deletion leaves a row behind that the next load takes in again; the
    // caller's rollback is what cleans up, as with every other failure here.
    (void)store.remove(1, id);
    if (auto r = store.stamp_schema_change(); !r) return std::unexpected(r.error());
    return true;
}

}  // namespace

DbResult<bool> Catalog::drop_table(CatalogStorage& store, std::string_view name) {
    return drop_entry(tables_, store, name);
}
DbResult<bool> Catalog::drop_view(CatalogStorage& store, std::string_view name) {
    return drop_entry(views_, store, name);
}
DbResult<bool> Catalog::drop_index(CatalogStorage& store, std::string_view name) {
    return drop_entry(indexes_, store, name);
}
DbResult<bool> Catalog::drop_trigger(CatalogStorage& store, std::string_view name) {
    return drop_entry(triggers_, store, name);
}

std::vector<ColumnDef> key_payload_columns(DataType::Kind payload_kind) {
    ColumnDef id;
    id.name = "id";
    id.data_type.kind = DataType::Kind::Integer;
    id.primary_key = true;
    ColumnDef payload;
    payload.name = "payload";
    payload.data_type.kind = payload_kind;
    return {id, payload};
}

DbResult<uint32_t> Catalog::ensure_system_table(CatalogStorage& store, std::string_view name,
                                                std::vector<ColumnDef> columns) {
    if (const TableDef* t = get_table(name)) return t->root_page;
    // The tree comes first because the stored definition has to carry its root page.
    auto root = store.create_tree();
    if (!root) return std::unexpected(root.error());
    TableDef def;
    def.name = std::string(name);
    def.root_page = *root;
    def.columns = std::move(columns);
    if (auto r = create_table(store, std::move(def)); !r) return std::unexpected(r.error());
    return *root;
}

bool Catalog::has_table(std::string_view name) const { return tables_.contains(catalog_key(name)); }
bool Catalog::has_view(std::string_view name) const { return views_.contains(catalog_key(name)); }
bool Catalog::has_index(std::string_view name) const { return indexes_.contains(catalog_key(name)); }
bool Catalog::has_trigger(std::string_view name) const { return triggers_.contains(catalog_key(name)); }

const TableDef* Catalog::get_table(std::string_view name) const {
    // Callers usually pass the key already: probe with it before folding.
    auto it = tables_.find(std::string(name));
    if (it == tables_.end()) it = tables_.find(catalog_key(name));
    return it == tables_.end() ? nullptr : &it->second.def;
}

// Edits through the pointer change the definition in memory only: the stored row stays as it was,
// and the map key does not follow a changed name.
TableDef* Catalog::get_table_mut(std::string_view name) {
    auto it = tables_.find(std::string(name));
    if (it == tables_.end()) it = tables_.find(catalog_key(name));
    return it == tables_.end() ? nullptr : &it->second.def;
}

const ViewDef* Catalog::get_view(std::string_view name) const {
    auto it = views_.find(catalog_key(name));
    return it == views_.end() ? nullptr : &it->second.def;
}

const IndexDef* Catalog::get_index(std::string_view name) const {
    auto it = indexes_.find(catalog_key(name));
    return it == indexes_.end() ? nullptr : &it->second.def;
}

TableStats TableStats::create(std::string table_name, uint64_t row_count, uint64_t page_count) {
    TableStats s;
    s.table_name = std::move(table_name);
    s.row_count = row_count;
    if (row_count == 0) {
        s.avg_row_bytes = 128;
    } else {
        // Beyond UINT64_MAX / 4096 pages the product would wrap round to a smaller number, so it
        // is capped instead.
        const uint64_t bytes = page_count > (UINT64_MAX / 4096) ? UINT64_MAX : page_count * 4096;
        // Uses the page count as given, before it is raised to 1 below: 2 pages and 100 rows give
        // 8192 / 100 = 81, while 1 page and 1000 rows give 4, raised to 16.
        s.avg_row_bytes = std::max<uint64_t>(bytes / row_count, 16);
    }
    s.page_count = page_count == 0 ? 1 : page_count;
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
    // A clock set before 1970 gives a negative count, which the cast would turn into a huge one.
    s.analyzed_at = secs < 0 ? 0 : static_cast<uint64_t>(secs);
    return s;
}

const TableStats* Catalog::get_table_stats(std::string_view name) const {
    auto it = table_stats_.find(catalog_key(name));
    return it == table_stats_.end() ? nullptr : &it->second;
}

void Catalog::set_table_stats(std::string_view name, TableStats stats) {
    table_stats_[catalog_key(name)] = std::move(stats);
}

bool Catalog::table_has_indexes(std::string_view table) const {
    // The map is keyed by index name, so finding a table's indexes means walking it; the walk
    // stops at the first match.
    return std::any_of(indexes_.begin(), indexes_.end(),
                       [&](const auto& e) { return same_catalog_key(e.second.def.table, table); });
}

bool Catalog::table_has_triggers(std::string_view table) const {
    return std::any_of(triggers_.begin(), triggers_.end(),
                       [&](const auto& e) { return same_catalog_key(e.second.def.table, table); });
}

std::vector<const IndexDef*> Catalog::indexes_on_table(std::string_view table) const {
    std::vector<const IndexDef*> out;
    out.reserve(4);
    for (const auto& [k, e] : indexes_) {
        // Points into the map entries instead of copying them; the order is that of the hash map
        // and not fixed.
        if (same_catalog_key(e.def.table, table)) out.push_back(&e.def);
    }
    return out;
}

bool Catalog::table_referenced_by_foreign_key(std::string_view table) const {
    // The table itself is not left out of the walk, so a self-reference counts too.
    for (const auto& [k, e] : tables_) {
        for (const ColumnDef& c : e.def.columns)
            if (c.references && same_catalog_key(c.references->table, table)) return true;
        for (const TableForeignKey& fk : e.def.foreign_keys)
            if (same_catalog_key(fk.ref_table, table)) return true;
    }
    return false;
}

std::vector<TriggerDef> Catalog::triggers_for(std::string_view table, TriggerTiming timing,
                                              TriggerEvent event) const {
    std::vector<TriggerDef> out;
    std::string key = catalog_key(table);
    for (const auto& [k, e] : triggers_) {
        // Timing and event are compared first, so names are folded only for triggers that pass
        // both.
        if (e.def.timing == timing && e.def.event == event && catalog_key(e.def.table) == key) out.push_back(e.def);
    }
    // Sorting makes the result independent of hash-map order. Names compare as written, not by
    // key, so "B" comes before "a".
    std::stable_sort(out.begin(), out.end(), [](const TriggerDef& a, const TriggerDef& b) { return a.name < b.name; });
    return out;
}

std::vector<TableDef> Catalog::table_defs() const {
    std::vector<TableDef> out;
    // Copies come out in hash-map order, as in the three methods below; a caller that needs a
    // fixed order has to sort.
    for (const auto& [k, e] : tables_) out.push_back(e.def);
    return out;
}
std::vector<IndexDef> Catalog::index_defs() const {
    std::vector<IndexDef> out;
    for (const auto& [k, e] : indexes_) out.push_back(e.def);
    return out;
}
std::vector<TriggerDef> Catalog::trigger_defs() const {
    std::vector<TriggerDef> out;
    for (const auto& [k, e] : triggers_) out.push_back(e.def);
    return out;
}
std::vector<ViewDef> Catalog::view_defs() const {
    std::vector<ViewDef> out;
    for (const auto& [k, e] : views_) out.push_back(e.def);
    return out;
}

DbResult<void> parse_index_expressions(const std::vector<std::string>& targets, const TableDef& table,
                                       std::string_view table_name, std::string_view index_name) {
    auto is_column = [&](std::string_view w) {
        return std::any_of(table.columns.begin(), table.columns.end(),
                           [&](const ColumnDef& c) { return ascii_name_eq(c.name, w); });
    };
    for (const auto& target : targets) {
        size_t dot = target.find('.');
        // Accepts a plain column, bare or behind a qualifier: "email" and "t.email" both pass on
        // "email".
        if (dot != std::string::npos ? is_column(std::string_view(target).substr(dot + 1)) : is_column(target)) {
            continue;
        }
        // A dotted target also passes when the part before the first dot is a column, as "data" in
        // "data.name". Without a dot, substr takes the whole target, which has already failed
        // above.
        if (is_column(std::string_view(target).substr(0, dot))) continue;
        auto toks = tokenize_sql(target);
        if (!toks) {
            return std::unexpected(DbError::sql_syntax(fmt::format(
                "Invalid index target '{}' on table '{}' for index '{}'", target, table_name, index_name)));
        }
        if (toks->empty()) {
            return std::unexpected(DbError::sql_syntax(
                fmt::format("Empty index expression on table '{}' for index '{}'", table_name, index_name)));
        }
        const auto& t = *toks;
        for (size_t i = 0; i < t.size(); ++i) {
            // The rest is treated as an expression, where an identifier not skipped below must be
            // a column. In "lower(email)", "lower" is skipped for the parenthesis after it and
            // "email" is looked up.
            if (!t[i].is(Tok::Ident)) continue;
            const std::string& w = t[i].text();
            if (i > 0 && t[i - 1].is(Tok::Dot)) continue;
            if (i + 1 < t.size() && t[i + 1].is(Tok::OpenParen)) continue;
            // The table's own name used as a qualifier; a different word before a dot goes on to
            // the column check.
            if (i + 1 < t.size() && t[i + 1].is(Tok::Dot) && ascii_name_eq(w, table.name)) continue;
            if (ascii_name_eq(w, "true") || ascii_name_eq(w, "false")) continue;
            if (!is_column(w)) return std::unexpected(DbError::column_not_found(w));
        }
    }
    return {};
}

}  // namespace pelmora
