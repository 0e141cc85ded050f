/*
 * Exercises row history: each version is a record with a valid_from and valid_to stamp, and an
 * open version carries kOpenVersion as its end. An update closes the current version and writes
 * the next with the same stamp; a delete only closes. Reads at a given stamp pick the version
 * whose range covers it. The tests go from the record text and stamp generation, through the
 * in-memory store, to a real file that is closed and opened again.
 */
#include "pelmora/catalog/time_travel.h"

#include <gtest/gtest.h>

#include "memory_catalog_storage.h"
#include "pelmora/btree/record_codec.h"
#include "pelmora/catalog/pager_catalog_storage.h"
#include "pelmora/pager/pager.h"
#include "tests/support/temp_dir.h"

namespace pelmora {
namespace {

TEST(TimeTravelJson, RecordForm) {
    // The open marker is written as the largest 64-bit unsigned number, and the payload as a list
    // of byte values.
    TemporalRecord r{1, "users", 7, 100, kOpenVersion, {1, 2, 255}};
    const std::string text = serialize_temporal_record(r);
    EXPECT_EQ(text,
              R"({"id":1,"table_name":"users","row_id":7,"valid_from":100,"valid_to":18446744073709551615,"payload":[1,2,255]})");
    EXPECT_EQ(*deserialize_temporal_record(text), r);
    // All six fields are required, so the positional form cannot stop early.
    EXPECT_EQ(deserialize_temporal_record(R"([1,"u",7,100,5])").error().message(),
              "invalid length 5, expected struct TemporalRecord with 6 elements at line 1 column 15");
    EXPECT_FALSE(deserialize_temporal_record(R"({"id":1,"table_name":"u","row_id":7,"valid_from":1.0,"valid_to":2,"payload":[]})"));
}

TEST(TimeTravel, StampsStrictlyIncrease) {
    uint64_t last = 0;
    // The call updates last and returns the larger of the clock and last + 1. A repeated 1000
    // gives 1001, a clock that steps back to 999 gives 1002, and 5000 is then taken as it is.
    EXPECT_EQ(next_version_stamp(last, 1000), 1000u);
    EXPECT_EQ(next_version_stamp(last, 1000), 1001u);
    EXPECT_EQ(next_version_stamp(last, 999), 1002u);
    EXPECT_EQ(next_version_stamp(last, 5000), 5000u);
    uint64_t top = kOpenVersion - 1;
    EXPECT_EQ(next_version_stamp(top, 0), kOpenVersion - 1);  // never the open marker
}

TEST(TimeTravel, VersionsAndSystemTables) {
    MemoryCatalogStorage store;
    Catalog cat = *Catalog::load(store);
    TableDef sys;
    sys.name = "__sys_memory";
    EXPECT_FALSE(is_versioned(sys, true));
    sys.name = "__SYS_memory";
    // The system prefix is matched by exact case, unlike the table names in the calls below, where
    // USERS finds users.
    EXPECT_TRUE(is_versioned(sys, true));
    // Writing history for a system table succeeds without doing anything, not even creating the
    // history table.
    ASSERT_TRUE(write_time_travel_record(cat, store, "__sys_memory", 1, {}, 1, kOpenVersion));
    EXPECT_FALSE(cat.has_table(kTimeTravelTable));
    EXPECT_TRUE(close_time_travel_version(cat, store, "users", 1, 5));  // no store yet
    EXPECT_TRUE(read_time_travel_rows(cat, store, "users", 10, {"a"})->empty());

    // Encodes through the store itself, because the read path decodes payloads with that same
    // store's decode_record.
    auto rec = [&](int64_t v) {
        std::string s = *store.encode_record({Value::integer(v)});
        return std::vector<uint8_t>(s.begin(), s.end());
    };
    ASSERT_TRUE(write_time_travel_record(cat, store, "users", 7, rec(1), 100, kOpenVersion));
    // Record ids start at 1 and are separate from the row id, which is 7 here.
    EXPECT_TRUE(store.trees[cat.get_table(kTimeTravelTable)->root_page].contains(1));
    // UPDATE at 142: one stamp closes the old version and opens the new.
    ASSERT_TRUE(close_time_travel_version(cat, store, "USERS", 7, 142));
    ASSERT_TRUE(write_time_travel_record(cat, store, "users", 7, rec(2), 142, kOpenVersion));
    // A damaged record must neither fail the reads nor disturb the stamp recovery below.
    store.trees[cat.get_table(kTimeTravelTable)->root_page][50] = "not json";
    auto at = [&](uint64_t t) {
        auto rows = read_time_travel_rows(cat, store, "Users", t, {"a"});
        EXPECT_TRUE(rows);
        // -1 stands for no visible version; the stored values are 1 and 2, so it cannot be
        // confused with data.
        return rows->empty() ? int64_t{-1} : (*rows)[0][0].as_integer();
    };
    EXPECT_EQ(at(99), -1);
    // Ranges include valid_from and exclude valid_to. With the change at 142, stamp 141 still sees
    // the old version and 142 already sees the new one, so no stamp sees both or neither.
    EXPECT_EQ(at(141), 1);
    EXPECT_EQ(at(142), 2);
    ASSERT_TRUE(close_time_travel_version(cat, store, "users", 7, 200));  // DELETE
    EXPECT_EQ(at(200), -1);
    EXPECT_EQ(at(199), 2);
    // The highest valid_from is 142, so recovery has to count closing stamps too.
    EXPECT_EQ(*recover_last_version_stamp(cat, store), 200u);
}

TEST(TimeTravel, AsOfReadsSurviveReopen) {
    halvoren::testing::TempDir dir;
    const std::string path = dir.file("tt.db");
    std::vector<std::string> cols{"id", "name"};
    {
        // The block ends the first pager's lifetime, so the later reads come from the reopened
        // file. The store is declared after the pager it is built on and is therefore destroyed
        // before it.
        auto pager = *Pager::open(path, PagerOptions{});
        PagerCatalogStorage store(*pager);
        ASSERT_TRUE(pager->begin_transaction());
        Catalog cat = *Catalog::load(store);
        auto rec = *encode_record(std::vector<Value>{Value::integer(1), Value::text("old")});
        ASSERT_TRUE(write_time_travel_record(cat, store, "people", 1, rec, 10, kOpenVersion));
        ASSERT_TRUE(close_time_travel_version(cat, store, "people", 1, 20));
        auto rec2 = *encode_record(std::vector<Value>{Value::integer(1), Value::text("new")});
        ASSERT_TRUE(write_time_travel_record(cat, store, "people", 1, rec2, 20, kOpenVersion));
        ASSERT_TRUE(pager->commit());
        // Stamp 15 lies in the old version's range of 10 up to 20; the same read is repeated after
        // reopening.
        EXPECT_EQ((*read_time_travel_rows(cat, store, "people", 15, cols))[0][1].as_text(), "old");
    }
    auto pager = *Pager::open(path, PagerOptions{});
    PagerCatalogStorage store(*pager);
    ASSERT_TRUE(pager->begin_transaction());
    Catalog cat = *Catalog::load(store);
    EXPECT_EQ((*read_time_travel_rows(cat, store, "people", 15, cols))[0][1].as_text(), "old");
    EXPECT_EQ((*read_time_travel_rows(cat, store, "people", 25, cols))[0][1].as_text(), "new");
    // After reopen the record ids and stamps go on above what is stored.
    EXPECT_EQ(cat.get_table(kTimeTravelTable)->next_row_id, 3u);
    // The newest version is still open, and its end marker must not count as a stamp; otherwise
    // the result would not be 20.
    uint64_t last = *recover_last_version_stamp(cat, store);
    EXPECT_EQ(last, 20u);
    // Even with a clock far behind at 5, the next stamp continues from the stored history.
    EXPECT_EQ(next_version_stamp(last, 5), 21u);
    auto rec3 = *encode_record(std::vector<Value>{Value::integer(2), Value::text("x")});
    ASSERT_TRUE(write_time_travel_record(cat, store, "people", 2, rec3, 21, kOpenVersion));
    // At 25 both row 1, open since 20, and row 2, open since 21, are visible.
    EXPECT_EQ((*read_time_travel_rows(cat, store, "people", 25, cols)).size(), 2u);
    ASSERT_TRUE(pager->commit());
}

}  // namespace
}  // namespace pelmora
