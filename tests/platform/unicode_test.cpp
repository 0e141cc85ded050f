/*
 * Pins the behaviour of the UTF-8 and ASCII text helpers on literal inputs, with non-ASCII text
 * mostly spelled as byte escapes so that what is compared is exact. The cases run from single code
 * points through whole-string case mapping to decoding, validation and trimming of malformed
 * input. Two rules recur: malformed bytes are reported or kept but never throw the helper off its
 * place, and the ASCII helpers leave bytes outside A to Z alone.
 */
#include "platform/unicode.h"

#include <gtest/gtest.h>

#include "platform/ascii_text.h"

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
    // One character becomes two letters here, so a mapping that works code point by code point
    // cannot pass. The literal is split before "e" because a hex escape would otherwise swallow
    // that letter as another digit.
    EXPECT_EQ(platform::to_upper("stra\xc3\x9f" "e"), "STRASSE");
    // The last capital sigma ends a word and must become cf 82; elsewhere in a word the small form
    // is cf 83.
    EXPECT_EQ(platform::to_lower("\xce\x9f\xce\x94\xce\x9f\xce\xa3"), "\xce\xbf\xce\xb4\xce\xbf\xcf\x82");  // final sigma
    EXPECT_EQ(platform::to_lower("ABC"), "abc");
}

// All-ASCII text takes a shorter road than text with other characters; a trailing "é"
// sends the same ASCII through the full mapping, which must agree byte for byte.
TEST(Unicode, AsciiCaseMappingAgreesWithTheFullMapping) {
    std::string all;
    for (int c = 0; c < 0x80; ++c) all += static_cast<char>(c);
    for (const std::string& text : {all, std::string("Mixed_Case 42 [Z@a`z{]"), std::string()}) {
        // Lowercasing leaves the suffix c3 a9 as it is, while uppercasing on the next line turns
        // it into c3 89, hence the different expected tails.
        EXPECT_EQ(platform::to_lower(text) + "\xc3\xa9", platform::to_lower(text + "\xc3\xa9"));
        EXPECT_EQ(platform::to_upper(text) + "\xc3\x89", platform::to_upper(text + "\xc3\xa9"));
    }
    // These four symbols sit directly beside the letter ranges, so a bound that is off by one
    // would change them.
    EXPECT_EQ(platform::to_upper("@az[`{"), "@AZ[`{");
}

TEST(Unicode, DecodeReplacesInvalidBytes) {
    // Seven bytes: "a" at 0, a bad byte at 1, the euro sign at 2 to 4, and its first two bytes
    // again at 5 and 6.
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

TEST(Unicode, SequenceLengthRejectsEveryIllFormedKind) {
    // Length 0 marks an ill-formed start. Every entry holds a single sequence, so the whole string
    // is valid exactly when its length is not 0.
    struct Case {
        std::string bytes;
        size_t length;
    };
    const Case cases[] = {
        {"a", 1},
        {"\xc3\xa9", 2},
        {"\xe2\x82\xac", 3},
        {"\xf0\x9f\x98\x80", 4},
        {"\xf4\x8f\xbf\xbf", 4},  // U+10FFFF
        {"\x80", 0},                  // stray continuation byte
        {"\xc0\xaf", 0},              // overlong two-byte form
        {"\xe0\x9f\xbf", 0},          // overlong three-byte form
        {"\xed\xa0\x80", 0},          // surrogate
        {"\xf0\x8f\xbf\xbf", 0},      // overlong four-byte form
        {"\xf4\x90\x80\x80", 0},      // above U+10FFFF
        {"\xf5\x80\x80\x80", 0},
        {"\xe2\x82", 0},              // cut short
        {"\xe2\x28\xa1", 0},          // bad continuation
    };
    for (const auto& c : cases) {
        EXPECT_EQ(platform::utf8_sequence_length(c.bytes, 0), c.length) << testing::PrintToString(c.bytes);
        EXPECT_EQ(platform::is_valid_utf8(c.bytes), c.length != 0) << testing::PrintToString(c.bytes);
    }
    EXPECT_TRUE(platform::is_valid_utf8(""));
    EXPECT_FALSE(platform::is_valid_utf8("ok\xff"));
}

TEST(Unicode, TrimWhiteSpaceKeepsInvalidBytes) {
    // The inner space stays, and the no-break space at the end is trimmed like the others.
    EXPECT_EQ(platform::trim_white_space(" \t\u3000a b\u00a0\n"), "a b");
    EXPECT_EQ(platform::trim_white_space("\u2003\u2003"), "");
    EXPECT_EQ(platform::trim_white_space(" \x80 "), "\x80");
    EXPECT_EQ(platform::trim_white_space(" a\xe3\x80 "), "a\xe3\x80");  // cut U+3000 is not space
}

TEST(AsciiText, FoldsOnlyAToZ) {
    EXPECT_EQ(platform::ascii_lower("GGUF \xc3\x89t\xc3\xa9"), "gguf \xc3\x89t\xc3\xa9");
    EXPECT_TRUE(platform::ascii_equals_ignore_case("UnixEpoch", "unixepoch"));
    EXPECT_FALSE(platform::ascii_equals_ignore_case("\xc3\x89", "\xc3\xa9"));
    // A prefix is not a match: the lengths must agree too.
    EXPECT_FALSE(platform::ascii_equals_ignore_case("gguf", "ggu"));
    EXPECT_FALSE(platform::ascii_equals_ignore_case("[", "{"));  // only letters fold
}

}  // namespace
