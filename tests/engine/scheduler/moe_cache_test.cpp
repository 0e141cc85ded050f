/*
 * Checks that MoeCache holds entries within a byte budget and, when an insert would overrun it,
 * drops the least recently used ones and returns their keys. Each test builds its own cache, so
 * counters start at zero. The order of inserts and gets inside a test sets the recency that the
 * expected evictions depend on.
 */
#include "engine/scheduler/moe_cache.h"

#include <gtest/gtest.h>

namespace halvoren {
namespace {

std::vector<MoeKey> keys(std::initializer_list<std::pair<uint32_t, uint32_t>> ks) {
    std::vector<MoeKey> out;
    for (auto [l, e] : ks) out.push_back({l, e});
    return out;
}

TEST(MoeCache, ThirdInsertEvictsLeastRecentlyUsed) {
    MoeCache c(100);
    EXPECT_TRUE(c.insert(0, 1, 40).inserted);
    EXPECT_TRUE(c.insert(0, 2, 40).inserted);
    auto third = c.insert(0, 3, 40);
    EXPECT_TRUE(third.inserted);
    EXPECT_EQ(third.evicted, keys({{0, 1}}));
    EXPECT_EQ(c.evictions(), 1u);
    // Three entries would need 120 of the 100 bytes, so one goes and 80 remain.
    EXPECT_EQ(c.used_bytes(), 80u);
    EXPECT_EQ(c.keys_by_recency(), keys({{0, 3}, {0, 2}}));
}

TEST(MoeCache, GetRefreshesSoTheOtherKeyIsEvicted) {
    MoeCache c(100);
    (void)c.insert(0, 1, 40);
    (void)c.insert(0, 2, 40);
    auto hit = c.get(0, 1);
    ASSERT_TRUE(hit);
    EXPECT_EQ(hit->use_count, 2u);
    EXPECT_EQ(hit->bytes, 40u);
    EXPECT_EQ(c.insert(0, 3, 40).evicted, keys({{0, 2}}));
    EXPECT_EQ(c.get(0, 2), std::nullopt);
    EXPECT_EQ(c.hits(), 1u);
    EXPECT_EQ(c.misses(), 1u);
}

TEST(MoeCache, BudgetEdges) {
    MoeCache c(100);
    (void)c.insert(1, 1, 30);
    (void)c.insert(1, 2, 30);
    auto exact = c.insert(1, 3, 100);
    EXPECT_TRUE(exact.inserted);
    // 60 bytes are held and 100 are wanted, so both entries must go, listed oldest first.
    EXPECT_EQ(exact.evicted, keys({{1, 1}, {1, 2}}));
    EXPECT_EQ(c.used_bytes(), 100u);

    auto too_big = c.insert(1, 4, 101);
    EXPECT_FALSE(too_big.inserted);
    // An entry larger than the whole budget is refused without evicting anything.
    EXPECT_TRUE(too_big.evicted.empty());
    EXPECT_TRUE(c.contains(1, 3));

    MoeCache none(0);
    EXPECT_FALSE(none.insert(0, 0, 1).inserted);
    EXPECT_TRUE(none.insert(0, 0, 0).inserted);  // zero bytes fit a zero budget
}

TEST(MoeCache, ReinsertKeepsBytesAndReusesFreedEntries) {
    MoeCache c(100);
    (void)c.insert(0, 0, 60);
    auto again = c.insert(0, 0, 10);
    EXPECT_TRUE(again.inserted);
    EXPECT_EQ(c.used_bytes(), 60u);
    // Insert, repeated insert and this get make three uses.
    EXPECT_EQ(c.get(0, 0)->use_count, 3u);
    for (uint32_t e = 1; e < 20; ++e) (void)c.insert(0, e, 60);  // each evicts the previous
    EXPECT_EQ(c.len(), 1u);
    EXPECT_EQ(c.evictions(), 19u);
    EXPECT_EQ(c.keys_by_recency(), keys({{0, 19}}));
}

}  // namespace
}  // namespace halvoren
