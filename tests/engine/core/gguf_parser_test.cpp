/*
 * Checks how GgufModel::open turns the bytes of a GGUF file into a model or an error. A test
 * describes a file with GgufWriter, sometimes overriding counts, offsets or raw values to make it
 * faulty, and the fixture writes the built bytes to a temporary directory and opens them from
 * there. Failures are mostly compared as whole message texts, while successes are checked against
 * the metadata, tensor table and offsets that the writer laid down. The last two tests derive many
 * damaged files from one varied fixture, by cutting it at each length and by overwriting random
 * header bytes.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <functional>

#include "engine/core/gguf_model.h"
#include "tests/support/gguf_writer.h"
#include "tests/support/temp_dir.h"

namespace halvoren {
namespace {

using testing::ByteWriter;
using testing::GgufWriter;
namespace vt = testing::gguf_type;
namespace gt = testing::ggml_id;

class GgufParse : public ::testing::Test {
protected:
    // Each call writes a new file numbered by n_, so a model opened earlier in the test keeps its
    // own file. After the call, n_ - 1 is the number of the file just opened, which error_of
    // relies on.
    std::expected<GgufModel, GgufError> open_bytes(const std::vector<uint8_t>& bytes,
                                                   const GgufParseLimits& limits = {}) {
        std::string path = dir_.file("m" + std::to_string(n_++) + ".gguf");
        testing::write_file(path, bytes);
        return GgufModel::open(path, limits);
    }
    std::expected<GgufModel, GgufError> open(const GgufWriter& w, const GgufParseLimits& limits = {}) {
        return open_bytes(w.build().bytes, limits);
    }
    // The message with the test file's path shown as "<file>".
    std::string error_of(const GgufWriter& w, const GgufParseLimits& limits = {}) {
        auto m = open(w, limits);
        // A fixed text for success lets a test expect a clean parse with the same string
        // comparison it uses for errors.
        if (m) return "<parsed>";
        std::string text = m.error().message();
        // open has already advanced n_, so with n_ at 1 the file just read is m0.gguf. Messages
        // that don't mention the path pass through unchanged.
        const std::string path = dir_.file("m" + std::to_string(n_ - 1) + ".gguf");
        if (const size_t at = text.find(path); at != std::string::npos) text.replace(at, path.size(), "<file>");
        return text;
    }

    testing::TempDir dir_;
    int n_ = 0;
};

// Arrays nested `levels` deep (the outermost at depth 0) around one U8 element.
GgufWriter::Encoder nested_arrays(int levels, uint64_t outer_count = 1) {
    // Each level writes only its header, an element type and a count, and the single U8 value 7
    // closes the innermost array. For three levels that gives array/1, array/1, U8/1, 7. An
    // outer_count above 1 declares more elements than are written, so it suits only cases where
    // parsing stops inside the first element.
    return [levels, outer_count](ByteWriter& b) {
        for (int level = 0; level < levels; ++level) {
            bool innermost = level == levels - 1;
            b.u32(innermost ? vt::kU8 : vt::kArray).u64(level == 0 ? outer_count : 1);
        }
        b.u8(7);
    };
}

TEST_F(GgufParse, ErrorTexts) {
    struct Case {
        const char* what;
        std::function<void(GgufWriter&)> build;
        std::string message;
    };
    // The overflow rows are sized to trip one particular step. 2^32 * 2^32 elements overflow the
    // element count, while 2^62 F32 elements fit as a count and overflow only when multiplied by 4
    // bytes. A U8 array of UINT64_MAX - 8 has a byte size that fits, but adding it to the current
    // file position does not. For 'far', UINT64_MAX - 8 overflows once the data offset is added;
    // UINT64_MAX - 200 survives that addition, since the header is short, and overflows when the 4
    // MiB tensor size is added.
    const Case cases[] = {
        {"magic", [](GgufWriter& w) { w.magic({0x47, 0x47, 0x55, 0x47}); },
         "invalid GGUF magic bytes: 47 47 55 47 (expected 'GGUF')"},
        {"magic hex upper", [](GgufWriter& w) { w.magic({0xab, 0x00, 0x10, 0xff}); },
         "invalid GGUF magic bytes: AB 00 10 FF (expected 'GGUF')"},
        {"version 1", [](GgufWriter& w) { w.version(1); }, "unsupported GGUF version 1 (supported: 2, 3)"},
        {"version 4", [](GgufWriter& w) { w.version(4); }, "unsupported GGUF version 4 (supported: 2, 3)"},
        {"tensor count", [](GgufWriter& w) { w.tensor_count_override(1'000'001); },
         "GGUF tensor_count size 1000001 exceeds safety limit 1000000"},
        {"kv count", [](GgufWriter& w) { w.kv_count_override(1'000'001); },
         "GGUF metadata_kv_count size 1000001 exceeds safety limit 1000000"},
        {"key too long", [](GgufWriter& w) { w.kv_count_override(1).tensor_raw([](ByteWriter& b) { b.u64(16'777'217); }); },
         "GGUF string size 16777217 exceeds safety limit 16777216"},
        {"bad utf8", [](GgufWriter& w) { w.kv_u8("a\xff", 1); },
         "invalid UTF-8 string in GGUF: invalid utf-8 sequence of 1 bytes from index 1"},
        {"bad utf8 continuation", [](GgufWriter& w) { w.kv_u8("ab\xe2\x82z", 1); },
         "invalid UTF-8 string in GGUF: invalid utf-8 sequence of 2 bytes from index 2"},
        {"incomplete utf8", [](GgufWriter& w) { w.kv_u8("ab\xe2\x82", 1); },
         "invalid UTF-8 string in GGUF: incomplete utf-8 byte sequence from index 2"},
        {"value type 13", [](GgufWriter& w) { w.kv_raw("k", 13, nullptr); }, "unknown GGUF metadata value type: 13"},
        {"array element type 13", [](GgufWriter& w) { w.kv_raw("k", vt::kArray, [](ByteWriter& b) { b.u32(13).u64(0); }); },
         "unknown GGUF metadata value type: 13"},
        {"ggml type 4", [](GgufWriter& w) { w.tensor("t", {32}, 4, 0, 0); }, "unknown GGML tensor dtype: 4"},
        {"ggml type 40", [](GgufWriter& w) { w.tensor("t", {32}, 40, 0, 0); }, "unknown GGML tensor dtype: 40"},
        {"n_dims 0", [](GgufWriter& w) { w.tensor("t0", {}, gt::kF32); },
         "invalid dimensions for tensor 't0': n_dims must be in 1..=4"},
        {"n_dims 5", [](GgufWriter& w) { w.tensor("t5", {1, 1, 1, 1, 1}, gt::kF32); },
         "invalid dimensions for tensor 't5': n_dims must be in 1..=4"},
        {"ne0 not a block multiple", [](GgufWriter& w) { w.tensor("q", {48}, gt::kQ8_0, 0, 0); },
         "invalid dimensions for tensor 'q': innermost dimension ne[0] must be non-zero and divisible by block_size"},
        {"zero dimension", [](GgufWriter& w) { w.tensor("z", {8, 0}, gt::kF32); },
         "invalid dimensions for tensor 'z': tensor dimension cannot be zero"},
        {"element count overflow", [](GgufWriter& w) { w.tensor("big", {1ull << 32, 1ull << 32}, gt::kF32, 0, 0); },
         "integer overflow while computing tensor element count"},
        {"byte size overflow", [](GgufWriter& w) { w.tensor("big", {1ull << 62, 1}, gt::kF32, 0, 0); },
         "integer overflow while computing tensor byte size"},
        {"alignment 0", [](GgufWriter& w) { w.kv_u32("general.alignment", 0); },
         "invalid GGUF alignment 0 (must be non-zero power of two)"},
        {"alignment 48", [](GgufWriter& w) { w.kv_u64("general.alignment", 48); },
         "invalid GGUF alignment 48 (must be non-zero power of two)"},
        {"skip past the u64 range",
         [](GgufWriter& w) { w.kv_raw("k", vt::kArray, [](ByteWriter& b) { b.u32(vt::kU8).u64(UINT64_MAX - 8); }); },
         "integer overflow while computing skipped fixed array size"},
        {"nesting 9 levels", [](GgufWriter& w) { w.kv_raw("deep", vt::kArray, nested_arrays(9)); },
         "GGUF metadata array nesting exceeded max depth 8"},
        {"skipped array size overflow",
         [](GgufWriter& w) { w.kv_raw("k", vt::kArray, [](ByteWriter& b) { b.u32(vt::kU64).u64(1ull << 62); }); },
         "integer overflow while computing skipped fixed array size"},
        {"skipped string too long",
         [](GgufWriter& w) {
             // 5000 elements put the array above the inline limit of 4096, so the string length is
             // met while skipping rather than decoding. The length is one over the limit and must
             // be refused from the prefix alone, because no string bytes follow it.
             w.kv_raw("k", vt::kArray, [](ByteWriter& b) { b.u32(vt::kString).u64(5000).u64(16'777'217); });
         },
         "GGUF string size 16777217 exceeds safety limit 16777216"},
        {"duplicate tensor", [](GgufWriter& w) { w.tensor("dup", {4}, gt::kF32).tensor("dup", {4}, gt::kF32); },
         "duplicate tensor name in GGUF table: 'dup'"},
        {"absolute offset overflow", [](GgufWriter& w) { w.tensor("far", {4}, gt::kF32, UINT64_MAX - 8, 0).data_size(0); },
         "integer overflow while computing tensor absolute offset"},
        {"end offset overflow", [](GgufWriter& w) { w.tensor("far", {1u << 20}, gt::kF32, UINT64_MAX - 200, 0).data_size(0); },
         "integer overflow while computing tensor end offset"},
        {"truncated header", [](GgufWriter& w) { w.kv_count_override(1); }, "I/O error: unexpected end of file (<file>)"},
    };
    for (const auto& c : cases) {
        // A fresh writer for each row keeps one row's overrides from leaking into the next, and
        // c.what names the row in a failure.
        GgufWriter w;
        c.build(w);
        EXPECT_EQ(error_of(w), c.message) << c.what;
    }
}

TEST_F(GgufParse, StringLimitIsInclusive) {
    // This is 2^24 bytes, exactly the limit. The table in ErrorTexts covers the other side, where
    // 16777217 is refused.
    std::string key(16'777'216, 'k');
    GgufWriter w;
    w.kv_u8(key, 1);
    auto m = open(w);
    ASSERT_TRUE(m) << m.error().message();
    EXPECT_TRUE(m->metadata.contains(key));
}

TEST_F(GgufParse, CheckOrderDecidesTheReportedFault) {
    // Version before counts, tensor count before kv count.
    EXPECT_EQ(error_of(GgufWriter().version(9).tensor_count_override(UINT64_MAX)),
              "unsupported GGUF version 9 (supported: 2, 3)");
    // Both counts break the limit, so the message shows which one is checked first. The maximum
    // u64 also shows that the count is printed in full and unsigned.
    EXPECT_EQ(error_of(GgufWriter().tensor_count_override(UINT64_MAX).kv_count_override(UINT64_MAX)),
              "GGUF tensor_count size 18446744073709551615 exceeds safety limit 1000000");
    // Metadata faults come before tensor faults.
    EXPECT_EQ(error_of(GgufWriter().kv_raw("k", 13, nullptr).tensor("t", {32}, 4, 0, 0)),
              "unknown GGUF metadata value type: 13");
    // n_dims is read before the type id.
    EXPECT_EQ(error_of(GgufWriter().tensor("t", {}, 4)), "invalid dimensions for tensor 't': n_dims must be in 1..=4");
    // A type id is checked before the size rules.
    EXPECT_EQ(error_of(GgufWriter().tensor("t", {7}, 33, 0, 0)), "unknown GGML tensor dtype: 33");
    // Duplicate names are found while reading the table, before any bounds check.
    GgufWriter dup;
    // The first tensor's offset lies far beyond a file with no data, so it would fail the bounds
    // check too. Seeing the duplicate error instead proves the order.
    dup.tensor("a", {4}, gt::kF32, 1'000'000, 0).tensor("a", {4}, gt::kF32).data_size(0);
    EXPECT_EQ(error_of(dup), "duplicate tensor name in GGUF table: 'a'");
    // Bounds are checked in table order.
    GgufWriter two;
    // Both tensors lie past the end of the file. Only the name is searched for, because the rest
    // of the message depends on the file's exact size.
    two.tensor("first", {4}, gt::kF32, 5000, 0).tensor("second", {4}, gt::kF32, 9000, 0).data_size(0);
    EXPECT_NE(error_of(two).find("tensor 'first'"), std::string::npos);
}

TEST_F(GgufParse, TensorBoundsAreInclusiveOfTheFileEnd) {
    GgufWriter w;
    // The tensors take 32 and 64 bytes, so 'b' starts at data offset + 32 and ends at data offset
    // + 96. The check below that this equals the file size shows there is no trailing padding,
    // without which dropping one byte would not cut into 'b'.
    w.tensor("a", {8}, gt::kF32).tensor("b", {16}, gt::kF32);
    auto built = w.build();
    auto ok = open_bytes(built.bytes);
    ASSERT_TRUE(ok) << ok.error().message();
    EXPECT_EQ(ok->tensors[1].abs_offset + ok->tensors[1].byte_size, built.bytes.size());

    auto cut = built.bytes;
    cut.pop_back();
    auto bad = open_bytes(cut);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().message(),
              "the file is incomplete: its tensors need " + std::to_string(built.bytes.size()) + " bytes, the file has " +
                  std::to_string(cut.size()) + " (tensor 'b' range [" + std::to_string(built.data_offset + 32) + ".." +
                  std::to_string(built.bytes.size()) + ") is past its end)");
    // Cut inside the first tensor: the size needed is where the last one ends.
    auto short_cut = built.bytes;
    // This leaves 16 of the 32 bytes of 'a', so the message names 'a' as the first tensor out of
    // range but still gives the full size that 'b' needs.
    short_cut.resize(built.data_offset + 16);
    auto shorter = open_bytes(short_cut);
    ASSERT_FALSE(shorter);
    EXPECT_EQ(shorter.error().message(),
              "the file is incomplete: its tensors need " + std::to_string(built.bytes.size()) + " bytes, the file has " +
                  std::to_string(short_cut.size()) + " (tensor 'a' range [" + std::to_string(built.data_offset) + ".." +
                  std::to_string(built.data_offset + 32) + ") is past its end)");

    // With the bounds check off, the same file that was refused above for one missing byte opens,
    // since its header is complete.
    GgufParseLimits unchecked;
    unchecked.check_tensor_bounds = false;
    EXPECT_TRUE(open_bytes(cut, unchecked));
}

TEST_F(GgufParse, EveryValueTypeDecodes) {
    GgufWriter w;
    w.kv_u8("u8", 200).kv_i8("i8", -5).kv_u16("u16", 65000).kv_i16("i16", -300).kv_u32("u32", 4000000000u);
    // The bool is stored as the byte 2 to show that a nonzero value other than 1 decodes as true.
    w.kv_i32("i32", -7).kv_f32("f32", 1.5f).kv_u8("pad", 0).kv_raw("bool", vt::kBool, [](ByteWriter& b) { b.u8(2); });
    w.kv_string("str", "h\xc3\xa9llo").kv_u64("u64", 1ull << 40).kv_i64("i64", -(1ll << 40)).kv_f64("f64", 0.25);
    w.kv_i32_array("ints", {1, -2, 3}).kv_string_array("strs", {"a", ""});
    // Each inner array carries its own element type and count, so the two elements of the outer
    // array can differ: one holds the U16 values 1 and 2, the other a single Bool.
    w.kv_raw("nested", vt::kArray, [](ByteWriter& b) {
        b.u32(vt::kArray).u64(2);
        b.u32(vt::kU16).u64(2).u16(1).u16(2);
        b.u32(vt::kBool).u64(1).u8(0);
    });
    auto m = open(w);
    ASSERT_TRUE(m) << m.error().message();
    const auto& md = m->metadata;
    EXPECT_EQ(*md.at("u8").get<uint8_t>(), 200);
    EXPECT_EQ(*md.at("i8").get<int8_t>(), -5);
    EXPECT_EQ(*md.at("u16").get<uint16_t>(), 65000);
    EXPECT_EQ(*md.at("i16").get<int16_t>(), -300);
    EXPECT_EQ(*md.at("u32").get<uint32_t>(), 4000000000u);
    EXPECT_EQ(*md.at("i32").get<int32_t>(), -7);
    EXPECT_EQ(*md.at("f32").get<float>(), 1.5f);
    EXPECT_EQ(*md.at("bool").get<bool>(), true);
    EXPECT_EQ(*md.at("str").as_string(), "h\xc3\xa9llo");
    EXPECT_EQ(*md.at("u64").get<uint64_t>(), 1ull << 40);
    EXPECT_EQ(*md.at("i64").get<int64_t>(), -(1ll << 40));
    EXPECT_EQ(*md.at("f64").get<double>(), 0.25);
    EXPECT_EQ(*md.at("ints").as_array()->as<int32_t>(), (std::vector<int32_t>{1, -2, 3}));
    EXPECT_EQ(*md.at("strs").as_array()->as<std::string>(), (std::vector<std::string>{"a", ""}));
    // An array of arrays decodes to a vector of GgufValue, and each element has to be unwrapped
    // with as_array again.
    const auto* nested = md.at("nested").as_array()->as<GgufValue>();
    ASSERT_TRUE(nested);
    ASSERT_EQ(nested->size(), 2u);
    EXPECT_EQ(*(*nested)[0].as_array()->as<uint16_t>(), (std::vector<uint16_t>{1, 2}));
    EXPECT_EQ((*nested)[1].as_array()->element_type, GgufValueType::Bool);
    // Keys iterate in byte order.
    EXPECT_EQ(md.begin()->first, "bool");
}

TEST_F(GgufParse, LongArraysAreSkippedWithTheirPosition) {
    // The two lengths sit on either side of the default inline limit: 4096 elements are decoded,
    // 4097 are only recorded by position.
    std::vector<float> inline_values(4096, 1.0f), skipped_values(4097, 2.0f);
    std::vector<std::string> strings(5000, "abc");
    GgufWriter w;
    w.kv_f32_array("a.inline", inline_values).kv_f32_array("b.skipped", skipped_values);
    // The small value after the skipped arrays can only be read if the parser has moved on by
    // exactly their byte length; a wrong skip would misread this key.
    w.kv_string_array("c.strings", strings).kv_u8("d.after", 9);
    auto built = w.build();
    auto m = open_bytes(built.bytes);
    ASSERT_TRUE(m) << m.error().message();
    EXPECT_EQ(m->metadata.at("a.inline").as_array()->size(), 4096u);
    const auto* s = m->metadata.at("b.skipped").as_skipped_array();
    ASSERT_TRUE(s);
    EXPECT_EQ(s->element_type, GgufValueType::F32);
    EXPECT_EQ(s->count, 4097u);
    EXPECT_EQ(s->byte_len, 4097u * 4);
    uint32_t first;
    // The recorded offset counts from the start of the file, so it indexes the built bytes
    // directly. It need not be a multiple of 4, which is why the value is copied out rather than
    // read through a float pointer.
    std::memcpy(&first, built.bytes.data() + s->offset, 4);
    EXPECT_EQ(std::bit_cast<float>(first), 2.0f);
    const auto* strs = m->metadata.at("c.strings").as_skipped_array();
    ASSERT_TRUE(strs);
    // Strings have no fixed size, so the length is the sum over the elements: an 8-byte length
    // prefix plus 3 characters, times 5000, gives 55000 bytes.
    EXPECT_EQ(strs->byte_len, 5000u * (8 + 3));
    EXPECT_EQ(*m->metadata.at("d.after").get<uint8_t>(), 9);
}

TEST_F(GgufParse, NestingLimitHoldsForDecodedAndSkippedArrays) {
    // Eight levels use depths 0 to 7 and pass; a ninth would sit at depth 8 and is refused.
    EXPECT_EQ(error_of(GgufWriter().kv_raw("ok", vt::kArray, nested_arrays(8))), "<parsed>");
    GgufParseLimits skip_all;
    // With a limit of 0, even the one-element arrays built here are too long to decode, so the
    // same nesting runs through the skipping path.
    skip_all.max_inline_array_len = 0;
    EXPECT_EQ(error_of(GgufWriter().kv_raw("ok", vt::kArray, nested_arrays(8)), skip_all), "<parsed>");
    EXPECT_EQ(error_of(GgufWriter().kv_raw("deep", vt::kArray, nested_arrays(9)), skip_all),
              "GGUF metadata array nesting exceeded max depth 8");
    // Here the default limits apply and the outer count of 5000 forces the skip. The depth error
    // appears inside the first element, before the 4999 elements that were never written are
    // missed.
    EXPECT_EQ(error_of(GgufWriter().kv_raw("deep", vt::kArray, nested_arrays(9, 5000))),
              "GGUF metadata array nesting exceeded max depth 8");
}

TEST_F(GgufParse, AlignmentAndDataOffset) {
    struct Case {
        std::function<void(GgufWriter&)> meta;
        uint64_t alignment;
    };
    // A value of an unsuitable type or a negative one is ignored and the default of 32 applies.
    // That differs from 0 and 48 in ErrorTexts, which are unsigned integers and therefore rejected
    // as bad alignments. The U8 row shows that the key need not be a U32.
    const Case cases[] = {
        {[](GgufWriter& w) { w.alignment(64); }, 64},
        {[](GgufWriter& w) { w.kv_f32("general.alignment", 64.0f); }, 32},
        {[](GgufWriter& w) { w.kv_i32("general.alignment", -64); }, 32},
        {[](GgufWriter& w) { w.kv_string("general.alignment", "64"); }, 32},
        {[](GgufWriter& w) { w.kv_u8("general.alignment", 1); }, 1},
    };
    for (const auto& c : cases) {
        GgufWriter w;
        c.meta(w);
        // The writer must place the data where the parser will look for it, so it is given the
        // expected alignment separately from the metadata, which may say something else.
        w.data_alignment(c.alignment).tensor("t", {3}, gt::kF32);
        auto built = w.build();
        auto m = open_bytes(built.bytes);
        ASSERT_TRUE(m) << m.error().message();
        EXPECT_EQ(m->alignment, c.alignment);
        // Rounds the header end up to the next multiple: a header end of 100 with alignment 64
        // gives 163 / 64 * 64 = 128. With alignment 1 the data starts right at the header end.
        EXPECT_EQ(m->tensor_data_offset, (built.header_end + c.alignment - 1) / c.alignment * c.alignment);
        EXPECT_EQ(m->tensors[0].abs_offset, m->tensor_data_offset);
    }
}

TEST_F(GgufParse, HeaderFactsAndRepeatedKeys) {
    GgufWriter w;
    w.version(2).kv_u32("k", 1).kv_string("name", "x").kv_u32("k", 2);
    auto built = w.build();
    auto m = open_bytes(built.bytes);
    ASSERT_TRUE(m) << m.error().message();
    EXPECT_EQ(m->version, 2u);
    // The count is the one from the header and includes the repeated key, while the map holds two
    // distinct keys. The later value of "k" replaces the earlier one.
    EXPECT_EQ(m->metadata_kv_count, 3u);
    EXPECT_EQ(m->metadata.size(), 2u);
    EXPECT_EQ(*m->metadata.at("k").get<uint32_t>(), 2u);
    EXPECT_EQ(m->tensor_count, 0u);
    // Even without tensors the data offset is rounded up to the default alignment.
    EXPECT_EQ(m->tensor_data_offset, (built.header_end + 31) / 32 * 32);
    EXPECT_EQ(m->file_size, built.bytes.size());
    EXPECT_EQ(m->shard_paths.size(), 1u);
}

TEST_F(GgufParse, TensorDescriptors) {
    GgufWriter w;
    w.tensor("w", {256, 3}, gt::kQ4_K).tensor("v", {2, 2, 3, 5}, gt::kF32, 4096);
    auto m = open(w);
    ASSERT_TRUE(m) << m.error().message();
    ASSERT_EQ(m->tensors.size(), 2u);
    const auto& t = m->tensors[0];
    EXPECT_EQ(t.n_dims, 2);
    // Dimensions beyond n_dims are filled with 1, so multiplying all four still gives the element
    // count.
    EXPECT_EQ(t.dims, (std::array<uint64_t, 4>{256, 3, 1, 1}));
    EXPECT_EQ(t.ggml_type, GgmlType::Q4_K);
    // Q4_K packs 256 elements into a 144-byte block, and 256 x 3 elements make three blocks, or
    // 432 bytes.
    EXPECT_EQ(t.byte_size, 3u * 144);
    EXPECT_EQ(m->tensors[1].offset, 4096u);
    // offset is relative to the start of the tensor data, as stored in the file; abs_offset is
    // relative to the start of the file.
    EXPECT_EQ(m->tensors[1].abs_offset, m->tensor_data_offset + 4096);
    EXPECT_EQ(m->tensors[1].byte_size, 60u * 4);
    // The result points into the model's own tensors vector, so it is valid only as long as that
    // vector is.
    EXPECT_EQ(m->find_tensor("v"), &m->tensors[1]);
    EXPECT_EQ(m->find_tensor("nope"), nullptr);
}

}  // namespace
}  // namespace halvoren

namespace halvoren {
namespace {

GgufWriter varied_fixture() {
    GgufWriter w;
    w.kv_string("general.architecture", "llama").kv_u32("llama.block_count", 1).kv_f64("x.f64", 2.5);
    // 5000 floats exceed the inline limit, so the damaged files below also exercise the skipping
    // code, next to decoded strings, nested arrays and both a quantized and a plain tensor.
    w.kv_string_array("tok", {"a", "bb", "ccc"}).kv_f32_array("skipped", std::vector<float>(5000, 1.0f));
    w.kv_raw("nested", vt::kArray, nested_arrays(3)).kv_bool("flag", true);
    w.tensor("blk.0.attn_q.weight", {32, 2}, gt::kQ8_0).tensor("output.weight", {8, 8}, gt::kF32);
    return w;
}

TEST_F(GgufParse, EveryTruncationFailsCleanly) {
    auto built = varied_fixture().build();
    // The whole file has to open first; otherwise the failures below would say nothing about the
    // cut.
    ASSERT_TRUE(open_bytes(built.bytes));
    // Each length writes its own file, so the bytes written grow with the square of the fixture's
    // size. Keep varied_fixture small.
    for (size_t len = 0; len < built.bytes.size(); ++len) {
        std::vector<uint8_t> cut(built.bytes.begin(), built.bytes.begin() + static_cast<ptrdiff_t>(len));
        auto m = open_bytes(cut);
        ASSERT_FALSE(m) << len;
        // A cut before the header end leaves some field or skipped array short, which must surface
        // as an unexpected end of file. From header_end on, the table is complete and the tensors
        // are what no longer fits, even when the cut falls in the padding before the data.
        if (len < built.header_end) {
            EXPECT_TRUE(m.error().kind == GgufError::Kind::Io && m.error().io.is_unexpected_eof())
                << len << ": " << m.error().message();
        } else {
            EXPECT_EQ(m.error().kind, GgufError::Kind::InvalidTensorBounds) << len << ": " << m.error().message();
        }
    }
}

TEST_F(GgufParse, CorruptedBytesNeverCrash) {
    auto built = varied_fixture().build();
    // A xorshift generator with a fixed seed gives the same damage on every run, so a failure can
    // be repeated. The seed must not be zero, because the shifts and xors would then keep the
    // state at zero.
    uint64_t state = 0x9E3779B97F4A7C15ull;
    auto next = [&state] {
        state ^= state >> 12;
        state ^= state << 25;
        state ^= state >> 27;
        return state * 0x2545F4914F6CDD1Dull;
    };
    int failures = 0;
    for (int round = 0; round < 1500; ++round) {
        auto bytes = built.bytes;
        int flips = 1 + static_cast<int>(next() % 4);
        for (int f = 0; f < flips; ++f) {
            // Only bytes before header_end are overwritten, since that is the part the parser
            // interprets. The new byte may equal the old one, so a round can leave the file
            // unchanged.
            size_t at = next() % built.header_end;
            bytes[at] = static_cast<uint8_t>(next());
        }
        auto m = open_bytes(bytes);
        // Both outcomes are allowed, because a changed number in the metadata can still be valid.
        // A failure must only come with a message.
        if (!m) {
            ++failures;
            EXPECT_FALSE(m.error().message().empty());
        }
    }
    // Guards the test itself: if no round failed, the error path above would never have been
    // checked.
    EXPECT_GT(failures, 0);
}

}  // namespace
}  // namespace halvoren
