// Documents as chunk rows: sections, the cutting rule, the rows' columns.
#include "pelmora/lakehouse/document_chunks.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "tests/pelmora/lakehouse/lake_test_support.h"

namespace pelmora::test {
namespace {

// Shows each chunk as index, source, heading and content. An I/O error is cut down to "Io", so
// those cases check the kind of the failure and not its wording.
std::string chunks_of(std::string_view name, std::string_view content) {
    TempDir d;
    write_file(d.file(std::string(name)), content);
    auto c = read_document_chunks(d.file(std::string(name)), kLakeChunkSize, kLakeChunkOverlap);
    if (!c) return c.error().kind() == DbError::Kind::Io ? "Io" : c.error().message();
    std::string s;
    for (const auto& ch : *c) s += fmt::format("[{}|{}|{}|{}]", ch.chunk_index, ch.source, ch.heading, ch.content);
    return s;
}

// Without a heading of its own, a chunk carries the file name. In a.MD the heading One is followed
// at once by Two, so it has no body and yields no chunk; the bare ### ends section Two and returns
// the heading to the file name. Chunk indexes run on across sections.
TEST(DocumentChunks, SectionsFollowTheFileName) {
    EXPECT_EQ(chunks_of("a.txt", "  one\r\n# not a heading\r\n"), "[0|a.txt|a.txt|one\n# not a heading]");
    EXPECT_EQ(chunks_of("a.MD", "lead\r\n# One\r\n## Two\r\nbody\r\n  ###  \r\ntail"),
              "[0|a.MD|a.MD|lead][1|a.MD|Two|body][2|a.MD|a.MD|tail]");
    EXPECT_EQ(chunks_of(".md", "# H\nx"), "[0|.md|.md|# H\nx]");  // a leading dot is no extension
    EXPECT_EQ(chunks_of("e.txt", " \n\t\n"), "");
    EXPECT_EQ(chunks_of("bad.txt", "ok \xff"), "Io");
}

TEST(DocumentChunks, CuttingPrefersBreaksAndOverlaps) {
    const std::string letters(3000, 'a');
    // With no blank to cut at, the window moves by size less overlap, 1200 - 150 = 1050
    // characters. The third chunk holds what is left, 3000 - 2100 = 900.
    auto hard = chunk_text(letters, 1200, 150);
    ASSERT_EQ(hard.size(), 3u);
    EXPECT_EQ(hard[0].size(), 1200u);
    EXPECT_EQ(hard[1].size(), 1200u);  // starts at 1050
    EXPECT_EQ(hard[2].size(), 900u);   // starts at 2100
    EXPECT_EQ(chunk_text(std::string(100, 'b'), 10, 150).size(), 3u);  // windows of 64: 0, 32, 64

    std::string words;
    for (int i = 0; words.size() < 5000; ++i) words += "w" + std::to_string(i) + (i % 9 == 8 ? ". " : " ");
    auto cut = chunk_text(words, 1200, 150);
    ASSERT_GT(cut.size(), 4u);
    for (size_t i = 0; i + 1 < cut.size(); ++i) {
        EXPECT_LE(cut[i].size(), 1200u);
        // Each cut falls after a blank or full stop, and the next chunk repeats its tail.
        const std::string tail = cut[i].substr(cut[i].size() - 40);
        EXPECT_NE(cut[i + 1].find(tail), std::string::npos) << i;
    }
    // Characters, not bytes, are counted.
    std::string accents;
    for (int i = 0; i < 1300; ++i) accents += "\xc3\xa9";
    auto acc = chunk_text(accents, 1200, 150);
    // The 1300 characters take 2600 bytes. Counted as bytes they would need three windows; as
    // characters two are enough, and the first holds 1200 characters in 2400 bytes.
    ASSERT_EQ(acc.size(), 2u);
    EXPECT_EQ(acc[0].size(), 2400u);
}

TEST(DocumentChunks, RowsCarrySevenColumns) {
    std::vector<DocumentChunk> chunks(2);
    chunks[0] = {"f.md", "H", "h\xc3\xa9llo", 1, 0};
    chunks[1] = {"f.md", "I", "x", 1, 1};
    const LakeTable t = document_chunk_rows(chunks);
    EXPECT_EQ(column_list(t), "chunk_id,source,page,chunk_index,heading,content,char_count");
    ASSERT_EQ(t.rows.size(), 2u);
    // The ids count from 1 and the chunk indexes from 0. The content is six bytes long, but
    // char_count is 5.
    EXPECT_EQ(row_debug(t.rows[0]),
              "Integer(1)|Text(\"f.md\")|Integer(1)|Integer(0)|Text(\"H\")|Text(\"h\xc3\xa9llo\")|Integer(5)");
    EXPECT_EQ(row_debug(t.rows[1]).substr(0, 10), "Integer(2)");
}

}  // namespace
}  // namespace pelmora::test
