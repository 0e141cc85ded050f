/*
 * Runs a small trained model through real forward passes and checks that different routes to the
 * same result agree: batch against single tokens, all logits against prefixes, one greedy run
 * against another. A runtime keeps its token cache and last logits between calls. The tests
 * therefore cut the cache or write again from position 0 before a comparison, and copy logits they
 * need after the next pass. The rest covers bad ids and positions, text embeddings and the read
 * counters of resident layers.
 */
#include "engine/runtime/model/model_runtime.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "engine/runtime/decoding/sampler.h"
#include "tests/support/shared_models.h"

namespace halvoren {
namespace {

// Loads with the same settings for each test here. The F32 cache avoids rounding of keys and
// values, and the short context of 256 is plenty for these prompts.
ModelRuntime load_stories(const std::string& path) {
    ModelLoadOptions options = default_model_load_options();
    options.context_len = 256;
    options.kv_precision = KvPrecision::F32;
    options.compute_threads = 2;
    auto runtime = load_model(path, options);
    EXPECT_TRUE(runtime.has_value()) << (runtime ? "" : runtime.error().message());
    return std::move(*runtime);
}

uint32_t argmax(std::span<const float> logits) {
    size_t best = 0;
    // The strict comparison keeps the lowest index on a tie, so equal logits give the same token
    // on each run.
    for (size_t i = 1; i < logits.size(); ++i) {
        if (logits[i] > logits[best]) best = i;
    }
    return static_cast<uint32_t>(best);
}

std::vector<uint32_t> greedy(ModelRuntime& rt, const std::vector<uint32_t>& prompt, int steps) {
    // Dropping the cache gives each call the same starting state, which the determinism check
    // relies on.
    rt.truncate_cache(0);
    EXPECT_TRUE(rt.forward_tokens(prompt, 0, true).has_value());
    std::vector<uint32_t> out;
    // The prompt fills positions 0 to size - 1, so the first generated token goes at the prompt's
    // size.
    uint64_t pos = prompt.size();
    for (int i = 0; i < steps; ++i) {
        const uint32_t next = argmax(rt.logits());
        out.push_back(next);
        EXPECT_TRUE(rt.forward_token(next, pos++, true).has_value());
    }
    return out;
}

TEST(ModelRuntimeTest, TokenByTokenMatchesBatchAndGreedyIsDeterministic) {
    HALVOREN_SHARED_MODEL(path, "stories260K.gguf");
    ModelRuntime rt = load_stories(path);
    EXPECT_EQ(rt.status(), "no-cuda");
    const std::vector<uint32_t> prompt = rt.tokenizer().encode("Once upon a time, there was a", kBosAdd);
    // The comparison further down uses the first three tokens, so the prompt must be longer for
    // that to be a real prefix.
    ASSERT_GE(prompt.size(), 4u);

    ASSERT_TRUE(rt.forward_tokens(prompt, 0, true).has_value());
    EXPECT_EQ(rt.cached_tokens(), prompt);
    EXPECT_EQ(rt.kv_len(), prompt.size());
    // Copied, because the passes below replace the runtime's logits.
    const std::vector<float> batch(rt.logits().begin(), rt.logits().end());

    rt.truncate_cache(0);
    EXPECT_EQ(rt.kv_len(), 0u);
    for (size_t i = 0; i < prompt.size(); ++i) {
        // Logits are requested for the final token alone, the position that the batch pass
        // reported.
        ASSERT_TRUE(rt.forward_token(prompt[i], i, i + 1 == prompt.size()).has_value());
    }
    ASSERT_EQ(rt.logits().size(), batch.size());
    for (size_t i = 0; i < batch.size(); ++i) {
        // The tolerance grows with the value: 0.001 near zero and 0.011 for a logit of 10. Exact
        // equality is not expected, since batch and single steps may round differently.
        ASSERT_NEAR(rt.logits()[i], batch[i], 1e-3f * (1.0f + std::fabs(batch[i]))) << "logit " << i;
    }

    // Every position's logits at once equal the last-position logits of each prefix.
    rt.truncate_cache(0);
    auto all = rt.forward_all_logits(prompt, 0);
    ASSERT_TRUE(all.has_value()) << all.error().message();
    ASSERT_EQ(all->size(), prompt.size());
    EXPECT_EQ(rt.cached_tokens(), prompt);
    for (size_t i = 0; i < batch.size(); ++i) ASSERT_NEAR(all->back()[i], batch[i], 1e-3f * (1.0f + std::fabs(batch[i])));
    rt.truncate_cache(0);
    ASSERT_TRUE(rt.forward_tokens(std::span(prompt).first(3), 0, true).has_value());
    // Entry 2 holds the logits after three tokens, so it must match a pass over just those three.
    for (size_t i = 0; i < batch.size(); ++i) ASSERT_NEAR((*all)[2][i], rt.logits()[i], 1e-3f * (1.0f + std::fabs(rt.logits()[i])));

    const auto first = greedy(rt, prompt, 16);
    const auto second = greedy(rt, prompt, 16);
    EXPECT_EQ(first, second);
}

TEST(ModelRuntimeTest, OutOfVocabularyIdsAndCacheCuts) {
    HALVOREN_SHARED_MODEL(path, "stories260K.gguf");
    ModelRuntime rt = load_stories(path);
    // An id past the vocabulary embeds as id 0 instead of reading past the table.
    ASSERT_TRUE(rt.forward_token(static_cast<uint32_t>(rt.n_vocab() + 1000), 0, true).has_value());
    const std::vector<float> bad(rt.logits().begin(), rt.logits().end());
    // Writing at position 0 again replaces the earlier token, so both passes see an empty past and
    // their logits can be compared exactly.
    ASSERT_TRUE(rt.forward_token(0, 0, true).has_value());
    EXPECT_EQ(std::vector<float>(rt.logits().begin(), rt.logits().end()), bad);
    EXPECT_EQ(rt.logits().size(), rt.n_vocab());

    const std::vector<uint32_t> prompt = rt.tokenizer().encode("The cat sat", kBosAdd);
    ASSERT_TRUE(rt.forward_tokens(prompt, 0, true).has_value());
    // Writing at an earlier position cuts the cache there.
    ASSERT_TRUE(rt.forward_token(prompt[1], 1, true).has_value());
    // Position 0 is kept and position 1 is written anew, which leaves two tokens however long the
    // prompt was.
    EXPECT_EQ(rt.cached_tokens().size(), 2u);
    EXPECT_EQ(rt.kv_len(), 2u);

    // A pass that fails (a position past the context) leaves the KV length at most the
    // cached tokens.
    EXPECT_FALSE(rt.forward_token(1, rt.context_len() + 5, true).has_value());
    EXPECT_LE(rt.kv_len(), rt.cached_tokens().size());

    // One value more than a full row cannot be split into whole hidden vectors, so the batch is
    // refused.
    std::vector<float> wrong(rt.hidden_dim() + 1, 0.0f);
    EXPECT_FALSE(rt.prefill_hidden_batch(wrong, 0, false).has_value());
}

TEST(ModelRuntimeTest, TextEmbeddingsAreUnitLengthAndLeaveNoCache) {
    HALVOREN_SHARED_MODEL(path, "stories260K.gguf");
    ModelRuntime rt = load_stories(path);
    // Puts tokens in the cache first, so that finding it empty after the embedding shows it was
    // cleared.
    ASSERT_TRUE(rt.forward_tokens(rt.tokenizer().encode("A dog", kBosAdd), 0, true).has_value());
    auto a = rt.embed_text("The cat sat on the mat.");
    ASSERT_TRUE(a.has_value()) << a.error().message();
    EXPECT_EQ(a->values.size(), rt.hidden_dim());
    EXPECT_GT(a->tokens, 3u);
    EXPECT_TRUE(rt.cached_tokens().empty());
    EXPECT_EQ(rt.kv_len(), 0u);
    double sum = 0;
    // A vector of unit length has squares that add up to 1. Summing in double keeps the rounding
    // error of the check itself small.
    for (float v : a->values) sum += static_cast<double>(v) * v;
    EXPECT_NEAR(sum, 1.0, 1e-4);
    auto again = rt.embed_text("The cat sat on the mat.");
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(again->values, a->values);
    auto other = rt.embed_text("Lily ran to the park with her friends.");
    ASSERT_TRUE(other.has_value());
    EXPECT_NE(other->values, a->values);
    auto empty = rt.embed_text("");
    ASSERT_TRUE(empty.has_value());
    // Empty text is not an error and counts as one token.
    EXPECT_EQ(empty->tokens, 1u);
}

// A model that stays resident has every layer read during the load, back to back, so the
// first pass reads nothing and finds every layer staged, as every pass after it does.
TEST(ModelRuntimeTest, ResidentLayersAreReadAtLoad) {
    HALVOREN_SHARED_MODEL(path, "stories260K.gguf");
    ModelRuntime rt = load_stories(path);
    ASSERT_TRUE(rt.all_layers_resident());
    const uint64_t layers = rt.layer_order().size();
    const PrefetchStats loaded = rt.prefetch_stats();
    // During the load each layer misses once and is read once.
    EXPECT_EQ(loaded.misses, layers);
    EXPECT_EQ(loaded.layers_loaded, layers);
    EXPECT_EQ(loaded.prefetching, 0u);
    EXPECT_GT(loaded.nvme_bytes_read, 0u);
    ASSERT_TRUE(rt.forward_token(1, 0, true).has_value());
    const PrefetchStats first = rt.prefetch_stats();
    EXPECT_EQ(first.nvme_bytes_read, loaded.nvme_bytes_read);
    // Compared as a difference, so hits already counted during the load do not matter.
    EXPECT_EQ(first.warm_hits - loaded.warm_hits, layers);
    ASSERT_TRUE(rt.forward_tokens(std::vector<uint32_t>{2, 3, 4}, 1, true).has_value());
    const PrefetchStats later = rt.prefetch_stats();
    EXPECT_EQ(later.misses, layers);
    EXPECT_EQ(later.nvme_bytes_read, loaded.nvme_bytes_read);
    // A batch of three tokens passes through each layer once, so hits rise by the layer count and
    // not by three times that.
    EXPECT_EQ(later.warm_hits - first.warm_hits, layers);
}

}  // namespace
}  // namespace halvoren
