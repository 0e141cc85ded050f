/*
 * Checks row_byte_size and dequantize_row, which turn packed GGML rows into floats. Random rows
 * are first compared with a separate reference decoder, then sizes and error values are checked,
 * and finally small hand-built blocks pin the bit layout of single formats. The output span's
 * length gives the element count, and the byte span must match the size computed from that count
 * exactly. Blocks in the layout tests start zeroed or fully filled, so each expected value can be
 * worked out from the few bytes that are set.
 */
#include "engine/compute/kernels/dequantize.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <vector>

#include "random_blocks.h"
#include "reference_blocks.h"

namespace halvoren {
namespace {

using testing::put_f16;

// The engine's decoders against the tests' own, written apart from the published layouts:
// the reference transformer's weights come from the latter.
TEST(Dequantize, AgreesWithTheTestsOwnBlockDecoders) {
    // The fixed seed makes every run decode the same rows, so a reported element can be
    // reproduced.
    std::mt19937_64 rng(2024);
    for (GgmlType type : {GgmlType::F32, GgmlType::F16, GgmlType::Q4_0, GgmlType::Q8_0, GgmlType::Q4_K, GgmlType::Q6_K}) {
        const size_t blocks = 6;
        const auto bytes = testing::random_row(type, blocks, rng);
        const std::vector<float> want = testing::reference_dequantize(bytes, type);
        std::vector<float> got(want.size());
        ASSERT_TRUE(dequantize_row(bytes, type, got)) << ggml_type_name(type);
        for (size_t i = 0; i < want.size(); ++i) {
            // Comparing bit patterns is stricter than comparing floats: it tells -0 from +0 and
            // lets identical NaNs match.
            ASSERT_EQ(std::bit_cast<uint32_t>(got[i]), std::bit_cast<uint32_t>(want[i]))
                << ggml_type_name(type) << " element " << i << ": " << got[i] << " vs " << want[i];
        }
    }
}

TEST(RowByteSize, SupportedSetAndSizes) {
    int supported = 0;
    // Walks past the ids in use on purpose; ids that name no type come back empty and are skipped.
    for (uint32_t id = 0; id < 64; ++id) {
        auto type = ggml_type_from_id(id);
        if (!type) continue;
        // 512 is a whole number of blocks for each supported type, so a refusal can only come from
        // the type itself.
        auto size = row_byte_size(*type, 512);
        if (is_dequantisable(*type)) {
            ++supported;
            ASSERT_TRUE(size) << ggml_type_name(*type);
            EXPECT_EQ(*size, 512 / ggml_block_size(*type) * ggml_block_bytes(*type));
        } else {
            ASSERT_FALSE(size);
            EXPECT_EQ(size.error().message(),
                      std::string("unsupported GGML quantization type for compute kernel: ") +
                          std::string(ggml_type_name(*type)));
        }
    }
    // A fixed count catches a type that is added to or dropped from the supported set, which the
    // loop alone would accept.
    EXPECT_EQ(supported, 22);
    // Two blocks of 256 elements at 144 bytes make 288; the next line has two blocks of 32 at 17
    // bytes, which make 34.
    EXPECT_EQ(*row_byte_size(GgmlType::Q4_K, 512), 288u);
    EXPECT_EQ(*row_byte_size(GgmlType::MXFP4, 64), 34u);
}

// The "expected" number in these mismatches is the type's block size, not the nearest valid
// length: 300 elements of Q4_K report 256, and zero elements of F32 report 1. In the last check,
// 2^62 doubles of 8 bytes would need 2^65 bytes, more than 64 bits can hold.
TEST(RowByteSize, Errors) {
    EXPECT_EQ(row_byte_size(GgmlType::Q4_K, 300).error().message(),
              "dimension mismatch in row_byte_size (must be non-zero multiple of block_size): expected 256, got 300");
    EXPECT_EQ(row_byte_size(GgmlType::F32, 0).error(), ComputeError::dimension_mismatch(kRowByteSizeContext, 1, 0));
    EXPECT_EQ(row_byte_size(GgmlType::Q4_0, 48).error(), ComputeError::dimension_mismatch(kRowByteSizeContext, 32, 48));
    EXPECT_EQ(row_byte_size(GgmlType::IQ2_XS, 256).error(), ComputeError::unsupported_quant_type(GgmlType::IQ2_XS));
    // The type is checked before the length.
    EXPECT_EQ(row_byte_size(GgmlType::I64, 0).error().kind, ComputeErrorKind::UnsupportedQuantType);
    // A size that would wrap is refused, not wrapped.
    EXPECT_FALSE(row_byte_size(GgmlType::F64, uint64_t{1} << 62));
}

TEST(DequantizeRow, ErrorsLeaveOutputUntouched) {
    std::vector<float> out(256, 7.0f);
    std::vector<uint8_t> bytes(145, 0);
    // 256 elements of Q4_K are one block of 144 bytes, so this call succeeds and overwrites out.
    // The refill below restores the marker value before the failing calls.
    EXPECT_TRUE(dequantize_row({bytes.data(), 144}, GgmlType::Q4_K, out));
    std::fill(out.begin(), out.end(), 7.0f);
    // One byte too many is refused just like one too few: the size must match exactly, and spare
    // bytes are not ignored.
    EXPECT_EQ(dequantize_row(bytes, GgmlType::Q4_K, out).error(),
              ComputeError::invalid_buffer_size("dequantize_row", 144, 145));
    std::vector<float> out64(64, 7.0f);
    // 64 elements of Q4_0 are two blocks of 18 bytes, hence 36.
    EXPECT_EQ(dequantize_row({bytes.data(), 35}, GgmlType::Q4_0, out64).error().message(),
              "invalid byte buffer size in dequantize_row: expected 36 bytes, got 35");
    // An empty output is an error, not a successful no-op, even though the empty byte span would
    // fit it.
    EXPECT_EQ(dequantize_row({}, GgmlType::F32, std::span<float>{}).error(),
              ComputeError::dimension_mismatch(kRowByteSizeContext, 1, 0));
    for (GgmlType t : {GgmlType::IQ2_XXS, GgmlType::TQ2_0, GgmlType::I64})
        EXPECT_EQ(dequantize_row(bytes, t, out).error(), ComputeError::unsupported_quant_type(t));
    // Any element that is no longer 7 means a failing call wrote before it had finished checking
    // its arguments.
    for (float v : out) ASSERT_EQ(v, 7.0f);
    for (float v : out64) ASSERT_EQ(v, 7.0f);
}

TEST(DequantizeRow, PlainTypes) {
    const uint32_t nan_bits = 0x7FA12345u;  // signalling NaN payload survives the copy
    float f32[2] = {std::bit_cast<float>(nan_bits), -2.5f};
    float out[2];
    ASSERT_TRUE(dequantize_row({reinterpret_cast<uint8_t*>(f32), 8}, GgmlType::F32, out));
    // NaN never equals itself, so only the bit pattern can be compared.
    EXPECT_EQ(std::bit_cast<uint32_t>(out[0]), nan_bits);
    EXPECT_EQ(out[1], -2.5f);

    // BF16 is the upper half of a 32-bit float: 0x3F80 becomes 0x3F800000, which is 1.0. The
    // output span is cut to one element because its length sets how many are decoded.
    const uint16_t bf16 = 0x3F80;
    ASSERT_TRUE(dequantize_row({reinterpret_cast<const uint8_t*>(&bf16), 2}, GgmlType::BF16, {out, 1}));
    EXPECT_EQ(out[0], 1.0f);

    // Narrowing rounds 0.1 to the nearest float, and 1e300 lies beyond the float range and becomes
    // infinity.
    const double f64[2] = {0.1, 1e300};
    ASSERT_TRUE(dequantize_row({reinterpret_cast<const uint8_t*>(f64), 16}, GgmlType::F64, out));
    EXPECT_EQ(out[0], 0.1f);
    EXPECT_EQ(out[1], INFINITY);

    const int32_t i32[2] = {16777217, -7};  // 2^24 + 1 ties to even
    ASSERT_TRUE(dequantize_row({reinterpret_cast<const uint8_t*>(i32), 8}, GgmlType::I32, out));
    EXPECT_EQ(out[0], 16777216.0f);
    EXPECT_EQ(out[1], -7.0f);

    const int16_t i16[2] = {-32768, 32767};
    ASSERT_TRUE(dequantize_row({reinterpret_cast<const uint8_t*>(i16), 4}, GgmlType::I16, out));
    EXPECT_EQ(out[0], -32768.0f);
    EXPECT_EQ(out[1], 32767.0f);

    // The bytes are read as signed: 0x80 is -128, not 128.
    const uint8_t i8[2] = {0x80, 0x7F};
    ASSERT_TRUE(dequantize_row(i8, GgmlType::I8, out));
    EXPECT_EQ(out[0], -128.0f);
    EXPECT_EQ(out[1], 127.0f);
}

// A block is a half-precision scale and 16 bytes of codes. Low nibbles hold elements 0 to 15 and
// high nibbles 16 to 31, each offset by -8. Byte 0x80 therefore gives 0 - 8 = -8 in the first half
// and 8 - 8 = 0 in the second.
TEST(DequantizeRow, Q4_0Nibbles) {
    uint8_t blk[18];
    put_f16(blk, 1.0f);
    std::memset(blk + 2, 0x80, 16);
    float out[32];
    ASSERT_TRUE(dequantize_row(blk, GgmlType::Q4_0, out));
    for (int j = 0; j < 16; ++j) EXPECT_EQ(out[j], -8.0f);
    for (int j = 16; j < 32; ++j) EXPECT_EQ(out[j], 0.0f);
}

// MXFP4 departs from the published format twice: scale byte 255 gives zeros (not NaN), and
// code 8 gives negative zero.
TEST(DequantizeRow, Mxfp4Departures) {
    uint8_t blk[17];
    float out[32];
    // The scale byte is an exponent biased by 127, so 127 means a factor of 1 and the outputs are
    // the bare code values.
    blk[0] = 127;
    // Puts code j in both nibbles of byte j, so the first and second 16 outputs must both run
    // through all 16 codes.
    for (int j = 0; j < 16; ++j) blk[1 + j] = static_cast<uint8_t>(j | (j << 4));
    ASSERT_TRUE(dequantize_row(blk, GgmlType::MXFP4, out));
    const float want[16] = {0, 0.5f, 1, 1.5f, 2, 3, 4, 6, -0.0f, -0.5f, -1, -1.5f, -2, -3, -4, -6};
    for (int j = 0; j < 16; ++j) {
        EXPECT_EQ(out[j], want[j]) << j;
        EXPECT_EQ(out[j + 16], want[j]) << j;
    }
    // -0 == 0 holds for floats, so the loop above cannot see the sign of code 8.
    EXPECT_TRUE(std::signbit(out[8]));
    EXPECT_FALSE(std::signbit(out[0]));

    blk[0] = 255;
    ASSERT_TRUE(dequantize_row(blk, GgmlType::MXFP4, out));
    for (int j = 0; j < 32; ++j) {
        EXPECT_EQ(out[j], 0.0f) << j;
        EXPECT_EQ(std::signbit(out[j]), (j % 16) >= 8) << j;  // zeros keep their code's sign
    }

    // The lowest scale byte gives 2^-127, which is subnormal as a float and must not be flushed to
    // zero. Code 7 stands for 6.
    blk[0] = 0;
    blk[1] = 7;
    ASSERT_TRUE(dequantize_row(blk, GgmlType::MXFP4, out));
    EXPECT_EQ(out[0], 6.0f * std::ldexp(1.0f, -127));
}

// Both formats carry precomputed sums next to their codes: two bytes at offset 2 in Q8_1, 32 bytes
// at offset 260 in Q8_K. Overwriting them must leave the decoded values unchanged.
TEST(DequantizeRow, StoredSumsAreNotRead) {
    std::mt19937_64 rng(5);
    for (GgmlType t : {GgmlType::Q8_1, GgmlType::Q8_K}) {
        auto row = testing::random_row(t, 1, rng);
        std::vector<float> a(ggml_block_size(t)), b(a.size());
        ASSERT_TRUE(dequantize_row(row, t, a));
        if (t == GgmlType::Q8_1) std::memset(row.data() + 2, 0xAB, 2);
        else std::memset(row.data() + 260, 0xCD, 32);
        ASSERT_TRUE(dequantize_row(row, t, b));
        EXPECT_EQ(a, b) << ggml_type_name(t);
    }
}

// Hand-built K-quant blocks with known values, checked element by element.
TEST(DequantizeRow, KQuantLayouts) {
    float out[256];
    {  // Q4_K: sub-block 5 (k >= 4) takes its scale from the high bits of byte k-4.
        uint8_t blk[144] = {};
        put_f16(blk, 0.5f);
        put_f16(blk + 2, 0.25f);
        uint8_t* sc = blk + 4;
        sc[5 + 4] = 0x73;                 // sub-block 5: scale low 3, min low 7
        sc[1] = 0x80;                     // scale high bits 2 -> scale = 3 | 32 = 35
        sc[5] = 0x40;                     // min high bits 1 -> min = 7 | 16 = 23
        blk[16 + 32 * 2 + 4] = 0x90;      // pair 2, l = 4: low nibble 0 (sub-block 4), high 9 (sub-block 5)
        ASSERT_TRUE(dequantize_row(blk, GgmlType::Q4_K, out));
        // Element 164 lies in sub-block 5 (160 to 191): 17.5 * 9 - 5.75 = 151.75. Its neighbour
        // has code 0 and so shows the min term alone, -5.75.
        EXPECT_EQ(out[64 * 2 + 32 + 4], (0.5f * 35) * 9 - 0.25f * 23);
        EXPECT_EQ(out[64 * 2 + 32 + 5], -0.25f * 23);
    }
    {  // Q6_K: element 128 + 96 + 17 uses ql[64 + 17 + 32] high nibble, qh[32 + 17] bits 6-7, scale entry 8 + 1 + 6.
        uint8_t blk[210] = {};
        put_f16(blk + 208, 2.0f);
        blk[64 + 49] = 0xA0;
        blk[128 + 32 + 17] = 0xC0;        // bits 6-7 = 3
        blk[192 + 15] = static_cast<uint8_t>(-3);
        ASSERT_TRUE(dequantize_row(blk, GgmlType::Q6_K, out));
        // The code is 10 | 48 = 58, less 32 is 26, and 26 * -6 = -156. The scale byte must be read
        // as signed for the -3 to survive.
        EXPECT_EQ(out[128 + 96 + 17], (2.0f * -3) * ((0xA | (3 << 4)) - 32));
    }
    {  // Q3_K: all scale bytes zero -> every scale is -32; hmask bit set removes the -4.
        uint8_t blk[110] = {};
        put_f16(blk + 108, 1.0f);
        blk[0] = 0x01;                    // element 0: high bit set -> q = 0
        blk[32 + 1] = 0x03;               // element 1: q = 3 - 4
        ASSERT_TRUE(dequantize_row(blk, GgmlType::Q3_K, out));
        EXPECT_EQ(out[0], 0.0f);
        EXPECT_EQ(out[1], -32.0f * -1);
        // Element 2 has neither code bits nor a mask bit, so it decodes as 0 - 4, giving 128.
        EXPECT_EQ(out[2], -32.0f * -4);
    }
    {  // Q2_K: element 128 + 32*3 + 20 uses scales[8 + 7].
        uint8_t blk[84] = {};
        put_f16(blk + 80, 1.0f);
        put_f16(blk + 82, 0.5f);
        blk[15] = 0x52;                   // scale 2, min 5
        blk[16 + 32 + 20] = 0xC0;         // shift step 3 -> q = 3
        ASSERT_TRUE(dequantize_row(blk, GgmlType::Q2_K, out));
        // Element 244 is in sub-block 15 (244 / 16), so scale byte 15 applies: 6 - 2.5 = 3.5.
        EXPECT_EQ(out[128 + 96 + 20], 2.0f * 3 - 0.5f * 5);
    }
    {  // IQ4_XS: sub-block 3 scale = low nibble of scales_l[1] high half, scales_h bits 6-7.
        uint8_t blk[136] = {};
        put_f16(blk, 1.0f);
        const uint16_t sh = 0x3 << 6;
        std::memcpy(blk + 2, &sh, 2);
        blk[4 + 1] = 0x50;                // ls = 5 | 48 = 53 -> 21
        blk[8 + 16 * 3 + 2] = 0xF0;       // element 32*3 + 16 + 2: code 15
        ASSERT_TRUE(dequantize_row(blk, GgmlType::IQ4_XS, out));
        // The six-bit scale is offset by 32, so 53 becomes 21. Codes index a value table in which
        // 15 is 113 and 0 is -127; the second check reads the untouched low nibble of the same
        // byte.
        EXPECT_EQ(out[96 + 18], 21.0f * 113);
        EXPECT_EQ(out[96 + 2], 21.0f * -127);
    }
}

}  // namespace
}  // namespace halvoren
