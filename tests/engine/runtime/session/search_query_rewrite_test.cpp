/*
 * Covers the two halves of query rewriting: cleaning the text a model generated, and running the
 * rewrite on a loaded model without disturbing its cache. The runtime tests differ in what the
 * cache holds beforehand: nothing, a conversation, or almost a full context. In each of them the
 * cache must end as it began, because a later turn continues from it. A result has two layers: an
 * error, or a success that may hold no query.
 */
#include "engine/runtime/retrieval/search_query_rewrite.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/shared_models.h"

namespace halvoren {
namespace {

TEST(CleanRewrittenQuery, Table) {
    struct Case {
        std::string generated;
        std::optional<std::string> want;
    };
    const std::string twenty = "w1 w2 w3 w4 w5 w6 w7 w8 w9 w10 w11 w12 w13 w14 w15 w16 w17 w18 w19 w20";
    // Cleaning takes the first line with content, drops think blocks, list markers, stacked
    // labels, quotes and separators, then cuts to 12 words or 140 characters. An unclosed think
    // block, a repeat of the query in any case, or a two-letter rest gives nothing. The bullet
    // literal is split in two because its hex escape would otherwise swallow the digit 3.
    const Case cases[] = {
        {"1. Kata kunci: harga rumah di Shah Alam", "harga rumah di Shah Alam"},
        {"\"Berapakah harga rumah di Shah Alam?\"", "Berapakah harga rumah di Shah Alam"},
        {"<think>reasoning without end", std::nullopt},
        {"<think>plan</think>Search query: apa itu RAG", "apa itu RAG"},
        {twenty, "w1 w2 w3 w4 w5 w6 w7 w8 w9 w10 w11 w12"},
        {std::string(200, 'a'), std::string(140, 'a')},
        {"HARGA RUMAH", std::nullopt},  // the query again, other case
        {"Ya.", "Ya."},
        {"Ok", std::nullopt},
        {"\n  \r\n-\xe2\x80\xa2" "3)keywords: query: x, y; `z`\r\nsecond line", "x y z"},
        {"- item", "item"},
        {"(0) starts with a bracket", "0) starts with a bracket"},
        {"   \n\n", std::nullopt},
        {"!?[]", std::nullopt},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(clean_rewritten_query(c.generated, "harga rumah"), c.want) << c.generated;
    }
}

ModelRuntime load_stories(const std::string& path, bool with_draft) {
    ModelLoadOptions options = default_model_load_options();
    options.context_len = 1024;
    options.kv_precision = KvPrecision::F32;
    options.compute_threads = 2;
    // The draft is loaded from the same file as the main model, so one small model is enough to
    // exercise both caches.
    if (with_draft) options.draft_path = path;
    auto runtime = load_model(path, options);
    EXPECT_TRUE(runtime.has_value()) << (runtime ? "" : runtime.error().message());
    return std::move(*runtime);
}

TEST(RewriteSearchQuery, BlankQueryTouchesNothing) {
    HALVOREN_SHARED_MODEL(path, "stories260K.gguf");
    ModelRuntime rt = load_stories(path, false);
    std::vector<uint32_t> prompt = rt.tokenizer().encode("Once upon a time", kBosDefault);
    ASSERT_TRUE(rt.forward_tokens(prompt, 0, true).has_value());
    // Whitespace alone counts as blank: the call succeeds, holds no query, and leaves the cached
    // prompt in place.
    auto out = rewrite_search_query(rt, " \t\n", std::nullopt, std::nullopt);
    ASSERT_TRUE(out.has_value());
    EXPECT_FALSE(out->has_value());
    EXPECT_EQ(rt.cached_tokens(), prompt);
}

TEST(RewriteSearchQuery, FreshModeLeavesNoCacheOnRuntimeOrDraft) {
    HALVOREN_SHARED_MODEL(path, "stories260K.gguf");
    ModelRuntime rt = load_stories(path, true);
    ASSERT_NE(rt.draft(), nullptr);
    // Nothing has been cached yet, so the earlier turns are passed in as text.
    auto out = rewrite_search_query(rt, "brp harga umah kat shah alam", std::string_view("Rumah"),
                                    std::string_view("User: hi\nAssistant: hello"));
    ASSERT_TRUE(out.has_value()) << out.error().message();
    EXPECT_EQ(rt.cached_tokens().size(), 0u);
    EXPECT_EQ(rt.kv_len(), 0u);
    // The draft has a cache of its own, and leftovers there would not match the main model's next
    // prompt.
    EXPECT_EQ(rt.draft()->cached_tokens().size(), 0u);
    EXPECT_EQ(rt.draft()->kv_len(), 0u);
    // Greedy decoding: the same call gives the same answer.
    auto again = rewrite_search_query(rt, "brp harga umah kat shah alam", std::string_view("Rumah"),
                                      std::string_view("User: hi\nAssistant: hello"));
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(*again, *out);
}

TEST(RewriteSearchQuery, ContinuationRestoresTheConversation) {
    HALVOREN_SHARED_MODEL(path, "stories260K.gguf");
    ModelRuntime rt = load_stories(path, false);
    std::vector<uint32_t> conversation = rt.tokenizer().encode("Once upon a time there was a cat.", kBosDefault);
    ASSERT_TRUE(rt.forward_tokens(conversation, 0, true).has_value());
    const std::vector<float> logits_before(rt.logits().begin(), rt.logits().end());
    auto out = rewrite_search_query(rt, "n yg tu?", std::nullopt, std::nullopt);
    ASSERT_TRUE(out.has_value()) << out.error().message();
    // The token list and the cache length are separate records of the same state, so both must
    // return to the conversation.
    EXPECT_EQ(rt.cached_tokens(), conversation);
    EXPECT_EQ(rt.kv_len(), conversation.size());
    // The follow-up ran after the conversation: continuing the cache from its end gives the
    // same logits as a fresh pass over the conversation plus that token.
    const uint32_t next = 13;
    ASSERT_TRUE(rt.forward_token(next, conversation.size(), true).has_value());
    // Copied now, because the fresh pass below replaces the runtime's logits.
    const std::vector<float> continued(rt.logits().begin(), rt.logits().end());
    rt.truncate_cache(0);
    std::vector<uint32_t> whole = conversation;
    whole.push_back(next);
    ASSERT_TRUE(rt.forward_tokens(whole, 0, true).has_value());
    ASSERT_EQ(continued.size(), rt.logits().size());
    // One pass added a single token and the other ran the whole list, so rounding may differ
    // slightly; hence a tolerance instead of equality.
    for (size_t i = 0; i < continued.size(); ++i) EXPECT_NEAR(continued[i], rt.logits()[i], 1e-4f) << i;
}

TEST(RewriteSearchQuery, CacheNearTheEndGivesNothing) {
    HALVOREN_SHARED_MODEL(path, "stories260K.gguf");
    ModelRuntime rt = load_stories(path, false);
    // This is the smallest fill the rule refuses: with a context of 1024 it is 864, and 864 + 160
    // just reaches 1024. The refusal is an empty success, not an error.
    const uint64_t filled = rt.context_len() - 160;  // c + 160 >= L
    std::vector<uint32_t> tokens(filled, 1);
    ASSERT_TRUE(rt.forward_tokens(tokens, 0, false).has_value());
    ASSERT_EQ(rt.cached_tokens().size(), filled);
    auto out = rewrite_search_query(rt, "apa ni", std::nullopt, std::nullopt);
    ASSERT_TRUE(out.has_value());
    EXPECT_FALSE(out->has_value());
    EXPECT_EQ(rt.cached_tokens().size(), filled);
    EXPECT_EQ(rt.kv_len(), filled);
}

}  // namespace
}  // namespace halvoren
