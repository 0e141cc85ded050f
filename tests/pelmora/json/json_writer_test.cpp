/*
 * Pins the JSON writer's output byte for byte. The append functions add a single value to the end
 * of a string, while JsonWriter builds a nested document in a string owned by the caller. Callers
 * give only keys, values and begin/end pairs; commas and colons come from the writer.
 */
#include "pelmora/json/json_writer.h"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

namespace pelmora::json {
namespace {

std::string f64_text(double v) {
    std::string s;
    append_f64(s, v);
    return s;
}

std::string f32_text(float v) {
    std::string s;
    append_f32(s, v);
    return s;
}

TEST(JsonWriter, RealLayoutsByWidth) {
    struct Case { double v; const char* text; };
    // Neighbouring cases mark where plain digits give way to an exponent: for doubles between 1e15
    // and 1e16, and between 0.00001 and 1e-6. The f32 table below switches at other sizes.
    const Case f64_cases[] = {
        {1e15, "1000000000000000.0"}, {1e16, "1e+16"}, {0.00001, "0.00001"}, {0.000001, "1e-6"},
        {2.0, "2.0"}, {0.25, "0.25"}, {1.5e-7, "1.5e-7"}, {0.0, "0.0"}, {-0.0, "-0.0"},
        {-3.5, "-3.5"}, {123.456, "123.456"}, {0.1, "0.1"}, {1.7976931348623157e308, "1.7976931348623157e+308"},
        {5e-324, "5e-324"}, {12345678901234567.0, "1.2345678901234568e+16"},
    };
    for (const auto& c : f64_cases) EXPECT_EQ(f64_text(c.v), c.text) << c.text;
    struct Case32 { float v; const char* text; };
    const Case32 f32_cases[] = {
        {1e12f, "1000000000000.0"}, {1e13f, "1e+13"}, {0.000001f, "0.000001"}, {0.0000001f, "1e-7"},
        {0.1f, "0.1"}, {-1.0f, "-1.0"}, {0.5f, "0.5"},
    };
    for (const auto& c : f32_cases) EXPECT_EQ(f32_text(c.v), c.text) << c.text;
    // JSON has no spelling for NaN or infinity, so both become null.
    EXPECT_EQ(f64_text(std::numeric_limits<double>::quiet_NaN()), "null");
    EXPECT_EQ(f64_text(-std::numeric_limits<double>::infinity()), "null");
    EXPECT_EQ(f32_text(std::numeric_limits<float>::infinity()), "null");
}

TEST(JsonWriter, StringEscapes) {
    std::string s;
    // The explicit length 16 keeps the embedded NUL, at which a plain C string would end. Slash,
    // 0x7f and é pass through unescaped.
    append_string(s, std::string("a\"b\\c/\x7f\b\t\n\f\r\x01\x1f\0z", 16) + "é");
    EXPECT_EQ(s, "\"a\\\"b\\\\c/\x7f\\b\\t\\n\\f\\r\\u0001\\u001f\\u0000zé\"");
}

TEST(JsonWriter, CompactNesting) {
    std::string out;
    JsonWriter w(out);
    w.begin_object();
    w.key("a");
    w.begin_array();
    w.u64(1);
    w.i64(-2);
    // An empty array inside a list still needs the comma before it and the one after it.
    w.begin_array();
    w.end_array();
    w.null();
    w.end_array();
    w.key("b");
    w.boolean(true);
    w.key("c");
    w.begin_object();
    w.end_object();
    w.end_object();
    EXPECT_EQ(out, R"({"a":[1,-2,[],null],"b":true,"c":{}})");
}

}  // namespace
}  // namespace pelmora::json
