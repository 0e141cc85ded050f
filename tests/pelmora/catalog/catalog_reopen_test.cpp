// The catalog over a real database file: DDL persists across reopen, the header stamp is
// right, and row ids are never reused after a reopen.
#include <gtest/gtest.h>

#include "pelmora/btree/btree.h"
#include "pelmora/btree/record_codec.h"
#include "pelmora/catalog/catalog.h"
#include "pelmora/catalog/pager_catalog_storage.h"
#include "pelmora/pager/db_header.h"
#include "pelmora/pager/pager.h"
#include "tests/support/temp_dir.h"

namespace pelmora {
namespace {

ColumnDef col(std::string name, bool pk = false) {
    ColumnDef c;
    c.name = std::move(name);
    c.primary_key = pk;
    return c;
}

// Keeps the database file in a temporary directory while the pager, storage and catalog above it
// are thrown away and rebuilt. Tests call open() first, change things inside a transaction, then
// call reopen() and look at what was read back.
class CatalogReopenTest : public ::testing::Test {
protected:
    void open() {
        auto p = Pager::open(dir.file("t.db"), PagerOptions{});
        ASSERT_TRUE(p) << p.error().message();
        pager = std::move(*p);
        store = std::make_unique<PagerCatalogStorage>(*pager);
        // Loading runs in a transaction because on a fresh file it may have to create the
        // catalog's own tree, which is a write. Committing afterwards leaves no transaction open,
        // so in_txn() can begin its own.
        ASSERT_TRUE(pager->begin_transaction());
        auto c = Catalog::load(*store);
        ASSERT_TRUE(c) << c.error().message();
        cat = std::move(*c);
        ASSERT_TRUE(pager->commit());
    }
    void reopen() {
        // The storage was built on *pager, so it goes first. open() then replaces cat with a newly
        // loaded catalog, and later checks see only what reached the file.
        store.reset();
        pager.reset();
        open();
    }
    void in_txn(const std::function<void()>& body) {
        ASSERT_TRUE(pager->begin_transaction());
        body();
        ASSERT_TRUE(pager->commit());
    }
    // Writes straight into the tree without telling the catalog, so the stored next_row_id stays
    // behind the keys. A reload has to make up the difference.
    void insert_row(uint32_t root, uint64_t id, std::vector<Value> values) {
        auto rec = encode_record(values);
        ASSERT_TRUE(rec);
        ASSERT_TRUE(btree_insert(*pager, root, id, *rec));
    }

