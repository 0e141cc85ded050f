#include "pelmora/vector/distance.h"

#include <bit>
#include <cmath>
#include <limits>
#include <random>
#include <vector>

#include <gtest/gtest.h>

namespace pelmora {
namespace {

using V = std::vector<float>;
constexpr float kMax = 3.4028235e38f;
constexpr float kSqrtMax = 1.8446743e19f;
const float kInf = std::numeric_limits<float>::infinity();

uint32_t bits(float f) { return std::bit_cast<uint32_t>(f); }

TEST(VectorDistance, CosineFallbacksAndShapes) {
    EXPECT_NEAR(cosine_distance(V{1, 2, 3}, V{1, 2, 3}), 0.0f, 1e-6f);
    EXPECT_NEAR(cosine_distance(V{1, 2, 3}, V{-1, -2, -3}), 2.0f, 1e-6f);
    EXPECT_FLOAT_EQ(cosine_distance(V{1, 0}, V{0, 1}), 1.0f);
    // Fixed answers: empty, length mismatch, a zero vector, overflowing norms or dot.
    struct Case { V a, b; };
    const Case fixed[] = {
        {{}, {}}, {{1, 2}, {1, 2, 3}}, {{0, 0}, {1, 1}}, {{1, 1}, {0, 0}},
        {{3e38f, 1}, {3e38f, 1}}, {{1e20f, 1e20f}, {1, 1}}, {{kInf, 1}, {1, 1}},
    };
    for (const auto& c : fixed) EXPECT_EQ(cosine_distance(c.a, c.b), 1.0f);
    // Rounding never leaves 0..2.
    std::mt19937 rng(7);
    std::normal_distribution<float> nd;
    for (int t = 0; t < 200; ++t) {
        V a(37), b;
        for (auto& x : a) x = nd(rng);
        b = a;
        const float d = cosine_distance(a, b);
        EXPECT_GE(d, 0.0f);
        for (auto& x : b) x = -x;
        EXPECT_LE(cosine_distance(a, b), 2.0f);
    }
}

TEST(VectorDistance, SquaredEuclideanAndPlainRules) {
    EXPECT_EQ(l2_distance_squared(V{1, 2}, V{1, 2, 3}), kMax);
    EXPECT_EQ(l2_distance_squared(V{}, V{}), 0.0f);
    EXPECT_EQ(l2_distance_squared(V{3e38f}, V{-3e38f}), kInf);  // no overflow check
    // Every tail length of the 16/8/4/1 walk sums every component.
    for (size_t n = 0; n < 40; ++n) {
        V a(n), b(n, 0.0f);
        for (size_t i = 0; i < n; ++i) a[i] = static_cast<float>(i + 1);
        float want = 0;
        for (size_t i = 0; i < n; ++i) want += a[i] * a[i];
        EXPECT_FLOAT_EQ(l2_distance_squared(a, b), want) << n;
        if (n > 0) {
            EXPECT_NEAR(cosine_distance(a, a), 0.0f, 1e-6f) << n;
            EXPECT_FLOAT_EQ(vector_distance(a, b, DistanceMetric::DotProduct), 0.0f) << n;
            EXPECT_FLOAT_EQ(vector_distance(a, a, DistanceMetric::DotProduct), -want) << n;
        }
    }

    EXPECT_EQ(vector_distance(V{1, 2}, V{1, 2, 3}, DistanceMetric::Euclidean), kSqrtMax);
    EXPECT_EQ(vector_distance(V{0, 0}, V{3, 4}, DistanceMetric::Euclidean), 5.0f);
    EXPECT_EQ(vector_distance(V{3e38f}, V{-3e38f}, DistanceMetric::Euclidean), kMax);
    EXPECT_EQ(vector_distance(V{1, 2, 3}, V{1, 1}, DistanceMetric::DotProduct), -3.0f);
    const float empty_dot = vector_distance(V{}, V{}, DistanceMetric::DotProduct);
    EXPECT_EQ(bits(empty_dot), bits(0.0f));  // -(-0.0) is +0.0
    EXPECT_EQ(vector_distance(V{3e38f, 3e38f}, V{3e38f, 3e38f}, DistanceMetric::DotProduct), kMax);
    EXPECT_EQ(vector_distance(V{1, 0}, V{0, 1}, DistanceMetric::Cosine), 1.0f);
    // Without an SQ8 form the pointer overload is the plain rule.
    EXPECT_EQ(vector_distance(V{0, 0}, V{3, 4}, nullptr, DistanceMetric::Euclidean), 5.0f);
}

TEST(VectorDistance, Sq8QuantizeExamples) {
    const QuantizedVector8 empty = sq8_quantize(V{});
    EXPECT_EQ(empty, (QuantizedVector8{{}, 0.0f, 0.0f, 0.0f}));
    EXPECT_EQ(sq8_quantize(V{2, 2, 2}), (QuantizedVector8{{0, 0, 0}, 2.0f, 2.0f, 1.0f}));
    EXPECT_EQ(sq8_quantize(V{0, 255, 127.5f}), (QuantizedVector8{{0, 255, 128}, 0.0f, 255.0f, 1.0f}));
    const QuantizedVector8 half = sq8_quantize(V{0, 1, 0.5f});
    EXPECT_EQ(half.quantized, (std::vector<uint8_t>{0, 255, 127}));
    EXPECT_EQ(half.step, 1.0f / 255.0f);
    EXPECT_EQ(half.max_val, 1.0f);
    const QuantizedVector8 neg = sq8_quantize(V{-1, 2, 0.5f});
    EXPECT_EQ(neg.min_val, -1.0f);
    EXPECT_EQ(neg.step, 3.0f / 255.0f);
    EXPECT_EQ(neg.quantized, (std::vector<uint8_t>{0, 255, 128}));
}

TEST(VectorDistance, Sq8Rules) {
    const V stored{0.25f, -0.5f, 1.0f, 0.0f, 0.75f};
    const QuantizedVector8 q = sq8_quantize(stored);
    const V query{0.3f, -0.4f, 0.9f, 0.1f, 0.7f};
    // SQ8 reads the codes and tracks the full-precision distance closely.
    EXPECT_NEAR(vector_distance(query, q, DistanceMetric::Cosine),
                vector_distance(query, stored, DistanceMetric::Cosine), 2e-3f);
    EXPECT_NEAR(vector_distance(query, q, DistanceMetric::Euclidean),
                vector_distance(query, stored, DistanceMetric::Euclidean), 2e-2f);
    EXPECT_NEAR(vector_distance(query, q, DistanceMetric::DotProduct),
                vector_distance(query, stored, DistanceMetric::DotProduct), 2e-2f);
    // With the SQ8 form present, the full vector is not read.
    const V other{9, 9, 9, 9, 9};
    EXPECT_EQ(vector_distance(query, other, &q, DistanceMetric::Euclidean),
              vector_distance(query, q, DistanceMetric::Euclidean));

    const V two{1, 2};
    const QuantizedVector8 none = sq8_quantize(V{});
    EXPECT_EQ(vector_distance(two, q, DistanceMetric::Cosine), 1.0f);
    EXPECT_EQ(vector_distance(V{}, none, DistanceMetric::Cosine), 1.0f);
    EXPECT_EQ(vector_distance(two, q, DistanceMetric::Euclidean), kSqrtMax);
    EXPECT_EQ(vector_distance(V{}, none, DistanceMetric::Euclidean), 0.0f);
    EXPECT_EQ(bits(vector_distance(two, q, DistanceMetric::DotProduct)), bits(-0.0f));
    EXPECT_EQ(bits(vector_distance(V{}, none, DistanceMetric::DotProduct)), bits(-0.0f));
    // Decoded values all 0: the denominator is not above 1e-9.
    const QuantizedVector8 zeros{{0, 0, 0}, 0.0f, 0.0f, 1.0f};
    EXPECT_EQ(vector_distance(V{1, 2, 3}, zeros, DistanceMetric::Cosine), 1.0f);
    // Clamped into 0..2 and never below zero for a vector with itself.
    const QuantizedVector8 ones = sq8_quantize(V{1, 1, 1});  // decodes to 1, 1, 1
    EXPECT_EQ(vector_distance(V{1, 1, 1}, ones, DistanceMetric::Cosine), 0.0f);
    EXPECT_EQ(vector_distance(V{-1, -1, -1}, ones, DistanceMetric::Cosine), 2.0f);
    const QuantizedVector8 huge{{255, 255}, 0.0f, 3e38f, 3e38f / 255.0f};
    EXPECT_EQ(vector_distance(V{3e38f, 3e38f}, huge, DistanceMetric::DotProduct), kMax);
    // Odd lengths include the last component of the 2-step walk.
    EXPECT_EQ(vector_distance(V{0, 0, 5}, QuantizedVector8{{0, 0, 0}, 0.0f, 0.0f, 1.0f},
                              DistanceMetric::Euclidean), 5.0f);
}

TEST(VectorDistance, MetricCodes) {
    for (uint8_t c = 0; c < 3; ++c) {
        auto m = decode_distance_metric(c);
        ASSERT_TRUE(m);
        EXPECT_EQ(distance_metric_code(*m), c);
    }
    EXPECT_STREQ(distance_metric_name(DistanceMetric::DotProduct), "DotProduct");
    for (uint8_t c : {uint8_t{3}, uint8_t{255}}) {
        auto bad = decode_distance_metric(c);
        ASSERT_FALSE(bad);
        EXPECT_EQ(bad.error().kind(), DbError::Kind::Corrupted);
        EXPECT_EQ(bad.error().message(), "Database corrupted: Unknown HNSW distance metric " + std::to_string(c));
    }
}

}  // namespace
}  // namespace pelmora
