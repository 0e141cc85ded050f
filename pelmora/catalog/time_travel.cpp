/*
 * Keeps past row versions as JSON records in one system table and picks out those valid at a given
 * time. A write adds a record under a fresh id, closing a version rewrites its record in place
 * with an end stamp, and a read keeps the records whose interval covers the read time. Stamps come
 * from a counter owned by the caller, which has to be seeded from the stored records before the
 * first new stamp is taken. Recovery, closing and reading each load the whole version table, so
 * their cost grows with the full history and not with one table's share of it.
 */
#include "pelmora/catalog/time_travel.h"

#include <algorithm>
#include <array>
#include <chrono>

#include "pelmora/catalog/record_json.h"

namespace pelmora {

using namespace catalog_json;
using json::FieldMode;
using json::FieldSpec;

namespace {

// Positions matter here: the switch in deserialize_temporal_record selects the member by index
// into this array, so a field added or moved here needs the same change there.
constexpr std::array<FieldSpec, 6> kFields{{
    {"id", FieldMode::Required},
    {"table_name", FieldMode::Required},
    {"row_id", FieldMode::Required},
    {"valid_from", FieldMode::Required},
    {"valid_to", FieldMode::Required},
    {"payload", FieldMode::Required},
}};

// A name shorter than six characters is compared whole and so does not match. The test is
// case-sensitive, unlike the table name comparisons further down.
bool is_system_name(std::string_view name) { return name.substr(0, 6) == "__sys_"; }


}  // namespace

// Writes every field in the order of kFields, since all six are required on reading. An open
// version carries its end as the plain number 18446744073709551615, so the reader needs no special
// case for it.
std::string serialize_temporal_record(const TemporalRecord& r) {
    std::string out;
    JsonWriter w(out);
    w.begin_object();
    w.key("id");
    w.u64(r.id);
    w.key("table_name");
    w.string(r.table_name);
    w.key("row_id");
    w.u64(r.row_id);
    w.key("valid_from");
    w.u64(r.valid_from);
    w.key("valid_to");
    w.u64(r.valid_to);
    w.key("payload");
    write_bytes(w, r.payload);
    w.end_object();
    return out;
}

json::JsonResult<TemporalRecord> deserialize_temporal_record(std::string_view payload) {
    return read_whole(payload, [](JsonReader& r) -> JsonResult<TemporalRecord> {
        TemporalRecord rec;
        auto ok = r.read_record({"TemporalRecord", kFields}, [&](size_t i) -> JsonResult<void> {
            switch (i) {
                case 0: PELMORA_JSON_TRY_SET(rec.id, r.read_unsigned(UINT64_MAX, "u64")); break;
                case 1: PELMORA_JSON_TRY_SET(rec.table_name, r.read_string()); break;
                case 2: PELMORA_JSON_TRY_SET(rec.row_id, r.read_unsigned(UINT64_MAX, "u64")); break;
                case 3: PELMORA_JSON_TRY_SET(rec.valid_from, r.read_unsigned(UINT64_MAX, "u64")); break;
                case 4: PELMORA_JSON_TRY_SET(rec.valid_to, r.read_unsigned(UINT64_MAX, "u64")); break;
                default: PELMORA_JSON_TRY_SET(rec.payload, read_bytes(r)); break;
            }
            return {};
        });
        if (!ok) return std::unexpected(ok.error());
        return rec;
    });
}

// With a last stamp of 100, a clock at 105 gives 105, while a clock at 100 or 90 gives 101, so
// several writes within one second still get distinct stamps. Once the last stamp is kOpenVersion
// - 1 and the clock is not ahead, the same stamp is returned again.
uint64_t next_version_stamp(uint64_t& last_stamp, uint64_t now) {
    // Saturates at the top: the all-ones value marks an open version.
    last_stamp = now > last_stamp ? now : std::min(last_stamp + 1, kOpenVersion - 1);
    return last_stamp;
}

uint64_t next_version_stamp(uint64_t& last_stamp) {
    auto secs = std::chrono::duration_cast<std::chrono::seconds>(
                    std::chrono::system_clock::now().time_since_epoch())
                    .count();
    // A negative count must become 0 before the cast, or it would wrap to a huge stamp that later
    // stamps could only creep up from.
    return next_version_stamp(last_stamp, secs > 0 ? static_cast<uint64_t>(secs) : 0);
}

DbResult<uint64_t> recover_last_version_stamp(const Catalog& catalog, CatalogStorage& store) {
    const TableDef* t = catalog.get_table(kTimeTravelTable);
    if (!t) return uint64_t{0};
    auto rows = store.collect_all(t->root_page);
    if (!rows) return std::unexpected(rows.error());
    uint64_t last = 0;
    for (const auto& [key, payload] : *rows) {
        auto rec = deserialize_temporal_record(payload);
        // A record that does not parse adds nothing to the maximum and does not stop recovery.
        if (!rec) continue;
        last = std::max(last, rec->valid_from);
        // The open marker is no real stamp and would push the result to the maximum. Records [10,
        // 20) and [20, open) give 20, and a lone closed record [10, 30) gives 30.
        if (rec->valid_to != kOpenVersion) last = std::max(last, rec->valid_to);
    }
    return last;
}

bool is_versioned(const TableDef& table, bool time_travel_setting) {
    // Comes before both switches, so the version table is not versioned itself even when the
    // global setting is on.
    if (is_system_name(table.name)) return false;
    return table.system_versioning || time_travel_setting;
}

DbResult<void> write_time_travel_record(Catalog& catalog, CatalogStorage& store, std::string_view table,
                                        uint64_t row_id, std::span<const uint8_t> record, uint64_t valid_from,
                                        uint64_t valid_to) {
    if (is_system_name(table)) return {};
    auto root = catalog.ensure_system_table(store, kTimeTravelTable, key_payload_columns(DataType::Kind::Blob));
    if (!root) return std::unexpected(root.error());
    TableDef* t = catalog.get_table_mut(kTimeTravelTable);
    if (!t) return std::unexpected(DbError::table_not_found(kTimeTravelTable));
    // The id is used up before the insert, so a failed insert leaves a gap in the ids and not a
    // number that is handed out twice.
    uint64_t id = t->next_row_id++;
    TemporalRecord rec{id, std::string(table), row_id, valid_from, valid_to, {record.begin(), record.end()}};
    return store.insert(*root, id, serialize_temporal_record(rec));
}

DbResult<void> close_time_travel_version(Catalog& catalog, CatalogStorage& store, std::string_view table,
                                         uint64_t row_id, uint64_t stamp) {
    if (is_system_name(table)) return {};
    const TableDef* t = catalog.get_table(kTimeTravelTable);
    // Without a version table there is nothing to close, which counts as success, as does finding
    // no open version at the end of the scan.
    if (!t) return {};
    auto rows = store.collect_all(t->root_page);
    if (!rows) return std::unexpected(rows.error());
    for (const auto& [key, payload] : *rows) {
        auto rec = deserialize_temporal_record(payload);
        // The parse check has to stand first because the other tests dereference the record. The
        // name is compared last, after the two integer tests.
        if (!rec || rec->row_id != row_id || rec->valid_to != kOpenVersion || !ascii_name_eq(rec->table_name, table)) {
            continue;
        }
        rec->valid_to = stamp;
        // Writes back under the key the record was read from, with its id unchanged, and stops:
        // one call closes at most one version, the first open one in scan order.
        return store.insert(t->root_page, key, serialize_temporal_record(*rec));
    }
    return {};
}

DbResult<std::vector<std::vector<Value>>> read_time_travel_rows(const Catalog& catalog, CatalogStorage& store,
                                                                std::string_view table, uint64_t read_time,
                                                                const std::vector<std::string>& column_names) {
    std::vector<std::vector<Value>> out;
    const TableDef* t = catalog.get_table(kTimeTravelTable);
    if (!t) return out;
    auto rows = store.collect_all(t->root_page);
    if (!rows) return std::unexpected(rows.error());
    for (const auto& [key, payload] : *rows) {
        auto rec = deserialize_temporal_record(payload);
        if (!rec || !ascii_name_eq(rec->table_name, table)) continue;
        // The interval includes its start and excludes its end. With versions [10, 20) and [20,
        // open), a read at 20 sees just the second and a read at 19 just the first, so a handover
        // stamp never shows both.
        if (!(rec->valid_from <= read_time && rec->valid_to > read_time)) continue;
        std::string_view bytes(reinterpret_cast<const char*>(rec->payload.data()), rec->payload.size());
        auto values = store.decode_record(bytes, column_names);
        // One undecodable row image fails the whole read, whereas a record whose JSON does not
        // parse was skipped above.
        if (!values) return std::unexpected(values.error());
        out.push_back(std::move(*values));
    }
    return out;
}

}  // namespace pelmora
