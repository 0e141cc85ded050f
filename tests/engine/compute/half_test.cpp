#include "engine/compute/kernels/half.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <vector>

#include "engine/compute/kernels/kernels_avx2.h"
#include "random_blocks.h"

namespace halvoren {
namespace {

// Independent decoder: the IEEE binary16 value computed in double from its fields.
uint32_t reference_f16_bits(uint16_t h) {
    const bool neg = h >> 15;
    const int e = (h >> 10) & 31;
    const int m = h & 1023;
    if (e == 31) {
        if (m == 0) return neg ? 0xFF800000u : 0x7F800000u;
        // quiet NaN, payload in the top mantissa bits
        return (neg ? 0x80000000u : 0u) | 0x7F800000u | 0x00400000u | (static_cast<uint32_t>(m) << 13);
    }
    const double mag = e == 0 ? std::ldexp(static_cast<double>(m), -24) : std::ldexp(1024.0 + m, e - 25);
    const float f = static_cast<float>(neg ? -mag : mag);  // exact: every half fits in a float
    return std::bit_cast<uint32_t>(f);
}

TEST(Half, AllPatternsMatchIndependentDecoder) {
    for (uint32_t h = 0; h < 65536; ++h)
        ASSERT_EQ(std::bit_cast<uint32_t>(f16_to_f32(static_cast<uint16_t>(h))), reference_f16_bits(static_cast<uint16_t>(h)))
            << std::hex << h;
}

TEST(Half, NamedPatterns) {
    EXPECT_EQ(f16_to_f32(0x7C00), INFINITY);
    EXPECT_EQ(f16_to_f32(0xFC00), -INFINITY);
    EXPECT_EQ(std::bit_cast<uint32_t>(f16_to_f32(0x7E00)), 0x7FC00000u);
    EXPECT_EQ(std::bit_cast<uint32_t>(f16_to_f32(0x7C01)), 0x7FC02000u);  // quiet bit set, payload bit 13
    EXPECT_EQ(f16_to_f32(0x0001), std::ldexp(1.0f, -24));
    EXPECT_EQ(f16_to_f32(0x0200), std::ldexp(1.0f, -15));
    EXPECT_EQ(std::bit_cast<uint32_t>(f16_to_f32(0x8000)), 0x80000000u);
    EXPECT_EQ(bf16_to_f32(0x3F80), 1.0f);
}

// Every finite half round-trips, and narrowing rounds to nearest with ties to even.
TEST(Half, NarrowingRoundsToNearestEven) {
    for (uint32_t h = 0; h < 65536; ++h) {
        const float f = f16_to_f32(static_cast<uint16_t>(h));
        if (std::isnan(f)) {
            const uint16_t back = f32_to_f16(f);
            EXPECT_EQ(back & 0xFE00u, (h & 0x8000u) | 0x7E00u) << std::hex << h;
            continue;
        }
        ASSERT_EQ(f32_to_f16(f), h) << std::hex << h;
    }
    // Midpoints between neighbours go to the even one; just above goes up.
    EXPECT_EQ(f32_to_f16(1.0f + std::ldexp(1.0f, -11)), 0x3C00);                     // tie, even below
    EXPECT_EQ(f32_to_f16(1.0f + 3 * std::ldexp(1.0f, -11)), 0x3C02);                 // tie, even above
    EXPECT_EQ(f32_to_f16(std::nextafter(1.0f + std::ldexp(1.0f, -11), 2.0f)), 0x3C01);
    EXPECT_EQ(f32_to_f16(65520.0f), 0x7C00);                                         // rounds past max
    EXPECT_EQ(f32_to_f16(65519.0f), 0x7BFF);
    EXPECT_EQ(f32_to_f16(std::ldexp(1.0f, -25)), 0x0000);                            // tie to even zero
    EXPECT_EQ(f32_to_f16(std::ldexp(1.5f, -25)), 0x0001);
    EXPECT_EQ(f32_to_f16(std::ldexp(3.0f, -25)), 0x0002);                            // 1.5 ulp tie -> 2
    EXPECT_EQ(f32_to_f16(-1e-30f), 0x8000);
    EXPECT_EQ(f32_to_f16(std::ldexp(1023.5f, -24)), 0x0400);                         // subnormal carries to normal
}

// The processor's conversion in the F16 vector kernel gives the software conversion's bits.
TEST(Half, ProcessorConversionMatchesSoftware) {
    const CpuFeatures f = detect_cpu_features();
    if (!(f.avx2 && f.fma && f.f16c)) GTEST_SKIP() << "no AVX2/FMA/F16C";
    std::vector<uint16_t> row(16, 0);
    std::vector<float> x(16, 0.0f);
    x[0] = 1.0f;
    for (uint32_t h = 0; h < 65536; ++h) {
        row[0] = static_cast<uint16_t>(h);
        const float got = dot_f16_avx2(reinterpret_cast<const uint8_t*>(row.data()), x.data(), 16);
        const float want = f16_to_f32(static_cast<uint16_t>(h));
        if (h == 0x8000) {
            EXPECT_EQ(got, 0.0f);  // -0 + +0 is +0
            continue;
        }
        ASSERT_EQ(std::bit_cast<uint32_t>(got), std::bit_cast<uint32_t>(want)) << std::hex << h;
    }
}

}  // namespace
}  // namespace halvoren
