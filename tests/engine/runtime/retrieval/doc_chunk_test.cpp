/*
 * Checks how a text is cut into numbered, titled chunks and how bytes are hashed to SHA-256 in
 * hex. The chunk tests follow the text through the stages its results reveal: line ends are
 * normalised, headings become blocks of their own, blocks too long for the size are cut into
 * overlapping pieces, and short ones are joined with blank lines. Where room allows, the end of
 * one chunk is carried into the next. Sizes and overlaps count code points, not bytes, so the
 * limits are measured with chars(). The hash tests use known digests and the sha256sum tool as
 * references.
 */
#include "engine/runtime/retrieval/doc_chunk.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <random>
#include <string>

#include "engine/runtime/retrieval/code_points.h"
#include "platform/process.h"
#include "tests/support/required_tools.h"
#include "tests/support/temp_dir.h"

namespace halvoren::retrieval {
namespace {

// A character of several bytes counts once: "日" is three bytes but has length 1 here.
size_t chars(const std::string& s) { return to_code_points(s).size(); }

// Produces the letters a to z in a cycle. Without spaces or line breaks there is no preferred
// place to cut, so pieces end exactly at the size, and a piece taken from a slightly wrong
// position shows up as different text.
std::string digits(size_t n, size_t offset = 0) {
    std::string s;
    for (size_t i = 0; i < n; ++i) s.push_back(static_cast<char>('a' + (i + offset) % 26));
    return s;
}

TEST(ChunkDocument, NothingToIndex) {
    EXPECT_TRUE(chunk_document("", 900, 150).empty());
    // U+3000, the ideographic space, counts as white space too, so this text has nothing to keep.
    EXPECT_TRUE(chunk_document(" \n\t\r\n\u3000", 900, 150).empty());
}

TEST(ChunkDocument, LongParagraphPiecesOverlap) {
    const std::string text = digits(2000);
    auto chunks = chunk_document(text, 900, 150);
    // Each piece starts 900 - 150 = 750 after the one before: 0, 750 and 1500. The third holds the
    // last 500 characters and reaches the end, so no fourth follows.
    ASSERT_EQ(chunks.size(), 3u);
    EXPECT_EQ(chunks[0].text, text.substr(0, 900));
    EXPECT_EQ(chunks[1].text, text.substr(750, 900));
    EXPECT_EQ(chunks[2].text, text.substr(1500));
    for (size_t i = 0; i < chunks.size(); ++i) {
        EXPECT_EQ(chunks[i].index, i);
        EXPECT_EQ(chunks[i].section_title, "");
    }
}

TEST(ChunkDocument, EffectiveSizeAndOverlap) {
    // Sizes 0 to 200 behave as 200; an overlap above half the size is half of it.
    const std::string text = digits(500);
    auto ref = chunk_document(text, 200, 100);
    for (uint64_t size : {0u, 100u, 200u}) {
        auto got = chunk_document(text, size, 100);
        ASSERT_EQ(got.size(), ref.size()) << size;
        for (size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i].text, ref[i].text);
    }
    // size 200, ovl 100 (from 500), step 66: 0-200, 100-300, 200-400, 300-500.
    auto capped = chunk_document(text, 200, 500);
    ASSERT_EQ(capped.size(), 4u);
    EXPECT_EQ(capped[1].text, text.substr(100, 200));
    // This piece ends exactly at 500, the end of the text, so no further piece is made from the
    // overlap alone.
    EXPECT_EQ(capped[3].text, text.substr(300));
}

TEST(ChunkDocument, BlockOfExactlySizeStaysWhole) {
    // The size is inclusive: 900 characters stay one chunk, and a single character more forces a
    // second piece.
    auto whole = chunk_document(digits(900), 900, 150);
    ASSERT_EQ(whole.size(), 1u);
    EXPECT_EQ(chars(whole[0].text), 900u);
    auto split = chunk_document(digits(901), 900, 150);
    EXPECT_EQ(split.size(), 2u);
}

TEST(ChunkDocument, CutPrefersNewlineThenSentenceEnd) {
    // One block (no blank lines) of 1200 characters: a space at 880 and a line break at 700
    // both lie in the window 675..899; the line break wins.
    std::string text = digits(1200);
    text[880] = ' ';
    text[700] = '\n';
    auto chunks = chunk_document(text, 900, 150);
    ASSERT_GE(chunks.size(), 2u);
    // The chunk ends before the line break at 700, which is itself left out; the same holds for
    // the space at 880 below.
    EXPECT_EQ(chunks[0].text, text.substr(0, 700));
    // Without the line break the space gives the cut.
    text[700] = 'x';
    chunks = chunk_document(text, 900, 150);
    EXPECT_EQ(chunks[0].text, text.substr(0, 880));
}

TEST(ChunkDocument, Headings) {
    struct Case {
        std::string text;
        std::string title;
        std::string first_text;
    };
    // Ten characters over the title limit of 120: the title is shortened, but the heading in the
    // chunk text stays complete.
    const std::string long_title(130, 'T');
    // A blank line after the first line of the expected text shows that it was taken as a heading;
    // a single line break shows that it stayed in its paragraph. Five hashes, a missing space or a
    // tab after the hashes make no heading. "# ###" is one, but its title is empty once the
    // closing hashes are removed. In the last case CR and CRLF both become LF, and spaces are
    // trimmed at line ends but not at the start.
    const Case cases[] = {
        {"## Notes ##\nbody", "Notes", "## Notes ##\n\nbody"},
        {"# C# notes\nbody", "C# notes", "# C# notes\n\nbody"},
        {"##### Five\nbody", "", "##### Five\nbody"},
        {"#tag\nbody", "", "#tag\nbody"},
        {"####\nbody", "", "####\nbody"},
        {"#\tTab\nbody", "", "#\tTab\nbody"},
        {"# ###\nbody", "", "# ###\n\nbody"},
        {"# " + long_title + "\nbody", long_title.substr(0, 120), "# " + long_title + "\n\nbody"},
        {"line one\rline two  \r\n  indented", "", "line one\nline two\n  indented"},
    };
    for (const Case& c : cases) {
        auto chunks = chunk_document(c.text, 900, 150);
        ASSERT_EQ(chunks.size(), 1u) << c.text;
        EXPECT_EQ(chunks[0].section_title, c.title) << c.text;
        EXPECT_EQ(chunks[0].text, c.first_text) << c.text;
    }
}

TEST(ChunkDocument, MergingAndTitles) {
    auto two = chunk_document("# Intro\nfirst para\n\nsecond para", 900, 150);
    ASSERT_EQ(two.size(), 1u);
    EXPECT_EQ(two[0].text, "# Intro\n\nfirst para\n\nsecond para");
    EXPECT_EQ(two[0].section_title, "Intro");

    auto late = chunk_document("untitled lead\n\n## Later\ntext", 900, 150);
    ASSERT_EQ(late.size(), 1u);
    // The untitled lead does not fix the title as empty: the chunk takes it from the heading block
    // that joins later.
    EXPECT_EQ(late[0].section_title, "Later");
}

TEST(ChunkDocument, CarryStartsAtWordBoundaryOrIsDropped) {
    // Two 300-character blocks, size 400: they cannot share a chunk, so the second chunk
    // starts with the first chunk's tail when that tail fits beside it.
    std::string p(300, 'x');
    // A space at every tenth position gives short words, so the place where a carry begins can be
    // worked out exactly.
    for (size_t i = 10; i < 300; i += 10) p[i] = ' ';
    auto fits = chunk_document("# A\n" + p + "\n\n# B\n" + p, 400, 90);
    ASSERT_EQ(fits.size(), 2u);
    // Chunk 0 is "# A\n\n" + p (305 characters); from its position 215 (p's 210, a space)
    // the carry starts at p's 211.
    EXPECT_EQ(fits[0].text, "# A\n\n" + p);
    // The carry is 89 characters, and 89 + 2 for the blank line + 5 for the heading and its blank
    // line + 300 makes 396, just within 400.
    EXPECT_EQ(fits[1].text, p.substr(211) + "\n\n# B\n\n" + p);
    // The chunk takes the title of the block after the carry, not the carried text's.
    EXPECT_EQ(fits[1].section_title, "B");
    // Overlap 100: the carry is 99 characters, 99 + 300 + 2 > 400, so it is dropped.
    auto dropped = chunk_document(p + "\n\n" + p, 400, 100);
    ASSERT_EQ(dropped.size(), 2u);
    EXPECT_EQ(dropped[1].text, p);
}

TEST(ChunkDocument, NoChunkAboveSizeOnRandomText) {
    // The fixed seed repeats the same texts on each run, so a failure can be reproduced.
    std::mt19937 rng(7);
    // Mixes characters of one, two and three bytes with line ends, blank lines and headings, so
    // that a limit counted in bytes or a cut inside a character would show.
    const char* alphabet[] = {"a", "b", " ", "\n", "\n\n", ".", "# ", "é", "日", "\r\n", "## t\n"};
    for (int round = 0; round < 50; ++round) {
        std::string text;
        int len = std::uniform_int_distribution<int>(0, 6000)(rng);
        for (int i = 0; i < len; ++i) text += alphabet[rng() % std::size(alphabet)];
        uint64_t size = std::uniform_int_distribution<uint64_t>(0, 1200)(rng);
        uint64_t ovl = std::uniform_int_distribution<uint64_t>(0, 800)(rng);
        // Mirrors the minimum size of 200; without it, rounds with a smaller size would fail
        // wrongly. The overlap may exceed the size on purpose.
        const uint64_t eff = size < 200 ? 200 : size;
        auto chunks = chunk_document(text, size, ovl);
        for (size_t i = 0; i < chunks.size(); ++i) {
            EXPECT_LE(chars(chunks[i].text), eff);
            EXPECT_FALSE(chunks[i].text.empty());
            EXPECT_EQ(chunks[i].index, i);
            EXPECT_LE(chars(chunks[i].section_title), 120u);
        }
    }
}

TEST(Sha256Hex, NistVectors) {
    EXPECT_EQ(sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    // These 56 bytes leave no room in a 64-byte block for the padding bit and the 8-byte length,
    // so the padding spills into a second block.
    EXPECT_EQ(sha256_hex("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq"),
              "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");
    EXPECT_EQ(sha256_hex(std::string(1000000, 'a')),
              "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
    // Taken over the bytes as given: CRLF changes the hash but not the chunks.
    EXPECT_NE(sha256_hex("a\r\nb"), sha256_hex("a\nb"));
    EXPECT_EQ(chunk_document("a\r\nb", 900, 150)[0].text, chunk_document("a\nb", 900, 150)[0].text);
}

TEST(Sha256Hex, MatchesSha256sum) {
    HALVOREN_REQUIRE_TOOL("sha256sum");
    testing::TempDir dir;
    std::string data;
    // Because 131 is odd, any 256 bytes in a row hold every byte value once, including zero and
    // line breaks.
    for (int i = 0; i < 70000; ++i) data.push_back(static_cast<char>(i * 131 % 256));
    const std::string path = dir.file("data.bin");
    // The unnamed stream closes at the end of this statement, so the data is on disk before the
    // tool reads it.
    std::ofstream(path, std::ios::binary) << data;
    auto out = platform::run_process({"sha256sum", path});
    ASSERT_TRUE(out.has_value());
    ASSERT_TRUE(out->status.success());
    // The tool prints the 64 hex digits first and the file name after them.
    EXPECT_EQ(out->stdout_text.substr(0, 64), sha256_hex(data));
}

}  // namespace
}  // namespace halvoren::retrieval