    // Members are destroyed in reverse order, so this one must stay first: the storage goes before
    // the pager it uses, and the directory is removed after the pager has let go of the file.
    halvoren::testing::TempDir dir;
    std::unique_ptr<Pager> pager;
    std::unique_ptr<PagerCatalogStorage> store;
    Catalog cat;
};

TEST_F(CatalogReopenTest, DdlPersistsWithHeaderStamp) {
    open();
    const uint32_t counter0 = pager->header().schema_counter;
    uint32_t root = 0;
    in_txn([&] {
        auto r = store->create_tree();
        ASSERT_TRUE(r);
        root = *r;
        TableDef t;
        t.name = "Docs";
        t.root_page = root;
        t.columns = {col("id", true), col("body")};
        ASSERT_TRUE(cat.create_table(*store, t));
        ASSERT_TRUE(cat.create_index(*store, {"docs_body", "docs", "body", {"body"}, root, false, std::nullopt}));
        ASSERT_TRUE(cat.create_view(*store, {"v", "SELECT id FROM docs"}));
        ASSERT_TRUE(cat.create_trigger(*store, {"g", "docs", TriggerTiming::After, TriggerEvent::Insert, {}, "SELECT 1"}));
        for (uint64_t i = 1; i <= 300; ++i) insert_row(root, i, {Value::integer(static_cast<int64_t>(i)), Value::text("x")});
        ASSERT_TRUE(cat.drop_view(*store, "V"));
    });
    reopen();
    // Four creates and one drop raise the counter by one each. Making the tree and inserting 300
    // rows do not count as schema changes.
    EXPECT_EQ(pager->header().schema_counter, counter0 + 5);
    auto page1 = pager->get_page(1);
    ASSERT_TRUE(page1);
    // Parses the first 100 bytes of page 1 itself rather than relying on the pager's copy, then
    // recomputes the checksum to show that the stamp was written together with the new counter.
    auto header = parse_db_header(std::span<const std::byte>(*page1).first(100));
    ASSERT_TRUE(header) << header.error().message();
    EXPECT_EQ(header->checksum, db_header_checksum(*header));
    EXPECT_EQ(header->schema_counter, counter0 + 5);

    const TableDef* t = cat.get_table("docs");
    ASSERT_TRUE(t);
    EXPECT_EQ(t->name, "Docs");
    EXPECT_EQ(t->next_row_id, 301u);  // stored 1, raised above the tree's largest key
    EXPECT_TRUE(cat.has_index("docs_body"));
    EXPECT_FALSE(cat.has_view("v"));
    EXPECT_TRUE(cat.has_trigger("g"));
    // The table, index, view and trigger took ids 1 to 4. Dropping the view removed row 3, but the
    // largest id left is 4, so the next one is 5.
    EXPECT_EQ(cat.next_catalog_id(), 5u);
}

TEST_F(CatalogReopenTest, AlterationsSurviveReopen) {
    open();
    uint32_t root = 0;
    in_txn([&] {
        root = *store->create_tree();
        TableDef t;
        t.name = "items";
        t.root_page = root;
        t.columns = {col("id", true), col("a"), col("b")};
        ASSERT_TRUE(cat.create_table(*store, t));
        insert_row(root, 1, {Value::integer(1), Value::text("a1")});  // written before b existed
        insert_row(root, 2, {Value::integer(2), Value::text("a2"), Value::integer(20)});
        ASSERT_TRUE(cat.create_index(*store, {"items_b", "items", "b", {"b"}, root, false, std::nullopt}));
    });
    in_txn([&] {
        ASSERT_TRUE(cat.drop_index(*store, "items_b"));
        // Dropping a moves b from position 2 to position 1, so the stored rows have to change too.
        // The second row goes from 2, "a2", 20 to 2, 20, and the decode below finds 20 under the
        // new name score.
        ASSERT_TRUE(cat.drop_column(*store, "items", "a"));
        ASSERT_TRUE(cat.rename_column(*store, "items", "b", "score"));
        ASSERT_TRUE(cat.add_column(*store, "items", col("note")));
        ASSERT_TRUE(cat.rename_table(*store, "items", "Things"));
    });
    reopen();
    const TableDef* t = cat.get_table("things");
    ASSERT_TRUE(t);
    ASSERT_EQ(t->columns.size(), 3u);
    EXPECT_EQ(t->columns[1].name, "score");
    EXPECT_EQ(t->columns[2].name, "note");
    EXPECT_FALSE(cat.has_table("items"));
    // Uses the root from before the changes, as renaming the table and altering its columns leave
    // its rows in the same tree.
    auto rows = btree_collect_all(*pager, root);
    ASSERT_TRUE(rows);
    ASSERT_EQ(rows->size(), 2u);
    auto r1 = decode_record_columns((*rows)[0].payload, {"id", "score", "note"});
    ASSERT_TRUE(r1);
    EXPECT_TRUE(r1->values[1].is_null());
    auto r2 = decode_record_columns((*rows)[1].payload, {"id", "score", "note"});
    ASSERT_TRUE(r2);
    EXPECT_TRUE(r2->values[1].eq(Value::integer(20)));
    EXPECT_EQ(t->next_row_id, 3u);
}

// The create succeeds before the rollback, so the copy in memory is no evidence here. The check is
// made after reopen(), when the catalog comes from the file alone.
TEST_F(CatalogReopenTest, RolledBackDdlLeavesNothing) {
    open();
    ASSERT_TRUE(pager->begin_transaction());
    uint32_t root = *store->create_tree();
    TableDef t;
    t.name = "gone";
    t.root_page = root;
    t.columns = {col("x")};
    ASSERT_TRUE(cat.create_table(*store, t));
    ASSERT_TRUE(pager->rollback());
    reopen();
    EXPECT_FALSE(cat.has_table("gone"));
}

}  // namespace
}  // namespace pelmora
