// EXPLAIN through the query router for statements the parser never puts under EXPLAIN
// (WITH, compound SELECTs, DDL): one row, nothing runs.
#include <gtest/gtest.h>

#include "tests/pelmora/support/database_fixture.h"
#include "pelmora/state/executor.h"
#include "pelmora/sql/parser.h"

namespace pelmora {
namespace {

using halvoren::testing::TempDir;

TEST(Explain, EveryOtherStatementIsOneDirectEngineRow) {
    TempDir dir;
    Database db = test::open_db(dir.file("db.pelmo"));
    test::must(db.execute("CREATE TABLE items (id INTEGER PRIMARY KEY, name TEXT)"));
    for (const char* sql : {"WITH c AS (SELECT 1 AS x) SELECT * FROM c",
                            "SELECT id FROM items UNION SELECT id FROM items",
                            "CREATE TABLE other (id INTEGER PRIMARY KEY)", "DROP TABLE items",
                            "INSERT INTO items VALUES (1, 'a'), (2, 'b') RETURNING id"}) {
        auto inner = parse_sql(sql);
        ASSERT_TRUE(inner) << sql << ": " << inner.error().message();
        db.with_locked_state([&](EngineState& s, Pager& p) {
            for (bool plan : {false, true}) {
                auto rows = query(s, p, Statement(stmt::Explain{Box<Statement>(*inner), plan}));
                ASSERT_TRUE(rows) << sql << ": " << rows.error().message();
                ASSERT_EQ(rows->size(), 1u) << sql;
                const Row& r = rows->front();
                EXPECT_EQ(r.names(), (std::vector<std::string>{"id", "parent", "detail"}));
                EXPECT_EQ(r.values, (std::vector<Value>{Value::integer(0), Value::integer(0),
                                                        Value::text("EXECUTE STATEMENT (DIRECT B-TREE ENGINE)")}))
                    << sql;
            }
        });
    }
    // Nothing ran: the table is still there and empty, no other table appeared.
    auto rows = db.query("SELECT COUNT(*) FROM items");
    ASSERT_TRUE(rows) << rows.error().message();
    EXPECT_EQ(rows->front().values[0], Value::integer(0));
    EXPECT_FALSE(db.query("SELECT * FROM other"));
}

// All rows of one EXPLAIN share one name list and count their ids from 0.
TEST(Explain, RowsShareNamesAndNumberFromZero) {
    TempDir dir;
    Database db = test::open_db(dir.file("db.pelmo"));
    test::must(db.execute("CREATE TABLE items (id INTEGER PRIMARY KEY, name TEXT)"));
    auto rows = db.query("EXPLAIN SELECT * FROM items JOIN b ON items.id = b.id ORDER BY name LIMIT 10");
    ASSERT_TRUE(rows) << rows.error().message();
    ASSERT_EQ(rows->size(), 4u);
    for (size_t i = 0; i < rows->size(); ++i) {
        EXPECT_EQ((*rows)[i].columns, rows->front().columns);
        EXPECT_EQ((*rows)[i].values[0], Value::integer(static_cast<int64_t>(i)));
        EXPECT_EQ((*rows)[i].values[1], Value::integer(0));
    }
    EXPECT_EQ(rows->back().values[2], Value::text("LIMIT 10"));
}

}  // namespace
}  // namespace pelmora
