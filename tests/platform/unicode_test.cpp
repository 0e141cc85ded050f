#include "platform/unicode.h"

#include <gtest/gtest.h>

namespace {

TEST(Unicode, Properties) {
    EXPECT_TRUE(platform::is_white_space(U'\u3000'));
    EXPECT_TRUE(platform::is_white_space(U'\n'));
    EXPECT_FALSE(platform::is_white_space(U'a'));
    EXPECT_TRUE(platform::is_alphabetic(U'\u00e9'));
    EXPECT_TRUE(platform::is_alphabetic(U'\u4e2d'));
    EXPECT_TRUE(platform::is_numeric(U'\u0663'));  // Arabic-Indic three
    EXPECT_TRUE(platform::is_numeric(U'\u00bd'));  // vulgar fraction one half
    EXPECT_FALSE(platform::is_alphabetic(U'1'));
}

TEST(Unicode, FullCaseMapping) {
    EXPECT_EQ(platform::to_upper("stra\xc3\x9f" "e"), "STRASSE");
    EXPECT_EQ(platform::to_lower("\xce\x9f\xce\x94\xce\x9f\xce\xa3"), "\xce\xbf\xce\xb4\xce\xbf\xcf\x82");  // final sigma
    EXPECT_EQ(platform::to_lower("ABC"), "abc");
}

TEST(Unicode, DecodeReplacesInvalidBytes) {
    std::string s = "a\xff\xe2\x82\xac\xe2\x82";
    size_t pos = 0;
    EXPECT_EQ(platform::decode_utf8(s, pos), U'a');
    EXPECT_EQ(platform::decode_utf8(s, pos), 0xFFFDu);
    EXPECT_EQ(platform::decode_utf8(s, pos), U'\u20ac');
    EXPECT_EQ(platform::decode_utf8(s, pos), 0xFFFDu);  // cut sequence: one byte at a time
    EXPECT_EQ(pos, 6u);
    EXPECT_EQ(platform::decode_utf8(s, pos), 0xFFFDu);
    EXPECT_EQ(pos, 7u);
    std::string out;
    platform::append_utf8(out, U'\U0001F600');
    EXPECT_EQ(out, "\xf0\x9f\x98\x80");
}

}  // namespace
