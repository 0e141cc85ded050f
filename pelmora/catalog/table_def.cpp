/*
 * Converts a table definition, with its columns, defaults, foreign keys, checks and full-text
 * settings, to JSON text and back. Small write and read pairs handle the nested values, and
 * serialize_table_def and deserialize_table_def combine them into one record. Enums are stored by
 * name through arrays indexed by enum value. Records are read through field tables whose positions
 * arrive as the callback's index, so a table, its switch and its writer must stay in step. An
 * error at any depth ends the whole read.
 */
#include "pelmora/catalog/table_def.h"

#include <array>

#include "pelmora/catalog/record_json.h"

namespace pelmora {

using namespace catalog_json;
using json::FieldMode;
using json::FieldSpec;

namespace {

// Position equals the numeric value of DataType::Kind, both for writing and for the cast after
// reading, so entries must follow the enumerator order.
constexpr std::array<const char*, 5> kDataTypeNames{"Integer", "Real", "Text", "Blob", "Vector"};
// Only "Vector" carries a value, its dimension count; the other four are bare strings.
constexpr std::array<bool, 5> kDataTypeData{false, false, false, false, true};
// Follows the numeric order of DefaultValue::Kind; the positions are also the case numbers in
// read_default.
constexpr std::array<const char*, 6> kDefaultNames{"Null", "Integer", "RealBits", "Text", "Blob", "CurrentTimestamp"};
// Must agree with write_default: the first and last kinds are written as bare strings, the four
// between as one-key objects.
constexpr std::array<bool, 6> kDefaultData{false, true, true, true, true, false};
// Follows the numeric order of ForeignKeyAction, since read_action and write_action convert by
// position.
constexpr std::array<const char*, 4> kActionNames{"NoAction", "Restrict", "Cascade", "SetNull"};
constexpr std::array<bool, 4> kActionData{false, false, false, false};

// A type without data becomes a string such as "Text", while a vector with dims 3 becomes
// {"Vector":3}.
void write_data_type(JsonWriter& w, const DataType& t) {
    if (t.kind == DataType::Kind::Vector) {
        w.begin_object();
        w.key("Vector");
        w.u64(t.dims);
        w.end_object();
    } else {
        w.string(kDataTypeNames[static_cast<size_t>(t.kind)]);
    }
}

JsonResult<DataType> read_data_type(JsonReader& r) {
    DataType t;
    // For {"Vector":3} the callback stores 3 in dims and the returned position is 4, which becomes
    // the kind. For "Text" the position is 2 and dims keeps its initial value.
    auto idx = r.read_variant("DataType", kDataTypeNames, kDataTypeData, [&](size_t) -> JsonResult<void> {
        PELMORA_JSON_TRY_SET(t.dims, r.read_unsigned(UINT64_MAX, "u64"));
        return {};
    });
    if (!idx) return std::unexpected(idx.error());
    t.kind = static_cast<DataType::Kind>(*idx);
    return t;
}

void write_default(JsonWriter& w, const DefaultValue& d) {
    using K = DefaultValue::Kind;
    // The two kinds without data return here, so the code below may assume there is a value to
    // write.
    switch (d.kind) {
        case K::Null: w.string("Null"); return;
        case K::CurrentTimestamp: w.string("CurrentTimestamp"); return;
        default: break;
    }
    // The other kinds become an object with one key, the kind's name: an integer default of 5 is
    // written as {"Integer":5}.
    w.begin_object();
    w.key(kDefaultNames[static_cast<size_t>(d.kind)]);
    if (d.kind == K::Integer) w.i64(d.integer);
    else if (d.kind == K::RealBits) w.u64(d.real_bits);
    else if (d.kind == K::Text) w.string(d.text);
    else write_bytes(w, d.blob);
    w.end_object();
}

JsonResult<DefaultValue> read_default(JsonReader& r) {
    DefaultValue d;
    // Cases 1 to 4 are the positions flagged in kDefaultData, with Blob as the default branch.
    // Each fills only the member for its kind; the rest keep their initial values.
    auto idx = r.read_variant("DefaultValue", kDefaultNames, kDefaultData, [&](size_t i) -> JsonResult<void> {
        switch (i) {
            case 1: PELMORA_JSON_TRY_SET(d.integer, r.read_i64()); break;
            case 2: PELMORA_JSON_TRY_SET(d.real_bits, r.read_unsigned(UINT64_MAX, "u64")); break;
            case 3: PELMORA_JSON_TRY_SET(d.text, r.read_string()); break;
            default: PELMORA_JSON_TRY_SET(d.blob, read_bytes(r)); break;
        }
        return {};
    });
    if (!idx) return std::unexpected(idx.error());
    // The kind is set only after the variant was read in full, from its position in kDefaultNames.
    d.kind = static_cast<DefaultValue::Kind>(*idx);
    return d;
}

// Accepts just the four names in kActionNames; the matched position is cast straight to the enum.
JsonResult<ForeignKeyAction> read_action(JsonReader& r) {
    auto idx = r.read_variant("ForeignKeyAction", kActionNames, kActionData,
                              [](size_t) -> JsonResult<void> { return {}; });
    if (!idx) return std::unexpected(idx.error());
    return static_cast<ForeignKeyAction>(*idx);
}

// Indexes the name array unchecked, so a new action needs its name added there first.
void write_action(JsonWriter& w, ForeignKeyAction a) { w.string(kActionNames[static_cast<size_t>(a)]); }

// Only "table" is required. When an action key is missing, its callback case does not run and the
// member keeps the default from ForeignKeyRef.
constexpr std::array<FieldSpec, 4> kFkRefFields{{
    {"table", FieldMode::Required},
    {"column", FieldMode::Optional},
    {"on_delete", FieldMode::Defaulted},
    {"on_update", FieldMode::Defaulted},
}};

// All four keys are written even when the column is absent, which is stored as null.
void write_fk_ref(JsonWriter& w, const ForeignKeyRef& f) {
    w.begin_object();
    w.key("table");
    w.string(f.table);
    w.key("column");
    write_opt_text(w, f.column);
    w.key("on_delete");
    write_action(w, f.on_delete);
    w.key("on_update");
    write_action(w, f.on_update);
    w.end_object();
}

JsonResult<ForeignKeyRef> read_fk_ref(JsonReader& r) {
    ForeignKeyRef f;
    auto ok = r.read_record({"ForeignKeyRef", kFkRefFields}, [&](size_t i) -> JsonResult<void> {
        switch (i) {
            case 0: PELMORA_JSON_TRY_SET(f.table, r.read_string()); break;
            // An empty optional records that the reference names no column; nothing is filled in
            // here.
            case 1: PELMORA_JSON_TRY_SET(f.column, read_opt_text(r)); break;
            case 2: PELMORA_JSON_TRY_SET(f.on_delete, read_action(r)); break;
            default: PELMORA_JSON_TRY_SET(f.on_update, read_action(r)); break;
        }
        return {};
    });
    if (!ok) return std::unexpected(ok.error());
    return f;
}

// The first four keys must be present in a stored column; the others may be missing. Positions
// match the case numbers in read_column_def.
constexpr std::array<FieldSpec, 9> kColumnFields{{
    {"name", FieldMode::Required},
    {"data_type", FieldMode::Required},
    {"primary_key", FieldMode::Required},
    {"not_null", FieldMode::Required},
    {"unique", FieldMode::Defaulted},
    {"default_value", FieldMode::Optional},
    {"check_expr", FieldMode::Optional},
    {"references", FieldMode::Optional},
    {"generated_expr", FieldMode::Optional},
}};

// The matching writer is the foreign key loop in serialize_table_def, so a key added here has to
// be added there as well.
constexpr std::array<FieldSpec, 6> kTableFkFields{{
    {"name", FieldMode::Optional},
    {"columns", FieldMode::Required},
    {"ref_table", FieldMode::Required},
    {"ref_columns", FieldMode::Defaulted},
    {"on_delete", FieldMode::Defaulted},
    {"on_update", FieldMode::Defaulted},
}};

JsonResult<TableForeignKey> read_table_fk(JsonReader& r) {
    TableForeignKey f;
    auto ok = r.read_record({"TableForeignKey", kTableFkFields}, [&](size_t i) -> JsonResult<void> {
        switch (i) {
            case 0: PELMORA_JSON_TRY_SET(f.name, read_opt_text(r)); break;
            case 1: PELMORA_JSON_TRY_SET(f.columns, read_text_list(r)); break;
            case 2: PELMORA_JSON_TRY_SET(f.ref_table, r.read_string()); break;
            // An absent "ref_columns" key and an empty array both leave this list empty.
            case 3: PELMORA_JSON_TRY_SET(f.ref_columns, read_text_list(r)); break;
            case 4: PELMORA_JSON_TRY_SET(f.on_delete, read_action(r)); break;
            default: PELMORA_JSON_TRY_SET(f.on_update, read_action(r)); break;
        }
        return {};
    });
    if (!ok) return std::unexpected(ok.error());
    return f;
}

// The matching writer is the check constraint loop in serialize_table_def.
constexpr std::array<FieldSpec, 2> kCheckFields{{
    {"name", FieldMode::Optional},
    {"expr_sql", FieldMode::Required},
}};

JsonResult<CheckConstraint> read_check(JsonReader& r) {
    CheckConstraint c;
    auto ok = r.read_record({"CheckConstraint", kCheckFields}, [&](size_t i) -> JsonResult<void> {
        // The name may be null for an unnamed constraint, whereas the expression has to be a
        // string.
        if (i == 0) PELMORA_JSON_TRY_SET(c.name, read_opt_text(r));
        else PELMORA_JSON_TRY_SET(c.expr_sql, r.read_string());
        return {};
    });
    if (!ok) return std::unexpected(ok.error());
    return c;
}

// Written inline by serialize_table_def, under "fts_config".
constexpr std::array<FieldSpec, 2> kFtsFields{{
    {"columns", FieldMode::Required},
    {"tokenizer", FieldMode::Defaulted},
}};

JsonResult<FtsTableConfig> read_fts(JsonReader& r) {
    FtsTableConfig c;
    c.tokenizer.clear();  // an absent tokenizer reads as the empty text
    auto ok = r.read_record({"FtsTableConfig", kFtsFields}, [&](size_t i) -> JsonResult<void> {
        if (i == 0) PELMORA_JSON_TRY_SET(c.columns, read_text_list(r));
        else PELMORA_JSON_TRY_SET(c.tokenizer, r.read_string());
        return {};
    });
    if (!ok) return std::unexpected(ok.error());
    return c;
}

// Reads a JSON array by calling `one` for each element and collecting the results in order. T has
// to be named by the caller, since it cannot be deduced from the arguments. An empty array gives
// an empty vector.
template <typename T, typename F>
JsonResult<std::vector<T>> read_list(JsonReader& r, F&& one) {
    std::vector<T> out;
    auto res = r.read_seq([&]() -> JsonResult<void> {
        auto v = one(r);
        // One bad element fails the whole list, so a caller does not receive a shortened one.
        if (!v) return std::unexpected(v.error());
        out.push_back(std::move(*v));
        return {};
    });
    if (!res) return std::unexpected(res.error());
    return out;
}

// The first four keys are required and the six after them may be missing, in which case the member
// keeps its initializer from TableDef. Positions match the cases in deserialize_table_def, so
// append new keys at the end and make them Defaulted if rows without them must stay readable.
constexpr std::array<FieldSpec, 10> kTableFields{{
    {"name", FieldMode::Required},
    {"root_page", FieldMode::Required},
    {"columns", FieldMode::Required},
    {"next_row_id", FieldMode::Required},
    {"system_versioning", FieldMode::Defaulted},
    {"foreign_keys", FieldMode::Defaulted},
    {"check_constraints", FieldMode::Defaulted},
    {"unique_constraints", FieldMode::Defaulted},
    {"primary_key_columns", FieldMode::Defaulted},
    {"fts_config", FieldMode::Defaulted},
}};

}  // namespace

// Writes all nine keys of kColumnFields in that order, using null for absent optional parts, and
// nests types, defaults and references through their own writers. Other stored records use it too,
// so a change here alters their text as well.
void write_column_def(JsonWriter& w, const ColumnDef& c) {
    w.begin_object();
    w.key("name");
    w.string(c.name);
    w.key("data_type");
    write_data_type(w, c.data_type);
    w.key("primary_key");
    w.boolean(c.primary_key);
    w.key("not_null");
    w.boolean(c.not_null);
    w.key("unique");
    w.boolean(c.unique);
    w.key("default_value");
    // Null here means the column has no default at all; a default that is NULL is written as the
    // string "Null", so the two stay distinct.
    if (c.default_value) write_default(w, *c.default_value);
    else w.null();
    w.key("check_expr");
    write_opt_text(w, c.check_expr);
    w.key("references");
    if (c.references) write_fk_ref(w, *c.references);
    else w.null();
    w.key("generated_expr");
    write_opt_text(w, c.generated_expr);
    w.end_object();
}

JsonResult<ColumnDef> read_column_def(JsonReader& r) {
    ColumnDef c;
    auto ok = r.read_record({"ColumnDef", kColumnFields}, [&](size_t i) -> JsonResult<void> {
        switch (i) {
            case 0: PELMORA_JSON_TRY_SET(c.name, r.read_string()); break;
            case 1: PELMORA_JSON_TRY_SET(c.data_type, read_data_type(r)); break;
            case 2: PELMORA_JSON_TRY_SET(c.primary_key, r.read_bool()); break;
            case 3: PELMORA_JSON_TRY_SET(c.not_null, r.read_bool()); break;
            case 4: PELMORA_JSON_TRY_SET(c.unique, r.read_bool()); break;
            case 5:
                // take_null tells "no default" apart from the string "Null", which read_default
                // turns into a default of kind Null.
                if (r.take_null()) c.default_value.reset();
                else PELMORA_JSON_TRY_SET(c.default_value, read_default(r));
                break;
            case 6: PELMORA_JSON_TRY_SET(c.check_expr, read_opt_text(r)); break;
            case 7:
                // A null reference leaves the column without a foreign key; otherwise the nested
                // record must parse in full or the column is refused.
                if (r.take_null()) c.references.reset();
                else PELMORA_JSON_TRY_SET(c.references, read_fk_ref(r));
                break;
            default: PELMORA_JSON_TRY_SET(c.generated_expr, read_opt_text(r)); break;
        }
        return {};
    });
    if (!ok) return std::unexpected(ok.error());
    return c;
}

JsonResult<std::vector<ColumnDef>> read_column_defs(JsonReader& r) {
    // Each element goes through read_column_def, so a lone column and a column in a list follow
    // the same rules.
    return read_list<ColumnDef>(r, [](JsonReader& rr) { return read_column_def(rr); });
}

std::string serialize_table_def(const TableDef& t) {
    std::string out;
    JsonWriter w(out);
    w.begin_object();
    w.key("name");
    w.string(t.name);
    w.key("root_page");
    w.u64(t.root_page);
    w.key("columns");
    w.begin_array();
    // Columns are written in vector order, and reading restores that order.
    for (const auto& c : t.columns) write_column_def(w, c);
    w.end_array();
    w.key("next_row_id");
    w.u64(t.next_row_id);
    w.key("system_versioning");
    w.boolean(t.system_versioning);
    w.key("foreign_keys");
    w.begin_array();
    // Each element has to carry the keys of kTableFkFields, because read_table_fk parses it back.
    for (const auto& f : t.foreign_keys) {
        w.begin_object();
        w.key("name");
        write_opt_text(w, f.name);
        w.key("columns");
        write_text_list(w, f.columns);
        w.key("ref_table");
        w.string(f.ref_table);
        w.key("ref_columns");
        write_text_list(w, f.ref_columns);
        w.key("on_delete");
        write_action(w, f.on_delete);
        w.key("on_update");
        write_action(w, f.on_update);
        w.end_object();
    }
    w.end_array();
    w.key("check_constraints");
    w.begin_array();
    // Mirrors kCheckFields; an unnamed constraint still gets its "name" key, holding null.
    for (const auto& c : t.check_constraints) {
        w.begin_object();
        w.key("name");
        write_opt_text(w, c.name);
        w.key("expr_sql");
        w.string(c.expr_sql);
        w.end_object();
    }
    w.end_array();
    w.key("unique_constraints");
    w.begin_array();
    // One inner array per constraint, so UNIQUE(a, b) and UNIQUE(c) become [["a","b"],["c"]].
    for (const auto& u : t.unique_constraints) write_text_list(w, u);
    w.end_array();
    w.key("primary_key_columns");
    write_text_list(w, t.primary_key_columns);
    w.key("fts_config");
    // Null stands for a table without this configuration, which differs from a configuration with
    // an empty column list.
    if (t.fts_config) {
        w.begin_object();
        w.key("columns");
        write_text_list(w, t.fts_config->columns);
        w.key("tokenizer");
        w.string(t.fts_config->tokenizer);
        w.end_object();
    } else {
        w.null();
    }
    w.end_object();
    return out;
}

// The definition is returned only if the whole payload parses; a failure in a nested record gives
// an error instead of a partly filled TableDef.
JsonResult<TableDef> deserialize_table_def(std::string_view payload) {
    return read_whole(payload, [](JsonReader& r) -> JsonResult<TableDef> {
        TableDef t;
        auto ok = r.read_record({"TableDef", kTableFields}, [&](size_t i) -> JsonResult<void> {
            switch (i) {
                case 0: PELMORA_JSON_TRY_SET(t.name, r.read_string()); break;
                case 1: {
                    uint64_t v = 0;
                    // The bound guarantees that the narrowing cast to 32 bits below loses nothing.
                    PELMORA_JSON_TRY_SET(v, r.read_unsigned(UINT32_MAX, "u32"));
                    t.root_page = static_cast<uint32_t>(v);
                    break;
                }
                case 2: PELMORA_JSON_TRY_SET(t.columns, read_column_defs(r)); break;
                // Takes the full unsigned 64-bit range, so no temporary or cast is needed, unlike
                // root_page.
                case 3: PELMORA_JSON_TRY_SET(t.next_row_id, r.read_unsigned(UINT64_MAX, "u64")); break;
                case 4: PELMORA_JSON_TRY_SET(t.system_versioning, r.read_bool()); break;
                // The comma is inside the call's parentheses, so the macro still sees a single
                // argument.
                case 5: PELMORA_JSON_TRY_SET(t.foreign_keys, read_list<TableForeignKey>(r, read_table_fk)); break;
                case 6: PELMORA_JSON_TRY_SET(t.check_constraints, read_list<CheckConstraint>(r, read_check)); break;
                case 7:
                    // read_text_list serves as the element reader, so each inner array becomes one
                    // constraint's column list.
                    PELMORA_JSON_TRY_SET(t.unique_constraints,
                                         read_list<std::vector<std::string>>(r, read_text_list));
                    break;
                case 8: PELMORA_JSON_TRY_SET(t.primary_key_columns, read_text_list(r)); break;
                default:
                    // Position 9. Null and a missing key both leave the table without a full-text
                    // configuration.
                    if (r.take_null()) t.fts_config.reset();
                    else PELMORA_JSON_TRY_SET(t.fts_config, read_fts(r));
                    break;
            }
            return {};
        });
        if (!ok) return std::unexpected(ok.error());
        return t;
    });
}

}  // namespace pelmora
