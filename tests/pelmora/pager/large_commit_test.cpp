// Commits of more dirty pages than the cache holds: the pages the cache is over leave it
// at the commit and are read back from the log, then from the file after the checkpoint.
#include <gtest/gtest.h>

#include <filesystem>

#include "pelmora/pager/pager.h"
#include "tests/support/temp_dir.h"

namespace pelmora {
namespace {

using halvoren::testing::TempDir;

PageImage filled(uint8_t v) { return PageImage(4096, std::byte{v}); }

std::unique_ptr<Pager> open_small_cache(const std::string& path) {
    PagerOptions o;
    o.cache_capacity = 8;
    auto p = Pager::open(path, std::move(o));
    EXPECT_TRUE(p) << p.error().message();
    return p ? std::move(*p) : nullptr;
}

void expect_pages(Pager& p, uint32_t last, uint8_t bias) {
    for (uint32_t n = 2; n <= last; ++n) {
        auto page = p.get_page(n);
        ASSERT_TRUE(page) << page.error().message();
        EXPECT_TRUE(*page == filled(static_cast<uint8_t>(n + bias))) << "page " << n;
    }
}

TEST(LargeCommit, PagesPastTheCacheAreReadFromTheLogThenTheFile) {
    TempDir dir;
    const std::string db = dir.file("main.pelmo");
    auto p = open_small_cache(db);
    ASSERT_TRUE(p);
    ASSERT_TRUE(p->begin_transaction());
    for (int i = 0; i < 40; ++i) {
        auto n = p->allocate_page();
        ASSERT_TRUE(n);
        ASSERT_TRUE(p->write_page(*n, filled(static_cast<uint8_t>(*n))));
    }
    ASSERT_TRUE(p->commit());
    EXPECT_LE(p->cached_page_count(), 8u);
    EXPECT_EQ(p->wal().frame_count(), 41u);  // below the checkpoint threshold
    expect_pages(*p, 41, 0);

    // Rewrite all of them, some twice, so the log holds older frames of each page too;
    // then checkpoint on the commit.
    p->set_checkpoint_threshold(60);
    ASSERT_TRUE(p->begin_transaction());
    for (uint32_t n = 2; n <= 41; ++n) ASSERT_TRUE(p->write_page(n, filled(static_cast<uint8_t>(n + 1))));
    for (uint32_t n = 2; n <= 41; n += 3) ASSERT_TRUE(p->write_page(n, filled(static_cast<uint8_t>(n + 1))));
    ASSERT_TRUE(p->commit());
    EXPECT_EQ(p->wal().frame_count(), 0u);
    EXPECT_LE(p->cached_page_count(), 8u);
    expect_pages(*p, 41, 1);

    // Rolled back after the commit of another large transaction: nothing of it stays.
    ASSERT_TRUE(p->begin_transaction());
    for (uint32_t n = 2; n <= 41; ++n) ASSERT_TRUE(p->write_page(n, filled(static_cast<uint8_t>(n + 7))));
    ASSERT_TRUE(p->rollback());
    expect_pages(*p, 41, 1);

    p.reset();
    p = open_small_cache(db);
    ASSERT_TRUE(p);
    expect_pages(*p, 41, 1);
}

// A transaction past the unsaved-page bound spills to the log, yet nothing outside it sees
// a spilled page before the commit: a copy of the files taken meanwhile (what a crash would
// leave) opens at the last commit. Savepoints and rollback restore spilled pages too.
TEST(LargeCommit, SpilledPagesStayInvisibleUntilCommitAndRollBack) {
    namespace fs = std::filesystem;
    TempDir dir, copy;
    const std::string db = dir.file("main.pelmo");
    auto p = open_small_cache(db);
    ASSERT_TRUE(p);
    const size_t bound = p->dirty_limit();
    ASSERT_TRUE(p->begin_transaction());
    for (int i = 0; i < 60; ++i) {
        auto n = p->allocate_page();
        ASSERT_TRUE(n);
        ASSERT_TRUE(p->write_page(*n, filled(static_cast<uint8_t>(*n))));
    }
    ASSERT_TRUE(p->commit());
    const uint64_t committed = p->wal().frame_count();

    ASSERT_TRUE(p->begin_transaction());
    for (uint32_t n = 2; n <= 61; ++n) ASSERT_TRUE(p->write_page(n, filled(static_cast<uint8_t>(n + 1))));
    EXPECT_LE(p->unsaved_page_count(), bound);
    EXPECT_LE(p->cached_page_count(), bound + 1);
    EXPECT_GT(p->wal().frame_count(), committed);  // spilled
    expect_pages(*p, 61, 1);
    // Rewriting spilled pages reuses their frames.
    const uint64_t spilled = p->wal().frame_count();
    for (uint32_t n = 2; n <= 61; ++n) ASSERT_TRUE(p->write_page(n, filled(static_cast<uint8_t>(n + 1))));
    EXPECT_LE(p->wal().frame_count(), spilled + bound);

    fs::copy_file(db, copy.file("main.pelmo"));
    fs::copy_file(dir.file("main.pelmo-wal"), copy.file("main.pelmo-wal"));
    {
        auto seen = open_small_cache(copy.file("main.pelmo"));
        ASSERT_TRUE(seen);
        expect_pages(*seen, 61, 0);
    }

    // A savepoint over spilled pages, pages changed twice after it, then undone.
    ASSERT_TRUE(p->savepoint("s"));
    for (int pass = 0; pass < 2; ++pass)
        for (uint32_t n = 2; n <= 61; ++n) ASSERT_TRUE(p->write_page(n, filled(static_cast<uint8_t>(n + 2 + pass))));
    expect_pages(*p, 61, 3);
    ASSERT_TRUE(p->rollback_to_savepoint("s"));
    expect_pages(*p, 61, 1);
    ASSERT_TRUE(p->rollback());
    EXPECT_EQ(p->wal().frame_count(), committed);
    expect_pages(*p, 61, 0);

    // Committed across a released savepoint: every page holds its last image, also reopened.
    ASSERT_TRUE(p->begin_transaction());
    for (uint32_t n = 2; n <= 61; ++n) ASSERT_TRUE(p->write_page(n, filled(static_cast<uint8_t>(n + 4))));
    ASSERT_TRUE(p->savepoint("t"));
    for (uint32_t n = 2; n <= 61; ++n) ASSERT_TRUE(p->write_page(n, filled(static_cast<uint8_t>(n + 5))));
    ASSERT_TRUE(p->release_savepoint("t"));
    ASSERT_TRUE(p->commit());
    expect_pages(*p, 61, 5);
    p.reset();
    p = open_small_cache(db);
    ASSERT_TRUE(p);
    expect_pages(*p, 61, 5);
}

}  // namespace
}  // namespace pelmora
