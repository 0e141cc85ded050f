/*
 * Checks that a byte stream cut at arbitrary points comes out of Utf8Carry as valid UTF-8. push
 * returns the text that is settled so far and holds back an unfinished character, pending shows
 * the held bytes, and flush ends the stream by turning them into a replacement character. A carry
 * keeps state between pushes, so each case has its own.
 */
#include "engine/runtime/tokenizer/utf8_carry.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace halvoren {
namespace {

const std::string kFffd = "\xEF\xBF\xBD";

TEST(Utf8CarryTest, PushTable) {
    struct Case {
        std::vector<std::string> pushes;
        std::vector<std::string> outputs;
        std::string flushed;
    };
    const std::vector<Case> cases = {
        {{"\xE2", "\x82", "\xAC"}, {"", "", "\xE2\x82\xAC"}, ""},  // three byte tokens of one character
        {{"\xFF", "a"}, {kFffd, "a"}, ""},                         // never a lead byte
        {{"\xE2", "abc"}, {"", kFffd + "abc"}, ""},                // incomplete became invalid
        {{"\xF0\x9F"}, {""}, kFffd},                               // cut four-byte character at the end
        {{"", "x"}, {"", "x"}, ""},                                 // empty push changes nothing
        {{"ok\xE2\x82"}, {"ok"}, kFffd},
        {{"\xED\xA0\x80"}, {kFffd + kFffd + kFffd}, ""},  // surrogate: three maximal subparts
        {{"\xF0\x80\x80"}, {kFffd + kFffd + kFffd}, ""},  // overlong
        {{"\xE1\x80", "\xC0" "a"}, {"", kFffd + kFffd + "a"}, ""},
        {{"h\xC3", "\xA9llo \xF0\x9F\x98", "\x80!"}, {"h", "\xC3\xA9llo ", "\xF0\x9F\x98\x80!"}, ""},
    };
    for (size_t i = 0; i < cases.size(); ++i) {
        Utf8Carry carry;
        for (size_t j = 0; j < cases[i].pushes.size(); ++j) {
            EXPECT_EQ(carry.push(cases[i].pushes[j]), cases[i].outputs[j]) << "case " << i << " push " << j;
            // Three bytes is the longest unfinished prefix, that of a four-byte character.
            EXPECT_LE(carry.pending().size(), 3u);
        }
        EXPECT_EQ(carry.flush(), cases[i].flushed) << "case " << i;
        EXPECT_TRUE(carry.pending().empty());
    }
}

TEST(Utf8CarryTest, ByteAtATimeMatchesLossyWhole) {
    const std::string text = "na\xC3\xAFve \xE6\x97\xA5\xE6\x9C\xAC \xF0\x9F\x98\x80 \xFF\xFE bad\xE2\x82";
    Utf8Carry carry;
    std::string out;
    // The smallest possible pushes cut each multi-byte character at all its inner positions; the
    // result must still equal a single pass over the whole text.
    for (char c : text) out += carry.push(std::string(1, c));
    out += carry.flush();
    EXPECT_EQ(out, utf8_lossy(text));
}

}  // namespace
}  // namespace halvoren
