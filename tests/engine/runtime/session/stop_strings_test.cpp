#include "engine/runtime/decoding/stop_strings.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace halvoren {
namespace {

struct StopCase {
    const char* name;
    std::string text;
    std::string piece;
    std::vector<std::string> stops;
    bool matched;
    std::string emitted;      // what may still go to the sink
    std::string result_text;  // the running text after the step
};

TEST(StopStrings, CutsTable) {
    const std::vector<StopCase> cases = {
        {"no stops", "Hel", "lo", {}, false, "lo", "Hello"},
        {"no match", "Hel", "lo", {"xyz"}, false, "lo", "Hello"},
        {"match at the end of one piece", "", "Hello", {"lo"}, true, "Hel", "Hel"},
        {"match spanning two pieces", "Hello E", "ND", {"END"}, true, "", "Hello "},
        // Found anywhere in the new piece, not only at the text's end.
        {"match inside the piece", "", "\n\nHi", {"\n\n"}, true, "", ""},
        {"match in the middle", "A", "bcSTOPde", {"STOP"}, true, "bc", "Abc"},
        {"empty stop never matches", "ab", "cd", {"", "zz"}, false, "cd", "abcd"},
        {"earliest match wins over order", "", "xxBByyAA", {"AA", "BB"}, true, "xx", "xx"},
        {"tie keeps the earlier string", "", "xxABC", {"ABC", "AB"}, true, "xx", "xx"},
        // Only new matches count: one wholly inside earlier text was already handled.
        {"old match is not found again", "STOP", "more", {"STOP"}, false, "more", "STOPmore"},
        {"empty piece", "END", "", {"END"}, false, "", "END"},
        {"multibyte stop", "caf", "\xC3\xA9!", {"\xC3\xA9"}, true, "", "caf"},
    };
    for (const StopCase& c : cases) {
        SCOPED_TRACE(c.name);
        std::string text = c.text;
        const StopStringCut cut = append_with_stop_strings(text, c.piece, c.stops);
        EXPECT_EQ(cut.matched, c.matched);
        EXPECT_EQ(std::string(cut.piece), c.emitted);
        EXPECT_EQ(text, c.result_text);
        EXPECT_EQ(cut.text_len, c.result_text.size());
    }
}

// Streaming piece by piece gives the same cut as one piece, whatever the split.
TEST(StopStrings, SplitsAgreeWithWholeText) {
    const std::string whole = "The answer is 42.\nUser: next";
    const std::vector<std::string> stops = {"\nUser:"};
    for (size_t split = 0; split <= whole.size(); ++split) {
        std::string text;
        std::string delivered;
        bool matched = false;
        for (const std::string_view piece : {std::string_view(whole).substr(0, split), std::string_view(whole).substr(split)}) {
            if (matched) break;
            const StopStringCut cut = append_with_stop_strings(text, piece, stops);
            delivered += cut.piece;
            matched = cut.matched;
        }
        SCOPED_TRACE(split);
        EXPECT_TRUE(matched);
        EXPECT_EQ(text, "The answer is 42.");
        // What the sink saw never contains the whole stop string.
        EXPECT_EQ(delivered.find("\nUser:"), std::string::npos);
        EXPECT_EQ(delivered.substr(0, text.size()), text);
    }
}

}  // namespace
}  // namespace halvoren
