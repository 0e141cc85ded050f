/*
 * Checks the mapping between numeric ids and tensor types, and the size arithmetic that rests on
 * it. Ids are turned into types and back, types are printed through fmt, and tensor_byte_size
 * turns a type and its dimensions into a byte count or an error with a fixed text. The block sizes
 * and block bytes pinned in the first test are the factors behind the byte counts expected in the
 * last.
 */
#include "engine/core/ggml_type.h"

#include <gtest/gtest.h>

#include <expected>
#include <fmt/format.h>

namespace halvoren {
namespace {

TEST(GgmlType, MembersAndGaps) {
    int members = 0;
    for (uint32_t id = 0; id < 64; ++id) {
        if (auto t = ggml_type_from_id(id)) {
            ++members;
            EXPECT_EQ(ggml_type_id(*t), id);
            uint64_t bs = ggml_block_size(*t);
            EXPECT_TRUE(bs == 1 || bs == 32 || bs == 256) << ggml_type_name(*t);
        }
    }
    // Ids 0 to 39 are forty values, and the eight gaps below 39 leave 32, so adding or removing a
    // type in the scanned range changes this count.
    EXPECT_EQ(members, 32);
    for (uint32_t gap : {4u, 5u, 31u, 32u, 33u, 36u, 37u, 38u, 40u}) EXPECT_FALSE(ggml_type_from_id(gap)) << gap;
    EXPECT_EQ(ggml_type_name(*ggml_type_from_id(39)), "MXFP4");
    EXPECT_EQ(ggml_block_bytes(GgmlType::Q4_K), 144u);
    EXPECT_EQ(ggml_block_bytes(GgmlType::Q6_K), 210u);
    EXPECT_EQ(ggml_block_size(GgmlType::IQ4_NL), 32u);
}

}  // namespace
}  // namespace halvoren

namespace halvoren {
namespace {

TEST(GgmlType, FormatsAsItsName) {
    EXPECT_EQ(fmt::format("{}", GgmlType::Q4_K), "Q4_K");
    EXPECT_EQ(fmt::format("[{:>10}]", GgmlType::F16), "[F16]");  // width is ignored
}

TEST(TensorByteSize, SizesAndErrors) {
    using Dims = std::array<uint64_t, 4>;
    struct Case {
        GgmlType type;
        Dims dims;
        uint32_t n_dims;
        std::expected<uint64_t, std::string> want;
    };
    const std::string ne0 = "invalid dimensions for tensor 't': innermost dimension ne[0] must be non-zero and divisible by block_size";
    // Sizes are blocks times bytes per block: 4096 * 4096 / 256 = 65,536 Q4_K blocks of 144 bytes
    // give 9,437,184. The two overflow rows hit different steps: 2^32 * 2^32 already exceeds 64
    // bits as an element count, while 2^62 elements still fit and only the factor of 4 bytes
    // overflows.
    const Case cases[] = {
        {GgmlType::Q4_K, {4096, 4096, 1, 1}, 2, 9'437'184},
        {GgmlType::F32, {48, 1, 1, 1}, 1, 192},
        {GgmlType::Q8_0, {64, 3, 1, 1}, 2, 2 * 34 * 3},
        {GgmlType::MXFP4, {32, 1, 1, 1}, 1, 17},
        {GgmlType::F32, {8, 9, 0, 0}, 2, 288},  // entries past n_dims are not read
        {GgmlType::Q8_0, {48, 1, 1, 1}, 1, std::unexpected(ne0)},
        {GgmlType::F32, {0, 1, 1, 1}, 1, std::unexpected(ne0)},
        {GgmlType::F32, {8, 0, 1, 1}, 2,
         std::unexpected("invalid dimensions for tensor 't': tensor dimension cannot be zero")},
        {GgmlType::F32, {1, 1, 1, 1}, 0,
         std::unexpected("invalid dimensions for tensor 't': dimension count must be in 1..=4")},
        {GgmlType::F32, {1, 1, 1, 1}, 5,
         std::unexpected("invalid dimensions for tensor 't': dimension count must be in 1..=4")},
        {GgmlType::F32, {1ull << 32, 1ull << 32, 1, 1}, 2,
         std::unexpected("integer overflow while computing tensor element count")},
        {GgmlType::F32, {1ull << 62, 1, 1, 1}, 2, std::unexpected("integer overflow while computing tensor byte size")},
    };
    for (const auto& c : cases) {
        auto got = tensor_byte_size(c.type, "t", c.dims, c.n_dims);
        if (c.want) {
            // The streamed text is evaluated only when the assertion fails, so error() is not
            // called on a result that holds a value.
            ASSERT_TRUE(got) << got.error().message();
            EXPECT_EQ(*got, *c.want);
        } else {
            ASSERT_FALSE(got) << *got;
            EXPECT_EQ(got.error().message(), c.want.error());
        }
    }
}

}  // namespace
}  // namespace halvoren
