#include "engine/compute/kernels/vec_dot.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <map>
#include <vector>

#include "engine/compute/kernels/dequantize.h"
#include "random_blocks.h"

namespace halvoren {
namespace {

using testing::kDequantisableTypes;
using testing::random_floats;
using testing::random_row;
using testing::runnable_tables;

// Allowed |kernel - exact| relative to sum |w_i x_i| (exact: dequantise, then dot in double).
// Rows reach 4096 values; the K types with mins subtract two large partial sums.
double tolerance(GgmlType t) {
    static const std::map<GgmlType, double> table = {
        {GgmlType::F32, 2e-6},  {GgmlType::F16, 2e-6},  {GgmlType::BF16, 2e-6},  {GgmlType::F64, 2e-6},
        {GgmlType::I8, 2e-6},   {GgmlType::I16, 2e-6},  {GgmlType::I32, 2e-6},   {GgmlType::Q4_0, 4e-6},
        {GgmlType::Q4_1, 1e-5}, {GgmlType::Q5_0, 4e-6}, {GgmlType::Q5_1, 1e-5},  {GgmlType::Q8_0, 4e-6},
        {GgmlType::Q8_1, 4e-6}, {GgmlType::Q2_K, 3e-5}, {GgmlType::Q3_K, 1e-5},  {GgmlType::Q4_K, 3e-5},
        {GgmlType::Q5_K, 3e-5}, {GgmlType::Q6_K, 1e-5}, {GgmlType::Q8_K, 4e-6},  {GgmlType::IQ4_NL, 4e-6},
        {GgmlType::IQ4_XS, 4e-6}, {GgmlType::MXFP4, 4e-6},
    };
    return table.at(t);
}

struct Exact {
    double value;
    double magnitude;
};

// The first `blocks` blocks of the row, dequantised, dotted with x in double.
Exact exact_dot(std::span<const uint8_t> row, GgmlType t, size_t blocks, std::span<const float> x) {
    Exact e{0.0, 0.0};
    if (blocks == 0) return e;
    const size_t n = blocks * ggml_block_size(t);
    std::vector<float> w(n);
    EXPECT_TRUE(dequantize_row(row.first(blocks * ggml_block_bytes(t)), t, w));
    for (size_t i = 0; i < n; ++i) {
        e.value += static_cast<double>(w[i]) * x[i];
        e.magnitude += std::fabs(static_cast<double>(w[i]) * x[i]);
    }
    return e;
}

// Every type, both kernel paths, against the exact value: rows of 0..16 blocks, activations
// longer or shorter than the row, lengths that are not whole blocks, several rows each.
TEST(VecDot, AllTypesAgreeWithDequantisedDot) {
    std::mt19937_64 rng(20261215);
    const auto tables = runnable_tables();
    for (GgmlType t : kDequantisableTypes) {
        const size_t bs = ggml_block_size(t);
        const bool plain = bs == 1;
        struct Shape {
            size_t row_blocks;
            size_t x_len;
        };
        const bool half = t == GgmlType::F16 || t == GgmlType::BF16;
        std::vector<Shape> shapes = {{0, 0}, {1, 0}};
        if (!half) shapes.push_back({0, 64});
        if (plain) {
            for (size_t n : {1, 3, 4, 7, 15, 16, 17, 31, 33, 100, 1000, 4096}) shapes.push_back({n, n});
            shapes.push_back({40, 20});                // activation shorter
            if (!half) shapes.push_back({20, 40});     // row shorter (half rows must cover x)
        } else {
            for (size_t b : {1, 2, 3, 16}) shapes.push_back({b, b * bs});
            shapes.push_back({3, 3 * bs + 7});   // trailing values ignored
            shapes.push_back({3, 2 * bs + 7});   // last row block ignored
            shapes.push_back({2, bs - 1});       // less than one block: 0
            if (bs == 32) shapes.push_back({128, 4096});
        }
        for (const Shape& s : shapes) {
            for (int rep = 0; rep < 3; ++rep) {
                const auto row = random_row(t, s.row_blocks, rng);
                const auto x = random_floats(s.x_len, rng);
                const size_t used = std::min(s.row_blocks, s.x_len / bs);
                const Exact e = exact_dot(row, t, used, x);
                const double bound = tolerance(t) * e.magnitude + 1e-30;
                float first = 0.0f;
                for (size_t k = 0; k < tables.size(); ++k) {
                    const float got = vec_dot_with(tables[k].table, row, t, x);
                    ASSERT_LE(std::fabs(got - e.value), bound)
                        << ggml_type_name(t) << " " << tables[k].name << " row blocks " << s.row_blocks << " x "
                        << s.x_len << " got " << got << " exact " << e.value;
                    if (used == 0) {
                        ASSERT_EQ(got, 0.0f);
                    }
                    if (k == 0) {
                        first = got;
                    } else {
                        ASSERT_LE(std::fabs(got - first), 2 * bound);
                    }
                }
            }
        }
    }
}

// A row against several activations gives, bit for bit, the row's dot with each one, on
// every table, for every type and for group sizes around the kernels' group of four; the
// outputs land at their stride and nowhere else.
TEST(VecDot, SeveralActivationsEqualOneAtATime) {
    std::mt19937_64 rng(41);
    constexpr size_t cols = 512;
    for (const auto& [name, table] : testing::runnable_tables()) {
        for (GgmlType type : testing::kDequantisableTypes) {
            const uint64_t want_bytes = *row_byte_size(type, cols);
            std::vector<uint8_t> row;
            for (size_t blocks : {size_t{cols}, size_t{cols / 32}, size_t{cols / 256}}) {
                row = testing::random_row(type, blocks, rng);
                if (row.size() == want_bytes) break;
            }
            ASSERT_EQ(row.size(), want_bytes) << name << " " << ggml_type_name(type);
            for (size_t n : {1, 2, 3, 4, 5, 7, 9}) {
                SCOPED_TRACE(::testing::Message() << name << " " << ggml_type_name(type) << " n " << n);
                const auto x = testing::random_floats(cols * n, rng);
                std::vector<float> out(n * 3, -7.0f);
                vec_dot_tokens_with(table, row, type, x.data(), cols, n, out.data() + 1, 3);
                for (size_t j = 0; j < n; ++j) {
                    const float want = vec_dot_with(table, row, type, std::span<const float>(x).subspan(j * cols, cols));
                    EXPECT_EQ(std::bit_cast<uint32_t>(out[1 + 3 * j]), std::bit_cast<uint32_t>(want)) << j;
                    EXPECT_EQ(out[3 * j], -7.0f);
                    EXPECT_EQ(out[3 * j + 2], -7.0f);
                }
            }
        }
    }
}

// Several rows against several activations give, bit for bit, each row's own dot with each
// activation, on every table and every type: row and token counts around the kernels' row
// pairs and token tiles, activations shorter than the rows, and activations long enough that
// the tokens are taken in several groups. Outputs land at their stride and nowhere else.
TEST(VecDot, SeveralRowsEqualOneAtATime) {
    std::mt19937_64 rng(47);
    struct Shape {
        size_t cols, x_cols, n_rows, n;
    };
    const Shape shapes[] = {{512, 512, 1, 1}, {512, 512, 2, 3},  {512, 512, 3, 6},   {512, 512, 4, 7},
                            {512, 512, 5, 1}, {512, 512, 7, 13}, {512, 512, 9, 2},   {512, 256, 5, 5},
                            {512, 300, 3, 4}, {32768, 32768, 3, 13},
                            // Ranges of 128 rows or more, where the tiles take the X32 sums formed
                            // once per token group: two groups, a tail row and a tail pair.
                            {4096, 4096, 129, 18}, {512, 300, 130, 9},
                            // Prompt tiles of one row by eight tokens in groups of sixteen, rows in
                            // blocks of sixteen, blocks in chunks: whole tiles, groups and row
                            // blocks, then one past each, and chunks cut short by the activation.
                            {512, 512, 16, 8}, {512, 512, 32, 16}, {512, 512, 17, 9}, {512, 512, 33, 17},
                            {512, 300, 31, 25}, {512, 512, 9, 11}, {1024, 1000, 18, 40},
                            // One activation (a decode step): row tiles of six and eight, and the rows past them.
                            {512, 512, 7, 1}, {512, 512, 8, 1}, {512, 512, 9, 1}, {512, 512, 15, 1},
                            {512, 512, 17, 1}, {512, 300, 22, 1},
                            // One activation longer than the one-token tiles keep on the stack.
                            {32768, 32768, 7, 1},
                            // No whole block of the activation (every result 0), no rows, no tokens.
                            {512, 16, 5, 2}, {512, 512, 0, 3}, {512, 512, 4, 0}};
    for (const auto& [name, table] : testing::runnable_tables()) {
        // The vector tables' several-row kernels must give the reference AVX2 kernels' bits.
        const KernelTable reference =
            table.vector ? make_kernel_table(detect_cpu_features(), false) : make_kernel_table({});
        for (GgmlType type : testing::kDequantisableTypes) {
            for (const Shape& sh : shapes) {
                if (sh.cols > 512 && type != GgmlType::Q4_0 && type != GgmlType::Q4_K && type != GgmlType::Q6_K) continue;
                const uint64_t row_bytes = *row_byte_size(type, sh.cols);
                const bool half = type == GgmlType::F16 || type == GgmlType::BF16;
                if (half && sh.x_cols != sh.cols) continue;  // half rows must cover x
                std::vector<uint8_t> rows;
                for (size_t r = 0; r < sh.n_rows; ++r) {
                    std::vector<uint8_t> row;
                    for (size_t blocks : {sh.cols / 256, sh.cols / 32, sh.cols}) {  // cheapest first
                        row = testing::random_row(type, blocks, rng);
                        if (row.size() == row_bytes) break;
                    }
                    ASSERT_EQ(row.size(), row_bytes);
                    rows.insert(rows.end(), row.begin(), row.end());
                }
                SCOPED_TRACE(::testing::Message() << name << " " << ggml_type_name(type) << " cols " << sh.cols
                                                  << " x " << sh.x_cols << " rows " << sh.n_rows << " n " << sh.n);
                const auto x = testing::random_floats(sh.x_cols * sh.n, rng);
                const size_t stride = sh.n_rows + 2;
                std::vector<float> out(sh.n * stride + 1, -7.0f);
                vec_dot_rows_with(table, rows.data(), row_bytes, sh.n_rows, type, x.data(), sh.x_cols, sh.n,
                                  out.data() + 1, stride);
                for (size_t j = 0; j < sh.n; ++j) {
                    const std::span<const float> xj = std::span<const float>(x).subspan(j * sh.x_cols, sh.x_cols);
                    EXPECT_EQ(out[j * stride], -7.0f);
                    for (size_t r = 0; r < sh.n_rows; ++r) {
                        const std::span<const uint8_t> row(rows.data() + r * row_bytes, row_bytes);
                        const float want = vec_dot_with(reference, row, type, xj);
                        ASSERT_EQ(std::bit_cast<uint32_t>(out[1 + j * stride + r]), std::bit_cast<uint32_t>(want))
                            << "row " << r << " token " << j;
                    }
                    EXPECT_EQ(out[1 + j * stride + sh.n_rows], -7.0f);
                }
                if (sh.n == 0) {
                    EXPECT_EQ(out[0], -7.0f);
                }
            }
        }
    }
}

// The kernels added beside the AVX2 ones give the AVX2 kernels' bits, for every type and
// for every kind of half-precision block scale (zeros, subnormals, largest, infinities, NaNs).
TEST(VecDot, AddedKernelsEqualTheReferenceAvx2Ones) {
    if (!testing::has_vector_kernels()) GTEST_SKIP() << "no AVX2 here";
    const KernelTable faster = make_kernel_table(detect_cpu_features());
    const KernelTable plain = make_kernel_table(detect_cpu_features(), false);
    std::mt19937_64 rng(43);
    constexpr size_t cols = 256;
    for (GgmlType type : testing::kDequantisableTypes) {
        std::vector<uint8_t> row;
        for (size_t blocks : {size_t{cols}, size_t{cols / 32}, size_t{cols / 256}}) {
            row = testing::random_row(type, blocks, rng);
            if (row.size() == *row_byte_size(type, cols)) break;
        }
        const auto x = testing::random_floats(cols, rng);
        EXPECT_EQ(std::bit_cast<uint32_t>(vec_dot_with(faster, row, type, x)),
                  std::bit_cast<uint32_t>(vec_dot_with(plain, row, type, x)))
            << ggml_type_name(type);
    }
    const uint16_t scales[] = {0x0000, 0x8000, 0x0001, 0x83FF, 0x0400, 0x3C00, 0x7BFF, 0x7C00, 0xFC00, 0x7E01, 0x7D00};
    for (GgmlType type : {GgmlType::Q4_0, GgmlType::Q8_0}) {
        const size_t bb = type == GgmlType::Q4_0 ? 18 : 34;
        for (uint16_t h : scales) {
            auto row = testing::random_row(type, cols / 32, rng);
            for (size_t b = 0; b < cols / 32; b += 2) std::memcpy(&row[b * bb], &h, 2);
            const auto x = testing::random_floats(cols, rng);
            EXPECT_EQ(std::bit_cast<uint32_t>(vec_dot_with(faster, row, type, x)),
                      std::bit_cast<uint32_t>(vec_dot_with(plain, row, type, x)))
                << ggml_type_name(type) << " scale " << h;
        }
    }
    // The several-row kernels (512-bit where the processor has them, and the AVX2 ones) with
    // the same scale kinds in the block scale, and for Q4_K in the scale and the min scale:
    // five rows (two pairs and a lone row; a four-row AVX2 tile and a lone row) by one and by
    // two tokens.
    CpuFeatures without_512 = detect_cpu_features();
    without_512.avx512 = without_512.avx512vbmi = false;
    for (const KernelTable& rows_table : {faster, make_kernel_table(without_512)}) {
        for (size_t n : {size_t{1}, size_t{2}}) {
            for (GgmlType type : {GgmlType::Q4_0, GgmlType::Q8_0, GgmlType::Q4_K, GgmlType::Q6_K}) {
                const size_t bb = ggml_block_bytes(type), nb = cols / ggml_block_size(type);
                for (uint16_t h : scales) {
                    for (size_t field : {size_t{0}, size_t{2}, size_t{208}}) {
                        if ((field == 208) != (type == GgmlType::Q6_K) || (field == 2 && type != GgmlType::Q4_K)) continue;
                        std::vector<uint8_t> rows;
                        for (int r = 0; r < 5; ++r) {
                            auto row = testing::random_row(type, nb, rng);
                            for (size_t b = static_cast<size_t>(r) % 2; b < nb; b += 2) std::memcpy(&row[b * bb + field], &h, 2);
                            rows.insert(rows.end(), row.begin(), row.end());
                        }
                        const auto x = testing::random_floats(n * cols, rng);
                        float out[10];
                        vec_dot_rows_with(rows_table, rows.data(), nb * bb, 5, type, x.data(), cols, n, out, 5);
                        for (size_t j = 0; j < n; ++j) {
                            for (size_t r = 0; r < 5; ++r) {
                                const float want = vec_dot_with(plain, std::span(rows).subspan(r * nb * bb, nb * bb), type,
                                                                std::span(x).subspan(j * cols, cols));
                                EXPECT_EQ(std::bit_cast<uint32_t>(out[j * 5 + r]), std::bit_cast<uint32_t>(want))
                                    << ggml_type_name(type) << " scale " << h << " field " << field << " row " << r;
                            }
                        }
                    }
                }
            }
        }
    }
}

TEST(VecDot, ActiveTableFollowsTheProcessorAndTheSwitch) {
    const bool vector = testing::has_vector_kernels() && !force_scalar_requested();
    EXPECT_EQ(active_kernel_table().vector, vector);
    // Q5_1 has no vector kernel anywhere; F16's needs F16C as well.
    for (const auto& t : runnable_tables()) {
        EXPECT_EQ(t.table.quant[ggml_type_id(GgmlType::Q5_1)], make_kernel_table({}).quant[ggml_type_id(GgmlType::Q5_1)]);
    }
    const KernelTable no_f16c = make_kernel_table({.avx2 = true, .fma = true, .f16c = false});
    EXPECT_EQ(no_f16c.dot_f16_vector, nullptr);
    EXPECT_NE(no_f16c.dot_bf16_vector, nullptr);
    EXPECT_EQ(make_kernel_table({.avx2 = true, .fma = false, .f16c = true}).vector, false);
    // The several-activation and several-row kernels sit beside the AVX2 ones; the 512-bit
    // several-row ones replace the AVX2 ones where the processor has AVX-512, and
    // HALVOREN_FORCE_AVX2 makes the table that of a processor without it.
    const uint32_t q4 = ggml_type_id(GgmlType::Q4_0);
    EXPECT_EQ(active_kernel_table().quant_tokens[q4] != nullptr, vector);
    EXPECT_EQ(active_kernel_table().quant_rows[q4] != nullptr, vector);
    if (vector) {
        CpuFeatures without_512 = detect_cpu_features();
        without_512.avx512 = without_512.avx512vbmi = false;
        const bool wide = detect_cpu_features().avx512 && !force_avx2_requested();
        EXPECT_EQ(active_kernel_table().quant_rows[q4] == make_kernel_table(without_512).quant_rows[q4], !wide);
        for (GgmlType type : {GgmlType::Q4_0, GgmlType::Q8_0, GgmlType::Q4_K, GgmlType::Q6_K}) {
            EXPECT_NE(make_kernel_table(without_512).quant_rows[ggml_type_id(type)], nullptr) << ggml_type_name(type);
        }
    }
    EXPECT_EQ(make_kernel_table({.avx2 = true, .fma = true, .f16c = true, .avx512 = true}, false).quant_rows[q4],
              nullptr);
    // `wide` marks exactly the tables that hold 512-bit kernels.
    EXPECT_TRUE(make_kernel_table({.avx2 = true, .fma = true, .f16c = true, .avx512 = true}).wide);
    EXPECT_FALSE(make_kernel_table({.avx2 = true, .fma = true, .f16c = true, .avx512 = true}, false).wide);
    EXPECT_FALSE(make_kernel_table({.avx2 = true, .fma = true, .f16c = true}).wide);
    EXPECT_FALSE(make_kernel_table({}).wide);
    EXPECT_EQ(make_kernel_table({.avx2 = true, .fma = true, .f16c = false}).quant_rows[q4], nullptr);
    EXPECT_EQ(make_kernel_table({.avx2 = true, .fma = true, .f16c = true}, false).quant_tokens[q4], nullptr);
    EXPECT_EQ(make_kernel_table({}).quant_tokens[q4], nullptr);
}

TEST(VecDot, UnsupportedIdsAndEmptyInputsGiveZero) {
    const std::vector<uint8_t> row(4096, 0x11);
    const std::vector<float> x(1024, 1.0f);
    for (const auto& t : runnable_tables()) {
        for (uint32_t id : {4u, 16u, 17u, 18u, 19u, 21u, 22u, 27u, 29u, 34u, 35u, 38u, 41u, 1000u})
            EXPECT_EQ(vec_dot_with(t.table, row, static_cast<GgmlType>(id), x), 0.0f) << id;
        for (GgmlType type : kDequantisableTypes) {
            EXPECT_EQ(vec_dot_with(t.table, {}, type, std::span<const float>{}), 0.0f);
            if (type != GgmlType::F16 && type != GgmlType::BF16) {
                EXPECT_EQ(vec_dot_with(t.table, {}, type, x), 0.0f);
            }
        }
    }
}

// An unaligned F32 row sums sequentially; the aligned copy goes through dot_f32.
TEST(VecDot, F32AlignmentDecidesThePath) {
    std::mt19937_64 rng(3);
    const auto w = random_floats(37, rng, -1e4f, 1e4f);
    const auto x = random_floats(37, rng, -1e4f, 1e4f);
    std::vector<uint8_t> buf(4 + 37 * 4 + 4);
    std::memcpy(buf.data() + 1, w.data(), 37 * 4);
    float seq = 0.0f;
    for (size_t i = 0; i < 37; ++i) seq = seq + w[i] * x[i];
    for (const auto& t : runnable_tables()) {
        EXPECT_EQ(vec_dot_with(t.table, {buf.data() + 1, 37 * 4}, GgmlType::F32, x), seq) << t.name;
        EXPECT_EQ(vec_dot_with(t.table, {reinterpret_cast<const uint8_t*>(w.data()), 37 * 4}, GgmlType::F32, x),
                  dot_f32_with(t.table, w, x))
            << t.name;
    }
}

TEST(VecDot, ShortBlockRowsAndActivationsUseWholeBlocksOnly) {
    std::mt19937_64 rng(9);
    const auto row = random_row(GgmlType::Q4_0, 2, rng);
    auto x70 = random_floats(70, rng);
    for (const auto& t : runnable_tables()) {
        const float full = vec_dot_with(t.table, row, GgmlType::Q4_0, x70);
        auto changed = x70;
        for (size_t i = 64; i < 70; ++i) changed[i] = 1e30f;
        EXPECT_EQ(vec_dot_with(t.table, row, GgmlType::Q4_0, changed), full);
        EXPECT_EQ(vec_dot_with(t.table, row, GgmlType::Q4_0, std::span<const float>(x70).first(40)),
                  vec_dot_with(t.table, std::span<const uint8_t>(row).first(18), GgmlType::Q4_0, x70));
        const auto k = random_row(GgmlType::Q4_K, 2, rng);
        const auto x300 = random_floats(300, rng);
        EXPECT_EQ(vec_dot_with(t.table, k, GgmlType::Q4_K, x300),
                  vec_dot_with(t.table, std::span<const uint8_t>(k).first(144), GgmlType::Q4_K,
                               std::span<const float>(x300).first(256)));
    }
}

TEST(VecDot, StoredSumsDoNotMatter) {
    std::mt19937_64 rng(11);
    const auto x = random_floats(512, rng);
    for (const auto& t : runnable_tables()) {
        auto q81 = random_row(GgmlType::Q8_1, 16, rng);
        auto q8k = random_row(GgmlType::Q8_K, 2, rng);
        const float a = vec_dot_with(t.table, q81, GgmlType::Q8_1, x), b = vec_dot_with(t.table, q8k, GgmlType::Q8_K, x);
        for (size_t i = 0; i < 16; ++i) std::memset(q81.data() + 36 * i + 2, 0x7C, 2);  // s = inf
        for (size_t i = 0; i < 2; ++i) std::memset(q8k.data() + 292 * i + 260, 0x80, 32);
        EXPECT_EQ(vec_dot_with(t.table, q81, GgmlType::Q8_1, x), a);
        EXPECT_EQ(vec_dot_with(t.table, q8k, GgmlType::Q8_K, x), b);
    }
}

TEST(VecDot, BlockEdgeValues) {
    std::mt19937_64 rng(13);
    const auto x = random_floats(64, rng);
    for (const auto& t : runnable_tables()) {
        auto q40 = random_row(GgmlType::Q4_0, 2, rng);
        testing::put_f16(q40.data(), 0.0f);
        testing::put_f16(q40.data() + 18, -0.0f);
        EXPECT_EQ(vec_dot_with(t.table, q40, GgmlType::Q4_0, x), 0.0f) << t.name;

        // Q4_1 with all codes 0: m times the sum of x per block.
        std::vector<uint8_t> q41(40, 0);
        testing::put_f16(q41.data(), 3.0f);
        testing::put_f16(q41.data() + 2, 0.5f);
        testing::put_f16(q41.data() + 20, 3.0f);
        testing::put_f16(q41.data() + 22, -2.0f);
        double want = 0;
        for (int i = 0; i < 32; ++i) want += 0.5 * x[i] - 2.0 * x[32 + i];
        EXPECT_NEAR(vec_dot_with(t.table, q41, GgmlType::Q4_1, x), want, 1e-5) << t.name;

        // MXFP4 exponent 255 gives 0 for a finite activation; exponent 0 gives the same
        // block values on both paths (2^-127 scale or doubled values with 2^-128).
        std::vector<uint8_t> mx(17);
        for (int j = 1; j < 17; ++j) mx[j] = static_cast<uint8_t>(rng());
        mx[0] = 255;
        EXPECT_EQ(vec_dot_with(t.table, mx, GgmlType::MXFP4, x), 0.0f) << t.name;
        std::vector<float> inf_x(32, INFINITY);
        EXPECT_TRUE(std::isnan(vec_dot_with(t.table, mx, GgmlType::MXFP4, inf_x))) << t.name;
        mx[0] = 0;
        std::vector<float> big(32);
        for (int j = 0; j < 32; ++j) big[j] = std::ldexp(x[j], 120);
        const Exact e = exact_dot(mx, GgmlType::MXFP4, 1, big);
        EXPECT_NEAR(vec_dot_with(t.table, mx, GgmlType::MXFP4, big), e.value, 1e-6 * e.magnitude + 1e-30) << t.name;
    }
}

TEST(VecDot, F16RowTooShortStops) {
    const std::vector<uint8_t> row(30, 0);
    const std::vector<float> x(16, 1.0f);
    EXPECT_DEATH((void)vec_dot(row, GgmlType::F16, x), "index out of range");
}

}  // namespace
}  // namespace halvoren
