/*
 * Checks PageMap and PageSet by running the same operations on them and on a standard container,
 * then comparing return values, sizes and contents. The map test draws its operations from a
 * seeded generator, so a failure repeats on the next run. The set test uses a short fixed list
 * with repeats and the largest 32-bit page number.
 */
#include "pelmora/pager/page_map.h"

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <set>
#include <vector>

namespace pelmora {
namespace {

// Random inserts, assignments and erases against std::map, over key ranges small enough that
// runs of taken slots wrap around the table's end and erases must close gaps inside them.
TEST(PageMap, AgreesWithStdMapThroughGrowthAndErase) {
    struct Case {
        uint32_t keys;  // keys drawn from 1 .. keys
        int ops;
    };
    for (const Case c : {Case{8, 2000}, Case{40, 20000}, Case{300, 40000}, Case{5000, 60000}}) {
        SCOPED_TRACE(c.keys);
        std::mt19937 rng(c.keys);
        PageMap<uint64_t> map;
        std::map<uint32_t, uint64_t> model;
        for (int op = 0; op < c.ops; ++op) {
            const uint32_t key = 1 + rng() % c.keys;
            const uint64_t value = (uint64_t{rng()} << 32) | rng();
            // Two of the four draws erase, as many as insert, so a key is present about half the
            // time and the table keeps both filling and closing gaps.
            switch (rng() % 4) {
                case 0:
                    EXPECT_EQ(map.insert_or_assign(key, value), !model.contains(key));
                    model[key] = value;
                    break;
                case 1:
                    EXPECT_EQ(map.try_insert(key, value), model.try_emplace(key, value).second);
                    break;
                default:
                    EXPECT_EQ(map.erase(key), model.erase(key) == 1);
                    break;
            }
            ASSERT_EQ(map.size(), model.size()) << "op " << op;
            // A full sweep costs one lookup per key, so the larger ranges do it only on operations
            // 0, 97, 194 and so on.
            if (op % 97 == 0 || c.keys <= 40) {
                for (uint32_t k = 1; k <= c.keys; ++k) {
                    const uint64_t* got = map.find(k);
                    auto want = model.find(k);
                    ASSERT_EQ(got != nullptr, want != model.end()) << "op " << op << " key " << k;
                    if (got) {
                        ASSERT_EQ(*got, want->second) << "op " << op << " key " << k;
                    }
                }
            }
        }
        std::map<uint32_t, uint64_t> seen;
        // emplace gives false for a key already seen, so an entry visited twice fails here; the
        // comparison below could not show it.
        map.for_each([&](uint32_t k, uint64_t v) { EXPECT_TRUE(seen.emplace(k, v).second); });
        EXPECT_EQ(seen, model);
        map.clear();
        EXPECT_TRUE(map.empty());
        for (uint32_t k = 1; k <= c.keys; ++k) EXPECT_FALSE(map.contains(k));
        // A cleared map must take entries again and report the key as new.
        EXPECT_TRUE(map.insert_or_assign(c.keys, 7));
        EXPECT_EQ(*map.find(c.keys), 7u);
    }
}

TEST(PageSet, KeepsEachPageOnce) {
    PageSet set;
    EXPECT_FALSE(set.contains(1));
    EXPECT_FALSE(set.erase(1));
    const std::vector<uint32_t> pages{1, 2, 3, 1u << 20, 4294967295u, 2, 17, 1};
    std::set<uint32_t> model;
    // Eight inserts of six distinct numbers: the second 2 and the second 1 must return false.
    for (uint32_t p : pages) EXPECT_EQ(set.insert(p), model.insert(p).second) << p;
    EXPECT_EQ(set.size(), model.size());
    std::set<uint32_t> seen;
    set.for_each([&](uint32_t p) { seen.insert(p); });
    EXPECT_EQ(seen, model);
    EXPECT_TRUE(set.erase(2));
    EXPECT_FALSE(set.contains(2));
    EXPECT_TRUE(set.contains(4294967295u));
}

}  // namespace
}  // namespace pelmora
