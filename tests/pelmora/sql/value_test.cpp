/*
 * Pins down how values print, compare, act as grouping keys and are read from vector text. There
 * are two kinds of equality: eq follows IEEE rules, while the key functions treat NaNs, and both
 * zeros, as one. That second rule rests on passing reals and vectors through to_group_key before
 * they are compared or hashed.
 */
#include "pelmora/sql/value.h"

#include <gtest/gtest.h>

#include <cmath>
#include <unordered_set>

namespace pelmora {
namespace {

std::vector<uint8_t> bytes(std::initializer_list<int> b) {
    std::vector<uint8_t> v;
    for (int x : b) v.push_back(static_cast<uint8_t>(x));
    return v;
}

TEST(ValueText, Forms) {
    // Whole reals print without a point, so the text "3" does not tell a real from an integer.
    // Vectors of four components print in full; those of five or six show the first two with four
    // decimals and then the count, so 0.12345 becomes 0.1235.
    struct Case {
        Value v;
        const char* text;
    } cases[] = {
        {Value::null(), "NULL"},
        {Value::integer(-5), "-5"},
        {Value::integer(INT64_MIN), "-9223372036854775808"},
        {Value::real(3.0), "3"},
        {Value::real(0.1), "0.1"},
        {Value::real(-0.0), "-0"},
        {Value::real(1e20), "100000000000000000000"},
        {Value::real(1e-6), "0.000001"},
        {Value::real(NAN), "NaN"},
        {Value::real(INFINITY), "inf"},
        {Value::real(-INFINITY), "-inf"},
        {Value::text("it's \"raw\""), "it's \"raw\""},
        {Value::blob(bytes({1, 2, 3})), "<BLOB 3 B>"},
        {Value::blob({}), "<BLOB 0 B>"},
        {Value::vector({}), "[]"},
        {Value::vector({1, 2, 3, 4}), "[1.0, 2.0, 3.0, 4.0]"},
        {Value::vector({1, 1, 1, 1, 1}), "[1.0000, 1.0000, ... (5 dims)]"},
        {Value::vector({0.12345f, -1, 0, 0, 0, 0}), "[0.1235, -1.0000, ... (6 dims)]"},
        {Value::vector({0.00001f}), "[1e-5]"},
        {Value::vector({0.1f}), "[0.1]"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.v.to_string(), c.text) << value_debug(c.v);
}

TEST(ValueDebug, Forms) {
    // Unlike to_string, this form keeps the type visible. Reals switch to an exponent at 1e16 and
    // below 0.0001: 9999999999999998.0 is still written out, and 0.00001 becomes 1e-5. The text
    // with a NUL is built with an explicit length, as it would otherwise end at the NUL.
    struct Case {
        Value v;
        const char* debug;
    } cases[] = {
        {Value::null(), "Null"},
        {Value::integer(42), "Integer(42)"},
        {Value::real(1.0), "Real(1.0)"},
        {Value::real(0.0001), "Real(0.0001)"},
        {Value::real(0.00001), "Real(1e-5)"},
        {Value::real(0.00000015), "Real(1.5e-7)"},
        {Value::real(1e16), "Real(1e16)"},
        {Value::real(1.5e300), "Real(1.5e300)"},
        {Value::real(9999999999999998.0), "Real(9999999999999998.0)"},
        {Value::real(-0.0), "Real(-0.0)"},
        {Value::real(NAN), "Real(NaN)"},
        {Value::text("a\"b\\c"), "Text(\"a\\\"b\\\\c\")"},
        {Value::text("t\tr\rn\n"), "Text(\"t\\tr\\rn\\n\")"},
        {Value::text(std::string("z\0y", 3)), "Text(\"z\\0y\")"},
        {Value::text("\x01\x7f"), "Text(\"\\u{1}\\u{7f}\")"},
        {Value::text("größe"), "Text(\"größe\")"},
        {Value::blob(bytes({1, 2, 255})), "Blob([1, 2, 255])"},
        {Value::vector({1.5f, -2}), "Vector([1.5, -2.0])"},
    };
    for (const auto& c : cases) EXPECT_EQ(value_debug(c.v), c.debug);
}

TEST(ValueEq, IeeeAndVariantRules) {
    EXPECT_FALSE(Value::real(NAN).eq(Value::real(NAN)));
    EXPECT_TRUE(Value::real(0.0).eq(Value::real(-0.0)));
    // Equality does not convert between types, so an integer 1 and a real 1.0 differ.
    EXPECT_FALSE(Value::integer(1).eq(Value::real(1.0)));
    EXPECT_FALSE(Value::vector({1}).eq(Value::vector({1, 2})));
    EXPECT_TRUE(Value::vector({0.0f}).eq(Value::vector({-0.0f})));
    EXPECT_FALSE(Value::vector({NAN}).eq(Value::vector({NAN})));
    EXPECT_TRUE(Value::null().eq(Value::null()));
    EXPECT_FALSE(Value::text("a").eq(Value::blob(bytes({'a'}))));
    Value t = Value::text("abc");
    // The clone must own its text, since appending to it may not show in the source.
    Value c = t.clone();
    c.text_mut() += "d";
    EXPECT_EQ(t.as_text(), "abc");
}

TEST(GroupKey, Normalisation) {
    // A NaN with other payload bits than NAN. Both must end as the same key, with the same hash,
    // or a hash table would keep them as two groups.
    double nan2 = std::bit_cast<double>(0x7ff8000000000123ull);
    GroupKey a{Value::real(NAN).to_group_key()}, b{Value::real(nan2).to_group_key()};
    EXPECT_TRUE(values_eq_as_key(a, b));
    EXPECT_EQ(group_key_hash(a), group_key_hash(b));
    EXPECT_TRUE(values_eq_as_key({Value::real(0.0).to_group_key()}, {Value::real(-0.0).to_group_key()}));
    // Normalising reaches into each vector component, covering the sign of a NaN as well as that
    // of a zero.
    EXPECT_TRUE(values_eq_as_key({Value::vector({NAN, -0.0f}).to_group_key()},
                                 {Value::vector({-NAN, 0.0f}).to_group_key()}));
    EXPECT_FALSE(values_eq_as_key({Value::null()}, {Value::null(), Value::null()}));
    // Nulls match each other as keys, so rows with a null fall into one group.
    EXPECT_TRUE(values_eq_as_key({Value::null()}, {Value::null()}));
    EXPECT_FALSE(values_eq_as_key({Value::integer(1)}, {Value::real(1.0)}));
    std::unordered_set<GroupKey, GroupKeyHash, GroupKeyEq> set;
    set.insert({Value::real(-0.0).to_group_key(), Value::text("x")});
    set.insert({Value::real(0.0).to_group_key(), Value::text("x")});
    set.insert({Value::integer(0), Value::text("x")});
    // The first two rows differ only in the sign of zero and merge; the integer 0 stays apart
    // because its type differs.
    EXPECT_EQ(set.size(), 2u);
}

TEST(VectorComponents, Pieces) {
    // Components are split at commas, so n commas give n + 1 of them and an empty text gives one.
    // A piece that is not wholly a number, such as "1 2" or "0x10", counts as 0.0 and keeps its
    // place. Numbers too large for a float become inf, and too small ones 0.0.
    auto dbg = [](std::string_view s) { return value_debug(Value::vector(parse_vector_components(s))); };
    EXPECT_EQ(dbg("1, 2, x"), "Vector([1.0, 2.0, 0.0])");
    EXPECT_EQ(dbg(""), "Vector([0.0])");
    EXPECT_EQ(dbg(",,"), "Vector([0.0, 0.0, 0.0])");
    EXPECT_EQ(dbg("1,2,"), "Vector([1.0, 2.0, 0.0])");
    EXPECT_EQ(dbg("  -1.5e2 \t"), "Vector([-150.0])");
    EXPECT_EQ(dbg("NaN"), "Vector([NaN])");
    EXPECT_EQ(dbg("-Infinity, inf, +3"), "Vector([-inf, inf, 3.0])");
    EXPECT_EQ(dbg("0x10, 1 2, 1e, .5, 5."), "Vector([0.0, 0.0, 0.0, 0.5, 5.0])");
    EXPECT_EQ(dbg("1e39, 1e-50"), "Vector([inf, 0.0])");
    // The literal is split so that the 7 is not read as another digit of the hex escape before it.
    EXPECT_EQ(dbg("\xE2\x80\x83" "7\xE2\x80\x83"), "Vector([7.0])");  // em space trimmed
}

}  // namespace
}  // namespace pelmora
