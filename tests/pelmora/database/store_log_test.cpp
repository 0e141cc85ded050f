// A memory store's log as the next open of the database finds it: damage before later
// commits refuses the open (read-write or read-only) and writes nothing, not even the memory
// index cache; a store closed cleanly opens without a single write.
#include <filesystem>
#include <fstream>
#include <iterator>

#include <gtest/gtest.h>

#include "pelmora/pager/fault_storage.h"
#include "tests/pelmora/support/database_fixture.h"

namespace pelmora {
namespace {

namespace fs = std::filesystem;
using halvoren::testing::TempDir;

std::string file_bytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

void set_file_bytes(const std::string& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

MemoryDocument memory_doc(std::string content) {
    MemoryDocument d;
    d.content = std::move(content);
    d.importance = 0.5f;
    return d;
}

size_t memories_in(Database& store) {
    size_t n = 0;
    store.with_locked_memory([&](EngineState&, Pager&, MemoryIndex& index) { n = index.entries.size(); });
    return n;
}

TEST(StoreLog, DamageBeforeLaterMemoriesRefusesTheOpenAndWritesNothing) {
    TempDir dir;
    const std::string db = dir.file("m.pelmo"), wal = dir.file("m.pelmo-wal");
    std::string base_db, base_wal;
    {
        Database store = test::open_db(db);
        for (const char* text : {"first memory", "second memory", "third memory", "fourth memory"})
            ASSERT_TRUE(store.memory_insert({memory_doc(text)}, false, 1000));
        // The files as a crash leaves them: a clean close would empty the log.
        base_db = file_bytes(db);
        base_wal = file_bytes(wal);
    }
    constexpr size_t kFrameBytes = kWalFrameHeaderSize + 4096;
    ASSERT_GE(base_wal.size(), kWalHeaderSize + 8 * kFrameBytes);
    std::string damaged = base_wal;
    damaged[kWalHeaderSize + 3 * kFrameBytes + 24 + 1000] ^= 0x01;  // frame 4's image
    for (bool read_only : {false, true}) {
        SCOPED_TRACE(read_only ? "read-only" : "read-write");
        set_file_bytes(db, base_db);
        set_file_bytes(wal, damaged);
        PagerOptions o;
        o.read_only = read_only;
        auto opened = Database::open(db, o);
        ASSERT_FALSE(opened);
        EXPECT_EQ(opened.error().kind(), DbError::Kind::Corrupted);
        EXPECT_NE(opened.error().text().find("frame 4 "), std::string::npos) << opened.error().text();
        EXPECT_TRUE(file_bytes(db) == base_db);
        EXPECT_TRUE(file_bytes(wal) == damaged);
    }
    // Intact, the same files give back all four.
    set_file_bytes(db, base_db);
    set_file_bytes(wal, base_wal);
    Database store = test::open_db(db);
    EXPECT_EQ(memories_in(store), 4u);
}

TEST(StoreLog, IdleOpenOfACleanlyClosedStoreWritesNothing) {
    TempDir dir;
    const std::string db = dir.file("m.pelmo");
    {
        Database store = test::open_db(db);
        for (int i = 0; i < 40; ++i)
            ASSERT_TRUE(store.memory_insert({memory_doc("memory number " + std::to_string(i))}, false, 1000));
    }
    EXPECT_EQ(fs::file_size(dir.file("m.pelmo-wal")), kWalHeaderSize);
    for (int round = 0; round < 2; ++round) {
        auto counting = std::make_shared<FaultInjectingStorage>(posix_storage());
        PagerOptions o;
        o.storage = counting;
        {
            Database store = test::open_db(db, o);
            EXPECT_EQ(counting->ops(), 0u) << "round " << round;
            EXPECT_EQ(memories_in(store), 40u);
        }
        EXPECT_EQ(counting->ops(), 0u) << "round " << round << ", at close";
    }
}

}  // namespace
}  // namespace pelmora
