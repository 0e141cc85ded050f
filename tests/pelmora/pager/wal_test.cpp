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

// A bad frame with nothing after it but frames of its own transaction is a torn tail, cut
// with them; one with a later commit's frames after it is damage: the open fails and the
// file stays as it was.
TEST(Wal, CutRules) {
    constexpr int kDamaged = -1;
    struct Case {
        const char* name;
        std::function<void(std::vector<std::byte>&)> damage;
        int frames_kept;
    };
    auto frame_at = [](int i) { return kWalHeaderSize + i * kFrame; };
    const Case cases[] = {
        {"intact", [](auto&) {}, 4},
        {"torn last frame", [](auto& b) { b.resize(b.size() - 100); }, 2},
        {"bad checksum in frame 2", [&](auto& b) { b[frame_at(2) + 24 + 7] ^= std::byte{1}; }, 2},
        {"page 0 in frame 1", [&](auto& b) { store_u32(&b[frame_at(1)], 0); }, kDamaged},
        {"foreign salt in frame 3", [&](auto& b) { store_u32(&b[frame_at(3) + 12], 1); }, 2},
        {"no commit at all", [&](auto& b) { b.resize(frame_at(1)); }, 0},
        {"bad frame 0 before a later commit", [&](auto& b) { b[frame_at(0) + 30] ^= std::byte{1}; }, kDamaged},
        {"bad frame 0, its commit frame left", [&](auto& b) {
             b[frame_at(0) + 30] ^= std::byte{1};
             b.resize(frame_at(2));
         }, 0},
    };
    for (const auto& c : cases) {
        halvoren::testing::TempDir dir;
        std::string path = dir.file("db.pelmo-wal");
        write_two_commits(path);
        auto bytes = read_file(path);
        c.damage(bytes);
        write_file(path, bytes);
        auto w = Wal::open(posix_storage(), path, kPs);
        if (c.frames_kept == kDamaged) {
            ASSERT_FALSE(w) << c.name;
            EXPECT_EQ(w.error().kind(), DbError::Kind::Corrupted) << c.name;
            EXPECT_TRUE(read_file(path) == bytes) << c.name;
            continue;
        }
        ASSERT_TRUE(w) << c.name << ": " << w.error().message();
        EXPECT_EQ((*w)->frame_count(), uint64_t(c.frames_kept)) << c.name;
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
        // The log keeps its length; its frames are stale under the new generation's salt.
        EXPECT_EQ(read_file(wal_path).size(), kWalHeaderSize + 4 * (kWalFrameHeaderSize + kPs));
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

// After a checkpoint the log keeps its length and the next generation's frames go over the
// old ones: at the next open only the new frames count, the stale ones after them are cut,
// and replay brings back no page the checkpoint already wrote. A log past the kept length is
// emptied.
TEST(Wal, CheckpointKeepsTheLogAndItsStaleFramesNeverCount) {
    halvoren::testing::TempDir dir;
    std::string wal_path = dir.file("x.pelmo-wal");
    auto db = posix_storage()->open(dir.file("x.db"), StorageOpen::CreateReadWrite).value();
    {
        auto w = open_wal(wal_path);
        for (uint8_t v = 1; v <= 5; ++v) ASSERT_TRUE(w->append_frame(2 + v % 2, page_of(v), true, 3));
        EXPECT_EQ(*w->checkpoint(*db), 2u);
        ASSERT_TRUE(w->append_frame(2, page_of(7), true, 3));
        EXPECT_EQ(read_file(wal_path).size(), kWalHeaderSize + 5 * (kWalFrameHeaderSize + kPs));
    }
    {
        auto w = open_wal(wal_path);
        EXPECT_EQ(w->frame_count(), 1u);
        EXPECT_EQ(read_file(wal_path).size(), kWalHeaderSize + kWalFrameHeaderSize + kPs);
        EXPECT_EQ(*w->replay(*db), 1u);
        auto file = read_file(dir.file("x.db"));
        EXPECT_EQ(file[1 * kPs], std::byte{7});
        EXPECT_EQ(file[2 * kPs], std::byte{5});
        // Past the kept length a checkpoint empties the log.
        const uint64_t frames = kWalKeptBytes / (kWalFrameHeaderSize + kPs) + 1;
        for (uint64_t i = 0; i < frames; ++i) ASSERT_TRUE(w->append_frame(2, page_of(8), true, 3));
        EXPECT_EQ(*w->checkpoint(*db), 1u);
        EXPECT_EQ(read_file(wal_path).size(), kWalHeaderSize);
    }
}

// The page index keeps small page numbers in a table and large ones (from 2^20 on) in a map:
// each page's newest frame is found on both sides of that line, after a cut of the log, after
// a reopen, and a checkpoint writes every page once, its newest image where it belongs.
TEST(Wal, PageIndexOnBothSidesOfTheTable) {
    halvoren::testing::TempDir dir;
    const std::string wal_path = dir.file("x.pelmo-wal");
    constexpr uint32_t kLow = 2, kEdge = (1u << 20) - 1, kHigh = 1u << 20, kHigher = (1u << 20) + 7;
    auto newest = [](Wal& w, uint32_t page) -> int {
        auto img = w.read_frame(page);
        EXPECT_TRUE(img) << img.error().message();
        return img && *img ? static_cast<int>((**img)[0]) : -1;
    };
    {
        auto w = open_wal(wal_path);
        ASSERT_TRUE(w->append_frame(kHigh, page_of(1), false, 0));
        ASSERT_TRUE(w->append_frame(kLow, page_of(2), false, 0));
        ASSERT_TRUE(w->append_frame(kEdge, page_of(3), false, 0));
        ASSERT_TRUE(w->append_frame(kHigher, page_of(4), true, kHigher));
        ASSERT_TRUE(w->append_frame(kHigh, page_of(5), false, 0));
        ASSERT_TRUE(w->append_frame(kLow, page_of(6), false, 0));
        for (auto [page, v] : {std::pair{kLow, 6}, {kEdge, 3}, {kHigh, 5}, {kHigher, 4}}) EXPECT_EQ(newest(*w, page), v);
        EXPECT_EQ(w->frame_index(kHigh), 4u);
        EXPECT_EQ(w->frame_index(kEdge), 2u);
        EXPECT_FALSE(w->frame_index(3));
        EXPECT_FALSE(w->frame_index(kHigh + 1));
        ASSERT_TRUE(w->truncate(4));  // the uncommitted frames go: the older ones are newest again
        for (auto [page, v] : {std::pair{kLow, 2}, {kEdge, 3}, {kHigh, 1}, {kHigher, 4}}) EXPECT_EQ(newest(*w, page), v);
        ASSERT_TRUE(w->append_frame(kHigher, page_of(7), false, 0));
        ASSERT_TRUE(w->append_frame(kLow, page_of(8), true, kHigher));
    }
    auto w = open_wal(wal_path);
    for (auto [page, v] : {std::pair{kLow, 8}, {kEdge, 3}, {kHigh, 1}, {kHigher, 7}}) EXPECT_EQ(newest(*w, page), v);
    auto db = posix_storage()->open(dir.file("x.db"), StorageOpen::CreateReadWrite).value();
    EXPECT_EQ(*w->checkpoint(*db), 4u);
    EXPECT_FALSE(w->frame_index(kLow));
    EXPECT_FALSE(w->frame_index(kHigher));
    for (auto [page, v] : {std::pair{kLow, 8}, {kEdge, 3}, {kHigh, 1}, {kHigher, 7}}) {
        std::vector<std::byte> got(kPs);
        auto n = db->read_at(uint64_t(page - 1) * kPs, got);
        ASSERT_TRUE(n);
        ASSERT_EQ(*n, kPs);
        EXPECT_EQ(got, page_of(v)) << "page " << page;
    }
}

// Once a transaction has rewritten a spilled frame, its appended frames go out in smaller
// writes (more of them), and every frame still reads back whole after a reopen; its commit
// brings the larger writes back.
TEST(Wal, SmallerAppendsAfterARewrite) {
    halvoren::testing::TempDir dir;
    constexpr int kFrames = 200;  // more than the smaller writes hold, fewer than the larger
    auto append_run = [&](const std::string& path, bool rewrite) -> uint64_t {
        auto faulty = std::make_shared<FaultInjectingStorage>(posix_storage());
        auto w = Wal::open(faulty, path, kPs);
        EXPECT_TRUE(w);
        EXPECT_TRUE((*w)->append_frame(2, page_of(1), false, 0));
        if (rewrite) EXPECT_TRUE((*w)->overwrite_frame(0, page_of(2)));
        faulty->arm({FaultKind::None, 0, false});
        for (int i = 0; i < kFrames; ++i)
            EXPECT_TRUE((*w)->append_frame(static_cast<uint32_t>(3 + i), page_of(i), i + 1 == kFrames, kFrames + 2));
        const uint64_t ops = faulty->ops();
        // After the commit the next transaction appends in the larger writes again.
        faulty->arm({FaultKind::None, 0, false});
        for (int i = 0; i < kFrames; ++i)
            EXPECT_TRUE((*w)->append_frame(static_cast<uint32_t>(3 + i), page_of(i + 1), i + 1 == kFrames, kFrames + 2));
        EXPECT_EQ(faulty->ops(), 2u);  // one write and its sync
        return ops;
    };
    const uint64_t plain = append_run(dir.file("a.pelmo-wal"), false);
    const uint64_t rewritten = append_run(dir.file("b.pelmo-wal"), true);
    EXPECT_EQ(plain, 2u);
    EXPECT_GE(rewritten, 2u + 3u);
    for (const char* name : {"a.pelmo-wal", "b.pelmo-wal"}) {
        auto w = open_wal(dir.file(name));
        ASSERT_EQ(w->frame_count(), 2u * kFrames + 1) << name;
        EXPECT_EQ(w->read_frame(2).value(), std::string(name) == "a.pelmo-wal" ? page_of(1) : page_of(2));
        for (int i = 0; i < kFrames; ++i) EXPECT_EQ(w->read_frame(static_cast<uint32_t>(3 + i)).value(), page_of(i + 1));
    }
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
