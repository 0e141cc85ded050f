/*
 * Pins the sampler's arithmetic: seeding, greedy choice, repeat penalty, the top-k, top-p and
 * min-p cuts, and the weighted draw. Most tests read the result through distribution(), which
 * gives the probabilities after penalty and cuts, and use sample() where the draw itself matters.
 * The generator state is part of the contract: a choice that needs no randomness must leave it
 * unchanged, or later draws for the same seed would shift.
 */
#include "engine/runtime/decoding/sampler.h"

#include "tests/support/allocation_counter.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <limits>
#include <vector>


namespace halvoren {
namespace {

constexpr float kInf = std::numeric_limits<float>::infinity();
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// A penalty of 1 switches the repeat penalty off, so tests that omit it see only temperature and
// cuts. The seed and the repeat window keep their defaults.
GenerationOptions options(float temperature, uint64_t top_k, float top_p, float min_p, float penalty = 1.0f) {
    GenerationOptions o;
    o.temperature = temperature;
    o.top_k = top_k;
    o.top_p = top_p;
    o.min_p = min_p;
    o.repeat_penalty = penalty;
    return o;
}

TEST(SamplerTest, SeedingAndGeneratorSteps) {
    EXPECT_EQ(Sampler::seed_state(42), 0xBDD732262FEB6E95ULL);
    EXPECT_EQ(Sampler::seed_state(0x61C8864680B583EBULL), 0xA5A55A5A12345678ULL);

    Sampler s(GenerationOptions{});
    EXPECT_EQ(s.rng_state(), 0xBDD732262FEB6E95ULL);
    const float expected[] = {3256556.0f, 9439395.0f, 8155507.0f};
    // Each draw is an integer times 2^-24, which a float holds exactly, so the comparison can be
    // exact: 3256556 / 16777216 is about 0.194106.
    for (float r : expected) EXPECT_EQ(s.next_uniform(), r * 0x1p-24f);

    Sampler again(GenerationOptions{});
    EXPECT_NEAR(again.next_uniform(), 0.194106f, 1e-6f);
    EXPECT_NEAR(again.next_uniform(), 0.562632f, 1e-6f);
    EXPECT_NEAR(again.next_uniform(), 0.486106f, 1e-6f);
}

TEST(SamplerTest, EmptyAndNonFiniteLogits) {
    Sampler s(options(1.0f, 40, 0.9f, 0.05f));
    EXPECT_EQ(s.sample({}, {}), 0u);
    EXPECT_TRUE(s.distribution({}, {}).empty());

    // Positive infinity is as unusable as NaN here. With no finite logit left the answer is token
    // 0, and the generator does not step.
    const std::vector<float> bad = {kNaN, -kInf, kInf};
    const uint64_t before = s.rng_state();
    EXPECT_EQ(s.sample(bad, {}), 0u);
    EXPECT_EQ(s.rng_state(), before);
    EXPECT_EQ(s.distribution(bad, {}), (std::vector<float>{1.0f, 0.0f, 0.0f}));

    Sampler greedy(options(0.0f, 40, 0.9f, 0.05f));
    EXPECT_EQ(greedy.sample(bad, {}), 0u);
    EXPECT_EQ(greedy.distribution(bad, {}), (std::vector<float>{1.0f, 0.0f, 0.0f}));
}

TEST(SamplerTest, GreedyTakesLowestIndexAndNoGeneratorStep) {
    const std::vector<float> logits = {1.0f, 3.0f, 3.0f};
    // Three ways into greedy choice: temperature 0, top-k 1 even at a high temperature, and a
    // negative temperature. The tie at 3.0 goes to index 1, the lower one.
    for (auto o : {options(0.0f, 40, 0.9f, 0.05f), options(5.0f, 1, 0.9f, 0.05f), options(-2.0f, 0, 1.0f, 0.0f)}) {
        Sampler s(o);
        const uint64_t before = s.rng_state();
        EXPECT_EQ(s.sample(logits, {}), 1u);
        EXPECT_EQ(s.distribution(logits, {}), (std::vector<float>{0.0f, 1.0f, 0.0f}));
        EXPECT_EQ(s.rng_state(), before);
    }
}

TEST(SamplerTest, RepeatPenaltyPerOccurrenceInWindow) {
    // Greedy over a vocabulary where the penalised entry decides the winner.
    auto penalised = [](float penalty, uint64_t window, std::vector<float> logits, std::vector<uint32_t> history) {
        // Temperature 1 with no cuts leaves a plain softmax, so log(p0 / p1) is exactly the
        // difference of the two logits.
        auto o = options(1.0f, 0, 1.0f, 0.0f, penalty);
        o.repeat_window = window;
        Sampler s(o);
        auto p = s.distribution(logits, history);
        // Recover the penalised logit of index 0 from the softmax against index 1 (logit 0).
        return std::log(p[0] / p[1]);
    };
    // The penalty applies once per occurrence: 8 / 2 / 2 = 2. Negative logits are multiplied
    // instead, so -1 becomes -4 in the next row, where id 7 lies outside the vocabulary and is
    // skipped.
    EXPECT_NEAR(penalised(2.0f, 64, {8.0f, 0.0f}, {0, 0}), 2.0f, 1e-5f);
    EXPECT_NEAR(penalised(2.0f, 64, {-1.0f, 0.0f}, {0, 7, 0}), -4.0f, 1e-5f);
    EXPECT_NEAR(penalised(2.0f, 1, {8.0f, 0.0f}, {0, 0}), 4.0f, 1e-5f);       // window holds one
    EXPECT_NEAR(penalised(2.0f, 0, {8.0f, 0.0f}, {0, 0}), 8.0f, 1e-5f);       // window 0: off
    EXPECT_NEAR(penalised(1.0000005f, 64, {8.0f, 0.0f}, {0}), 8.0f, 1e-5f);  // within 1e-6 of 1
    EXPECT_NEAR(penalised(2.0f, 64, {8.0f, 0.0f}, {5, 99}), 8.0f, 1e-5f);    // out-of-range ids

    // A logit of 0 stays 0 (multiplied); the other entry gets divided.
    auto o = options(1.0f, 0, 1.0f, 0.0f, 2.0f);
    Sampler s(o);
    auto p = s.distribution(std::vector<float>{0.0f, 2.0f}, std::vector<uint32_t>{0, 1});
    EXPECT_NEAR(std::log(p[1] / p[0]), 1.0f, 1e-5f);
}

TEST(SamplerTest, WorkedExample) {
    Sampler s(options(1.0f, 40, 0.9f, 0.05f));
    const std::vector<float> logits = {2.0f, 1.0f, 0.0f};
    auto d = s.distribution(logits, {});
    // The softmax of 2, 1, 0 is about 0.665, 0.245, 0.090. The first two reach 0.910, past top-p
    // 0.9, so token 2 is cut and the rest is divided by 0.910, giving 0.731 and 0.269.
    EXPECT_NEAR(d[0], 0.665f / 0.910f, 1e-3f);
    EXPECT_NEAR(d[1], 0.245f / 0.910f, 1e-3f);
    EXPECT_EQ(d[2], 0.0f);

    // Find a sampler state whose next uniform is near 0.8 by stepping a copy.
    Sampler probe(options(1.0f, 40, 0.9f, 0.05f));
    int steps = 0;
    // The break skips the increment, so steps counts the draws before the matching one. Advancing
    // probe by that many leaves the match as its next draw.
    for (Sampler c = probe;; ++steps) {
        const float u = c.next_uniform();
        if (u > 0.78f && u < 0.82f) break;
    }
    for (int i = 0; i < steps; ++i) (void)probe.next_uniform();
    // A uniform near 0.8 lies above token 0's share of 0.731, so it falls to token 1.
    EXPECT_EQ(probe.sample(logits, {}), 1u);

    // And one near 0.1 picks token 0; token 2 is cut by top-p and never drawn.
    Sampler many(options(1.0f, 40, 0.9f, 0.05f));
    int counts[3] = {};
    for (int i = 0; i < 2000; ++i) ++counts[many.sample(logits, {})];
    EXPECT_EQ(counts[2], 0);
    EXPECT_GT(counts[0], counts[1]);
}

TEST(SamplerTest, CutsTable) {
    struct Case {
        float top_p;
        float min_p;
        std::vector<float> probs;
        size_t kept;
    };
    const std::vector<Case> cases = {
        {0.5f, 0.0f, {0.5f, 0.3f, 0.2f}, 1}, {0.5f, 0.0f, {0.4f, 0.3f, 0.3f}, 2}, {0.0f, 0.0f, {0.5f, 0.3f, 0.2f}, 3},
        {1.0f, 0.0f, {0.5f, 0.3f, 0.2f}, 3}, {1.5f, 0.0f, {0.5f, 0.3f, 0.2f}, 3}, {1.0f, 0.5f, {0.5f, 0.3f, 0.2f}, 2},
        {1.0f, 0.7f, {0.5f, 0.3f, 0.2f}, 1},
    };
    for (const auto& c : cases) {
        std::vector<float> logits;
        // Softmax undoes the logarithm when the inputs sum to 1, so each row's probabilities reach
        // the cuts as written.
        for (float p : c.probs) logits.push_back(std::log(p));
        Sampler s(options(1.0f, 0, c.top_p, c.min_p));
        auto d = s.distribution(logits, {});
        size_t nonzero = 0;
        for (float p : d) nonzero += p > 0.0f;
        // Top-p keeps the token that reaches the bound: 0.4 is short of 0.5, so a second one
        // stays. Top-p 0 or at least 1 cuts nothing. Min-p is relative to the largest probability:
        // 0.5 * 0.5 = 0.25 keeps 0.5 and 0.3.
        EXPECT_EQ(nonzero, c.kept) << c.top_p << " " << c.min_p;
    }
}

TEST(SamplerTest, MinPAboveOneOnlyInSample) {
    const std::vector<float> logits = {1.0f, 0.9f, 0.8f};
    Sampler s(options(1.0f, 0, 1.0f, 1.5f));
    // No token can reach 1.5 times the largest probability, so sample() is left with the top one,
    // while distribution() still gives the others weight.
    for (int i = 0; i < 50; ++i) EXPECT_EQ(s.sample(logits, {}), 0u);
    auto d = s.distribution(logits, {});
    EXPECT_GT(d[2], 0.0f);
}

TEST(SamplerTest, TopKAndTieOrderInDistribution) {
    Sampler s(options(1.0f, 2, 1.0f, 0.0f));
    auto d = s.distribution(std::vector<float>{1.0f, 2.0f, 2.0f, 2.0f}, {});
    // Three tokens tie for two places, and the lower indices win them. Below, a k of 0 or of at
    // least the vocabulary size cuts nothing.
    EXPECT_NEAR(d[1], 0.5f, 1e-6f);
    EXPECT_NEAR(d[2], 0.5f, 1e-6f);
    EXPECT_EQ(d[3], 0.0f);
    for (uint64_t k : {0u, 4u, 9u}) {
        Sampler all(options(1.0f, k, 1.0f, 0.0f));
        auto full = all.distribution(std::vector<float>{1.0f, 2.0f, 2.0f, 2.0f}, {});
        EXPECT_GT(full[0], 0.0f) << k;
    }
}

TEST(SamplerTest, SameSeedSameSequence) {
    std::vector<float> logits(300);
    for (size_t i = 0; i < logits.size(); ++i) logits[i] = std::sin(static_cast<float>(i)) * 3.0f;
    Sampler a(GenerationOptions{});
    Sampler b(GenerationOptions{});
    std::vector<uint32_t> history;
    for (int i = 0; i < 100; ++i) {
        const uint32_t t = a.sample(logits, history);
        EXPECT_EQ(t, b.sample(logits, history));
        history.push_back(t);
    }
}

TEST(SamplerTest, SteadyStateSampleAllocatesNothing) {
    std::vector<float> logits(151936);
    for (size_t i = 0; i < logits.size(); ++i) logits[i] = std::cos(static_cast<float>(i) * 0.37f) * 4.0f;
    std::vector<uint32_t> history(200, 17);
    Sampler s(GenerationOptions{});
    (void)s.sample(logits, history);  // first call sizes the scratch vectors
    const uint64_t before = testing::allocations_on_this_thread();
    for (int i = 0; i < 20; ++i) {
        const uint32_t t = s.sample(logits, history);
        // Overwriting in place keeps the history from allocating, which would be counted against
        // the sampler.
        history[static_cast<size_t>(i)] = t;
    }
    EXPECT_EQ(testing::allocations_on_this_thread(), before);
}

TEST(SamplerTest, DrawWeighted) {
    Sampler s(GenerationOptions{});
    const uint64_t before = s.rng_state();
    // Zero, negative, NaN and infinite weights do not count. If none is usable the result is 0
    // without a generator step; a single usable weight still takes one.
    EXPECT_EQ(s.draw_weighted(std::vector<float>{0.0f, kNaN, -1.0f, 0.0f}), 0u);
    EXPECT_EQ(s.draw_weighted({}), 0u);
    EXPECT_EQ(s.rng_state(), before);
    EXPECT_EQ(s.draw_weighted(std::vector<float>{0.0f, 2.0f, 0.0f}), 1u);
    EXPECT_NE(s.rng_state(), before);
    EXPECT_EQ(s.draw_weighted(std::vector<float>{kInf, 0.0f, 3.0f, kNaN}), 2u);
}

}  // namespace
}  // namespace halvoren
