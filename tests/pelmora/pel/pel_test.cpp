/*
 * Checks the decision engine with worked numbers for word overlap, verify, classify, route and
 * score, then for the grounded forms that blend in neighbours from an example index. Plain results
 * serve as the baseline: the grounded test computes them first and rebuilds the expected blend
 * from them. A fake index supplies fixed hits and records what it was asked, so query length,
 * neighbour count and error passing can be checked without a real search.
 */
#include "pelmora/pel/pel.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace pelmora {
namespace {

// Ignores the query's values and returns the hits it was built with, or an error when fail is set.
// Tests set dim to differ from the embedding width to see how the caller adapts its query.
class FakeIndex : public PelExampleIndex {
public:
    FakeIndex(size_t dim, std::vector<std::pair<uint64_t, float>> hits, bool fail = false)
        : dim_(dim), hits_(std::move(hits)), fail_(fail) {}
    size_t dimension() const override { return dim_; }
    DbResult<std::vector<std::pair<uint64_t, float>>> search(std::span<const float> q, size_t k) const override {
        // Recorded before the failure branch, so the request is visible even when the search
        // fails.
        last_len = q.size();
        last_k = k;
        if (fail_) return std::unexpected(DbError::vector_dimension_mismatch(dim_, q.size()));
        auto out = hits_;
        // Keeps to the search contract of at most k results.
        if (out.size() > k) out.resize(k);
        return out;
    }
    // Mutable because search is const but still has to record its arguments.
    mutable size_t last_len = 0;
    mutable size_t last_k = 0;

private:
    size_t dim_;
    std::vector<std::pair<uint64_t, float>> hits_;
    bool fail_;
};

TEST(PelWords, WordSetAndOverlap) {
    auto a = word_set("The cat, the CAT!");
    // Words are lower-cased, stripped of punctuation and kept once each, in order of first
    // appearance.
    EXPECT_EQ(a.words, (std::vector<std::string>{"the", "cat"}));
    EXPECT_FLOAT_EQ(word_overlap(a, word_set("")), 0.0f);
    // One shared word out of two gives 1 / 2 = 0.5.
    EXPECT_FLOAT_EQ(word_overlap(a, word_set("cat dog")), 0.5f);
    // Prefix pairs count 0.7 only for words over three bytes.
    EXPECT_FLOAT_EQ(word_overlap(word_set("refunds"), word_set("refund")), 0.7f);
    // "cat" is a prefix of "cats" but has only three bytes, so the pair earns nothing.
    EXPECT_FLOAT_EQ(word_overlap(word_set("cats"), word_set("cat")), 0.0f);
    EXPECT_FLOAT_EQ(word_overlap(word_set("refund refunds"), word_set("refund")), 1.0f);  // capped
}

TEST(Pel, VerifyWorkedValues) {
    Pel pel;
    auto same = pel.verify("The refund was approved yesterday", "The refund was approved yesterday", 0.5f);
    EXPECT_NEAR(same.probability, 0.985, 5e-4);
    EXPECT_TRUE(same.accepted);
    // The margin is signed: about 0.985 - 0.5 = 0.485 here, and negative for a rejected claim.
    EXPECT_FLOAT_EQ(same.margin, same.probability - 0.5f);

    auto neg = pel.verify("The refund was approved yesterday", "The refund was not approved", 0.5f);
    EXPECT_NEAR(neg.probability, 0.013, 5e-4);
    EXPECT_FALSE(neg.accepted);
    EXPECT_FLOAT_EQ(neg.threshold, 0.5f);
    // Negation disagreement caps the probability whatever the overlap.
    auto neg2 = pel.verify("alpha beta gamma", "not alpha beta gamma", 0.5f);
    // The claim contains every word of the text, so only the "not" can pull the result this low.
    EXPECT_LE(neg2.probability, 0.0145f);
}

TEST(Pel, VerifyNegationWordsAndContradiction) {
    Pel pel;
    // "dont" is a negation word; "don't" splits into "don" and "t".
    EXPECT_LE(pel.verify("we pay now", "we dont pay now", 0.5f).probability, 0.0145f);
    EXPECT_GT(pel.verify("we pay now", "we don't pay now", 0.5f).probability, 0.0145f);
    // Same four words, neighbouring pairs all differ: the contradiction term applies.
    auto swapped = pel.verify("dog bites man today", "man bites dog today", 0.5f);
    auto same = pel.verify("dog bites man today", "dog bites man today", 0.5f);
    // The pairs are "dog bites", "bites man", "man today" against "man bites", "bites dog", "dog
    // today". Word overlap is complete in both calls, so it is word order that separates these two
    // results.
    EXPECT_LT(swapped.probability, 0.1f);
    EXPECT_GT(same.probability, 0.98f);
}

TEST(Pel, ClassifyWorkedValues) {
    Pel pel;
    auto choice = pel.classify("My card was charged twice for the subscription", {"billing", "technical", "sales"});
    ASSERT_TRUE(choice.has_value());
    EXPECT_EQ(choice->label, "billing");
    ASSERT_EQ(choice->ranked.size(), 3u);
    EXPECT_EQ(choice->ranked[0].first, "billing");
    // "sales" was given after "technical" but ranks above it by about 0.004, which shows the list
    // is sorted by probability and not left in input order.
    EXPECT_EQ(choice->ranked[1].first, "sales");
    EXPECT_EQ(choice->ranked[2].first, "technical");
    EXPECT_NEAR(choice->ranked[0].second, 0.928, 5e-4);
    EXPECT_NEAR(choice->ranked[1].second, 0.038, 5e-4);
    EXPECT_NEAR(choice->ranked[2].second, 0.034, 5e-4);
    EXPECT_FLOAT_EQ(choice->probability, choice->ranked[0].second);
    // Natural-log entropy over all three probabilities: roughly 0.069 + 0.124 + 0.115, or about
    // 0.31 from the rounded figures.
    EXPECT_NEAR(choice->entropy, 0.307, 5e-4);
}

TEST(Pel, ClassifyEdgeCases) {
    Pel pel;
    auto one = pel.classify("anything at all", {"only"});
    ASSERT_TRUE(one.has_value());
    EXPECT_EQ(one->label, "only");
    EXPECT_FLOAT_EQ(one->probability, 1.0f);
    // A single certain choice has entropy -1 * ln(1) = 0.
    EXPECT_FLOAT_EQ(one->entropy, 0.0f);

    // Repeated labels are accepted, and each copy takes part in the ranking.
    auto tie = pel.classify("unrelated words", {"same", "same", "same"});
    ASSERT_TRUE(tie.has_value());
    EXPECT_EQ(tie->ranked[0].first, "same");

    auto empty = pel.classify("text", {});
    ASSERT_FALSE(empty.has_value());
    EXPECT_EQ(empty.error().message(), "Internal error: Pel::classify requires at least one candidate choice");
    auto route = pel.route("text", {});
    ASSERT_FALSE(route.has_value());
    EXPECT_EQ(route.error().message(), "Internal error: Pel::route requires at least one route option");
}

TEST(Pel, NanWeightsStillRankInInputOrder) {
    PelConfig config;
    // The NaN weight carries into the scores, and NaN compares false with everything, so nothing
    // can order the labels and their input order has to stand.
    config.lexical_weight = std::numeric_limits<float>::quiet_NaN();
    Pel pel(config);
    auto c = pel.classify("billing text", {"first", "second", "third"});
    ASSERT_TRUE(c.has_value());
    EXPECT_EQ(c->ranked[0].first, "first");
    EXPECT_EQ(c->ranked[2].first, "third");
}

TEST(Pel, KeywordListChosenByFirstTriggerWord) {
    Pel pel;
    const char* text = "the app crashes with a stack error";
    // "Tech Support" boosts by the tech list (tech comes first), "Support tech" by the support list.
    auto c = pel.classify(text, {"Tech Support", "Support tech"});
    ASSERT_TRUE(c.has_value());
    EXPECT_EQ(c->label, "Tech Support");
    // Both labels hold the same two words, so word overlap cannot separate them; the gap comes
    // from which keyword list each one picked.
    EXPECT_GT(c->probability, 0.9f);
    // "issue tracker" has no trigger word; "Billing issues" uses the billing list.
    auto b = pel.classify("refund my card payment", {"issue tracker", "Billing issues"});
    ASSERT_TRUE(b.has_value());
    EXPECT_EQ(b->label, "Billing issues");
}

TEST(Pel, RouteLeavesOutEveryCopyOfTheWinner) {
    Pel pel;
    auto r = pel.route("My card was charged twice for the subscription", {"billing", "sales", "billing", "technical"});
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->route, "billing");
    // Copies are removed by label, not by position. Dropping just the top entry would leave the
    // second "billing" as an alternative to itself.
    EXPECT_EQ(r->alternatives, (std::vector<std::string>{"sales", "technical"}));
}

