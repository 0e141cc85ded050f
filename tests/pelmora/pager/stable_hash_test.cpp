/*
 * Pins the hashes to fixed 64-bit results and checks which inputs must collide or differ, then
 * runs a table of scope matches. Name hashing ignores ASCII case, while value hashing keeps case
 * and also separates variants. The tests share no state and can run in any order.
 */
#include "pelmora/pager/stable_hash.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "pelmora/pager/scope_match.h"

namespace pelmora {
namespace {

TEST(StableHash, WorkedValues) {
    // Literal results catch a change of algorithm that comparing two fresh hashes would miss.
    EXPECT_EQ(stable_hash_str("abc"), 0xef09e0f4895a251dull);
    EXPECT_EQ(stable_hash_str("ABC"), 0xef09e0f4895a251dull);
    EXPECT_EQ(stable_hash_value(StableValueRef::of_text("abc")), 0xcbbaee460cd62668ull);
    EXPECT_EQ(stable_hash_value(StableValueRef::of_integer(1)), 0x74c04cb539e34eddull);
    EXPECT_EQ(stable_hash_value(StableValueRef::null()), 0x68a914128e01e473ull);
    EXPECT_EQ(stable_hash_str("docs"), 2413532258321375026ull);
    EXPECT_EQ(stable_hash_str("Docs"), 2413532258321375026ull);
}

TEST(StableHash, VariantsAndPayloadsStayApart) {
    // The same pair hashes equal through stable_hash_str; as values, the case of the text counts.
    EXPECT_NE(stable_hash_value(StableValueRef::of_text("Docs")), stable_hash_value(StableValueRef::of_text("docs")));
    EXPECT_NE(stable_hash_value(StableValueRef::of_integer(1)), stable_hash_value(StableValueRef::of_real(1.0)));
    // The two zeros compare equal with ==, so the hash has to see the sign bit.
    EXPECT_NE(stable_hash_value(StableValueRef::of_real(0.0)), stable_hash_value(StableValueRef::of_real(-0.0)));
    double nan = std::numeric_limits<double>::quiet_NaN();
    EXPECT_EQ(stable_hash_value(StableValueRef::of_real(nan)), stable_hash_value(StableValueRef::of_real(nan)));
    // Negation flips only the sign bit of the NaN, and that alone must change the hash.
    EXPECT_NE(stable_hash_value(StableValueRef::of_real(nan)), stable_hash_value(StableValueRef::of_real(-nan)));
    std::byte a{0x61};
    // Both payloads are the single byte 0x61, so only the variant can tell them apart.
    EXPECT_NE(stable_hash_value(StableValueRef::of_text("a")),
              stable_hash_value(StableValueRef::of_blob(std::span<const std::byte>(&a, 1))));
    float v1[] = {1.0f};
    float v2[] = {1.0f, 0.0f};
    // The second vector is the first plus a zero element, so trailing zeros must count.
    EXPECT_NE(stable_hash_value(StableValueRef::of_vector(v1)), stable_hash_value(StableValueRef::of_vector(v2)));

    // The empty text is the single byte 0xFF (str) and the bytes 3, 0xFF (value).
    StableHasher h1;
    h1.write_u8(0xff);
    // stable_hash_str returns 1 in place of a zero hash; the value hash below has no such
    // substitution.
    EXPECT_EQ(stable_hash_str(""), h1.finish() == 0 ? 1 : h1.finish());
    StableHasher h2;
    h2.write_u8(3);
    h2.write_u8(0xff);
    EXPECT_EQ(stable_hash_value(StableValueRef::of_text("")), h2.finish());
}

TEST(StableHash, PiecewiseWritesEqualOneWrite) {
    std::vector<std::byte> data;
    for (int i = 1; i <= 20; ++i) data.push_back(std::byte(i));
    StableHasher whole;
    whole.write(data);
    StableHasher parts;
    // The cuts fall at offsets 3 and 10, neither a multiple of 4 or 8, so the result must not
    // depend on where a write ends.
    parts.write(std::span(data).subspan(0, 3));
    parts.write(std::span(data).subspan(3, 7));
    parts.write(std::span(data).subspan(10, 10));
    EXPECT_EQ(whole.finish(), parts.finish());
}

TEST(ScopeMatch, Table) {
    struct Case {
        ScopeView scope;
        EntryOwnerView entry;
        bool inside;
    };
    using O = std::optional<std::string_view>;
    // The namespace matches in any ASCII case, but the second name must match exactly. A scope
    // without a second name accepts every entry of its namespace; an entry lacking a part the
    // scope names is outside. É and é differ only in their last byte, 0x89 against 0xa9, which is
    // the 0x20 bit that separates ASCII cases, yet they must not match.
    const Case cases[] = {
        {{"Team", std::nullopt}, {O("team"), O("anything")}, true},
        {{"Team", std::nullopt}, {O("team"), std::nullopt}, true},
        {{"Team", std::nullopt}, {std::nullopt, O("s1")}, false},
        {{"Team", O("s1")}, {O("TEAM"), O("s1")}, true},
        {{"Team", O("s1")}, {O("team"), O("S1")}, false},
        {{"Team", O("s1")}, {O("team"), std::nullopt}, false},
        {{"\xc3\x89quipe", std::nullopt}, {O("\xc3\xa9quipe"), std::nullopt}, false},  // É vs é
        {{"Team", std::nullopt}, {O("Teams"), std::nullopt}, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(optional_name_eq_ignore_case(c.scope, c.entry), c.inside)
            << c.scope.namespace_name << " / " << c.entry.namespace_name.value_or("(none)");
    }
}

}  // namespace
}  // namespace pelmora
