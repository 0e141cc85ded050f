// The database handle: open and reopen, statement entry points, atomic runs, table
// statements on stored rows, and the statement savepoint names.
#include "pelmora/database/database.h"

#include <gtest/gtest.h>

#include "tests/pelmora/support/database_fixture.h"
#include "pelmora/state/exact_vector_index.h"
#include "pelmora/vector/hnsw_index_map.h"
#include "pelmora/state/executor.h"
#include "pelmora/sql/parser.h"

namespace pelmora {
namespace {

using halvoren::testing::TempDir;
using test::dump;
using test::must;
using test::open_db;
using test::put_rows;

TEST(DatabaseOpen, NewFileThenReopenKeepsSchemaBackfillsAndGraphButNotFlagsOrStats) {
    // Declared before the database, so it is destroyed after it and the directory outlasts the
    // open file.
    TempDir dir;
    const std::string path = dir.file("db.pelmo");
    {
        Database db = open_db(path);
        db.with_locked_state([](EngineState& s, Pager& p) {
            EXPECT_EQ(p.page_size(), 4096);
            EXPECT_TRUE(s.catalog.table_defs().empty());
        });
        must(db.execute("CREATE TABLE items (id INTEGER PRIMARY KEY, name TEXT)"));
        // The rows are stored with two values, before qty and twice exist. The dump after the
        // reopen shows both filled in: row 2 ends in 5, the default, and 4, from id * 2.
        put_rows(db, "items", {{1, {Value::integer(1), Value::text("a")}}, {2, {Value::integer(2), Value::text("b")}}});
        must(db.execute("ALTER TABLE items ADD COLUMN qty INTEGER DEFAULT 5"));
        must(db.execute("ALTER TABLE items ADD COLUMN twice INTEGER GENERATED ALWAYS AS (id * 2)"));
        must(db.execute("GRAPH INSERT NODE 1 LABEL 'a'"));
        must(db.execute("GRAPH INSERT NODE 2 LABEL 'b'"));
        must(db.execute("GRAPH INSERT EDGE 1 -> 2 LABEL 'knows'"));
        must(db.execute("PRAGMA foreign_keys = off"));
        must(db.execute("PRAGMA temporal = on"));
        EXPECT_EQ(*db.execute("ANALYZE items"), 1u);
        // Checked while the handle is still open, so the missing statistics after the reopen are a
        // result of closing and not of a failed ANALYZE.
        db.with_locked_state([](EngineState& s, Pager&) { EXPECT_NE(s.catalog.get_table_stats("items"), nullptr); });
    }
    Database db = open_db(path);
    EXPECT_EQ(dump(db, "items"), (std::vector<std::string>{"1\ta\t5\t2", "2\tb\t5\t4"}));
    db.with_locked_state([](EngineState& s, Pager&) {
        EXPECT_TRUE(s.foreign_keys);
        EXPECT_FALSE(s.system_versioning);
        EXPECT_EQ(s.catalog.get_table_stats("items"), nullptr);
        ASSERT_EQ(s.graph.node_count(), 2u);
        auto out = s.graph.neighbors(1, TraverseDirection::Outgoing, std::nullopt);
        ASSERT_EQ(out.size(), 1u);
        EXPECT_EQ(out[0].second.label(), "knows");
        // The counter continues after the highest stored edge, number 1, so a new edge cannot take
        // an id already in use.
        EXPECT_EQ(s.graph.next_edge_id(), 2u);
    });
}

// The handle goes away between BEGIN and any COMMIT. The first table was created outside the
// transaction and so was already committed.
TEST(DatabaseOpen, CloseWithOpenTransactionKeepsNothingOfIt) {
    TempDir dir;
    const std::string path = dir.file("db.pelmo");
    {
        Database db = open_db(path);
        must(db.execute("CREATE TABLE kept (a INTEGER)"));
        must(db.execute("BEGIN"));
        must(db.execute("CREATE TABLE lost (a INTEGER)"));
    }
    Database db = open_db(path);
    db.with_locked_state([](EngineState& s, Pager& p) {
        EXPECT_TRUE(s.catalog.has_table("kept"));
        EXPECT_FALSE(s.catalog.has_table("lost"));
        EXPECT_FALSE(p.in_transaction());
    });
}

TEST(DatabaseOpen, VectorIndexIsRebuiltFromRowsAtOpen) {
    TempDir dir;
    const std::string path = dir.file("db.pelmo");
    {
        Database db = open_db(path);
        must(db.execute("CREATE TABLE docs (id INTEGER PRIMARY KEY, a VECTOR(2), b VECTOR(3))"));
        must(db.execute("INSERT INTO docs VALUES (1, [1, 0], NULL), (2, [0, 1], NULL)"));
        // A snapshot left behind by another version of the rows is not trusted.
        db.with_locked_state([](EngineState& s, Pager& p) {
            // Commits a snapshot that knows two rows. The insert after it makes three, so an index
            // of size 2 after the reopen would mean the old snapshot had been used.
            ASSERT_TRUE(p.begin_transaction());
            ASSERT_TRUE(save_vector_snapshots(s, p));
            ASSERT_TRUE(p.commit());
        });
        must(db.execute("INSERT INTO docs VALUES (3, [0.5, 0.5], NULL)"));
    }
    Database db = open_db(path);
    db.with_locked_state([](EngineState& s, Pager&) {
        // The engine state holds the map through its interface; looking up a single index needs
        // the concrete type.
        auto* map = dynamic_cast<HnswIndexMap*>(s.vector_indexes.get());
        ASSERT_NE(map, nullptr);
        const HnswIndex* index = map->find("docs");
        ASSERT_NE(index, nullptr);
        EXPECT_EQ(index->dimension(), 2u);  // the first VECTOR column only
        EXPECT_EQ(index->size(), 3u);
        // Close to [1, 0] and far from both [0, 1] and [0.5, 0.5], so row 1 is the clear nearest
        // hit.
        std::vector<float> q{0.9f, 0.1f};
        auto hits = map->search("docs", q, 1, nullptr);
        ASSERT_TRUE(hits);
        ASSERT_EQ(hits->size(), 1u);
        EXPECT_EQ((*hits)[0].id, 1u);
    });
}

TEST(EntryPoints, RefusalsAndEmptyTexts) {
    TempDir dir;
    Database db = open_db(dir.file("db.pelmo"));
    // Blank text is not a syntax error: query gives no rows and execute gives 0.
    EXPECT_TRUE(db.query("   ")->empty());
    EXPECT_EQ(*db.execute(" \n"), 0u);
    db.with_locked_state([](EngineState& s, Pager& p) {
        for (const char* sql : {"CREATE TABLE t (a INTEGER)", "BEGIN", "CREATE INDEX i ON t (a)"}) {
            auto st = parse_sql(sql);
            ASSERT_TRUE(st);
            // Taken before the call because the error message has to contain this exact text.
            const std::string debug = st->debug();
            auto r = query(s, p, *st);
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error().kind(), DbError::Kind::SqlSyntax);
            EXPECT_EQ(r.error().text(), "Non-query statement " + debug + " passed to query()");
        }
        // The refusal has to come before any effect: BEGIN was among the refused statements, and
        // so was the creation of t.
        EXPECT_FALSE(p.in_transaction());
        EXPECT_FALSE(s.catalog.has_table("t"));
    });
    // The text entry point also takes a graph MATCH query, here in lower case, and on an empty
    // graph it yields no rows.
    auto cypher = db.query("match (n) return n.id");
    ASSERT_TRUE(cypher) << cypher.error().message();
    EXPECT_TRUE(cypher->empty());
}

// A spy in the vector map's place sees the pager's savepoints while CREATE TABLE runs.
struct SavepointSpy final : VectorIndexMap {
    // Borrowed, not owned. It has to be set before the map is put into the engine state, because
    // create reads it without a null check.
    Pager* pager = nullptr;
    // One list of savepoint names per create call, in call order.
    std::vector<std::vector<std::string>> seen;
    bool empty() const override { return true; }
    bool contains(std::string_view) const override { return false; }
    std::vector<std::pair<std::string, HnswSnapshot>> snapshots() const override { return {}; }
    void clear() override {}
    bool restore(std::string, HnswSnapshot) override { return true; }
    DbResult<void> rebuild(std::string, uint64_t, std::vector<std::pair<uint64_t, std::vector<float>>>) override {
        return {};
    }
    // Runs while the CREATE TABLE statement is still in progress, so the savepoint that protects
    // that statement is open and visible here.
    void create(std::string, uint64_t) override { seen.push_back(pager->savepoint_names()); }
    void erase(std::string_view) override {}
    void rename(std::string_view, std::string) override {}
    DbResult<void> insert(std::string_view, uint64_t, std::vector<float>) override { return {}; }
    void remove(std::string_view, uint64_t) override {}
    DbResult<std::vector<VectorHit>> search(std::string_view, std::span<const float>, uint64_t,
                                            const std::vector<uint64_t>*) const override {
        return std::vector<VectorHit>{};
    }
    DbResult<void> rebuild_tombstoned() override { return {}; }
};

TEST(AtomicRuns, StatementSavepointsAreNumberedByDepth) {
    TempDir dir;
    Database db = open_db(dir.file("db.pelmo"));
    SavepointSpy* spy = nullptr;
    db.with_locked_state([&](EngineState& s, Pager& p) {
        auto owned = std::make_unique<SavepointSpy>();
        owned->pager = &p;
        // The raw pointer is taken before ownership moves to the engine state. It stays usable as
        // long as the database lives and its map is not replaced.
        spy = owned.get();
        s.vector_indexes = std::move(owned);
    });
    // The tables in this test have a VECTOR column because that is what makes the statement call
    // create on the map.
    must(db.execute("CREATE TABLE a (v VECTOR(2))"));  // no transaction: none
    must(db.execute("BEGIN"));
    must(db.execute("CREATE TABLE b (v VECTOR(2))"));
    must(db.execute("SAVEPOINT mine"));
    must(db.execute("CREATE TABLE c (v VECTOR(2))"));
    db.with_locked_state([&](EngineState&, Pager& p) {
        // The statement's own savepoint is gone once the statement ends; the user's remains.
        EXPECT_EQ(p.savepoint_names(), std::vector<std::string>{"mine"});
    });
    must(db.execute("COMMIT"));
    ASSERT_EQ(spy->seen.size(), 3u);
    EXPECT_TRUE(spy->seen[0].empty());
    EXPECT_EQ(spy->seen[1], std::vector<std::string>{"__pelmora_statement_0"});
    // The number is the count of savepoints already open: "mine" is one, so the statement gets 1,
    // where the earlier one with none open got 0. Nested statements thus do not reuse a name.
    EXPECT_EQ(spy->seen[2], (std::vector<std::string>{"mine", "__pelmora_statement_1"}));
}

TEST(AtomicRuns, FailureInsideTransactionUndoesOnlyThatStatement) {
    TempDir dir;
    Database db = open_db(dir.file("db.pelmo"));
    must(db.execute("BEGIN"));
    must(db.execute("CREATE TABLE first (a INTEGER)"));
    must(db.execute("GRAPH INSERT NODE 1 LABEL 'n'"));
    // Node 9 does not exist, so the statement fails inside the open transaction.
    auto bad = db.execute("GRAPH INSERT EDGE 1 -> 9");
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().message(), "SQL syntax error: Target node #9 does not exist in graph");
    db.with_locked_state([](EngineState& s, Pager& p) {
        EXPECT_TRUE(p.in_transaction());
        // The failed statement leaves no savepoint behind, and the table and node made before it
        // are still there.
        EXPECT_EQ(p.savepoint_count(), 0u);
        EXPECT_TRUE(s.catalog.has_table("first"));
        EXPECT_EQ(s.graph.node_count(), 1u);
        // The failed edge used up no number; the next one will still be edge 1.
        EXPECT_EQ(s.graph.next_edge_id(), 1u);
    });
    must(db.execute("COMMIT"));
}

