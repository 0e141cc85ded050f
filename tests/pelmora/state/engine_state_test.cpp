// Engine state and its parse caches.
#include "pelmora/state/engine_state.h"

#include <gtest/gtest.h>

#include "pelmora/database/database.h"
#include "tests/support/temp_dir.h"

namespace pelmora {
namespace {

using halvoren::testing::TempDir;

TEST(ParseCache, EvictsFirstInFirstOutAt256) {
    TempDir dir;
    auto db = Database::open(dir.file("a.pelmo"));
    ASSERT_TRUE(db) << db.error().message();
    auto texts = [](int i) { return "PRAGMA table_info(t" + std::to_string(i) + ")"; };
    // One text more than the 256 places: storing text 257 pushes out text 1 and leaves 2 to 257.
    for (int i = 1; i <= 257; ++i) ASSERT_TRUE(db->query(texts(i)));
    db->with_locked_state([&](EngineState& s, Pager&) {
        EXPECT_EQ(s.statement_cache.size(), 256u);
        EXPECT_FALSE(s.statement_cache.contains(texts(1)));
        EXPECT_TRUE(s.statement_cache.contains(texts(2)));
        EXPECT_TRUE(s.statement_cache.contains(texts(257)));
        EXPECT_EQ(s.statement_cache_keys.front()->text, texts(2));
    });
    // A hit does not make the entry younger: text 2 is still the next to go.
    ASSERT_TRUE(db->query(texts(2)));
    // Text 1 was evicted, so this is a miss that needs a place. Text 2 goes although it was just
    // used; eviction by last use would have taken text 3.
    ASSERT_TRUE(db->query(texts(1)));
    db->with_locked_state([&](EngineState& s, Pager&) {
        EXPECT_FALSE(s.statement_cache.contains(texts(2)));
        EXPECT_TRUE(s.statement_cache.contains(texts(1)));
    });
}

TEST(ParseCache, KeysAreExactBytesAndFailuresAreNotCached) {
    TempDir dir;
    auto db = Database::open(dir.file("a.pelmo"));
    ASSERT_TRUE(db);
    // The three spellings differ only in letter case or by one space, and each gets its own entry
    // because the text is not normalized before lookup.
    ASSERT_TRUE(db->query("PRAGMA foreign_keys"));
    ASSERT_TRUE(db->query("pragma foreign_keys"));
    ASSERT_TRUE(db->query("PRAGMA  foreign_keys"));
    // The same bad text runs twice to show that the second failure equals the first.
    auto bad1 = db->execute("CREATE TABEL t (a INTEGER)");
    auto bad2 = db->execute("CREATE TABEL t (a INTEGER)");
    ASSERT_FALSE(bad1);
    ASSERT_FALSE(bad2);
    EXPECT_EQ(bad1.error(), bad2.error());
    // Text without a statement succeeds with nothing to do, and adds no entry either.
    EXPECT_EQ(*db->execute("-- only a comment"), 0u);
    EXPECT_TRUE(db->query("/* nothing */")->empty());
    db->with_locked_state([&](EngineState& s, Pager&) {
        EXPECT_EQ(s.statement_cache.size(), 3u);
        // The key list decides what is evicted, so it must stay as long as the map.
        EXPECT_EQ(s.statement_cache_keys.size(), 3u);
    });
}

TEST(ParseCache, ExpressionCacheEmptiesWhenFull) {
    TempDir dir;
    auto db = Database::open(dir.file("a.pelmo"));
    ASSERT_TRUE(db);
    // An ASSERT that fails in here leaves only the lambda, not the whole test.
    db->with_locked_state([&](EngineState& s, Pager&) {
        for (int i = 0; i < 256; ++i) ASSERT_TRUE(parse_expression_cached(s, "a > " + std::to_string(i)));
        EXPECT_EQ(s.expression_cache.size(), 256u);
        ASSERT_TRUE(parse_expression_cached(s, "a > 0"));  // a hit changes nothing
        EXPECT_EQ(s.expression_cache.size(), 256u);
        // The 257th expression finds the cache full. All 256 entries are dropped before it is
        // stored, hence a size of 1, unlike the statement cache, which gives up one entry at a
        // time.
        auto cond = parse_expression_cached(s, "b = 'x'");
        ASSERT_TRUE(cond);
        EXPECT_EQ(s.expression_cache.size(), 1u);
        EXPECT_TRUE(s.expression_cache.contains("b = 'x'"));
        // A failed parse is not stored and does not disturb the entry already there.
        EXPECT_FALSE(parse_expression_cached(s, "= ="));
        EXPECT_EQ(s.expression_cache.size(), 1u);
    });
}

TEST(EngineState, FreshDatabaseDefaults) {
    TempDir dir;
    auto db = Database::open(dir.file("a.pelmo"));
    ASSERT_TRUE(db);
    auto rows = db->query("PRAGMA foreign_keys");
    ASSERT_TRUE(rows);
    ASSERT_EQ(rows->size(), 1u);
    // Foreign keys are enforced unless switched off.
    EXPECT_EQ((*rows)[0].values[0], Value::integer(1));
    ASSERT_TRUE(db->execute("CREATE TABLE t (a INTEGER)"));
    db->with_locked_state([&](EngineState& s, Pager& p) {
        EXPECT_FALSE(s.system_versioning);
        EXPECT_FALSE(s.catalog.get_table("t")->system_versioning);
        EXPECT_EQ(p.page_size(), 4096);
        EXPECT_EQ(p.checkpoint_threshold(), 1000u);
    });
}

}  // namespace
}  // namespace pelmora
