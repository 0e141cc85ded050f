/*
 * Feeds JsonModeGuard pieces of text and checks that it lets through just the beginnings of one
 * JSON object, however the text is split. feed advances the state, accepts answers the same
 * question without changing it, and closing_length says how many bytes are still needed to finish.
 * accepts_within combines the last two, which lets a generator with a limited budget always close
 * its object. Whitespace after the final brace is allowed, further content is not.
 */
#include "engine/runtime/decoding/json_mode_guard.h"

#include "engine/runtime/json/json_value.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace halvoren {
namespace {

TEST(JsonModeGuardTest, CompletesAtFinalBraceWhateverTheSplit) {
    const std::string doc = " \n{\"a\": [1, -2.5e+3, true, null], \"s\": \"x\\\"y\\u00e9 \xC3\xA9\"}";
    for (size_t cut1 = 0; cut1 <= doc.size(); ++cut1) {
        for (size_t cut2 = cut1; cut2 <= doc.size(); cut2 += 7) {
            JsonModeGuard g;
            ASSERT_TRUE(g.accepts(doc.substr(0, cut1)));
            ASSERT_TRUE(g.feed(doc.substr(0, cut1)));
            ASSERT_TRUE(g.feed(doc.substr(cut1, cut2 - cut1)));
            // The last byte of doc is the closing brace, so the object is complete only once the
            // second cut has reached the end.
            EXPECT_EQ(g.complete(), cut2 == doc.size());
            ASSERT_TRUE(g.feed(doc.substr(cut2)));
            EXPECT_TRUE(g.complete());
        }
    }
}

TEST(JsonModeGuardTest, FeedTable) {
    struct Case {
        std::vector<std::string> pieces;
        std::vector<bool> results;
    };
    // Each row feeds its pieces in turn to one guard, with one expected answer per piece. A
    // refused byte leaves the state alone: after {"a" a comma is refused, and the colon after it
    // is still accepted. The whitespace limit is 32 in a row and is counted across pieces, so 20
    // spaces and then 13 tabs make 33 and fail, while the x between two runs of 32 spaces starts
    // the count again.
    const std::vector<Case> cases = {
        {{"  \t", "a"}, {true, false}},
        {{"1"}, {false}},
        {{"\"x\""}, {false}},
        {{"["}, {false}},  // the top level is one object
        {{"{", "]"}, {true, false}},
        {{"{}", "  \n", "", " x"}, {true, true, true, false}},
        {{"{\"a\\\"", "b\":1", "}"}, {true, true, true}},
        {{"{\"a\n"}, {false}},
        {{"{\"a\t"}, {false}},
        {{"{", "#"}, {true, false}},
        {{"{", "/"}, {true, false}},
        {{"{", "N"}, {true, false}},
        {{"{", "null"}, {true, false}},  // a key must be a string
        {{"}"}, {false}},
        // Commas, colons and values only where they belong.
        {{"{\"a\"", "}"}, {true, false}},
        {{"{\"a\"", ",", ":"}, {true, false, true}},
        {{"{\"a\":", "}"}, {true, false}},
        {{"{\"a\":1", ",", "}"}, {true, true, false}},
        {{"{\"a\":[", "]", ",\"b\":[1,", "]"}, {true, true, true, false}},
        {{"{\"a\":[1 2"}, {false}},
        {{"{\"a\":1}", "}"}, {true, false}},
        {{"{\"a\":[{\"b\":[]},{}]}"}, {true}},
        // Numbers and literals are spelled out.
        {{"{\"a\":01"}, {false}},
        {{"{\"a\":-", "}"}, {true, false}},
        {{"{\"a\":1.", "}"}, {true, false}},
        {{"{\"a\":1.5e", "+", "7}"}, {true, true, true}},
        {{"{\"a\":-0.25E-3}"}, {true}},
        {{"{\"a\":tru", "}"}, {true, false}},
        {{"{\"a\":nul", "l}"}, {true, true}},
        {{"{\"a\":unset"}, {false}},
        {{"{\"a\":t", "rue,\"b\":false,\"c\":null}"}, {true, true}},
        // Escapes.
        {{"{\"\\u00e", "9\":1}"}, {true, true}},
        {{"{\"\\x"}, {false}},
        {{"{\"\\u12G"}, {false}},
        {{"{\"\\/\\b\\f\\n\\r\\t\\\\\":1}"}, {true}},
        // Whitespace runs are capped, outside strings and as spaces inside them.
        {{std::string(32, ' ') + "{" + std::string(32, '\n'), "}"}, {true, true}},
        {{std::string(33, ' ')}, {false}},
        {{"{" + std::string(20, ' '), std::string(13, '\t')}, {true, false}},
        {{"{\"" + std::string(32, ' ') + "x" + std::string(32, ' '), " "}, {true, false}},
    };
    for (size_t i = 0; i < cases.size(); ++i) {
        JsonModeGuard g;
        for (size_t j = 0; j < cases[i].pieces.size(); ++j) {
            // accepts has to come first, because feed moves the guard past the piece.
            EXPECT_EQ(g.accepts(cases[i].pieces[j]), cases[i].results[j]) << "case " << i << " piece " << j;
            EXPECT_EQ(g.feed(cases[i].pieces[j]), cases[i].results[j]) << "case " << i << " piece " << j;
        }
    }
}

TEST(JsonModeGuardTest, RejectionKeepsEarlierChanges) {
    JsonModeGuard g;
    EXPECT_TRUE(g.feed("{\"k\":[["));
    EXPECT_EQ(g.depth(), 3u);
    // feed is not all or nothing: the bytes before the refused one have taken effect, so the depth
    // drops from 3 to 2. A caller that needs the old state has to ask accepts beforehand.
    EXPECT_FALSE(g.feed("]}"));  // ']' closes, then '}' meets '['
    EXPECT_EQ(g.depth(), 2u);
    EXPECT_TRUE(g.feed("]}"));
    EXPECT_TRUE(g.complete());

    JsonModeGuard fresh;
    EXPECT_FALSE(fresh.feed("]"));
    // A refused first byte does not count as a start.
    EXPECT_FALSE(fresh.started());
    EXPECT_EQ(fresh.depth(), 0u);
}

TEST(JsonModeGuardTest, ClosingLengthIsTheShortestCompletion) {
    // The lengths count the fewest bytes that complete the object. After {"a the rest is a quote,
    // a colon, one digit and a brace, so 4. After {"k":1, a new member is required, and its
    // shortest form is an empty key with a one-digit value, "":1 and then the brace, so 5.
    const std::vector<std::pair<std::string, uint64_t>> cases = {
        {"", 2},          {" ", 2},          {"{", 1},           {"{\"a", 4},       {"{\"a\"", 3},
        {"{\"a\":", 2},  {"{\"a\":1", 1},   {"{\"a\":[", 2},    {"{\"a\":[1,", 3},  {"{\"a\":-", 2},
        {"{\"a\":tr", 3}, {"{\"a\":\"x\\", 3}, {"{\"a\":\"\\u0", 5}, {"{\"k\":1,", 5}, {"{\"\\", 5},
        {"{\"a\":1.5e", 2}, {"{}", 0},        {"{} ", 0},
    };
    for (const auto& [text, want] : cases) {
        JsonModeGuard g;
        ASSERT_TRUE(g.feed(text)) << text;
        EXPECT_EQ(g.closing_length(), want) << text;
    }
}

// From any prefix the guard takes, always choosing some byte that keeps the object
// closable in one byte less reaches a complete object in exactly closing_length bytes,
// and the text parses.
TEST(JsonModeGuardTest, TheBudgetRuleAlwaysClosesTheObject) {
    // Ends in the middle of a literal on purpose: the last cut still needs "se}", which is 3
    // bytes.
    const std::string doc = " {\"a\": [1, -2.5e+3, true, {\"n\": null}], \"s\": \"x\\\"y\\u00e9 \xC3\xA9\", \"t\": fal";
    for (size_t cut = 0; cut <= doc.size(); ++cut) {
        // A byte of the form 10xxxxxx continues a UTF-8 character, and cutting before it would
        // leave half a character in the text.
        if (cut < doc.size() && (static_cast<unsigned char>(doc[cut]) & 0xC0) == 0x80) continue;  // inside a character
        JsonModeGuard g;
        ASSERT_TRUE(g.feed(doc.substr(0, cut))) << cut;
        std::string text = doc.substr(0, cut);
        const uint64_t need = g.closing_length();
        for (uint64_t left = need; left > 0; --left) {
            // The last acceptable byte, so the choice is not always the first of the table.
            int chosen = -1;
            for (int b = 0; b < 256; ++b) {
                const std::string piece(1, static_cast<char>(b));
                // The byte must leave an object that can be closed in left - 1 bytes. After {"a":
                // the need is 2, so a digit passes, leaving 1, but a minus sign fails, since it
                // would still need a digit and a brace. The loop keeps the highest passing byte,
                // here 9.
                if (g.accepts_within(piece, left - 1)) chosen = b;
            }
            ASSERT_GE(chosen, 0) << "stuck after " << text;
            const std::string piece(1, static_cast<char>(chosen));
            ASSERT_TRUE(g.feed(piece));
            text += piece;
        }
        EXPECT_TRUE(g.complete()) << text;
        auto parsed = parse_json(text);
        ASSERT_TRUE(parsed.has_value()) << text;
        EXPECT_NE(parsed->as_object(), nullptr) << text;
    }
}

TEST(JsonModeGuardTest, AcceptsLeavesGuardUnchanged) {
    JsonModeGuard g;
    ASSERT_TRUE(g.feed("{\"a\":[[[[[[[[[[[[[[[[[[[["));
    // Twenty arrays inside the object make depth 21. Twenty brackets and a brace close them, while
    // a 21st bracket meets the object and is refused.
    EXPECT_TRUE(g.accepts("]]]]]]]]]]]]]]]]]]]]}"));
    EXPECT_FALSE(g.accepts("]]]]]]]]]]]]]]]]]]]]]"));
    EXPECT_FALSE(g.accepts("]]]]]]]]]]]]]]]]]]]]}]"));
    EXPECT_TRUE(g.accepts("]]]]]]]]]]]]]]]]]]]]} \n"));
    // The four questions above, accepted or not, must have left no trace, even though answering
    // them meant closing every level.
    EXPECT_EQ(g.depth(), 21u);
    EXPECT_FALSE(g.complete());
    EXPECT_TRUE(g.feed("]]]]]]]]]]]]]]]]]]]]}"));
    EXPECT_TRUE(g.complete());
    EXPECT_TRUE(g.accepts(""));
    EXPECT_FALSE(g.accepts("1"));
}

}  // namespace
}  // namespace halvoren