TEST(TableStatements, DropTableFreesEveryPageAndItsVersions) {
    TempDir dir;
    Database db = open_db(dir.file("db.pelmo"));
    must(db.execute("CREATE TABLE big (id INTEGER PRIMARY KEY, body TEXT)"));
    std::vector<std::pair<int64_t, std::vector<Value>>> rows;
    // Row 7 has 9000 characters, more than a 4096-byte page holds, so it needs pages beyond its
    // own leaf, and the drop has to release those too. The other rows make the tree many pages
    // wide.
    for (int i = 1; i <= 300; ++i) rows.push_back({i, {Value::integer(i), Value::text(std::string(i == 7 ? 9000 : 200, 'x'))}});
    put_rows(db, "big", rows);
    uint32_t pages_before = 0, free_before = 0;
    db.with_locked_state([&](EngineState&, Pager& p) {
        pages_before = p.header().page_count;
        free_before = p.header().free_page_count;
    });
    must(db.execute("DROP TABLE big"));
    db.with_locked_state([&](EngineState& s, Pager& p) {
        EXPECT_FALSE(s.catalog.has_table("big"));
        // Every page but page 1 and the catalog's own growth is free again.
        EXPECT_GE(p.header().free_page_count - free_before, pages_before - 2);
    });
    // Using the name again must give an empty table, with nothing of the old rows showing through.
    must(db.execute("CREATE TABLE big (id INTEGER PRIMARY KEY)"));
    EXPECT_TRUE(dump(db, "big").empty());
}

