// The fixed summation orders, checked bit for bit against models of the orders written
// here, on activations spanning a wide range of magnitudes so that any other order rounds
// differently; each case also shows that a naive sequential sum gives another result.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstring>
#include <vector>

#include "engine/compute/kernels/half.h"
#include "engine/compute/kernels/kernels_avx2.h"
#include "engine/compute/kernels/vec_dot.h"
#include "random_blocks.h"

namespace halvoren {
namespace {

using Lanes = std::array<float, 8>;

// Folds lane k onto lane k + 4 first, then adds neighbours. The parentheses are the specification:
// moving one changes the rounding and so the expected bits.
float reduce(const Lanes& a) { return ((a[0] + a[4]) + (a[1] + a[5])) + ((a[2] + a[6]) + (a[3] + a[7])); }
// Sums 32 products into eight lanes. In each pair of groups the second product is rounded on its
// own and the first is fused onto it, then the two halves are added; swapping the fused and the
// rounded product would give other bits.
Lanes t32(const float* w, const float* x) {
    Lanes r;
    for (int k = 0; k < 8; ++k)
        r[k] = std::fmaf(w[k], x[k], w[k + 8] * x[k + 8]) + std::fmaf(w[k + 16], x[k + 16], w[k + 24] * x[k + 24]);
    return r;
}
// The 16-product form, equal to the first half of t32.
Lanes t16(const float* w, const float* x) {
    Lanes r;
    for (int k = 0; k < 8; ++k) r[k] = std::fmaf(w[k], x[k], w[k + 8] * x[k + 8]);
    return r;
}
// Sums x alone over the same lanes, for the minimum term of the K formats. An n other than 16 is
// taken as 32, so x must then have 32 readable elements.
Lanes xsum(const float* x, int n) {
    Lanes r;
    for (int k = 0; k < 8; ++k)
        r[k] = n == 16 ? x[k] + x[k + 8] : (x[k] + x[k + 8]) + (x[k + 16] + x[k + 24]);
    return r;
}
// The scale is applied lane by lane with one rounding per lane, before any reduction across lanes.
void fma_into(Lanes& acc, const Lanes& t, float s) {
    for (int k = 0; k < 8; ++k) acc[k] = std::fmaf(t[k], s, acc[k]);
}
// Subtracts s * x with one rounding; negating s is exact, so it adds no error.
void fnma_into(Lanes& acc, float s, const Lanes& x) {
    for (int k = 0; k < 8; ++k) acc[k] = std::fmaf(-s, x[k], acc[k]);
}

// Full 23-bit mantissas, magnitudes 2^-3..2^3, random signs: partial sums cancel and
// every regrouping rounds differently.
std::vector<float> adversarial(size_t n, std::mt19937_64& rng) {
    std::uniform_int_distribution<int> e(-3, 3), m(0, (1 << 23) - 1), sign(0, 1);
    std::vector<float> x(n);
    // The integer is below 2^23, so 1 + m / 2^23 is exact in a float and lies in [1, 2); with the
    // exponents, magnitudes run from 0.125 to just under 16.
    for (auto& v : x) v = std::ldexp(1.0f + static_cast<float>(m(rng)) / (1 << 23), e(rng)) * (sign(rng) ? -1.0f : 1.0f);
    return x;
}

// One running sum from left to right, ending at the shorter input. It is the order that the tests
// want to tell apart from the specified ones.
float naive(const std::vector<float>& w, const std::vector<float>& x, float scale = 1.0f) {
    float s = 0.0f;
    for (size_t i = 0; i < w.size() && i < x.size(); ++i) s = s + (w[i] * scale) * x[i];
    return s;
}

KernelTable scalar_table() { return make_kernel_table({}); }
// Holds vector kernels only where the processor has them, so expectations about vector orders must
// be guarded by has_vector_kernels() or REQUIRE_VECTOR().
KernelTable vector_table() { return make_kernel_table(detect_cpu_features()); }
// GTEST_SKIP returns from the function it stands in, so this belongs directly in a test body, not
// in a helper.
#define REQUIRE_VECTOR() \
    if (!testing::has_vector_kernels()) GTEST_SKIP() << "no AVX2/FMA"

TEST(SummationOrder, DotF32Scalar) {
    std::mt19937_64 rng(1);
    const auto a = adversarial(23, rng), b = adversarial(23, rng);
    // Four interleaved running sums: 23 elements make five groups of four and leave three for the
    // tail.
    float s[4] = {};
    size_t i = 0;
    for (; i + 4 <= 23; i += 4)
        for (int k = 0; k < 4; ++k) s[k] = s[k] + a[i + k] * b[i + k];
    // The lanes are joined before the tail, and the tail products are then added one by one to the
    // joined total.
    float want = (s[0] + s[1]) + (s[2] + s[3]);
    for (; i < 23; ++i) want = want + a[i] * b[i];
    // EXPECT_EQ compares floats exactly, so a difference in the last bit fails the test.
    EXPECT_EQ(dot_f32_with(scalar_table(), a, b), want);
    EXPECT_NE(want, naive(a, b));
    // Below four elements: sequential.
    EXPECT_EQ(dot_f32_with(scalar_table(), std::span(a).first(3), b), naive({a.begin(), a.begin() + 3}, b));
}

// Models the vector order over the first m elements. For m = 45 there are two 16-wide steps, one
// 8-wide step reaching 40, and five single products.
float dot_f32_model(const std::vector<float>& a, const std::vector<float>& b, size_t m) {
    Lanes A{}, B{};
    size_t i = 0;
    for (; i + 16 <= m; i += 16)
        for (int k = 0; k < 8; ++k) {
            A[k] = std::fmaf(a[i + k], b[i + k], A[k]);
            B[k] = std::fmaf(a[i + 8 + k], b[i + 8 + k], B[k]);
        }
    // B joins A before the 8-wide step, so that step is fused onto the combined lanes; doing it
    // later would round differently.
    for (int k = 0; k < 8; ++k) A[k] = A[k] + B[k];
    // Fewer than 16 elements remain here, so one 8-wide step at most can follow.
    if (i + 8 <= m) {
        for (int k = 0; k < 8; ++k) A[k] = std::fmaf(a[i + k], b[i + k], A[k]);
        i += 8;
    }
    float s = reduce(A);
    for (; i < m; ++i) s = s + a[i] * b[i];
    return s;
}

TEST(SummationOrder, DotF32Vector) {
    REQUIRE_VECTOR();
    std::mt19937_64 rng(2);
    const auto a = adversarial(45, rng), b = adversarial(45, rng);
    EXPECT_EQ(dot_f32_with(vector_table(), a, b), dot_f32_model(a, b, 45));
    EXPECT_NE(dot_f32_model(a, b, 45), naive(a, b));
    // The length test looks at the first slice only: 16 and 10 give one 8-wide step and two tail products.
    const std::vector<float> a16(a.begin(), a.begin() + 16), b10(b.begin(), b.begin() + 10);
    EXPECT_EQ(dot_f32_with(vector_table(), a16, b10), dot_f32_model(a16, b10, 10));
    // With the ten-element row first, the vector table is expected to fall back to the scalar
    // four-lane order, although the products are the same.
    EXPECT_EQ(dot_f32_with(vector_table(), b10, a16), dot_f32_with(scalar_table(), b10, a16));
}

TEST(SummationOrder, HalfRowsVector) {
    REQUIRE_VECTOR();
    std::mt19937_64 rng(3);
    // The lengths sit around the group size: 15 is below one group, 16 is exactly one, 17 leaves a
    // tail of one, and 37 gives two groups and a tail of five.
    for (size_t n : {15u, 16u, 17u, 37u}) {
        const auto x = adversarial(n, rng);
        std::vector<uint16_t> h(n), bf(n);
        std::vector<float> w(n), wb(n);
        for (size_t i = 0; i < n; ++i) {
            // Integers from -1000 to 999 divided by 64 fit the 11 significant bits of a half, so
            // the conversion loses nothing.
            h[i] = f32_to_f16(std::ldexp(static_cast<float>(rng() % 2000) - 1000.0f, -6));
            w[i] = f16_to_f32(h[i]);
            // The mask clears the sign and three exponent bits, so the exponent is 0..15 or
            // 128..143. It cannot reach 255, which rules out infinities and NaN.
            bf[i] = static_cast<uint16_t>(rng() & 0x47FF);
            wb[i] = bf16_to_f32(bf[i]);
        }
        const auto row = std::span(reinterpret_cast<const uint8_t*>(h.data()), 2 * n);
        const auto brow = std::span(reinterpret_cast<const uint8_t*>(bf.data()), 2 * n);
        const float four_lane = dot_f32_with(scalar_table(), w, x);
        EXPECT_EQ(vec_dot_with(scalar_table(), row, GgmlType::F16, x), four_lane);
        // Vector kernel: groups of 16 in two accumulators, no 8-wide step, tail one by one.
        auto model = [&](const std::vector<float>& ww) {
            Lanes A{}, B{};
            size_t i = 0;
            for (; i + 16 <= n; i += 16)
                for (int k = 0; k < 8; ++k) {
                    A[k] = std::fmaf(ww[i + k], x[i + k], A[k]);
                    B[k] = std::fmaf(ww[i + 8 + k], x[i + 8 + k], B[k]);
                }
            for (int k = 0; k < 8; ++k) A[k] = A[k] + B[k];
            float s = reduce(A);
            for (; i < n; ++i) s = s + ww[i] * x[i];
            return s;
        };
        // Below 16 elements the vector table too must give the scalar order.
        const float want = n < 16 ? four_lane : model(w);
        // F16C is a processor feature separate from AVX2 and FMA, so the F16 check needs its own
        // condition; the BF16 check has none.
        if (detect_cpu_features().f16c) {
            EXPECT_EQ(vec_dot_with(vector_table(), row, GgmlType::F16, x), want) << n;
        }
        EXPECT_EQ(vec_dot_with(vector_table(), brow, GgmlType::BF16, x),
                  n < 16 ? dot_f32_with(scalar_table(), wb, x) : model(wb))
            << n;
        // Only the longest row must differ from the sequential sum, since short sums can agree by
        // chance.
        if (n == 37) {
            EXPECT_NE(want, naive(w, x));
        }
    }
}

// Q8_0 with d = 1: codes are the weights themselves.
TEST(SummationOrder, Q8_0) {
    std::mt19937_64 rng(4);
    const size_t blocks = 4;
    std::vector<uint8_t> row(34 * blocks);
    std::vector<float> w(32 * blocks);
    for (size_t b = 0; b < blocks; ++b) {
        testing::put_f16(row.data() + 34 * b, 1.0f);
        for (int j = 0; j < 32; ++j) {
            const int8_t c = static_cast<int8_t>(rng());
            row[34 * b + 2 + j] = static_cast<uint8_t>(c);
            w[32 * b + j] = c;
        }
    }
    const auto x = adversarial(w.size(), rng);
    float R = 0.0f;
    Lanes acc{};
    for (size_t b = 0; b < blocks; ++b) {
        // The scalar lanes restart for each block, and the block's total is reduced and scaled
        // before it joins R.
        float s[4] = {};
        for (int j = 0; j < 32; j += 4)
            for (int r = 0; r < 4; ++r) s[r] = s[r] + w[32 * b + j + r] * x[32 * b + j + r];
        R = R + ((s[0] + s[1]) + (s[2] + s[3])) * 1.0f;
        // The vector lanes run on across the blocks and are reduced once, after the last one.
        fma_into(acc, t32(&w[32 * b], &x[32 * b]), 1.0f);
    }
    EXPECT_EQ(vec_dot_with(scalar_table(), row, GgmlType::Q8_0, x), R);
    EXPECT_NE(R, naive(w, x));
    if (testing::has_vector_kernels()) {
        EXPECT_EQ(vec_dot_with(vector_table(), row, GgmlType::Q8_0, x), reduce(acc));
        EXPECT_NE(reduce(acc), naive(w, x));
    }
}

// Q4_0 scalar: the low half and the high half of each block are summed apart.
TEST(SummationOrder, Q4_0Scalar) {
    std::mt19937_64 rng(5);
    std::vector<uint8_t> row(18 * 2);
    std::vector<float> w(64);
    for (int b = 0; b < 2; ++b) {
        testing::put_f16(row.data() + 18 * b, 1.0f);
        for (int j = 0; j < 16; ++j) {
            const uint8_t q = static_cast<uint8_t>(rng());
            row[18 * b + 2 + j] = q;
            // Subtracting 8 maps the nibble 0..15 to -8..7.
            w[32 * b + j] = (q & 15) - 8;
            w[32 * b + 16 + j] = (q >> 4) - 8;
        }
    }
    const auto x = adversarial(64, rng);
    float R = 0.0f;
    for (int b = 0; b < 2; ++b) {
        float L = 0.0f, H = 0.0f;
        for (int j = 0; j < 16; ++j) L = L + w[32 * b + j] * x[32 * b + j];
        for (int j = 0; j < 16; ++j) H = H + w[32 * b + 16 + j] * x[32 * b + 16 + j];
        R = R + (L + H) * 1.0f;
    }
    EXPECT_EQ(vec_dot_with(scalar_table(), row, GgmlType::Q4_0, x), R);
    EXPECT_NE(R, naive(w, x));
}

// Q6_K: random codes and signed scales, d = 1.
struct Q6Block {
    // 128 bytes of low nibbles, 64 of high bit pairs, 16 signed scales and the half-precision d.
    std::vector<uint8_t> bytes = std::vector<uint8_t>(210);
    std::vector<float> w = std::vector<float>(256);   // code - 32
    // Entry s applies to weights 16s to 16s + 15.
    std::vector<float> sc = std::vector<float>(16);
};
Q6Block make_q6(std::mt19937_64& rng) {
    Q6Block q;
    for (int i = 0; i < 192; ++i) q.bytes[i] = static_cast<uint8_t>(rng());
    for (int s = 0; s < 16; ++s) {
        // The remainder 0..254 less 127 gives -127..127, so -128 does not occur.
        const int8_t v = static_cast<int8_t>(static_cast<int>(rng() % 255) - 127);
        q.bytes[192 + s] = static_cast<uint8_t>(v);
        q.sc[s] = v;
    }
    testing::put_f16(q.bytes.data() + 208, 1.0f);
    for (int h = 0; h < 2; ++h)
        for (int l = 0; l < 32; ++l) {
            const uint8_t* L = q.bytes.data() + 64 * h;
            // This byte holds bits 4 and 5 of four codes that lie 32 positions apart.
            const uint8_t H = q.bytes[128 + 32 * h + l];
            q.w[128 * h + l] = ((L[l] & 15) | ((H & 3) << 4)) - 32;
            q.w[128 * h + 32 + l] = ((L[l + 32] & 15) | (((H >> 2) & 3) << 4)) - 32;
            q.w[128 * h + 64 + l] = ((L[l] >> 4) | (((H >> 4) & 3) << 4)) - 32;
            q.w[128 * h + 96 + l] = ((L[l + 32] >> 4) | (((H >> 6) & 3) << 4)) - 32;
        }
    return q;
}

TEST(SummationOrder, Q6_K) {
    std::mt19937_64 rng(6);
    const Q6Block q = make_q6(rng);
    const auto x = adversarial(256, rng);
    // Scalar: per half and column u, the four runs' products summed left to right.
    float E = 0.0f;
    for (int h = 0; h < 2; ++h)
        for (int u = 0; u < 32; ++u) {
            float z[4];
            for (int r = 0; r < 4; ++r) {
                const int pos = 128 * h + 32 * r + u;
                // Code times scale is a small integer and exact in a float, so only the product
                // with x rounds. For h = 1, r = 2, u = 20, pos is 212 and the scale index 13.
                z[r] = (q.w[pos] * q.sc[pos / 16]) * x[pos];
            }
            E = E + (((z[0] + z[1]) + z[2]) + z[3]);
        }
    EXPECT_EQ(vec_dot_with(scalar_table(), q.bytes, GgmlType::Q6_K, x), E * 1.0f);
    // Vector: sub-blocks in the order 0,2,4,6,1,3,5,7,8,...; position order differs.
    auto model = [&](const int* order) {
        // The order is a parameter so that the same arithmetic can also be run in position order
        // for contrast.
        Lanes acc{};
        for (int i = 0; i < 16; ++i) {
            const int s = order[i];
            fma_into(acc, t16(&q.w[16 * s], &x[16 * s]), 1.0f * q.sc[s]);
        }
        return reduce(acc);
    };
    // In each half, the even sub-blocks hold columns 0..15 of the four runs and the odd ones
    // columns 16..31.
    const int spec[16] = {0, 2, 4, 6, 1, 3, 5, 7, 8, 10, 12, 14, 9, 11, 13, 15};
    const int plain[16] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
    // Shows that this data can tell the two orders apart; otherwise the check below would prove
    // little.
    EXPECT_NE(model(spec), model(plain));
    if (testing::has_vector_kernels()) {
        EXPECT_EQ(vec_dot_with(vector_table(), q.bytes, GgmlType::Q6_K, x), model(spec));
    }
}

// Q4_K with scales that use only the simple packing (top bits of bytes 0..7 clear).
TEST(SummationOrder, Q4_K) {
    std::mt19937_64 rng(7);
    std::vector<uint8_t> blk(144);
    float sc[8], mn[8];
    const float d = 0.5f, dmin = 0.25f;
    testing::put_f16(blk.data(), d);
    testing::put_f16(blk.data() + 2, dmin);
    for (int k = 0; k < 4; ++k) {
        // Values below 64 leave the top two bits clear, so sub-blocks 4..7 get no upper bits and
        // their scales and minimums stay within 0..15.
        blk[4 + k] = static_cast<uint8_t>(rng() % 64);
        blk[8 + k] = static_cast<uint8_t>(rng() % 64);
        sc[k] = blk[4 + k];
        mn[k] = blk[8 + k];
        blk[12 + k] = static_cast<uint8_t>(rng());
        sc[4 + k] = blk[12 + k] & 15;
        mn[4 + k] = blk[12 + k] >> 4;
    }
    std::vector<float> w(256);
    for (int p = 0; p < 4; ++p)
        for (int l = 0; l < 32; ++l) {
            const uint8_t qv = static_cast<uint8_t>(rng());
            blk[16 + 32 * p + l] = qv;
            w[64 * p + l] = qv & 15;
            w[64 * p + 32 + l] = qv >> 4;
        }
    const auto x = adversarial(256, rng);
    float R = 0.0f;
    for (int c = 0; c < 4; ++c) {
        // The minimum is constant over a sub-block, so its share of the dot product needs only the
        // plain sum of x, kept in XA and XB.
        float A = 0, B = 0, XA = 0, XB = 0;
        for (int j = 0; j < 32; ++j) {
            A = A + w[64 * c + j] * x[64 * c + j];
            B = B + w[64 * c + 32 + j] * x[64 * c + 32 + j];
            XA = XA + x[64 * c + j];
            XB = XB + x[64 * c + 32 + j];
        }
        const float vA = (d * sc[2 * c]) * A - (dmin * mn[2 * c]) * XA;
        const float vB = (d * sc[2 * c + 1]) * B - (dmin * mn[2 * c + 1]) * XB;
        // The two sub-blocks of a chunk are added to each other before they reach R.
        R = R + (vA + vB);
    }
    EXPECT_EQ(vec_dot_with(scalar_table(), blk, GgmlType::Q4_K, x), R);
    Lanes acc{};
    // Each sub-block fuses its product term and then its minimum term into the same lanes; the
    // order of these two calls is part of what is checked.
    for (int s = 0; s < 8; ++s) {
        fma_into(acc, t32(&w[32 * s], &x[32 * s]), d * sc[s]);
        fnma_into(acc, dmin * mn[s], xsum(&x[32 * s], 32));
    }
    if (testing::has_vector_kernels()) {
        EXPECT_EQ(vec_dot_with(vector_table(), blk, GgmlType::Q4_K, x), reduce(acc));
    }
    // Dequantised weights for the sequential sum, which both specified orders must differ from.
    std::vector<float> deq(256);
    for (int i = 0; i < 256; ++i) deq[i] = (d * sc[i / 32]) * w[i] - dmin * mn[i / 32];
    EXPECT_NE(R, naive(deq, x));
    EXPECT_NE(reduce(acc), naive(deq, x));
}

// Returns whether the scalar and vector orders gave different results on this seed.
bool q2_k_case(uint64_t seed) {
    std::mt19937_64 rng(seed);
    std::vector<uint8_t> blk(84);
    // Sixteen scale bytes and 64 code bytes are random; the last four hold d and dmin and are set
    // apart, so they stay finite.
    for (int i = 0; i < 80; ++i) blk[i] = static_cast<uint8_t>(rng());
    const float d = 0.75f, dmin = 0.125f;
    testing::put_f16(blk.data() + 80, d);
    testing::put_f16(blk.data() + 82, dmin);
    std::vector<float> w(256);
    // Each byte holds four codes 32 positions apart. Position 200 is h = 1, j = 2, l = 8, so it
    // comes from byte 56, shifted right by 4.
    for (int h = 0; h < 2; ++h)
        for (int j = 0; j < 4; ++j)
            for (int l = 0; l < 32; ++l) w[128 * h + 32 * j + l] = (blk[16 + 32 * h + l] >> (2 * j)) & 3;
    const auto x = adversarial(256, rng);
    float R = 0.0f;
    Lanes acc{};
    for (int p = 0; p < 8; ++p) {
        float v[2];
        for (int k = 0; k < 2; ++k) {
            const int s = 2 * p + k;
            float A = 0, X = 0;
            for (int j = 0; j < 16; ++j) A = A + w[16 * s + j] * x[16 * s + j];
            for (int j = 0; j < 16; ++j) X = X + x[16 * s + j];
            // The low nibble of a scale byte is the scale and the high nibble the minimum.
            v[k] = A * (static_cast<float>(blk[s] & 15) * d) - X * (static_cast<float>(blk[s] >> 4) * dmin);
        }
        R = R + (v[0] + v[1]);
    }
    for (int s = 0; s < 16; ++s) {
        fma_into(acc, t16(&w[16 * s], &x[16 * s]), d * static_cast<float>(blk[s] & 15));
        fnma_into(acc, dmin * static_cast<float>(blk[s] >> 4), xsum(&x[16 * s], 16));
    }
    EXPECT_EQ(vec_dot_with(scalar_table(), blk, GgmlType::Q2_K, x), R) << seed;
    if (testing::has_vector_kernels()) {
        EXPECT_EQ(vec_dot_with(vector_table(), blk, GgmlType::Q2_K, x), reduce(acc)) << seed;
    }
    // Compares the two models, not the kernels, so the answer does not depend on the processor.
    return R != reduce(acc);
}

TEST(SummationOrder, Q2_K) {
    int differing = 0;
    // A single seed may round both orders alike, so the results are counted and one difference
    // among the sixteen is enough.
    for (uint64_t seed = 1; seed <= 16; ++seed) differing += q2_k_case(seed);
    EXPECT_GT(differing, 0);
}

// Q8_K vector: per super-block the sixteen T16 runs are summed into S before the scale.
bool q8_k_case(uint64_t seed) {
    std::mt19937_64 rng(seed);
    std::vector<uint8_t> row(292 * 2);
    std::vector<float> w(512);
    for (int b = 0; b < 2; ++b) {
        // Q8_K stores its scale as a full four-byte float; the 32 bytes after the codes stay zero.
        const float dv = 1.0f;
        std::memcpy(row.data() + 292 * b, &dv, 4);
        for (int j = 0; j < 256; ++j) {
            const int8_t c = static_cast<int8_t>(rng());
            row[292 * b + 4 + j] = static_cast<uint8_t>(c);
            w[256 * b + j] = c;
        }
    }
    const auto x = adversarial(512, rng);
    Lanes acc{};
    // The competing order, in which each run is fused straight into the accumulator without the
    // sum S in between.
    Lanes per_run{};
    for (int b = 0; b < 2; ++b) {
        Lanes S{};
        for (int r = 0; r < 16; ++r) {
            const Lanes t = t16(&w[256 * b + 16 * r], &x[256 * b + 16 * r]);
            for (int k = 0; k < 8; ++k) S[k] = S[k] + t[k];
            fma_into(per_run, t, 1.0f);
        }
        fma_into(acc, S, 1.0f);
    }
    EXPECT_EQ(vec_dot_with(vector_table(), row, GgmlType::Q8_K, x), reduce(acc)) << seed;
    return reduce(acc) != reduce(per_run);
}

TEST(SummationOrder, Q8_KVector) {
    // q8_k_case uses the vector table without a check of its own, so the skip must come first.
    REQUIRE_VECTOR();
    int differing = 0;
    for (uint64_t seed = 1; seed <= 16; ++seed) differing += q8_k_case(seed);
    EXPECT_GT(differing, 0);
}

}  // namespace
}  // namespace halvoren
