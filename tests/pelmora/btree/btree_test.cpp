/*
 * Tests a B-tree of unsigned 64-bit keys and byte payloads kept in the pages of a Pager, both
 * through its results and through the raw page bytes. Most tests build a small tree with TreeDb,
 * change it by single inserts and deletes, a sorted build or an edit walk, and then compare gets
 * and scans with payloads that bytes_of can generate again from a size and a seed. Others decode
 * pages to check splits, overflow chains and freed pages, where kind 1 is an interior page and
 * kind 2 a leaf. Results are layered: testing the outer result asks whether the call failed, while
 * dereferencing it gives the answer, such as whether a key was found. Bulk changes run between
 * begin_transaction and commit on the pager; an insert made outside a transaction stands by
 * itself.
 */
#include "pelmora/btree/btree.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <random>

#include "pelmora/btree/btree_build.h"
#include "pelmora/btree/btree_edit.h"
#include "tests/pelmora/btree/btree_fixture.h"

namespace pelmora {
namespace {

using testing::bytes_of;
using testing::TreeDb;

// Collects the visited keys as signed ids, in the order the scan yields them. A scan error is a
// non-fatal failure here, so the keys gathered up to that point are still returned and the
// caller's comparison runs as well.
std::vector<int64_t> signed_keys(Pager& p, uint32_t root, std::optional<int64_t> lo, std::optional<int64_t> hi,
                                 bool desc) {
    std::vector<int64_t> out;
    auto r = btree_scan_signed_range(p, root, lo, hi, desc, [&](uint64_t k, std::span<const uint8_t>) -> DbResult<bool> {
        out.push_back(static_cast<int64_t>(k));
        return true;
    });
    EXPECT_TRUE(r);
    return out;
}

TEST(BTree, LocalLimitAndOverflowChains) {
    TreeDb db(512);
    // m is the longest payload kept whole in a leaf, and chunk is how many payload bytes one
    // overflow page takes, 466 on a 512-byte page.
    size_t m = max_local_payload(512), chunk = 512 - 46;
    // The sizes sit on both sides of the two limits: nothing spilled, one byte, exactly one chunk,
    // and one chunk plus a byte. Each size doubles as the key, so cell_of(m + 1) below finds the
    // payload of that length.
    for (size_t n : {m, m + 1, m + chunk, m + chunk + 1}) {
        Bytes payload = bytes_of(n, static_cast<uint32_t>(n));
        ASSERT_TRUE(btree_insert(*db.pager, db.root, n, payload));
        EXPECT_EQ(*btree_get(*db.pager, db.root, n), payload);
    }
    // Exactly the local limit is whole; one more spills one byte.
    LeafCell whole = db.cell_of(m);
    EXPECT_EQ(whole.payload.size(), m);
    EXPECT_FALSE(whole.overflow_page);
    LeafCell spilled = db.cell_of(m + 1);
    EXPECT_EQ(spilled.payload.size(), m);
    ASSERT_TRUE(spilled.overflow_page);
    EXPECT_EQ(read_overflow_chain(*db.pager, *spilled.overflow_page)->size(), 1u);
    // Counts chain pages by following the links: the first four bytes of an overflow page hold the
    // number of the next one, and 0 ends the chain. The key must have a chain, since its
    // overflow_page is dereferenced unchecked.
    auto pages_of = [&](uint64_t key) {
        size_t n = 0;
        for (uint32_t p = *db.cell_of(key).overflow_page; p != 0; ++n) p = load_u32(db.page(p).data());
        return n;
    };
    EXPECT_EQ(pages_of(m + chunk), 1u);  // a tail of exactly one chunk
    EXPECT_EQ(pages_of(m + chunk + 1), 2u);
}

// The page arithmetic relies on the root being the last page before the first chain is allocated,
// so page_count minus root is the number of pages that chain took.
TEST(BTree, ReplacingAndDeletingFreesChains) {
    TreeDb db(1024);
    size_t big = 5000;
    ASSERT_TRUE(btree_insert(*db.pager, db.root, 7, bytes_of(big, 1)));
    uint32_t free_before = db.pager->header().free_page_count;
    uint32_t count = db.pager->page_count();
    ASSERT_TRUE(btree_insert(*db.pager, db.root, 7, bytes_of(10, 2)));
    // The short replacement fits in the leaf, so the whole former chain must have moved to the
    // freelist.
    EXPECT_EQ(db.pager->header().free_page_count, free_before + (count - db.root));
    ASSERT_TRUE(btree_insert(*db.pager, db.root, 7, bytes_of(big, 3)));
    EXPECT_EQ(*btree_get(*db.pager, db.root, 7), bytes_of(big, 3));
    EXPECT_TRUE(*btree_delete(*db.pager, db.root, 7));
    // A second delete of the same key is no error: the call succeeds and answers false.
    EXPECT_FALSE(*btree_delete(*db.pager, db.root, 7));
    // Again each page past the root is free. That also shows that the second long payload did not
    // leave pages of its own outside the freelist.
    EXPECT_EQ(db.pager->header().free_page_count, db.pager->page_count() - db.root);
    EXPECT_FALSE(btree_get(*db.pager, db.root, 7)->has_value());
}

TEST(BTree, AscendingKeysRightAppendAndRootKeepsItsNumber) {
    TreeDb db(512);
    ASSERT_TRUE(db.pager->begin_transaction());
    for (uint64_t k = 1; k <= 400; ++k) ASSERT_TRUE(btree_insert(*db.pager, db.root, k, bytes_of(20, k)));
    ASSERT_TRUE(db.pager->commit());
    auto h = db.header(db.root);
    EXPECT_EQ(h.kind, 1);
    // Right-append leaves every full leaf full: the first child holds the most cells a page takes.
    auto img = db.page(db.root);
    auto first = read_interior_cell(as_u8(std::span<const std::byte>(img)), db.root, 0);
    ASSERT_TRUE(first);
    uint32_t leaf = first->child_page;
    // Follows cell 0 of each interior page down to the leftmost leaf, whatever the height of the
    // tree.
    while (db.header(leaf).kind == 1) {
        auto li = db.page(leaf);
        leaf = read_interior_cell(as_u8(std::span<const std::byte>(li)), leaf, 0)->child_page;
    }
    // One row costs its cell plus a two-byte pointer. The keys in the first leaf are small enough
    // to be encoded in the same length as key 1, so one cell size serves for the division below.
    size_t per_cell = leaf_cell_size(1, 20) + 2;
    // 48 of the 512 bytes are not available to cells and pointers, which leaves 464; the integer
    // division gives the number of whole rows that fit.
    EXPECT_EQ(db.header(leaf).cell_count, (512 - 48) / per_cell);
    auto all = btree_collect_all(*db.pager, db.root);
    ASSERT_EQ(all->size(), 400u);
    for (size_t i = 0; i < 400; ++i) EXPECT_EQ((*all)[i].row_id, i + 1);
}

// Checks the shape after the root's first split: the root page stays where it is and turns
// interior with one separator, and its former cells are spread over two other pages.
TEST(BTree, FirstRootSplitCopiesRootToNewLeftPage) {
    TreeDb db(512);
    uint64_t k = 1000;
    PageImage before;
    // Runs until an insert turns the root from a leaf into an interior page. After the loop,
    // before holds the root's last image as a leaf, taken just ahead of the insert that split it.
    while (db.header(db.root).kind == 2) {
        before = db.page(db.root);
        ASSERT_TRUE(btree_insert(*db.pager, db.root, k, bytes_of(30, k)));  // descending: halves split
        --k;
    }
    auto img = db.page(db.root);
    auto root = as_u8(std::span<const std::byte>(img));
    auto h = *read_page_header(root, db.root);
    ASSERT_EQ(h.cell_count, 1);
    auto cell = *read_interior_cell(root, db.root, 0);
    // L holds the lower half: its largest key is the separator.
    auto left = db.page(cell.child_page);
    auto lh = db.header(cell.child_page);
    // A separator is the largest key of the child on its left, so a search for a key equal to the
    // separator has to go left.
    EXPECT_EQ(*read_leaf_key(as_u8(std::span<const std::byte>(left)), cell.child_page, lh.cell_count - 1), cell.key);
    // The left page cannot be a plain copy of the old root, because part of the cells went to the
    // right page.
    EXPECT_NE(before, left);
    auto right = db.header(*h.right_child);
    EXPECT_GT(right.cell_count, 0);
}

// Replacing a row leaves a hole in the leaf. The insert has to reclaim that space before it
// considers a split, or rewriting one row many times would grow the tree.
TEST(BTree, ReplacementsRepackInsteadOfSplitting) {
    TreeDb db(512);
    ASSERT_TRUE(db.pager->begin_transaction());
    // Four 100-byte payloads nearly fill the page: a fifth would need 500 bytes of payload alone,
    // and 464 are available. The replacements below therefore fit only if the old cell's space is
    // used again.
    for (uint64_t k = 1; k <= 4; ++k) ASSERT_TRUE(btree_insert(*db.pager, db.root, k, bytes_of(100, k)));
    for (uint32_t round = 0; round < 20; ++round) ASSERT_TRUE(btree_insert(*db.pager, db.root, 2, bytes_of(100, round)));
    ASSERT_TRUE(db.pager->commit());
    // The root is still a leaf, so none of the 20 replacements split it.
    EXPECT_EQ(db.header(db.root).kind, 2);
    EXPECT_EQ(*btree_get(*db.pager, db.root, 2), bytes_of(100, 19));
}

TEST(BTree, LargeCellBetweenLargeNeighboursSplitsThreeWays) {
    // On 512-byte pages no two pages hold [140, 348, 140]-byte cells in key order; the insert
    // must still succeed.
    for (bool page1 : {false, true}) {
        // The same case runs with the root on an ordinary page and on page 1, where the database
        // header takes part of the space.
        TreeDb db(512, page1);
        ASSERT_TRUE(btree_insert(*db.pager, db.root, 1, bytes_of(140, 1)));
        ASSERT_TRUE(btree_insert(*db.pager, db.root, 3, bytes_of(140, 3)));
        // Key 2 belongs between the other two. Its 348 bytes together with either 140-byte
        // neighbour make 488, more than the 464 a page offers, so each of the three rows needs a
        // leaf to itself.
        ASSERT_TRUE(btree_insert(*db.pager, db.root, 2, bytes_of(348, 2)));
        for (uint64_t k = 1; k <= 3; ++k) EXPECT_EQ(*btree_get(*db.pager, db.root, k), bytes_of(k == 2 ? 348 : 140, k));
        EXPECT_EQ(btree_collect_all(*db.pager, db.root)->size(), 3u);
    }
    // The largest local cell with a nine-byte key on an empty page-1 leaf.
    TreeDb one(512, true);
    // UINT64_MAX has the longest key encoding, so this cell is the tightest fit for a row that
    // must go into an empty leaf without any split to help.
    ASSERT_TRUE(btree_insert(*one.pager, 1, UINT64_MAX, bytes_of(348, 5)));
    EXPECT_EQ(*btree_get(*one.pager, 1, UINT64_MAX), bytes_of(348, 5));
}

// A tree rooted on page 1 shares that page with the database header. Enough rows go in to make the
// root interior, so the split has to rebuild the page around the header.
TEST(BTree, CatalogRootOnPageOne) {
    TreeDb db(512, true);
    ASSERT_TRUE(db.pager->begin_transaction());
    for (uint64_t k = 1; k <= 200; ++k) ASSERT_TRUE(btree_insert(*db.pager, 1, k * 3, bytes_of(40, k)));
    ASSERT_TRUE(db.pager->commit());
    EXPECT_EQ(db.header(1).kind, 1);
    auto page1 = db.page(1);
    auto stored = db.pager->header().to_bytes();
    // The first 40 bytes of the page must still match the header the pager holds; a root rewrite
    // that started at offset 0 would destroy them.
    EXPECT_TRUE(std::equal(stored.begin(), stored.begin() + 40, page1.begin()));
    for (uint64_t k = 1; k <= 200; ++k) EXPECT_EQ(*btree_get(*db.pager, 1, k * 3), bytes_of(40, k));
    EXPECT_EQ(btree_collect_all(*db.pager, 1)->size(), 200u);
}

// Ids are signed but are stored by their unsigned bit pattern, so -5 and -1 sort after 7 in the
// tree. A signed range that crosses zero is therefore two unsigned ranges, whose order depends on
// the direction of the scan.
TEST(BTree, SignedRangeWorkedExample) {
    TreeDb db;
    for (int64_t id : {-5, -1, 0, 3, 7}) ASSERT_TRUE(btree_insert(*db.pager, db.root, static_cast<uint64_t>(id), {}));
    using V = std::vector<int64_t>;
    // For -3 to 5 ascending, the negative part comes first and yields -1, then the part from 0 to
    // 5 yields 0 and 3. Descending takes the two parts the other way round.
    EXPECT_EQ(signed_keys(*db.pager, db.root, -3, 5, false), (V{-1, 0, 3}));
    EXPECT_EQ(signed_keys(*db.pager, db.root, -3, 5, true), (V{3, 0, -1}));
    EXPECT_EQ(signed_keys(*db.pager, db.root, std::nullopt, std::nullopt, false), (V{-5, -1, 0, 3, 7}));
    EXPECT_EQ(signed_keys(*db.pager, db.root, std::nullopt, std::nullopt, true), (V{7, 3, 0, -1, -5}));
    // A lower bound above the upper one is an empty range, not an error.
    EXPECT_EQ(signed_keys(*db.pager, db.root, 5, 3, false), V{});
    EXPECT_EQ(signed_keys(*db.pager, db.root, -10, -2, false), V{-5});
    EXPECT_EQ(signed_keys(*db.pager, db.root, std::nullopt, -1, false), (V{-5, -1}));
    V all;
    // The plain scan keeps the unsigned order of the tree, which puts the negative ids last.
    ASSERT_TRUE(btree_scan_all(*db.pager, db.root, [&](uint64_t k, std::span<const uint8_t>) -> DbResult<bool> {
        all.push_back(static_cast<int64_t>(k));
        return true;
    }));
    EXPECT_EQ(all, (V{0, 3, 7, -5, -1}));
    // A stop in the first half of a split range ends the scan.
    for (bool desc : {false, true}) {
        V seen;
        ASSERT_TRUE(btree_scan_signed_range(*db.pager, db.root, -3, 5, desc,
                                            [&](uint64_t k, std::span<const uint8_t>) -> DbResult<bool> {
                                                seen.push_back(static_cast<int64_t>(k));
                                                // Stops at the last key of whichever half runs
                                                // first: -1 when ascending, 0 when descending. If
                                                // the stop ended only that half, the scan would go
                                                // on into the other one and seen would be longer.
                                                return !(static_cast<int64_t>(k) == (desc ? 0 : -1));
                                            }));
        EXPECT_EQ(seen, desc ? (V{3, 0}) : (V{-1}));
    }
}

TEST(BTree, ScanStopsAndErrorsPassThrough) {
    TreeDb db(512);
    ASSERT_TRUE(db.pager->begin_transaction());
    // Row 50 alone has a payload too long for a 512-byte page, so the scan that starts there must
    // put the overflow chain together before its callback runs.
    for (uint64_t k = 0; k < 100; ++k) ASSERT_TRUE(btree_insert(*db.pager, db.root, k, bytes_of(k == 50 ? 2000 : 10, k)));
    ASSERT_TRUE(db.pager->commit());
    int calls = 0;
    auto stop = btree_scan_range(*db.pager, db.root, 50, std::nullopt, false,
                                 [&](uint64_t, std::span<const uint8_t> p) -> DbResult<bool> {
                                     ++calls;
                                     EXPECT_EQ(p.size(), 2000u);
                                     return false;
                                 });
    // A scan stopped by its callback is a success whose value is false; dereferencing stop tests
    // that value and not the error state.
    EXPECT_FALSE(*stop);
    EXPECT_EQ(calls, 1);
    auto failed = btree_scan_all(*db.pager, db.root, [](uint64_t k, std::span<const uint8_t>) -> DbResult<bool> {
        // The callback's own error must end the scan and come back unchanged, with no text added
        // around it.
        if (k == 3) return std::unexpected(DbError::constraint("boom"));
        return true;
    });
    EXPECT_EQ(failed.error().text(), "boom");
    // Page 0 and a number past the end of the file are both reported as a missing page, not as
    // corruption.
    EXPECT_EQ(btree_scan_all(*db.pager, 0, [](uint64_t, std::span<const uint8_t>) -> DbResult<bool> { return true; })
                  .error()
                  .kind(),
              DbError::Kind::PageNotFound);
    EXPECT_EQ(btree_get(*db.pager, db.pager->page_count() + 1, 1).error().kind(), DbError::Kind::PageNotFound);
}

// btree_get_large gives what btree_get gives: local payloads, chains of one and of many
// pages (past the size where its storage moves to large blocks), and none for an absent key;
// whatever length it is told to expect, and sized once when told the right one.
TEST(BTree, LargeGetMatchesGet) {
    TreeDb db;
    const size_t m = max_local_payload(4096);
    // With 4096-byte pages one overflow page takes 4050 bytes, so m + 4050 fills a chain of one
    // page exactly, while 3 MiB needs several hundred pages. Size 0 checks that an empty payload
    // is told apart from an absent key.
    const std::vector<size_t> sizes = {0, 10, m, m + 1, m + 4050, 3u << 20};
    ASSERT_TRUE(db.pager->begin_transaction());
    for (size_t i = 0; i < sizes.size(); ++i)
        ASSERT_TRUE(btree_insert(*db.pager, db.root, i + 1, bytes_of(sizes[i], static_cast<uint32_t>(i))));
    ASSERT_TRUE(db.pager->commit());
    for (size_t i = 0; i < sizes.size(); ++i) {
        auto large = btree_get_large(*db.pager, db.root, i + 1);
        // The first test is for an error, the second for the key being present.
        ASSERT_TRUE(large && *large) << sizes[i];
        const Bytes expected = bytes_of(sizes[i], static_cast<uint32_t>(i));
        EXPECT_TRUE(std::equal(expected.begin(), expected.end(), (*large)->begin(), (*large)->end())) << sizes[i];
        // The expected length is a hint only: half of it, the exact length and more than double
        // must give the same bytes.
        for (size_t told : {sizes[i] / 2, sizes[i], 2 * sizes[i] + 1}) {
            auto hinted = btree_get_large(*db.pager, db.root, i + 1, told);
            ASSERT_TRUE(hinted && *hinted) << sizes[i] << " " << told;
            EXPECT_TRUE(std::equal(expected.begin(), expected.end(), (*hinted)->begin(), (*hinted)->end()))
                << sizes[i] << " " << told;
            // An exact hint has to lead to a buffer of just that capacity. Growing step by step,
            // or rounding up, would show here as spare capacity.
            if (told == sizes[i]) EXPECT_EQ((*hinted)->capacity(), sizes[i]);
        }
    }
    // An absent key is a success holding no value, whereas a root page that does not exist is an
    // error.
    auto absent = btree_get_large(*db.pager, db.root, 99);
    ASSERT_TRUE(absent);
    EXPECT_FALSE(*absent);
    EXPECT_EQ(btree_get_large(*db.pager, db.pager->page_count() + 1, 1).error().kind(), DbError::Kind::PageNotFound);
}

// Rows filled in key order that each spill into an overflow page: a scan from a cold cache
// reads the leaves ahead together with the overflow pages between them, and every row
// still comes out whole, ascending and descending.
TEST(BTree, ScanReadsLeavesAheadWithTheirOverflowPages) {
    TreeDb db;
    constexpr uint64_t kRows = 120;
    constexpr size_t kRow = 1800;
    ASSERT_TRUE(db.pager->begin_transaction());
    for (uint64_t k = 1; k <= kRows; ++k)
        ASSERT_TRUE(btree_insert(*db.pager, db.root, k, bytes_of(kRow, static_cast<uint32_t>(k))));
    ASSERT_TRUE(db.pager->commit());
    std::map<uint64_t, uint32_t> overflow;
    // The overflow page numbers are noted before the pager is reopened. Looking them up afterwards
    // would read the leaves and spoil the cold cache.
    for (uint64_t k = 1; k <= kRows; ++k) overflow[k] = db.cell_of(k).overflow_page.value_or(0);
    // The rows are checkpointed and the pager is destroyed before the file is opened again, so the
    // new pager starts with nothing cached by the inserts.
    ASSERT_TRUE(db.pager->checkpoint());
    const std::string path = db.pager->path();
    db.pager.reset();
    auto reopened = Pager::open(path, PagerOptions{});
    ASSERT_TRUE(reopened) << reopened.error().message();
    db.pager = std::move(*reopened);
    Pager& pager = *db.pager;
    // Read ahead by the time row 9 comes out: the overflow pages of the rows of the next
    // few leaves.
    std::vector<uint64_t> ahead;
    // The ascending pass must come first, as it is the one that looks at the cache; by the
    // descending pass the pages have already been read once.
    for (bool descending : {false, true}) {
        std::vector<uint64_t> keys;
        auto r = btree_scan_range(pager, db.root, std::nullopt, std::nullopt, descending,
                                  [&](uint64_t k, std::span<const uint8_t> payload) -> DbResult<bool> {
                                      // At row 9 the callback has not yet been given rows 10 to
                                      // 20, so a cached overflow page of theirs was fetched ahead
                                      // of need. The check covers 11 keys, and the expectation
                                      // after the loop wants all of them.
                                      if (k == 9 && !descending) {
                                          for (uint64_t next = 10; next <= 20; ++next)
                                              if (pager.is_cached(overflow[next])) ahead.push_back(next);
                                      }
                                      keys.push_back(k);
                                      EXPECT_TRUE(std::ranges::equal(payload, bytes_of(kRow, static_cast<uint32_t>(k))))
                                          << k;
                                      return true;
                                  });
        ASSERT_TRUE(r) << r.error().message();
        ASSERT_EQ(keys.size(), kRows);
        // Reversed iterators turn the descending sequence into an ascending one, so the same
        // sortedness test serves both directions.
        EXPECT_TRUE(descending ? std::is_sorted(keys.rbegin(), keys.rend()) : std::is_sorted(keys.begin(), keys.end()));
    }
    EXPECT_EQ(ahead.size(), 11u) << "overflow pages of later leaves were not read ahead";
}

// The key a descending scan meets first: what btree_last_key must answer.
std::optional<uint64_t> last_key_by_scan(Pager& p, uint32_t root, uint64_t hi) {
    // Stays empty when no key is at or below hi. Returning false at the first key ends the scan,
    // and the check on r below looks for an error only, so that stop does not fail it.
    std::optional<uint64_t> out;
    auto r = btree_scan_range(p, root, std::nullopt, hi, true, [&](uint64_t k, std::span<const uint8_t>) -> DbResult<bool> {
        out = k;
        return false;
    });
    EXPECT_TRUE(r) << r.error().message();
    return out;
}

// Compares btree_last_key with the first key of a descending scan for bounds on, between and
// outside the stored keys, and then shows that it does not depend on the payloads.
TEST(BTree, LastKeyReadsKeysOnlyAndSkipsEmptiedLeaves) {
    TreeDb db(512);
    const uint64_t top = uint64_t{1} << 63;
    ASSERT_TRUE(db.pager->begin_transaction());
    // The low keys are 10, 13, 16 and so on up to 397, and those divisible by 7 carry overflow
    // chains. The second group starts at 2^63, which leaves a wide gap between the two.
    for (uint64_t k = 10; k < 400; k += 3) ASSERT_TRUE(btree_insert(*db.pager, db.root, k, bytes_of(k % 7 == 0 ? 1500 : 30, k)));
    for (uint64_t k = top; k < top + 40; ++k) ASSERT_TRUE(btree_insert(*db.pager, db.root, k, bytes_of(30, k)));
    // Whole leaves near the top of the low keys become empty and stay in place.
    for (uint64_t k = 250; k < 400; ++k) (void)btree_delete(*db.pager, db.root, k);
    ASSERT_TRUE(db.pager->commit());
    ASSERT_EQ(db.header(db.root).kind, 1);
    for (uint64_t hi : {uint64_t{0}, uint64_t{9}, uint64_t{10}, uint64_t{11}, uint64_t{100}, uint64_t{247},
                        uint64_t{248}, uint64_t{249}, uint64_t{300}, top - 1, top, top + 5, UINT64_MAX}) {
        auto got = btree_last_key(*db.pager, db.root, hi);
        ASSERT_TRUE(got) << got.error().message();
        EXPECT_EQ(*got, last_key_by_scan(*db.pager, db.root, hi)) << hi;
    }
    // The bound lies just below the upper group, so the answer has to come from across the emptied
    // leaves.
    EXPECT_EQ(*btree_last_key(*db.pager, db.root, top - 1), std::optional<uint64_t>(247));
    EXPECT_EQ(*btree_last_key(*db.pager, db.root, 9), std::nullopt);

    // The last key's overflow chain loops: the scan must fail on it, the key-only walk not.
    TreeDb db2(512);
    for (uint64_t k = 1; k <= 3; ++k) ASSERT_TRUE(btree_insert(*db2.pager, db2.root, k, bytes_of(2000, k)));
    uint32_t first = *db2.cell_of(3).overflow_page;
    ASSERT_TRUE(db2.pager->modify_page(first, [&](uint32_t, std::span<std::byte> p) -> DbResult<void> {
        // Makes the first overflow page name itself as the next one, so following the chain would
        // go round without end.
        store_u32(p.data(), first);
        return {};
    }));
    auto scan = btree_scan_range(*db2.pager, db2.root, std::nullopt, 3, true,
                                 [](uint64_t, std::span<const uint8_t>) -> DbResult<bool> { return false; });
    EXPECT_EQ(scan.error().kind(), DbError::Kind::Corrupted);
    // The answer is still 3, because finding a key takes nothing from its overflow pages.
    EXPECT_EQ(*btree_last_key(*db2.pager, db2.root, UINT64_MAX), std::optional<uint64_t>(3));

    TreeDb empty;
    // An empty root leaf gives no key rather than an error.
    EXPECT_EQ(*btree_last_key(*empty.pager, empty.root, UINT64_MAX), std::nullopt);
}

// Deletes empty the leaves without removing them from the tree or shrinking its height. The same
// rows then go back into the same leaves, so a fill, clear and refill cycle does not grow the
// file.
TEST(BTree, DeleteKeepsStructureAndReusesLeaves) {
    TreeDb db(512);
    ASSERT_TRUE(db.pager->begin_transaction());
    for (uint64_t k = 0; k < 300; ++k) ASSERT_TRUE(btree_insert(*db.pager, db.root, k, bytes_of(30, k)));
    // Measured while the tree is full; the refill at the end must not need a page beyond this
    // count.
    uint32_t pages = db.pager->page_count();
    for (uint64_t k = 0; k < 300; ++k) ASSERT_TRUE(*btree_delete(*db.pager, db.root, k));
    EXPECT_TRUE(btree_collect_all(*db.pager, db.root)->empty());
    // Although no rows are left, the root is still interior, so the tree did not collapse into one
    // leaf.
    EXPECT_EQ(db.header(db.root).kind, 1);
    for (uint64_t k = 0; k < 300; ++k) ASSERT_TRUE(btree_insert(*db.pager, db.root, k, bytes_of(30, k)));
    ASSERT_TRUE(db.pager->commit());
    EXPECT_EQ(db.pager->page_count(), pages);
}

// Loops in the page links must end in a Corrupted error. Without a bound on the descent or on the
// chain walk, these calls would not return.
TEST(BTree, DamagedTreesEndInCorruption) {
    TreeDb db(512);
    for (uint64_t k = 0; k < 60; ++k) ASSERT_TRUE(btree_insert(*db.pager, db.root, k, bytes_of(30, k)));
    ASSERT_EQ(db.header(db.root).kind, 1);
    // The root's right child points back at the root: a cycle.
    ASSERT_TRUE(db.pager->modify_page(db.root, [&](uint32_t no, std::span<std::byte> img) -> DbResult<void> {
        auto h = *read_page_header(as_u8(img), no);
        h.right_child = db.root;
        return write_page_header(as_u8(img), no, h);
    }));
    // Key 59 is the largest one stored and 1000 lies above it, so both calls go through the right
    // child and meet the cycle. The full scan gets there after the left children, and the last-key
    // search starts on that side.
    EXPECT_EQ(btree_get(*db.pager, db.root, 59).error().kind(), DbError::Kind::Corrupted);
    EXPECT_EQ(btree_insert(*db.pager, db.root, 1000, {}).error().kind(), DbError::Kind::Corrupted);
    auto scan = btree_scan_all(*db.pager, db.root, [](uint64_t, std::span<const uint8_t>) -> DbResult<bool> { return true; });
    EXPECT_EQ(scan.error().kind(), DbError::Kind::Corrupted);
    EXPECT_EQ(btree_last_key(*db.pager, db.root, UINT64_MAX).error().kind(), DbError::Kind::Corrupted);

    // An overflow chain that loops.
    TreeDb db2(512);
    ASSERT_TRUE(btree_insert(*db2.pager, db2.root, 1, bytes_of(2000, 1)));
    uint32_t first = *db2.cell_of(1).overflow_page;
    ASSERT_TRUE(db2.pager->modify_page(first, [&](uint32_t, std::span<std::byte> p) -> DbResult<void> {
        store_u32(p.data(), first);
        return {};
    }));
    EXPECT_EQ(btree_get(*db2.pager, db2.root, 1).error().kind(), DbError::Kind::Corrupted);
    // The delete fails as well, since it has to walk the chain to free its pages.
    EXPECT_EQ(btree_delete(*db2.pager, db2.root, 1).error().kind(), DbError::Kind::Corrupted);
}

// Each operation checks the page type before it reads cells, and its message names the type it
// found. The last-key search reports the same text as a scan.
TEST(BTree, ForeignPageTypesAreNamedInErrors) {
    TreeDb db;
    ASSERT_TRUE(db.pager->modify_page(db.root, [](uint32_t, std::span<std::byte> p) -> DbResult<void> {
        // The page type is the first byte of an ordinary page, and the errors below name the value
        // 4 as IndexLeaf.
        p[0] = std::byte{4};
        return {};
    }));
    auto ok = [](uint64_t, std::span<const uint8_t>) -> DbResult<bool> { return true; };
    EXPECT_EQ(btree_get(*db.pager, db.root, 1).error().text(), "Unexpected page type IndexLeaf encountered during BTree search");
    EXPECT_EQ(btree_delete(*db.pager, db.root, 1).error().text(), "Invalid page type for deletion: IndexLeaf");
    EXPECT_EQ(btree_insert(*db.pager, db.root, 1, {}).error().text(), "Invalid page type for insertion: IndexLeaf");
    EXPECT_EQ(btree_scan_all(*db.pager, db.root, ok).error().text(), "Invalid page type during scan: IndexLeaf");
    EXPECT_EQ(btree_last_key(*db.pager, db.root, 1).error().text(), "Invalid page type during scan: IndexLeaf");
}

// Deleting a row must also clear its overflow pages, so that old payload bytes do not linger in
// free pages.
TEST(BTree, FreedChainPagesAreZeroed) {
    TreeDb db(512);
    ASSERT_TRUE(btree_insert(*db.pager, db.root, 1, bytes_of(2000, 1)));
    std::vector<uint32_t> chain;
    // The chain is listed before the delete, because afterwards neither the cell nor the links are
    // there to follow.
    for (uint32_t p = *db.cell_of(1).overflow_page; p != 0; p = load_u32(db.page(p).data())) chain.push_back(p);
    ASSERT_EQ(chain.size(), 4u);
    ASSERT_TRUE(*btree_delete(*db.pager, db.root, 1));
    // The freelist may record itself in the first freed page; the others hold nothing.
    for (size_t i = 0; i < chain.size(); ++i) {
        auto img = db.page(chain[i]);
        size_t nonzero = std::count_if(img.begin(), img.end(), [](std::byte b) { return b != std::byte{0}; });
        EXPECT_LE(nonzero, 16u) << chain[i];
    }
}

// A read-only pager refuses work at the point where it would write. An operation that turns out to
// change nothing, such as deleting an absent key, still succeeds.
TEST(BTree, ReadOnlyRefusesChangesButNotAbsentDeletes) {
    halvoren::testing::TempDir dir;
    std::string path = dir.file("ro.pelmo");
    uint32_t root = 0;
    {
        // The writing pager lives in this block only, so it is closed before the file is opened
        // again read-only.
        PagerOptions o;
        o.page_size = 1024;
        auto p = std::move(*Pager::open(path, o));
        ASSERT_TRUE(p->begin_transaction());
        root = *p->allocate_page();
        PageImage img(1024, std::byte{0});
        // A newly allocated page is not yet a tree: it must be initialised as an empty leaf and
        // written before the first insert can use it as a root.
        init_leaf_page(as_u8(std::span<std::byte>(img)), root);
        ASSERT_TRUE(p->write_page(root, img));
        ASSERT_TRUE(p->commit());
        ASSERT_TRUE(btree_insert(*p, root, 1, bytes_of(10, 1)));
    }
    PagerOptions o;
    o.read_only = true;
    auto p = std::move(*Pager::open(path, o));
    // The two inserts fail at different steps. A 10-byte payload needs no new page and fails when
    // the leaf is modified; a 5000-byte one must first allocate overflow pages and fails there.
    EXPECT_EQ(btree_insert(*p, root, 2, bytes_of(10, 1)).error().message(),
              DbError::transaction("Database is opened read-only: cannot modify page").message());
    EXPECT_EQ(btree_insert(*p, root, 2, bytes_of(5000, 1)).error().message(),
              DbError::transaction("Database is opened read-only: cannot allocate page").message());
    // Key 9 does not exist, so there is nothing to write and the answer is a plain false. Key 1
    // exists, and its delete needs a write and is refused.
    EXPECT_FALSE(*btree_delete(*p, root, 9));
    EXPECT_EQ(btree_delete(*p, root, 1).error().kind(), DbError::Kind::Transaction);
    EXPECT_EQ(*btree_get(*p, root, 1), bytes_of(10, 1));
}

// An insert made outside a transaction must undo its own work when it fails, including overflow
// pages it may have allocated, and must not leave a transaction open.
TEST(BTree, FailedInsertLeavesNothingBehind) {
    TreeDb db(512);
    for (uint64_t k = 0; k < 40; ++k) ASSERT_TRUE(btree_insert(*db.pager, db.root, k, bytes_of(30, k)));
    uint32_t pages = db.pager->page_count();
    // Damage one leaf so the next insert into it fails half way.
    auto img = db.page(db.root);
    uint32_t leaf = read_interior_cell(as_u8(std::span<const std::byte>(img)), db.root, 0)->child_page;
    ASSERT_TRUE(db.pager->modify_page(leaf, [](uint32_t, std::span<std::byte> p) -> DbResult<void> {
        // The leaf header is 8 bytes long, so bytes 8 and 9 are the pointer to the first cell.
        // Overwriting them breaks that cell while the header still looks valid.
        p[8] = std::byte{0xff};
        p[9] = std::byte{0x01};
        return {};
    }));
    // Key 0 lies in the damaged leftmost leaf, and 3000 bytes need an overflow chain, so any page
    // left allocated would show in the page count.
    EXPECT_FALSE(btree_insert(*db.pager, db.root, 0, bytes_of(3000, 1)));
    EXPECT_EQ(db.pager->page_count(), pages);
    EXPECT_FALSE(db.pager->in_transaction());
}

}  // namespace
}  // namespace pelmora

