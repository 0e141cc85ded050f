/*
 * Saves vector indexes to a system table and brings them back at open, rebuilding from table rows
 * whatever cannot be reused. A save stores each changed index with a checksum of its table's rows.
 * A restore reads the stored records, recomputes that checksum and accepts a record only when both
 * agree. Two encodings are readable: the compact binary form, which saving writes and which is
 * decoded into a staged index, and a JSON form, which becomes a plain snapshot. Staged indexes may
 * need vectors from the rows, so the checksum walk has to run before they are installed.
 */
#include "pelmora/catalog/vector_snapshot.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <functional>
#include <optional>
#include <set>

#include <fmt/format.h>

#include "pelmora/catalog/record_json.h"
#include "pelmora/catalog/vector_snapshot_binary.h"
#include "pelmora/crypto/crc32.h"
#include "pelmora/pager/stable_hash.h"

namespace pelmora {

using namespace catalog_json;
using json::FieldMode;
using json::FieldSpec;

namespace {

// The order must follow the values of DistanceMetric: the writer indexes this array with the enum
// value, and the reader casts the matched position back to the enum. Reordering either side would
// silently change the metric of stored indexes.
constexpr std::array<const char*, 3> kMetricNames{"Cosine", "Euclidean", "DotProduct"};
// Parallel to kMetricNames, one entry per name; the reader's callback for variant data accordingly
// does nothing.
constexpr std::array<bool, 3> kMetricData{false, false, false};

// A record that carries no fingerprint still decodes, but restore_vector_snapshots cannot match it
// against the rows and rebuilds the index instead.
constexpr std::array<FieldSpec, 3> kRecordFields{{
    {"table_name", FieldMode::Required},
    {"snapshot", FieldMode::Required},
    {"table_fingerprint", FieldMode::Defaulted},
}};
// read_snapshot switches on the position in this array, so the two must change together. The same
// holds for the config, node and quantization arrays below and their readers.
constexpr std::array<FieldSpec, 7> kSnapshotFields{{
    {"dimensions", FieldMode::Required},
    {"metric", FieldMode::Required},
    {"config", FieldMode::Required},
    {"entry_point", FieldMode::Optional},
    {"max_level", FieldMode::Required},
    {"nodes", FieldMode::Required},
    {"tombstones", FieldMode::Required},
}};
constexpr std::array<FieldSpec, 5> kConfigFields{{
    {"m", FieldMode::Required},
    {"m0", FieldMode::Required},
    {"ef_construction", FieldMode::Required},
    {"ef_search", FieldMode::Required},
    {"quantize_sq8", FieldMode::Required},
}};
constexpr std::array<FieldSpec, 5> kNodeFields{{
    {"id", FieldMode::Required},
    {"vector", FieldMode::Required},
    {"top_layer", FieldMode::Required},
    {"layer_neighbors", FieldMode::Required},
    {"quantized", FieldMode::Defaulted},
}};
constexpr std::array<FieldSpec, 4> kQuantFields{{
    {"quantized", FieldMode::Required},
    {"min_val", FieldMode::Required},
    {"max_val", FieldMode::Required},
    {"step", FieldMode::Required},
}};

// An empty vector passes, so callers that care about length have to test it separately.
bool finite_all(const std::vector<float>& v) {
    return std::all_of(v.begin(), v.end(), [](float f) { return std::isfinite(f); });
}

void write_f32s(JsonWriter& w, const std::vector<float>& v) {
    w.begin_array();
    for (float f : v) w.f32(f);
    w.end_array();
}

void write_u64s(JsonWriter& w, const std::vector<uint64_t>& v) {
    w.begin_array();
    for (uint64_t x : v) w.u64(x);
    w.end_array();
}

// Allows the full 64-bit range, so row ids and neighbour ids are not narrowed on the way in.
JsonResult<uint64_t> read_u64(JsonReader& r) { return r.read_unsigned(UINT64_MAX, "u64"); }

// The first bad element ends the read with its error, and the partly filled list is discarded. An
// empty array gives an empty list.
JsonResult<std::vector<uint64_t>> read_u64s(JsonReader& r) {
    std::vector<uint64_t> out;
    auto res = r.read_seq([&]() -> JsonResult<void> {
        auto v = read_u64(r);
        if (!v) return std::unexpected(v.error());
        out.push_back(*v);
        return {};
    });
    if (!res) return std::unexpected(res.error());
    return out;
}

JsonResult<std::vector<float>> read_f32s(JsonReader& r) {
    std::vector<float> out;
    auto res = r.read_seq([&]() -> JsonResult<void> {
        auto v = r.read_f32();
        if (!v) return std::unexpected(v.error());
        out.push_back(*v);
        return {};
    });
    if (!res) return std::unexpected(res.error());
    return out;
}

JsonResult<QuantizedVector8> read_quantized(JsonReader& r) {
    QuantizedVector8 q;
    auto ok = r.read_record({"QuantizedVector8", kQuantFields}, [&](size_t i) -> JsonResult<void> {
        switch (i) {
            case 0: PELMORA_JSON_TRY_SET(q.quantized, read_bytes(r)); break;
            case 1: PELMORA_JSON_TRY_SET(q.min_val, r.read_f32()); break;
            case 2: PELMORA_JSON_TRY_SET(q.max_val, r.read_f32()); break;
            default: PELMORA_JSON_TRY_SET(q.step, r.read_f32()); break;
        }
        return {};
    });
    if (!ok) return std::unexpected(ok.error());
    return q;
}

JsonResult<HnswNode> read_node(JsonReader& r) {
    HnswNode n;
    auto ok = r.read_record({"HnswNode", kNodeFields}, [&](size_t i) -> JsonResult<void> {
        switch (i) {
            case 0: PELMORA_JSON_TRY_SET(n.id, read_u64(r)); break;
            case 1: PELMORA_JSON_TRY_SET(n.vector, read_f32s(r)); break;
            case 2: PELMORA_JSON_TRY_SET(n.top_layer, read_u64(r)); break;
            case 3:
                // Reads an array of arrays in which the outer position is the layer number, so
                // empty layers must be kept to leave later ones in place. For example, [[4,7],[]]
                // gives two neighbours on layer 0 and none on layer 1.
                return r.read_seq([&]() -> JsonResult<void> {
                    auto layer = read_u64s(r);
                    if (!layer) return std::unexpected(layer.error());
                    n.layer_neighbors.push_back(std::move(*layer));
                    return {};
                });
            default:
                // Null leaves the optional empty, which is how the writer marks a node without
                // quantized data.
                if (!r.take_null()) PELMORA_JSON_TRY_SET(n.quantized, read_quantized(r));
                break;
        }
        return {};
    });
    if (!ok) return std::unexpected(ok.error());
    return n;
}

JsonResult<HnswConfig> read_config(JsonReader& r) {
    HnswConfig c;
    auto ok = r.read_record({"HnswConfig", kConfigFields}, [&](size_t i) -> JsonResult<void> {
        switch (i) {
            case 0: PELMORA_JSON_TRY_SET(c.m, read_u64(r)); break;
            case 1: PELMORA_JSON_TRY_SET(c.m0, read_u64(r)); break;
            case 2: PELMORA_JSON_TRY_SET(c.ef_construction, read_u64(r)); break;
            case 3: PELMORA_JSON_TRY_SET(c.ef_search, read_u64(r)); break;
            default: PELMORA_JSON_TRY_SET(c.quantize_sq8, r.read_bool()); break;
        }
        return {};
    });
    if (!ok) return std::unexpected(ok.error());
    return c;
}

JsonResult<HnswSnapshot> read_snapshot(JsonReader& r) {
    HnswSnapshot s;
    auto ok = r.read_record({"HnswSnapshot", kSnapshotFields}, [&](size_t i) -> JsonResult<void> {
        switch (i) {
            case 0: PELMORA_JSON_TRY_SET(s.dimensions, read_u64(r)); break;
            case 1: {
                // Yields the position of the matched name in kMetricNames, and an unknown name is
                // an error, so the cast below only sees 0 to 2.
                auto m = r.read_variant("DistanceMetric", kMetricNames, kMetricData,
                                        [](size_t) -> JsonResult<void> { return {}; });
                if (!m) return std::unexpected(m.error());
                s.metric = static_cast<DistanceMetric>(*m);
                break;
            }
            case 2: PELMORA_JSON_TRY_SET(s.config, read_config(r)); break;
            case 3:
                // Null means that the index has no entry point; the optional then stays empty,
                // which differs from node id 0.
                if (!r.take_null()) PELMORA_JSON_TRY_SET(s.entry_point, read_u64(r));
                break;
            case 4: PELMORA_JSON_TRY_SET(s.max_level, read_u64(r)); break;
            case 5:
                return r.read_seq([&]() -> JsonResult<void> {
                    auto n = read_node(r);
                    if (!n) return std::unexpected(n.error());
                    s.nodes.push_back(std::move(*n));
                    return {};
                });
            default: PELMORA_JSON_TRY_SET(s.tombstones, read_u64s(r)); break;
        }
        return {};
    });
    if (!ok) return std::unexpected(ok.error());
    return s;
}

// Only reinterprets the characters and copies nothing, so the span must not outlive the text it
// was made from.
std::span<const std::byte> as_bytes(std::string_view s) {
    return {reinterpret_cast<const std::byte*>(s.data()), s.size()};
}

}  // namespace

// Produces the JSON form, with keys in the order of the field arrays above. It returns an error
// instead of a text when the snapshot holds NaN or infinity.
DbResult<std::string> serialize_vector_snapshot_record(const VectorSnapshotRecord& rec) {
    const HnswSnapshot& s = rec.snapshot;
    // Checked before anything is written, because JSON has no number for NaN or infinity and the
    // record could not be read back as the same index.
    if (!snapshot_values_finite(s)) {
        return std::unexpected(DbError::constraint(
            fmt::format("Vector snapshot of table '{}' holds a non-finite value", rec.table_name)));
    }
    std::string out;
    out.reserve(128);
    JsonWriter w(out);
    w.begin_object();
    w.key("table_name");
    w.string(rec.table_name);
    w.key("snapshot");
    w.begin_object();
    w.key("dimensions");
    w.u64(s.dimensions);
    w.key("metric");
    // The enum value is used directly as an index, so metric must be one of the three named
    // values.
    w.string(kMetricNames[static_cast<size_t>(s.metric)]);
    w.key("config");
    w.begin_object();
    w.key("m");
    w.u64(s.config.m);
    w.key("m0");
    w.u64(s.config.m0);
    w.key("ef_construction");
    w.u64(s.config.ef_construction);
    w.key("ef_search");
    w.u64(s.config.ef_search);
    w.key("quantize_sq8");
    w.boolean(s.config.quantize_sq8);
    w.end_object();
    w.key("entry_point");
    if (s.entry_point) w.u64(*s.entry_point);
    else w.null();
    w.key("max_level");
    w.u64(s.max_level);
    w.key("nodes");
    w.begin_array();
    for (const auto& n : s.nodes) {
        w.begin_object();
        w.key("id");
        w.u64(n.id);
        w.key("vector");
        write_f32s(w, n.vector);
        w.key("top_layer");
        w.u64(n.top_layer);
        w.key("layer_neighbors");
        w.begin_array();
        // Writes one inner array per layer, empty ones included, since the reader takes the layer
        // number from the position.
        for (const auto& layer : n.layer_neighbors) write_u64s(w, layer);
        w.end_array();
        w.key("quantized");
        if (n.quantized) {
            w.begin_object();
            w.key("quantized");
            write_bytes(w, n.quantized->quantized);
            w.key("min_val");
            w.f32(n.quantized->min_val);
            w.key("max_val");
            w.f32(n.quantized->max_val);
            w.key("step");
            w.f32(n.quantized->step);
            w.end_object();
        } else {
            w.null();
        }
        w.end_object();
    }
    w.end_array();
    w.key("tombstones");
    write_u64s(w, s.tombstones);
    w.end_object();
    w.key("table_fingerprint");
    // An absent fingerprint becomes null and not 0, because 0 is a possible checksum.
    if (rec.table_fingerprint) w.u64(*rec.table_fingerprint);
    else w.null();
    w.end_object();
    return out;
}

json::JsonResult<VectorSnapshotRecord> deserialize_vector_snapshot_record(std::string_view payload) {
    return read_whole(payload, [](JsonReader& r) -> JsonResult<VectorSnapshotRecord> {
        VectorSnapshotRecord rec;
        auto ok = r.read_record({"VectorSnapshotRecord", kRecordFields}, [&](size_t i) -> JsonResult<void> {
            switch (i) {
                case 0: PELMORA_JSON_TRY_SET(rec.table_name, r.read_string()); break;
                case 1: PELMORA_JSON_TRY_SET(rec.snapshot, read_snapshot(r)); break;
                default:
                    if (!r.take_null()) {
                        // The limit makes a larger number a read error, so the cast to 32 bits
                        // below loses nothing.
                        auto f = r.read_unsigned(UINT32_MAX, "u32");
                        if (!f) return std::unexpected(f.error());
                        rec.table_fingerprint = static_cast<uint32_t>(*f);
                    }
                    break;
            }
            return {};
        });
        if (!ok) return std::unexpected(ok.error());
        return rec;
    });
}

namespace {

// Carries a decoded snapshot from stage_compact to restore_staged, owned by the caller in between.
struct StagedSnapshot final : VectorIndexMap::Staged {
    HnswSnapshot snapshot;
};

// A snapshot whose vectors do not have its own dimension cannot be the table's index.
bool snapshot_consistent(const HnswSnapshot& s) {
    return std::all_of(s.nodes.begin(), s.nodes.end(),
                       [&](const HnswNode& n) { return n.vector.size() == s.dimensions; });
}

}  // namespace

std::unique_ptr<VectorIndexMap::Staged> VectorIndexMap::stage_compact(std::string_view payload,
                                                                      VectorSnapshotRecord& record) {
    // Any decoding failure becomes a null result without a reason, and `record` is then left
    // untouched.
    auto rec = decode_vector_snapshot_binary(payload);
    if (!rec) return nullptr;
    auto staged = std::make_unique<StagedSnapshot>();
    // The snapshot is moved out before the rest of the record. The caller's `record` keeps the
    // table name and fingerprint needed for its checks, while the nodes live only in the staged
    // object.
    staged->snapshot = std::move(rec->snapshot);
    record = std::move(*rec);
    return staged;
}

bool VectorIndexMap::restore_staged(std::string key, std::unique_ptr<Staged> staged) {
    // A null pointer and a staged object of another type both give null here and are refused. The
    // && chain checks the dimensions before the snapshot is moved, so restore never receives an
    // inconsistent one.
    auto* s = dynamic_cast<StagedSnapshot*>(staged.get());
    return s != nullptr && snapshot_consistent(s->snapshot) && restore(std::move(key), std::move(s->snapshot));
}

std::vector<std::string> VectorIndexMap::keys() const {
    std::vector<std::string> out;
    for (auto& [key, snap] : snapshots()) out.push_back(key);
    return out;
}

// Calls snapshots() and searches the result for an exact name. As keys() calls it too, a save that
// uses these versions calls it once for the list and once more per changed key.
std::optional<HnswSnapshot> VectorIndexMap::snapshot(std::string_view key) const {
    for (auto& [name, snap] : snapshots()) {
        if (name == key) return std::move(snap);
    }
    return std::nullopt;
}

// There are three outcomes: an empty optional when the key has no snapshot, an error when the
// fingerprint fails, and otherwise the encoded bytes.
std::optional<DbResult<CompactRecordBytes>> VectorIndexMap::compact_record(
    const std::string& key, const std::function<DbResult<uint32_t>()>& fingerprint) const {
    auto snap = snapshot(key);
    if (!snap) return std::nullopt;
    // Taken only once a snapshot was found, so a key without one does not cost a walk over its
    // table.
    auto fp = fingerprint();
    if (!fp) return std::unexpected(fp.error());
    return encode_vector_snapshot_binary({key, std::move(*snap), *fp});
}

namespace {

// The column whose vectors a table's index holds: its first vector column.
std::optional<size_t> indexed_vector_column(const TableDef& t) {
    for (size_t i = 0; i < t.columns.size(); ++i)
        if (t.columns[i].data_type.kind == DataType::Kind::Vector) return i;
    return std::nullopt;
}

// table_fingerprint's walk; `row` (when given) also sees each row.
DbResult<uint32_t> fingerprint_walk(const Catalog& catalog, CatalogStorage& store, std::string_view table,
                                    const std::function<void(uint64_t, std::string_view)>& row) {
    const TableDef* t = catalog.get_table(table);
    if (!t) return std::unexpected(DbError::table_not_found(std::string(table)));
    uint32_t crc = 0;
    // Streamed: a table of large vectors is never held in memory twice.
    auto walk = store.scan_all(t->root_page, [&](uint64_t key, std::string_view payload) -> DbResult<void> {
        std::array<std::byte, 8> k{};
        // Lays the key out lowest byte first by shifting, so the checksum does not depend on the
        // machine's byte order. Key 258 becomes 2, 1 and six zero bytes.
        for (int b = 0; b < 8; ++b) k[static_cast<size_t>(b)] = static_cast<std::byte>(key >> (8 * b));
        // The running value is fed back in as the start of the next step, so the result depends on
        // the keys, the payloads and their order. Changing this sequence would make stored
        // fingerprints stop matching and cause rebuilds.
        crc = crc32_dispatch(k, crc);
        crc = crc32_dispatch(as_bytes(payload), crc);
        if (row) row(key, payload);
        return {};
    });
    if (!walk) return std::unexpected(walk.error());
    return crc;
}

// The fingerprint of a staged record's table, the walk also handing the staged index each
// row's vector when the record left them to the rows. A row that does not decode, or holds
// no vector, hands none (restore_staged then refuses an index missing one).
DbResult<uint32_t> fingerprint_feeding(const Catalog& catalog, CatalogStorage& store, std::string_view table,
                                       VectorIndexMap::Staged* staged) {
    const TableDef* t = catalog.get_table(table);
    // An unknown table also takes the plain walk, which then reports it as not found. A null
    // `staged` is the normal case for records in the JSON form.
    if (!staged || !staged->awaits_row_vectors() || !t) return fingerprint_walk(catalog, store, table, {});
    const auto column = indexed_vector_column(*t);
    std::vector<std::string> names;
    for (const auto& c : t->columns) names.push_back(c.name);
    return fingerprint_walk(catalog, store, table, [&](uint64_t row_id, std::string_view payload) {
        // Without a vector column the walk still runs to the end, because the fingerprint is
        // needed either way.
        if (!column) return;
        auto values = store.decode_record(payload, names);
        // The size is tested before the element is touched, since a row may decode to fewer values
        // than the table has columns.
        if (!values || values->size() <= *column || (*values)[*column].kind() != Value::Kind::Vector) return;
        staged->take_row_vector(row_id, (*values)[*column].as_vector());
    });
}

}  // namespace

DbResult<uint32_t> table_fingerprint(const Catalog& catalog, CatalogStorage& store, std::string_view table) {
    return fingerprint_walk(catalog, store, table, {});
}

namespace {

// The id column corresponds to the storage key, for which save_vector_snapshot uses a hash of the
// index name.
std::vector<ColumnDef> snapshot_table_columns() {
    ColumnDef id;
    id.name = "id";
    id.data_type.kind = DataType::Kind::Integer;
    id.primary_key = true;
    ColumnDef name;
    name.name = "table_name";
    name.data_type.kind = DataType::Kind::Text;
    ColumnDef snap;
    snap.name = "snapshot";
    snap.data_type.kind = DataType::Kind::Blob;
    return {id, name, snap};
}

// A stored record that decoded: the compact form read straight into a staged index (its
// record without nodes), the JSON form as a snapshot.
struct StoredRecord {
    VectorSnapshotRecord record;
    std::unique_ptr<VectorIndexMap::Staged> staged;
};

// Returns nothing for an unreadable payload in either form, so the caller can pass over it and
// rebuild that index. A non-null `staged` later tells the two forms apart.
std::optional<StoredRecord> read_stored_record(std::string_view payload, VectorIndexMap& indexes) {
    StoredRecord out;
    if (is_binary_vector_snapshot(payload)) {
        out.staged = indexes.stage_compact(payload, out.record);
        if (!out.staged) return std::nullopt;
        return out;
    }
    auto rec = deserialize_vector_snapshot_record(payload);
    if (!rec) return std::nullopt;
    out.record = std::move(*rec);
    return out;
}

}  // namespace

DbResult<void> save_vector_snapshot(Catalog& catalog, CatalogStorage& store, const VectorIndexMap& indexes) {
    // Leaves before the system table is requested, so a database without vector indexes, or
    // without changes to them, is not written to.
    if (indexes.empty() || !indexes.any_changed()) return {};
    auto root = catalog.ensure_system_table(store, kVectorSnapshotsTable, snapshot_table_columns());
    if (!root) return std::unexpected(root.error());
    // The root page is also noted in the store itself, where restore_vector_snapshots looks when
    // the catalog has no entry for the snapshot table.
    if (auto r = store.set_vector_snapshot_root(*root); !r) return r;
    for (const std::string& name : indexes.keys()) {
        if (!indexes.changed(name)) continue;  // the stored snapshot is current
        // The compact form: the JSON form of a large index takes seconds to parse at open.
        auto text = indexes.compact_record(name, [&] { return table_fingerprint(catalog, store, name); });
        if (!text) continue;  // a kind of index that keeps no snapshot
        // `text` is an optional around a result: the outer level says whether there is a snapshot,
        // the inner one whether encoding it worked.
        if (!*text) return std::unexpected(text->error());
        // The key is derived from the index name alone, so a later save of the same index goes to
        // the same key. Indexes stored before a failure in this loop are not undone.
        if (auto r = store.insert(*root, stable_hash_str(name), **text); !r) return r;
    }
    return {};
}

DbResult<void> restore_vector_snapshots(const Catalog& catalog, CatalogStorage& store, VectorIndexMap& indexes) {
    // Starts from an empty map, so no index from an earlier state survives when its table is gone
    // or its record is refused.
    indexes.clear();
    uint32_t root = 0;
    if (const TableDef* t = catalog.get_table(kVectorSnapshotsTable)) root = t->root_page;
    else root = store.vector_snapshot_root();
    // Records are gathered first and installed later, which lets a failing walk discard them all
    // before any index has been taken over.
    std::vector<StoredRecord> records;
    if (root != 0) {
        auto walk = store.scan_all(root, [&](uint64_t, std::string_view payload) -> DbResult<void> {
            // An unreadable record is passed over without an error, and its table falls to the
            // rebuild loop below.
            if (auto rec = read_stored_record(payload, indexes)) records.push_back(std::move(*rec));
            return {};
        });
        // A failing walk drops every record: all tables are rebuilt from their rows.
        if (!walk) records.clear();
    }
    std::set<std::string> restored;
    for (auto& [rec, staged] : records) {
        // A record may outlast its table. Skipping it here also keeps the fingerprint walk from
        // failing with table not found.
        if (!catalog.has_table(rec.table_name)) continue;
        // This walk also hands a staged index the row vectors it waits for, so it must precede
        // restore_staged.
        auto fp = fingerprint_feeding(catalog, store, rec.table_name, staged.get());
        // Failing to read the table's own rows aborts the restore, unlike a damaged snapshot,
        // because a rebuild would need the same rows.
        if (!fp) return std::unexpected(fp.error());
        // If a row was added after the save, the recomputed checksum differs and the snapshot is
        // dropped as stale. For a staged record the nodes were moved away, so the consistency test
        // here finds nothing to object to and restore_staged applies it to the real nodes.
        if (!rec.table_fingerprint || *rec.table_fingerprint != *fp || !snapshot_consistent(rec.snapshot)) continue;
        std::string key = catalog_key(rec.table_name);
        // The key is passed as a copy because it is still needed for `restored` below.
        const bool taken = staged ? indexes.restore_staged(key, std::move(staged))
                                  : indexes.restore(key, std::move(rec.snapshot));
        // A refused index is not noted as restored, which sends its table to the rebuild loop.
        if (!taken) continue;
        restored.insert(std::move(key));
    }
    // Covers tables with no record and those whose record was stale, unreadable or refused.
    for (const TableDef& t : catalog.table_defs()) {
        std::string key = catalog_key(t.name);
        if (restored.contains(key)) continue;
        const auto column = indexed_vector_column(t);
        if (!column) continue;
        const size_t i = *column;
        const uint64_t dims = t.columns[i].data_type.dims;
        std::vector<std::string> names;
        for (const auto& c : t.columns) names.push_back(c.name);
        std::vector<std::pair<uint64_t, std::vector<float>>> vectors;
        auto walk = store.scan_all(t.root_page, [&](uint64_t row_id, std::string_view record) -> DbResult<void> {
            auto values = store.decode_record(record, names);
            // Rows whose vector is NULL, and rows that do not decode, are left out of the index
            // without an error.
            if (!values || values->size() <= i || (*values)[i].kind() != Value::Kind::Vector) return {};
            const auto& v = (*values)[i].as_vector();
            // A wrong length stops the whole restore: in a column of 3 dimensions, a stored vector
            // of 4 returns the mismatch error and the remaining tables are not processed.
            if (v.size() != dims) return std::unexpected(DbError::vector_dimension_mismatch(dims, v.size()));
            if (!finite_all(v)) return std::unexpected(DbError::constraint("Vector components must be finite"));
            vectors.emplace_back(row_id, v);
            return {};
        });
        if (!walk) return std::unexpected(walk.error());
        // Runs even when no vectors were found, so an empty table with a vector column is still
        // passed to rebuild with its dimension.
        if (auto r = indexes.rebuild(key, dims, std::move(vectors)); !r) return r;
    }
    return {};
}

}  // namespace pelmora