// Dropping a parent is refused while a child row refers to it, which requires all parts of the
// foreign key to be non-NULL. The reference is written as Parent and the drop as PARENT, so names
// have to match in any case.
TEST(TableStatements, DropTableForeignKeyCheck) {
    TempDir dir;
    Database db = open_db(dir.file("db.pelmo"));
    must(db.execute("CREATE TABLE parent (id INTEGER PRIMARY KEY)"));
    must(db.execute("CREATE TABLE child (id INTEGER PRIMARY KEY, a INTEGER, b INTEGER, "
                    "FOREIGN KEY (a, b) REFERENCES Parent (id, id))"));
    must(db.execute("CREATE TABLE selfish (id INTEGER PRIMARY KEY, up INTEGER REFERENCES selfish (id))"));
    put_rows(db, "child", {{1, {Value::integer(1), Value::integer(5), Value::null()}}});
    put_rows(db, "selfish", {{1, {Value::integer(1), Value::integer(1)}}});
    must(db.execute("DROP TABLE parent"));  // the only child row has a NULL part
    must(db.execute("CREATE TABLE parent (id INTEGER PRIMARY KEY)"));
    // Both parts are set now, 5 and 6, so this row counts as a reference and blocks the drop, even
    // though parent has no rows at all.
    put_rows(db, "child", {{2, {Value::integer(2), Value::integer(5), Value::integer(6)}}});
    auto refused = db.execute("DROP TABLE PARENT");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(),
              "Constraint violation: FOREIGN KEY constraint failed on DROP TABLE 'parent': referenced by 'child'");
    db.with_locked_state([](EngineState& s, Pager&) { EXPECT_TRUE(s.catalog.has_table("parent")); });
    // The table's row refers to itself, and a reference from inside the dropped table does not
    // hold it back.
    must(db.execute("DROP TABLE selfish"));
    must(db.execute("PRAGMA foreign_keys = off"));
    must(db.execute("DROP TABLE parent"));
    // With the check off the parent goes and the child rows stay as they are; nothing is cascaded
    // or set to NULL.
    EXPECT_EQ(dump(db, "child").size(), 2u);
}

