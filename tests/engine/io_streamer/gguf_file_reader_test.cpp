/*
 * Exercises the reader that copies byte ranges out of one or more shard files. The files hold a
 * computed pattern instead of real GGUF content, so the expected byte at an offset can be
 * recalculated. The tests go from plain ranges to named ranges and whole read plans, and compare
 * the error texts for bad shard numbers, short buffers, ranges past the end, missing files and
 * files cut after opening.
 */
#include "engine/io_streamer/gguf_file_reader.h"

#include <gtest/gtest.h>

#include <vector>

#include "platform/file.h"
#include "tests/support/temp_dir.h"

namespace halvoren {
namespace {

// Returns a value, so it must use EXPECT: the ASSERT macros only compile in functions returning
// void. The file is closed on return, before a reader opens it.
std::string write_pattern(const testing::TempDir& dir, const std::string& name, size_t size) {
    std::vector<std::byte> data(size);
    for (size_t i = 0; i < size; ++i) data[i] = std::byte(static_cast<uint8_t>(i * 31 + 7));
    std::string path = dir.file(name);
    auto f = platform::File::open(path, platform::OpenMode::Truncate);
    EXPECT_TRUE(f);
    EXPECT_TRUE(f->write_all_at(0, data));
    return path;
}

// Must stay the same formula as in write_pattern. The value wraps at 256, for example pattern(10)
// = 317 mod 256 = 61.
std::byte pattern(size_t i) { return std::byte(static_cast<uint8_t>(i * 31 + 7)); }

TEST(GgufFileReader, ReadsInFourMiBCalls) {
    testing::TempDir dir;
    const size_t size = 10 << 20;
    auto reader = GgufFileReader::open_paths({write_pattern(dir, "a.gguf", size)}, ReadAccess::Sequential);
    ASSERT_TRUE(reader) << reader.error().message();
    EXPECT_EQ(reader->total_bytes(), size);
    std::vector<std::byte> out(size);
    auto calls = reader->read_exact_at(0, 0, out.data(), size);
    ASSERT_TRUE(calls);
    // 10 MiB is read as 4 + 4 + 2 MiB, hence three calls.
    EXPECT_EQ(*calls, 3u);
    // The stride of 4099 is 3 mod 256, so neighbouring samples expect different byte values.
    for (size_t i = 0; i < size; i += 4099) ASSERT_EQ(out[i], pattern(i));
    EXPECT_EQ(*reader->read_exact_at(0, 5, out.data(), 0), 0u);
}

TEST(GgufFileReader, RangeChecksAndErrorTexts) {
    testing::TempDir dir;
    auto reader = GgufFileReader::open_paths({write_pattern(dir, "a.gguf", 1000)}, ReadAccess::Random);
    ASSERT_TRUE(reader);
    std::vector<std::byte> out(1000);
    // 900 + 100 ends exactly at the file size and is allowed; one byte more is refused below. This
    // call knows no tensor name, so its error text says '<range>'.
    EXPECT_TRUE(reader->read_exact_at(0, 900, out.data(), 100));
    auto beyond = reader->read_exact_at(0, 900, out.data(), 101);
    ASSERT_FALSE(beyond);
    EXPECT_EQ(beyond.error().message(), "tensor '<range>' range [900..1001) exceeds file size 1000");
    EXPECT_EQ(reader->read_exact_at(1, 0, out.data(), 1).error().message(),
              "invalid streamer configuration: GGUF shard index out of bounds");

    // The capacity passed is what counts, not the real size of the vector: 99 is refused although
    // `out` holds 1000 bytes.
    auto small = reader->read_named_range("blk.0.attn_q.weight", 0, 0, 100, out.data(), 99);
    ASSERT_FALSE(small);
    EXPECT_EQ(small.error().message(), "staging buffer too small: required 100 B, capacity 99 B");
    EXPECT_EQ(reader->read_named_range("t", 3, 0, 1, out.data(), 1).error().message(),
              "invalid streamer configuration: tensor shard_index out of bounds");
    EXPECT_EQ(reader->read_named_range("blk.0.x", 0, 990, 20, out.data(), 100).error().message(),
              "tensor 'blk.0.x' range [990..1010) exceeds file size 1000");
    auto ok = reader->read_named_range("t", 0, 10, 20, out.data(), 20);
    ASSERT_TRUE(ok);
    EXPECT_EQ(ok->bytes, 20u);
    // 61 is expected here. It cannot be left over from the first read, which put pattern(900) = 3
    // in this place.
    EXPECT_EQ(out[0], pattern(10));
}

TEST(GgufFileReader, OpenFailures) {
    EXPECT_EQ(GgufFileReader::open_paths({}, ReadAccess::Sequential).error().message(),
              "invalid streamer configuration: GgufFileReader::open_shards requires at least one shard path");
    testing::TempDir dir;
    auto missing = GgufFileReader::open_paths({dir.file("absent.gguf")}, ReadAccess::Sequential);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().kind, StreamError::Kind::Io);
    // Only the start of the text is compared, which leaves room for details after the system's
    // message.
    EXPECT_TRUE(missing.error().message().starts_with("I/O error: No such file or directory")) << missing.error().message();
}

TEST(GgufFileReader, ShardTruncatedAfterOpeningGivesEofText) {
    testing::TempDir dir;
    std::string a = write_pattern(dir, "a.gguf", 100);
    std::string b = write_pattern(dir, "b.gguf", 5000);
    auto reader = GgufFileReader::open_paths({a, b}, ReadAccess::Sequential);
    ASSERT_TRUE(reader);
    // The reader keeps the size it saw on opening, 5000, so the request for [1000..5000) still
    // passes the range check and fails only while reading.
    ASSERT_TRUE(platform::File::open(b, platform::OpenMode::ReadWrite)->truncate(3000));
    std::vector<std::byte> out(5000);
    auto r = reader->read_exact_at(1, 1000, out.data(), 4000);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, StreamError::Kind::Io);
    EXPECT_TRUE(r.error().unexpected_eof);
    // The read delivers offsets 1000 to 2999 before the file ends. The error reports what
    // remained: 4000 - 2000 = 2000 bytes at offset 3000.
    EXPECT_EQ(r.error().message(), "I/O error: unexpected EOF reading 2000 bytes at offset 3000 (shard 1, " + b + ")");
}

