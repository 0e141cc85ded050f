/*
 * Tests the conversion of f32 values to 8-bit blocks and the integer dot product that uses the
 * result. Two forms are covered: packed Q8_0 rows, with a half-precision scale in front of each 32
 * codes, and QuantizedActivationQ8, which keeps f32 scales and codes in separate arrays. Expected
 * codes are worked out by hand or recomputed from the largest magnitude in a block. The dot
 * products are then run on each kernel table this CPU supports and compared with a plain
 * double-precision sum.
 */
#include "engine/compute/kernels/quantize_q8_0.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "engine/compute/kernels/dequantize.h"
#include "engine/compute/kernels/half.h"
#include "engine/compute/kernels/quantized_activation_q8.h"
#include "engine/compute/kernels/vec_dot.h"
#include "random_blocks.h"

namespace halvoren {
namespace {

// Reads a block's scale as raw bits, low byte first. Blocks are 34 bytes apart, two for the scale
// and 32 for the codes.
uint16_t scale_bits(const std::vector<uint8_t>& out, size_t block = 0) {
    return static_cast<uint16_t>(out[34 * block] | out[34 * block + 1] << 8);
}

TEST(QuantizeQ8_0, Errors) {
    std::vector<float> x48(48, 1.0f);
    // 68 bytes is the right size for 64 values. The 0xEE fill is there to show at the end that
    // none of the three refused calls wrote anything.
    std::vector<uint8_t> out(68, 0xEE);
    EXPECT_EQ(quantize_f32_to_q8_0(x48, out).error(), ComputeError::dimension_mismatch(kRowByteSizeContext, 32, 48));
    // An empty input is an error as well, not a row of zero blocks.
    EXPECT_EQ(quantize_f32_to_q8_0({}, out).error(), ComputeError::dimension_mismatch(kRowByteSizeContext, 32, 0));
    std::vector<float> x64(64, 1.0f);
    EXPECT_EQ(quantize_f32_to_q8_0(x64, std::span(out).first(67)).error().message(),
              "invalid byte buffer size in quantize_f32_to_q8_0: expected 68 bytes, got 67");
    for (uint8_t b : out) ASSERT_EQ(b, 0xEE);
}

TEST(QuantizeQ8_0, Codes) {
    std::vector<uint8_t> out(34);
    // The largest magnitude is 0 here, so its inverse must not be used. The block has to come out
    // as scale 0 with zero codes.
    std::vector<float> zeros(32, 0.0f);
    ASSERT_TRUE(quantize_f32_to_q8_0(zeros, out));
    for (uint8_t b : out) EXPECT_EQ(b, 0);

    std::vector<float> x(32, 0.0f);
    // A maximum of 127 makes the scale 127 / 127 = 1, which is 0x3C00 in half precision. Each code
    // is then just the rounded input: 2.5 becomes 3 and -2.5 becomes -3, as halves go away from
    // zero, and 0.49 becomes 0.
    x[0] = 127.0f;
    x[1] = 2.5f;
    x[2] = -2.5f;
    x[3] = -127.0f;
    x[4] = 0.49f;
    ASSERT_TRUE(quantize_f32_to_q8_0(x, out));
    EXPECT_EQ(scale_bits(out), 0x3C00);
    EXPECT_EQ(static_cast<int8_t>(out[2]), 127);
    EXPECT_EQ(static_cast<int8_t>(out[3]), 3);
    EXPECT_EQ(static_cast<int8_t>(out[4]), -3);
    EXPECT_EQ(static_cast<int8_t>(out[5]), -127);
    EXPECT_EQ(static_cast<int8_t>(out[6]), 0);

    // NaN never wins the maximum and becomes code 0.
    std::vector<float> nan(32, 0.5f);
    nan[7] = NAN;
    nan[8] = 1.0f;
    ASSERT_TRUE(quantize_f32_to_q8_0(nan, out));
    EXPECT_EQ(scale_bits(out), f32_to_f16(1.0f / 127.0f));
    EXPECT_EQ(out[2 + 7], 0);
    EXPECT_EQ(static_cast<int8_t>(out[2 + 8]), 127);
    EXPECT_EQ(static_cast<int8_t>(out[2 + 0]), 64);  // 0.5 * 127 = 63.5 rounds away from zero

    std::vector<float> inf(32, 1.0f);
    // An infinite maximum gives an infinite scale, 0x7C00 in half precision, whose inverse is 0.
    // The finite values times 0 are 0, and infinity times 0 is NaN, which also becomes code 0.
    inf[3] = INFINITY;
    ASSERT_TRUE(quantize_f32_to_q8_0(inf, out));
    EXPECT_EQ(scale_bits(out), 0x7C00);
    for (int j = 0; j < 32; ++j) EXPECT_EQ(out[2 + j], 0) << j;
}

// Codes come from the f32 scale, not from its half-precision rounding; the round trip
// through the Q8_0 kernels stays within one code step.
TEST(QuantizeQ8_0, RoundTrip) {
    std::mt19937_64 rng(1);
    const auto x = testing::random_floats(256, rng, -3.0f, 3.0f);
    std::vector<uint8_t> out(8 * 34);
    ASSERT_TRUE(quantize_f32_to_q8_0(x, out));
    std::vector<float> back(256);
    ASSERT_TRUE(dequantize_row(out, GgmlType::Q8_0, back));
    for (size_t b = 0; b < 8; ++b) {
        float amax = 0;
        for (int j = 0; j < 32; ++j) amax = std::max(amax, std::fabs(x[32 * b + j]));
        // Repeats the quantiser's steps in the same order, multiplying by the inverse instead of
        // dividing, because the codes are compared exactly and a division could round differently.
        const float d = amax / 127.0f, id = 1.0f / d;
        for (int j = 0; j < 32; ++j) {
            EXPECT_EQ(static_cast<int8_t>(out[34 * b + 2 + j]), static_cast<int8_t>(std::round(x[32 * b + j] * id)));
            // Rounding to a code costs at most half a step, hence 0.51 of d. The second term
            // allows for the stored scale being rounded to half precision, a relative error below
            // 1e-3 on values up to amax.
            EXPECT_NEAR(back[32 * b + j], x[32 * b + j], d * 0.51 + amax * 1e-3);
        }
    }
}

TEST(QuantizedActivationQ8, FromF32Slice) {
    EXPECT_EQ(QuantizedActivationQ8::from_f32_slice(std::vector<float>(48, 1.0f)).error().message(),
              "dimension mismatch in QuantizedActivationQ8::from_f32_slice (must be multiple of 32): expected 32, got 48");
    EXPECT_FALSE(QuantizedActivationQ8::from_f32_slice({}));
    std::vector<float> x(64, 0.0f);
    // The first block runs from -15.5 to 15.5 in steps of 1, so its last value is the maximum and
    // gets code 127. The second block stays all zero.
    for (int j = 0; j < 32; ++j) x[j] = static_cast<float>(j) - 15.5f;
    x[5] = NAN;
    auto act = QuantizedActivationQ8::from_f32_slice(x);
    ASSERT_TRUE(act);
    ASSERT_EQ(act->scales.size(), 2u);
    ASSERT_EQ(act->quants.size(), 64u);
    EXPECT_EQ(act->scales[0], 15.5f / 127.0f);  // f32, not rounded to half
    EXPECT_EQ(act->scales[1], 0.0f);
    EXPECT_EQ(act->quants[31], 127);
    EXPECT_EQ(act->quants[5], 0);
    for (int j = 32; j < 64; ++j) EXPECT_EQ(act->quants[j], 0);

    // Quantising into an existing activation gives the same codes, keeps its storage when it
    // is large enough, and leaves it as it was on a bad length.
    QuantizedActivationQ8 into;
    // Starts with four blocks, so the two blocks of x fit in the storage already there and the
    // data pointers can be expected to stay the same.
    ASSERT_TRUE(QuantizedActivationQ8::quantize_into(std::vector<float>(128, 3.0f), into));
    const float* scales_at = into.scales.data();
    const int8_t* quants_at = into.quants.data();
    ASSERT_TRUE(QuantizedActivationQ8::quantize_into(x, into));
    EXPECT_EQ(into.scales, act->scales);
    EXPECT_EQ(into.quants, act->quants);
    EXPECT_EQ(into.scales.data(), scales_at);
    EXPECT_EQ(into.quants.data(), quants_at);
    EXPECT_FALSE(QuantizedActivationQ8::quantize_into(std::vector<float>(40, 1.0f), into));
    EXPECT_EQ(into.quants, act->quants);
}

// Integer path: exact integer block sums, both paths, against the f32 definition.
TEST(VecDotQ8, AgreesWithDefinitionOnBothPaths) {
    std::mt19937_64 rng(2);
    const auto x = testing::random_floats(512, rng);
    const auto act = *QuantizedActivationQ8::from_f32_slice(x);
    for (GgmlType t : {GgmlType::Q4_0, GgmlType::Q8_0, GgmlType::IQ4_NL}) {
        const auto row = testing::random_row(t, 16, rng);
        std::vector<float> w(512);
        ASSERT_TRUE(dequantize_row(row, t, w));
        double want = 0;
        // Builds the expected value from the dequantised weights and the activation's codes and
        // scales. The activation's own rounding is thus part of both sides and does not count as
        // an error.
        for (size_t b = 0; b < 16; ++b) {
            for (int j = 0; j < 32; ++j) want += static_cast<double>(w[32 * b + j]) * act.quants[32 * b + j] * act.scales[b];
        }
        for (const auto& tab : testing::runnable_tables()) {
            const float got = vec_dot_q8_with(tab.table, row, t, act);
            EXPECT_NEAR(got, want, 1e-5 * std::fabs(want) + 1e-5) << ggml_type_name(t) << " " << tab.name;
        }
        // Fewer activation blocks than row blocks: the activation limits the count.
        auto short_act = act;
        // Scales and codes must be cut together: 3 blocks are 96 codes. The result has to equal
        // that of a row cut to the same three blocks.
        short_act.scales.resize(3);
        short_act.quants.resize(96);
        for (const auto& tab : testing::runnable_tables())
            EXPECT_EQ(vec_dot_q8_with(tab.table, row, t, short_act),
                      vec_dot_q8_with(tab.table, std::span(row).first(3 * ggml_block_bytes(t)), t, act));
    }
    // Q4_K is not among the types this integer path handles, and the defined result is then 0.
    const auto k = testing::random_row(GgmlType::Q4_K, 2, rng);
    for (const auto& tab : testing::runnable_tables()) EXPECT_EQ(vec_dot_q8_with(tab.table, k, GgmlType::Q4_K, act), 0.0f);
}

// Codes equal to the activation's own, d = 1, scales 1: the exact sum of squares.
TEST(VecDotQ8, SquaresAreExact) {
    QuantizedActivationQ8 act;
    std::vector<uint8_t> row(34 * 4);
    int64_t want = 0;
    for (int b = 0; b < 4; ++b) {
        act.scales.push_back(1.0f);
        testing::put_f16(row.data() + 34 * b, 1.0f);
        for (int j = 0; j < 32; ++j) {
            // Even blocks hold 127 down to 96 and odd blocks hold -127 throughout. The squares add
            // up to 1833376, well below 2 to the power 24, so a float can hold the sum exactly and
            // the test can ask for equality.
            const int8_t c = static_cast<int8_t>(b % 2 ? -127 : 127 - j);
            act.quants.push_back(c);
            row[34 * b + 2 + j] = static_cast<uint8_t>(c);
            want += c * c;
        }
    }
    for (const auto& tab : testing::runnable_tables())
        EXPECT_EQ(vec_dot_q8_with(tab.table, row, GgmlType::Q8_0, act), static_cast<float>(want)) << tab.name;
    // The weight code -128 is handled without saturation.
    for (int j = 0; j < 32; ++j) row[2 + j] = 0x80;
    // The row is cut to one block, which limits the count although the activation has four. The
    // codes 127 - j sum to 127 * 32 - 496 = 3568, so the expected result is -128 * 3568 = -456704.
    for (const auto& tab : testing::runnable_tables())
        EXPECT_EQ(vec_dot_q8_with(tab.table, std::span(row).first(34), GgmlType::Q8_0, act), -128.0f * (127 * 32 - 496))
            << tab.name;
}

}  // namespace
}  // namespace halvoren
