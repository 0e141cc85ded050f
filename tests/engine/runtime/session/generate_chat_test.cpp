/*
 * Runs a small real model end to end and checks that shortcuts in generation do not change its
 * output. The pattern is to generate with the shortcut, generate again without it, and compare: a
 * reused KV cache prefix against an emptied cache, prefill in chunks against a single forward run,
 * and drafted tokens against plain decoding. Comparing texts works because the runs are greedy.
 * The runtime carries its cache from one call to the next, so the order of calls and the points
 * where the cache is emptied are part of what is tested.
 */
#include "engine/runtime/generation/generate_chat.h"
#include "engine/runtime/generation/chat_transcript.h"
#include "engine/runtime/generation/generate_raw.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/gguf_layer_cut.h"
#include "tests/support/shared_models.h"
#include "tests/support/temp_dir.h"

namespace halvoren {
namespace {

// Temperature 0 picks the most likely token, so two runs over the same prompt can be compared
// exactly. The remaining fields keep their defaults.
GenerationOptions greedy_options(uint64_t max_tokens) {
    GenerationOptions options;
    options.temperature = 0.0f;
    options.max_tokens = max_tokens;
    return options;
}

// stories260K with the given context, on two compute threads.
std::expected<ModelRuntime, RuntimeError> load_stories(const std::string& path, uint64_t context_len) {
    ModelLoadOptions load = default_model_load_options();
    load.context_len = context_len;
    load.compute_threads = 2;
    return load_model(path, load);
}

TEST(GenerateChatTest, PrefixReuseGivesTheTokensOfAFreshRun) {
    HALVOREN_SHARED_MODEL(path, "stories260K.gguf");
    auto runtime = load_stories(path, 256);
    ASSERT_TRUE(runtime.has_value()) << runtime.error().message();
    const GenerationOptions options = greedy_options(24);

    std::vector<ChatMessage> turn{{ChatRole::User, "Once upon a time there was a little girl", {}}};
    auto first = generate_chat(*runtime, turn, options);
    ASSERT_TRUE(first.has_value()) << first.error().message();
    EXPECT_EQ(first->prefix_cache_tokens, 0u);
    EXPECT_GT(first->generated_tokens, 0u);

    // The reply goes back in as an assistant message, so the second prompt repeats the first
    // conversation from its start and finds a cached prefix to reuse.
    turn.push_back({ChatRole::Assistant, first->text, {}});
    turn.push_back({ChatRole::User, "She went to the park", {}});
    auto reused = generate_chat(*runtime, turn, options);
    ASSERT_TRUE(reused.has_value()) << reused.error().message();
    EXPECT_GT(reused->prefix_cache_tokens, 0u);

    // Drops the cached positions, so the same turn has to be prefilled from position 0. Without
    // this the third run would reuse the second run's cache and prove nothing.
    runtime->truncate_cache(0);
    auto fresh = generate_chat(*runtime, turn, options);
    ASSERT_TRUE(fresh.has_value()) << fresh.error().message();
    EXPECT_EQ(fresh->prefix_cache_tokens, 0u);
    EXPECT_EQ(fresh->prompt_tokens, reused->prompt_tokens);
    EXPECT_EQ(fresh->text, reused->text);
    EXPECT_EQ(fresh->finish_reason, reused->finish_reason);
}

// A conversation of several turns on a real model: every turn finds the earlier turns,
// replies included, in the KV cache and prefills only the template's framing and its own
// text; and what it generates is what the same prompt gives on an empty cache.
TEST(ChatTranscript, TurnsKeepTheRepliesInTheCacheAndGenerateAsAFreshRun) {
    HALVOREN_SHARED_MODEL(path, "stories260K.gguf");
    auto runtime = load_stories(path, 512);
    ASSERT_TRUE(runtime.has_value()) << runtime.error().message();
    const GenerationOptions options = greedy_options(16);

    // Keeps the exact prompt and result of a turn, so that it can be replayed on an empty cache
    // once the conversation is over.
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
        // Copied before next_prompt, to be compared with the start of the prompt that comes out of
        // it.
        before = transcript.tokens();
        turn.prompt = transcript.next_prompt(*runtime, turn.user, options);
        // Has to be read before generate_tokens, which extends the cache with this turn's prompt
        // and reply.
        const uint64_t cached = runtime->cached_tokens().size();
        CollectingSink sink;
        auto result = generate_tokens(*runtime, turn.prompt, options, sink);
        ASSERT_TRUE(result.has_value()) << result.error().message();
        turn.result = *result;
        // tokens holds the prompt followed by the reply, which is what lets the next turn compare
        // it with the whole transcript.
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
            // A reply stopped at max_tokens ends with a token that was sampled but not yet run
            // through the model, so 60 tokens would leave 59 cached. When a stop token ends the
            // reply, the last reply token had to be forwarded to sample it, and nothing is
            // missing.
            const uint64_t unforwarded = previous.finish_reason == FinishReason::MaxTokens ? 1 : 0;
            EXPECT_EQ(cached, previous.tokens.size() - unforwarded) << i;
            EXPECT_EQ(turn.result.prefix_cache_tokens, cached) << i;
            // What is prefilled is the framing and the user's few words.
            EXPECT_LT(turn.result.prompt_tokens - turn.result.prefix_cache_tokens, 40u) << i;
        }
        // Hands over the result with its token ids, not just its text. Encoding the reply text
        // again could give different ids and break the match with the cache.
        transcript.add_turn(turn.user, turn.result);
    }
    // One system message plus a user and an assistant message per turn: 1 + 2 * 3 = 7.
    ASSERT_EQ(transcript.messages().size(), 1 + 2 * turns.size());
    EXPECT_EQ(transcript.messages().back().content, turns.back().result.text);

