// After each commit and rollback the pages a transaction changed rejoin the evictable pages
// at their place in recency: a full cache then gives up its least recently used page, as
// the pages' ticks order them (lru_order). Random reads and writes over more pages than the
// cache holds, with transactions large enough to spill, committed or rolled back; at the
// end every committed image is read back after a reopen.
#include "pelmora/pager/pager.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <vector>

#include "tests/support/temp_dir.h"

namespace pelmora {
namespace {

constexpr uint32_t kRecencyPages = 40;
constexpr size_t kRecencyCache = 8;

PageImage recency_image(uint32_t page, uint32_t round) {
    return PageImage(4096, std::byte{static_cast<uint8_t>(page * 7 + round)});
}

// Two reads of pages not cached: each must evict the oldest listed page but page 1.
void expect_eviction_by_recency(Pager& p) {
    for (int step = 0; step < 2; ++step) {
        if (p.cached_page_count() < kRecencyCache) return;
        std::vector<uint32_t> order = p.lru_order();
        std::erase(order, 1u);
        ASSERT_FALSE(order.empty());
        uint32_t fresh = 2;
        while (fresh <= kRecencyPages && p.is_cached(fresh)) ++fresh;
        ASSERT_LE(fresh, kRecencyPages);
        ASSERT_TRUE(p.read_page(fresh));
        EXPECT_FALSE(p.is_cached(order.front())) << "page " << order.front() << " should have gone";
        for (size_t i = 1; i < order.size(); ++i) EXPECT_TRUE(p.is_cached(order[i])) << "page " << order[i];
    }
}

TEST(PagerRecency, ChangedPagesRejoinTheEvictionOrderByTheirTicks) {
    halvoren::testing::TempDir dir;
    PagerOptions o;
    o.cache_capacity = kRecencyCache;
    auto opened = Pager::open(dir.file("db.pelmo"), std::move(o));
    ASSERT_TRUE(opened) << opened.error().message();
    Pager& p = **opened;
    ASSERT_TRUE(p.begin_transaction());
    for (uint32_t i = 2; i <= kRecencyPages; ++i) {
        auto page = p.allocate_page();
        ASSERT_TRUE(page);
        ASSERT_TRUE(p.write_page(*page, recency_image(*page, 0)));
    }
    ASSERT_TRUE(p.commit());
    std::mt19937 rng(5);
    auto page = [&] { return 2 + static_cast<uint32_t>(rng() % (kRecencyPages - 1)); };
    std::map<uint32_t, uint32_t> committed;  // page -> the round whose image it holds
    for (uint32_t round = 1; round <= 200; ++round) {
        SCOPED_TRACE(round);
        for (int i = static_cast<int>(rng() % 6); i > 0; --i) ASSERT_TRUE(p.read_page(page()));
        ASSERT_TRUE(p.begin_transaction());
        // Up to a dozen writes, and now and then hundreds: past the cache's dirty limit pages
        // spill to the log and are pinned again when they come back.
        std::map<uint32_t, uint32_t> written;
        for (int i = static_cast<int>(round % 10 == 0 ? 300 : 1 + rng() % 12); i > 0; --i) {
            if (rng() % 3 == 0) ASSERT_TRUE(p.read_page(page()));
            const uint32_t n = page();
            ASSERT_TRUE(p.write_page(n, recency_image(n, round)));
            written[n] = round;
        }
        if (rng() % 4 == 0) {
            ASSERT_TRUE(p.rollback());
        } else {
            ASSERT_TRUE(p.commit());
            for (const auto& [n, r] : written) committed[n] = r;
        }
        expect_eviction_by_recency(p);
    }
    // Every committed image is there after a reopen.
    opened->reset();
    PagerOptions again;
    again.cache_capacity = kRecencyCache;
    auto reopened = Pager::open(dir.file("db.pelmo"), std::move(again));
    ASSERT_TRUE(reopened) << reopened.error().message();
    for (uint32_t n = 2; n <= kRecencyPages; ++n) {
        auto image = (*reopened)->get_page(n);
        ASSERT_TRUE(image) << image.error().message();
        auto it = committed.find(n);
        EXPECT_TRUE(*image == recency_image(n, it == committed.end() ? 0 : it->second)) << "page " << n;
    }
}

}  // namespace
}  // namespace pelmora