TEST(GgufFileReader, ReadPlanPlacesReadsAtStagingOffsets) {
    testing::TempDir dir;
    auto reader = GgufFileReader::open_paths({write_pattern(dir, "a.gguf", 4096)}, ReadAccess::Sequential);
    ASSERT_TRUE(reader);
    std::vector<PlanTensor> ts{{0, TensorRole::AttnQ, 0, 100, 50}, {1, TensorRole::AttnK, 0, 1000, 30}};
    // With gap 0 the two tensors stay separate reads. The first fills staging bytes 0 to 49 and
    // the second starts at the next multiple of 64, so staging ends at 64 + 30 = 94.
    LayerReadPlan plan = plan_tensor_reads(0, ts, 0, ReadScope::All);
    AlignedBuffer buf = AlignedBuffer::zeroed(0, 64);
    auto stats = reader->read_plan(plan, buf);
    ASSERT_TRUE(stats);
    // Counts bytes read from the file, 50 + 30, without the padding between them in staging.
    EXPECT_EQ(stats->bytes, 80u);
    EXPECT_EQ(stats->read_calls, 2u);
    EXPECT_EQ(buf.len(), plan.staging_bytes);
    for (const TensorPlacement& p : plan.placements) {
        uint64_t file_off = p.tensor_index == 0 ? 100 : 1000;
        for (uint64_t i = 0; i < p.byte_size; ++i) ASSERT_EQ(buf.bytes()[p.staging_offset + i], pattern(file_off + i));
    }
}

}  // namespace
}  // namespace halvoren
