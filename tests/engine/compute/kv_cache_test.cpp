/*
 * Checks the KV cache from creation through appended rows to attention over them. Sizes, limits
 * and error values are pinned exactly, while attention is compared with a plain double-precision
 * softmax written here. That reference works from the rows as the cache stores them, so F16
 * rounding is not counted as attention error. Other tests pick keys, values and queries whose
 * weights can be worked out by hand, which exposes the attended range, the soft cap and the
 * treatment of very low scores. The F16 row kernels are held bit for bit to the scalar
 * conversions.
 */
#include "engine/compute/tensors/kv_cache.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>

#include "engine/compute/kernels/dequantize.h"
#include "engine/compute/kernels/half.h"
#include "engine/compute/kernels/kernel_table.h"

namespace halvoren {
namespace {

// Values lie in [-a, a). Each call advances the shared generator, so reordering calls changes the
// data that later ones get.
std::vector<float> random_vec(size_t n, std::mt19937_64& rng, float a = 1.0f) {
    std::uniform_real_distribution<float> d(-a, a);
    std::vector<float> v(n);
    for (float& x : v) x = d(rng);
    return v;
}

TEST(KvCache, CreateChecksAndSizes) {
    EXPECT_EQ(KvCache::create(0, 1, 32, 8, KvPrecision::F32).error().message(),
              ComputeError::invalid_config("KvCache dimensions (n_layers, n_kv_heads, head_dim, max_seq_len) must be > 0")
                  .message());
    // Q8 rows are made of 32-value blocks, so a head dimension of 48 is refused.
    EXPECT_EQ(KvCache::create(1, 1, 48, 8, KvPrecision::Q8).error(),
              ComputeError::dimension_mismatch(kRowByteSizeContext, 32, 48));
    auto q8 = KvCache::create(1, 1, 64, 8, KvPrecision::Q8);
    ASSERT_TRUE(q8.has_value());
    // 64 values make two blocks of 34 bytes each.
    EXPECT_EQ(q8->row_bytes(), 68u);
    auto f16 = KvCache::create(2, 4, 128, 4096, KvPrecision::F16);
    ASSERT_TRUE(f16.has_value());
    // 2 layers × 4 heads × 128 values × 4096 positions × 2 bytes = 8388608, for keys and again for
    // values.
    EXPECT_EQ(f16->k_bytes().size(), 8388608u);
    EXPECT_EQ(f16->v_bytes().size(), 8388608u);
    // Each of the three overflow cases passes the earlier products and fails at the next one. A
    // row is 64 × 4 = 256 bytes, so 2^62 heads need 2^70 bytes for a single position.
    EXPECT_EQ(KvCache::create(1, uint64_t{1} << 62, 64, 8, KvPrecision::F32).error().message(),
              ComputeError::invalid_config("KV pos stride overflow").message());
    // One position takes 2^20 × 2^8 = 2^28 bytes, which fits; 2^40 positions make 2^68 for the
    // layer, which does not.
    EXPECT_EQ(KvCache::create(1, 1 << 20, 64, uint64_t{1} << 40, KvPrecision::F32).error().message(),
              ComputeError::invalid_config("KV layer stride overflow").message());
    // One layer takes 2^10 × 2^8 × 2^20 = 2^38 bytes, which fits; 2^40 layers make 2^78.
    EXPECT_EQ(KvCache::create(uint64_t{1} << 40, 1 << 10, 64, 1 << 20, KvPrecision::F32).error().message(),
              ComputeError::invalid_config("KV total buffer overflow").message());
}

TEST(KvCache, AppendChecksAndLength) {
    auto kv = *KvCache::create(2, 2, 32, 16, KvPrecision::F32);
    std::vector<float> row(64, 1.0f);
    // Rows may be written with gaps before them. The length becomes the highest written position
    // plus one, here 6, and the later write at position 2 in another layer does not lower it.
    ASSERT_TRUE(kv.append(0, 5, row, row).has_value());
    EXPECT_EQ(kv.len(), 6u);
    ASSERT_TRUE(kv.append(1, 2, row, row).has_value());
    EXPECT_EQ(kv.len(), 6u);
    EXPECT_EQ(kv.append(2, 0, row, row).error().message(),
              ComputeError::invalid_config("KV-cache layer_idx out of bounds").message());
    // Positions run from 0 to 15, so 16 is the first one refused.
    auto overflow = kv.append(0, 16, row, row);
    EXPECT_EQ(overflow.error(), ComputeError::context_overflow(16, 16));
    EXPECT_NE(overflow.error().message().find("16"), std::string::npos);
    std::vector<float> short_row(63);
    EXPECT_EQ(kv.append(0, 0, short_row, row).error(), ComputeError::dimension_mismatch("KvCache::append", 64, 63));
    EXPECT_EQ(kv.append(0, 0, row, short_row).error(), ComputeError::dimension_mismatch("KvCache::append", 64, 63));
}

TEST(KvCache, F16StorageRangeAndRounding) {
    auto kv = *KvCache::create(1, 1, 4, 1, KvPrecision::F16);
    // 65504 is the largest finite half. 65520 lies midway between it and 65536, and the tie rounds
    // up to infinity; -70000 becomes negative infinity.
    const std::vector<float> row = {65520.0f, 65504.0f, -70000.0f, 1.0f};
    ASSERT_TRUE(kv.append(0, 0, row, row).has_value());
    uint16_t h[4];
    std::memcpy(h, kv.k_bytes().data(), 8);
    EXPECT_EQ(h[0], 0x7C00);
    EXPECT_EQ(h[1], 0x7BFF);
    EXPECT_EQ(h[2], 0xFC00);
    EXPECT_EQ(h[3], 0x3C00);
}

// The vector table's binary16 row conversions give the portable loops' bits: rounding ties,
// overflow, subnormals and NaN payloads on the store; NaNs, infinities and subnormal halves
// in the scaled add; lengths around the eight-lane step, and none.
TEST(KvCache, F16RowsEqualThePortableConversions) {
    const KernelTable table = make_kernel_table(detect_cpu_features());
    if (table.f16_store == nullptr || table.f16_add_scaled == nullptr) GTEST_SKIP() << "no F16C here";
    std::mt19937_64 rng(23);
    // The list holds the rounding cases by hand: 1.00048828125 is 1 + 2^-11, a tie that goes down
    // to 1, and 1.00146484375 is 1 + 3 × 2^-11, a tie that goes up. Random bit patterns then fill
    // it to 203 values, which is 25 steps of eight and a tail of three.
    std::vector<float> values = {0.0f, -0.0f, 1.0f, 65504.0f, 65519.0f, 65520.0f, -70000.0f, 0x1p-24f, 0x1p-25f,
                                 0x1.8p-25f, 0x1p-26f, 0x1.0p-14f, 0x1.ffcp-15f, 1e-40f, -1e-40f, 1.00048828125f,
                                 1.00146484375f, std::numeric_limits<float>::infinity(),
                                 -std::numeric_limits<float>::infinity(), std::bit_cast<float>(0x7FC00001u),
                                 std::bit_cast<float>(0xFF812345u), std::bit_cast<float>(0x7F800001u)};
    std::uniform_int_distribution<uint32_t> bits;
    while (values.size() < 203) values.push_back(std::bit_cast<float>(bits(rng)));
    for (size_t n : {0, 1, 7, 8, 9, 17, 203}) {
        SCOPED_TRACE(n);
        // The spare bytes after the n halves hold a marker, so a store that runs past its length
        // is noticed.
        std::vector<uint8_t> got(2 * n + 2, 0xAB);
        table.f16_store(values.data(), got.data(), n);
        for (size_t i = 0; i < n; ++i) {
            uint16_t h;
            std::memcpy(&h, got.data() + 2 * i, 2);
            EXPECT_EQ(h, f32_to_f16(values[i])) << std::bit_cast<uint32_t>(values[i]);
        }
        EXPECT_EQ(got[2 * n], 0xAB);
        std::vector<uint8_t> v(2 * n);
        for (size_t i = 0; i < n; ++i) {
            // Every fifth half is raw random bits, which can be a NaN, an infinity or a subnormal;
            // the others are scaled-down list values.
            const uint16_t h = i % 5 == 0 ? static_cast<uint16_t>(bits(rng)) : f32_to_f16(values[i] * 1e-3f);
            std::memcpy(v.data() + 2 * i, &h, 2);
        }
        for (float w : {0.75f, 1e-30f, -3.5f}) {
            std::vector<float> out(n + 1), want(n + 1);
            // The extra element at index n starts equal in both vectors and must still be equal
            // afterwards, which shows that the kernel stops at n.
            for (size_t i = 0; i <= n; ++i) out[i] = want[i] = std::uniform_real_distribution<float>(-2, 2)(rng);
            table.f16_add_scaled(out.data(), v.data(), w, n);
            for (size_t i = 0; i < n; ++i) {
                uint16_t h;
                std::memcpy(&h, v.data() + 2 * i, 2);
                want[i] = want[i] + f16_to_f32(h) * w;
            }
            for (size_t i = 0; i <= n; ++i) {
                // Comparing bits lets matching NaNs pass and tells -0 from +0, neither of which a
                // float comparison would do.
                EXPECT_EQ(std::bit_cast<uint32_t>(out[i]), std::bit_cast<uint32_t>(want[i])) << i << " w " << w;
            }
        }
    }
}

// Exact softmax attention in double over [start, position].
std::vector<double> exact_attention(const std::vector<std::vector<float>>& keys,
                                    const std::vector<std::vector<float>>& values, const std::vector<float>& q,
                                    uint64_t heads, uint64_t kv_heads, uint64_t dim, uint64_t start, uint64_t position,
                                    std::optional<float> cap) {
    std::vector<double> out(heads * dim, 0.0);
    for (uint64_t h = 0; h < heads; ++h) {
        // Consecutive query heads share one key/value head. With 8 heads over 2, heads 0 to 3 read
        // head 0 and heads 4 to 7 read head 1.
        const uint64_t kvh = h / (heads / kv_heads);
        std::vector<double> s;
        for (uint64_t p = start; p <= position; ++p) {
            double d = 0;
            for (uint64_t j = 0; j < dim; ++j) d += double(q[h * dim + j]) * keys[p][kvh * dim + j];
            d /= std::sqrt(double(dim));
            if (cap) d = *cap * std::tanh(d / *cap);
            s.push_back(d);
        }
        // Subtracting the largest score makes the biggest exponential exactly 1, so none overflows
        // and the softmax result is unchanged.
        const double m = *std::max_element(s.begin(), s.end());
        double sum = 0;
        // The inner assignment replaces each score with its weight, which the loop below then
        // divides by the sum.
        for (double& x : s) sum += (x = std::exp(x - m));
        for (uint64_t p = start; p <= position; ++p) {
            // s starts at the window's first position, hence the index p - start.
            for (uint64_t j = 0; j < dim; ++j) out[h * dim + j] += s[p - start] / sum * values[p][kvh * dim + j];
        }
    }
    return out;
}

TEST(KvCache, AttentionMatchesExactSoftmaxOverTiles) {
    struct Case {
        uint64_t positions;
        std::optional<float> cap;
        std::optional<uint64_t> window;
        uint64_t threads;
        KvPrecision precision = KvPrecision::F32;
    };
    // 130 positions: tiles of 64, 64 and 2. Fan-out needs span × heads × dim > 131071.
    const Case cases[] = {{130, std::nullopt, std::nullopt, 1}, {130, 5.0f, std::nullopt, 1},
                          {130, std::nullopt, 40, 1},           {1100, std::nullopt, std::nullopt, 8},
                          {1100, 2.0f, 700, 8},                 {1, std::nullopt, std::nullopt, 1},
                          {130, std::nullopt, std::nullopt, 1, KvPrecision::F16},
                          {1100, 2.0f, 700, 8, KvPrecision::F16}};
    // With these sizes 1100 positions give 1100 × 8 × 32 = 281600 and a window of 700 gives
    // 179200, both above the fan-out limit. The 130-position cases give 33280 and stay below it.
    const uint64_t heads = 8, kv_heads = 2, dim = 32;
    // The rows as an F16 cache holds them.
    auto stored = [](std::vector<float> row, KvPrecision precision) {
        // Rounding through a half and back gives the reference the same values that the F16 cache
        // holds.
        if (precision == KvPrecision::F16) {
            for (float& v : row) v = f16_to_f32(f32_to_f16(v));
        }
        return row;
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.positions << " precision " << static_cast<int>(c.precision));
        std::mt19937_64 rng(c.positions);
        auto kv = *KvCache::create(1, kv_heads, dim, c.positions, c.precision);
        std::vector<std::vector<float>> keys, values;
        for (uint64_t p = 0; p < c.positions; ++p) {
            const auto k = random_vec(kv_heads * dim, rng, 2.0f), v = random_vec(kv_heads * dim, rng);
            ASSERT_TRUE(kv.append(0, p, k, v).has_value());
            keys.push_back(stored(k, c.precision));
            values.push_back(stored(v, c.precision));
        }
        const auto q = random_vec(heads * dim, rng, 2.0f);
        const uint64_t pos = c.positions - 1;
        // The fill of 99 would show up in the result if attention added to out instead of
        // overwriting it.
        std::vector<float> out(heads * dim, 99.0f);
        ASSERT_TRUE(kv.compute_flash_attention_gqa(0, pos, q, heads, c.cap, c.window, c.threads, out).has_value());
        // The window counts the current position: at position 129 a window of 40 starts at 90. The
        // comparison comes first because the unsigned subtraction would wrap when fewer positions
        // exist than the window holds.
        const uint64_t start = c.window && pos + 1 >= *c.window ? pos + 1 - *c.window : 0;
        const auto want = exact_attention(keys, values, q, heads, kv_heads, dim, start, pos, c.cap);
        for (size_t i = 0; i < out.size(); ++i) ASSERT_NEAR(out[i], want[i], 1e-5) << i;
        std::vector<float> single(heads * dim);
        ASSERT_TRUE(kv.compute_flash_attention_gqa(0, pos, q, heads, c.cap, c.window, 1, single).has_value());
        EXPECT_EQ(single, out);  // fan-out only changes where heads are computed
    }
}

// A far score weighs what exp gives it, down to the least subnormal weight; the shortcut past
// exp's underflow leaves out only scores whose weight is 0 anyway.
TEST(KvCache, FarScoresWeighWhatExpGivesThem) {
    // The list straddles the point where a float exp reaches zero, near -103.97. At -103.5 and
    // -103.9 the result still rounds to the least subnormal, 2^-149; at -104 it is 0.
    for (float d : {-80.0f, -100.0f, -103.5f, -103.9f, -104.0f, -110.0f, -1e30f}) {
        auto kv = *KvCache::create(1, 1, 16, 2, KvPrecision::F32);
        // The huge value at position 1 makes tiny weights visible: 3e38 × 2^-149 is about 4.2e-7,
        // an ordinary float. Position 0 holds zeros, so it adds only to the sum of weights.
        std::vector<float> k0(16, 0.0f), k1(16, 0.0f), v0(16, 0.0f), v1(16, 3e38f), q(16, 0.0f), out(16);
        k1[0] = 4.0f * d;  // position 1 scores d: q·k times 1/sqrt(16), position 0 scores 0
        q[0] = 1.0f;
        ASSERT_TRUE(kv.append(0, 0, k0, v0).has_value());
        ASSERT_TRUE(kv.append(0, 1, k1, v1).has_value());
        ASSERT_TRUE(kv.compute_flash_attention_gqa(0, 1, q, 1, std::nullopt, std::nullopt, 1, out).has_value());
        const float w = std::exp(d);
        // The result is compared by bits, so the order of operations matters here: value times
        // weight, then times the reciprocal of the sum. An equivalent formula could round
        // differently.
        const float want = 3e38f * w * (1.0f / (1.0f + w));
        EXPECT_EQ(std::bit_cast<uint32_t>(out[0]), std::bit_cast<uint32_t>(want)) << d << " weight " << w;
    }
}

TEST(KvCache, WindowStartAndSoftcapLimit) {
    // Values equal their position: the output reveals which positions were attended.
    auto kv = *KvCache::create(1, 1, 32, 16, KvPrecision::F32);
    for (uint64_t p = 0; p < 16; ++p) {
        std::vector<float> k(32, 0.0f), v(32, static_cast<float>(p));
        ASSERT_TRUE(kv.append(0, p, k, v).has_value());
    }
    // A zero query scores every position 0, so the weights are equal and the output is the mean of
    // the attended positions.
    std::vector<float> q(32, 0.0f), out(32);
    // At position 10 a window of 4 covers 7 to 10, with mean 8.5.
    ASSERT_TRUE(kv.compute_flash_attention_gqa(0, 10, q, 1, std::nullopt, 4, 1, out).has_value());
    EXPECT_FLOAT_EQ(out[0], (7 + 8 + 9 + 10) / 4.0f);
    // Only three positions exist up to here, fewer than the window, so 0 to 2 are all attended and
    // the mean is 1.
    ASSERT_TRUE(kv.compute_flash_attention_gqa(0, 2, q, 1, std::nullopt, 4, 1, out).has_value());
    EXPECT_FLOAT_EQ(out[0], 1.0f);

    // A raw score of 1000 under a cap of 50 weighs as exp(50 tanh(20)) against a zero score.
    auto two = *KvCache::create(1, 1, 32, 2, KvPrecision::F32);
    std::vector<float> k0(32, 0.0f), v0(32, 0.0f), k1(32, 0.0f), v1(32, 1.0f);
    // The factor sqrt(32) cancels the division by the square root of the head dimension, leaving a
    // raw score of exactly the intended 1000, up to rounding.
    k1[0] = 1000.0f * std::sqrt(32.0f);
    ASSERT_TRUE(two.append(0, 0, k0, v0).has_value());
    ASSERT_TRUE(two.append(0, 1, k1, v1).has_value());
    std::vector<float> qq(32, 0.0f);
    qq[0] = 1.0f;
    ASSERT_TRUE(two.compute_flash_attention_gqa(0, 1, qq, 1, 50.0f, std::nullopt, 1, out).has_value());
    const double w = std::exp(50.0 * std::tanh(20.0));
    // The values are 0 at position 0 and 1 at position 1, so the output is position 1's share of
    // the weight.
    EXPECT_NEAR(out[0], w / (w + 1.0), 1e-6);
}

TEST(KvCache, AttentionChecks) {
    auto kv = *KvCache::create(1, 4, 32, 8, KvPrecision::F32);
    std::vector<float> q(6 * 32), out(6 * 32);
    // Six query heads cannot be divided evenly among four key/value heads.
    EXPECT_EQ(kv.compute_flash_attention_gqa(0, 0, q, 6, std::nullopt, std::nullopt, 1, out).error().message(),
              ComputeError::invalid_config("n_heads must be a positive multiple of n_kv_heads").message());
    EXPECT_EQ(kv.compute_flash_attention_gqa(1, 0, q, 4, std::nullopt, std::nullopt, 1, out).error().message(),
              ComputeError::invalid_config("KV-cache layer_idx out of bounds").message());
    EXPECT_EQ(kv.compute_flash_attention_gqa(0, 8, q, 4, std::nullopt, std::nullopt, 1, out).error(),
              ComputeError::context_overflow(8, 8));
    // Four heads of 32 need 128 floats in both the query and the output. The first call shortens
    // the query to 100 and the second the output to 127, and both errors carry the same context
    // name.
    std::vector<float> q4(128), out_short(127);
    EXPECT_EQ(kv.compute_flash_attention_gqa(0, 0, std::span<const float>(q4).first(100), 4, std::nullopt,
                                             std::nullopt, 1, out)
                  .error(),
              ComputeError::dimension_mismatch("KvCache::compute_flash_attention_gqa", 128, 100));
    EXPECT_EQ(kv.compute_flash_attention_gqa(0, 0, q4, 4, std::nullopt, std::nullopt, 1, out_short).error(),
              ComputeError::dimension_mismatch("KvCache::compute_flash_attention_gqa", 128, 127));
}

}  // namespace
}  // namespace halvoren
