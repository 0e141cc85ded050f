#include "engine/runtime/session/json_mode_guard.h"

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
    const std::vector<Case> cases = {
        {{"  \t", "a"}, {true, false}},
        {{"1"}, {false}},
        {{"\"x\""}, {false}},
        {{"[", "}"}, {true, false}},
        {{"{", "]"}, {true, false}},
        {{"{}", "  \n", "", " x"}, {true, true, true, false}},
        {{"{\"a\\\"", "b\"", "}"}, {true, true, true}},
        {{"{\"a\n"}, {false}},
        {{"{\"a\t"}, {false}},
        {{"{", "#"}, {true, false}},
        {{"{", "/"}, {true, false}},
        {{"{", "N"}, {true, false}},
        {{"{", "null true false unset E"}, {true, true}},
        {{"}"}, {false}},
    };
    for (size_t i = 0; i < cases.size(); ++i) {
        JsonModeGuard g;
        for (size_t j = 0; j < cases[i].pieces.size(); ++j) {
            EXPECT_EQ(g.accepts(cases[i].pieces[j]), cases[i].results[j]) << "case " << i << " piece " << j;
            EXPECT_EQ(g.feed(cases[i].pieces[j]), cases[i].results[j]) << "case " << i << " piece " << j;
        }
    }
}

TEST(JsonModeGuardTest, RejectionKeepsEarlierChangesAndPopsMismatch) {
    JsonModeGuard g;
    EXPECT_TRUE(g.feed("{\"k\":[["));
    EXPECT_EQ(g.depth(), 3u);
    EXPECT_FALSE(g.feed("]}"));  // ']' closes, then '}' meets '[' and pops it anyway
    EXPECT_EQ(g.depth(), 1u);
    EXPECT_FALSE(g.complete());

    JsonModeGuard fresh;
    EXPECT_FALSE(fresh.feed("]"));
    EXPECT_FALSE(fresh.started());
    EXPECT_EQ(fresh.depth(), 0u);
}

TEST(JsonModeGuardTest, AcceptsLeavesGuardUnchanged) {
    JsonModeGuard g;
    ASSERT_TRUE(g.feed("{\"a\":[[[[[[[[[[[[[[[[[[[["));
    EXPECT_TRUE(g.accepts("]]]]]]]]]]]]]]]]]]]]}"));
    EXPECT_FALSE(g.accepts("]]]]]]]]]]]]]]]]]]]]]"));
    EXPECT_FALSE(g.accepts("]]]]]]]]]]]]]]]]]]]]}]"));
    EXPECT_TRUE(g.accepts("]]]]]]]]]]]]]]]]]]]]} \n"));
    EXPECT_EQ(g.depth(), 21u);
    EXPECT_FALSE(g.complete());
    EXPECT_TRUE(g.feed("]]]]]]]]]]]]]]]]]]]]}"));
    EXPECT_TRUE(g.complete());
    EXPECT_TRUE(g.accepts(""));
    EXPECT_FALSE(g.accepts("1"));
}

}  // namespace
}  // namespace halvoren
