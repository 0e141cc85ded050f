/*
 * Checks the record codec by encoding values, comparing the bytes with hand-written ones, and
 * decoding them again. A record is a varint count, then one tag byte per value, then the payloads
 * in the same order, so a mistake in one length shifts whatever follows it. The later tests
 * compare the partial readers, masked decode, skipped-text check and integer-only read, with the
 * full decode over many masks and damaged records. The helpers hex() and decode_error() keep the
 * expected bytes and messages short enough to sit in tables.
 */
#include "pelmora/btree/record_codec.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>

#include <fmt/format.h>

namespace pelmora {
namespace {

Bytes hex(std::initializer_list<int> v) {
    Bytes b;
    for (int x : v) b.push_back(static_cast<uint8_t>(x));
    return b;
}

// Decodes with an empty mask, which selects every column, and turns the result into one string. A
// table of cases can then compare success ("ok") and an exact error message in the same way.
std::string decode_error(const Bytes& b) {
    std::vector<Value> out;
    auto r = decode_record(b, {}, out);
    return r ? std::string("ok") : r.error().text();
}

TEST(RecordCodec, ExampleBytes) {
    std::vector<Value> v = {Value::integer(300), Value::null(), Value::text("ab")};
    // 03 is the count and 04 00 08 are the tags for a two-byte integer, null and text. Null has no
    // payload, so 2c 01 (300 = 0x012c, low byte first) is followed directly by the text length 02
    // and its two bytes.
    EXPECT_EQ(*encode_record(v), hex({0x03, 0x04, 0x00, 0x08, 0x2c, 0x01, 0x02, 0x61, 0x62}));
    EXPECT_EQ(*encode_record({}), hex({0x00}));
    std::vector<Value> empties = {Value::text(""), Value::blob({}), Value::vector({})};
    // Empty text and blob each store a one-byte length of 0, while an empty vector stores a
    // two-byte dimension count. That makes the four zero bytes after the three tags.
    EXPECT_EQ(*encode_record(empties), hex({0x03, 0x08, 0x09, 0x0a, 0x00, 0x00, 0x00, 0x00}));
}

// Lengths and counts on both sides of each varint width: the one-byte forms are written
// without the general encoder, and must give the same bytes.
TEST(RecordCodec, LengthsAndCountsAtVarintWidths) {
    struct Case {
        size_t n;
        Bytes prefix;  // the varint of n
    };
    // Varints hold seven bits per byte, high group first, with 0x80 set while more bytes follow.
    // 127 fits in 7f, 128 = 1 * 128 + 0 becomes 81 00, and 16384 is the first value that needs
    // three bytes.
    const std::vector<Case> cases = {{0, {0x00}},          {1, {0x01}},          {127, {0x7f}},
                                     {128, {0x81, 0x00}}, {16383, {0xff, 0x7f}}, {16384, {0x81, 0x80, 0x00}}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.n);
        for (bool text : {true, false}) {
            std::vector<Value> in = {text ? Value::text(std::string(c.n, 'a')) : Value::blob(Bytes(c.n, 7))};
            Bytes b = *encode_record(in);
            Bytes want = {0x01, static_cast<uint8_t>(text ? 0x08 : 0x09)};
            want.insert(want.end(), c.prefix.begin(), c.prefix.end());
            want.insert(want.end(), c.n, text ? 'a' : 7);
            EXPECT_EQ(b, want);
            std::vector<Value> out;
            ASSERT_TRUE(decode_record(b, {}, out));
            EXPECT_TRUE(out.at(0) == in[0]);
        }
        // Default-constructed values are null and write a tag of 0 with no payload. The record is
        // therefore just the count and n zero bytes, which tests the count varint apart from any
        // length varint.
        std::vector<Value> nulls(c.n);
        Bytes b = *encode_record(nulls);
        Bytes want = c.prefix;
        want.insert(want.end(), c.n, 0x00);
        EXPECT_EQ(b, want);
    }
}

TEST(RecordCodec, IntegerWidthsRoundTrip) {
    struct Case {
        int64_t v;
        uint8_t tag;
    };
    // The encoder picks the narrowest form: 0 and 1 live in the tag alone (1 and 2), then tags 3
    // to 6 hold one, two, four and eight bytes. The pairs sit on each signed limit, so -128 still
    // takes tag 3 and -129 moves to tag 4.
    std::vector<Case> cases = {{0, 1},       {1, 2},          {-1, 3},         {127, 3},         {128, 4},
                               {-128, 3},    {-129, 4},       {32767, 4},      {32768, 5},       {-32768, 4},
                               {2147483647, 5}, {2147483648LL, 6}, {-2147483648LL, 5}, {-2147483649LL, 6},
                               {INT64_MIN, 6}, {INT64_MAX, 6}};
    for (const auto& c : cases) {
        std::vector<Value> in = {Value::integer(c.v)};
        Bytes b = *encode_record(in);
        // The count of 1 takes a single byte, so the only tag is at index 1.
        EXPECT_EQ(b[1], c.tag) << c.v;
        std::vector<Value> out;
        ASSERT_TRUE(decode_record(b, {}, out));
        ASSERT_EQ(out.size(), 1u);
        EXPECT_EQ(out[0].as_integer(), c.v);
    }
    std::vector<Value> out;
    // The decoder must also accept an integer stored wider than needed: here 5 in the eight-byte
    // form, which the encoder would write with tag 3.
    ASSERT_TRUE(decode_record(hex({0x01, 0x06, 5, 0, 0, 0, 0, 0, 0, 0}), {}, out));
    EXPECT_EQ(out[0].as_integer(), 5);
}

TEST(RecordCodec, RealsAndVectorsBitForBit) {
    // A NaN with its own payload bits shows whether the codec copies bits or passes through
    // arithmetic. The checks below compare bit patterns because NaN is unequal to itself, and use
    // signbit because -0.0 equals 0.0.
    double nan = std::bit_cast<double>(uint64_t{0x7ff8000000abcdefULL});
    std::vector<Value> in = {Value::real(nan), Value::real(-0.0), Value::vector({1.5f, -0.0f, std::bit_cast<float>(0x7fc00123u)}),
                             Value::blob({0, 255}), Value::text("h\xc3\xa9")};
    Bytes b = *encode_record(in);
    std::vector<Value> out;
    ASSERT_TRUE(decode_record(b, {}, out));
    EXPECT_EQ(std::bit_cast<uint64_t>(out[0].as_real()), std::bit_cast<uint64_t>(nan));
    EXPECT_TRUE(std::signbit(out[1].as_real()));
    EXPECT_EQ(std::bit_cast<uint32_t>(out[2].as_vector()[2]), 0x7fc00123u);
    EXPECT_TRUE(out[3] == in[3]);
    EXPECT_EQ(out[4].as_text(), "h\xc3\xa9");
    // The dimension count has two bytes, so 65535 is the most it can hold. At 65536 the encoder
    // has to refuse, since the count would wrap to 0 and the floats would be read as something
    // else.
    std::vector<Value> too_long = {Value::vector(std::vector<float>(65536))};
    EXPECT_EQ(encode_record(too_long).error().kind(), DbError::Kind::Constraint);
}

// Each case stops the decoder at a different step: the count, the tags, a fixed-width payload, a
// length, or the bytes that length promises. Messages are compared in full, so changing the
// wording in the codec means changing this table. A missing varint (01 08) and one that breaks off
// after a continuation bit (ff) give different errors. Nine ff bytes do form a complete varint, so
// that case fails at the header instead.
TEST(RecordCodec, DecodeErrors) {
    struct Case {
        Bytes bytes;
        const char* text;
    };
    std::vector<Case> cases = {
        {hex({0x02, 0x01}), "Record header truncated"},
        {hex({0x01, 0x03}), "Truncated i8 value"},
        {hex({0x01, 0x04, 1}), "Truncated i16 value"},
        {hex({0x01, 0x05, 1, 2, 3}), "Truncated i32 value"},
        {hex({0x01, 0x06, 1}), "Truncated i64 value"},
        {hex({0x01, 0x07, 1}), "Truncated Real value"},
        {hex({0x01, 0x08, 0x03, 'a'}), "Truncated Text payload"},
        {hex({0x01, 0x08, 0x02, 0xc3, 0x28}), "Invalid UTF-8 string"},
        {hex({0x01, 0x09, 0x05}), "Truncated Blob payload"},
        {hex({0x01, 0x0a, 0x01}), "Truncated Vector dimensions"},
        {hex({0x01, 0x0a, 0x01, 0x00, 1, 2}), "Truncated Vector float payload"},
        {hex({0x01, 0x0b}), "Unknown type tag in record header: 0xb"},
        {hex({0x01, 0x08}), "Unexpected EOF decoding varint"},
        {hex({0xff}), "Unterminated varint sequence"},
        // A count far beyond the bytes must not wrap.
        {hex({0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff}), "Record header truncated"},
    };
    for (const auto& c : cases) EXPECT_EQ(decode_error(c.bytes), c.text);
    // No bytes at all decode as a record without values, just as an explicit count of 0 does.
    EXPECT_EQ(decode_error({}), "ok");
    EXPECT_EQ(decode_error(hex({0x00})), "ok");
}

TEST(RecordCodec, MasksAndRows) {
    std::vector<Value> in = {Value::integer(7), Value::text("skip me"), Value::real(2.5)};
    Bytes b = *encode_record(in);
    // The output starts with a stale value to show that decoding replaces the contents: three
    // values must remain, not four.
    std::vector<Value> out = {Value::integer(99)};
    // The mask is shorter than the record, and columns past its end are decoded. The masked text
    // becomes null, but its length still has to be read to find where the real after it starts.
    ASSERT_TRUE(decode_record(b, {true, false}, out));
    ASSERT_EQ(out.size(), 3u);
    EXPECT_EQ(out[0].as_integer(), 7);
    EXPECT_TRUE(out[1].is_null());
    EXPECT_EQ(out[2].as_real(), 2.5);
    // A masked tag past 10 still fails.
    std::vector<Value> sink;
    EXPECT_FALSE(decode_record(hex({0x01, 0x0c}), {false}, sink));

    auto four = std::make_shared<const std::vector<std::string>>(std::vector<std::string>{"a", "b", "c", "d"});
    std::vector<Value> two = {Value::integer(1), Value::integer(2)};
    auto row = decode_row(*encode_record(two), four);
    ASSERT_TRUE(row);
    // A record with fewer values than columns is padded with nulls to the column count. One with
    // more values keeps them, as the five-value record below shows.
    EXPECT_EQ(row->values.size(), 4u);
    EXPECT_TRUE(row->values[3].is_null());
    EXPECT_EQ(row->columns, four);
    std::vector<Value> five(5, Value::integer(3));
    EXPECT_EQ(decode_row(*encode_record(five), four)->values.size(), 5u);
    auto masked = decode_record_into(b, four, {false, true});
    EXPECT_TRUE(masked->values[0].is_null());
    EXPECT_EQ(masked->values[1].as_text(), "skip me");
    EXPECT_EQ(masked->values.size(), 4u);
    auto named = decode_record_columns(b, {"x", "y"});
    EXPECT_EQ(named->columns->at(1), "y");

    // The buffer is longer than the result on purpose. Encoding 1 and 2 gives 02 02 03 02, four
    // bytes, so any of the old twelve left at the end would break the comparison.
    Bytes buf = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
    ASSERT_TRUE(encode_record_into(two, buf));
    EXPECT_EQ(buf, *encode_record(two));
}

// After a masked decode, the check of the skipped texts gives what the full decode gives:
// every mask (of every length) over records with bad texts before, between and after other
// kinds, and a blob whose bytes are not UTF-8 (which is no error).
TEST(RecordCodec, SkippedTextsCheckedAsTheFullDecodeChecksThem) {
    const std::string bad = "\xc3\x28";
    const Value blob = Value::blob({0xc3, 0x28});
    const std::vector<std::vector<Value>> records = {
        {Value::integer(300), Value::text("ok"), blob, Value::vector({1.5f}), Value::text("fine")},
        {Value::integer(300), Value::text(bad), blob, Value::vector({1.5f}), Value::text("fine")},
        {Value::integer(300), Value::text("ok"), blob, Value::vector({1.5f}), Value::text(bad)},
        {Value::text(bad), Value::real(0.5), Value(), Value::text(bad), Value::integer(1)},
    };
    for (size_t r = 0; r < records.size(); ++r) {
        const Bytes b = *encode_record(records[r]);
        std::vector<Value> out;
        auto whole = decode_record(b, {}, out);
        const std::string want = whole ? "ok" : whole.error().text();
        for (size_t len = 0; len <= 5; ++len) {
            for (unsigned bits = 0; bits < (1u << len); ++bits) {
                std::vector<bool> mask(len);
                // Bit i of the counter becomes mask entry i: length 3 with bits 5 gives true,
                // false, true. Lengths 0 to 5 make 63 masks per record.
                for (size_t i = 0; i < len; ++i) mask[i] = (bits >> i) & 1;
                // A masked decode that fails has already met a bad text among the columns it read,
                // so there is nothing left for the follow-up check. Only masks that hide the bad
                // texts get past this line.
                if (!decode_record(b, mask, out)) continue;
                auto checked = check_skipped_texts(b, mask);
                EXPECT_EQ(checked ? std::string("ok") : checked.error().text(), want)
                    << "record " << r << " mask length " << len << " bits " << bits;
            }
        }
    }
    EXPECT_TRUE(check_skipped_texts({}, {false}));
}

// The integer read of a walk's tested columns answers only for records the decode reads
// without error, with the very Integers it gives and nothing else written: every mask over
// records of every kind and width, each cut short at every length and with each header
// byte replaced.
TEST(RecordCodec, IntegerColumnsReadAsTheDecodeReadsThem) {
    const std::string bad = "\xc3\x28";
    const std::vector<std::vector<Value>> records = {
        {Value::integer(0), Value::integer(1), Value::integer(-7), Value::integer(300), Value::integer(-70000),
         Value::integer(INT64_MIN)},
        {Value::integer(42), Value::text("ok"), Value::blob({1, 2})},
        {Value::integer(5), Value::text(std::string(127, 'a')), Value::text(std::string(128, 'b'))},
        {Value::integer(6), Value::text(std::string(16384, 'c')), Value::integer(9)},
        {Value::integer(7), Value::text(bad), Value::null()},
        {Value::null(), Value::integer(3), Value::real(2.5)},
        {Value::integer(8), Value::vector({1.5f}), Value::text("after")},
        {Value::text("first"), Value::integer(2)},
    };
    const Value sentinel = Value::text("untouched");
    size_t answered = 0;
    // Compares one integer-only read with the normal decode under the same mask. A refusal is
    // accepted without further checks, since a caller can fall back to the full decode; a success
    // must match it exactly. The lambda returns nothing because the ASSERT macros need a void
    // function.
    auto check = [&](const Bytes& b, const std::vector<bool>& mask, const std::string& where) {
        // The slot past the mask and the sentinel text in each slot reveal a write to a column
        // that was not asked for.
        std::vector<Value> probed(mask.size() + 1, sentinel);
        const bool read = decode_integer_columns(b, mask, probed);
        std::vector<Value> decoded;
        const auto full = decode_record(b, mask, decoded);
        if (!read) return;
        ++answered;
        ASSERT_TRUE(full) << where << ": read a record the decode refuses: " << full.error().text();
        ASSERT_GE(decoded.size(), mask.size()) << where;
        for (size_t i = 0; i < probed.size(); ++i) {
            if (i < mask.size() && mask[i]) {
                ASSERT_EQ(decoded[i].kind(), Value::Kind::Integer) << where << " column " << i;
                ASSERT_EQ(probed[i].kind(), Value::Kind::Integer) << where << " column " << i;
                EXPECT_EQ(probed[i].as_integer(), decoded[i].as_integer()) << where << " column " << i;
            } else {
                EXPECT_TRUE(probed[i] == sentinel) << where << " wrote unmasked column " << i;
            }
        }
    };
    for (size_t r = 0; r < records.size(); ++r) {
        const Bytes whole = *encode_record(records[r]);
        std::vector<Bytes> variants = {whole};
        for (size_t cut = 0; cut < whole.size(); ++cut) variants.emplace_back(whole.begin(), whole.begin() + cut);
        // The limit of 16 reaches the count, the tags and the first lengths without replacing
        // bytes throughout the long texts. The first record is 22 bytes long, so it gives 1 whole,
        // 22 cut and 16 * 12 = 192 changed variants.
        for (size_t at = 0; at < std::min<size_t>(whole.size(), 16); ++at)
            for (uint8_t byte : {0x00, 0x01, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0a, 0x0b, 0x7f, 0x80, 0xff}) {
                Bytes changed = whole;
                changed[at] = byte;
                variants.push_back(std::move(changed));
            }
        const size_t n = records[r].size();
        for (size_t v = 0; v < variants.size(); ++v)
            for (size_t len = 1; len <= n + 1; ++len)
                for (unsigned bits = 0; bits < (1u << len); ++bits) {
                    std::vector<bool> mask(len);
                    for (size_t i = 0; i < len; ++i) mask[i] = (bits >> i) & 1;
                    check(variants[v], mask, fmt::format("record {} variant {} mask {}/{}", r, v, len, bits));
                }
    }
    // Not a check that never answers: the plain records are read this way.
    EXPECT_GT(answered, 100u);
    std::vector<Value> out(2);
    // Two output slots cannot hold a three-column mask, so the read must refuse even though the
    // one column asked for would fit.
    EXPECT_TRUE(decode_integer_columns(*encode_record(records[1]), {true, false, false}, out) == false);
    std::vector<Value> three(3);
    ASSERT_TRUE(decode_integer_columns(*encode_record(records[1]), {true, false, false}, three));
    EXPECT_EQ(three[0].as_integer(), 42);
}

// Texts are checked for UTF-8 as a plain reading of the rules checks them, whatever the
// length of the ASCII around a sequence and wherever it falls: valid two- to four-byte
// characters, stray continuation bytes, overlong forms, surrogates, values past U+10FFFF
// and sequences cut by the end of the text.
TEST(RecordCodec, TextsCheckedForUtf8AtEveryPosition) {
    // A slow reference decoder that takes one character at a time. The lead byte gives the length,
    // with 0 for a stray continuation byte or a lead of f8 and above, and each following byte adds
    // six bits. For c3 a9 that is 3, then 3 << 6 | 0x29 = 0xe9.
    auto plain_valid = [](const std::string& t) {
        size_t i = 0;
        while (i < t.size()) {
            const auto c = static_cast<unsigned char>(t[i]);
            size_t len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
            if (len == 0 || i + len > t.size()) return false;
            uint32_t cp = len == 1 ? c : c & (0x7f >> len);
            for (size_t k = 1; k < len; ++k) {
                const auto d = static_cast<unsigned char>(t[i + k]);
                if ((d >> 6) != 2) return false;
                cp = (cp << 6) | (d & 0x3f);
            }
            // Smallest code point allowed for each length, indexed by length. c0 80 decodes to 0,
            // below 0x80, and e0 80 af to 0x2f, below 0x800, so both are overlong and refused.
            const uint32_t least[] = {0, 0, 0x80, 0x800, 0x10000};
            if ((len > 1 && cp < least[len]) || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return false;
            i += len;
        }
        return true;
    };
    const std::vector<std::string> pieces = {
        "\xc3\xa9",         "\xe2\x82\xac",     "\xf0\x9f\x98\x80", "\x80",         "\xc3",
        "\xe2\x82",         "\xc0\x80",         "\xe0\x80\xaf",     "\xed\xa0\x80", "\xf4\x90\x80\x80",
        "\xf8\x88\x80\x80", "\xc3\xa9\xc3\xa9", "\xff",
    };
    // Sliding each piece through up to 40 ASCII letters puts it at many offsets, so a checker that
    // skips ASCII in blocks meets it inside, across and after a block. The longest text is 44
    // bytes, so its length still fits the one-byte varint built below.
    for (size_t len = 0; len <= 40; ++len)
        for (const std::string& piece : pieces)
            for (size_t at = 0; at <= len; ++at) {
                std::string text(len, 'a');
                text.insert(at, piece);
                Bytes b = {0x01, 0x08, static_cast<uint8_t>(text.size())};
                b.insert(b.end(), text.begin(), text.end());
                const bool want = plain_valid(text);
                EXPECT_EQ(decode_error(b) == "ok", want) << "length " << len << " at " << at;
                EXPECT_EQ(static_cast<bool>(check_skipped_texts(b, {false})), want) << "length " << len << " at " << at;
            }
}

}  // namespace
}  // namespace pelmora
