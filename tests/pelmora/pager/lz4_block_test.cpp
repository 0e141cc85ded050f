/*
 * Tests the LZ4 block coder against itself and against the reference library in both directions,
 * then the page envelope built on it. An envelope is a marker byte, a method byte, the page size
 * as two little-endian bytes, then the payload. compress_page returns the page unchanged when the
 * envelope would be too large, and decompress_page hands back unchanged whatever does not have a
 * matching envelope header. Random input comes from fixed seeds, so a failure repeats.
 */
#include "pelmora/pager/lz4_block.h"

#include <gtest/gtest.h>

#include <cstring>
#include <lz4.h>

#include <random>

#include "pelmora/pager/db_header.h"

namespace pelmora {
namespace {

std::vector<std::byte> bytes_of(std::initializer_list<int> v) {
    std::vector<std::byte> out;
    for (int b : v) out.push_back(std::byte(b));
    return out;
}

// Text-like data with repeats, ending in a run of distinct bytes so the block ends in literals.
std::vector<std::byte> mixed_page(uint32_t seed, size_t size) {
    std::mt19937 rng(seed);
    static const char* words[] = {"pager ", "frame ", "commit ", "savepoint ", "trunk ", "x", "yz", "log "};
    std::vector<std::byte> p;
    while (p.size() < size) {
        for (const char* c = words[rng() % 8]; *c && p.size() < size; ++c) p.push_back(std::byte(*c));
    }
    for (size_t i = size - 16; i < size; ++i) p[i] = std::byte(i * 37 + seed);
    return p;
}

TEST(Lz4Block, RoundTripAndReferenceDecoderReadsOurBlocks) {
    for (uint32_t seed = 1; seed <= 20; ++seed) {
        for (size_t size : {size_t(0), size_t(5), size_t(13), size_t(512), size_t(4096), size_t(32768)}) {
            std::vector<std::byte> in = size >= 16 ? mixed_page(seed, size) : std::vector<std::byte>(size, std::byte(seed));
            auto block = lz4_compress_block(in);
            auto back = lz4_decompress_block(block, in.size());
            ASSERT_TRUE(back) << back.error().message();
            EXPECT_EQ(*back, in);
            // Sizes 0, 5 and 13 go only through our own coder and decoder.
            if (size < 16) continue;
            std::vector<char> ref(in.size());
            int n = LZ4_decompress_safe(reinterpret_cast<const char*>(block.data()), ref.data(),
                                        static_cast<int>(block.size()), static_cast<int>(ref.size()));
            ASSERT_EQ(n, static_cast<int>(in.size())) << "seed " << seed << " size " << size;
            EXPECT_EQ(std::memcmp(ref.data(), in.data(), in.size()), 0);
        }
    }
}

TEST(Lz4Block, OurDecoderReadsReferenceBlocks) {
    for (uint32_t seed = 1; seed <= 20; ++seed) {
        auto in = mixed_page(seed, 4096);
        // LZ4_compressBound gives the worst-case size, so the output buffer cannot be too small.
        std::vector<char> out(LZ4_compressBound(4096));
        int n = LZ4_compress_default(reinterpret_cast<const char*>(in.data()), out.data(), 4096,
                                     static_cast<int>(out.size()));
        ASSERT_GT(n, 0);
        auto back = lz4_decompress_block(std::as_bytes(std::span(out.data(), n)), 4096);
        ASSERT_TRUE(back) << back.error().message();
        EXPECT_EQ(*back, in);
    }
}

TEST(Lz4Block, RepetitivePageIsOneLongMatchToTheEnd) {
    // After one literal the match has to cover 4095 bytes: 4 implied, 15 from the token's low
    // nibble, and 4076 in length bytes (15 times 255, then 251).
    std::vector<std::byte> page(4096, std::byte{0x61});
    auto block = lz4_compress_block(page);
    // token(1 literal, long match), literal, offset 1, length bytes..., then a lone 0x00 token.
    EXPECT_EQ(block[0], std::byte{0x1f});
    EXPECT_EQ(block[2], std::byte{1});
    EXPECT_EQ(block[3], std::byte{0});
    EXPECT_EQ(block.back(), std::byte{0});
    // Decodes with trailing zero padding, as a stored page has.
    block.resize(block.size() + 30, std::byte{0});
    EXPECT_EQ(*lz4_decompress_block(block, 4096), page);
}

TEST(Lz4Block, DecoderErrors) {
    struct Case { std::vector<std::byte> block; size_t expected; const char* text; };
    // Token 0x30 announces three literals and a match of the minimum length 4. Case one has only
    // two literals, case two has room for only two in the output. In the last case 0x3f with
    // length byte 0 means a match of 15 + 0 + 4 = 19 bytes, and 3 + 19 exceeds 10.
    std::vector<Case> cases = {
        {bytes_of({0x30, 'a', 'b'}), 10, "LZ4 literal run out of bounds"},
        {bytes_of({0x30, 'a', 'b', 'c'}), 2, "LZ4 literal run out of bounds"},
        {bytes_of({0x30, 'a', 'b', 'c', 0x05}), 10, "LZ4 match offset truncated"},
        {bytes_of({0x30, 'a', 'b', 'c', 0x05, 0x00}), 10, "LZ4 invalid back-reference offset: 5 (current out len: 3)"},
        {bytes_of({0x30, 'a', 'b', 'c', 0x00, 0x00}), 10, "LZ4 invalid back-reference offset: 0 (current out len: 3)"},
        {bytes_of({0x3f, 'a', 'b', 'c', 0x01, 0x00, 0x00}), 10, "LZ4 match exceeds declared output size"},
    };
    for (const auto& c : cases) {
        auto r = lz4_decompress_block(c.block, c.expected);
        ASSERT_FALSE(r) << c.text;
        EXPECT_EQ(r.error().text(), c.text);
    }
}

TEST(PageEnvelope, ChoiceAndReadRules) {
    std::vector<std::byte> zeros(4096, std::byte{0});
    auto env = compress_page(zeros);
    EXPECT_LT(env.size(), 40u);
    EXPECT_EQ(env[0], kEnvelopeMarker);
    EXPECT_EQ(env[1], std::byte{1});
    env.resize(4096, std::byte{0});
    EXPECT_EQ(*decompress_page(env, 4096), zeros);

    // Incompressible: the envelope would not leave the last 40 bytes free, so the page is raw.
    std::mt19937 rng(7);
    std::vector<std::byte> noise(4096);
    for (auto& b : noise) b = std::byte(rng());
    EXPECT_EQ(compress_page(noise), noise);

    // Boundary: a page whose envelope is exactly page size - 40 is compressed; one byte more is raw.
    for (size_t keep = 3900; keep < 4096; ++keep) {
        std::vector<std::byte> p(4096, std::byte{0});
        std::copy(noise.begin(), noise.begin() + keep, p.begin());
        auto block = lz4_compress_block(p);
        auto stored = compress_page(p);
        if (block.size() + 4 <= 4056) {
            EXPECT_EQ(stored.size(), block.size() + 4);
        } else {
            EXPECT_EQ(stored, p);
        }
    }

    auto page = mixed_page(3, 4096);
    auto good = compress_page(page);
    ASSERT_EQ(good[0], kEnvelopeMarker);
    // A size field other than the page size means this is no envelope, so the bytes come back
    // whole, header included; an unknown method does the same.
    auto wrong_size = good;
    store_u16(&wrong_size[2], 2048);
    EXPECT_EQ(*decompress_page(wrong_size, 4096), wrong_size);  // raw
    auto method2 = good;
    method2[1] = std::byte{2};
    EXPECT_EQ(*decompress_page(method2, 4096), method2);
    // Method 0 holds its payload uncompressed; the header is stripped and the two bytes are
    // returned without a check against the page size.
    auto method0 = bytes_of({0x50, 0, 0x00, 0x10, 'x', 'y'});
    EXPECT_EQ(*decompress_page(method0, 4096), bytes_of({'x', 'y'}));
    // Too short for the four header bytes, hence raw despite the marker.
    EXPECT_EQ(*decompress_page(bytes_of({0x50, 1}), 4096), bytes_of({0x50, 1}));

    // A block that decodes to fewer bytes than the page.
    auto half = compress_page(std::vector<std::byte>(2048, std::byte{0}));
    store_u16(&half[2], 4096);
    EXPECT_EQ(decompress_page(half, 4096).error().text(), "Compressed page length mismatch");
}

}  // namespace
}  // namespace pelmora
