#include "pelmora/pager/wal.h"

#include <gtest/gtest.h>

#include <cstring>

#include <fstream>
#include <functional>

#include "pelmora/pager/db_header.h"
#include "pelmora/pager/fault_storage.h"
#include "tests/support/temp_dir.h"

namespace pelmora {
namespace {

constexpr uint32_t kPs = 512;
constexpr uint64_t kFrame = kPs + kWalFrameHeaderSize;

std::vector<std::byte> page_of(int v) { return std::vector<std::byte>(kPs, std::byte(v)); }

std::vector<std::byte> read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::vector<char> c((std::istreambuf_iterator<char>(in)), {});
    std::vector<std::byte> out(c.size());
    std::memcpy(out.data(), c.data(), c.size());
    return out;
}

void write_file(const std::string& path, const std::vector<std::byte>& b) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
}

std::unique_ptr<Wal> open_wal(const std::string& path) {
    auto w = Wal::open(posix_storage(), path, kPs);
    EXPECT_TRUE(w) << w.error().message();
    return std::move(*w);
}

// Frames: [p2, p3 commit] [p4, p5 commit]
void write_two_commits(const std::string& path) {
    auto w = open_wal(path);
    ASSERT_TRUE(w->append_frame(2, page_of(2), false, 0));
    ASSERT_TRUE(w->append_frame(3, page_of(3), true, 5));
    ASSERT_TRUE(w->append_frame(4, page_of(4), false, 0));
    ASSERT_TRUE(w->append_frame(5, page_of(5), true, 5));
}

TEST(Wal, CutRules) {
    struct Case {
        const char* name;
        std::function<void(std::vector<std::byte>&)> damage;
        uint64_t frames_kept;
    };
    auto frame_at = [](int i) { return kWalHeaderSize + i * kFrame; };
    const Case cases[] = {
        {"intact", [](auto&) {}, 4},
        {"torn last frame", [](auto& b) { b.resize(b.size() - 100); }, 2},
        {"bad checksum in frame 2", [&](auto& b) { b[frame_at(2) + 24 + 7] ^= std::byte{1}; }, 2},
        {"page 0 in frame 1", [&](auto& b) { store_u32(&b[frame_at(1)], 0); }, 0},
        {"foreign salt in frame 3", [&](auto& b) { store_u32(&b[frame_at(3) + 12], 1); }, 2},
        {"no commit at all", [&](auto& b) { b.resize(frame_at(1)); }, 0},
        {"valid frame after a bad one is lost", [&](auto& b) { b[frame_at(0) + 30] ^= std::byte{1}; }, 0},
    };
    for (const auto& c : cases) {
        halvoren::testing::TempDir dir;
        std::string path = dir.file("db.pelmo-wal");
        write_two_commits(path);
        auto bytes = read_file(path);
        c.damage(bytes);
        write_file(path, bytes);
        auto w = open_wal(path);
        EXPECT_EQ(w->frame_count(), c.frames_kept) << c.name;
        EXPECT_EQ(read_file(path).size(), kWalHeaderSize + c.frames_kept * kFrame) << c.name;
    }
}

TEST(Wal, HeaderChecks) {
    halvoren::testing::TempDir dir;
    std::string path = dir.file("db.pelmo-wal");
    write_two_commits(path);
    auto good = read_file(path);

    EXPECT_EQ(decode_wal_header(std::span(good.data(), 31)).error().text(), "WAL header slice too short (<32 bytes)");
    auto bad_magic = good;
    bad_magic[0] = std::byte{'Q'};
    EXPECT_EQ(decode_wal_header(bad_magic).error().kind(), DbError::Kind::InvalidMagic);
    auto bad_version = good;
    store_u32(&bad_version[8], 2);
    EXPECT_EQ(decode_wal_header(bad_version).error().text(), "Unsupported WAL version or page size");
    auto bad_crc = good;
    bad_crc[16] ^= std::byte{1};
    auto e = decode_wal_header(bad_crc).error();
    EXPECT_EQ(e.kind(), DbError::Kind::ChecksumMismatch);
    EXPECT_EQ(e.number(0), 0u);

    auto other = Wal::open(posix_storage(), path, 1024);
    EXPECT_EQ(other.error().text(), "WAL page size does not match the database");

    // 0..31 bytes: a fresh log of generation 1.
    write_file(path, std::vector<std::byte>(17, std::byte{9}));
    auto w = open_wal(path);
    EXPECT_EQ(w->frame_count(), 0u);
    EXPECT_EQ(w->header().checkpoint_generation, 1u);
    EXPECT_EQ(read_file(path).size(), kWalHeaderSize);
}