TEST(Pel, ScoreWorkedValues) {
    Pel pel;
    auto s = pel.score("Server outage caused database downtime", "infrastructure outage");
    // Only words found in the text are reported, so "infrastructure" is left out.
    EXPECT_EQ(s.matched, (std::vector<std::string>{"outage"}));
    EXPECT_NEAR(s.probability, 0.893, 5e-4);
    // Percent is the probability times 100, and the tolerance is scaled by 100 with it.
    EXPECT_NEAR(s.percent, 89.3, 5e-2);

    auto same = pel.score("quarterly revenue report", "quarterly revenue report");
    EXPECT_NEAR(same.probability, 0.996, 5e-4);
    EXPECT_LE(same.percent, 100.0f);

    auto empty = pel.score("some text", "");
    EXPECT_TRUE(empty.matched.empty());
    // Coverage 0: only the cosine term is left.
    float c = pel.cosine("some text", "");
    // This is the logistic function of 1.4 * c. A cosine of 0 would give 0.5, and a cosine of 0.5
    // would give about 0.67.
    EXPECT_FLOAT_EQ(empty.probability, 1.0f / (std::exp(c * 0.4f * -3.5f) + 1.0f));
}

TEST(Pel, DeterministicAcrossEngines) {
    Pel a, b;
    auto x = a.verify("alpha beta", "beta gamma", 0.5f);
    auto y = b.verify("alpha beta", "beta gamma", 0.5f);
    // Exact equality is intended: two separately built engines must hold identical weights, and
    // non-ASCII text must embed identically too.
    EXPECT_EQ(x.probability, y.probability);
    EXPECT_EQ(a.embed_text("Grüße aus Kuala Lumpur"), b.embed_text("Grüße aus Kuala Lumpur"));
}

