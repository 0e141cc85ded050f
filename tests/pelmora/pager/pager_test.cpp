/*
 * Drives Pager against real files in a temporary directory and checks what it returns, what its
 * log and cache hold, and what the files contain once it is closed. Most tests create a database
 * with open_ok, fill it with add_pages so that a page's number tells its bytes, act on it, and
 * compare whole page images. Destroying a Pager releases its lock file, so a test resets one
 * before it opens the same path again. Failures of the disk come from a FaultInjectingStorage
 * passed in through PagerOptions and armed just before the call that should fail.
 */
#include "pelmora/pager/pager.h"

#include <gtest/gtest.h>

#include <cstring>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <vector>

#include "pelmora/pager/fault_storage.h"
#include "platform/file_ops.h"
#include "tests/support/temp_dir.h"

namespace pelmora {
namespace {

namespace fs = std::filesystem;
using halvoren::testing::TempDir;

// The default size is a whole 4096-byte page; another size is passed to build an image the pager
// must refuse.
PageImage filled(uint8_t v, size_t n = 4096) { return PageImage(n, std::byte{v}); }
// As an encrypted database gives it back: the reserved last 40 bytes are zero.
PageImage sealed_filled(uint8_t v) {
    // Used as the expected value after a page was written with filled(v): bytes 0 to 4055 keep v,
    // and the 40 from 4056 on read back as zero.
    PageImage p = filled(v);
    std::fill(p.end() - kPageReserve, p.end(), std::byte{0});
    return p;
}

// The seed moves only the 32 key bytes while the salt stays the same, so test_key() and
// test_key(9) differ in the key alone.
EncryptionKey test_key(uint8_t seed = 1) {
    EncryptionKey k;
    for (size_t i = 0; i < 32; ++i) k.key[i] = std::byte(seed + i);
    for (size_t i = 0; i < 16; ++i) k.salt[i] = std::byte(0xa0 + i);
    return k;
}

// On failure this records the error's text and returns null. The streamed message is evaluated
// only when the expectation fails, so error() is not asked of a successful open.
std::unique_ptr<Pager> open_ok(const std::string& path, PagerOptions o = {}) {
    auto p = Pager::open(path, std::move(o));
    EXPECT_TRUE(p) << p.error().message();
    return p ? std::move(*p) : nullptr;
}

// Adds `n` pages in one transaction, page k filled with k.
void add_pages(Pager& p, uint32_t n) {
    // On a new database, which has page 1 already, n pages get the numbers 2 to n + 1, and the
    // commit adds n + 1 frames to the log because page 1 is written too. A failed ASSERT here
    // leaves only this helper, not the calling test.
    ASSERT_TRUE(p.begin_transaction());
    for (uint32_t i = 0; i < n; ++i) {
        auto page = p.allocate_page();
        ASSERT_TRUE(page);
        ASSERT_TRUE(p.write_page(*page, filled(static_cast<uint8_t>(*page))));
    }
    ASSERT_TRUE(p.commit());
}

// Gives each test its own directory and the three paths a database uses there. dir has to stay the
// first member: the paths are built from it, and members are initialized in the order they are
// declared.
class PagerFile : public ::testing::Test {
protected:
    TempDir dir;
    std::string db = dir.file("main.pelmo");
    std::string wal = dir.file("main.pelmo-wal");
    std::string lock = dir.file("main.pelmo-lock");
};

// Reads into several buffers give what one read of their total size gives, short at the end
// of the file, both from the file itself and through a wrapping storage's files.
TEST(StorageFileReads, BuffersFilledInTurn) {
    TempDir d;
    const std::string path = d.file("bytes.bin");
    std::vector<std::byte> content(10000);
    // The i / 251 term keeps the pattern from repeating after 256 bytes: byte 0 is 0, while byte
    // 256 is 1792 + 1, which is 1 modulo 256. A read shifted by 256 bytes therefore shows up.
    for (size_t i = 0; i < content.size(); ++i) content[i] = std::byte(static_cast<uint8_t>(i * 7 + i / 251));
    {
        std::ofstream out(path, std::ios::binary);
        out.write(reinterpret_cast<const char*>(content.data()), static_cast<std::streamsize>(content.size()));
    }
    struct Case {
        const char* name;
        uint64_t offset;
        std::vector<size_t> sizes;
        size_t expect;
    };
    // The expected count is the smaller of the bytes asked for and those left in the file. At
    // offset 100 three buffers ask for 12288 bytes but 10000 - 100 = 9900 remain, so the third
    // buffer gets 9900 - 8192 = 1708 of them.
    const std::vector<Case> cases = {
        {"within the file", 100, {4096, 4096}, 8192},
        {"past its end", 100, {4096, 4096, 4096}, 9900},
        {"an empty buffer between", 0, {3, 0, 5000}, 5003},
        {"from its end", 10000, {16, 16}, 0},
    };
    // No fault is armed, so the wrapping storage has to give the same results as the one it wraps.
    auto faulty = std::make_shared<FaultInjectingStorage>(posix_storage());
    for (const std::shared_ptr<Storage>& storage : {posix_storage(), std::shared_ptr<Storage>(faulty)}) {
        auto f = storage->open(path, StorageOpen::ReadOnly);
        ASSERT_TRUE(f);
        for (const Case& c : cases) {
            SCOPED_TRACE(c.name);
            std::vector<std::vector<std::byte>> buffers;
            std::vector<std::span<std::byte>> spans;
            // The 0xee filling marks bytes that the read did not touch.
            for (size_t n : c.sizes) buffers.emplace_back(n, std::byte{0xee});
            for (auto& b : buffers) spans.emplace_back(b);
            auto got = (*f)->read_into_at(c.offset, spans);
            ASSERT_TRUE(got);
            EXPECT_EQ(*got, c.expect);
            // Counts through the buffers as if they were one, so it can be compared with the total
            // that was read.
            size_t at = 0;
            for (const auto& b : buffers)
                for (size_t i = 0; i < b.size(); ++i, ++at) {
                    // Beyond the count returned the buffers must be unchanged, not cleared.
                    const std::byte want = at < c.expect ? content[c.offset + at] : std::byte{0xee};
                    ASSERT_EQ(b[i], want) << "byte " << at;
                }
        }
    }
}

// Only the last extension of the final path component is replaced. A dot in a directory name does
// not count, and neither does the leading dot of a hidden file, so in those cases the new
// extension is appended.
TEST(SideFiles, ExtensionReplaced) {
    EXPECT_EQ(side_file_path("/a/studio_memory.pelmo", "pelmo-lock"), "/a/studio_memory.pelmo-lock");
    EXPECT_EQ(side_file_path("/a.b/db", "pelmo-wal"), "/a.b/db.pelmo-wal");
    EXPECT_EQ(side_file_path("/a/.hidden", "pelmo-wal"), "/a/.hidden.pelmo-wal");
    EXPECT_EQ(side_file_path("x.tar.gz", "pelmo-wal"), "x.tar.pelmo-wal");
}

TEST(LoadPageImage, PageOneRawOthersDecodedAndPadded) {
    // Builds a page that could pass for a compressed one: a mark, method 0 and the 16-bit length
    // 4096 take bytes 0 to 3, and the content begins at byte 4 with 0x11. The first two checks
    // need such bytes, since a wrong attempt to decode them would change the result.
    PageImage envelope_like(4096, std::byte{0});
    envelope_like[0] = std::byte{0x50};
    envelope_like[1] = std::byte{0};
    store_u16(&envelope_like[2], 4096);
    envelope_like[4] = std::byte{0x11};
    // Page 1 is never decoded, even with the flag set.
    EXPECT_EQ(*load_page_image(4096, true, 1, envelope_like), envelope_like);
    // Without the flag, no page is decoded.
    EXPECT_EQ(*load_page_image(4096, false, 2, envelope_like), envelope_like);
    // Method 0 keeps the bytes after the envelope head; the result is padded to the page size.
    auto decoded = load_page_image(4096, true, 2, std::span(envelope_like).first(6));
    // Six stored bytes are four of envelope head and two of content, 0x11 and 0x00. The other 4094
    // bytes of the result are padding.
    ASSERT_TRUE(decoded);
    ASSERT_EQ(decoded->size(), 4096u);
    EXPECT_EQ((*decoded)[0], std::byte{0x11});
    EXPECT_EQ((*decoded)[4095], std::byte{0});
}

TEST_F(PagerFile, CreatesOnePageFileAndReopensWithStoredPageSize) {
    {
        auto p = open_ok(db);
        EXPECT_EQ(p->page_count(), 1u);
        EXPECT_EQ(p->header().commit_seq, 0u);
        EXPECT_TRUE(fs::exists(lock));
    }
    // The lock file lives only as long as the Pager, which ended with the block above.
    EXPECT_FALSE(fs::exists(lock));
    EXPECT_EQ(fs::file_size(db), 4096u);
    PagerOptions o;
    // The page size asked for applies to new databases; an existing file keeps the size in its
    // header.
    o.page_size = 1024;
    auto p = open_ok(db, o);
    EXPECT_EQ(p->page_size(), 4096);
}

TEST_F(PagerFile, MissingOrEmptyFileAndOrphanLog) {
    std::ofstream(wal, std::ios::binary).write(std::string(32, 'x').data(), 32);
    // A 32-byte side log is not an orphan: new database (the junk header is replaced).
    std::filesystem::remove(wal);
    {
        // With the database file missing, 33 bytes of log are enough to refuse the open, so that
        // committed pages in a log are not silently dropped by starting a new database.
        std::ofstream w(wal, std::ios::binary);
        w << std::string(33, 'x');
    }
    auto e = Pager::open(db, PagerOptions{});
    EXPECT_EQ(e.error().message(), "Database corrupted: Base database is missing but an orphan WAL exists");
    EXPECT_FALSE(fs::exists(lock));  // a failed open leaves no lock file
    fs::remove(wal);
    // An existing empty file is what a crash during creation leaves: it becomes a new database.
    { std::ofstream empty(db); }
    auto p = open_ok(db);
    EXPECT_EQ(fs::file_size(db), 4096u);
    p.reset();
    // 50 bytes are neither an empty file nor a whole 100-byte header, so this is reported as an
    // error and not turned into a new database.
    fs::resize_file(db, 50);
    EXPECT_EQ(Pager::open(db, PagerOptions{}).error().text(), "Database file is shorter than its header");
}

TEST_F(PagerFile, HeaderRestoredFromLog) {
    {
        auto p = open_ok(db);
        add_pages(*p, 2);  // the log now holds a committed page 1
        // The files as a crash leaves them: a clean close would empty the log.
        fs::copy_file(db, db + ".crash");
        // Both copies are taken while the pager is still open and renamed over the originals after
        // it has closed, which undoes what the close did to the files.
        fs::copy_file(wal, wal + ".crash");
    }
    fs::rename(db + ".crash", db);
    fs::rename(wal + ".crash", wal);
    {
        // Opening for both input and output keeps the rest of the file; output alone would
        // truncate it. Only the 100 header bytes are zeroed.
        std::fstream f(db, std::ios::in | std::ios::out | std::ios::binary);
        f.write(std::string(100, '\0').data(), 100);
    }
    auto p = open_ok(db);
    // Page 1 and the two added pages. The count can only have come from the page 1 in the log, as
    // the file's own header is gone.
    EXPECT_EQ(p->page_count(), 3u);
    EXPECT_EQ(p->get_page(3).value(), filled(3));
    // Reads the file directly while the pager is open: the header must have been written back to
    // disk, not just restored in memory.
    std::ifstream f(db, std::ios::binary);
    std::vector<char> head(100);
    f.read(head.data(), 100);
    EXPECT_TRUE(parse_db_header(std::as_bytes(std::span(head))).has_value());
}

TEST_F(PagerFile, LockFileBusyAndStaleTakeover) {
    auto first = open_ok(db);
    // The lock also holds between two pagers of one process, which is what lets the test provoke
    // the busy error without starting another.
    auto second = Pager::open(db, PagerOptions{});
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().message(), "Database busy: Database file '" + db +
                                            "' is locked by another process (active lockfile: " + lock + ")");
    first.reset();
    EXPECT_FALSE(fs::exists(lock));
    // A lock file left behind by a process that ended holds no flock: it is taken over.
    { std::ofstream(lock) << "999999"; }
    auto third = open_ok(db);
    // The whole content is compared, so digits left over from 999999 after a shorter process id
    // would fail the test.
    std::ifstream in(lock);
    std::string content((std::istreambuf_iterator<char>(in)), {});
    EXPECT_EQ(content, std::to_string(getpid()));
}

TEST_F(PagerFile, EncryptionKeys) {
    {
        PagerOptions o;
        o.key = test_key();
        auto p = open_ok(db, std::move(o));
        EXPECT_EQ(p->header().encrypted, 1);
        add_pages(*p, 3);
    }
    // A missing key and a wrong key are different errors: the first is reported as a key being
    // required, the second when page 1 fails to decrypt.
    EXPECT_EQ(Pager::open(db, PagerOptions{}).error().kind(), DbError::Kind::EncryptionKeyRequired);
    PagerOptions wrong;
    wrong.key = test_key(9);
    auto e = Pager::open(db, std::move(wrong));
    EXPECT_EQ(e.error().message(), "Decryption failed for page 1: invalid encryption key or corrupted ciphertext");
    PagerOptions right;
    right.key = test_key();
    auto p = open_ok(db, std::move(right));
    ASSERT_TRUE(p->checkpoint());
    // The page was written as 4096 bytes of 4, but its last 40 come back as zero.
    EXPECT_EQ(p->get_page(4).value(), sealed_filled(4));

    // A key for a plain database is refused; nothing is ever partly encrypted.
    std::string plain = dir.file("plain.pelmo");
    // Creates a plain database and closes it at once, so that its lock does not get in the way of
    // the open below.
    open_ok(plain).reset();
    PagerOptions k;
    k.key = test_key();
    EXPECT_EQ(Pager::open(plain, std::move(k)).error().kind(), DbError::Kind::Constraint);
    // Encryption handles 4096-byte pages only.
    PagerOptions small;
    small.key = test_key();
    small.page_size = 1024;
    EXPECT_EQ(Pager::open(dir.file("small.pelmo"), std::move(small)).error().text(),
              "Expected 4096 byte page, got 1024");
    // The page size is refused without leaving a lock file behind, which would otherwise look like
    // a database in use.
    EXPECT_FALSE(fs::exists(dir.file("small.pelmo-lock")));
}

TEST_F(PagerFile, EncryptedFileHoldsNoPlaintext) {
    PagerOptions o;
    o.key = test_key();
    auto p = open_ok(db, std::move(o));
    add_pages(*p, 2);
    // Moves the pages from the log into the database file, the one searched below.
    ASSERT_TRUE(p->checkpoint());
    std::ifstream in(db, std::ios::binary);
    std::string file((std::istreambuf_iterator<char>(in)), {});
    // Stored in the clear, page 2 would hold thousands of bytes of value 2 in a row, so a run of
    // 64 is enough to find it.
    EXPECT_EQ(file.find(std::string(64, '\x02')), std::string::npos);
}

TEST_F(PagerFile, PageReadsAndCacheEviction) {
    PagerOptions o;
    o.cache_capacity = 2;
    {
        auto p = open_ok(db);
        add_pages(*p, 6);
    }
    auto p = open_ok(db, o);
    // The database has pages 1 to 7, so 0 and 8 are the nearest numbers outside the valid range.
    EXPECT_EQ(p->get_page(0).error().message(), "Page 0 not found in database file");
    EXPECT_EQ(p->get_page(8).error().kind(), DbError::Kind::PageNotFound);
    for (uint32_t n = 2; n <= 6; ++n) ASSERT_TRUE(p->read_page(n));
    // Four pages stay although the capacity asked for is 2, so a lower limit of four applies.
    // Pages 1 to 4 fill the cache, then reading 5 drops 2 and reading 6 drops 3; page 1 is passed
    // over although it is the oldest.
    EXPECT_EQ(p->lru_order(), (std::vector<uint32_t>{1, 4, 5, 6}));
    // Reading page 1 again moves it to the recent end, giving 4, 5, 6, 1. Reading 7 then drops 4.
    ASSERT_TRUE(p->read_page(1));
    ASSERT_TRUE(p->read_page(7));
    EXPECT_EQ(p->lru_order(), (std::vector<uint32_t>{5, 6, 1, 7}));

    // Pages changed by the transaction stay; eviction resumes after it.
    ASSERT_TRUE(p->begin_transaction());
    for (uint32_t n = 2; n <= 7; ++n) ASSERT_TRUE(p->write_page(n, filled(100 + n)));
    // Six changed pages and page 1, three more than the limit: changed pages are not given up just
    // to make room. The commit brings the cache back to four.
    EXPECT_EQ(p->cached_page_count(), 7u);
    ASSERT_TRUE(p->commit());
    EXPECT_EQ(p->cached_page_count(), 4u);
    EXPECT_EQ(p->get_page(2).value(), filled(102));  // from the log

    int seen = 0;
    // The callback gets the page number and a view of the image, and its own result becomes the
    // result of with_page.
    auto r = p->with_page(3, [&](uint32_t n, std::span<const std::byte> img) -> DbResult<int> {
        seen = std::to_integer<int>(img[0]);
        return static_cast<int>(n);
    });
    EXPECT_EQ(*r, 3);
    EXPECT_EQ(seen, 103);
}

// A full cache hands the buffer of the page it evicts to the page read in: every page must
// still come back with its own bytes, from the file, from the log and through decryption,
// and a failed read must leave the pages still cached intact.
TEST_F(PagerFile, EvictedBuffersAreReusedWithoutMixingPages) {
    // Variants 0 and 2 checkpoint before they close the database; variant 2 also encrypts it.
    for (int variant = 0; variant < 3; ++variant) {
        SCOPED_TRACE(variant);
        TempDir d;
        const std::string path = d.file("reuse.pelmo");
        PagerOptions make;
        if (variant == 2) make.key = test_key();
        {
            auto p = open_ok(path, std::move(make));
            add_pages(*p, 12);
            if (variant != 1) {
                ASSERT_TRUE(p->checkpoint());
            }
        }
        PagerOptions o;
        o.cache_capacity = 4;
        if (variant == 2) o.key = test_key();
        auto p = open_ok(path, std::move(o));
        // Twelve pages go in turn through a cache of four, so a page has been evicted by the time
        // its number comes round again, and each round reads into buffers that held other pages.
        for (int round = 0; round < 3; ++round)
            for (uint32_t n = 2; n <= 13; ++n) {
                auto img = p->get_page(n);
                ASSERT_TRUE(img) << img.error().message();
                EXPECT_EQ(*img, variant == 2 ? sealed_filled(static_cast<uint8_t>(n)) : filled(static_cast<uint8_t>(n)))
                    << "page " << n;
            }
        EXPECT_EQ(p->cached_page_count(), 4u);
    }
    // The file cut short below its page count: the read fails, the cached pages keep their bytes.
    {
        auto p = open_ok(db);
        add_pages(*p, 12);
        ASSERT_TRUE(p->checkpoint());
    }
    // The header still counts 13 pages but the file now ends after page 10, so reading 11, 12 or
    // 13 fails on the missing bytes and not on the page number.
    fs::resize_file(db, 4096u * 10);
    PagerOptions o;
    o.cache_capacity = 4;
    auto p = open_ok(db, std::move(o));
    // Together with page 1 these fill the four places, so the failing read below happens with a
    // full cache.
    for (uint32_t n = 2; n <= 4; ++n) ASSERT_TRUE(p->read_page(n));
    EXPECT_FALSE(p->read_page(12));
    for (uint32_t n = 2; n <= 10; ++n) EXPECT_EQ(p->get_page(n).value(), filled(static_cast<uint8_t>(n))) << n;
    // A second failure, now after the loop has turned the cache over, must leave page 9 readable
    // as well.
    EXPECT_FALSE(p->read_page(13));
    EXPECT_EQ(p->get_page(9).value(), filled(9));
}

// A read-ahead must leave every page reading back as the reads alone give it: runs stop at a
// page already cached or in the log, the cache keeps its limit, and an open transaction's
// images (unsaved or spilled) are never replaced by the file's older bytes.
TEST_F(PagerFile, ReadAheadCachesRunsWithoutChangingWhatReadsGive) {
    // One state of the database and one call of read_ahead. cached_after and left_out list only
    // the pages worth checking; afterwards all pages are compared with their expected bytes.
    struct Case {
        const char* name;
        bool in_log;       // pages 2..41 committed again, not checkpointed: nothing to read ahead
        bool changed;      // an open transaction rewrote pages 10..39 (most spilled)
        bool encrypted;    // read page by page
        std::vector<uint32_t> upcoming;
        std::vector<uint32_t> cached_after;  // pages the read-ahead must have cached
        std::vector<uint32_t> left_out;      // pages it must not have cached
        std::vector<uint32_t> read_first = {};  // pages read before it
    };
    std::vector<uint32_t> all;
    for (uint32_t n = 2; n <= 41; ++n) all.push_back(n);
    // A run stops at the first gap: 30, 31, 32, 40 gives only 30 to 32. Single pages such as 5, 7,
    // 9 are not read ahead, and numbers beyond the last page, 41, are dropped. In the transaction
    // case the run ends at 9 because page 10 has been changed.
    const std::vector<Case> cases = {
        {"file", false, false, false, all, {2, 3, 4, 5, 6, 7, 8, 9}, {10}},
        {"from a later page", false, false, false, {30, 31, 32, 40, 41}, {30, 31, 32}, {33, 40}},
        {"not consecutive", false, false, false, {5, 7, 9}, {}, {5, 7, 9}},
        {"past the end", false, false, false, {40, 41, 42, 43}, {40, 41}, {}},
        {"log", true, false, false, all, {}, {2, 3}},
        {"transaction", false, true, false, {6, 7, 8, 9, 10, 11}, {6, 7, 8, 9}, {}},
        {"encrypted", false, false, true, all, {}, {2, 3}},
        // The run takes the places of the oldest pages of a full cache.
        {"full cache", false, false, false, {34, 35, 36, 37, 38, 39, 40, 41}, {34, 35, 41}, {2, 3, 9}, all},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir d;
        const std::string path = d.file("ahead.pelmo");
        auto options = [&] {
            PagerOptions o;
            o.cache_capacity = 32;  // runs of at most 8 pages
            if (c.encrypted) o.key = test_key();
            return o;
        };
        {
            auto p = open_ok(path, options());
            add_pages(*p, 40);
        }
        auto p = open_ok(path, options());
        // The bytes each page must give at the end, whichever of file, log, cache or read-ahead
        // supplies them. The transaction case overwrites its entries below.
        std::map<uint32_t, PageImage> expected;
        for (uint32_t n = 2; n <= 41; ++n)
            expected[n] = c.encrypted ? sealed_filled(static_cast<uint8_t>(n)) : filled(static_cast<uint8_t>(n));
        if (c.in_log) {
            // The oldest of them leave the cache on the way.
            ASSERT_TRUE(p->begin_transaction());
            // The same bytes are written again, so expected stays as it is; only the place the
            // pages are read from changes.
            for (uint32_t n = 2; n <= 41; ++n) ASSERT_TRUE(p->write_page(n, filled(static_cast<uint8_t>(n))));
            ASSERT_TRUE(p->commit());
            // Page 2 must be out of the cache and in the log, otherwise the case would not show
            // that the log alone keeps a page from being read ahead.
            ASSERT_FALSE(p->is_cached(2));
            ASSERT_TRUE(p->wal().frame_index(2));
        }
        if (c.changed) {
            ASSERT_TRUE(p->begin_transaction());
            for (uint32_t n = 10; n <= 39; ++n) {
                // The new values run from 210 to 239, apart from the old 10 to 39, so an image
                // replaced by the file's older bytes is noticed.
                ASSERT_TRUE(p->write_page(n, filled(static_cast<uint8_t>(200 + n))));
                expected[n] = filled(static_cast<uint8_t>(200 + n));
            }
            ASSERT_GT(p->wal().frame_count(), 0u);  // spilled
        }
        for (uint32_t n : c.read_first) {
            // Leaves out pages 34 to 41, which the read-ahead is to fetch. Reading 2 to 33 next to
            // page 1 fills the 32 places and drops page 2; the run of eight then takes the places
            // of 3 to 10, which is why 2, 3 and 9 are expected to be gone.
            if (n < 34) {
                ASSERT_TRUE(p->read_page(n));
            }
        }
        p->read_ahead(c.upcoming);
        EXPECT_LE(p->cached_page_count(), 32u);
        for (uint32_t n : c.cached_after) EXPECT_TRUE(p->is_cached(n)) << n;
        for (uint32_t n : c.left_out) EXPECT_FALSE(p->is_cached(n)) << n;
        for (const auto& [n, image] : expected) {
            // These reads come after the checks on the cache, because they change which pages it
            // holds.
            auto got = p->get_page(n);
            ASSERT_TRUE(got) << n << ": " << got.error().message();
            EXPECT_TRUE(*got == image) << "page " << n << " holds other bytes";
        }
        EXPECT_LE(p->cached_page_count(), 32u);
    }
    // A file cut short: the run is not cached, and the read reports the short read as before.
    {
        auto p = open_ok(db);
        add_pages(*p, 12);
        ASSERT_TRUE(p->checkpoint());
    }
    fs::resize_file(db, 4096u * 10);
    PagerOptions o;
    o.cache_capacity = 32;
    auto p = open_ok(db, std::move(o));
    const std::vector<uint32_t> tail = {8, 9, 10, 11, 12};
    // Pages 8 to 10 are still in the file and 11 and 12 are not. The run is given up as a whole,
    // so not even the pages that exist are cached.
    p->read_ahead(tail);
    for (uint32_t n : tail) EXPECT_FALSE(p->is_cached(n)) << n;
    // Read alone, page 9 is still found: the failed run has left nothing behind that spoils a
    // later read.
    EXPECT_EQ(p->get_page(9).value(), filled(9));
    auto cut = p->read_page(11);
    ASSERT_FALSE(cut);
    EXPECT_NE(cut.error().message().find("short read of page 11"), std::string::npos) << cut.error().message();
}

TEST_F(PagerFile, TransactionRules) {
    auto p = open_ok(db);
    add_pages(*p, 12);
    // Neither call may start or end anything when no transaction is open; both just report it.
    EXPECT_EQ(p->commit().error().message(), "Transaction error: No active transaction to commit");
    EXPECT_EQ(p->rollback().error().text(), "No active transaction to rollback");
    ASSERT_TRUE(p->begin_transaction());
    EXPECT_EQ(p->begin_transaction().error().text(), "Transaction already in progress");
    uint64_t frames = p->wal().frame_count();
    uint32_t seq = p->header().commit_seq;
    ASSERT_TRUE(p->commit());
    // A commit without changes still writes page 1, because the header's commit sequence has gone
    // up.
    ASSERT_EQ(p->wal().frame_count(), frames + 1);
    EXPECT_EQ(p->wal().frames().back().page_no, 1u);
    EXPECT_TRUE(p->wal().frames().back().is_commit());
    EXPECT_EQ(p->header().commit_seq, seq + 1);

    ASSERT_TRUE(p->begin_transaction());
    // Written out of order on purpose: the commit must put the frames in page order, with page 1
    // added in front.
    for (uint32_t n : {7u, 3u, 12u}) ASSERT_TRUE(p->write_page(n, filled(200)));
    frames = p->wal().frame_count();
    ASSERT_TRUE(p->commit());
    const auto& f = p->wal().frames();
    ASSERT_EQ(f.size(), frames + 4);
    std::vector<uint32_t> order;
    for (size_t i = frames; i < f.size(); ++i) order.push_back(f[i].page_no);
    EXPECT_EQ(order, (std::vector<uint32_t>{1, 3, 7, 12}));
    // Only the last frame carries the commit mark, so a log that ends earlier does not hold a
    // complete transaction.
    for (size_t i = frames; i + 1 < f.size(); ++i) EXPECT_FALSE(f[i].is_commit());
    // The commit frame also records the size of the database: page 1 and the 12 added pages.
    EXPECT_EQ(f.back().page_count, 13u);

    // Commit sequence exhausted: the transaction stays, rollback works.
    p->mutable_header().commit_seq = UINT32_MAX;
    ASSERT_TRUE(p->begin_transaction());
    EXPECT_EQ(p->commit().error().text(), "Commit sequence exhausted");
    EXPECT_TRUE(p->in_transaction());
    EXPECT_TRUE(p->rollback());
}

TEST_F(PagerFile, SavepointFoldReleaseRollbackTo) {
    auto p = open_ok(db);
    add_pages(*p, 4);
    ASSERT_TRUE(p->savepoint("a"));  // starts a transaction
    EXPECT_TRUE(p->in_transaction());
    ASSERT_TRUE(p->write_page(2, filled(20)));
    ASSERT_TRUE(p->savepoint("b"));
    ASSERT_TRUE(p->write_page(3, filled(30)));
    auto fresh = p->allocate_page();
    // The database had five pages, so the new one is 6. It lies after savepoint b and has to
    // vanish when b is rolled back.
    ASSERT_EQ(*fresh, 6u);
    ASSERT_TRUE(p->write_page(6, filled(60)));
    // Rollback to b (found case-insensitively), twice.
    ASSERT_TRUE(p->rollback_to_savepoint("B"));
    // Rolling back to a savepoint keeps the savepoint itself, so a second time succeeds and
    // changes nothing.
    ASSERT_TRUE(p->rollback_to_savepoint("b"));
    EXPECT_EQ(p->get_page(3).value(), filled(3));
    EXPECT_EQ(p->page_count(), 5u);
    // The page count has gone back to 5, so an image of page 6 left in the cache would belong to
    // no page.
    EXPECT_FALSE(p->is_cached(6));
    // Page 2 was changed between a and b, before the point rolled back to, and keeps its new
    // bytes.
    EXPECT_EQ(p->get_page(2).value(), filled(20));
    EXPECT_EQ(p->savepoint_names(), (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(p->release_savepoint("zz").error().text(), "Savepoint 'zz' does not exist");

    // Fold: changes after b survive releasing b, and rolling back to a undoes them.
    ASSERT_TRUE(p->write_page(4, filled(40)));
    // Releasing b hands the record of what changed since b over to a. Without that, the rollback
    // to a would miss page 4.
    ASSERT_TRUE(p->release_savepoint("b"));
    EXPECT_EQ(p->savepoint_names(), (std::vector<std::string>{"a"}));
    ASSERT_TRUE(p->rollback_to_savepoint("a"));
    EXPECT_EQ(p->get_page(4).value(), filled(4));
    EXPECT_EQ(p->get_page(2).value(), filled(2));

    // Releasing the oldest keeps everything; a full rollback still restores the begin state.
    ASSERT_TRUE(p->write_page(5, filled(50)));
    ASSERT_TRUE(p->savepoint("x"));
    // Names may repeat, and a lookup finds the newest one.
    ASSERT_TRUE(p->savepoint("x"));
    ASSERT_TRUE(p->release_savepoint("X"));  // the newer of the two
    EXPECT_EQ(p->savepoint_count(), 2u);
    // Savepoint a is older than the remaining x, so releasing it removes both and the count goes
    // from 2 to 0.
    ASSERT_TRUE(p->release_savepoint("a"));
    EXPECT_EQ(p->savepoint_count(), 0u);
    EXPECT_EQ(p->get_page(5).value(), filled(50));
    // The transaction outlives its last savepoint: releases keep the changes but do not commit
    // them.
    ASSERT_TRUE(p->rollback());
    EXPECT_EQ(p->get_page(5).value(), filled(5));
    EXPECT_EQ(p->page_count(), 5u);

    // A page allocated after a savepoint and undone is not committed.
    ASSERT_TRUE(p->savepoint("s"));
    ASSERT_EQ(*p->allocate_page(), 6u);
    ASSERT_TRUE(p->rollback_to_savepoint("s"));
    uint64_t frames = p->wal().frame_count();
    ASSERT_TRUE(p->commit());
    EXPECT_EQ(p->wal().frame_count(), frames + 1);  // page 1 only
}

// A checkpoint taken while a transaction is open (VACUUM inside BEGIN) moves the frames its
// begin and its savepoints point at: rolling back must still cut every frame spilled since.
TEST_F(PagerFile, RollbackAfterCheckpointInsideTransactionCutsSpilledFrames) {
    for (bool to_savepoint : {false, true}) {
        SCOPED_TRACE(to_savepoint ? "rollback to savepoint" : "rollback");
        // Both passes use the fixture's directory, so the second must not find the first one's
        // database.
        fs::remove(db);
        fs::remove(wal);
        {
            PagerOptions o;
            // A cache far smaller than the 119 pages rewritten below forces uncommitted pages into
            // the log.
            o.cache_capacity = 16;
            auto p = open_ok(db, std::move(o));
            add_pages(*p, 120);
            ASSERT_TRUE(p->begin_transaction());
            ASSERT_TRUE(p->write_page(2, filled(99)));
            // Page 2 is changed before the savepoint, so it keeps 99 when rolling back to it and
            // returns to 2 when the whole transaction is undone.
            if (to_savepoint) {
                ASSERT_TRUE(p->savepoint("s"));
            }
            // Empties the log while the transaction is open. A frame position remembered from
            // before would now lie past the frames that are spilled next, and cutting the log
            // there would remove nothing.
            ASSERT_TRUE(p->checkpoint());
            for (uint32_t n = 3; n <= 121; ++n) ASSERT_TRUE(p->write_page(n, filled(77)));
            ASSERT_GT(p->wal().frame_count(), 0u);  // pages spilled
            if (to_savepoint) {
                ASSERT_TRUE(p->rollback_to_savepoint("s"));
                ASSERT_TRUE(p->commit());
            } else {
                ASSERT_TRUE(p->rollback());
            }
            EXPECT_EQ(p->get_page(2).value(), filled(to_savepoint ? 99 : 2));
            for (uint32_t n = 3; n <= 121; ++n) ASSERT_EQ(p->get_page(n).value(), filled(uint8_t(n))) << n;
            // Uncommitted frames left in the log would sit before this commit's frames, and its
            // commit mark would cover them too. The reopen below would then show 77 in their
            // pages.
            add_pages(*p, 1);  // a later commit must not make spilled frames durable
        }
        // A new pager knows only what is on disk, so this tells a proper cut of the log from a
        // rollback that merely restored the cache.
        auto p = open_ok(db);
        EXPECT_EQ(p->get_page(2).value(), filled(to_savepoint ? 99 : 2));
        for (uint32_t n = 3; n <= 121; ++n) ASSERT_EQ(p->get_page(n).value(), filled(uint8_t(n))) << n;
    }
}

TEST_F(PagerFile, WritesAndModify) {
    auto p = open_ok(db);
    add_pages(*p, 2);
    auto e = p->write_page(2, filled(1, 4095));
    EXPECT_EQ(e.error().text(), "Invalid page data length: expected 4096, got 4095");
    EXPECT_EQ(p->write_page(0, filled(1)).error().kind(), DbError::Kind::PageNotFound);
    // Page 4 is the first one past the end: page 1 and two added pages make three. Writing does
    // not extend the database; allocate_page does.
    EXPECT_EQ(p->write_page(4, filled(1)).error().kind(), DbError::Kind::PageNotFound);

    // Page 1: the header wins over the caller's first 100 bytes.
    uint64_t frames = p->wal().frame_count();
    ASSERT_TRUE(p->write_page(1, filled(0xee)));
    EXPECT_EQ(p->wal().frame_count(), frames + 1);  // outside a transaction: one commit frame
    auto page1 = p->get_page(1).value();
    EXPECT_TRUE(parse_db_header(page1).has_value());
    // Byte 100 is the first one after the header and the first that is taken from the caller.
    EXPECT_EQ(page1[100], std::byte{0xee});

    ASSERT_TRUE(p->begin_transaction());
    // The callback changes the image and then fails. Its error is passed on unchanged, and the
    // rollback must also undo the byte it had already written.
    auto r = p->modify_page(2, [](uint32_t, std::span<std::byte> img) -> DbResult<int> {
        img[0] = std::byte{0x42};
        return std::unexpected(DbError::corrupted("mutation failed"));
    });
    EXPECT_EQ(r.error().text(), "mutation failed");
    ASSERT_TRUE(p->rollback());
    EXPECT_EQ(p->get_page(2).value(), filled(2));

    auto m1 = p->modify_page(1, [](uint32_t, std::span<std::byte> img) -> DbResult<bool> {
        img[0] = std::byte{'X'};
        img[200] = std::byte{7};
        return true;
    });
    ASSERT_TRUE(m1);
    page1 = p->get_page(1).value();
    // The callback's 'X' lies inside the header and is overwritten with the header's own first
    // byte, while byte 200 lies behind it and is kept.
    EXPECT_EQ(page1[0], std::byte{'P'});
    EXPECT_EQ(page1[200], std::byte{7});

    // This changes only the header in memory. It reaches the disk through store_header and the
    // commit, which the reopen at the end confirms.
    p->mutable_header().schema_counter = 77;
    ASSERT_TRUE(p->begin_transaction());
    ASSERT_TRUE(p->store_header());
    ASSERT_TRUE(p->commit());
    p.reset();
    EXPECT_EQ(open_ok(db)->header().schema_counter, 77u);
}

TEST_F(PagerFile, ReadOnlyRefusesChanges) {
    // The database is created first, so that the read-only open has a file to work on.
    open_ok(db).reset();
    PagerOptions o;
    o.read_only = true;
    auto p = open_ok(db, o);
    EXPECT_EQ(p->begin_transaction().error().text(), "Database is opened read-only: cannot begin transaction");
    EXPECT_EQ(p->write_page(1, filled(0)).error().text(), "Database is opened read-only: cannot write page");
    EXPECT_EQ(p->allocate_page().error().text(), "Database is opened read-only: cannot allocate page");
    EXPECT_TRUE(p->get_page(1).has_value());
    EXPECT_FALSE(p->concurrent_mode());
    // Asking for the write lock is not an error here: the call succeeds and gives false.
    EXPECT_EQ(*p->acquire_write_lock(), false);
}

TEST_F(PagerFile, Freelist) {
    auto p = open_ok(db);
    add_pages(*p, 7);  // pages 2..8
    ASSERT_TRUE(p->begin_transaction());
    // Page 5, freed first, becomes the trunk page that lists the others, and 6 and 7 go into its
    // slots. The free count of 3 includes the trunk itself.
    for (uint32_t n : {5u, 6u, 7u}) ASSERT_TRUE(p->free_page(n));
    EXPECT_EQ(p->header().freelist_head, 5u);
    EXPECT_EQ(p->header().free_page_count, 3u);
    auto trunk = p->get_page(5).value();
    // The trunk's first word is the number of the next trunk, 0 for none, and the second is how
    // many slots are in use.
    EXPECT_EQ(load_u32(&trunk[0]), 0u);
    EXPECT_EQ(load_u32(&trunk[4]), 2u);
    ASSERT_TRUE(p->commit());

    ASSERT_TRUE(p->begin_transaction());
    // Slots are taken from the end, so 7 comes out before 6.
    EXPECT_EQ(*p->allocate_page(), 7u);
    EXPECT_EQ(p->get_page(7).value(), filled(0));  // handed out zeroed
    EXPECT_EQ(*p->allocate_page(), 6u);
    ASSERT_TRUE(p->rollback());  // restores the trunk and the counters
    EXPECT_EQ(p->header().free_page_count, 3u);
    EXPECT_EQ(load_u32(&p->get_page(5).value()[4]), 2u);
    // The old bytes are back although the allocation had given the page out zeroed: freeing it had
    // only listed its number and left its contents alone.
    EXPECT_EQ(p->get_page(7).value(), filled(7));

    ASSERT_TRUE(p->begin_transaction());
    EXPECT_EQ(*p->allocate_page(), 7u);
    EXPECT_EQ(*p->allocate_page(), 6u);
    // With its slots used up, the trunk itself is handed out. After that the list is empty, and
    // the next allocation extends the file with page 9.
    EXPECT_EQ(*p->allocate_page(), 5u);
    EXPECT_EQ(p->header().freelist_head, 0u);
    EXPECT_EQ(p->header().free_page_count, 0u);
    EXPECT_EQ(*p->allocate_page(), 9u);
    // Page 0 does not exist, page 1 holds the header, and 10 is one past the last page, 9.
    for (uint32_t bad : {0u, 1u, 10u}) {
        EXPECT_EQ(p->free_page(bad).error().message(), "Database corrupted: Invalid page " + std::to_string(bad) + " to free");
    }
    ASSERT_TRUE(p->commit());

    // A head with a zero count is not used; a count beyond the capacity is corruption.
    ASSERT_TRUE(p->begin_transaction());
    // The free count is 0 at this point, so the head is not followed and page 3, which is in use,
    // is not handed out.
    p->mutable_header().freelist_head = 3;
    EXPECT_EQ(*p->allocate_page(), 10u);
    p->mutable_header().free_page_count = 1;
    PageImage bad_trunk(4096, std::byte{0});
    // The trunk's two words take 8 bytes and each slot 4, which leaves (4096 - 8) / 4 = 1022
    // slots. 1023 is the smallest count that cannot be true.
    store_u32(&bad_trunk[4], 1023);
    ASSERT_TRUE(p->write_page(3, bad_trunk));
    DbHeader before = p->header();
    EXPECT_EQ(p->allocate_page().error().text(), "Freelist slot count exceeds page capacity");
    // The failed allocation must not have lowered the free count or moved the head.
    EXPECT_EQ(p->header(), before);
    ASSERT_TRUE(p->rollback());
}

TEST_F(PagerFile, FullTrunkStartsANewOne) {
    // Small pages fill a trunk quickly: (512 - 8) / 4 = 126 slots.
    auto p = open_ok(db, PagerOptions{.page_size = 512});
    ASSERT_TRUE(p->begin_transaction());
    for (int i = 0; i < 130; ++i) ASSERT_TRUE(p->allocate_page());
    for (uint32_t n = 2; n <= 129; ++n) ASSERT_TRUE(p->free_page(n));  // trunk 2 + 126 slots, then 129
    // Page 2 is the first trunk, and 3 to 128 fill its 126 slots. Page 129 finds no room, becomes
    // the new head and points back to 2.
    EXPECT_EQ(p->header().freelist_head, 129u);
    EXPECT_EQ(load_u32(&p->get_page(129).value()[0]), 2u);
    EXPECT_EQ(p->header().free_page_count, 128u);
    ASSERT_TRUE(p->commit());
}

TEST_F(PagerFile, CompressedPages) {
    {
        auto p = open_ok(db);
        ASSERT_TRUE(p->begin_transaction());
        // The flag is set before the page is written, so that this page is already stored
        // compressed.
        p->mutable_header().compressed = 1;
        ASSERT_TRUE(p->store_header());
        auto n = p->allocate_page();
        PageImage page(4096, std::byte{0});
        std::memcpy(page.data(), "hello", 5);
        ASSERT_TRUE(p->write_page(*n, page));
        ASSERT_TRUE(p->commit());
        ASSERT_TRUE(p->checkpoint());
    }
    std::ifstream in(db, std::ios::binary);
    std::string file((std::istreambuf_iterator<char>(in)), {});
    // Compression does not shrink the file: each page keeps its 4096-byte place, so page n can be
    // found at (n - 1) * 4096.
    ASSERT_EQ(file.size(), 8192u);
    EXPECT_EQ(file[4096], 'P');  // stored in the envelope
    // Only the flag in the stored header tells the new pager to decode page 2.
    auto p = open_ok(db);
    auto img = p->get_page(2).value();
    EXPECT_EQ(std::memcmp(img.data(), "hello", 5), 0);
    EXPECT_EQ(img.size(), 4096u);
}

TEST_F(PagerFile, CheckpointThreshold) {
    auto p = open_ok(db);
    p->set_checkpoint_threshold(20);
    add_pages(*p, 10);  // 11 frames
    EXPECT_EQ(p->wal().frame_count(), 11u);
    // The log goes from 11 to 22 frames, past the threshold of 20, so this commit also checkpoints
    // and leaves the log empty.
    add_pages(*p, 10);  // 22 frames: checkpointed
    EXPECT_EQ(p->wal().frame_count(), 0u);
    EXPECT_EQ(p->get_page(21).value(), filled(21));
}

TEST_F(PagerFile, FailedWriteThroughEvictsAndFailedCommitRollsBack) {
    auto faulty = std::make_shared<FaultInjectingStorage>(posix_storage());
    PagerOptions o;
    o.storage = faulty;
    auto p = open_ok(db, o);
    add_pages(*p, 2);
    // The write below is outside a transaction and goes straight to the log, where it meets the
    // fault.
    faulty->arm({FaultKind::NoSpace, 0, false});
    EXPECT_EQ(p->write_page(2, filled(99)).error().kind(), DbError::Kind::Io);
    // The cache must not keep the image with 99, since it never reached the log.
    EXPECT_FALSE(p->is_cached(2));
    // From here on the pager refuses even reads and names the first failure, until the database is
    // opened again.
    EXPECT_EQ(p->get_page(2).error().text(),
              "Storage requires reopen after an incomplete I/O recovery (first failure: write of '" + wal +
                  "': ENOSPC, No space left on device)");
    // The old pager has to go first, because it still holds the lock on the database.
    p.reset();
    p = open_ok(db, o);
    EXPECT_EQ(p->get_page(2).value(), filled(2));

    uint32_t seq = p->header().commit_seq;
    uint64_t frames = p->wal().frame_count();
    ASSERT_TRUE(p->begin_transaction());
    ASSERT_TRUE(p->write_page(3, filled(33)));
    faulty->arm({FaultKind::ShortWrite, 0, false});
    EXPECT_FALSE(p->commit());
    // A failed commit does not end the transaction; the caller decides, and a rollback is still
    // possible.
    EXPECT_TRUE(p->in_transaction());
    ASSERT_TRUE(p->rollback());
    // Sequence and frame count are as they were before the transaction, so nothing of the partly
    // written commit is left in the log.
    EXPECT_EQ(p->header().commit_seq, seq);
    EXPECT_EQ(p->wal().frame_count(), frames);
    EXPECT_EQ(p->get_page(3).value(), filled(3));
    // Unlike after the failed write above, the same pager goes on working without a reopen.
    ASSERT_TRUE(p->begin_transaction());
    ASSERT_TRUE(p->write_page(3, filled(34)));
    ASSERT_TRUE(p->commit());
}

TEST_F(PagerFile, WriteThroughReportsItsCheckpointFailure) {
    auto faulty = std::make_shared<FaultInjectingStorage>(posix_storage());
    PagerOptions o;
    o.storage = faulty;
    auto p = open_ok(db, o);
    add_pages(*p, 1);
    ASSERT_TRUE(p->checkpoint());
    // The log is empty after the checkpoint. The next write adds one frame and stays below the
    // threshold; the second one reaches 2 and starts a checkpoint.
    p->set_checkpoint_threshold(2);
    ASSERT_TRUE(p->write_page(2, filled(21)));
    // Log write and sync pass; the database file's sync in the checkpoint fails.
    faulty->arm({FaultKind::FailedSync, 2, false});
    auto e = p->write_page(2, filled(22));
    ASSERT_FALSE(e);
    // The caller gets an error although the write itself is committed, so an error from write_page
    // does not prove that the page kept its old bytes.
    EXPECT_EQ(e.error().kind(), DbError::Kind::Io);
    EXPECT_TRUE(faulty->fired());
    EXPECT_FALSE(p->requires_reopen());
    EXPECT_EQ(p->wal().frame_count(), 2u);  // the page is committed in the log
    EXPECT_EQ(p->get_page(2).value(), filled(22));
    // The two frames left in the log are both of page 2, and the retried checkpoint counts the
    // page once.
    EXPECT_EQ(*p->checkpoint(), 1u);  // one distinct page
}

TEST_F(PagerFile, VacuumInto) {
    auto p = open_ok(db);
    add_pages(*p, 5);  // committed, only in the log
    std::string dest = dir.file("copy.pelmo");
    // Page 1 and the five added pages. The copy has to take them from the log as well, since they
    // are not checkpointed.
    EXPECT_EQ(*p->vacuum_into(dest, true), 6u);
    EXPECT_EQ(fs::file_size(dest), 6u * 4096);
    {
        auto c = open_ok(dest);
        EXPECT_EQ(c->page_count(), 6u);
        EXPECT_EQ(c->get_page(6).value(), filled(6));
        // The copy is still open in c, so its lock keeps it from being replaced.
        EXPECT_EQ(p->vacuum_into(dest, true).error().message(), "Database busy: Backup/restore destination is locked");
    }
    // The second argument says whether an existing destination may be replaced.
    EXPECT_EQ(p->vacuum_into(dest, false).error().text(), "Restore destination already exists");
    fs::remove(dir.file("copy.pelmo-wal"));
    {
        std::ofstream w(dir.file("copy.pelmo-wal"), std::ios::binary);
        // A log longer than 32 bytes may hold commits of the old destination, and these would be
        // lost or applied to the new file, so the call refuses.
        w << std::string(40, 'x');
    }
    EXPECT_EQ(p->vacuum_into(dest, true).error().text(),
              "Checkpoint and close the destination WAL before replacing its database");
    // Cut to 32 bytes, the log no longer stands in the way, and the call removes it along with the
    // old database.
    fs::resize_file(dir.file("copy.pelmo-wal"), 32);
    EXPECT_TRUE(p->vacuum_into(dest, true));
    EXPECT_FALSE(fs::exists(dir.file("copy.pelmo-wal")));

    // Different spellings of the same path, and below a symbolic link to it, so comparing the path
    // strings would not be enough.
    for (std::string self : {db, dir.path() + "/./main.pelmo", dir.path() + "//main.pelmo"}) {
        EXPECT_EQ(p->vacuum_into(self, true).error().message(),
                  "SQL syntax error: Cannot VACUUM INTO the currently active database file");
    }
    fs::create_symlink(db, dir.file("link.pelmo"));
    EXPECT_EQ(p->vacuum_into(dir.file("link.pelmo"), true).error().kind(), DbError::Kind::SqlSyntax);
    ASSERT_TRUE(p->begin_transaction());
    EXPECT_EQ(p->vacuum_into(dir.file("x.pelmo"), true).error().text(),
              "Commit or roll back the active transaction before exporting a snapshot");
    ASSERT_TRUE(p->rollback());
    { std::ofstream(dir.file("stale.pelmo-lock")) << "1"; }
    // No process holds this lock file, yet its mere presence is reported as busy, while opening a
    // database takes such a file over.
    EXPECT_EQ(p->vacuum_into(dir.file("stale.pelmo"), true).error().kind(), DbError::Kind::Busy);

    // Nothing of the call stays beside the destination.
    for (const auto& e : fs::directory_iterator(dir.path())) {
        // The loop covers the refused calls as well as those that succeeded.
        EXPECT_FALSE(e.path().filename().string().starts_with(".tmp")) << e.path();
    }
    EXPECT_FALSE(fs::exists(dir.file("copy.pelmo-lock")));

    // An encrypted copy opens with the same key.
    std::string enc = dir.file("enc.pelmo");
    PagerOptions o;
    o.key = test_key();
    auto e = open_ok(enc, std::move(o));
    add_pages(*e, 3);
    ASSERT_TRUE(e->vacuum_into(dir.file("enc2.pelmo"), true));
    PagerOptions o2;
    o2.key = test_key();
    // The copy is opened with the key of its source, and page 4 comes back with its reserved end
    // zeroed as in any encrypted database.
    EXPECT_EQ(open_ok(dir.file("enc2.pelmo"), std::move(o2))->get_page(4).value(), sealed_filled(4));
}

}  // namespace
}  // namespace pelmora