TEST(Wal, AppendReadTruncate) {
    halvoren::testing::TempDir dir;
    auto w = open_wal(dir.file("x.pelmo-wal"));
    EXPECT_EQ(w->append_frame(2, page_of(1), false, 0).has_value(), true);
    ASSERT_TRUE(w->append_frame(2, page_of(7), false, 9));
    EXPECT_EQ(w->frames()[1].page_count, 0u);  // a non-commit frame carries no page count
    EXPECT_EQ(w->read_frame(2).value(), page_of(7));
    ASSERT_TRUE(w->truncate(1));
    EXPECT_EQ(w->read_frame(2).value(), page_of(1));
    EXPECT_EQ(w->append_frame(2, std::vector<std::byte>(10), true, 2).error().text(),
              "Page data size mismatch in WAL");
    ASSERT_TRUE(w->append_frame(3, page_of(3), true, 3));
    EXPECT_EQ(w->frames().back().commit_seq, 1u);
    EXPECT_EQ(w->frames().front().commit_seq, 0u);
    ASSERT_TRUE(w->truncate(100));  // more than held: keeps all
    EXPECT_EQ(w->frame_count(), 2u);
}

TEST(Wal, PoisonAndRecovery) {
    halvoren::testing::TempDir dir;
    auto faulty = std::make_shared<FaultInjectingStorage>(posix_storage());
    auto w = Wal::open(faulty, dir.file("x.pelmo-wal"), kPs);
    ASSERT_TRUE(w);
    faulty->arm({FaultKind::FailedSync, 0, false});
    auto e = (*w)->append_frame(2, page_of(2), true, 2);
    EXPECT_EQ(e.error().kind(), DbError::Kind::Io);
    EXPECT_TRUE((*w)->poisoned());
    EXPECT_EQ((*w)->frame_count(), 0u);
    EXPECT_EQ((*w)->append_frame(2, page_of(2), true, 2).error().text(),
              "WAL requires reopen or successful rollback after I/O failure");
    EXPECT_EQ((*w)->checkpoint(*faulty->open(dir.file("x.db"), StorageOpen::CreateReadWrite).value()).error().text(),
              "WAL requires reopen before checkpoint");
    ASSERT_TRUE((*w)->truncate(100));  // larger than the frame count, still clears the state
    EXPECT_FALSE((*w)->poisoned());
    EXPECT_EQ(read_file(dir.file("x.pelmo-wal")).size(), kWalHeaderSize);
    EXPECT_TRUE((*w)->append_frame(2, page_of(2), true, 2));
}

