/*
 * Checks how a Row finds its values: by column name, by typed access, and by references that go on
 * from a column into the JSON text it holds. The JSON reader under those references is also tested
 * directly for malformed and extreme input. Rows can share one list of column names, so adding a
 * column must not change the other holders.
 */
#include <gtest/gtest.h>

#include "pelmora/state/row.h"

namespace pelmora {
namespace {

TEST(RowTest, NameMatchingAndLookups) {
    Row r({"id", "name"}, {Value::integer(1), Value::text("ann")});
    ASSERT_NE(r.value_by_name("NAME"), nullptr);
    EXPECT_EQ(r.value_by_name("users.name")->as_text(), "ann");
    EXPECT_EQ(r.value_by_name("x.y.name")->as_text(), "ann");
    Row q({"a.id"}, {Value::integer(5)});
    // A qualifier is ignored when only one side has one. When both do, they must agree, so b.id
    // does not find a.id.
    EXPECT_EQ(q.value_by_name("b.id"), nullptr);
    EXPECT_NE(q.value_by_name("id"), nullptr);
    EXPECT_TRUE(column_names_match("users.id", "ID"));
    EXPECT_TRUE(column_names_match("id", "u.id"));
    EXPECT_FALSE(column_names_match("users.id", "u.id"));
    // A name whose position holds no value counts as missing.
    Row short_row({"a", "b"}, {Value::integer(1)});
    EXPECT_EQ(short_row.value_by_name("b"), nullptr);
    EXPECT_FALSE(row_value_by_reference(short_row, "b").has_value());
}

TEST(RowTest, PushColumnCopiesSharedNames) {
    Row a({"id", "score"}, {Value::integer(1), Value::integer(2)});
    // Both rows now hold the same name list.
    Row b(a.columns, {Value::integer(3), Value::integer(4)});
    // "Score" matches the existing "score", so value 2 is overwritten by 9 and no column is added.
    a.push_column("Score", Value::integer(9));
    EXPECT_EQ(a.values.size(), 2u);
    EXPECT_EQ(a.values[1].as_integer(), 9);
    a.push_column("extra", Value::text("x"));
    EXPECT_EQ(a.names().size(), 3u);
    EXPECT_EQ(b.names().size(), 2u);  // the other holder keeps the old list
    EXPECT_EQ(a.values.size(), 3u);
}

TEST(RowTest, TypedAccessErrors) {
    Row r({"n", "t"}, {Value::integer(4), Value::text("x")});
    EXPECT_EQ(*r.get<int64_t>("N"), 4);
    EXPECT_EQ(*r.get<std::string>("t"), "x");
    EXPECT_EQ(r.get<int64_t>("missing").error().message(), "Column 'missing' does not exist");
    EXPECT_EQ(r.get<int64_t>("t").error().text(), "Type mismatch: expected Integer");
    EXPECT_EQ(r.get<std::string>("n").error().text(), "Type mismatch: expected Text");
}

TEST(RowTest, JsonReferences) {
    Row r({"data", "bad", "n"},
          {Value::text(R"({"a":{"b":[10,20]},"tags":["x","y"],"t":true,"big":18446744073709551615})"),
           Value::text("not json"), Value::integer(3)});
    // In data.a.b.1 the column is data and the rest is the path, ending at array index 1, which
    // holds 20. A leading qualifier such as docs is skipped if a known column follows it. Objects
    // and arrays come back as compact JSON text, true as 1, and an integer too large for int64 as
    // a real.
    struct Case {
        const char* ref;
        const char* want;  // debug form, or nullptr for none
    } cases[] = {
        {"data.a.b.1", "Integer(20)"},
        {"docs.data.a.b.1", "Integer(20)"},
        {"docs.nosuch.a", nullptr},
        {"JSON_EXTRACT(data, '$.a.b')", "Text(\"[10,20]\")"},
        {"data.tags.0", "Text(\"x\")"},
        {"data.tags.5", nullptr},
        {"data.tags.+1", "Text(\"y\")"},
        {"data.tags.-1", nullptr},
        {"data.t", "Integer(1)"},
        {"data.big", "Real(1.8446744073709552e19)"},
        {"JSON_EXTRACT(data, $)", "Text(\"{\\\"a\\\":{\\\"b\\\":[10,20]},\\\"big\\\":18446744073709551615,\\\"t\\\":true,\\\"tags\\\":[\\\"x\\\",\\\"y\\\"]}\")"},
        {"JSON_EXTRACT(data)", nullptr},
        {"bad.a", nullptr},
        {"n.x", nullptr},
        {"nosuch", nullptr},
    };
    for (const auto& c : cases) {
        auto v = row_value_by_reference(r, c.ref);
        if (!c.want) {
            EXPECT_FALSE(v.has_value()) << c.ref;
        } else {
            ASSERT_TRUE(v.has_value()) << c.ref;
            EXPECT_EQ(value_debug(*v), c.want) << c.ref;
        }
    }
}

TEST(RowTest, JsonReaderIsStrictAndBounded) {
    EXPECT_FALSE(json_path_value("{\"a\":1,}", "a").has_value());
    EXPECT_FALSE(json_path_value("[1 2]", "0").has_value());
    // A high surrogate without its partner is no character, so the string is refused.
    EXPECT_FALSE(json_path_value("\"\\ud800\"", std::nullopt).has_value());
    EXPECT_EQ(json_path_value("\"\\u00e9\"", std::nullopt)->as_text(), "\xc3\xa9");
    // A reader that recursed once per bracket without a limit could exhaust the stack here instead
    // of returning no value.
    std::string deep(100000, '[');
    EXPECT_FALSE(json_path_value(deep, std::nullopt).has_value());
    // A number beyond the range of a double becomes infinity and is not an error.
    EXPECT_EQ(value_debug(*json_path_value("{\"a\":1e999}", "a")), "Real(inf)");
}

}  // namespace
}  // namespace pelmora