// Index keys are the lower-case table names, so renaming to Papers must move the entry to
// "papers". The table has no rows, which shows that the index exists from CREATE TABLE on.
TEST(TableStatements, RenameMovesTheVectorIndex) {
    TempDir dir;
    Database db = open_db(dir.file("db.pelmo"));
    must(db.execute("CREATE TABLE Docs (v VECTOR(2))"));
    must(db.execute("ALTER TABLE docs RENAME TO Papers"));
    db.with_locked_state([](EngineState& s, Pager&) {
        EXPECT_FALSE(s.vector_indexes->contains("docs"));
        EXPECT_TRUE(s.vector_indexes->contains("papers"));
    });
    must(db.execute("DROP TABLE papers"));
    db.with_locked_state([](EngineState& s, Pager&) { EXPECT_TRUE(s.vector_indexes->empty()); });
}

TEST(TableStatements, AddColumnBackfillsOnlyShortRowsAndGeneratedFailuresUndo) {
    TempDir dir;
    Database db = open_db(dir.file("db.pelmo"));
    must(db.execute("CREATE TABLE t (id INTEGER PRIMARY KEY, x REAL)"));
    put_rows(db, "t", {{1, {Value::integer(1), Value::real(1.5)}}, {2, {Value::integer(2), Value::real(2.0)}}});
    // With no default, the rows stored earlier read as NULL in the new column.
    must(db.execute("ALTER TABLE t ADD COLUMN plain TEXT"));
    EXPECT_EQ(dump(db, "t"), (std::vector<std::string>{"1\t1.5\tNULL", "2\t2.0\tNULL"}));
    const std::string before = pelmora_sql::state_digest(db);
    // The generated value for row 1 is 1.5, which has no exact INTEGER form. The failure comes
    // during the backfill, after the column was accepted, so the equal digests show that the
    // schema change was undone as well.
    auto bad = db.execute("ALTER TABLE t ADD COLUMN whole INTEGER GENERATED ALWAYS AS (x)");
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().message(),
              "Constraint violation: t.whole: Cannot store floating-point 1.5 in INTEGER column without truncation");
    EXPECT_EQ(pelmora_sql::state_digest(db), before);
    must(db.execute("ALTER TABLE t ADD COLUMN stamp TEXT DEFAULT CURRENT_TIMESTAMP"));
    auto rows = dump(db, "t");
    ASSERT_EQ(rows.size(), 2u);
    // The text from the last tab on is the new column. Both rows must show the same time, so the
    // default may not drift while the rows are being filled.
    EXPECT_EQ(rows[0].substr(rows[0].rfind('\t')), rows[1].substr(rows[1].rfind('\t')));
}