    // The replay waits until the conversation is finished, because clearing the cache between
    // turns would destroy the reuse checked above.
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

TEST(GenerateChatTest, PrefillInChunksMatchesOneRunAndTinyContextsFail) {
    HALVOREN_SHARED_MODEL(path, "stories260K.gguf");
    ModelLoadOptions load = default_model_load_options();
    load.context_len = 512;
    load.compute_threads = 2;
    load.kv_precision = KvPrecision::F32;
    auto runtime = load_model(path, load);
    ASSERT_TRUE(runtime.has_value()) << runtime.error().message();

    std::string story;
    for (int i = 0; i < 30; ++i) story += "The little dog ran to the big tree. ";
    const std::vector<uint32_t> prompt = runtime->tokenizer().encode(story, kBosAdd);
    // Makes sure the prompt does not fit in one chunk; otherwise the chunked path would run as a
    // single pass and the comparison would be empty.
    ASSERT_GT(prompt.size(), kPrefillChunkTokens + 10);

    ASSERT_TRUE(prefill_prompt(*runtime, prompt, 0).has_value());
    EXPECT_EQ(runtime->cached_tokens(), prompt);
    // Copied out, since the values are still needed after later forward calls have produced new
    // logits.
    const std::vector<float> chunked(runtime->logits().begin(), runtime->logits().end());
    runtime->truncate_cache(0);
    ASSERT_TRUE(runtime->forward_tokens(prompt, 0, true).has_value());
    // The comparison allows a small tolerance, because floating-point sums may round differently
    // when the tokens are grouped differently.
    for (size_t i = 0; i < chunked.size(); ++i) ASSERT_NEAR(runtime->logits()[i], chunked[i], 1e-3f) << i;

    // The same tokens again: only the last one is forwarded, and the logits agree.
    ASSERT_TRUE(prefill_with_prefix_reuse(*runtime, prompt).has_value());
    EXPECT_EQ(runtime->cached_tokens(), prompt);
    for (size_t i = 0; i < chunked.size(); ++i) ASSERT_NEAR(runtime->logits()[i], chunked[i], 1e-3f) << i;
    // A prompt that diverges at position 5 keeps 5 positions and recomputes the rest.
    std::vector<uint32_t> changed = prompt;
    // Guarantees a different id whatever the prompt holds there: a 3 becomes 4, and anything else
    // becomes 3.
    changed[5] = changed[5] == 3 ? 4 : 3;
    ASSERT_TRUE(prefill_with_prefix_reuse(*runtime, changed).has_value());
    EXPECT_EQ(runtime->cached_tokens(), changed);
    const std::vector<float> reused(runtime->logits().begin(), runtime->logits().end());
    runtime->truncate_cache(0);
    ASSERT_TRUE(runtime->forward_tokens(changed, 0, true).has_value());
    for (size_t i = 0; i < reused.size(); ++i) ASSERT_NEAR(runtime->logits()[i], reused[i], 1e-3f) << i;

    // A context of 32 tokens still loads. The failure comes from generate_chat, as an
    // InvalidConfig error, even for a one-word message and 8 new tokens.
    ModelLoadOptions tiny = load;
    tiny.context_len = 32;
    auto small = load_model(path, tiny);
    ASSERT_TRUE(small.has_value());
    const std::vector<ChatMessage> turn{{ChatRole::User, "Hi", {}}};
    auto refused = generate_chat(*small, turn, greedy_options(8));
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().kind(), RuntimeError::Kind::InvalidConfig);
}


