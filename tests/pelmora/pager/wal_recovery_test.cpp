// The log as the next open finds it: a damaged frame with later commits after it refuses the
// open and leaves every file as it was, while a torn tail is cut; a clean close leaves an
// empty log, so an idle open writes nothing; a log that must be reopened says why.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

#include "pelmora/pager/fault_storage.h"
#include "pelmora/pager/pager.h"
#include "pelmora/pager/power_loss_storage.h"
#include "tests/support/temp_dir.h"

namespace pelmora {
namespace {

namespace fs = std::filesystem;
using halvoren::testing::TempDir;

PageImage page_filled(uint8_t v) { return PageImage(4096, std::byte{v}); }

std::string bytes_of(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

void put_bytes(const std::string& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

std::unique_ptr<Pager> open_pager(const std::string& path, PagerOptions o = {}) {
    auto p = Pager::open(path, std::move(o));
    EXPECT_TRUE(p) << p.error().message();
    return p ? std::move(*p) : nullptr;
}

// One transaction: `fresh` new pages filled with their number, then `rewrite` (if not 0)
// filled with `value`.
void run_transaction(Pager& p, uint32_t fresh, uint32_t rewrite = 0, uint8_t value = 0) {
    ASSERT_TRUE(p.begin_transaction());
    for (uint32_t i = 0; i < fresh; ++i) {
        auto page = p.allocate_page();
        ASSERT_TRUE(page);
        ASSERT_TRUE(p.write_page(*page, page_filled(static_cast<uint8_t>(*page))));
    }
    if (rewrite != 0) {
        ASSERT_TRUE(p.write_page(rewrite, page_filled(value)));
    }
    ASSERT_TRUE(p.commit());
}

class LogAtRest : public ::testing::Test {
protected:
    TempDir dir;
    std::string db = dir.file("main.pelmo");
    std::string wal = dir.file("main.pelmo-wal");
    std::string lock = dir.file("main.pelmo-lock");
};

// Frames of the log (page, then c for the commit frame), never checkpointed:
//   0:1 1:2 2:3c | 3:1 4:4 5:5c | 6:1 7:2c | 8:1 9:6c
// The copy taken while the pager is open is the log a crash leaves.
TEST_F(LogAtRest, AFlippedByteBeforeLaterCommitsIsDamageAndChangesNoFile) {
    std::string base_db, base_wal;
    {
        auto p = open_pager(db);
        run_transaction(*p, 2);
        run_transaction(*p, 2);
        run_transaction(*p, 0, 2, 0x22);
        run_transaction(*p, 1);
        ASSERT_EQ(p->wal().frame_count(), 10u);
        base_db = bytes_of(db);
        base_wal = bytes_of(wal);
    }
    constexpr uint64_t kFrameBytes = kWalFrameHeaderSize + 4096;
    ASSERT_EQ(base_wal.size(), kWalHeaderSize + 10 * kFrameBytes);
    // Header words (page, page count, commit sequence, checksum) and the image's first and
    // last byte.
    const size_t spots[] = {0, 5, 9, 23, 24, kFrameBytes - 1};
    for (uint64_t frame = 0; frame < 10; ++frame) {
        for (size_t spot : spots) {
            SCOPED_TRACE("frame " + std::to_string(frame) + " byte " + std::to_string(spot));
            std::string damaged = base_wal;
            damaged[kWalHeaderSize + frame * kFrameBytes + spot] ^= 0x10;
            for (bool read_only : {false, true}) {
                put_bytes(db, base_db);
                put_bytes(wal, damaged);
                PagerOptions o;
                o.read_only = read_only;
                auto p = Pager::open(db, o);
                if (frame >= 8) {
                    // The newest transaction: what a crash during its commit leaves looks
                    // the same, so it is the torn tail and is cut.
                    ASSERT_TRUE(p) << p.error().message();
                    EXPECT_EQ((*p)->page_count(), 5u);
                    EXPECT_EQ((*p)->get_page(2).value(), page_filled(0x22));
                    EXPECT_EQ((*p)->get_page(5).value(), page_filled(5));
                    continue;
                }
                ASSERT_FALSE(p);
                EXPECT_EQ(p.error().kind(), DbError::Kind::Corrupted);
                EXPECT_NE(p.error().text().find("'" + wal + "'"), std::string::npos) << p.error().text();
                EXPECT_NE(p.error().text().find("frame " + std::to_string(frame + 1) + " "), std::string::npos)
                    << p.error().text();
                EXPECT_TRUE(bytes_of(db) == base_db);
                EXPECT_TRUE(bytes_of(wal) == damaged);
                EXPECT_FALSE(fs::exists(lock));
            }
        }
    }
}

// Frames of one transaction cut by a crash in any state are a torn tail, whatever is valid
// among them: the disk writes an unflushed batch in any order.
TEST_F(LogAtRest, ATransactionCutByACrashIsATornTailWhateverSurvivedOfIt) {
    std::string base_db, base_wal;
    {
        auto p = open_pager(db);
        run_transaction(*p, 2);  // frames 0-2
        run_transaction(*p, 3);  // frames 3-6, the one a crash cuts
        base_db = bytes_of(db);
        base_wal = bytes_of(wal);
    }
    constexpr uint64_t kFrameBytes = kWalFrameHeaderSize + 4096;
    for (uint64_t frame = 3; frame < 7; ++frame) {
        SCOPED_TRACE("frame " + std::to_string(frame) + " never written");
        std::string torn = base_wal;
        torn.replace(kWalHeaderSize + frame * kFrameBytes, kFrameBytes, kFrameBytes, '\0');
        put_bytes(db, base_db);
        put_bytes(wal, torn);
        auto p = open_pager(db);
        ASSERT_TRUE(p);
        EXPECT_EQ(p->page_count(), 3u);
        EXPECT_EQ(p->get_page(3).value(), page_filled(3));
    }
}

// A clean close leaves the committed pages in the database file and a log of its header
// alone; opening and closing that store again writes, syncs and truncates nothing.
TEST_F(LogAtRest, CleanCloseEmptiesTheLogAndAnIdleOpenWritesNothing) {
    {
        auto p = open_pager(db);
        for (int i = 0; i < 5; ++i) run_transaction(*p, 3);
        run_transaction(*p, 0, 4, 0x44);
        ASSERT_GT(p->wal().frame_count(), 0u);
    }
    EXPECT_EQ(fs::file_size(wal), kWalHeaderSize);
    EXPECT_EQ(fs::file_size(db), 16u * 4096);
    for (bool read_only : {false, true}) {
        auto counting = std::make_shared<FaultInjectingStorage>(posix_storage());
        PagerOptions o;
        o.storage = counting;
        o.read_only = read_only;
        {
            auto p = open_pager(db, o);
            EXPECT_EQ(counting->ops(), 0u) << "read_only " << read_only;
            EXPECT_EQ(p->get_page(4).value(), page_filled(0x44));
            EXPECT_EQ(p->get_page(16).value(), page_filled(16));
        }
        EXPECT_EQ(counting->ops(), 0u) << "read_only " << read_only;
    }
}

// A checkpoint during the session keeps a short log at its length; the close still leaves
// the file empty, so the next open has no stale tail to cut.
TEST_F(LogAtRest, ALogThatKeptItsLengthIsEmptiedAtClose) {
    {
        auto p = open_pager(db);
        run_transaction(*p, 3);
        ASSERT_TRUE(p->checkpoint());
        ASSERT_EQ(p->wal().frame_count(), 0u);
        ASSERT_GT(fs::file_size(wal), kWalHeaderSize);
    }
    EXPECT_EQ(fs::file_size(wal), kWalHeaderSize);
    auto counting = std::make_shared<FaultInjectingStorage>(posix_storage());
    PagerOptions o;
    o.storage = counting;
    {
        auto p = open_pager(db, o);
        EXPECT_EQ(p->get_page(4).value(), page_filled(4));
    }
    EXPECT_EQ(counting->ops(), 0u);
}

// A log left with frames (a crash) is taken into the file by the next open, which empties
// it: the open after that writes nothing.
TEST_F(LogAtRest, OpenAfterACrashEmptiesTheLogOnce) {
    std::string base_db, base_wal;
    {
        auto p = open_pager(db);
        run_transaction(*p, 4);
        run_transaction(*p, 0, 2, 0x77);
        base_db = bytes_of(db);
        base_wal = bytes_of(wal);
    }
    put_bytes(db, base_db);
    put_bytes(wal, base_wal);
    {
        auto p = open_pager(db);
        EXPECT_EQ(p->wal().frame_count(), 0u);
        EXPECT_EQ(fs::file_size(wal), kWalHeaderSize);
        EXPECT_EQ(p->get_page(2).value(), page_filled(0x77));
    }
    auto counting = std::make_shared<FaultInjectingStorage>(posix_storage());
    PagerOptions o;
    o.storage = counting;
    auto p = open_pager(db, o);
    EXPECT_EQ(counting->ops(), 0u);
    EXPECT_EQ(p->get_page(5).value(), page_filled(5));
}

// The checkpoint at close keeps every acknowledged commit through a power cut at any of its
// writes and syncs.
TEST_F(LogAtRest, PowerCutDuringTheCloseCheckpointKeepsEveryCommit) {
    for (uint64_t cut = 0; cut < 12; ++cut) {
        SCOPED_TRACE("cut after " + std::to_string(cut));
        auto storage = std::make_shared<PowerLossStorage>();
        PagerOptions o;
        o.storage = storage;
        {
            auto p = open_pager(db, o);
            run_transaction(*p, 3);
            run_transaction(*p, 0, 2, 0x55);
            storage->cut_after(cut);
        }
        std::mt19937_64 rng(cut);
        storage->power_cut(PowerCut::TearUnsynced, rng);
        auto p = open_pager(db, o);
        ASSERT_TRUE(p);
        EXPECT_EQ(p->page_count(), 4u);
        EXPECT_EQ(p->get_page(2).value(), page_filled(0x55));
        EXPECT_EQ(p->get_page(4).value(), page_filled(4));
    }
}

// After a checkpoint that kept the log's length, a rolled-back transaction's spilled frames
// and a commit the power cut never resurface, and every acknowledged commit survives a cut
// at any write, truncate or sync of the session.
TEST_F(LogAtRest, PowerCutAfterAKeptLengthCheckpointKeepsCommitsAndNoRolledBackFrames) {
    for (uint64_t cut = 0; cut < 64; ++cut) {
        SCOPED_TRACE("cut after " + std::to_string(cut));
        auto storage = std::make_shared<PowerLossStorage>();
        PagerOptions o;
        o.storage = storage;
        o.cache_capacity = 16;
        bool b_acked = false, d_acked = false, e_acked = false;
        {
            auto p = open_pager(db, o);
            p->set_checkpoint_threshold(UINT64_MAX);
            run_transaction(*p, 120);
            storage->cut_after(cut);
            if (p->checkpoint()) ASSERT_TRUE(p->wal().kept_length());
            auto commit_one = [&](uint32_t page, uint8_t v) {
                if (!p->begin_transaction()) return false;
                if (p->write_page(page, page_filled(v)) && p->commit()) return true;
                (void)p->rollback();
                return false;
            };
            b_acked = commit_one(2, 0x11);
            if (p->begin_transaction()) {
                for (uint32_t n = 3; n <= 121; ++n)
                    if (!p->write_page(n, page_filled(0x99))) break;
                (void)p->rollback();
            }
            d_acked = b_acked && commit_one(5, 0x22);
            e_acked = d_acked && commit_one(6, 0x33);
        }
        std::mt19937_64 rng(cut);
        storage->power_cut(PowerCut::TearUnsynced, rng);
        storage->cut_after(UINT64_MAX);
        auto p = open_pager(db, o);
        ASSERT_TRUE(p);
        EXPECT_EQ(p->page_count(), 121u);
        if (b_acked) EXPECT_EQ(p->get_page(2).value(), page_filled(0x11));
        if (d_acked) EXPECT_EQ(p->get_page(5).value(), page_filled(0x22));
        if (e_acked) EXPECT_EQ(p->get_page(6).value(), page_filled(0x33));
        for (uint32_t n = 3; n <= 121; ++n) ASSERT_NE(p->get_page(n).value(), page_filled(0x99)) << n;
    }
}

// A log poisoned by a lasting failure says which failure it was and on which file. Each
// kind of fault is tried at every counted operation of a commit that checkpoints (the
// frames' write and sync, the database write and sync, the log's reset) until one leaves
// the log poisoned.
TEST_F(LogAtRest, ReopenErrorNamesTheFirstFailureAndTheFile) {
    struct Case {
        FaultKind kind;
        const char* call;
        const char* named;
    };
    const Case cases[] = {
        {FaultKind::FailedSync, "fdatasync", "EIO"},
        {FaultKind::FailedTruncate, "ftruncate", "EIO"},
        {FaultKind::NoSpace, "write", "ENOSPC"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.named);
        bool poisoned = false;
        for (uint64_t ops_before = 0; ops_before < 16 && !poisoned; ++ops_before) {
            TempDir here;
            auto faulty = std::make_shared<FaultInjectingStorage>(posix_storage());
            PagerOptions o;
            o.storage = faulty;
            auto p = open_pager(here.file("f.pelmo"), o);
            // A short log keeps its length at a checkpoint; only one past kWalKeptBytes is
            // truncated, so the truncate case first fills the log beyond it.
            p->set_checkpoint_threshold(UINT64_MAX);
            const uint32_t pages = c.kind == FaultKind::FailedTruncate ? kWalKeptBytes / 4096 + 16 : 2;
            run_transaction(*p, pages);
            p->set_checkpoint_threshold(1);
            faulty->arm({c.kind, ops_before, true});
            ASSERT_TRUE(p->begin_transaction());
            ASSERT_TRUE(p->write_page(2, page_filled(9)));
            if (!p->commit()) (void)p->rollback();
            poisoned = p->requires_reopen();
            if (poisoned) {
                const std::string text = p->get_page(2).error().text();
                EXPECT_EQ(text, "Storage requires reopen after an incomplete I/O recovery (first failure: " +
                                    std::string(c.call) + " of '" + here.file("f.pelmo-wal") + "': " + c.named + ", " +
                                    std::strerror(c.kind == FaultKind::NoSpace ? ENOSPC : EIO) + ")");
                EXPECT_EQ(p->begin_transaction().error().text(), text);
            }
            faulty->disarm();
        }
        EXPECT_TRUE(poisoned);
    }
}

}  // namespace
}  // namespace pelmora
