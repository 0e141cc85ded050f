/*
 * Exercises the JSON reader through small typed helpers for records, numbers, nested lists and
 * variants. Each helper hands the reader a callback that consumes one value from that same reader,
 * so the read position is shared between the two. A failure inside a callback travels outward as
 * std::unexpected, and the tests compare its message, including the line and column where reading
 * stopped. Where a helper calls finish(), it does so after the value, so that leftover text is
 * refused.
 */
#include "pelmora/json/json_reader.h"

#include <array>
#include <optional>

#include <gtest/gtest.h>

namespace pelmora::json {
namespace {

// A small record for the reader's rules: name (required), n (required u32),
// note (optional text), flag (defaulted bool).
struct Rec {
    std::string name;
    uint32_t n = 0;
    std::optional<std::string> note;
    bool flag = false;
};

// The order matters twice: an entry's position is the index that read_rec switches on, and it is
// also the element's place when the record is written as an array.
constexpr std::array<FieldSpec, 4> kRecFields{{
    {"name", FieldMode::Required},
    {"n", FieldMode::Required},
    {"note", FieldMode::Optional},
    {"flag", FieldMode::Defaulted},
}};

// Accepts both forms of a record, object and array. The callback is given the index of a field in
// kRecFields and stores the value into rec; rec is returned only once the record and the end of
// the text have both passed.
JsonResult<Rec> read_rec(std::string_view text) {
    JsonReader r(text);
    Rec rec;
    auto ok = r.read_record({"Rec", kRecFields}, [&](size_t i) -> JsonResult<void> {
        switch (i) {
            case 0: {
                auto s = r.read_string();
                if (!s) return std::unexpected(s.error());
                rec.name = *s;
                return {};
            }
            case 1: {
                // The limit is enforced while reading, so the cast below cannot lose bits.
                auto v = r.read_unsigned(UINT32_MAX, "u32");
                if (!v) return std::unexpected(v.error());
                rec.n = static_cast<uint32_t>(*v);
                return {};
            }
            case 2: {
                // A null is consumed here and leaves note empty. Without this step read_string
                // would refuse it, as it does for name.
                if (r.take_null()) return {};
                auto s = r.read_string();
                if (!s) return std::unexpected(s.error());
                rec.note = *s;
                return {};
            }
            default: {
                auto b = r.read_bool();
                if (!b) return std::unexpected(b.error());
                rec.flag = *b;
                return {};
            }
        }
    });
    if (!ok) return std::unexpected(ok.error());
    if (auto f = r.finish(); !f) return std::unexpected(f.error());
    return rec;
}

// Folds a result into one string, "ok" or the error message, so each refusal fits on one line.
std::string err(std::string_view text) {
    auto r = read_rec(text);
    return r ? std::string("ok") : r.error().message();
}

TEST(JsonReader, RecordForms) {
    // Object keys may come in any order, and the unknown key zzz is skipped with everything nested
    // in it. The missing note stays empty.
    auto a = read_rec(R"( {"n":3,"name":"x","zzz":[{"q":[1,2,{"r":null}]}],"flag":true} )");
    ASSERT_TRUE(a) << a.error().message();
    EXPECT_EQ(a->name, "x");
    EXPECT_EQ(a->n, 3u);
    EXPECT_FALSE(a->note);
    EXPECT_TRUE(a->flag);

    // In the array form values go by position, and the defaulted flag may be left off the end.
    auto b = read_rec(R"(["y",4,"hi"])");
    ASSERT_TRUE(b) << b.error().message();
    EXPECT_EQ(b->note, "hi");
    EXPECT_FALSE(b->flag);

    auto c = read_rec("{\"name\":\"\\u00e9\\ud83d\\ude00\\/\",\"n\":0,\"note\":null}");
    ASSERT_TRUE(c);
    EXPECT_EQ(c->name, "é😀/");
    EXPECT_FALSE(c->note);
}

TEST(JsonReader, Refusals) {
    // Column 24 is the closing quote of the second "name": the duplicate is refused at its key,
    // before its value is read.
    EXPECT_EQ(err(R"({"name":"a","n":1,"name":"a"})"), "duplicate field `name` at line 1 column 24");
    EXPECT_EQ(err(R"({"n":1})"), "missing field `name` at line 1 column 7");
    // Both required fields are missing; the one listed first in kRecFields is reported.
    EXPECT_EQ(err(R"({})"), "missing field `name` at line 1 column 2");
    EXPECT_EQ(err(R"({"name":"a"})"), "missing field `n` at line 1 column 12");
    EXPECT_EQ(err(R"({"name":"a","n":7.0})"), "invalid type: floating point `7.0`, expected u32 at line 1 column 19");
    // The message shows the parsed number, so 7e0 appears as 7.0. A real is refused for an integer
    // field even when it is whole.
    EXPECT_EQ(err(R"({"name":"a","n":7e0})"), "invalid type: floating point `7.0`, expected u32 at line 1 column 19");
    EXPECT_EQ(err(R"({"name":"a","n":-1})"), "invalid value: integer `-1`, expected u32 at line 1 column 18");
    EXPECT_EQ(err(R"({"name":"a","n":4294967296})"),
              "invalid value: integer `4294967296`, expected u32 at line 1 column 26");
    EXPECT_EQ(err(R"({"name":null,"n":1})"), "invalid type: null, expected a string at line 1 column 12");
    EXPECT_EQ(err(R"({"name":"a","n":1,"flag":1})"), "invalid type: integer `1`, expected a boolean at line 1 column 26");
    EXPECT_EQ(err(R"({"name":"a","n":1} x)"), "trailing characters at line 1 column 20");
    EXPECT_EQ(err(R"("x")"), "invalid type: string \"x\", expected struct Rec at line 1 column 3");
    EXPECT_EQ(err(R"(["a"])"), "invalid length 1, expected struct Rec with 4 elements at line 1 column 5");
    // The array form is stricter than the object form: an optional note may be absent from an
    // object, but its place in an array must be filled, if only with null.
    EXPECT_EQ(err(R"(["a",1])"), "invalid length 2, expected struct Rec with 4 elements at line 1 column 7");
    EXPECT_EQ(err(R"(["a",1,null,true,1])"), "trailing characters at line 1 column 17");
    EXPECT_NE(err(R"({"name":"a","n":1,})"), "ok");
    EXPECT_NE(err(R"({"name":"a\u0001","n":01})"), "ok");
    // The same control character as a raw byte is refused, and so is the byte 0xff below, which
    // cannot occur in UTF-8.
    EXPECT_NE(err("{\"name\":\"a\x01\",\"n\":1}"), "ok");
    EXPECT_NE(err("{\"name\":\"\xff\",\"n\":1}"), "ok");
    // A value skipped under an unknown key must still be well-formed.
    EXPECT_NE(err(R"({"name":"a","n":1,"zzz":[1,]})"), "ok");
    EXPECT_NE(err(R"({"name":"a","n":1,"zzz":{"k" 1}})"), "ok");
    // A high surrogate with no low one after it stands for no character.
    EXPECT_NE(err(R"({"name":"\ud800","n":1})"), "ok");
    EXPECT_EQ(err("\n{\"name\":\"a\",\"n\":1}\r\n\t "), "ok");
}

TEST(JsonReader, NumbersForReals) {
    JsonReader a("7");
    EXPECT_EQ(*a.read_f64(), 7.0);
    JsonReader b("0.1");
    EXPECT_EQ(*b.read_f32(), 0.1f);
    JsonReader c("16777217");  // integers go straight to the nearest f32
    // 16777217 is 2^24 + 1, halfway between two f32 values, and the tie goes to the even one,
    // 16777216.
    EXPECT_EQ(*c.read_f32(), 16777216.0f);
    // Past the f32 range a component would turn into infinity, which cannot be written back.
    for (const char* big : {"1e39", "-3.5e38", "1e400"}) {
        JsonReader r(big);
        auto v = r.read_f32();
        ASSERT_FALSE(v) << big;
        // The column equals the length of the text, so the error points at the number's last
        // character.
        EXPECT_EQ(v.error().message(), "number out of range at line 1 column " + std::to_string(std::string(big).size()))
            << big;
    }
    JsonReader top("3.4028234e38");
    // This text rounds to the largest finite f32, so the range check must let it through.
    EXPECT_EQ(*top.read_f32(), 3.4028234e38f);
    JsonReader d("null");
    EXPECT_FALSE(d.read_f64());
    JsonReader e("-9223372036854775808");
    EXPECT_EQ(*e.read_i64(), INT64_MIN);
    // One past INT64_MAX, while the negative number with the same digits just fits.
    JsonReader f("9223372036854775808");
    EXPECT_FALSE(f.read_i64());
    JsonReader g("18446744073709551615");
    EXPECT_EQ(*g.read_unsigned(UINT64_MAX, "u64"), UINT64_MAX);
    JsonReader h("18446744073709551616");
    EXPECT_FALSE(h.read_unsigned(UINT64_MAX, "u64"));
    JsonReader i("256");
    EXPECT_FALSE(i.read_unsigned(255, "u8"));
}

// A list of lists, nested n levels.
JsonResult<int> nest_depth(JsonReader& r) {
    // Recurses once for each bracket. An empty list runs the callback zero times and returns 1, so
    // [[]] gives 2.
    int deepest = 0;
    auto res = r.read_seq([&]() -> JsonResult<void> {
        auto d = nest_depth(r);
        if (!d) return std::unexpected(d.error());
        deepest = std::max(deepest, *d);
        return {};
    });
    if (!res) return std::unexpected(res.error());
    return deepest + 1;
}

TEST(JsonReader, DepthLimitOnBuiltValuesOnly) {
    auto nested = [](int n) { return std::string(n, '[') + std::string(n, ']'); };
    // 127 levels are the most that may be built; one more must fail.
    const std::string t127 = nested(127), t128 = nested(128);
    JsonReader ok(t127);
    auto d = nest_depth(ok);
    ASSERT_TRUE(d) << d.error().message();
    EXPECT_EQ(*d, 127);
    JsonReader bad(t128);
    auto e = nest_depth(bad);
    ASSERT_FALSE(e);
    EXPECT_NE(e.error().message().find("nesting deeper than the limit of 127 levels"), std::string::npos);

    // Skipped under an unknown key: any depth.
    auto deep = read_rec(R"({"name":"a","comment":)" + nested(500) + R"(,"n":1})");
    EXPECT_TRUE(deep);
    // Skipping at any depth still matches brackets: 500 opened and none closed is an error.
    auto unbalanced = read_rec(R"({"name":"a","comment":)" + std::string(500, '[') + R"(,"n":1})");
    EXPECT_FALSE(unbalanced);
}

TEST(JsonReader, Variants) {
    constexpr std::array<const char*, 2> names{"Before", "After"};
    // One flag for each name: whether that variant carries data.
    constexpr std::array<bool, 2> no_data{false, false};
    auto read = [&](std::string_view text) -> std::string {
        JsonReader r(text);
        // The callback consumes nothing, so read_variant itself must take the null in
        // {"After":null}, or finish() would refuse what is left.
        auto v = r.read_variant("TriggerTiming", names, no_data, [](size_t) -> JsonResult<void> { return {}; });
        if (!v) return v.error().message();
        if (auto f = r.finish(); !f) return f.error().message();
        return names[*v];
    };
    EXPECT_EQ(read(R"("After")"), "After");
    EXPECT_EQ(read(R"({"After":null})"), "After");
    EXPECT_EQ(read(R"({"After":0})"), "invalid type: integer `0`, expected unit at line 1 column 10");
    // Variant names are matched exactly, case included.
    EXPECT_EQ(read(R"("after")"), "unknown variant `after`, expected `Before` or `After` at line 1 column 7");
    // An object form holds one variant, so a comma is refused where the closing brace belongs.
    EXPECT_EQ(read(R"({"After":null,"Before":null})"), "expected value at line 1 column 14");
    EXPECT_EQ(read("1"), "invalid type: integer `1`, expected enum TriggerTiming at line 1 column 1");

    constexpr std::array<const char*, 3> dt{"Integer", "Text", "Vector"};
    constexpr std::array<bool, 3> dt_data{false, false, true};
    uint64_t size = 0;
    auto read_dt = [&](std::string_view text) -> std::string {
        JsonReader r(text);
        auto v = r.read_variant("DataType", dt, dt_data, [&](size_t) -> JsonResult<void> {
            auto n = r.read_unsigned(UINT64_MAX, "u64");
            if (!n) return std::unexpected(n.error());
            size = *n;
            return {};
        });
        if (!v) return v.error().message();
        return dt[*v];
    };
    EXPECT_EQ(read_dt(R"({"Vector":0})"), "Vector");
    EXPECT_EQ(size, 0u);
    // A variant with data cannot be given as a bare string, because there is no value to read.
    EXPECT_EQ(read_dt(R"("Vector")"), "invalid type: unit variant, expected newtype variant at line 1 column 8");
    EXPECT_EQ(read_dt(R"({"Integer":null})"), "Integer");
    EXPECT_EQ(read_dt(R"("Blob")"),
              "unknown variant `Blob`, expected one of `Integer`, `Text`, `Vector` at line 1 column 6");
}

}  // namespace
}  // namespace pelmora::json
