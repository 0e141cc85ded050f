/*
 * Drives emit_token through short scripts of tokens from a twelve-entry vocabulary and checks the
 * text, the delivered pieces, the finish reason and the counters at the end. One Utf8Carry and one
 * EmitProgress live for a whole script, since bytes of an unfinished character and text that may
 * begin a stop string have to survive from one call to the next. A script ends with
 * finish_emission, which releases what is still held back; without it the tail would never reach
 * the sink. stop_prefix_tail, which measures such a tail, is tested by itself at the end.
 */
#include "engine/runtime/decoding/emit_token.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace halvoren {
namespace {

// The values double as token ids, so their order must match s.tokens in emit_tokenizer: kXa is 6,
// and index 6 holds "xa".
enum : uint32_t { kUnk, kBos, kEos, kAbc, kXEnd, kEndX, kXa, kB, kByteE2, kByte82, kByteAc, kAbcTail, kVocab };

Tokenizer emit_tokenizer() {
    TokenizerSource s;
    s.tokens = {"<unk>", "<s>", "</s>", "abc", "xEND", "ENDx", "xa", "b", "<0xE2>", "<0x82>", "<0xAC>", "abc"};
    s.token_types = {kTokenUnknown, kTokenControl, kTokenControl, kTokenNormal, kTokenNormal, kTokenNormal,
                     kTokenNormal,  kTokenNormal,  kTokenByte,    kTokenByte,   kTokenByte,   kTokenNormal};
    s.scores.assign(s.tokens.size(), 0.0f);
    s.bos_id = kBos;
    s.eos_id = kEos;
    auto t = Tokenizer::create(std::move(s));
    EXPECT_TRUE(t.has_value());
    return std::move(*t);
}

struct Recorder {
    std::vector<std::string> pieces;
    bool refuse = false;
    // The piece is stored before the answer is given, so a refused piece still shows up in pieces.
    bool operator()(std::string_view piece) {
        pieces.emplace_back(piece);
        return !refuse;
    }
};

struct Case {
    const char* name;
    std::vector<std::string> stops;
    std::string text_before;  // already emitted and delivered
    std::vector<uint32_t> tokens;
    uint64_t max_tokens;
    bool refuse;
    // expected
    std::vector<std::string> pieces;  // including what finish_emission sends
    std::string text;
    std::optional<FinishReason> finish;  // of the last token
    uint64_t generated;
};

TEST(EmitToken, StepTable) {
    const Tokenizer tokenizer = emit_tokenizer();
    // With the stop string "ab", the token "xa" sends "x" and holds "a". A following "b" completes
    // the match and the "a" is dropped, while "abc" gives "xaabc", whose match starts at 2, so the
    // held "a" goes out and the text is cut to "xa". In the row with max_tokens 3 the third token
    // reaches the limit and completes a match at once, and StopString is the reason reported.
    const std::vector<Case> cases = {
        {"stop token changes nothing", {}, "abc", {kEos}, 8, false, {}, "abc", FinishReason::StopToken, 0},
        {"match at the end of the piece", {"END"}, "abc", {kXEnd}, 8, false, {"x"}, "abcx", FinishReason::StopString, 1},
        {"match not at the end still cuts", {"END"}, "abc", {kEndX}, 8, false, {}, "abc", FinishReason::StopString, 1},
        {"held tail never sent when the match completes", {"ab"}, "", {kXa, kB}, 8, false, {"x"}, "x",
         FinishReason::StopString, 2},
        {"held tail released before a later match", {"ab"}, "", {kXa, kAbc}, 8, false, {"x", "a"}, "xa",
         FinishReason::StopString, 2},
        {"held tail released when it cannot start a match", {"ab"}, "", {kXa, kEndX, kAbcTail}, 3, false,
         {"x", "aENDx"}, "xaENDx", FinishReason::StopString, 3},
        {"held tail sent at the end of generation", {"ab"}, "", {kXa}, 1, false, {"x", "a"}, "xa",
         FinishReason::MaxTokens, 1},
        {"a split character waits for its last byte", {}, "", {kByteE2, kByte82, kByteAc}, 8, false,
         {"\xE2\x82\xAC"}, "\xE2\x82\xAC", std::nullopt, 3},
        {"max tokens after the piece was sent", {}, "", {kAbc}, 1, false, {"abc"}, "abc", FinishReason::MaxTokens, 1},
        {"a refusing sink wins over a matched stop string", {"END"}, "abc", {kXEnd}, 8, true, {"x"}, "abcx",
         FinishReason::SinkRefused, 1},
        {"an empty stop string never matches", {""}, "", {kAbc}, 8, false, {"abc"}, "abc", std::nullopt, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        GenerationOptions options;
        options.stop = c.stops;
        options.max_tokens = c.max_tokens;
        EmitProgress progress;
        progress.text = c.text_before;
        // Marks text_before as already sent, which is why no row expects it in pieces.
        progress.delivered = c.text_before.size();
        progress.history = {kBos};
        Utf8Carry carry;
        Recorder sink;
        sink.refuse = c.refuse;
        std::optional<FinishReason> finish;
        for (const uint32_t token : c.tokens) {
            finish = emit_token(options, token, tokenizer, carry, progress, sink);
            if (finish) break;
        }
        EXPECT_EQ(finish, c.finish);
        // A script that runs out without a finish reason is closed as MaxTokens, so that anything
        // still held is flushed before the checks.
        finish_emission(finish.value_or(FinishReason::MaxTokens), carry, progress, sink);
        EXPECT_EQ(sink.pieces, c.pieces);
        EXPECT_EQ(progress.text, c.text);
        EXPECT_EQ(progress.generated, c.generated);
        // The 1 is kBos. A stop token is added neither to generated nor to history.
        EXPECT_EQ(progress.history.size(), 1 + c.generated);
        if (!c.refuse) {
            std::string joined = c.text_before;
            for (const auto& p : sink.pieces) joined += p;
            EXPECT_EQ(joined, progress.text);
        }
    }
}

TEST(EmitToken, CollectingFormAndUnfinishedTail) {
    const Tokenizer tokenizer = emit_tokenizer();
    GenerationOptions options;
    options.max_tokens = 2;
    EmitProgress progress;
    Utf8Carry carry;
    CollectingSink sink;
    EXPECT_FALSE(emit_token(options, kAbc, tokenizer, carry, progress, sink).has_value());
    EXPECT_EQ(emit_token(options, kByteE2, tokenizer, carry, progress, sink), FinishReason::MaxTokens);
    // The lone 0xE2 can no longer be completed, so finishing turns it into U+FFFD, the bytes EF BF
    // BD.
    finish_emission(FinishReason::MaxTokens, carry, progress, sink);
    EXPECT_EQ(progress.text, "abc\xEF\xBF\xBD");
}

TEST(EmitToken, StopPrefixTail) {
    // The result is the length of the longest end of the text, from the given offset on, that is a
    // proper prefix of some stop string. For "aab" that is "ab", 2 bytes towards "abab". The
    // one-byte stop "x" has no proper prefix that could be held back.
    const std::vector<std::string> stops = {"</tool>", "abab", "x"};
    EXPECT_EQ(stop_prefix_tail("hello </to", 0, stops), 4u);
    EXPECT_EQ(stop_prefix_tail("hello </to", 8, stops), 0u);  // only the open part "to" counts
    EXPECT_EQ(stop_prefix_tail("zababa", 0, stops), 3u);      // "aba", a border of "abab"
    EXPECT_EQ(stop_prefix_tail("aab", 0, stops), 2u);
    EXPECT_EQ(stop_prefix_tail("hello", 0, stops), 0u);
    EXPECT_EQ(stop_prefix_tail("", 0, stops), 0u);
}

}  // namespace
}  // namespace halvoren
