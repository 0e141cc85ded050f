// JSON and JSON-lines files as tables: the two layouts, the key union, value conversion.
#include "pelmora/lakehouse/json_rows.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "pelmora/lakehouse/lake_reader.h"
#include "tests/pelmora/lakehouse/lake_test_support.h"

namespace pelmora::test {
namespace {

// The file is named f.jsonl whatever its content, so a JSON array is told from JSON lines by the
// content and not by the ending. A failed read gives the bare error message; otherwise the
// bracketed column list comes first, then one space before each row.
std::string json_outcome(std::string_view content, std::optional<uint64_t> limit = {}, const PartitionPairs& parts = {}) {
    TempDir d;
    write_file(d.file("f.jsonl"), content);
    auto t = read_json_rows(d.file("f.jsonl"), parts, limit);
    if (!t) return t.error().message();
    std::string s = "[" + column_list(*t) + "]";
    for (const auto& row : t->rows) s += " " + row_debug(row);
    return s;
}

// Nesting is bounded (the reader recurses); deeper input names the limit, in either layout.
TEST(JsonRows, NestingPastTheLimitNamesIt) {
    auto nested = [](int n) { return std::string(n, '[') + "1" + std::string(n, ']'); };
    // The object counts as one level, so 126 arrays inside it reach exactly 127, the deepest
    // nesting accepted.
    EXPECT_EQ(json_outcome("{\"a\":" + nested(126) + "}"), "[a] Text(\"" + nested(126) + "\")");
    // Five characters precede the brackets, so the one that opens level 128 is the 127th, at
    // column 5 + 127 = 132.
    EXPECT_EQ(json_outcome("{\"a\":" + nested(127) + "}"),
              "Database corrupted: Invalid JSONL record: nesting deeper than the limit of 127 levels at line 1 column 132");
    EXPECT_EQ(json_outcome("[\n" + nested(200) + "\n]"),
              "Database corrupted: Invalid JSON array: nesting deeper than the limit of 127 levels at line 2 column 127");
    EXPECT_EQ(json_outcome(std::string(100000, '[')),
              "Database corrupted: Invalid JSON array: nesting deeper than the limit of 127 levels at line 1 column 128");
}

TEST(JsonRows, LayoutsKeysAndValues) {
    struct Case {
        std::string_view content, expect;
    };
    // Columns follow the byte order of the keys as written, before lowercasing: B sorts ahead of
    // a, and "first name" ahead of first_name, which then takes the suffix _1. A nonempty array of
    // numbers becomes a Vector, but 16777217 is 2^24 + 1, the first whole number an f32 must
    // round, so that array stays text; 1e30 is written as a real and passes. Arrays and objects
    // kept as text have their keys sorted and 1.50 written as 1.5.
    const Case cases[] = {
        {"{\"b\":1,\"a\":\"x\"}\n{\"a\":\"y\",\"c\":true}\n", "[a,b,c] Text(\"x\")|Integer(1)|Null Text(\"y\")|Null|Integer(1)"},
        {"[\n {\"b\":1,\"a\":\"x\"},\n {\"a\":\"y\",\"c\":true}\n]", "[a,b,c] Text(\"x\")|Integer(1)|Null Text(\"y\")|Null|Integer(1)"},
        {"{\"B\":1,\"a\":2}", "[b,a] Integer(1)|Integer(2)"},
        {"{\"first name\":1,\"first_name\":2}", "[first_name,first_name_1] Integer(1)|Integer(2)"},
        {"{\"v\":[1,2.5,-3]}", "[v] Vector([1.0, 2.5, -3.0])"},
        {"{\"v\":[]}\n{\"v\":[1,\"a\"]}\n{\"v\":{\"z\":[1.50,2],\"a\":null}}",
         "[v] Text(\"[]\") Text(\"[1,\\\"a\\\"]\") Text(\"{\\\"a\\\":null,\\\"z\\\":[1.5,2]}\")"},
        {"{\"n\":18446744073709551615}\n{\"n\":-9223372036854775808}\n{\"n\":1e2}\n{\"n\":false}",
         "[n] Real(1.8446744073709552e19) Integer(-9223372036854775808) Real(100.0) Integer(0)"},
        {"[1, \"x\", null]", "[]   "},  // three rows of no columns
        {"", "[]"},
        {"  \n\t ", "[]"},
        {"[]", "[]"},
        {"\r\n{\"a\":1}\r\n\r\n{\"a\":2}\r\n", "[a] Integer(1) Integer(2)"},
        // Integers an f32 cannot hold keep the array exact as text.
        {"{\"v\":[16777216,-16777216]}\n{\"v\":[16777217,1]}\n{\"v\":[9007199254740993]}\n{\"v\":[1e30,2]}",
         "[v] Vector([16777216.0, -16777216.0]) Text(\"[16777217,1]\") Text(\"[9007199254740993]\") "
         "Vector([1e30, 2.0])"},
        {"{\"v\":[99999999999999999999999]}", "[v] Text(\"[1e+23]\")"},
        {"\xEF\xBB\xBF{\"a\":1}\n", "[a] Integer(1)"},
    };
    for (const auto& c : cases) EXPECT_EQ(json_outcome(c.content), c.expect) << c.content;
}

// The key late stands only in the 301st record, yet the first row already has its Null: the
// columns are settled from the whole file, not from a sample at its start.
TEST(JsonRows, KeysFromEveryRecordCount) {
    std::string text;
    for (int i = 0; i < 300; ++i) text += "{\"a\":" + std::to_string(i) + "}\n";
    text += "{\"a\":300,\"late\":\"kept\"}\n";
    auto out = json_outcome(text);
    EXPECT_EQ(out.substr(0, 28), "[a,late] Integer(0)|Null Int");
    EXPECT_TRUE(out.ends_with("Integer(300)|Text(\"kept\")")) << out.substr(out.size() - 60);
}

TEST(JsonRows, BadLinesFailTheFileEvenPastTheLimit) {
    EXPECT_EQ(json_outcome("{\"a\":1}\n\n{\"a\":}\n"),
              "Database corrupted: Invalid JSONL record: expected value at line 3 column 6");
    EXPECT_EQ(json_outcome("{\n  \"a\": 1\n}\n"), "Database corrupted: Invalid JSONL record: key must be a string at line 1 column 2");
    EXPECT_EQ(json_outcome("[{\"a\":1},\n{\"a\":2}\n"),
              "Database corrupted: Invalid JSONL record: EOF while parsing a value at line 1 column 10");
    std::string text;
    for (int i = 0; i < 1000; ++i) text += i == 998 ? "{bad}\n" : "{\"a\":1}\n";
    EXPECT_EQ(json_outcome(text, 10), "Database corrupted: Invalid JSONL record: key must be a string at line 999 column 2");
    text.replace(text.find("{bad}"), 5, "{\"a\":1}");
    auto ten = json_outcome(text, 10);
    // One space comes before each row and none stands elsewhere in this output, so ten spaces mean
    // ten rows.
    EXPECT_EQ(std::count(ten.begin(), ten.end(), ' '), 10);
}

TEST(JsonRows, KeysPastTheColumnLimitAreRefusedWithTheirCount) {
    TempDir d;
    std::string line = "{";
    // The bound is inclusive, which gives one distinct key more than allowed: k0 to k100000.
    for (size_t k = 0; k <= kMaxLakeColumns; ++k) line += fmt::format("{}\"k{}\":1", k ? "," : "", k);
    line += "}\n";
    write_file(d.file("wide.jsonl"), line);
    auto t = read_json_rows(d.file("wide.jsonl"), {}, {});
    ASSERT_FALSE(t);
    EXPECT_EQ(t.error().message(),
              fmt::format("Database corrupted: '{}' has 100001 columns, over the limit of 100000", d.file("wide.jsonl")));
}

TEST(JsonRows, PartitionsAndRefusals) {
    // Year lowercases to year and takes the place of the partition of that name: the second record
    // gets Null there, not 2024. No record has region, so it is added after the file's columns
    // with the partition value in both rows.
    EXPECT_EQ(json_outcome("{\"Year\":1}\n{\"x\":2}", {}, {{"year", "2024"}, {"region", "eu"}}),
              "[year,x,region] Integer(1)|Null|Text(\"eu\") Null|Integer(2)|Text(\"eu\")");
    TempDir d;
    write_file(d.file("f.json.gz"), "{}");
    auto gz = read_json_rows(d.file("f.json.gz"), {}, {});
    ASSERT_FALSE(gz);
    EXPECT_EQ(gz.error().message(), "Database corrupted: Gzip (.gz) decompression requires the 'lakehouse' feature");
    // The byte 0xff cannot occur in UTF-8; that counts as an Io error, not as corrupt JSON.
    write_file(d.file("bad.json"), "{\"a\":\"\xff\"}");
    auto bad = read_json_rows(d.file("bad.json"), {}, {});
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().kind(), DbError::Kind::Io);
}

}  // namespace
}  // namespace pelmora::test