namespace pelmora {
namespace {

// A tree built bottom-up from sorted cells reads like one built by inserts, over a table of
// sizes from empty to several interior levels (512-byte pages), long payloads included, and
// takes later inserts and deletes as any tree does; the root keeps its number.
TEST(BTree, SortedBuildMatchesInsertedTree) {
    for (uint64_t n : {0u, 1u, 7u, 300u, 5000u}) {
        SCOPED_TRACE(n);
        testing::TreeDb db(512);
        // The builder writes into the existing root page, and all its adds and the finish run
        // inside one transaction.
        ASSERT_TRUE(db.pager->begin_transaction());
        SortedTreeBuilder build(*db.pager, db.root);
        // Multiples of 97 get 900 bytes, more than a 512-byte page can hold, so the larger trees
        // also contain overflow chains; the other rows vary from 10 to 49 bytes.
        auto payload = [](uint64_t k) { return testing::bytes_of(k % 97 == 0 ? 900 : 10 + k % 40, uint32_t(k)); };
        for (uint64_t i = 1; i <= n; ++i) ASSERT_TRUE(build.add(i * 3, payload(i * 3)));
        if (n > 0) {
            // Repeating the last key is refused, since keys must rise strictly. The refusal does
            // no harm to the build: finish still succeeds and the tree holds exactly n rows.
            EXPECT_FALSE(build.add(n * 3, payload(1)));  // keys must rise
        }
        ASSERT_TRUE(build.finish());
        ASSERT_TRUE(db.pager->commit());
        auto all = btree_collect_all(*db.pager, db.root);
        ASSERT_TRUE(all) << all.error().message();
        ASSERT_EQ(all->size(), n);
        for (uint64_t i = 1; i <= n; ++i) {
            EXPECT_EQ((*all)[i - 1].row_id, i * 3);
            EXPECT_EQ((*all)[i - 1].payload, payload(i * 3));
        }
        // With n of 1 the probe key would be 1 / 2 * 3 = 0, which is not stored. For n of 7 it is
        // 9, the third key.
        if (n > 1) {
            EXPECT_EQ(btree_get(*db.pager, db.root, n / 2 * 3)->value(), payload(n / 2 * 3));
        }
        ASSERT_TRUE(db.pager->begin_transaction());
        ASSERT_TRUE(btree_insert(*db.pager, db.root, 2, payload(2)));
        // This asserts only that the delete did not fail. In the empty tree key 3 is absent, so
        // the insert of key 2 leaves one row; otherwise one row comes and one goes, and the count
        // stays n.
        ASSERT_TRUE(btree_delete(*db.pager, db.root, 3));
        ASSERT_TRUE(db.pager->commit());
        all = btree_collect_all(*db.pager, db.root);
        ASSERT_TRUE(all);
        EXPECT_EQ(all->size(), n == 0 ? 1u : n);
        EXPECT_EQ(all->front().row_id, 2u);
    }
}

}  // namespace
}  // namespace pelmora

