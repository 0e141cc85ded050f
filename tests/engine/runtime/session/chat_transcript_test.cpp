#include "engine/runtime/session/chat_transcript.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/runtime/session/generate_chat.h"
#include "tests/support/shared_models.h"

namespace halvoren {
namespace {

// A conversation of several turns on a real model: every turn finds the earlier turns,
// replies included, in the KV cache and prefills only the template's framing and its own
// text; and what it generates is what the same prompt gives on an empty cache.
TEST(ChatTranscript, TurnsKeepTheRepliesInTheCacheAndGenerateAsAFreshRun) {
    HALVOREN_SHARED_MODEL(path, "stories260K.gguf");
    ModelLoadOptions load = default_model_load_options();
    load.context_len = 512;
    load.compute_threads = 2;
    auto runtime = load_model(path, load);
    ASSERT_TRUE(runtime.has_value()) << runtime.error().message();
    GenerationOptions options;
    options.temperature = 0.0f;
    options.max_tokens = 16;

    struct Turn {
        const char* user;
        std::vector<uint32_t> prompt;
        GenerationResult result;
    };
    std::vector<Turn> turns = {{"Tell me a story", {}, {}}, {"And then?", {}, {}}, {"What did the dog do?", {}, {}}};
    ChatTranscript transcript(std::string("You tell short stories."));
    std::vector<uint32_t> before;  // the transcript's tokens before the turn
    for (size_t i = 0; i < turns.size(); ++i) {
        Turn& turn = turns[i];
        before = transcript.tokens();
        turn.prompt = transcript.next_prompt(*runtime, turn.user, options);
        const uint64_t cached = runtime->cached_tokens().size();
        CollectingSink sink;
        auto result = generate_tokens(*runtime, turn.prompt, options, sink);
        ASSERT_TRUE(result.has_value()) << result.error().message();
        turn.result = *result;
        EXPECT_EQ(turn.result.tokens.size(), turn.result.prompt_tokens + turn.result.generated_tokens) << i;
        if (i == 0) {
            EXPECT_EQ(turn.result.prefix_cache_tokens, 0u);
        } else {
            const GenerationResult& previous = turns[i - 1].result;
            // The earlier prompt and the whole reply lead this prompt, token for token; the
            // cache holds all of it but, after a reply cut at max_tokens, its last token.
            ASSERT_GT(turn.prompt.size(), before.size());
            EXPECT_TRUE(std::equal(before.begin(), before.end(), turn.prompt.begin())) << i;
            EXPECT_EQ(before, previous.tokens) << i;
            const uint64_t unforwarded = previous.finish_reason == FinishReason::MaxTokens ? 1 : 0;
            EXPECT_EQ(cached, previous.tokens.size() - unforwarded) << i;
            EXPECT_EQ(turn.result.prefix_cache_tokens, cached) << i;
            // What is prefilled is the framing and the user's few words.
            EXPECT_LT(turn.result.prompt_tokens - turn.result.prefix_cache_tokens, 40u) << i;
        }
        transcript.add_turn(turn.user, turn.result);
    }
    ASSERT_EQ(transcript.messages().size(), 1 + 2 * turns.size());
    EXPECT_EQ(transcript.messages().back().content, turns.back().result.text);

    for (size_t i = 0; i < turns.size(); ++i) {
        runtime->clear_prefix_cache();
        CollectingSink sink;
        auto fresh = generate_tokens(*runtime, turns[i].prompt, options, sink);
        ASSERT_TRUE(fresh.has_value()) << fresh.error().message();
        EXPECT_EQ(fresh->prefix_cache_tokens, 0u);
        EXPECT_EQ(fresh->text, turns[i].result.text) << i;
        EXPECT_EQ(fresh->tokens, turns[i].result.tokens) << i;
    }

    // After clear, the next turn renders the conversation afresh: the system message alone.
    transcript.clear();
    ASSERT_EQ(transcript.messages().size(), 1u);
    EXPECT_TRUE(transcript.tokens().empty());
    EXPECT_EQ(transcript.next_prompt(*runtime, turns[0].user, options), turns[0].prompt);
}

}  // namespace
}  // namespace halvoren