TEST(Pel, GroundedBlends) {
    Pel pel;
    const char* text = "The refund was approved yesterday";
    auto plain = pel.verify(text, text, 0.5f);

    FakeIndex empty(64, {});
    auto g0 = pel.verify_grounded(text, text, empty, 0);
    ASSERT_TRUE(g0.has_value());
    EXPECT_EQ(empty.last_k, 1u);  // k = 0 searches for one neighbour
    // With no neighbours the support is a neutral 0.5 and not 0, so an empty index does not count
    // as evidence against the claim.
    EXPECT_FLOAT_EQ(g0->support, 0.5f);
    // With the plain probability near 0.985 this is about 0.591 + 0.2 = 0.791.
    EXPECT_FLOAT_EQ(g0->probability, 0.6f * plain.probability + 0.4f * 0.5f);
    EXPECT_TRUE(g0->accepted);

    // Distances 0, 1 and 3 give similarities 1, 0.5 and 0 (clamped).
    FakeIndex three(32, {{7, 0.0f}, {8, 1.0f}, {9, 3.0f}});
    auto g = pel.verify_grounded(text, "nothing alike here", three, 3);
    ASSERT_TRUE(g.has_value());
    EXPECT_EQ(three.last_len, 32u);  // cut to the index's dimension
    ASSERT_EQ(g->hits.size(), 3u);
    // The similarities fit 1 - distance / 2, where a distance of 3 would give -0.5 and is raised
    // to 0.
    EXPECT_EQ(g->hits[0], (std::pair<uint64_t, float>{7, 1.0f}));
    EXPECT_EQ(g->hits[1], (std::pair<uint64_t, float>{8, 0.5f}));
    EXPECT_EQ(g->hits[2], (std::pair<uint64_t, float>{9, 0.0f}));
    // The mean of the three similarities: (1 + 0.5 + 0) / 3 = 0.5.
    EXPECT_FLOAT_EQ(g->support, 0.5f);

    FakeIndex wide(100, {{1, 0.0f}});
    auto c = pel.classify_grounded("My card was charged twice", {"billing", "sales"}, wide, 3);
    ASSERT_TRUE(c.has_value());
    EXPECT_EQ(wide.last_len, 100u);  // padded with zeros
    auto pc = pel.classify("My card was charged twice", {"billing", "sales"});
    // The index changes only the confidence; label and entropy match the plain classification.
    EXPECT_EQ(c->label, pc->label);
    // The single hit at distance 0 gives a support of 1, so the index adds the full 0.35. The cap
    // keeps rounding from pushing the sum above 1.
    EXPECT_FLOAT_EQ(c->confidence, std::min(1.0f, 0.65f * pc->probability + 0.35f * 1.0f));
    EXPECT_FLOAT_EQ(c->entropy, pc->entropy);

    FakeIndex failing(64, {}, true);
    auto f = pel.verify_grounded(text, text, failing, 3);
    ASSERT_FALSE(f.has_value());
    // The index's own error comes back with its kind intact instead of being replaced by neutral
    // support.
    EXPECT_EQ(f.error().kind(), DbError::Kind::VectorDimensionMismatch);
    // Both faults are present here, an empty choice list and a failing index. The Internal error
    // shows that the missing choices are reported ahead of the search failure.
    auto fc = pel.classify_grounded(text, {}, failing, 3);
    ASSERT_FALSE(fc.has_value());
    EXPECT_EQ(fc.error().kind(), DbError::Kind::Internal);
}

}  // namespace
}  // namespace pelmora
