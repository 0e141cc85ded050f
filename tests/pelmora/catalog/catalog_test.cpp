/*
 * Runs the catalog against an in-memory storage, so tests can plant rows, count writes and force
 * failures directly. Definitions live as text in tree 1 under their catalog ids, and table rows
 * live in the tree numbered by the table's root page. Most tests change the catalog and then load
 * a second one from the same storage, which separates what was persisted from what was only in
 * memory. The alteration tests add a schema whose parts refer to each other and check that one
 * change reaches them all.
 */
#include "pelmora/catalog/catalog.h"

#include <gtest/gtest.h>

#include "memory_catalog_storage.h"

namespace pelmora {
namespace {

ColumnDef col(std::string name, bool pk = false) {
    ColumnDef c;
    c.name = std::move(name);
    c.primary_key = pk;
    return c;
}

TableDef table(std::string name, uint32_t root, std::vector<ColumnDef> cols) {
    TableDef t;
    t.name = std::move(name);
    t.root_page = root;
    t.columns = std::move(cols);
    return t;
}

class CatalogTest : public ::testing::Test {
protected:
    void SetUp() override {
        auto c = Catalog::load(store);
        ASSERT_TRUE(c);
        cat = std::move(*c);
    }
    // Builds a second catalog from the same storage and leaves cat alone. A failed load is
    // recorded with EXPECT, as ASSERT cannot be used in a function that returns a value, and an
    // empty catalog is handed back.
    Catalog reload() {
        auto c = Catalog::load(store);
        EXPECT_TRUE(c) << c.error().message();
        return c ? std::move(*c) : Catalog();
    }
    MemoryCatalogStorage store;
    Catalog cat;
};

// Loading a fresh writable storage creates the catalog tree without counting it as a schema
// change. A read-only one must load as an empty catalog with no write at all.
TEST(CatalogLoad, FreshFileGetsTreeUnlessReadOnly) {
    MemoryCatalogStorage ro;
    ro.readonly = true;
    auto c = Catalog::load(ro);
    ASSERT_TRUE(c);
    EXPECT_EQ(ro.writes, 0u);
    EXPECT_FALSE(ro.tree_exists);
    MemoryCatalogStorage rw;
    ASSERT_TRUE(Catalog::load(rw));
    EXPECT_TRUE(rw.tree_exists);
    EXPECT_EQ(rw.schema_counter, 0u);
}

TEST_F(CatalogTest, CreatePersistsAndNamesFold) {
    ASSERT_TRUE(cat.create_table(store, table("Users", 2, {col("id", true)})));
    // Lookups ignore case, so "users" collides with "Users", while the stored spelling is kept.
    // The message quotes the name as the caller wrote it.
    auto dup = cat.create_table(store, table("users", 3, {col("id")}));
    ASSERT_FALSE(dup);
    EXPECT_EQ(dup.error().message(), "Table 'users' already exists");
    EXPECT_EQ(cat.get_table("USERS")->name, "Users");
    EXPECT_EQ(store.schema_counter, 1u);

    auto view_clash = cat.create_view(store, {"users", "SELECT 1"});
    ASSERT_FALSE(view_clash);
    EXPECT_EQ(view_clash.error().message(), "Table with name 'users' already exists");
    ASSERT_TRUE(cat.create_view(store, {"v", "SELECT id FROM Users"}));
    ASSERT_TRUE(cat.create_index(store, {"Ix", "users", "id", {"id"}, 4, true, std::nullopt}));
    EXPECT_FALSE(cat.create_index(store, {"ix", "users", "id", {"id"}, 5, false, std::nullopt}));
    ASSERT_TRUE(cat.create_trigger(store, {"t", "USERS", TriggerTiming::After, TriggerEvent::Insert, {}, "SELECT 1"}));
    // A table may take a view's name.
    ASSERT_TRUE(cat.create_table(store, table("v", 6, {col("a")})));
    // Two tables, one view, one index and one trigger were created. The three refused creates
    // leave the counter alone, so it stands at 5.
    EXPECT_EQ(store.schema_counter, 5u);

    Catalog again = reload();
    EXPECT_EQ(again.get_table("users")->root_page, 2u);
    EXPECT_TRUE(again.has_view("V"));
    EXPECT_TRUE(again.has_table("v"));
    EXPECT_TRUE(again.get_index("IX")->unique);
    EXPECT_TRUE(again.table_has_triggers("users"));
    EXPECT_EQ(again.indexes_on_table("Users").size(), 1u);
    EXPECT_EQ(again.next_catalog_id(), 6u);
}

// The table, index and trigger spell the name in three ways, and all must fold to one key. Folding
// only ASCII letters would keep Ä and ä apart and lose the links between them.
TEST_F(CatalogTest, NonAsciiTableNamesFoldOneWay) {
    ASSERT_TRUE(cat.create_table(store, table("ÄRGER", 2, {col("x")})));
    ASSERT_TRUE(cat.create_index(store, {"i", "Ärger", "x", {"x"}, 3, false, std::nullopt}));
    ASSERT_TRUE(cat.create_trigger(store, {"g", "ärger", TriggerTiming::Before, TriggerEvent::Delete, {}, "SELECT 1"}));
    EXPECT_TRUE(cat.get_table("ärger"));
    EXPECT_EQ(cat.indexes_on_table("ÄRGER").size(), 1u);
    EXPECT_EQ(cat.triggers_for("Ärger", TriggerTiming::Before, TriggerEvent::Delete).size(), 1u);
}

TEST_F(CatalogTest, UnreadableRowFailsTheLoad) {
    ASSERT_TRUE(cat.create_table(store, table("a", 2, {col("x")})));
    // The planted text lacks its closing brace. Load must fail and name the row instead of leaving
    // the definition out, because a skipped table would look as if it had never existed.
    store.trees[1][7] = R"({"name":"broken")";
    auto c = Catalog::load(store);
    ASSERT_FALSE(c);
    EXPECT_EQ(c.error().kind(), DbError::Kind::Corrupted);
    EXPECT_NE(c.error().message().find("catalog row 7"), std::string::npos);
}

TEST_F(CatalogTest, SameKeyKeepsHigherIdAndIdsAfterDrop) {
    // Both rows fold to the key "t". The one with the higher id wins, giving root page 9, and the
    // next id follows the largest one seen, 5 + 1 = 6.
    store.trees[1][3] = serialize_table_def(table("T", 2, {col("x")}));
    store.trees[1][5] = serialize_table_def(table("t", 9, {col("x")}));
    Catalog c = reload();
    EXPECT_EQ(c.get_table("t")->root_page, 9u);
    EXPECT_EQ(c.next_catalog_id(), 6u);

    MemoryCatalogStorage s2;
    Catalog d = *Catalog::load(s2);
    ASSERT_TRUE(d.create_table(s2, table("a", 2, {col("x")})));
    ASSERT_TRUE(d.create_table(s2, table("b", 3, {col("x")})));
    size_t writes = s2.writes;
    // Dropping an unknown table is not an error: the call succeeds with the value false and writes
    // nothing.
    EXPECT_FALSE(*d.drop_table(s2, "nope"));
    EXPECT_EQ(s2.writes, writes);
    EXPECT_TRUE(*d.drop_table(s2, "B"));
    EXPECT_EQ(s2.schema_counter, 3u);
    // A load works out the next id from the rows it finds. With b's row 2 gone only row 1 is left,
    // so a fresh load offers 2 again, while d itself carries on from 3.
    EXPECT_EQ(Catalog::load(s2)->next_catalog_id(), 2u);

    // A failed create still uses up its id.
    s2.fail_inserts_after = 0;
    EXPECT_FALSE(d.create_table(s2, table("c", 4, {col("x")})));
    EXPECT_FALSE(d.has_table("c"));
    s2.fail_inserts_after = -1;
    ASSERT_TRUE(d.create_table(s2, table("c", 4, {col("x")})));
    // The failed create used id 3, so the retry is stored under 4.
    EXPECT_TRUE(s2.trees[1].contains(4));
}

TEST_F(CatalogTest, NextRowIdNeverReusedAfterReload) {
    ASSERT_TRUE(cat.create_table(store, table("t", 2, {col("x")})));
    store.trees[2][1] = "[]";
    store.trees[2][41] = "[]";
    // This value is never saved, so the 42 after the reload has to come from the largest key in
    // the table's tree, 41 + 1.
    cat.get_table_mut("t")->next_row_id = 42;  // in memory only
    Catalog c = reload();
    EXPECT_EQ(c.get_table("t")->next_row_id, 42u);
}

TEST_F(CatalogTest, IndexTargetsAndTriggerOrder) {
    TableDef orders = table("orders", 2, {col("a"), col("data")});
    // Accepted targets include a plain or table-qualified column, a key inside a column, a call
    // and an operator. In "a = true" the word true has to be read as a literal, or it would be
    // refused as an unknown column.
    for (const char* ok : {"a", "orders.a", "data.key", "lower(a)", "a + 1", "a = true"}) {
        EXPECT_TRUE(parse_index_expressions({ok}, orders, "orders", "ix")) << ok;
    }
    for (const char* bad : {"b", "b + 1"}) {
        auto r = parse_index_expressions({bad}, orders, "orders", "ix");
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message(), "Column 'b' does not exist");
    }
    auto empty = parse_index_expressions({" "}, orders, "orders", "ix");
    ASSERT_FALSE(empty);
    EXPECT_EQ(empty.error().message(), "SQL syntax error: Empty index expression on table 'orders' for index 'ix'");

