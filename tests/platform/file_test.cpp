/*
 * Exercises platform::File on real paths: positioned writes and reads, failed opens, and the kinds
 * of path a mode turns away. No state is shared, as each test builds its own temporary directory
 * and creates there what it needs. Failures come back as values with a code and a message, read
 * only after the result is seen to hold no file.
 */
#include "platform/file.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "tests/support/fifo_reader_guard.h"
#include "tests/support/temp_dir.h"

namespace {

// The span only borrows the string's memory; a temporary made from a literal lasts until the end
// of the full expression, which covers the write.
std::span<const std::byte> bytes(const std::string& s) {
    return {reinterpret_cast<const std::byte*>(s.data()), s.size()};
}

TEST(File, PositionedWriteReadAndShortRead) {
    halvoren::testing::TempDir dir;
    auto f = platform::File::open(dir.file("a.bin"), platform::OpenMode::CreateReadWrite);
    ASSERT_TRUE(f) << f.error().message();
    // Five bytes at offset 4 of a new file end at 4 + 5 = 9, the size expected next.
    ASSERT_TRUE(f->write_all_at(4, bytes("hello")));
    EXPECT_EQ(*f->size(), 9u);

    std::vector<std::byte> buf(16);
    auto n = f->read_at(4, buf);
    ASSERT_TRUE(n);
    EXPECT_EQ(*n, 5u);
    EXPECT_EQ(std::memcmp(buf.data(), "hello", 5), 0);

    // From offset 6 only 9 - 6 = 3 bytes are left, so a demand for exactly 8 is an error, not a
    // short count.
    auto exact = f->read_exact_at(6, std::span(buf).first(8));
    ASSERT_FALSE(exact);
    EXPECT_EQ(exact.error().code, EIO);
}

TEST(File, OpenErrorsCarryThePath) {
    halvoren::testing::TempDir dir;
    auto missing = platform::File::open(dir.file("missing"), platform::OpenMode::Read);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().code, ENOENT);
    EXPECT_NE(missing.error().message().find("missing"), std::string::npos);

    ASSERT_TRUE(platform::File::open(dir.file("x"), platform::OpenMode::CreateExclusive));
    auto again = platform::File::open(dir.file("x"), platform::OpenMode::CreateExclusive);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().code, EEXIST);
}

TEST(File, ReadRegularRefusesWhatIsNotAFileAtOnce) {
    halvoren::testing::TempDir dir;
    const std::string fifo = dir.file("fifo");
    ASSERT_TRUE(halvoren::testing::make_fifo(fifo));
    ASSERT_TRUE(platform::File::open(dir.file("plain"), platform::OpenMode::CreateExclusive));
    for (const std::string& path : {fifo, std::string("/dev/null"), dir.path()}) {
        std::optional<std::expected<platform::File, platform::OsError>> opened;
        EXPECT_TRUE(halvoren::testing::returns_without_a_writer(
            fifo, [&] { opened.emplace(platform::File::open(path, platform::OpenMode::ReadRegular)); }))
            << path;
        ASSERT_TRUE(opened && !opened->has_value()) << path;
        EXPECT_EQ(opened->error().code, platform::OsError::kNotRegularFile);
        EXPECT_EQ(opened->error().message(), path + " is not a regular file");
    }
    auto plain = platform::File::open(dir.file("plain"), platform::OpenMode::ReadRegular);
    ASSERT_TRUE(plain) << plain.error().message();
    // Opened without blocking, the descriptor then blocks as any other read does.
    EXPECT_TRUE(plain->read_at(0, std::span<std::byte>()).has_value());
}

TEST(File, ANulInThePathIsRefusedNotCut) {
    halvoren::testing::TempDir dir;
    ASSERT_TRUE(platform::File::open(dir.file("a"), platform::OpenMode::CreateExclusive));
    // Passed on as a C string, this path would end at the NUL and name the existing "a", which
    // Read would open and Truncate would empty.
    const std::string cut = dir.file("a") + std::string(1, '\0') + ".txt";
    for (platform::OpenMode mode : {platform::OpenMode::Read, platform::OpenMode::ReadRegular,
                                    platform::OpenMode::Truncate}) {
        auto opened = platform::File::open(cut, mode);
        ASSERT_FALSE(opened);
        EXPECT_EQ(opened.error().code, EINVAL);
    }
}

}  // namespace
