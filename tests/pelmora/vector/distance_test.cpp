/*
 * Checks the distance functions for float vectors and for their SQ8 form: the answers for odd
 * input, the exact bits, and agreement between the CPU kernels. Plain loops serve as references
 * and add in the order the kernels must keep, because a float sum depends on its order. One helper
 * selects the available kernel routes in turn; the distance functions called inside it then run on
 * the selected route. Random input comes from fixed seeds, so a failing run can be repeated.
 */
#include "pelmora/vector/distance.h"
#include "pelmora/vector/distance_kernels.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <random>
#include <vector>

#include <gtest/gtest.h>

namespace pelmora {
namespace {

using V = std::vector<float>;
// The largest finite float, which several rules answer in place of an overflow or for unequal
// lengths.
constexpr float kMax = 3.4028235e38f;
// The square root of kMax: the Euclidean answer for unequal lengths, matching the kMax that the
// squared form gives.
constexpr float kSqrtMax = 1.8446743e19f;
const float kInf = std::numeric_limits<float>::infinity();

// Comparing bits tells -0.0 from +0.0, which a float comparison treats as equal.
uint32_t bits(float f) { return std::bit_cast<uint32_t>(f); }

TEST(VectorDistance, CosineFallbacksAndShapes) {
    EXPECT_NEAR(cosine_distance(V{1, 2, 3}, V{1, 2, 3}), 0.0f, 1e-6f);
    EXPECT_NEAR(cosine_distance(V{1, 2, 3}, V{-1, -2, -3}), 2.0f, 1e-6f);
    EXPECT_FLOAT_EQ(cosine_distance(V{1, 0}, V{0, 1}), 1.0f);
    // Fixed answers: empty, length mismatch, a zero vector, overflowing norms or dot.
    struct Case { V a, b; };
    // The large values are finite but their squares are not: 1e20 squared is 1e40, past the float
    // limit of about 3.4e38. The norm becomes infinite and the answer falls back to 1.
    const Case fixed[] = {
        {{}, {}}, {{1, 2}, {1, 2, 3}}, {{0, 0}, {1, 1}}, {{1, 1}, {0, 0}},
        {{3e38f, 1}, {3e38f, 1}}, {{1e20f, 1e20f}, {1, 1}}, {{kInf, 1}, {1, 1}},
    };
    for (const auto& c : fixed) EXPECT_EQ(cosine_distance(c.a, c.b), 1.0f);
    // Rounding never leaves 0..2.
    std::mt19937 rng(7);
    std::normal_distribution<float> nd;
    // Length 37 is two blocks of 16, one of 4 and a single component. A vector against itself,
    // then against its negation, puts the quotient at 1 and -1, where rounding could push it
    // outside the range.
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
    // The difference of 6e38 overflows. The squared form above lets infinity through, while this
    // one answers kMax.
    EXPECT_EQ(vector_distance(V{3e38f}, V{-3e38f}, DistanceMetric::Euclidean), kMax);
    // The plain dot product takes the shared prefix of unequal vectors: 1*1 + 2*1 = 3, negated so
    // that a larger product means a smaller distance.
    EXPECT_EQ(vector_distance(V{1, 2, 3}, V{1, 1}, DistanceMetric::DotProduct), -3.0f);
    const float empty_dot = vector_distance(V{}, V{}, DistanceMetric::DotProduct);
    EXPECT_EQ(bits(empty_dot), bits(0.0f));  // -(-0.0) is +0.0
    // An overflowing dot product also answers kMax, so the pair ranks as farthest and not as
    // nearest.
    EXPECT_EQ(vector_distance(V{3e38f, 3e38f}, V{3e38f, 3e38f}, DistanceMetric::DotProduct), kMax);
    EXPECT_EQ(vector_distance(V{1, 0}, V{0, 1}, DistanceMetric::Cosine), 1.0f);
    // Without an SQ8 form the pointer overload is the plain rule.
    EXPECT_EQ(vector_distance(V{0, 0}, V{3, 4}, nullptr, DistanceMetric::Euclidean), 5.0f);
}

// The walk's reference: sixteen partial sums, then 8-, 4- and 1-component tails.
float l2_reference(const V& a, const V& b) {
    // Sixteen separate sums mirror the lanes of a wide register. One running sum would round
    // differently and fail the bit comparison.
    float acc[16] = {};
    size_t i = 0, n = a.size();
    for (; i + 16 <= n; i += 16) {
        for (int j = 0; j < 16; ++j) acc[j] += (a[i + j] - b[i + j]) * (a[i + j] - b[i + j]);
    }
    float s = 0;
    for (float x : acc) s += x;
    // Fewer than 16 components remain, so the 8 and the 4 step run at most once. Length 29 goes
    // 16, 8, 4, 1. The tails add straight to the folded sum, after the lanes.
    for (size_t w : {size_t{8}, size_t{4}}) {
        if (i + w <= n) {
            for (size_t j = 0; j < w; ++j) s += (a[i + j] - b[i + j]) * (a[i + j] - b[i + j]);
            i += w;
        }
    }
    for (; i < n; ++i) s += (a[i] - b[i]) * (a[i] - b[i]);
    return s;
}

// The dot product's own order: four partial sums over the shared prefix, folded from lane 0 up,
// then single components. Cosine sums its dot product in sixteen lanes instead, so the two can
// differ in their last bits.
float dot_reference(const V& a, const V& b) {
    // Negative zero is the start value that changes nothing: -0.0 + -0.0 stays -0.0, while a start
    // at +0.0 would lose the sign. An empty product is therefore -0.0.
    float acc[4] = {-0.0f, -0.0f, -0.0f, -0.0f};
    size_t i = 0, n = std::min(a.size(), b.size());
    for (; i + 4 <= n; i += 4) {
        for (int j = 0; j < 4; ++j) acc[j] += a[i + j] * b[i + j];
    }
    float s = -0.0f;
    for (float x : acc) s += x;
    for (; i < n; ++i) s += a[i] * b[i];
    return s;
}

// Cosine as its rule reads: one pass of sixteen partial sums of the dot product and both
// squared norms, then the 8-, 4- and 1-component tails, then the fallbacks and the clamp.
float cosine_reference(const V& a, const V& b) {
    if (a.size() != b.size() || a.empty()) return 1.0f;
    float d16[16] = {}, a16[16] = {}, b16[16] = {};
    size_t i = 0, n = a.size();
    for (; i + 16 <= n; i += 16) {
        for (int j = 0; j < 16; ++j) {
            d16[j] += a[i + j] * b[i + j];
            a16[j] += a[i + j] * a[i + j];
            b16[j] += b[i + j] * b[i + j];
        }
    }
    // The lanes are folded in ascending order before the tails are added; another order could
    // change the last bits.
    float dot = 0, na = 0, nb = 0;
    for (int j = 0; j < 16; ++j) {
        dot += d16[j];
        na += a16[j];
        nb += b16[j];
    }
    for (size_t w : {size_t{8}, size_t{4}}) {
        if (i + w <= n) {
            for (size_t j = 0; j < w; ++j) {
                dot += a[i + j] * b[i + j];
                na += a[i + j] * a[i + j];
                nb += b[i + j] * b[i + j];
            }
            i += w;
        }
    }
    for (; i < n; ++i) {
        dot += a[i] * b[i];
        na += a[i] * a[i];
        nb += b[i] * b[i];
    }
    // Written as a negated "greater than zero and finite" so that NaN, for which comparisons are
    // false, takes the fallback as well.
    if (!(na > 0 && std::isfinite(na)) || !(nb > 0 && std::isfinite(nb)) || !std::isfinite(dot)) return 1.0f;
    // Two roots are multiplied and not the root of the product: squared norms of 1e30 would
    // multiply to 1e60 and overflow, while their roots give 1e30.
    const float denom = std::sqrt(na) * std::sqrt(nb);
    if (!(denom > 0 && std::isfinite(denom))) return 1.0f;
    // Rounding can put the quotient just above 1, which without the clamp would give a distance
    // below zero.
    return 1.0f - std::clamp(dot / denom, -1.0f, 1.0f);
}

// Runs `body` once per kernel route this CPU has (scalar, AVX2, AVX-512), then goes back
// to the widest.
template <typename Body>
void for_each_route(Body&& body) {
    for (DistanceRoute route : available_distance_routes()) {
        // The selection outlives this call, hence the reset after the loop. ASSERT_TRUE leaves by
        // a plain return, so this function has to return void.
        ASSERT_TRUE(select_distance_route(route));
        // Adds the route's name to failures reported inside the body.
        SCOPED_TRACE(distance_kernels(route).name);
        body(distance_kernels(route));
    }
    select_distance_route(available_distance_routes().back());
}

TEST(VectorDistance, EveryRouteMatchesTheReferenceBitForBit) {
    EXPECT_EQ(available_distance_routes().front(), DistanceRoute::Scalar);
    std::mt19937 rng(11);
    std::normal_distribution<float> nd(0.0f, 3.0f);
    std::vector<size_t> lengths;
    for (size_t n = 0; n <= 100; ++n) lengths.push_back(n);
    // 255 ends in a tail of 15 (8, 4 and three singles), 256 and 784 are whole blocks, and 785
    // leaves one component over.
    lengths.insert(lengths.end(), {255, 256, 784, 785});
    for_each_route([&](const DistanceKernels& k) {
        for (size_t n : lengths) {
            V a(n), b(n), c[4];
            for (auto& x : a) x = nd(rng);
            for (auto& x : b) x = nd(rng);
            EXPECT_EQ(bits(l2_distance_squared(a, b)), bits(l2_reference(a, b))) << n;
            // The distance is the negated product, so the reference is negated too; for length 0
            // that turns -0.0 into +0.0.
            EXPECT_EQ(bits(vector_distance(a, b, DistanceMetric::DotProduct)), bits(-dot_reference(a, b))) << n;
            EXPECT_EQ(bits(cosine_distance(a, b)), bits(cosine_reference(a, b))) << n;
            // The stored-norm form gives cosine_distance's bits.
            if (n > 0) {
                EXPECT_EQ(bits(cosine_distance_from_sums(k.lanes16_dot(a.data(), b.data(), n), squared_norm(a),
                                                         squared_norm(b))),
                          bits(cosine_distance(a, b)))
                    << n;
            }
            // One query is measured against four rows in a single call. Each result must have the
            // bits of the scalar kernel run on that row alone, so callers may group rows freely.
            const float* rows[4];
            for (int j = 0; j < 4; ++j) {
                c[j].resize(n);
                for (auto& x : c[j]) x = nd(rng);
                rows[j] = c[j].data();
            }
            float four[4];
            // The rows fetched ahead are only a hint: other rows there change no bit.
            const float* ahead[4] = {rows[3], rows[2], rows[1], rows[0]};
            k.lanes16_dot_x4(a.data(), rows, n, four, ahead);
            for (int j = 0; j < 4; ++j)
                EXPECT_EQ(bits(four[j]), bits(distance_kernels(DistanceRoute::Scalar).lanes16_dot(a.data(), rows[j], n)))
                    << n << " row " << j;
        }
    });
}

TEST(VectorDistance, EarlyStoppingEuclideanAnswersExactly) {
    std::mt19937 rng(12);
    std::normal_distribution<float> nd(0.0f, 50.0f);
    for_each_route([&](const DistanceKernels&) {
        for (size_t n : {0u, 3u, 16u, 64u, 65u, 200u, 784u}) {
            for (int t = 0; t < 40; ++t) {
                V a(n), b(n);
                for (auto& x : a) x = nd(rng);
                // Every fifth round leaves b at zero, so the distance is then the length of a.
                for (auto& x : b) x = t % 5 == 0 ? x : nd(rng);
                const float d = vector_distance(a, b, DistanceMetric::Euclidean);
                const float inf = std::numeric_limits<float>::infinity();
                // The test is strict: a bound equal to d is not enough, but the next float above
                // it is. Negative and NaN bounds are never met.
                for (float bound : {d, std::nextafter(d, inf), std::nextafter(d, 0.0f), d * 0.5f, d * 2.0f, 0.0f,
                                    -1.0f, inf, std::numeric_limits<float>::quiet_NaN()}) {
                    EXPECT_EQ(euclidean_distance_below(a, b, bound), d < bound) << n << " " << bound;
                }
            }
        }
        // Unequal lengths count as about 1.84e19, which lies between these two bounds.
        EXPECT_FALSE(euclidean_distance_below(V{1, 2}, V{1, 2, 3}, 1e19f));
        EXPECT_TRUE(euclidean_distance_below(V{1, 2}, V{1, 2, 3}, 2e19f));
    });
}

TEST(VectorDistance, Sq8QuantizeExamples) {
    const QuantizedVector8 empty = sq8_quantize(V{});
    EXPECT_EQ(empty, (QuantizedVector8{{}, 0.0f, 0.0f, 0.0f}));
    // A constant vector has no range, so the step is set to 1 and not 0; code 0 then decodes to
    // the minimum, exactly 2.
    EXPECT_EQ(sq8_quantize(V{2, 2, 2}), (QuantizedVector8{{0, 0, 0}, 2.0f, 2.0f, 1.0f}));
    // The step is 255 / 255 = 1, and the half at 127.5 rounds up to 128.
    EXPECT_EQ(sq8_quantize(V{0, 255, 127.5f}), (QuantizedVector8{{0, 255, 128}, 0.0f, 255.0f, 1.0f}));
    const QuantizedVector8 half = sq8_quantize(V{0, 1, 0.5f});
    // The same midpoint gives 127 here: 1/255 as a float is slightly too large, so the quotient
    // lands just under 127.5.
    EXPECT_EQ(half.quantized, (std::vector<uint8_t>{0, 255, 127}));
    EXPECT_EQ(half.step, 1.0f / 255.0f);
    EXPECT_EQ(half.max_val, 1.0f);
    const QuantizedVector8 neg = sq8_quantize(V{-1, 2, 0.5f});
    EXPECT_EQ(neg.min_val, -1.0f);
    EXPECT_EQ(neg.step, 3.0f / 255.0f);
    // 0.5 lies 1.5 above the minimum, half of the range of 3, and with this step the half still
    // rounds up.
    EXPECT_EQ(neg.quantized, (std::vector<uint8_t>{0, 255, 128}));
}

TEST(VectorDistance, Sq8Rules) {
    const V stored{0.25f, -0.5f, 1.0f, 0.0f, 0.75f};
    // The range of 1.5 makes a step of about 0.0059, so a decoded component is off by about 0.003
    // at most. The tolerances below leave room for five such errors.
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
    // Unequal lengths give no partial product here, unlike the plain rule with its shared prefix.
    // The result is -0.0, where the plain form gives +0.0 for empty vectors.
    EXPECT_EQ(bits(vector_distance(two, q, DistanceMetric::DotProduct)), bits(-0.0f));
    EXPECT_EQ(bits(vector_distance(V{}, none, DistanceMetric::DotProduct)), bits(-0.0f));
    // Decoded values all 0: the denominator is not above 1e-9.
    const QuantizedVector8 zeros{{0, 0, 0}, 0.0f, 0.0f, 1.0f};
    EXPECT_EQ(vector_distance(V{1, 2, 3}, zeros, DistanceMetric::Cosine), 1.0f);
    // Clamped into 0..2 and never below zero for a vector with itself.
    const QuantizedVector8 ones = sq8_quantize(V{1, 1, 1});  // decodes to 1, 1, 1
    EXPECT_EQ(vector_distance(V{1, 1, 1}, ones, DistanceMetric::Cosine), 0.0f);
    EXPECT_EQ(vector_distance(V{-1, -1, -1}, ones, DistanceMetric::Cosine), 2.0f);
    // Both codes decode to about 3e38, so the products overflow and the plain rule's kMax comes
    // back.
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
    // 3 is the first code without a metric and 255 the largest a byte can hold. Both must be
    // refused as corruption, with the code printed as a number.
    for (uint8_t c : {uint8_t{3}, uint8_t{255}}) {
        auto bad = decode_distance_metric(c);
        ASSERT_FALSE(bad);
        EXPECT_EQ(bad.error().kind(), DbError::Kind::Corrupted);
        EXPECT_EQ(bad.error().message(), "Database corrupted: Unknown HNSW distance metric " + std::to_string(c));
    }
}

}  // namespace
}  // namespace pelmora
