/*
 * Turns index, view and trigger definitions into compact JSON text and back. Each serializer
 * writes its keys in a fixed order, and the matching deserializer runs read_record inside
 * read_whole, with a field table that says which keys exist and which may be missing. The callback
 * receives a field's position in that table and reads the value into the struct member. The table,
 * the switch on positions and the serializer's keys therefore have to change together.
 */
#include "pelmora/catalog/schema_defs.h"

#include <array>

#include "pelmora/catalog/record_json.h"

namespace pelmora {

using namespace catalog_json;
using json::FieldMode;
using json::FieldSpec;

namespace {

// Indexed by the numeric value of TriggerTiming in both directions, so the order must match the
// enumerators; a reordering would change the meaning of stored rows.
constexpr std::array<const char*, 2> kTimingNames{"Before", "After"};
// Runs parallel to the names: false marks a variant that carries no value and is written as a bare
// string.
constexpr std::array<bool, 2> kTimingData{false, false};
// Positions are the numeric values of TriggerEvent, so "Update" at position 1 reads back as the
// enumerator with value 1.
constexpr std::array<const char*, 3> kEventNames{"Insert", "Update", "Delete"};
constexpr std::array<bool, 3> kEventData{false, false, false};

// Positions here are the case numbers in deserialize_index_def, so inserting an entry shifts every
// later case. The Defaulted keys may be absent from a stored row, and the member then keeps its
// initial value: with no "columns" the list stays empty, and key_terms() falls back to the single
// column.
constexpr std::array<FieldSpec, 7> kIndexFields{{
    {"name", FieldMode::Required},
    {"table", FieldMode::Required},
    {"column", FieldMode::Required},
    {"columns", FieldMode::Defaulted},
    {"root_page", FieldMode::Required},
    {"unique", FieldMode::Required},
    {"predicate_sql", FieldMode::Defaulted},
}};

// Both keys are required, so a payload lacking "query_sql" is not accepted as a view.
constexpr std::array<FieldSpec, 2> kViewFields{{
    {"name", FieldMode::Required},
    {"query_sql", FieldMode::Required},
}};

// "when_sql" is the one key a trigger row may lack; the others have to be present.
constexpr std::array<FieldSpec, 6> kTriggerFields{{
    {"name", FieldMode::Required},
    {"table", FieldMode::Required},
    {"timing", FieldMode::Required},
    {"event", FieldMode::Required},
    {"when_sql", FieldMode::Optional},
    {"body_sql", FieldMode::Required},
}};

// Fills the callback argument of read_variant for enums whose variants carry no data; it consumes
// no input.
auto no_data = [](size_t) -> JsonResult<void> { return {}; };

}  // namespace

std::string serialize_index_def(const IndexDef& d) {
    std::string out;
    JsonWriter w(out);
    w.begin_object();
    w.key("name");
    w.string(d.name);
    w.key("table");
    w.string(d.table);
    w.key("column");
    w.string(d.column);
    w.key("columns");
    write_text_list(w, d.columns);
    w.key("root_page");
    w.u64(d.root_page);
    w.key("unique");
    w.boolean(d.unique);
    w.key("predicate_sql");
    // The key is written even without a predicate, with null as its value.
    write_opt_text(w, d.predicate_sql);
    w.end_object();
    return out;
}

std::string serialize_view_def(const ViewDef& d) {
    std::string out;
    JsonWriter w(out);
    w.begin_object();
    w.key("name");
    w.string(d.name);
    w.key("query_sql");
    w.string(d.query_sql);
    w.end_object();
    return out;
}

std::string serialize_trigger_def(const TriggerDef& d) {
    std::string out;
    JsonWriter w(out);
    w.begin_object();
    w.key("name");
    w.string(d.name);
    w.key("table");
    w.string(d.table);
    w.key("timing");
    // The enum value is used as an array index unchecked, so a new enumerator needs a name in the
    // table before it can be stored.
    w.string(kTimingNames[static_cast<size_t>(d.timing)]);
    w.key("event");
    w.string(kEventNames[static_cast<size_t>(d.event)]);
    w.key("when_sql");
    write_opt_text(w, d.when_sql);
    w.key("body_sql");
    w.string(d.body_sql);
    w.end_object();
    return out;
}

JsonResult<IndexDef> deserialize_index_def(std::string_view payload) {
    return read_whole(payload, [](JsonReader& r) -> JsonResult<IndexDef> {
        IndexDef d;
        auto ok = r.read_record({"IndexDef", kIndexFields}, [&](size_t i) -> JsonResult<void> {
            switch (i) {
                case 0: PELMORA_JSON_TRY_SET(d.name, r.read_string()); break;
                case 1: PELMORA_JSON_TRY_SET(d.table, r.read_string()); break;
                case 2: PELMORA_JSON_TRY_SET(d.column, r.read_string()); break;
                case 3: PELMORA_JSON_TRY_SET(d.columns, read_text_list(r)); break;
                case 4: {
                    // Goes through a 64-bit temporary because read_unsigned yields a wider type
                    // than root_page. The limit keeps the cast lossless: 4294967295 fits,
                    // 4294967296 does not.
                    uint64_t v = 0;
                    PELMORA_JSON_TRY_SET(v, r.read_unsigned(UINT32_MAX, "u32"));
                    d.root_page = static_cast<uint32_t>(v);
                    break;
                }
                case 5: PELMORA_JSON_TRY_SET(d.unique, r.read_bool()); break;
                // Position 6, "predicate_sql"; an eighth field would land here too unless it gets
                // its own case.
                default: PELMORA_JSON_TRY_SET(d.predicate_sql, read_opt_text(r)); break;
            }
            return {};
        });
        if (!ok) return std::unexpected(ok.error());
        return d;
    });
}

JsonResult<ViewDef> deserialize_view_def(std::string_view payload) {
    return read_whole(payload, [](JsonReader& r) -> JsonResult<ViewDef> {
        ViewDef d;
        auto ok = r.read_record({"ViewDef", kViewFields}, [&](size_t i) -> JsonResult<void> {
            // The macro expands to one statement, which is what lets the else below attach to this
            // if.
            if (i == 0) PELMORA_JSON_TRY_SET(d.name, r.read_string());
            else PELMORA_JSON_TRY_SET(d.query_sql, r.read_string());
            return {};
        });
        if (!ok) return std::unexpected(ok.error());
        return d;
    });
}

JsonResult<TriggerDef> deserialize_trigger_def(std::string_view payload) {
    return read_whole(payload, [](JsonReader& r) -> JsonResult<TriggerDef> {
        TriggerDef d;
        auto ok = r.read_record({"TriggerDef", kTriggerFields}, [&](size_t i) -> JsonResult<void> {
            switch (i) {
                case 0: PELMORA_JSON_TRY_SET(d.name, r.read_string()); break;
                case 1: PELMORA_JSON_TRY_SET(d.table, r.read_string()); break;
                case 2: {
                    // Yields the position of the matched name in kTimingNames, which the cast
                    // below turns back into the enumerator.
                    auto v = r.read_variant("TriggerTiming", kTimingNames, kTimingData, no_data);
                    if (!v) return std::unexpected(v.error());
                    d.timing = static_cast<TriggerTiming>(*v);
                    break;
                }
                case 3: {
                    auto v = r.read_variant("TriggerEvent", kEventNames, kEventData, no_data);
                    if (!v) return std::unexpected(v.error());
                    d.event = static_cast<TriggerEvent>(*v);
                    break;
                }
                // Both null and text are accepted, matching what write_opt_text produces.
                case 4: PELMORA_JSON_TRY_SET(d.when_sql, read_opt_text(r)); break;
                default: PELMORA_JSON_TRY_SET(d.body_sql, r.read_string()); break;
            }
            return {};
        });
        if (!ok) return std::unexpected(ok.error());
        return d;
    });
}

}  // namespace pelmora