    for (const char* n : {"b_log", "a_log", "Z_log"}) {
        ASSERT_TRUE(cat.create_trigger(store, {n, "orders", TriggerTiming::After, TriggerEvent::Update, {}, "SELECT 1"}));
    }
    auto list = cat.triggers_for("ORDERS", TriggerTiming::After, TriggerEvent::Update);
    ASSERT_EQ(list.size(), 3u);
    // Triggers come back sorted by name, not in the order they were created. The comparison is by
    // byte, so capital Z (0x5a) sorts before a (0x61).
    EXPECT_EQ(list[0].name, "Z_log");
    EXPECT_EQ(list[1].name, "a_log");
    EXPECT_EQ(list[2].name, "b_log");
}

TEST_F(CatalogTest, EnsureSystemTableOnce) {
    auto a = cat.ensure_system_table(store, "__sys_graph_nodes", {col("id")});
    ASSERT_TRUE(a);
    size_t writes = store.writes;
    // The second call finds the table and returns the same value without writing. Its different
    // column list is ignored, so this call cannot be used to change an existing system table.
    auto b = cat.ensure_system_table(store, "__sys_graph_nodes", {col("other")});
    ASSERT_TRUE(b);
    EXPECT_EQ(*a, *b);
    EXPECT_EQ(store.writes, writes);
    EXPECT_EQ(reload().get_table("__sys_graph_nodes")->columns[0].name, "id");
}

// Mentions Orders and its columns in the places a rename has to reach: a column check, a table
// check, a foreign key, an index, a trigger's condition and body, and a view. The base SetUp must
// run first, as it loads the catalog used here.
class AlterTest : public CatalogTest {
protected:
    void SetUp() override {
        CatalogTest::SetUp();
        auto name = col("Name");
        name.check_expr = "length(Name) > 0";
        TableDef orders = table("Orders", 2, {col("id", true), name, col("qty")});
        orders.check_constraints.push_back({std::nullopt, "qty >= 0"});
        ASSERT_TRUE(cat.create_table(store, orders));
        auto ref = col("order_id");
        ref.references = ForeignKeyRef{"Orders", std::string("id"), ForeignKeyAction::Cascade, ForeignKeyAction::NoAction};
        ASSERT_TRUE(cat.create_table(store, table("lines", 3, {col("id", true), ref})));
        ASSERT_TRUE(cat.create_index(store, {"orders_name", "Orders", "Name", {"Name"}, 4, false, std::nullopt}));
        ASSERT_TRUE(cat.create_trigger(store, {"audit", "Orders", TriggerTiming::After, TriggerEvent::Update,
                                               std::string("NEW.Name <> OLD.Name"),
                                               "INSERT INTO log (Name) VALUES (NEW.Name)"}));
        ASSERT_TRUE(cat.create_view(store, {"big", "SELECT Name FROM Orders WHERE qty > 10"}));
    }
};

TEST_F(AlterTest, RenameTableUpdatesEveryDefinition) {
    // A change of case alone is refused, because the new name folds to the table's own key and
    // counts as taken. "BIG" fails in the same way against the view big.
    auto same = cat.rename_table(store, "Orders", "orders");
    ASSERT_FALSE(same);
    EXPECT_EQ(same.error().message(), "Table or view 'orders' already exists");
    EXPECT_FALSE(cat.rename_table(store, "Orders", "BIG"));
    EXPECT_EQ(cat.rename_table(store, "nope", "x").error().message(), "Table 'nope' does not exist");

    ASSERT_TRUE(cat.rename_table(store, "Orders", "purchases"));
    for (Catalog* c : {&cat}) {
        Catalog again = reload();
        // Runs the same checks on the changed catalog and on a reloaded one, so an update made
        // only in memory or only in storage is caught.
        for (const Catalog* k : {static_cast<const Catalog*>(c), static_cast<const Catalog*>(&again)}) {
            EXPECT_FALSE(k->has_table("orders"));
            EXPECT_EQ(k->get_table("PURCHASES")->root_page, 2u);
            EXPECT_EQ(k->indexes_on_table("purchases").size(), 1u);
            EXPECT_EQ(k->triggers_for("purchases", TriggerTiming::After, TriggerEvent::Update).size(), 1u);
            EXPECT_EQ(k->get_view("big")->query_sql, "SELECT Name FROM purchases WHERE qty > 10");
            EXPECT_EQ(k->get_table("lines")->columns[1].references->table, "purchases");
        }
    }
}

TEST_F(AlterTest, RenameColumnUpdatesEveryDefinition) {
    EXPECT_EQ(cat.rename_column(store, "orders", "Name", "name").error().message(),
              "SQL syntax error: Column 'name' already exists in table 'orders'");
    EXPECT_EQ(cat.rename_column(store, "orders", "zz", "y").error().message(), "Column 'zz' does not exist");
    ASSERT_TRUE(cat.rename_column(store, "orders", "name", "title"));
    Catalog again = reload();
    const TableDef* t = again.get_table("orders");
    EXPECT_EQ(t->columns[1].name, "title");
    EXPECT_EQ(*t->columns[1].check_expr, "length(title) > 0");
    EXPECT_EQ(again.get_index("orders_name")->columns, std::vector<std::string>{"title"});
    EXPECT_EQ(again.get_index("orders_name")->column, "title");
    auto trig = again.triggers_for("orders", TriggerTiming::After, TriggerEvent::Update)[0];
    EXPECT_EQ(*trig.when_sql, "NEW.title <> OLD.title");
    // Only NEW.Name refers to the renamed column. The Name in the insert list belongs to the table
    // log, so replacing the word throughout the text would break the trigger.
    EXPECT_EQ(trig.body_sql, "INSERT INTO log (Name) VALUES (NEW.title)");
    EXPECT_EQ(again.get_view("big")->query_sql, "SELECT title FROM Orders WHERE qty > 10");

    ASSERT_TRUE(cat.rename_column(store, "orders", "id", "order_key"));
    // The foreign key is stored with the table lines, so renaming a column of orders has to
    // rewrite another table's definition as well.
    EXPECT_EQ(*reload().get_table("lines")->columns[1].references->column, "order_key");
}

TEST_F(AlterTest, AddAndDropColumn) {
    EXPECT_EQ(cat.add_column(store, "orders", col("QTY")).error().message(),
              "SQL syntax error: Column 'QTY' already exists in table 'orders'");
    // Rows written before the column existed.
    store.trees[2][1] = R"([{"Integer":1},{"Text":"a"},{"Integer":5}])";
    // This row already has a fourth value, which falls under note once that column is added. The
    // row before it stops at three, so the drop below meets both a short row and a full one.
    store.trees[2][2] = R"([{"Integer":2},{"Text":"b"},{"Integer":6},{"Text":"x"}])";
    ASSERT_TRUE(cat.add_column(store, "orders", col("note")));
    cat.get_table_mut("orders")->next_row_id = 3;
    ASSERT_TRUE(cat.add_column(store, "orders", col("extra")));
    EXPECT_EQ(reload().get_table("orders")->columns.size(), 5u);

    EXPECT_EQ(cat.drop_column(store, "orders", "id").error().message(),
              "Constraint violation: Cannot drop PRIMARY KEY column 'id' from table 'orders'");
    // Other definitions mention this column too, but the index is the one reported. The refusals
    // depend on the order of the checks, so reordering them changes the message.
    auto used = cat.drop_column(store, "orders", "name");
    ASSERT_FALSE(used);
    EXPECT_EQ(used.error().message(), "Constraint violation: Cannot drop column 'name': used by index 'orders_name'");
    auto checked = cat.drop_column(store, "orders", "qty");
    ASSERT_FALSE(checked);
    EXPECT_EQ(checked.error().message(), "Constraint violation: Cannot drop column 'qty': used by a CHECK constraint");
    EXPECT_EQ(cat.drop_column(store, "lines", "zz").error().message(), "Column 'zz' does not exist");

    ASSERT_TRUE(cat.drop_column(store, "orders", "note"));
    // With five columns, dropping note at position 3 leaves four values per row. The short row is
    // filled with nulls first, and "x" disappears from the other, so the last value in both is the
    // null for extra.
    EXPECT_EQ(store.trees[2][1], R"([{"Integer":1},{"Text":"a"},{"Integer":5},"Null"])");
    EXPECT_EQ(store.trees[2][2], R"([{"Integer":2},{"Text":"b"},{"Integer":6},"Null"])");
    Catalog again = reload();
    EXPECT_EQ(again.get_table("orders")->columns.size(), 4u);
    EXPECT_EQ(again.get_table("orders")->columns[3].name, "extra");

    MemoryCatalogStorage s;
    Catalog one = *Catalog::load(s);
    ASSERT_TRUE(one.create_table(s, table("solo", 2, {col("k", true)})));
    // The column is both the primary key and the only one in the table, and the primary key rule
    // is the one that answers.
    EXPECT_EQ(one.drop_column(s, "solo", "k").error().message(),
              "Constraint violation: Cannot drop PRIMARY KEY column 'k' from table 'solo'");
}

}  // namespace
}  // namespace pelmora
