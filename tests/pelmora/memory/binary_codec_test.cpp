/*
 * Pins the exact bytes the binary codec writes and the exact error text its readers and writers
 * give. Numbers are little-endian, lengths and counts are u32 prefixes, and an optional value
 * starts with a flag byte of 0 or 1. Writers append to one buffer and readers advance one cursor,
 * so values must be read back in the order they were written. Small helpers place a cursor at a
 * chosen position and turn a failed result into its message, checking on the way that the error
 * kind is Corrupted.
 */
#include "pelmora/memory/binary_codec.h"

#include <bit>
#include <cmath>
#include <functional>
#include <limits>

#include <gtest/gtest.h>

namespace pelmora {
namespace {

using Bytes = std::vector<uint8_t>;

// The cursor looks into the vector's own storage, so b must outlive the cursor and every view read
// through it.
BinaryCursor cursor(const Bytes& b, size_t pos = 0) { return BinaryCursor{b, pos}; }

// Pads a count prefix with an exact number of payload bytes: {3, 0, 0, 0} and 23 give 27 bytes, of
// which 23 remain once the prefix is read.
Bytes zeros_after(Bytes head, size_t n) {
    head.resize(head.size() + n, 0);
    return head;
}

// An unexpected success is recorded as a test failure and gives "", so error() is not asked of a
// result that holds a value.
template <typename T>
std::string error_of(const DbResult<T>& r) {
    EXPECT_FALSE(r);
    if (r) return "";
    EXPECT_EQ(r.error().kind(), DbError::Kind::Corrupted);
    return r.error().message();
}

TEST(BinaryCodec, EncodingIsExactAndReadsBackBitForBit) {
    BinaryBuffer out;
    binary_write_u32(out, 0x04030201u);
    binary_write_u64(out, 0x0807060504030201ull);
    // Negative zero equals 0.0f in a comparison, so only its bytes show that the sign bit was
    // written.
    binary_write_f32(out, -0.0f);
    ASSERT_TRUE(binary_write_len(out, 3, "n"));
    ASSERT_TRUE(binary_write_bytes(out, std::string_view("hé"), "content"));
    ASSERT_TRUE(binary_write_bytes(out, std::string_view(""), "empty"));
    // Absent and empty must stay apart: nullopt takes the single byte 0, while an empty string
    // takes the flag 1 and a zero length, five bytes in all.
    ASSERT_TRUE(binary_write_opt_bytes(out, std::nullopt, "a"));
    ASSERT_TRUE(binary_write_opt_bytes(out, std::string(), "b"));
    binary_write_opt_u64(out, std::nullopt);
    binary_write_opt_u64(out, 7);
    // A NaN with an extra low bit set; a codec that normalised NaNs would lose that bit.
    const float nan_bits = std::bit_cast<float>(0x7fc00001u);
    const std::vector<float> vec{1.5f, nan_bits};
    ASSERT_TRUE(binary_write_f32_vec(out, vec, "embedding"));
    ASSERT_TRUE(binary_write_f32_vec(out, std::vector<float>{}, "none"));
    out.push_back(1);  // a flag
    out.push_back(2);  // a metric byte
    const Bytes want{
        0x01, 0x02, 0x03, 0x04,                          // u32
        0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08,  // u64
        0x00, 0x00, 0x00, 0x80,                          // -0.0
        0x03, 0x00, 0x00, 0x00,                          // len
        0x03, 0x00, 0x00, 0x00, 'h', 0xC3, 0xA9,         // "hé"
        0x00, 0x00, 0x00, 0x00,                          // ""
        0x00,                                            // absent text
        0x01, 0x00, 0x00, 0x00, 0x00,                    // present empty text
        0x00,                                            // absent u64
        0x01, 0x07, 0, 0, 0, 0, 0, 0, 0,                 // 7
        0x02, 0x00, 0x00, 0x00, 0x00, 0x00, 0xC0, 0x3F, 0x01, 0x00, 0xC0, 0x7F,
        0x00, 0x00, 0x00, 0x00,  // empty list
        0x01, 0x02,
    };
    ASSERT_EQ(out, want);

    BinaryCursor cur = cursor(out);
    EXPECT_EQ(*binary_read_u32(cur, "x"), 0x04030201u);
    EXPECT_EQ(*binary_read_u64(cur, "x"), 0x0807060504030201ull);
    // The float is read as a u32 because its bits are what is compared; 0x80000000 is the sign bit
    // alone.
    EXPECT_EQ(std::bit_cast<uint32_t>(*binary_read_u32(cur, "x")), 0x80000000u);
    // The second argument is the least number of bytes an element takes: 3 elements of 1 byte need
    // 3 more bytes, and the rest of the buffer covers them.
    EXPECT_EQ(*binary_read_count(cur, 1, "n"), 3u);
    EXPECT_EQ(*binary_read_string(cur, "content"), "hé");
    EXPECT_EQ(*binary_read_string(cur, "empty"), "");
    EXPECT_EQ(*binary_read_opt_string(cur, "a"), std::nullopt);
    EXPECT_EQ(*binary_read_opt_string(cur, "b"), std::optional<std::string>(""));
    EXPECT_EQ(*binary_read_opt_u64(cur, "c"), std::nullopt);
    EXPECT_EQ(*binary_read_opt_u64(cur, "d"), std::optional<uint64_t>(7));
    const auto back = *binary_read_f32_vec(cur, "embedding");
    ASSERT_EQ(back.size(), 2u);
    EXPECT_EQ(back[0], 1.5f);
    EXPECT_EQ(std::bit_cast<uint32_t>(back[1]), 0x7fc00001u);  // NaN payload kept
    EXPECT_TRUE(binary_read_f32_vec(cur, "none")->empty());
    EXPECT_EQ(*binary_read_bool(cur, "flag"), true);
    EXPECT_EQ(*binary_read_u8(cur), 2);
    EXPECT_TRUE(binary_read_finish(out.size(), cur.pos, "memory entry"));

    // Starting at 1 and taking 2 bytes, the view covers 8 and 7 and the cursor stops at 3.
    const Bytes raw{9, 8, 7, 6};
    BinaryCursor rc = cursor(raw, 1);
    auto view = binary_read_bytes(rc, 2);
    ASSERT_TRUE(view);
    EXPECT_EQ(view->data(), raw.data() + 1);  // a view, not a copy
    EXPECT_EQ(rc.pos, 3u);
}

TEST(BinaryCodec, ReaderFailureTexts) {
    const std::string T = "Database corrupted: Truncated binary payload reading ";
    // One failing read: the payload, where the cursor starts, the reader with its field name bound
    // in, and the whole message expected.
    struct Case {
        Bytes payload;
        size_t pos;
        std::function<std::string(BinaryCursor&)> read;
        std::string want;
    };
    auto u32 = [](BinaryCursor& c) { return error_of(binary_read_u32(c, "id")); };
    auto u64 = [](BinaryCursor& c) { return error_of(binary_read_u64(c, "created_at")); };
    // This reader takes no field name, so its message has a fixed one, "metric"; binary_read_bytes
    // below likewise reports "quantized_bytes".
    auto u8 = [](BinaryCursor& c) { return error_of(binary_read_u8(c)); };
    auto flag = [](BinaryCursor& c) { return error_of(binary_read_bool(c, "pinned")); };
    auto count8 = [](BinaryCursor& c) { return error_of(binary_read_count(c, 8, "ids")); };
    auto vec = [](BinaryCursor& c) { return error_of(binary_read_f32_vec(c, "embedding")); };
    auto str = [](BinaryCursor& c) { return error_of(binary_read_string(c, "content")); };
    auto ostr = [](BinaryCursor& c) { return error_of(binary_read_opt_string(c, "source")); };
    auto ou64 = [](BinaryCursor& c) { return error_of(binary_read_opt_u64(c, "expires_at")); };
    auto bytes = [](BinaryCursor& c) { return error_of(binary_read_bytes(c, 3)); };
    // A count is checked against what is left: 3 ids of 8 bytes need 24 and find 23, 2 floats need
    // 8 and find 7. A string whose length runs past the end is reported as truncated instead. For
    // the UTF-8 cases, 0xFF cannot occur in valid text, and 0xC3 needs a continuation byte, which
    // 0x28 is not.
    const Case cases[] = {
        {{1, 2, 3}, 0, u32, T + "id"},
        {{1, 2, 3, 4}, 2, u32, T + "id"},
        {{1, 2, 3, 4}, 9, u32, T + "id"},  // position past the end: nothing left
        {{1, 2, 3, 4, 5, 6, 7}, 0, u64, T + "created_at"},
        {{}, 0, u8, T + "metric"},
        {{}, 0, flag, T + "pinned"},
        {{2}, 0, flag, "Database corrupted: Invalid boolean flag 2 for pinned"},
        {{255}, 0, flag, "Database corrupted: Invalid boolean flag 255 for pinned"},
        {{3, 0, 0}, 0, count8, T + "ids"},
        {zeros_after({3, 0, 0, 0}, 23), 0, count8, "Database corrupted: Invalid count 3 for ids exceeds remaining payload"},
        {{2, 0, 0, 0, 1, 2, 3, 4, 5, 6, 7}, 0, vec,
         "Database corrupted: Invalid count 2 for embedding exceeds remaining payload"},
        {{0xff, 0xff, 0xff, 0xff}, 0, vec,
         "Database corrupted: Invalid count 4294967295 for embedding exceeds remaining payload"},
        {{}, 0, str, T + "content"},
        {{5, 0, 0, 0, 'a', 'b'}, 0, str, T + "content"},  // a length prefix past the end
        {{1, 0, 0, 0, 0xFF}, 0, str, "Database corrupted: Invalid UTF-8 in content"},
        {{2, 0, 0, 0, 0xC3, 0x28}, 0, str, "Database corrupted: Invalid UTF-8 in content"},
        {{}, 0, ostr, T + "source"},
        {{2}, 0, ostr, "Database corrupted: Invalid boolean flag 2 for source"},
        {{1, 1, 0, 0}, 0, ostr, T + "source"},
        {{3}, 0, ou64, "Database corrupted: Invalid boolean flag 3 for expires_at"},
        {{1, 1, 2, 3}, 0, ou64, T + "expires_at"},
        {{1, 2}, 0, bytes, T + "quantized_bytes"},
    };
    for (const auto& c : cases) {
        BinaryCursor cur = cursor(c.payload, c.pos);
        EXPECT_EQ(c.read(cur), c.want);
    }
    // A count that fits exactly.
    Bytes fits{3, 0, 0, 0};
    fits.resize(4 + 24);
    BinaryCursor fc = cursor(fits);
    // 3 times 8 is exactly the 24 bytes left. Reading the count moves the cursor past the 4-byte
    // prefix and leaves the elements to the caller.
    EXPECT_EQ(*binary_read_count(fc, 8, "ids"), 3u);
    EXPECT_EQ(fc.pos, 4u);

    EXPECT_TRUE(binary_read_finish(10, 10, "memory entry"));
    // The number reported is the total size less the position: 10 - 9 = 1.
    EXPECT_EQ(error_of(binary_read_finish(10, 9, "memory entry")), "Database corrupted: Trailing 1 bytes in memory entry");
    EXPECT_EQ(error_of(binary_read_finish(40, 0, "memory index cache")),
              "Database corrupted: Trailing 40 bytes in memory index cache");
}

TEST(BinaryCodec, LengthLimitOfWriters) {
    BinaryBuffer out;
    // The limit itself is allowed: 2^32 - 1 still fits the prefix. Only the length is written
    // here, so no elements are needed.
    ASSERT_TRUE(binary_write_len(out, std::numeric_limits<uint32_t>::max(), "tags"));
    EXPECT_EQ(out, (Bytes{0xff, 0xff, 0xff, 0xff}));
    out.clear();
    // The first length that does not fit. Cut to 32 bits it would be 0, a valid-looking prefix for
    // an empty list.
    auto r = binary_write_len(out, size_t{1} << 32, "tags");
    EXPECT_EQ(error_of(r), "Database corrupted: tags length exceeds u32::MAX");
    // A refused write appends nothing, so the buffer still ends at the last complete value.
    EXPECT_TRUE(out.empty());
    // The byte and list writers share the check; a fake span of 2^32 elements is never read.
    const uint8_t one = 0;
    const std::span<const uint8_t> huge(&one, size_t{1} << 32);
    EXPECT_EQ(error_of(binary_write_bytes(out, huge, "content")), "Database corrupted: content length exceeds u32::MAX");
    const float f = 0;
    // The extra 5 makes a truncated length look like a plausible list of five floats.
    const std::span<const float> many(&f, (size_t{1} << 32) + 5);
    EXPECT_EQ(error_of(binary_write_f32_vec(out, many, "embedding")),
              "Database corrupted: embedding length exceeds u32::MAX");
    EXPECT_TRUE(out.empty());
}

}  // namespace
}  // namespace pelmora
