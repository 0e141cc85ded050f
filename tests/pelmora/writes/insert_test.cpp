// INSERT through Database::execute: stored rows, row ids, conflict actions and upkeep.
#include <gtest/gtest.h>

#include "pelmora/writes/insert_row_id.h"
#include "pelmora/sql/parser.h"
#include "tests/pelmora/support/database_fixture.h"

namespace pelmora::test {
namespace {

using halvoren::testing::TempDir;

// Runs INSERT statements on a database in a fresh temporary directory, then checks what they left:
// the rows as tab-joined text in key order, the counts returned and the table's row id counter.
// next_row_id reads that counter from the catalog under the lock; an explicit, automatic or
// updated key that is the highest so far moves it to one past itself. The table must exist, as the
// catalog's pointer is used directly.
uint64_t next_row_id(Database& db, const std::string& table) {
    uint64_t n = 0;
    db.with_locked_state([&](EngineState& s, Pager&) { n = s.catalog.get_table(table)->next_row_id; });
    return n;
}

TEST(Insert, RowsDefaultsGeneratedColumnsAndRowIds) {
    TempDir dir;
    Database db = open_db(dir.file("db.pelmo"));
    must(db.execute("CREATE TABLE items (id INTEGER PRIMARY KEY, name TEXT, qty INTEGER DEFAULT 3, price REAL, "
                    "total REAL GENERATED ALWAYS AS (qty * price))"));
    must(db.execute("INSERT INTO items (name, price) VALUES ('auto', 2)"));            // id 1
    must(db.execute("INSERT INTO items VALUES (100, 'explicit', 1, 1.5)"));            // next 101
    must(db.execute("INSERT INTO items VALUES ('7', 'text key', 2, 1)"));              // '7' is row 7
    // Naming qty twice is accepted and the last value counts, so the row stores 2 and not 1. The
    // NULL key asks for an automatic id and takes 101, the counter left by the explicit 100.
    must(db.execute("INSERT INTO items (id, name, qty, qty) VALUES (NULL, 'n', 1, 2)")); // auto 101
    must(db.execute("INSERT INTO items VALUES (-5, 'negative', 1, 1)"));              // next unchanged
    EXPECT_EQ(next_row_id(db, "items"), 102u);
    // The row id change events report follows the same rule.
    db.with_locked_state([](EngineState& s, Pager&) {
        // The statements are only parsed, so neither row shows up in the dump below and the
        // counter is still 102 for the second one.
        for (auto [sql, id] : {std::pair{"INSERT INTO items VALUES ('8', 'x', 1, 1)", uint64_t{8}},
                               {"INSERT INTO items (name) VALUES ('y')", uint64_t{102}}}) {
            auto st = parse_sql(sql);
            ASSERT_TRUE(st);
            EXPECT_EQ(statement_insert_row_id(s, *st), std::optional<uint64_t>(id)) << sql;
        }
    });
    EXPECT_EQ(dump(db, "items"), (std::vector<std::string>{"-5\tnegative\t1\t1.0\t1.0", "1\tauto\t3\t2.0\t6.0",
                                                            "7\ttext key\t2\t1.0\t2.0", "100\texplicit\t1\t1.5\t1.5",
                                                            "101\tn\t2\tNULL\tNULL"}));
    // Row ids are held unsigned, so key -5 comes back as 2^64 - 5; working out the two ids above
    // did not replace it.
    db.with_locked_state([](EngineState& s, Pager&) { EXPECT_EQ(s.last_insert_row_id, static_cast<uint64_t>(-5)); });
}

TEST(Insert, ConflictActionsOnTheKey) {
    TempDir dir;
    Database db = open_db(dir.file("db.pelmo"));
    must(db.execute("CREATE TABLE items (id INTEGER PRIMARY KEY, name TEXT, qty INTEGER)"));
    must(db.execute("INSERT INTO items VALUES (7, 'a', 3), (8, 'b', 1)"));
    EXPECT_EQ(*db.execute("INSERT OR IGNORE INTO items VALUES (7, 'x', 9)"), 0u);
    // items.qty reads the stored row and EXCLUDED.qty the offered one: 3 + 5 gives the 8 in the
    // dump.
    EXPECT_EQ(*db.execute("INSERT INTO items VALUES (7, 'x', 5) ON CONFLICT (id) DO UPDATE SET "
                          "qty = items.qty + EXCLUDED.qty, name = EXCLUDED.name"),
              1u);
    EXPECT_EQ(*db.execute("INSERT OR REPLACE INTO items VALUES (8, 'r', NULL)"), 1u);
    EXPECT_EQ(dump(db, "items"), (std::vector<std::string>{"7\tx\t8", "8\tr\tNULL"}));
    // DO UPDATE moving the key onto a stored row is refused; onto a free one moves the row.
    auto clash = db.execute("INSERT INTO items VALUES (7, 'x', 1) ON CONFLICT (id) DO UPDATE SET id = 8");
    ASSERT_FALSE(clash);
    EXPECT_EQ(clash.error().text(), "UNIQUE constraint failed: items.id (key 8 already exists)");
    must(db.execute("INSERT INTO items VALUES (7, 'x', 1) ON CONFLICT (id) DO UPDATE SET id = 20"));
    EXPECT_EQ(dump(db, "items"), (std::vector<std::string>{"8\tr\tNULL", "20\tx\t8"}));
    EXPECT_EQ(next_row_id(db, "items"), 21u);
}

TEST(Insert, ReopenKeepsAutomaticIdsAboveStoredRows) {
    TempDir dir;
    const std::string path = dir.file("db.pelmo");
    {
        // The inner scope closes the first database before the file is opened again, so id 42 has
        // to come from what the file holds.
        Database db = open_db(path);
        must(db.execute("CREATE TABLE t (id INTEGER PRIMARY KEY, v TEXT)"));
        must(db.execute("INSERT INTO t VALUES (41, 'a')"));
    }
    Database db = open_db(path);
    must(db.execute("INSERT INTO t (v) VALUES ('b')"));
    EXPECT_EQ(dump(db, "t"), (std::vector<std::string>{"41\ta", "42\tb"}));
}

}  // namespace
}  // namespace pelmora::test
