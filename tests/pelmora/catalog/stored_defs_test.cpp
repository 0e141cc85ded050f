/*
 * Pins the stored text of table, index, view and trigger definitions and of value lists, along
 * with what their readers accept or refuse. The usual path is to build a struct, serialize it,
 * compare it with a literal, then read the text back and compare again. Other tests feed
 * handwritten rows to the readers to fix the rules for absent, unknown, duplicate and out-of-range
 * fields. The last test also covers index keys, whose composite form embeds value-list text, so a
 * change to that text changes those keys too.
 */
#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "pelmora/catalog/schema_defs.h"
#include "pelmora/catalog/table_def.h"
#include "pelmora/catalog/value_json.h"

namespace pelmora {
namespace {

// The default argument yields an Integer column, as the expected text for docs_table shows. Flags
// and optional parts keep their struct defaults.
ColumnDef col(std::string name, DataType t = {}) {
    ColumnDef c;
    c.name = std::move(name);
    c.data_type = t;
    return c;
}

// Builds the table that the byte-exact literal below describes, so the two must change together.
// next_row_id is left at its default, which that literal shows as 1.
TableDef docs_table() {
    TableDef t;
    t.name = "docs";
    t.root_page = 5;
    auto id = col("id");
    id.primary_key = true;
    auto pid = col("project_id");
    pid.not_null = true;
    pid.references = ForeignKeyRef{"projects", std::string("id"), ForeignKeyAction::Cascade, ForeignKeyAction::NoAction};
    t.columns = {id, pid};
    return t;
}

// Folds success and failure into one string, so a single comparison can check either outcome.
std::string table_err(std::string_view text) {
    auto r = deserialize_table_def(text);
    return r ? "ok" : r.error().message();
}

TEST(TableDefJson, ExampleIsByteExactAndRoundTrips) {
    // Key order is part of the format. Unset options are still written, as null, and empty lists
    // as [].
    const std::string expected =
        R"({"name":"docs","root_page":5,"columns":[{"name":"id","data_type":"Integer","primary_key":true,"not_null":false,"unique":false,"default_value":null,"check_expr":null,"references":null,"generated_expr":null},{"name":"project_id","data_type":"Integer","primary_key":false,"not_null":true,"unique":false,"default_value":null,"check_expr":null,"references":{"table":"projects","column":"id","on_delete":"Cascade","on_update":"NoAction"},"generated_expr":null}],"next_row_id":1,"system_versioning":false,"foreign_keys":[],"check_constraints":[],"unique_constraints":[],"primary_key_columns":[],"fts_config":null})";
    EXPECT_EQ(serialize_table_def(docs_table()), expected);
    auto back = deserialize_table_def(expected);
    ASSERT_TRUE(back) << back.error().message();
    EXPECT_EQ(serialize_table_def(*back), expected);
}

TEST(TableDefJson, EveryVariantRoundTrips) {
    TableDef t;
    // Covers a quote, a backslash, a control character and multi-byte UTF-8, which need different
    // treatment in a JSON string.
    t.name = "we\"ird\\ \x01 Ünïcødé";
    t.root_page = UINT32_MAX;
    // This value has no exact double representation, so the reader must keep integers as integers
    // for it to survive.
    t.next_row_id = UINT64_MAX;
    t.system_versioning = true;
    const DataType types[] = {{DataType::Kind::Integer}, {DataType::Kind::Real}, {DataType::Kind::Text},
                              {DataType::Kind::Blob}, DataType::vector(384)};
    std::vector<DefaultValue> defaults(6);
    // The cast ties this loop to the enum's order. Indexes 1 to 4 receive the payload their kind
    // needs just below; 0 and 5 are kinds without a payload.
    for (size_t i = 0; i < 6; ++i) defaults[i].kind = static_cast<DefaultValue::Kind>(i);
    defaults[1].integer = INT64_MIN;
    // A real default is stored as its bit pattern in an integer, so no decimal rounding can creep
    // in.
    defaults[2].real_bits = 4609434218613702656ull;
    defaults[3].text = "x\ny";
    defaults[4].blob = {0, 255};
    for (size_t i = 0; i < 6; ++i) {
        // Six columns share five types, so i = 5 wraps round to types[0] and the last default is
        // paired with Integer again.
        auto c = col("c" + std::to_string(i), types[i % 5]);
        c.default_value = defaults[i];
        c.check_expr = "c > 0";
        c.generated_expr = i == 2 ? std::optional<std::string>("a + b") : std::nullopt;
        c.unique = i % 2 == 1;
        t.columns.push_back(c);
    }
    t.foreign_keys.push_back({std::string("fk"), {"a", "b"}, "other", {"x", "y"}, ForeignKeyAction::SetNull,
                              ForeignKeyAction::Restrict});
    // An unnamed check constraint has to survive with its name still unset.
    t.check_constraints.push_back({std::nullopt, "a < b"});
    t.unique_constraints = {{"a", "b"}, {"c0"}};
    t.primary_key_columns = {"a"};
    t.fts_config = FtsTableConfig{{"body"}, "porter"};
    const std::string text = serialize_table_def(t);
    // Variants with a payload are written as an object with one key, and those without as a bare
    // string.
    EXPECT_NE(text.find(R"({"RealBits":4609434218613702656})"), std::string::npos);
    EXPECT_NE(text.find(R"("default_value":"Null")"), std::string::npos);
    EXPECT_NE(text.find(R"({"Vector":384})"), std::string::npos);
    EXPECT_NE(text.find(R"({"Blob":[0,255]})"), std::string::npos);
    EXPECT_NE(text.find(R"("default_value":"CurrentTimestamp")"), std::string::npos);
    auto back = deserialize_table_def(text);
    ASSERT_TRUE(back) << back.error().message();
    // Comparing the two texts covers the fields the serializer writes without needing equality on
    // TableDef.
    EXPECT_EQ(serialize_table_def(*back), text);
    EXPECT_EQ(back->name, t.name);
    EXPECT_EQ(back->next_row_id, UINT64_MAX);
}

TEST(TableDefJson, MissingKeysDefaultsAndRefusals) {
    // Only the required keys are present, so the checks below show what the omitted ones become.
    // The row also spells a payload-free type as an object with a null value, which must read the
    // same as the bare string.
    auto min = deserialize_table_def(
        R"({"name":"t","root_page":2,"columns":[{"name":"a","data_type":{"Integer":null},"primary_key":false,"not_null":false}],"next_row_id":9})");
    ASSERT_TRUE(min) << min.error().message();
    EXPECT_FALSE(min->system_versioning);
    EXPECT_TRUE(min->foreign_keys.empty());
    EXPECT_FALSE(min->fts_config);
    EXPECT_FALSE(min->columns[0].unique);
    EXPECT_FALSE(min->columns[0].default_value);
    EXPECT_EQ(min->columns[0].data_type.kind, DataType::Kind::Integer);

    // A missing field is reported at the closing brace, which is character 39 of this text.
    EXPECT_EQ(table_err(R"({"name":"t","root_page":2,"columns":[]})"),
              "missing field `next_row_id` at line 1 column 39");
    // Both name and root_page are absent here; the error names the one that comes first in the
    // struct.
    EXPECT_EQ(table_err(R"({"columns":[],"next_row_id":1})").substr(0, 20), "missing field `name`");
    EXPECT_EQ(table_err(R"({"name":"t","name":"t","root_page":2,"columns":[],"next_row_id":1})").substr(0, 22),
              "duplicate field `name`");
    // root_page must be an unsigned 32-bit integer literal. 4294967296 is one above the maximum,
    // and 7.0 is refused although its value is whole.
    for (const char* rp : {"7.0", "-1", "4294967296", "null", "\"7\""}) {
        EXPECT_NE(table_err(std::string(R"({"name":"t","root_page":)") + rp + R"(,"columns":[],"next_row_id":1})"),
                  "ok")
            << rp;
    }
    // Vector carries a dimension, so the bare string form is refused. Cutting the message keeps
    // the test independent of its tail.
    EXPECT_EQ(table_err(R"({"name":"t","root_page":2,"columns":[{"name":"a","data_type":"Vector","primary_key":false,"not_null":false}],"next_row_id":1})")
                  .substr(0, 30),
              "invalid type: unit variant, ex");
    // An unknown key is skipped whatever its nesting, and whitespace after the object is allowed.
    // The next check shows that other trailing text is not.
    EXPECT_EQ(table_err(R"({"comment":{"a":[[[[{"b":null}]]]]},"name":"t","root_page":2,"columns":[],"next_row_id":1}  )"
                        "\n"),
              "ok");
    EXPECT_EQ(table_err(R"({"name":"t","root_page":2,"columns":[],"next_row_id":1};)").substr(0, 19),
              "trailing characters");
    // An fts_config may omit its tokenizer without making the table unreadable.
    auto fts = deserialize_table_def(
        R"({"name":"t","root_page":2,"columns":[],"next_row_id":1,"fts_config":{"columns":["b"]}})");
    ASSERT_TRUE(fts);
    EXPECT_EQ(fts->fts_config->tokenizer, "");
    // The array form takes fields by position. It may stop after next_row_id because the remaining
    // fields have defaults, but three elements fall short of that required fourth one. The message
    // still quotes the full count of 10.
    auto arr = deserialize_table_def(R"(["t",2,[],1])");
    ASSERT_TRUE(arr) << arr.error().message();
    EXPECT_EQ(table_err(R"(["t",2,[]])"),
              "invalid length 3, expected struct TableDef with 10 elements at line 1 column 10");

    // Default vs explicit NULL default stay apart.
    auto c = deserialize_table_def(
        R"({"name":"t","root_page":2,"columns":[{"name":"a","data_type":"Text","primary_key":false,"not_null":false,"default_value":"Null"}],"next_row_id":1})");
    ASSERT_TRUE(c);
    ASSERT_TRUE(c->columns[0].default_value);
    EXPECT_EQ(c->columns[0].default_value->kind, DefaultValue::Kind::Null);
}

TEST(SchemaDefsJson, ExamplesAreByteExact) {
    // In this index and the next, column repeats the first entry of columns, and both are written.
    IndexDef unique_idx{"users_email", "users", "email", {"email"}, 12, true, std::nullopt};
    EXPECT_EQ(serialize_index_def(unique_idx),
              R"({"name":"users_email","table":"users","column":"email","columns":["email"],"root_page":12,"unique":true,"predicate_sql":null})");
    IndexDef partial{"orders_open", "orders", "customer_id", {"customer_id", "created_at"}, 15, false,
                     std::string("status = 'open'")};
    const std::string partial_text =
        R"({"name":"orders_open","table":"orders","column":"customer_id","columns":["customer_id","created_at"],"root_page":15,"unique":false,"predicate_sql":"status = 'open'"})";
    EXPECT_EQ(serialize_index_def(partial), partial_text);
    EXPECT_EQ(*deserialize_index_def(partial_text), partial);
    ViewDef view{"active_users", "SELECT id FROM users WHERE active = 1"};
    EXPECT_EQ(serialize_view_def(view), R"({"name":"active_users","query_sql":"SELECT id FROM users WHERE active = 1"})");
    TriggerDef trig{"users_audit", "users", TriggerTiming::After, TriggerEvent::Update, std::nullopt,
                    "INSERT INTO audit (user_id) VALUES (NEW.id)"};
    // The json delimiter is needed because the SQL ends in a parenthesis followed by a quote,
    // which would close a plain raw string early.
    const std::string trig_text =
        R"json({"name":"users_audit","table":"users","timing":"After","event":"Update","when_sql":null,"body_sql":"INSERT INTO audit (user_id) VALUES (NEW.id)"})json";
    EXPECT_EQ(serialize_trigger_def(trig), trig_text);
    EXPECT_EQ(*deserialize_trigger_def(trig_text), trig);
}

TEST(SchemaDefsJson, ReaderRules) {
    // Enum values follow the same rule as column types: a bare string or an object with a null
    // payload. Case matters, and a payload of 0 is refused. The absent when_sql reads as unset.
    auto t = deserialize_trigger_def(R"({"name":"t","table":"x","timing":{"After":null},"event":"Insert","body_sql":"b"})");
    ASSERT_TRUE(t) << t.error().message();
    EXPECT_EQ(t->timing, TriggerTiming::After);
    EXPECT_FALSE(t->when_sql);
    EXPECT_FALSE(deserialize_trigger_def(R"({"name":"t","table":"x","timing":"after","event":"Insert","body_sql":"b"})"));
    EXPECT_FALSE(deserialize_trigger_def(R"({"name":"t","table":"x","timing":{"After":0},"event":"Insert","body_sql":"b"})"));

    auto i = deserialize_index_def(R"({"name":"i","table":"x","column":"a","root_page":3,"unique":false,"comment":"x"})");
    ASSERT_TRUE(i);
    EXPECT_TRUE(i->columns.empty());
    // Without a columns list, key_terms falls back to the single column field, so such rows still
    // describe a usable key.
    EXPECT_EQ(i->key_terms(), std::vector<std::string>{"a"});
    // Unknown keys are tolerated on reading but not kept, so rewriting a row drops them.
    EXPECT_EQ(serialize_index_def(*i).find("comment"), std::string::npos);
    for (const char* bad : {"7.0", "-1", "4294967296"}) {
        EXPECT_FALSE(deserialize_index_def(std::string(R"({"name":"i","table":"x","column":"a","root_page":)") + bad +
                                           R"(,"unique":false})"));
    }
    // Booleans must be true or false; the number 1 is not converted.
    EXPECT_FALSE(deserialize_index_def(R"({"name":"i","table":"x","column":"a","root_page":3,"unique":1})"));
    auto v = deserialize_view_def(R"(["v","SELECT 1"])");
    ASSERT_TRUE(v);
    EXPECT_EQ(v->name, "v");
    EXPECT_FALSE(deserialize_view_def(R"({"name":"v","name":"v","query_sql":"q"})"));

    // Row kinds never cross: no index, view or trigger row reads as a table, and so on.
    const std::string idx_row = serialize_index_def({"i", "t", "a", {"a"}, 3, false, std::nullopt});
    const std::string view_row = serialize_view_def({"v", "SELECT 1"});
    const std::string trig_row = serialize_trigger_def({"g", "t", TriggerTiming::Before, TriggerEvent::Delete, {}, "b"});
    // Unknown keys are ignored, so only required fields and their types keep the kinds apart.
    // These rows lack next_row_id, for example, and a view row lacks the table field an index
    // needs. Giving such a field a default could let one kind read as another.
    for (const auto& row : {idx_row, view_row, trig_row}) EXPECT_FALSE(deserialize_table_def(row));
    EXPECT_FALSE(deserialize_trigger_def(idx_row));
    EXPECT_FALSE(deserialize_trigger_def(view_row));
    EXPECT_FALSE(deserialize_index_def(view_row));
    EXPECT_FALSE(deserialize_index_def(serialize_table_def(docs_table())));
}

TEST(ValueJson, ValueListAndCompositeKeys) {
    std::vector<Value> vals{Value::null(), Value::integer(-7), Value::real(2.0), Value::text("a\"b"),
                            Value::blob({0, 255}), Value::vector({0.5f, -1.0f})};
    std::string text;
    serialize_value_list(vals, text);
    // Reals with whole values keep their .0, and a null is a bare string like other variants
    // without a payload.
    const std::string expected =
        R"(["Null",{"Integer":-7},{"Real":2.0},{"Text":"a\"b"},{"Blob":[0,255]},{"Vector":[0.5,-1.0]}])";
    EXPECT_EQ(text, expected);
    auto back = deserialize_value_list(expected);
    ASSERT_TRUE(back);
    ASSERT_EQ(back->size(), vals.size());
    // Values are compared with eq one by one, and the index is printed to show which kind failed.
    for (size_t i = 0; i < vals.size(); ++i) EXPECT_TRUE((*back)[i].eq(vals[i])) << i;

    // An integer literal is accepted for a Real and converted, although the writer itself would
    // produce 1.0.
    auto one = deserialize_value_list(R"([{"Real":1}])");
    ASSERT_TRUE(one);
    EXPECT_TRUE((*one)[0].eq(Value::real(1.0)));
    EXPECT_FALSE(deserialize_value_list(R"(["Integer"])"));
    // Each object must name exactly one variant.
    EXPECT_FALSE(deserialize_value_list(R"([{"Integer":1,"Text":"a"}])"));
    EXPECT_FALSE(deserialize_value_list(R"([{"Real":null}])"));

    std::vector<std::string> names{"a", "B", "c"};
    std::vector<Value> row{Value::integer(1), Value::text("x"), Value::null()};
    IndexKeyRow r{names, row};
    // Column names match without regard to case, so b finds B. Several terms are joined into one
    // text value: a fixed prefix followed by the value list.
    auto k = build_index_key(r, {"a", "b"});
    ASSERT_TRUE(k);
    EXPECT_EQ(k->value.as_text(), R"(__comp:[{"Integer":1},{"Text":"x"}])");
    EXPECT_TRUE(k->all_non_null);
    // A term that matches no column, with no evaluator given, yields no key at all.
    EXPECT_FALSE(build_index_key(r, {"c", "zz"}));
    // A null inside a composite key is kept and reported through all_non_null. The single-term
    // case below differs: a lone null yields no key.
    auto partial = build_index_key(r, {"c", "a"});
    ASSERT_TRUE(partial);
    EXPECT_EQ(partial->value.as_text(), R"(__comp:["Null",{"Integer":1}])");
    EXPECT_FALSE(partial->all_non_null);
    EXPECT_FALSE(build_index_key(r, {"c"}));
    // A single term gives the column's own value, without prefix or text conversion.
    EXPECT_TRUE(build_index_key(r, {"A"})->value.eq(Value::integer(1)));
    // The callback supplies the value of a term that is not a column name. It ignores its
    // arguments and returns the constant 2, so only the hand-off is tested, not expression
    // parsing.
    auto evaluated = build_index_key(r, {"a + 1"}, [](std::string_view, const IndexKeyRow&) {
        return std::optional<Value>(Value::integer(2));
    });
    ASSERT_TRUE(evaluated);
    EXPECT_TRUE(evaluated->value.eq(Value::integer(2)));

    // Value lists write non-finite reals with a null payload, whereas the graph row writers refuse
    // them.
    std::vector<Value> nans{Value::real(std::nan("")), Value::real(-std::numeric_limits<double>::infinity())};
    std::string nan_text;
    serialize_value_list(nans, nan_text);
    EXPECT_EQ(nan_text, R"([{"Real":null},{"Real":null}])");
}

}  // namespace
}  // namespace pelmora
