/*
 * Pins the model's starting weights, its embeddings and its softmax to fixed numbers, so a change
 * in initialisation or arithmetic shows up here. Token ids, from the tokenizer or written by hand,
 * go through embed, and the softmax checks change the temperature on one model between calls.
 * Results that must repeat bit for bit use exact equality, while worked decimals use a tolerance.
 */
#include "pelmora/pel/pel_model.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "pelmora/pel/pel_tokenizer.h"

namespace pelmora {
namespace {

TEST(PelModel, HashInitialisedTable) {
    PelModel model(64, 532);
    const auto& e = model.embeddings();
    // 64 * 532 = 34048, so index 34047 below is the last weight.
    ASSERT_EQ(e.size(), 34048u);
    EXPECT_FLOAT_EQ(e[0], 0.049488153f);
    EXPECT_FLOAT_EQ(e[1], -0.026905049f);
    EXPECT_FLOAT_EQ(e[2], 0.096701756f);
    EXPECT_FLOAT_EQ(e[64], -0.039676785f);
    EXPECT_FLOAT_EQ(e[34047], 0.090131156f);
    for (float w : e) {
        EXPECT_GE(w, -0.1f);
        EXPECT_LE(w, 0.1f);
    }
    for (uint64_t r = 0; r < 64; ++r) {
        for (uint64_t c = 0; c < 64; ++c) EXPECT_EQ(model.projection()[r * 64 + c], r == c ? 1.0f : 0.0f);
        EXPECT_EQ(model.bias()[r], 0.0f);
    }
    EXPECT_FLOAT_EQ(model.temperature(), 0.85f);
}

TEST(PelModel, EmbedOfEmptyTextIsUnitVector) {
    PelTokenizer tok;
    PelModel model(64, tok.vocab_size());
    // Empty text still produces the two marker ids 2 and 3, so there is something to embed; an
    // empty id list gives zeros instead.
    auto v = model.embed(tok.tokenize(""));
    ASSERT_EQ(v.size(), 64u);
    EXPECT_NEAR(v[0], 0.1127, 5e-5);
    EXPECT_NEAR(v[1], -0.2113, 5e-5);
    EXPECT_NEAR(v[2], -0.1112, 5e-5);
    EXPECT_NEAR(v[3], -0.0110, 5e-5);
    double norm = 0;
    for (float x : v) norm += double(x) * x;
    EXPECT_NEAR(norm, 1.0, 1e-6);
}

TEST(PelModel, EmbedEdgeCases) {
    PelModel model(8, 10);
    EXPECT_EQ(model.embed({}), std::vector<float>(8, 0.0f));
    std::vector<uint32_t> high{12}, low{2};
    EXPECT_EQ(model.embed(high), model.embed(low));  // ids wrap modulo vocab_size
    // Deterministic: a second model gives bit-identical output.
    PelModel again(8, 10);
    std::vector<uint32_t> ids{1, 5, 7, 7};
    EXPECT_EQ(model.embed(ids), again.embed(ids));
}

TEST(PelModel, Softmax) {
    PelModel model(4, 4);
    EXPECT_TRUE(model.softmax({}).empty());
    model.set_temperature(0.7f);
    std::vector<float> zeros{0, 0};
    EXPECT_EQ(model.softmax(zeros), (std::vector<float>{0.5f, 0.5f}));
    std::vector<float> s{1.0f, 2.0f};
    auto reference = [&](float tau) {
        // Subtracting the larger score first makes the top term exp(0) = 1. The comparisons are
        // exact, so this order of operations matters. For tau 0.7, a is about 0.24 and the result
        // about {0.19, 0.81}.
        float a = std::exp(1.0f / tau - 2.0f / tau), b = 1.0f;
        return std::vector<float>{a / (a + b), b / (a + b)};
    };
    EXPECT_EQ(model.softmax(s), reference(0.7f));
    // Each of these temperatures has to behave like 1.0, including the small positive 0.01. NaN
    // needs its own case because ordinary comparisons with it are false.
    for (float t : {0.01f, 0.0f, -1.0f, std::numeric_limits<float>::quiet_NaN()}) {
        model.set_temperature(t);
        EXPECT_EQ(model.softmax(s), reference(1.0f)) << t;
    }
}

}  // namespace
}  // namespace pelmora