namespace pelmora {
namespace {

// Totals over the leaves of one tree. Dividing used by the leaves' combined capacity gives the
// average fill.
struct LeafFill {
    size_t leaves = 0, used = 0;  // used: header, pointers and cells
};

// Adds the leaves under page to fill by recursion. An interior page has one child per cell and one
// more in right_child, which would be missed if only the cells were followed. Decoding results are
// dereferenced unchecked, so the tree must be sound.
void measure_leaves(testing::TreeDb& db, uint32_t page, LeafFill& fill) {
    auto img = db.page(page);
    auto view = as_u8(std::span<const std::byte>(img));
    auto h = *read_page_header(view, page);
    if (h.kind == 1) {
        for (size_t i = 0; i < h.cell_count; ++i) measure_leaves(db, read_interior_cell(view, page, i)->child_page, fill);
        measure_leaves(db, *h.right_child, fill);
        return;
    }
    ++fill.leaves;
    // Counts 8 bytes of header and a two-byte pointer per cell; the loop below adds the cells
    // themselves.
    fill.used += 8 + 2 * h.cell_count;
    for (size_t i = 0; i < h.cell_count; ++i) fill.used += leaf_cell_size(*read_leaf_key(view, page, i), read_leaf_cell(view, page, i)->payload.size());
}

// Keys in random order, into an empty tree and into one packed full by the sorted build: a
// full leaf shares its cells with a neighbour (or two leaves become three), so leaves stay
// well above half full, and every key reads back.
TEST(BTree, RandomInsertsShareFullLeavesWithNeighbours) {
    for (bool packed : {false, true}) {
        SCOPED_TRACE(packed);
        testing::TreeDb db(4096);
        std::vector<uint64_t> keys;
        // The even keys from 2 to 40000 leave an odd gap below each, which the packed case fills
        // later.
        for (uint64_t k = 1; k <= 20000; ++k) keys.push_back(k * 2);
        std::vector<uint64_t> added = keys;
        if (packed) {
            ASSERT_TRUE(db.pager->begin_transaction());
            SortedTreeBuilder build(*db.pager, db.root);
            for (uint64_t k : keys) ASSERT_TRUE(build.add(k, testing::bytes_of(100, uint32_t(k))));
            ASSERT_TRUE(build.finish());
            ASSERT_TRUE(db.pager->commit());
            for (uint64_t& k : added) k -= 1;  // between the packed keys
            // Leaves the 5000 odd keys from 1 to 9999. They fall among the packed keys 2 to 10000
            // and double the number of rows there, while the leaves further right stay as they
            // were built.
            added.resize(keys.size() / 4);
        }
        // The fixed seed repeats the same insert order on each run, which keeps the measured fill
        // comparable with the limits below.
        std::mt19937_64 rng(11);
        std::shuffle(added.begin(), added.end(), rng);
        LeafFill before;
        // For the unpacked case this is just the empty root leaf; the leaf count is compared only
        // when the tree was packed.
        measure_leaves(db, db.root, before);
        ASSERT_TRUE(db.pager->begin_transaction());
        for (uint64_t k : added) ASSERT_TRUE(btree_insert(*db.pager, db.root, k, testing::bytes_of(100, uint32_t(k))));
        ASSERT_TRUE(db.pager->commit());
        LeafFill after;
        measure_leaves(db, db.root, after);
        // The capacity of a leaf is the page without its tail. The page header stays in it because
        // used counts the header too.
        const double fill = double(after.used) / double(after.leaves * (4096 - kPageTail));
        // Halves splits leave about 0.69 after random inserts and double a packed tree's leaves.
        EXPECT_GT(fill, packed ? 0.72 : 0.76);
        if (packed) {
            EXPECT_LT(after.leaves, before.leaves * 3 / 2);
        }
        auto all = btree_collect_all(*db.pager, db.root);
        ASSERT_TRUE(all);
        // The unpacked tree received only the added keys, which are the even keys themselves. The
        // packed one holds both sets, so the two lists are joined and sorted.
        std::vector<uint64_t> want = packed ? keys : std::vector<uint64_t>{};
        want.insert(want.end(), added.begin(), added.end());
        std::sort(want.begin(), want.end());
        ASSERT_EQ(all->size(), want.size());
        for (size_t i = 0; i < want.size(); ++i) {
            ASSERT_EQ((*all)[i].row_id, want[i]);
            ASSERT_EQ((*all)[i].payload, testing::bytes_of(100, uint32_t(want[i])));
        }
    }
}

}  // namespace
}  // namespace pelmora