TEST(GraphStatements, EdgesNumberFromOneAndNodesAreReplaced) {
    TempDir dir;
    Database db = open_db(dir.file("db.pelmo"));
    must(db.execute("GRAPH INSERT NODE 1 LABEL 'a' PROPERTIES '{\"k\":1}'"));
    must(db.execute("GRAPH INSERT NODE 2 LABEL 'b'"));
    must(db.execute("GRAPH INSERT EDGE 1 -> 2 LABEL 'x'"));
    must(db.execute("GRAPH INSERT EDGE 2 -> 1 LABEL 'y' WEIGHT 2"));
    // Inserting an existing node replaces its label but keeps its edges: edge 1 still leaves it
    // and edge 2 still arrives.
    EXPECT_EQ(*db.execute("GRAPH INSERT NODE 1 LABEL 'c'"), 1u);
    db.with_locked_state([](EngineState& s, Pager&) {
        EXPECT_EQ(s.graph.node(1)->label, "c");
        EXPECT_EQ(s.graph.outgoing_ids(1), std::vector<uint64_t>{1});
        EXPECT_EQ(s.graph.incoming_ids(1), std::vector<uint64_t>{2});
        EXPECT_EQ(s.graph.edge(2)->weight(), 2.0f);
    });
    must(db.execute("BEGIN"));
    // This edge takes number 3 inside the transaction. The rollback has to take back the edge, the
    // adjacency entry and the counter, so the next edge is number 3 again.
    must(db.execute("GRAPH INSERT EDGE 1 -> 2"));
    must(db.execute("ROLLBACK"));
    db.with_locked_state([](EngineState& s, Pager&) {
        EXPECT_EQ(s.graph.edge_count(), 2u);
        EXPECT_EQ(s.graph.next_edge_id(), 3u);
        EXPECT_EQ(s.graph.outgoing_ids(1), std::vector<uint64_t>{1});
    });
}

