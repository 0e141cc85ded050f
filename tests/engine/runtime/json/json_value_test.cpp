/*
 * Tests the JSON reader and writer, and the storage behind their values, with tables of inputs,
 * hand-built documents and heap figures. The parse tables go through error_of, which turns either
 * outcome of parse_json into one string, so a case that takes the wrong branch shows up as a plain
 * text mismatch. Accepted input is judged by what to_json writes back, which ties those cases to
 * the writer's rules for numbers, escapes and key order.
 */
#include "engine/runtime/json/json_value.h"

#include <gtest/gtest.h>

#include <malloc.h>

#include <cmath>
#include <span>

namespace halvoren {
namespace {

// Success comes back in angle brackets, a form none of the expected error texts has, so the error
// table and the accepted table can share this helper. For "007" it returns "<parsed 7>".
std::string error_of(std::string_view input) {
    auto v = parse_json(input);
    if (v) return "<parsed " + v->to_json() + ">";
    EXPECT_EQ(v.error().kind(), RuntimeError::Kind::Json);
    return v.error().text();
}

// With an empty inner the innermost array has no elements: n = 2 gives "[[]]".
std::string nested_arrays(int n, std::string_view inner = "") {
    return std::string(n, '[') + std::string(inner) + std::string(n, ']');
}

TEST(ParseJson, ErrorMessages) {
    struct Case {
        std::string input;
        std::string message;
    };
    const Case cases[] = {
        {"", "unexpected end of JSON"},
        {" \t\r\n", "unexpected end of JSON"},
        {"[", "unexpected end of JSON"},
        {"{", "expected object string key at byte 1"},
        {"\xEF\xBB\xBF{}", "unexpected byte '\xC3\xAF' at offset 0"},
        {"truex", "unexpected trailing character at byte 4"},
        {"tru", "invalid literal at byte 0"},
        {"[nul]", "invalid literal at byte 1"},
        {"[1 2]", "expected ',' or ']' in array at byte 3"},
        {"[1", "expected ',' or ']' in array at byte 2"},
        {"[1,]", "unexpected byte ']' at offset 3"},
        {"{\"a\" 1}", "expected ':' after key at byte 5"},
        {"{1:2}", "expected object string key at byte 1"},
        {"{\"a\":1,}", "expected object string key at byte 7"},
        {"{\"a\":1 \"b\"}", "expected ',' or '}' in object at byte 7"},
        {"+1", "unexpected byte '+' at offset 0"},
        {".5", "unexpected byte '.' at offset 0"},
        {"-", "invalid JSON number: -"},
        {"1e", "invalid JSON number: 1e"},
        {"1e+", "invalid JSON number: 1e+"},
        {"-.e5", "invalid JSON number: -.e5"},
        {"\"abc", "unterminated JSON string"},
        {"\"\\", "unterminated escape"},
        {"\"\\x\"", "invalid escape sequence \\x"},
        {"\"a\tb\"", "unescaped control character in JSON string"},
        {"\"\xC3(\"", "invalid UTF-8 in string"},
        {"\"\xED\xA0\x80\"", "invalid UTF-8 in string"},
        {"\"\\u12\"x", "invalid hex escape: 12\"x"},
        {"\"\\u12", "truncated \\uXXXX escape"},
        {"\"\\u0\xC3\xA9\"", "invalid hex escape: 0\xC3\xA9\""},
        {"\"\\u00\xC3\"", "invalid \\uXXXX bytes"},
        {"\"\\uzzzz\"", "invalid hex escape: zzzz"},
        {"\"\\ud83d\"", "missing low surrogate escape"},
        {"\"\\ud83dx\"", "missing low surrogate escape"},
        {"\"\\ud83d\\u0041\"", "invalid low surrogate"},
        {"\"\\ude00\"", "invalid unicode escape"},
        {"[1] x", "unexpected trailing character at byte 4"},
        // Past the double range a number would change its value; tiny ones round to zero.
        {"1e400", "number out of range"},
        {"[0,-1e400]", "number out of range"},
        {"1" + std::string(400, '0'), "number out of range"},
        {"1.8e308", "number out of range"},
    };
    for (const auto& c : cases) EXPECT_EQ(error_of(c.input), c.message) << c.input;
    // text() is the bare reason, while message() puts the category in front of it.
    EXPECT_EQ(parse_json("tru").error().message(), "JSON parse error: invalid literal at byte 0");
}

TEST(ParseJson, AcceptedForms) {
    struct Case {
        std::string input;
        std::string written;
    };
    const Case cases[] = {
        {" true ", "true"},
        {"null", "null"},
        {"007", "7"},
        {"1.", "1"},
        {"-.5", "-0.5"},
        {"1.e3", "1000"},
        {"1E2", "100"},
        {"-0", "0"},
        {"1e-400", "0"},
        {"1e308", "1" + std::string(308, '0')},
        {"0.0000000000000000000000000000000000000001e-300", "0"},
        {"\"\\u00e9\"", "\"\xC3\xA9\""},
        {"\"\\ud83d\\ude00\"", "\"\xF0\x9F\x98\x80\""},
        {"\"\\u+041\"", "\"A\""},
        {"\"\\u0000\"", "\"\\u0000\""},
        {"\"\\/\\b\\f\\n\\r\\t\\\"\\\\\"", "\"/\\b\\f\\n\\r\\t\\\"\\\\\""},
        {"\"\x7F\"", "\"\x7F\""},
        {"\"h\xC3\xA9\xF0\x9F\x98\x80\"", "\"h\xC3\xA9\xF0\x9F\x98\x80\""},
        {"{\"b\":1,\"a\":2,\"b\":3}", "{\"a\":2,\"b\":3}"},
        {"{\"a\":1,\"B\":[]}", "{\"B\":[],\"a\":1}"},
        {"{\"\xC3\xA9\":1,\"z\":2}", "{\"z\":2,\"\xC3\xA9\":1}"},
        {" [ 1 , { } , [ ] , \"x\" ] ", "[1,{},[],\"x\"]"},
    };
    for (const auto& c : cases) EXPECT_EQ(error_of(c.input), "<parsed " + c.written + ">") << c.input;
    auto s = parse_json("\"a\\u0000b\"");
    // The explicit length matters, because building the string from the literal alone would stop
    // at the zero byte.
    EXPECT_EQ(*s->as_string(), std::string("a\0b", 3));
}

// The limit is 65 nested values, and a scalar counts as one of them. So 65 empty arrays pass, 65
// arrays around a number make 66 and fail, and 64 objects around a number make 65 and pass.
TEST(ParseJson, NestingLimit) {
    EXPECT_TRUE(parse_json(nested_arrays(65)));
    EXPECT_EQ(error_of(nested_arrays(66)), "JSON nesting too deep");
    EXPECT_EQ(error_of(nested_arrays(65, "1")), "JSON nesting too deep");
    // None of these brackets is closed, yet the depth error wins over the end-of-input error, so
    // the limit is applied on the way down.
    EXPECT_EQ(error_of(std::string(100000, '[')), "JSON nesting too deep");
    std::string objects;
    for (int i = 0; i < 64; ++i) objects += "{\"k\":";
    objects += "1" + std::string(64, '}');
    EXPECT_TRUE(parse_json(objects));
}

TEST(ParseJson, LargeInputsStayLinear) {
    // 8 MiB of string content and 200k array elements parse in one pass.
    std::string big = "\"" + std::string(8 << 20, 'x') + "\"";
    auto v = parse_json(big);
    ASSERT_TRUE(v);
    EXPECT_EQ(v->as_string()->size(), 8u << 20);
    std::string arr = "[";
    // The comma goes in front of later elements, since a trailing one is a parse error.
    for (int i = 0; i < 200000; ++i) arr += i ? ",1" : "1";
    arr += "]";
    ASSERT_TRUE(parse_json(arr));
}

TEST(WriteJson, Numbers) {
    struct Case {
        double x;
        std::string text;
    };
    // Output has no exponents. Whole numbers in the signed 64-bit range print as integers, with
    // 2^63 itself clamped to the largest one, 9223372036854775807. Beyond that, the shortest
    // digits that identify the double are padded with zeros, so 2^64 prints as
    // 18446744073709552000. NaN and the infinities become null, because JSON has no notation for
    // them.
    const Case cases[] = {
        {3, "3"},
        {-0.0, "0"},
        {9223372036854775808.0, "9223372036854775807"},
        {-9223372036854775808.0, "-9223372036854775808"},
        {0.5, "0.5"},
        {0.1, "0.1"},
        {-2.75, "-2.75"},
        {1.5e-7, "0.00000015"},
        {1e20, "100000000000000000000"},
        {18446744073709551616.0, "18446744073709552000"},
        {1e23, "100000000000000000000000"},
        {-1.2345e25, "-12345000000000000000000000"},
        {1e300, "1" + std::string(300, '0')},
        {123.456, "123.456"},
        {-0.001, "-0.001"},
        {1e15 + 0.5, "1000000000000000.5"},
        {std::nan(""), "null"},
        {INFINITY, "null"},
        {-INFINITY, "null"},
        {5e-324, "0." + std::string(323, '0') + "5"},
    };
    for (const auto& c : cases) EXPECT_EQ(JsonValue(c.x).to_json(), c.text) << c.x;
}

TEST(WriteJson, ValuesAndQuoting) {
    JsonValue::Object o;
    o["b"] = JsonValue(JsonValue::Array{JsonValue(1), JsonValue(true), JsonValue(), JsonValue("s")});
    o["a"] = JsonValue(JsonValue::Object{});
    EXPECT_EQ(JsonValue(o).to_json(), "{\"a\":{},\"b\":[1,true,null,\"s\"]}");
    EXPECT_EQ(json_quote(""), "\"\"");
    EXPECT_EQ(json_quote("\"\\\x0b/"), "\"\\\"\\\\\\u000b/\"");
    EXPECT_EQ(json_quote("\x1f\x7f\xC3\xA9\b\f\n\r\t"), "\"\\u001f\x7f\xC3\xA9\\b\\f\\n\\r\\t\"");
    EXPECT_EQ(json_quote(std::string("\0", 1)), "\"\\u0000\"");
    std::string out = "x=";
    // write_to appends, so text already in the buffer has to survive.
    JsonValue(false).write_to(out);
    EXPECT_EQ(out, "x=false");
}

// Lookup is case-sensitive, and both a missing key and a value that is not an object give a null
// pointer instead of an error.
TEST(JsonValue, MemberLookup) {
    auto v = parse_json("{\"Key\":1,\"key\":\"two\"}");
    ASSERT_TRUE(v);
    ASSERT_TRUE(v->get("key"));
    EXPECT_EQ(*v->get("key")->as_string(), "two");
    EXPECT_EQ(*v->get("Key")->as_number(), 1);
    EXPECT_EQ(v->get("KEY"), nullptr);
    EXPECT_EQ(JsonValue(3).get("key"), nullptr);
    // A number given as a string stays a string.
    EXPECT_EQ(parse_json("\"5\"")->as_number(), nullptr);
}

// Bytes the allocator hands out at the moment, small and mapped blocks together.
size_t heap_in_use() {
    // The sum is needed because a large array may sit in the heap proper or in its own mapping,
    // depending on the allocator's threshold. The figures cover the whole process, so unrelated
    // allocations between two readings would count too.
    const struct mallinfo2 m = mallinfo2();
    return m.uordblks + m.hblkhd;
}

TEST(JsonStorage, ParsedNumberArrayTakesOneWordPerElement) {
    static_assert(sizeof(JsonValue) == 8);
    constexpr size_t kCount = 1'000'000;
    std::string text = "{\"input\":[";
    for (size_t i = 0; i < kCount; ++i) text += i ? ",1" : "1";
    text += "]}";
    // The input text is complete before this reading, so its own bytes are part of the baseline
    // and cancel out.
    const size_t before = heap_in_use();
    auto v = parse_json(text);
    ASSERT_TRUE(v);
    const size_t held = heap_in_use() - before;
    const auto* input = v->get("input")->as_array();
    ASSERT_EQ(input->size(), kCount);
    EXPECT_EQ(input->capacity(), kCount);  // sized once, no growth slack
    if (heap_in_use() == 0) return;         // a sanitizer's allocator reports no figures
    EXPECT_GE(held, kCount * 8);
    // A million elements take 8,000,000 bytes, and 4096 more are allowed for the enclosing object
    // and block overhead. Growth by doubling would end at 1,048,576 slots, or 8,388,608 bytes, and
    // fail here.
    EXPECT_LE(held, kCount * 8 + 4096);
    // Assigning null must release the whole tree. The input pointer refers into that tree and must
    // not be used after this.
    v = JsonValue();
    EXPECT_LE(heap_in_use(), before + 4096);
}

// A repeated key replaces the earlier value whole, without merging. The second z wins over the
// first, and inside it k ends as {"x":4} after having been 3.
TEST(JsonStorage, DuplicateKeysKeepTheLastAtEveryDepth) {
    auto v = parse_json(R"({"z":{"k":1,"k":[2]},"a":0,"z":{"k":3,"j":1,"k":{"x":4}},"m":[{"b":1,"a":2,"b":5}]})");
    ASSERT_TRUE(v);
    EXPECT_EQ(v->to_json(), R"({"a":0,"m":[{"a":2,"b":5}],"z":{"j":1,"k":{"x":4}}})");
    EXPECT_EQ(v->as_object()->size(), 3u);
}

TEST(JsonStorage, BuildingCopyingAndComparing) {
    JsonValue::Object o;
    o["b"] = 1;
    EXPECT_TRUE(o.emplace("a", "x").second);
    EXPECT_FALSE(o.emplace("a", "y").second);  // an existing member stays
    EXPECT_EQ(*o.find("a")->second.as_string(), "x");
    o.insert_or_assign("a", JsonValue(JsonValue::Array{1, "two", nullptr}));
    // Indexing with a missing key inserts it with a null value, which is the "c":null seen in the
    // written text further down.
    o["c"];
    std::vector<std::string> keys;
    for (const auto& [k, v] : o) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"a", "b", "c"}));
    EXPECT_EQ(o.at("b"), JsonValue(1));
    EXPECT_THROW((void)o.at("d"), std::out_of_range);
    EXPECT_TRUE(o.erase("b"));
    EXPECT_EQ(o.find("b"), o.end());

    JsonValue doc(o);
    JsonValue copy = doc;
    EXPECT_EQ(copy, doc);
    // The change is made two levels down, so a copy that shared its nested array with doc would
    // alter both.
    copy.as_object()->find("a")->second.as_array()->push_back(false);
    EXPECT_NE(copy, doc);
    EXPECT_EQ(doc.to_json(), R"({"a":[1,"two",null],"c":null})");
    EXPECT_EQ(copy.to_json(), R"({"a":[1,"two",null,false],"c":null})");

    // Growing past the block while appending one of its own elements.
    JsonValue::Array a{JsonValue("a long string that does not fit inline anywhere")};
    // a[0] is a reference into the block that growth replaces, so the new element has to be made
    // before the old block is released.
    for (int i = 0; i < 40; ++i) a.push_back(a[0]);
    EXPECT_EQ(a.size(), 41u);
    EXPECT_EQ(a.back(), a.front());
    a.pop_back();
    EXPECT_EQ(a.size(), 40u);
    std::span<const JsonValue> view = a;
    EXPECT_EQ(view.size(), 40u);

    JsonValue moved = std::move(doc);
    // A moved-from value has a defined state, null, and may still be inspected.
    EXPECT_TRUE(doc.is_null());
    EXPECT_EQ(moved.kind(), JsonValue::Kind::Object);
    EXPECT_EQ(*JsonValue("").as_string(), "");
    // A value is as wide as a double, so the other kinds must share bit patterns with NaNs. A NaN
    // of either sign must therefore not be mistaken for one of them.
    EXPECT_EQ(JsonValue(std::nan("")).kind(), JsonValue::Kind::Number);
    EXPECT_EQ(JsonValue(-std::nan("")).to_json(), "null");
    EXPECT_EQ(JsonValue(-INFINITY), JsonValue(-INFINITY));
    // Equality does not cross kinds: zero is not false, and null is not an empty array.
    EXPECT_NE(JsonValue(0), JsonValue(false));
    EXPECT_NE(JsonValue(nullptr), JsonValue(JsonValue::Array{}));
}

}  // namespace
}  // namespace halvoren