namespace pelmora {
namespace {

using Contents = std::map<uint64_t, Bytes>;

// Every key is found from the root and a full scan gives the contents in order.
void expect_tree_holds(Pager& pager, uint32_t root, const Contents& want) {
    std::vector<std::pair<uint64_t, Bytes>> got;
    ASSERT_TRUE(btree_scan_all(pager, root, [&](uint64_t k, std::span<const uint8_t> p) -> DbResult<bool> {
        got.emplace_back(k, Bytes(p.begin(), p.end()));
        return true;
    }));
    const std::vector<std::pair<uint64_t, Bytes>> in_order(want.begin(), want.end());
    ASSERT_EQ(got, in_order);
    for (const auto& [k, v] : want) {
        auto r = btree_get(pager, root, k);
        ASSERT_TRUE(r && *r) << k;
        EXPECT_EQ(**r, v) << k;
    }
}

// Ascending inserts go straight to the rightmost leaf they found last; whatever else changes
// the tree in between (rollbacks, deletes at the right edge, splits, other trees and other
// files with the same page numbers) sends the next insert down from the root again.
TEST(BTree, AscendingInsertsStayCorrectAfterOtherChanges) {
    struct World {
        TreeDb db{512}, other{512};
        // Must be declared after db, because its initialiser allocates a root in that file.
        uint32_t second = db.new_tree();  // another tree of the same file
        Contents m, m2, m3;               // db.root, second, other.root
    };
    // Inserts one row and records it in the model once the insert has succeeded, so the model does
    // not run ahead of the tree.
    auto put = [](Pager& p, uint32_t root, Contents& m, uint64_t k) {
        Bytes v = bytes_of(20 + k % 50, static_cast<uint32_t>(k));
        ASSERT_TRUE(btree_insert(p, root, k, v)) << k;
        m[k] = std::move(v);
    };
    auto undone = [&](World& w, uint64_t from, uint64_t to) {
        // Works on a copy of the model: these rows are about to be rolled back, so w.m must not
        // learn of them.
        Contents scratch = w.m;
        for (uint64_t k = from; k < to; ++k) put(*w.db.pager, w.db.root, scratch, k);
    };
    auto undone_to_savepoint = [&](uint64_t count) {
        // The returned function runs after this lambda has ended, so count is captured by value; a
        // reference to the parameter would dangle.
        return [&, count](World& w) {
            ASSERT_TRUE(w.db.pager->savepoint("s"));
            undone(w, 1000, 1000 + count);
            ASSERT_TRUE(w.db.pager->rollback_to_savepoint("s"));
            // Rolling back to a savepoint keeps it in place, so it is released separately.
            ASSERT_TRUE(w.db.pager->release_savepoint("s"));
        };
    };
    struct Case {
        const char* name;
        std::function<void(World&)> between;
    };
    const std::vector<Case> cases = {
        {"rollback to a savepoint undoes splits", undone_to_savepoint(400)},
        {"rollback to a savepoint undoes cells of the leaf", undone_to_savepoint(3)},
        {"whole transaction rolled back",
         [&](World& w) {
             // The first 900 rows are committed so that they survive the rollback. A new
             // transaction is opened at the end because the common code after this step inserts
             // and commits.
             ASSERT_TRUE(w.db.pager->commit());
             ASSERT_TRUE(w.db.pager->begin_transaction());
             undone(w, 1000, 1300);
             ASSERT_TRUE(w.db.pager->rollback());
             ASSERT_TRUE(w.db.pager->begin_transaction());
         }},
        {"last keys deleted, then keys between",
         [&](World& w) {
             // Removes the right end of the tree and refills part of it, so the largest key drops
             // from 899 to 699.
             for (uint64_t k = 600; k < 900; ++k) {
                 ASSERT_TRUE(btree_delete(*w.db.pager, w.db.root, k));
                 w.m.erase(k);
             }
             for (uint64_t k = 650; k < 700; ++k) put(*w.db.pager, w.db.root, w.m, k);
         }},
        {"inserts below the last key split left leaves",
         [&](World& w) {
             // Makes 100897 the largest key, then inserts downwards from 99999 to 99102. The
             // common inserts from 3000 on then belong in the middle of the tree, and appending
             // them at the right edge would break the key order.
             for (uint64_t k = 0; k < 900; k += 3) put(*w.db.pager, w.db.root, w.m, 100000 + k);
             for (uint64_t k = 1; k < 900; k += 3) put(*w.db.pager, w.db.root, w.m, 100000 - k);
         }},
        {"other trees and another file in turn",
         [&](World& w) {
             for (uint64_t k = 2000; k < 2600; ++k) {
                 // Odd keys go to the first tree and even keys to the second, with every third key
                 // also going to the other file, so consecutive inserts keep changing tree.
                 if (k % 2) put(*w.db.pager, w.db.root, w.m, k);
                 else put(*w.db.pager, w.second, w.m2, k);
                 // The other file's tree has the same root page number.
                 if (k % 3 == 0) put(*w.other.pager, w.other.root, w.m3, k);
             }
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        World w;
        // Equal root numbers are what make the two files easy to confuse; without them the last
        // case would prove little.
        ASSERT_EQ(w.db.root, w.other.root);
        ASSERT_TRUE(w.db.pager->begin_transaction());
        ASSERT_TRUE(w.other.pager->begin_transaction());
        // Ascending inserts set up a remembered rightmost leaf. The case's change comes next, and
        // the inserts from 3000 on show whether that memory is still trusted when it should not
        // be.
        for (uint64_t k = 0; k < 900; ++k) put(*w.db.pager, w.db.root, w.m, k);
        c.between(w);
        for (uint64_t k = 3000; k < 3600; ++k) put(*w.db.pager, w.db.root, w.m, k);
        ASSERT_TRUE(w.db.pager->commit());
        ASSERT_TRUE(w.other.pager->commit());
        expect_tree_holds(*w.db.pager, w.db.root, w.m);
        // Cases that do not touch the other two trees leave their models empty, and then this
        // checks that nothing strayed into them.
        expect_tree_holds(*w.db.pager, w.second, w.m2);
        expect_tree_holds(*w.other.pager, w.other.root, w.m3);
    }
}

// Keeps, removes or replaces each visited key as its script says, failing at one key when
// asked; with a side tree it writes that one at every visit, so that the walk's leaf is
// spilled from a small cache between cells.
struct ScriptedEditor : RangeEditor {
    bool holds = false;  // reads nothing of the tree
    std::function<CellEdit::Kind(uint64_t)> script;
    // Visiting this key returns an error before any side write or edit is made for it.
    std::optional<uint64_t> fail_at;
    Pager* pager = nullptr;
    uint32_t side = 0;
    // Holds the bytes of the latest replacement. As a member it outlives the visit that hands it
    // to CellEdit::replace.
    Bytes next;

    // Multiples of 3 grow to 400 bytes, which can force a split, and the others shrink to 5. The
    // seed is key + 1, so the contents differ from the original row, which is seeded with the key
    // itself.
    static Bytes replacement(uint64_t key) { return bytes_of(key % 3 == 0 ? 400 : 5, static_cast<uint32_t>(key + 1)); }

    DbResult<CellEdit> visit(uint64_t key, std::span<const uint8_t>) override {
        if (fail_at && key == *fail_at) return std::unexpected(DbError::internal("stopped"));
        if (side != 0) {
            // The side tree must have a root of its own, and pager must be set when side is not 0.
            // A failed side write ends the walk with that error.
            if (auto r = btree_insert(*pager, side, key, bytes_of(300, static_cast<uint32_t>(key))); !r)
                return std::unexpected(r.error());
        }
        switch (script(key)) {
            case CellEdit::Kind::Keep: return CellEdit::keep();
            case CellEdit::Kind::Remove: return CellEdit::remove();
            case CellEdit::Kind::Replace: next = replacement(key); return CellEdit::replace(next);
        }
        return CellEdit::keep();
    }
    // Tells the walk whether this editor may look at the tree being edited. An editor that does
    // not lets the walk delay removals, since nobody could notice the difference.
    [[nodiscard]] bool reads_own_tree() const override { return !holds; }
};

// A walk that holds a leaf's removals back ends as the walk that makes each at once: the
// same cells, the same pages in use, chains freed, whole leaves emptied and filled again,
// with or without the leaf spilled between its cells, and after a failure part way.
TEST(BTree, EditWalkHoldingRemovalsEndsAsOneByOne) {
    using Kind = CellEdit::Kind;
    struct Case {
        const char* name;
        std::function<Kind(uint64_t)> script;
        std::optional<uint64_t> fail_at;
    };
    const std::vector<Case> cases = {
        {"every second key", [](uint64_t k) { return k % 2 == 0 ? Kind::Remove : Kind::Keep; }, std::nullopt},
        {"whole leaves", [](uint64_t k) { return k >= 100 && k < 400 ? Kind::Remove : Kind::Keep; }, std::nullopt},
        {"first and last key", [](uint64_t k) { return k == 0 || k == 599 ? Kind::Remove : Kind::Keep; }, std::nullopt},
        {"every key", [](uint64_t) { return Kind::Remove; }, std::nullopt},
        {"removals among replacements",
         [](uint64_t k) { return k % 5 == 0 ? Kind::Replace : k % 5 < 3 ? Kind::Remove : Kind::Keep; }, std::nullopt},
        {"failure part way", [](uint64_t k) { return k % 3 == 0 ? Kind::Keep : Kind::Remove; }, 333},
    };
    // Every seventh row has 500 bytes, more than a 512-byte page can hold beside its header, so
    // removals also have overflow chains to free.
    auto payload = [](uint64_t k) { return bytes_of(k % 7 == 0 ? 500 : 20 + k % 40, static_cast<uint32_t>(k)); };
    for (const Case& c : cases) {
        for (const bool spills : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (spills ? ", spilled between cells" : ""));
            Contents want;
            for (uint64_t k = 0; k < 600; ++k) {
                // After a failure the keys from fail_at on must be untouched, while the edits
                // before it stay, held-back removals included. With 333, keys 331 and 332 are gone
                // and 334 remains.
                const Kind kind = c.fail_at && k >= *c.fail_at ? Kind::Keep : c.script(k);
                if (kind == Kind::Keep) want[k] = payload(k);
                if (kind == Kind::Replace) want[k] = ScriptedEditor::replacement(k);
            }
            std::vector<uint32_t> in_use;
            for (const bool holds : {false, true}) {
                // The spilling variant combines a small cache with writes to the side tree. The
                // side tree is created in both variants, and editor.side of 0 switches the writes
                // off.
                TreeDb db(512, false, spills ? 8 : 0);
                const uint32_t side = db.new_tree();
                ASSERT_TRUE(db.pager->begin_transaction());
                for (uint64_t k = 0; k < 600; ++k) ASSERT_TRUE(btree_insert(*db.pager, db.root, k, payload(k)));
                ScriptedEditor editor;
                editor.holds = holds;
                editor.script = c.script;
                editor.fail_at = c.fail_at;
                editor.pager = db.pager.get();
                editor.side = spills ? side : 0;
                auto r = btree_edit_range(*db.pager, db.root, 0, UINT64_MAX, editor);
                if (c.fail_at) {
                    ASSERT_FALSE(r);
                    EXPECT_EQ(r.error().message(), "Internal error: stopped");
                } else {
                    ASSERT_TRUE(r) << r.error().message();
                }
                expect_tree_holds(*db.pager, db.root, want);
                // Counts pages that are not free. It is taken before the refill, so it reflects
                // the walk alone, and must match between the two ways of removing.
                in_use.push_back(db.pager->page_count() - db.pager->header().free_page_count);
                // Emptied leaves take cells again.
                Contents refilled = want;
                // Goes over the key span that the whole-leaves case emptied; keys that survived
                // the walk are replaced instead.
                for (uint64_t k = 100; k < 400; k += 3) {
                    refilled[k] = bytes_of(60, static_cast<uint32_t>(k));
                    ASSERT_TRUE(btree_insert(*db.pager, db.root, k, refilled[k]));
                }
                ASSERT_TRUE(db.pager->commit());
                expect_tree_holds(*db.pager, db.root, refilled);
            }
            EXPECT_EQ(in_use[0], in_use[1]);
        }
    }
}

// A list of ranges walked in one call (a later range starting in the leaf the one before
// ended in) against one walk per range: the same keys visited in the same order, the same
// cells and the same pages in use, also where replacements split the leaf under the walk
// and where the list is not ascending.
TEST(BTree, EditWalkOverRangesEndsAsOneWalkPerRange) {
    using Kind = CellEdit::Kind;
    using Ranges = std::vector<std::pair<uint64_t, uint64_t>>;
    // Notes each key before passing it on, so the order of visits can be compared as well as the
    // outcome. Its side stays 0, so the inherited visit does not use the unset pager.
    struct Recording : ScriptedEditor {
        std::vector<uint64_t> visited;
        DbResult<CellEdit> visit(uint64_t key, std::span<const uint8_t> payload) override {
            visited.push_back(key);
            return ScriptedEditor::visit(key, payload);
        }
    };
    Ranges every_third, clusters, mixed, each_of_few;
    for (uint64_t k = 1; k < 600; k += 3) every_third.emplace_back(k, k);
    for (uint64_t k = 1; k < 7; ++k) each_of_few.emplace_back(k, k);
    for (uint64_t k = 0; k < 600; k += 37) clusters.emplace_back(k, k + 4);
    // Covers neighbouring single keys, a step back, a wide range over ground already edited, a
    // range without keys, an inverted one and an open end. Under mix, {300, 310} removes 301, 302,
    // 306 and 307, so {7, 400} meets only the survivors a second time.
    mixed = {{5, 5}, {6, 6}, {300, 310}, {299, 299}, {7, 400}, {900, 1000}, {20, 10}, {598, UINT64_MAX}};
    struct Case {
        const char* name;
        std::function<Kind(uint64_t)> script;
        // Points at one of the lists above, which live as long as the test does.
        const Ranges* ranges;
        uint64_t first = 0, keys = 600;  // few small rows: the root is the one leaf until a replacement splits it
    };
    auto replace_all = [](uint64_t) { return Kind::Replace; };
    auto removals = [](uint64_t k) { return k % 2 == 0 ? Kind::Remove : Kind::Keep; };
    auto mix = [](uint64_t k) { return k % 5 == 0 ? Kind::Replace : k % 5 < 3 ? Kind::Remove : Kind::Keep; };
    const std::vector<Case> cases = {
        {"single keys, replaced (splits)", replace_all, &every_third},
        {"single keys, removed", removals, &every_third},
        {"clusters, mixed", mix, &clusters},
        {"clusters, replaced", replace_all, &clusters},
        {"not ascending, mixed", mix, &mixed},
        {"a root leaf split under the walk", replace_all, &each_of_few, 1, 6},
    };
    // In the six-row case the payloads are 21 to 26 bytes, 141 in total, so they share the root
    // leaf until keys 3 and 6 are replaced by 400 bytes.
    auto payload = [](uint64_t k) { return bytes_of(k % 7 == 0 ? 500 : 20 + k % 40, static_cast<uint32_t>(k)); };
    for (const Case& c : cases) {
        for (const bool holds : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (holds ? ", removals held" : ""));
            std::vector<std::vector<uint64_t>> visited;
            std::vector<Contents> contents;
            std::vector<uint32_t> in_use;
            for (const bool one_call : {false, true}) {
                TreeDb db(512);
                ASSERT_TRUE(db.pager->begin_transaction());
                for (uint64_t k = c.first; k < c.first + c.keys; ++k)
                    ASSERT_TRUE(btree_insert(*db.pager, db.root, k, payload(k)));
                Recording editor;
                editor.holds = holds;
                editor.script = c.script;
                if (one_call) {
                    auto r = btree_edit_ranges(*db.pager, db.root, *c.ranges, editor);
                    ASSERT_TRUE(r) << r.error().message();
                } else {
                    for (const auto& [lo, hi] : *c.ranges) {
                        auto r = btree_edit_range(*db.pager, db.root, lo, hi, editor);
                        ASSERT_TRUE(r) << r.error().message();
                    }
                }
                ASSERT_TRUE(db.pager->commit());
                Contents got;
                ASSERT_TRUE(btree_scan_all(*db.pager, db.root, [&](uint64_t k, std::span<const uint8_t> p) -> DbResult<bool> {
                    got[k] = Bytes(p.begin(), p.end());
                    return true;
                }));
                // The model comes from the scan itself, so this checks that lookups from the root
                // agree with the scan; whether the contents are right is settled by comparing the
                // two runs below.
                expect_tree_holds(*db.pager, db.root, got);
                visited.push_back(editor.visited);
                contents.push_back(std::move(got));
                in_use.push_back(db.pager->page_count() - db.pager->header().free_page_count);
            }
            // Guards the comparisons that follow: two walks that visited nothing would also be
            // equal.
            EXPECT_FALSE(visited[0].empty());
            EXPECT_EQ(visited[0], visited[1]);
            EXPECT_EQ(contents[0], contents[1]);
            EXPECT_EQ(in_use[0], in_use[1]);
        }
    }
}

// Held removals rolled back with their savepoint leave the tree as it was; made again and
// committed, they stay.
TEST(BTree, EditWalkHoldingRemovalsRollsBackWithASavepoint) {
    // A small cache lets leaves be spilled during the walk, so the rollback has to cope with pages
    // that have already left memory.
    TreeDb db(512, false, 8);
    Contents all, odd;
    ASSERT_TRUE(db.pager->begin_transaction());
    for (uint64_t k = 0; k < 400; ++k) {
        all[k] = bytes_of(k % 7 == 0 ? 500 : 30, static_cast<uint32_t>(k));
        ASSERT_TRUE(btree_insert(*db.pager, db.root, k, all[k]));
        if (k % 2 == 1) odd[k] = all[k];
    }
    ASSERT_TRUE(db.pager->commit());
    // Taken after the commit, as the number the freelist must return to when the savepoint is
    // rolled back.
    const uint32_t free_before = db.pager->header().free_page_count;
    ScriptedEditor editor;
    editor.holds = true;
    editor.script = [](uint64_t k) { return k % 2 == 0 ? CellEdit::Kind::Remove : CellEdit::Kind::Keep; };
    ASSERT_TRUE(db.pager->begin_transaction());
    ASSERT_TRUE(db.pager->savepoint("s"));
    ASSERT_TRUE(btree_edit_range(*db.pager, db.root, 0, UINT64_MAX, editor));
    // The held removals must be visible once the walk returns, before any commit or rollback.
    expect_tree_holds(*db.pager, db.root, odd);
    ASSERT_TRUE(db.pager->rollback_to_savepoint("s"));
    ASSERT_TRUE(db.pager->release_savepoint("s"));
    expect_tree_holds(*db.pager, db.root, all);
    // The chains freed by the walk, such as those of keys 0, 14 and 28, belong to rows that are
    // back, so their pages must have left the freelist again.
    EXPECT_EQ(db.pager->header().free_page_count, free_before);
    // The same walk runs a second time in the same transaction, to show that nothing left from the
    // undone one disturbs it.
    ASSERT_TRUE(btree_edit_range(*db.pager, db.root, 0, UINT64_MAX, editor));
    ASSERT_TRUE(db.pager->commit());
    expect_tree_holds(*db.pager, db.root, odd);
    EXPECT_GT(db.pager->header().free_page_count, free_before);  // the removed rows' chains
}

}  // namespace
}  // namespace pelmora