TEST(Wal, CheckpointAndReplay) {
    halvoren::testing::TempDir dir;
    std::string wal_path = dir.file("x.pelmo-wal");
    auto db = posix_storage()->open(dir.file("x.db"), StorageOpen::CreateReadWrite).value();
    {
        auto w = open_wal(wal_path);
        auto none = w->checkpoint(*db);
        EXPECT_EQ(*none, 0u);
        EXPECT_EQ(w->header().checkpoint_generation, 1u);
        ASSERT_TRUE(w->append_frame(3, page_of(1), true, 3));
        ASSERT_TRUE(w->append_frame(3, page_of(2), true, 3));
        ASSERT_TRUE(w->append_frame(3, page_of(3), false, 0));
        EXPECT_EQ(w->checkpoint(*db).error().text(), "Cannot checkpoint an uncommitted WAL tail");
        ASSERT_TRUE(w->append_frame(2, page_of(9), true, 3));
        EXPECT_EQ(*w->checkpoint(*db), 2u);
        EXPECT_EQ(w->header().checkpoint_generation, 2u);
        EXPECT_FALSE(w->read_frame(3).value());
        EXPECT_EQ(read_file(wal_path).size(), kWalHeaderSize);
        auto file = read_file(dir.file("x.db"));
        ASSERT_EQ(file.size(), 3 * kPs);
        EXPECT_EQ(file[2 * kPs], std::byte{3});
        EXPECT_EQ(file[1 * kPs], std::byte{9});
    }
    // Replay: two committed transactions and a partial third; a page beyond the file's end.
    {
        auto w = open_wal(wal_path);
        ASSERT_TRUE(w->append_frame(2, page_of(4), true, 6));
        ASSERT_TRUE(w->append_frame(6, page_of(6), true, 6));
        ASSERT_TRUE(w->append_frame(2, page_of(5), false, 0));
    }
    auto w = open_wal(wal_path);
    EXPECT_EQ(*w->replay(*db), 2u);
    EXPECT_EQ(w->frame_count(), 2u);
    auto file = read_file(dir.file("x.db"));
    ASSERT_EQ(file.size(), 6 * kPs);
    EXPECT_EQ(file[1 * kPs], std::byte{4});
    EXPECT_EQ(file[5 * kPs], std::byte{6});
}

// A checkpoint whose new header did not reach the file: the truncate that lifts the poisoned
// state writes it, so the frames that follow carry the salt words of the header on disk.
TEST(Wal, CheckpointHeaderFailureThenRecovery) {
    halvoren::testing::TempDir dir;
    const std::string path = dir.file("x.pelmo-wal");
    auto db = posix_storage()->open(dir.file("x.db"), StorageOpen::CreateReadWrite).value();
    for (FaultKind kind : {FaultKind::NoSpace, FaultKind::FailedSync}) {
        auto faulty = std::make_shared<FaultInjectingStorage>(posix_storage());
        auto w = Wal::open(faulty, path, kPs);
        ASSERT_TRUE(w);
        ASSERT_TRUE((*w)->append_frame(2, page_of(1), true, 2));
        faulty->arm({kind, 0, false});
        EXPECT_EQ((*w)->checkpoint(*db).error().kind(), DbError::Kind::Io);
        EXPECT_TRUE((*w)->poisoned());
        ASSERT_TRUE((*w)->truncate(0));
        ASSERT_TRUE((*w)->append_frame(2, page_of(7), true, 2));
        w->reset();
        auto again = open_wal(path);
        ASSERT_EQ(again->frame_count(), 1u);
        EXPECT_EQ(again->read_frame(2).value(), page_of(7));
        ASSERT_TRUE(again->checkpoint(*db));
    }
}

TEST(Wal, CommitSequenceExhausted) {
    halvoren::testing::TempDir dir;
    std::string path = dir.file("x.pelmo-wal");
    {
        // A frame carrying the largest sequence, written by hand.
        auto w = open_wal(path);
        ASSERT_TRUE(w->append_frame(2, page_of(2), true, 2));
    }
    auto bytes = read_file(path);
    store_u32(&bytes[kWalHeaderSize + 8], UINT32_MAX);
    store_u32(&bytes[kWalHeaderSize + 20],
              wal_frame_checksum(2, 2, UINT32_MAX, kWalSalt1, kWalSalt2, std::span(bytes).subspan(kWalHeaderSize + 24, kPs)));
    write_file(path, bytes);
    auto w = open_wal(path);
    ASSERT_EQ(w->last_commit_seq(), UINT32_MAX);
    EXPECT_EQ(w->append_frame(2, page_of(2), true, 2).error().text(), "WAL commit sequence exhausted");
    EXPECT_EQ(w->frame_count(), 1u);
    ASSERT_TRUE(w->append_frame(2, page_of(2), false, 0));
    EXPECT_EQ(w->frames().back().commit_seq, UINT32_MAX);
}

}  // namespace
}  // namespace pelmora