TEST(Analyze, CountsRowsPagesNullsAndDistinctValues) {
    TempDir dir;
    Database db = open_db(dir.file("db.pelmo"));
    must(db.execute("CREATE TABLE t (a INTEGER, b TEXT)"));
    must(db.execute("CREATE TABLE empty (a INTEGER)"));
    std::vector<std::pair<int64_t, std::vector<Value>>> rows;
    // Column a alternates between Integer 1 and Real 1.0, and row 3 alone has a NULL in b. The
    // counts checked below rest on these choices.
    for (int i = 1; i <= 10; ++i)
        rows.push_back({i, {i % 2 ? Value::integer(1) : Value::real(1.0), i == 3 ? Value::null() : Value::text(std::string(1000, 'b'))}});
    put_rows(db, "t", rows);
    // An undecodable row still counts as a row.
    db.with_locked_state([](EngineState& s, Pager& p) {
        ASSERT_TRUE(p.begin_transaction());
        const uint8_t junk[] = {0x05, 0xff};
        // Goes straight into the tree under key 11, because no statement would store bytes that
        // are not a valid record.
        ASSERT_TRUE(btree_insert(p, s.catalog.get_table("t")->root_page, 11, junk));
        ASSERT_TRUE(p.commit());
    });
    // An unknown table gives 0 analysed tables and no error.
    EXPECT_EQ(*db.execute("ANALYZE missing"), 0u);
    size_t tables = 0;
    db.with_locked_state([&](EngineState& s, Pager&) { tables = s.catalog.table_defs().size(); });
    EXPECT_EQ(*db.execute("ANALYZE"), tables);
    db.with_locked_state([](EngineState& s, Pager&) {
        const TableStats* st = s.catalog.get_table_stats("t");
        ASSERT_NE(st, nullptr);
        // Ten written rows and the undecodable one.
        EXPECT_EQ(st->row_count, 11u);
        // Nine bodies of 1000 characters are about 2.2 pages of payload, and the part page is not
        // counted.
        EXPECT_EQ(st->page_count, 2u);  // about 10,000 payload bytes in 4096-byte pages
        EXPECT_EQ(st->distinct_counts.at("a"), 2u);  // Integer(1) and Real(1.0)
        // NULL is no distinct value; it is counted in null_counts instead.
        EXPECT_EQ(st->distinct_counts.at("b"), 1u);
        EXPECT_EQ(st->null_counts.at("b"), 1u);
        const TableStats* e = s.catalog.get_table_stats("empty");
        ASSERT_NE(e, nullptr);
        EXPECT_EQ(e->row_count, 0u);
        EXPECT_EQ(e->page_count, 1u);
        // Without rows there is no average to take, so fixed fallbacks apply: 128 bytes per row
        // and one page.
        EXPECT_EQ(e->avg_row_bytes, 128u);
    });
}

}  // namespace
}  // namespace pelmora

namespace pelmora {
namespace {

TEST(AtomicRuns, NestedStatementsStopAtDepth64) {
    halvoren::testing::TempDir dir;
    Database db = test::open_db(dir.file("db.pelmo"));
    db.with_locked_state([](EngineState& s, Pager& p) {
        auto st = parse_sql("PRAGMA foreign_keys");
        ASSERT_TRUE(st);
        // Set by hand to stand in for 63 nested statements. One more is still allowed, and the
        // depth must be back at 63 once it returns; at 64 the next statement is refused.
        s.statement_depth = 63;
        auto inner = run_query_statement(s, p, *st);
        ASSERT_TRUE(inner) << inner.error().message();
        EXPECT_EQ(s.statement_depth, 63u);
        s.statement_depth = 64;
        auto deep = run_query_statement(s, p, *st);
        ASSERT_FALSE(deep);
        EXPECT_EQ(deep.error().message(), "SQL syntax error: Statement nesting is too deep (limit 64)");
        // The depth was assigned directly above, so nothing else will bring it back down.
        s.statement_depth = 0;
    });
}

TEST(TableStatements, FullTextTableGetsAnEmptyIndexThatRollbackForgets) {
    halvoren::testing::TempDir dir;
    Database db = test::open_db(dir.file("db.pelmo"));
    auto made = db.execute("CREATE VIRTUAL TABLE notes USING fts5(body)");
    ASSERT_TRUE(made) << made.error().message();
    db.with_locked_state([](EngineState& s, Pager&) {
        // These two are assertions because the next line uses at(), which throws when the key is
        // missing.
        ASSERT_TRUE(s.catalog.get_table("notes")->fts_config.has_value());
        ASSERT_TRUE(s.fulltext_indexes.contains("notes"));
        EXPECT_EQ(s.fulltext_indexes.at("notes").document_count(), 0u);
    });
    // The full-text index follows the rename under its lower-case key, as the vector index does.
    test::must(db.execute("ALTER TABLE notes RENAME TO Memos"));
    db.with_locked_state([](EngineState& s, Pager&) {
        EXPECT_FALSE(s.fulltext_indexes.contains("notes"));
        EXPECT_TRUE(s.fulltext_indexes.contains("memos"));
    });
    // Nothing is changed between BEGIN and ROLLBACK, so it is the rollback itself that empties the
    // in-memory full-text indexes, including those of tables it did not touch. Code that runs
    // after a rollback cannot count on finding an index here.
    test::must(db.execute("BEGIN"));
    test::must(db.execute("ROLLBACK"));
    db.with_locked_state([](EngineState& s, Pager&) { EXPECT_TRUE(s.fulltext_indexes.empty()); });
}

}  // namespace
}  // namespace pelmora