// With a draft model, tokens are proposed in rounds and the main model accepts or rejects them.
// Under greedy decoding the draft may affect the speed but not the output, so text, token count
// and finish reason are compared with runs that have no draft.
TEST(GenerateChatTest, GreedyWithADraftEqualsGreedyWithout) {
    HALVOREN_SHARED_MODEL(path, "stories260K.gguf");
    ModelLoadOptions load = default_model_load_options();
    load.context_len = 256;
    load.compute_threads = 2;
    load.kv_precision = KvPrecision::F32;
    auto plain = load_model(path, load);
    ASSERT_TRUE(plain.has_value()) << plain.error().message();
    const GenerationOptions options = greedy_options(40);
    const std::vector<ChatMessage> turn{{ChatRole::User, "Once upon a time there was a little girl", {}}};
    auto expected_chat = generate_chat(*plain, turn, options);
    ASSERT_TRUE(expected_chat.has_value());
    auto expected_raw = generate_raw(*plain, "Lily and Ben went to the park", options);
    ASSERT_TRUE(expected_raw.has_value());
    EXPECT_EQ(expected_raw->speculative_rounds, 0u);

    // The model itself as its draft agrees everywhere; its first two layers do not.
    testing::TempDir dir;
    const std::string two_layers = dir.file("draft2.gguf");
    // An empty string from write_first_layers means success.
    ASSERT_EQ(testing::write_first_layers(path, two_layers, 2), "");
    // Two drafts times three round sizes. A size of 1 is the smallest round, while 16 makes long
    // proposals that the two-layer draft is likely to get partly wrong.
    for (const auto& [draft_path, per_round] : std::vector<std::pair<std::string, uint64_t>>{
             {path, 1}, {path, 5}, {path, 16}, {two_layers, 1}, {two_layers, 5}, {two_layers, 16}}) {
        SCOPED_TRACE(draft_path + " " + std::to_string(per_round));
        const bool self = draft_path == path;
        ModelLoadOptions with_draft = load;
        with_draft.draft_path = draft_path;
        with_draft.draft_tokens = per_round;
        auto runtime = load_model(path, with_draft);
        ASSERT_TRUE(runtime.has_value()) << runtime.error().message();
        std::string streamed;
        auto sink = [&](std::string_view piece) {
            streamed += piece;
            return true;
        };
        auto chat = generate_chat(*runtime, turn, options, sink);
        ASSERT_TRUE(chat.has_value()) << chat.error().message();
        EXPECT_EQ(chat->text, expected_chat->text);
        // Streaming has to match as well: a rejected proposal must not have reached the sink,
        // since a piece cannot be taken back.
        EXPECT_EQ(streamed, chat->text);
        EXPECT_EQ(chat->generated_tokens, expected_chat->generated_tokens);
        EXPECT_EQ(chat->finish_reason, expected_chat->finish_reason);
        EXPECT_GT(chat->speculative_rounds, 0u);
        if (self) {
            // A draft identical to the model picks the same greedy token at each step, so a single
            // rejection would mean that the two caches or positions have drifted apart.
            EXPECT_EQ(chat->accepted_tokens, chat->drafted_tokens);
        } else {
            // Proves that rejection really happened, so the equal text above also covers recovery
            // from wrong proposals.
            EXPECT_LT(chat->accepted_tokens, chat->drafted_tokens);
        }
        ASSERT_NE(runtime->draft(), nullptr);

        auto raw = generate_raw(*runtime, "Lily and Ben went to the park", options);
        ASSERT_TRUE(raw.has_value()) << raw.error().message();
        EXPECT_EQ(raw->text, expected_raw->text);
        EXPECT_GT(raw->speculative_rounds, 0u);
    }
}

}  // namespace
}  // namespace halvoren
