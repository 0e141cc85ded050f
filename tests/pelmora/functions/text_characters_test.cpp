/*
 * Checks fast character counting, splitting and skipping over UTF-8 against plain stepwise
 * versions of the same operations, then checks LENGTH and SUBSTR, which count in those characters.
 * Malformed bytes matter as much as valid text, since each must count the same way on both routes.
 * The stepwise count is first held to a hand-written number, so the two versions cannot agree on a
 * wrong count unnoticed.
 */
#include "pelmora/functions/text_characters.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "pelmora/functions/function_registry.h"
#include "tests/pelmora/functions/value_builders.h"

namespace pelmora {
namespace {

using namespace pelmora::test;

struct TextCase {
    const char* name;
    std::string bytes;
    size_t characters;  // as decode_utf8 steps: a byte that starts no sequence is one
};

const std::vector<TextCase>& text_cases() {
    // A broken sequence falls apart into single bytes: F0 9F 98 lacks its fourth byte and counts
    // as 3. Some literals are split in two because a hex escape would otherwise swallow following
    // letters such as "b" or "a".
    static const std::vector<TextCase> cases = {
        {"empty", "", 0},
        {"ascii short", "abc", 3},
        {"ascii one word", "abcdefgh", 8},
        {"ascii past a word", "abcdefghijklmnopq", 17},
        {"two-byte", "\xC3\xA9", 1},
        {"three-byte", "\xE2\x82\xAC", 1},
        {"four-byte", "\xF0\x9F\x98\x80", 1},
        {"mixed", "a\xC3\xA9" "bcdefghij\xE2\x82\xAC" "k", 13},
        {"lone continuation", "\x80", 1},
        {"cut two-byte at end", "\xC3", 1},
        {"cut four-byte", "\xF0\x9F\x98", 3},
        {"overlong", "\xC0\x80", 2},
        {"surrogate", "\xED\xA0\x80", 3},
        {"above U+10FFFF", "\xF4\x90\x80\x80", 4},
        {"never a lead", "\xFF\xFE", 2},
        {"lead then ascii", "\xE2" "ab", 3},
    };
    return cases;
}

// Each case alone, and inside ASCII runs of every length up to two words on both sides, so
// every alignment of the word-at-a-time step meets it.
std::vector<std::pair<std::string, size_t>> texts_with_counts() {
    std::vector<std::pair<std::string, size_t>> out;
    for (const TextCase& c : text_cases()) {
        for (size_t before = 0; before <= 17; ++before) {
            for (size_t after : {size_t{0}, size_t{1}, size_t{9}}) {
                // The padding is ASCII, which can never complete a cut sequence, so the expected
                // count is a plain sum. With 3 before, a lone C3 and 9 after it is 13.
                out.emplace_back(std::string(before, 'x') + c.bytes + std::string(after, 'y'),
                                 before + c.characters + after);
            }
        }
    }
    return out;
}

TEST(TextCharacters, FastPathsAgreeWithStepwiseDecoding) {
    for (const auto& [text, count] : texts_with_counts()) {
        SCOPED_TRACE(testing::PrintToString(text));
        ASSERT_EQ(character_count_stepwise(text), count);
        EXPECT_EQ(character_count(text), count);
        const std::vector<std::string_view> chars = characters_stepwise(text);
        ASSERT_EQ(characters(text), chars);
        // From every character start, every count up to past the end.
        size_t from = 0;
        for (size_t i = 0; i <= chars.size(); ++i) {
            // The counts run two past the characters that remain, so stopping at the end of the
            // text is covered from each start, including the end itself.
            for (uint64_t n = 0; n <= chars.size() - i + 2; ++n) {
                ASSERT_EQ(skip_characters(text, from, n), skip_characters_stepwise(text, from, n))
                    << "from " << from << ", " << n << " characters";
            }
            // Moves on by the character's size in bytes, because skip_characters takes and returns
            // byte offsets.
            if (i < chars.size()) from += chars[i].size();
        }
        // The largest count must stop at the end too, without wrapping when it is added to an
        // offset.
        EXPECT_EQ(skip_characters(text, 0, UINT64_MAX), text.size());
    }
}

TEST(TextCharacters, LengthAndSubstrCountCharactersOverEveryKindOfText) {
    auto registry = FunctionRegistry::with_builtins();
    struct Call {
        const char* fn;
        std::vector<Value> args;
        Value want;
    };
    const std::string mixed = "abcdefghij\xC3\xA9klmnopqrs\xE2\x82\xAC";  // 21 characters
    // In mixed the two-byte character is number 11 and the three-byte one number 21, so a start of
    // 22 is just past the end. In "abcdefghi" followed by E2 82, the cut sequence gives characters
    // 10 and 11; starting at 11 therefore begins in its middle, with the byte 82.
    const std::vector<Call> calls = {
        {"LENGTH", {T(mixed)}, I(21)},
        {"LENGTH", {T("abcdefghijklmnopqrstuvwxyz")}, I(26)},
        {"LENGTH", {T("abcdefgh\xFF" "abcdefgh")}, I(17)},
        {"SUBSTR", {T(mixed), I(10), I(3)}, T("j\xC3\xA9k")},
        {"SUBSTR", {T(mixed), I(11)}, T("\xC3\xA9klmnopqrs\xE2\x82\xAC")},
        {"SUBSTR", {T(mixed), I(21)}, T("\xE2\x82\xAC")},
        {"SUBSTR", {T(mixed), I(22)}, T("")},
        {"SUBSTR", {T(mixed), I(0), I(12)}, T("abcdefghij\xC3\xA9k")},
        {"SUBSTR", {T(mixed), I(20), I(INT64_MAX)}, T("s\xE2\x82\xAC")},
        {"SUBSTR", {T(mixed), I(INT64_MAX)}, T("")},
        {"SUBSTR", {T("abcdefghijklmnop"), I(9), I(8)}, T("ijklmnop")},
        {"SUBSTR", {T("abcdefghi\xE2\x82" "jklm"), I(10), I(2)}, T("\xE2\x82")},
        {"SUBSTR", {T("abcdefghi\xE2\x82" "jklm"), I(11), I(3)}, T("\x82jk")},
        {"SUBSTR", {I(-1234567890123), I(2), I(3)}, T("123")},
    };
    for (const Call& c : calls) {
        auto got = registry->call(c.fn, c.args);
        ASSERT_TRUE(got.has_value() && got->has_value()) << describe(c.fn, c.args);
        EXPECT_EQ(value_debug(**got), value_debug(c.want)) << describe(c.fn, c.args);
    }
}

}  // namespace
}  // namespace pelmora
