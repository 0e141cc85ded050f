/*
 * Checks zlib_inflate in two ways: against streams made by the zlib library from mixed data, and
 * against streams built bit by bit with DeflateWriter. The first shows that ordinary data comes
 * back whole at each level and strategy, the second reaches the error texts and edge cases that a
 * proper compressor does not produce. Some checks call the Huffman and bit-reader helpers
 * directly, where a full stream cannot lead to the error. The output limit is tested both on cut
 * input and on a stream that expands enormously.
 */
#include "engine/runtime/vision/zlib_inflate.h"

#include <zlib.h>

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "tests/engine/runtime/vision/deflate_writer.h"

namespace halvoren {
namespace {

using testing::DeflateWriter;

// Compresses in a single deflate call. Z_FINISH reaches Z_STREAM_END at once only if the output
// has room for everything, which deflateBound ensures.
std::vector<uint8_t> zlib_compress(const std::vector<uint8_t>& data, int level, int strategy) {
    z_stream z{};
    EXPECT_EQ(deflateInit2(&z, level, Z_DEFLATED, 15, 8, strategy), Z_OK);
    std::vector<uint8_t> out(deflateBound(&z, data.size()) + 64);
    // zlib's next_in may be declared without const, but deflate only reads through it.
    z.next_in = const_cast<Bytef*>(data.data());
    z.avail_in = static_cast<uInt>(data.size());
    z.next_out = out.data();
    z.avail_out = static_cast<uInt>(out.size());
    EXPECT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
    out.resize(z.total_out);
    deflateEnd(&z);
    return out;
}

// Text-like, random, runs and slowly varying "pixel" bytes, so every code path shows up.
std::vector<uint8_t> mixed_data(size_t n, uint32_t seed) {
    std::mt19937 gen(seed);
    std::vector<uint8_t> out;
    out.reserve(n);
    const std::string words[] = {"the ", "little ", "girl ", "went ", "to ", "park ", "and ", "saw ", "a ", "dog. "};
    // A chunk can run past n, so the result is trimmed to length at the end.
    while (out.size() < n) {
        switch (gen() % 4) {
            case 0:
                for (int i = 0; i < 50; ++i) {
                    const std::string& w = words[gen() % 10];
                    out.insert(out.end(), w.begin(), w.end());
                }
                break;
            case 1:
                for (int i = 0; i < 300; ++i) out.push_back(static_cast<uint8_t>(gen()));
                break;
            case 2:
                // Runs of 10 to 2009 equal bytes. The longer ones exceed 258, the longest deflate
                // match, and so need several matches in a row.
                out.insert(out.end(), 10 + gen() % 2000, static_cast<uint8_t>(gen()));
                break;
            default: {
                uint8_t v = static_cast<uint8_t>(gen());
                // The step is -2 to 2, taken modulo 256: a remainder of 0 minus 2 becomes 254 as a
                // byte, and adding 254 is the same as subtracting 2.
                for (int i = 0; i < 1500; ++i) out.push_back(v += static_cast<uint8_t>(gen() % 5 - 2));
                break;
            }
        }
    }
    out.resize(n);
    return out;
}

std::string error_text(const std::expected<std::vector<uint8_t>, RuntimeError>& r) {
    return r ? std::string("(success)") : r.error().text();
}

TEST(ZlibInflate, EqualsZlibAtEveryLevelAndStrategy) {
    const std::vector<uint8_t> data = mixed_data(300'000, 7);
    // The strategies lead zlib to different streams: Huffman-only has no matches, RLE only matches
    // at distance 1, and fixed avoids dynamic codes. Level 0 adds stored blocks.
    const int strategies[] = {Z_DEFAULT_STRATEGY, Z_FILTERED, Z_HUFFMAN_ONLY, Z_RLE, Z_FIXED};
    for (int strategy : strategies) {
        for (int level = 0; level <= 9; ++level) {
            const std::vector<uint8_t> stream = zlib_compress(data, level, strategy);
            auto ours = zlib_inflate(stream);
            ASSERT_TRUE(ours.has_value()) << "level " << level << " strategy " << strategy << ": " << error_text(ours);
            EXPECT_TRUE(*ours == data) << "level " << level << " strategy " << strategy;
        }
    }
}

TEST(ZlibInflate, OutputLimitStopsAndLeavesTheRestUnread) {
    const std::vector<uint8_t> data = mixed_data(100'000, 3);
    const std::vector<uint8_t> stream = zlib_compress(data, 6, Z_DEFAULT_STRATEGY);
    // The limits include one byte below the data size, the exact size, and one above it, where the
    // output must simply end with the data.
    for (uint64_t limit : {uint64_t{1}, uint64_t{4096}, uint64_t{99'999}, uint64_t{100'000}, uint64_t{1'000'000}}) {
        auto out = zlib_inflate(stream, limit);
        ASSERT_TRUE(out.has_value()) << error_text(out);
        const size_t expect = std::min<size_t>(limit, data.size());
        ASSERT_EQ(out->size(), expect);
        EXPECT_TRUE(std::equal(out->begin(), out->end(), data.begin()));
    }
    // Garbage after the limit is never read.
    std::vector<uint8_t> cut(stream.begin(), stream.begin() + static_cast<std::ptrdiff_t>(stream.size() / 2));
    // Half the stream is missing, so success here means decoding stopped at 10 bytes without
    // reaching the cut.
    EXPECT_TRUE(zlib_inflate(cut, 10).has_value());
}

TEST(ZlibInflate, GibibyteBombStopsAtTheLimit) {
    DeflateWriter w;
    w.zlib_header();
    w.block_header(true, 1);
    // One literal must come first, since a match at distance 1 needs a byte to copy.
    w.fixed_literal(0);
    // 2^30 / 258 = 4161790 matches, which expand to 1073741820 bytes. Each takes 13 bits, so the
    // stream itself is under 7 MB.
    const uint64_t pairs = (uint64_t{1} << 30) / 258;
    for (uint64_t i = 0; i < pairs; ++i) {
        // Symbol 285 stands for length 258 and has no extra bits.
        w.fixed_length_symbol(285);
        w.bits(0, 5);  // distance code 0: distance 1
    }
    w.fixed_literal(256);
    const std::vector<uint8_t> stream = w.finish();
    auto out = zlib_inflate(stream, 16'448);
    ASSERT_TRUE(out.has_value()) << error_text(out);
    EXPECT_EQ(out->size(), 16'448U);
}

struct CraftedCase {
    const char* name;
    std::vector<uint8_t> stream;
    const char* text;
};

// `nlen` is separate from `len` so that a case can break the rule that it is the bitwise
// complement, as 0xfff5 is for 10. The payload may also be shorter than `len` says.
std::vector<uint8_t> stored_block(bool final_block, uint16_t len, uint16_t nlen, std::vector<uint8_t> payload) {
    DeflateWriter w;
    w.zlib_header();
    w.block_header(final_block, 0);
    // The length fields of a stored block start on a byte boundary, so the rest of the header byte
    // is padded.
    w.align();
    w.bits(len, 16);
    w.bits(nlen, 16);
    for (uint8_t b : payload) w.bits(b, 8);
    return w.finish();
}

// A dynamic block whose literal code holds only 256 (one bit "0"), no distance codes.
// `tail` writes the code-length sequence's end and the data.
std::vector<uint8_t> lonely_end_block(bool cut_repeat, bool bad_data) {
    // With `cut_repeat` the last zero run asks for more lengths than remain. With `bad_data` the
    // block's data starts with a bit that no code uses.
    DeflateWriter w;
    w.zlib_header();
    w.block_header(true, 2);
    w.bits(0, 5);   // HLIT 257
    w.bits(0, 5);   // HDIST 1
    w.bits(14, 4);  // HCLEN 18
    // Order 16 17 18 0 8 7 9 6 10 5 11 4 12 3 13 2 14 1: 18 has length 1, 0 and 1 length 2.
    const int lens[18] = {0, 0, 1, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2};
    // Three bits per length. One code of length 1 and two of length 2 fill the code space exactly:
    // 1/2 + 1/4 + 1/4.
    for (int l : lens) w.bits(static_cast<uint32_t>(l), 3);
    // Codes: 18 -> "0", 0 -> "10", 1 -> "11".
    w.code(0b0, 1);
    // Symbol 18 repeats zero 11 times plus its seven extra bits, so 127 gives 138, and 107 below
    // gives 118.
    w.bits(127, 7);  // 138 zeros
    w.code(0b0, 1);
    w.bits(107, 7);  // 118 zeros: 256 in all
    w.code(0b11, 2);  // symbol 256 has length 1
    if (cut_repeat) {
        w.code(0b0, 1);
        w.bits(127, 7);  // 138 zeros where one is left: cut
    } else {
        w.code(0b10, 2);  // the one distance length: 0
    }
    // "0" is the end-of-block symbol, the only literal code there is, so "1" matches nothing.
    w.code(bad_data ? 0b1 : 0b0, 1);
    return w.finish();
}

TEST(ZlibInflate, CraftedStreamsGiveTheirTexts) {
    std::vector<CraftedCase> cases;
    // The bytes after the header would be a valid empty block. The length alone refuses the
    // stream, which is why the header cases below have six bytes.
    cases.push_back({"five bytes", {0x78, 0x9c, 0x03, 0x00, 0x00}, "truncated zlib stream"});
    cases.push_back({"method 9", {0x79, 0x9c, 0x03, 0x00, 0x00, 0x00}, "invalid zlib header"});
    // The two header bytes, read as a big-endian number, must be a multiple of 31. 0x789c is 31 ×
    // 996, and 0x789d leaves 1.
    cases.push_back({"check", {0x78, 0x9d, 0x03, 0x00, 0x00, 0x00}, "invalid zlib header"});
    // The dictionary flag takes four bytes after the header, which uses up all six and leaves no
    // body.
    cases.push_back({"dictionary only", {0x78, 0xbb, 1, 2, 3, 4}, "truncated zlib body"});
    // The low three bits of 0x07 are all set: final block, type 3.
    cases.push_back({"type 3", {0x78, 0x9c, 0x07, 0x00, 0x00, 0x00}, "invalid deflate block type"});
    cases.push_back({"nlen", stored_block(true, 1, 0, {0}), "corrupt stored deflate block"});
    {
        DeflateWriter w;
        w.zlib_header();
        w.block_header(true, 2);
        w.bits(0, 5);
        w.bits(0, 5);
        w.bits(0, 4);  // HCLEN 4: lengths of 16, 17, 18, 0
        for (int l : {1, 0, 0, 1}) w.bits(static_cast<uint32_t>(l), 3);
        // Symbol 16 repeats the previous length, and here there is none yet. With lengths of 1 for
        // symbols 0 and 16, the code "1" belongs to 16.
        w.code(0b1, 1);  // 16 before any length
        w.bits(0, 2);
        cases.push_back({"repeat first", w.finish(), "invalid repeat in deflate"});
    }
    {
        DeflateWriter w;
        w.zlib_header();
        w.block_header(true, 1);
        // The fixed code has a bit pattern for 286, but deflate gives it no meaning. Distance code
        // 30 below is the same kind of case.
        w.fixed_length_symbol(286);
        cases.push_back({"literal 286", w.finish(), "invalid deflate literal symbol"});
    }
    {
        DeflateWriter w;
        w.zlib_header();
        w.block_header(true, 1);
        w.fixed_literal('a');
        w.fixed_length_symbol(257);
        w.code(30, 5);
        cases.push_back({"distance 30", w.finish(), "invalid deflate distance"});
    }
    {
        DeflateWriter w;
        w.zlib_header();
        w.block_header(true, 1);
        w.fixed_literal('a');
        w.fixed_length_symbol(257);
        w.code(1, 5);  // distance 2 after one byte
        cases.push_back({"back-reference", w.finish(), "deflate back-reference out of bounds"});
    }
    cases.push_back({"no code for bit 1", lonely_end_block(false, true), "invalid Huffman code in deflate stream"});
    cases.push_back({"no final block", stored_block(false, 0, 0xffff, {}), "unexpected EOF in deflate stream"});
    // The complement is correct, so the header passes and the failure comes from having two of the
    // ten bytes.
    cases.push_back({"stored cut short", stored_block(true, 10, 0xfff5, {1, 2}), "unexpected EOF in deflate stream"});
    for (const CraftedCase& c : cases) {
        auto r = zlib_inflate(c.stream);
        ASSERT_FALSE(r.has_value()) << c.name;
        EXPECT_EQ(r.error().kind(), RuntimeError::Kind::Http) << c.name;
        EXPECT_EQ(r.error().text(), c.text) << c.name;
    }
}

TEST(ZlibInflate, TextsThatNoStreamCanReach) {
    // Code lengths in a stream are at most 15 and code-length symbols at most 18; the
    // checks stand for direct callers.
    auto bad = inflate_build_huffman(std::vector<uint8_t>{3, 16, 2});
    ASSERT_FALSE(bad.has_value());
    EXPECT_EQ(bad.error().text(), "invalid Huffman code length");

    // Symbols 0 and 19 get the codes "0" and "1". The reader's first bit is 1, so it decodes 19,
    // one of the symbols beyond 18.
    std::vector<uint8_t> lengths(20, 0);
    lengths[19] = 1;
    lengths[0] = 1;
    auto table = inflate_build_huffman(lengths);
    ASSERT_TRUE(table.has_value());
    const std::vector<uint8_t> one_bit = {0xff};
    DeflateBitReader reader(one_bit);
    auto seq = inflate_read_code_lengths(*table, reader, 4);
    ASSERT_FALSE(seq.has_value());
    EXPECT_EQ(seq.error().text(), "invalid code-length symbol");

    // A table without any codes can be built. The failure comes only when a symbol is decoded with
    // it.
    auto empty = inflate_build_huffman(std::vector<uint8_t>(5, 0));
    ASSERT_TRUE(empty.has_value());
    DeflateBitReader r2(one_bit);
    auto sym = inflate_decode_symbol(*empty, r2);
    ASSERT_FALSE(sym.has_value());
    EXPECT_EQ(sym.error().text(), "invalid Huffman code in deflate stream");
}

TEST(ZlibInflate, EdgeStreams) {
    // One empty stored final block.
    auto empty = zlib_inflate(stored_block(true, 0, 0xffff, {}));
    ASSERT_TRUE(empty.has_value()) << error_text(empty);
    EXPECT_TRUE(empty->empty());

    // Distance 1, length 258 after one literal repeats it; bytes after the final block
    // and a wrong checksum are ignored.
    DeflateWriter w;
    w.zlib_header();
    w.block_header(true, 1);
    w.fixed_literal('x');
    // 258 copies of the literal plus the literal itself make the 259 bytes expected below.
    w.fixed_length_symbol(285);
    w.code(0, 5);
    w.fixed_literal(256);
    std::vector<uint8_t> stream = w.finish();
    stream.insert(stream.end(), {0xde, 0xad, 0xbe, 0xef, 0x42, 0x42});
    auto run = zlib_inflate(stream);
    ASSERT_TRUE(run.has_value()) << error_text(run);
    EXPECT_EQ(*run, std::vector<uint8_t>(259, 'x'));

    // A code-length repeat past HLIT + HDIST is cut.
    auto cut = zlib_inflate(lonely_end_block(true, false));
    ASSERT_TRUE(cut.has_value()) << error_text(cut);
    EXPECT_TRUE(cut->empty());

    // The preset-dictionary flag skips four bytes.
    std::vector<uint8_t> dict = {0x78, 0xbb, 9, 9, 9, 9};
    const std::vector<uint8_t> plain = zlib_compress({'h', 'i', '!'}, 9, Z_DEFAULT_STRATEGY);
    // The two header bytes of the compressed stream are dropped, as `dict` brings its own header
    // with the flag set and four filler bytes. The data never refers to a dictionary, so it
    // decodes in full.
    dict.insert(dict.end(), plain.begin() + 2, plain.end());
    auto skipped = zlib_inflate(dict);
    ASSERT_TRUE(skipped.has_value()) << error_text(skipped);
    EXPECT_EQ(*skipped, (std::vector<uint8_t>{'h', 'i', '!'}));
}

TEST(ZlibInflate, StoredHeaderAndBitOrder) {
    // Bits are taken from the low end, so the first three give 101. The stored header drops the
    // rest of that byte and reads 0x34, 0x12 as little-endian 0x1234. One byte is then left, too
    // few for a second header.
    const std::vector<uint8_t> bytes = {0b10110101, 0x34, 0x12, 0xff};
    DeflateBitReader r(bytes);
    EXPECT_EQ(*r.read_bits(3), 0b101U);
    auto v = inflate_read_stored_header(r);
    ASSERT_TRUE(v.has_value());
    EXPECT_EQ(*v, 0x1234);
    auto eof = inflate_read_stored_header(r);
    ASSERT_FALSE(eof.has_value());
    EXPECT_EQ(eof.error().text(), "unexpected EOF in deflate stream");
}

}  // namespace
}  // namespace halvoren
