// UPDATE, DELETE, foreign-key actions, triggers and index upkeep through Database::execute.
#include <algorithm>
#include <cctype>
#include <map>
#include <optional>
#include <random>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "pelmora/btree/btree.h"
#include "pelmora/btree/index_bucket.h"
#include "tests/pelmora/support/database_fixture.h"

namespace pelmora::test {
namespace {

using halvoren::testing::TempDir;

// Drives write statements and checks returned counts, error texts, stored rows and index contents,
// first with fixed scripts, then with random mixes. error_of folds a result into text, "ok" for
// success, so an unexpected success shows up as a plain mismatch. The random tests use fixed
// seeds, which repeats the same statements on each run; the full-text and model tests also apply
// each statement to a map in memory and compare the engine with it. State that SQL does not show
// is read through with_locked_state.
std::string error_of(DbResult<uint64_t> r) { return r ? std::string("ok") : r.error().text(); }

// The counters belong to the engine state and are read in a call of their own after the
// statements. A level left behind by a failed cascade or trigger shows here; it would also eat
// into the depth allowed to later statements.
void depths_are_zero(Database& db) {
    db.with_locked_state([](EngineState& s, Pager&) {
        EXPECT_EQ(s.fk_cascade_depth, 0u);
        EXPECT_EQ(s.trigger_depth, 0u);
    });
}

TEST(Update, RewritesMovesAndRefuses) {
    TempDir dir;
    Database db = open_db(dir.file("db.pelmo"));
    must(db.execute("CREATE TABLE items (id INTEGER PRIMARY KEY, a INTEGER, b INTEGER, price REAL, "
                    "total REAL GENERATED ALWAYS AS (a * price))"));
    must(db.execute("INSERT INTO items VALUES (1, 1, 2, 10), (2, 3, 4, 1.5), (3, 5, 6, 2)"));
    // Both assignments read the row as it was: a = 1, b = 2 becomes a = 2, b = 1 and not 2, 2. The
    // generated total follows to 2 * 10 = 20.0.
    EXPECT_EQ(*db.execute("UPDATE items SET a = b, b = a WHERE id = 1"), 1u);
    EXPECT_EQ(*db.execute("UPDATE items SET b = 0 WHERE price = 10"), 1u);  // 10 finds the stored 10.0
    EXPECT_EQ(*db.execute("UPDATE items SET b = 9 WHERE id = 42"), 0u);
    EXPECT_EQ(*db.execute("UPDATE items SET id = 9 WHERE id = 3"), 1u);
    // Row 1 would land on key 2, still held by its neighbour, so the statement fails and the dump
    // below shows keys 1, 2 and 9 unmoved.
    EXPECT_EQ(error_of(db.execute("UPDATE items SET id = id + 1")),
              "UNIQUE constraint failed: items.id (key 2 already exists)");
    EXPECT_EQ(error_of(db.execute("UPDATE items SET total = 1")),
              "Cannot explicitly update generated column 'items.total'");
    EXPECT_EQ(db.execute("UPDATE items SET nosuch = 1").error().message(), "Column 'nosuch' does not exist");
    EXPECT_EQ(dump(db, "items"),
              (std::vector<std::string>{"1\t2\t0\t10.0\t20.0", "2\t3\t4\t1.5\t4.5", "9\t5\t6\t2.0\t10.0"}));
    // Moving row 3 to key 9 raised the id counter too, so the automatic id is 10. price is left
    // out, which makes total NULL.
    must(db.execute("INSERT INTO items (a) VALUES (7)"));
    EXPECT_EQ(dump(db, "items").back(), "10\t7\tNULL\tNULL\tNULL");
    // The range covers a = 3 and a = 5, rows 2 and 9; rows 1 (a = 2) and 10 (a = 7) remain for the
    // next DELETE.
    EXPECT_EQ(*db.execute("DELETE FROM items WHERE a >= 3 AND a < 6"), 2u);
    EXPECT_EQ(*db.execute("DELETE FROM items"), 2u);
    EXPECT_EQ(*db.execute("DELETE FROM items"), 0u);
}

// Table p has three kinds of child: c follows its parent, n lets go with NULL, and r, with no
// action named, holds the parent back. Counts cover the p rows alone, so a delete that takes two c
// rows with it still returns 1.
TEST(ForeignKeys, ParentActionsAndRefusals) {
    TempDir dir;
    Database db = open_db(dir.file("db.pelmo"));
    must(db.execute("CREATE TABLE p (id INTEGER PRIMARY KEY, name TEXT)"));
    must(db.execute("CREATE TABLE c (id INTEGER PRIMARY KEY, pid INTEGER REFERENCES p(id) ON DELETE CASCADE "
                    "ON UPDATE CASCADE)"));
    must(db.execute("CREATE TABLE n (id INTEGER PRIMARY KEY, pid INTEGER REFERENCES p(id) ON DELETE SET NULL "
                    "ON UPDATE SET NULL, keep TEXT)"));
    must(db.execute("CREATE TABLE r (id INTEGER PRIMARY KEY, pid INTEGER REFERENCES p(id))"));
    must(db.execute("INSERT INTO p VALUES (1, 'a'), (2, 'b'), (3, 'c')"));
    must(db.execute("INSERT INTO c VALUES (10, 1), (11, 1), (12, 2)"));
    must(db.execute("INSERT INTO n VALUES (20, 1, 'x'), (21, 2, 'y')"));
    must(db.execute("INSERT INTO r VALUES (30, 3)"));
    EXPECT_EQ(error_of(db.execute("INSERT INTO c VALUES (13, 9)")), "FOREIGN KEY constraint failed: c.pid -> p.id");
    EXPECT_EQ(error_of(db.execute("DELETE FROM p WHERE id = 3")),
              "FOREIGN KEY constraint failed: 'p' row referenced by 'r.pid'");
    EXPECT_EQ(*db.execute("UPDATE p SET id = 5 WHERE id = 2"), 1u);
    EXPECT_EQ(dump(db, "c"), (std::vector<std::string>{"10\t1", "11\t1", "12\t5"}));
    EXPECT_EQ(dump(db, "n"), (std::vector<std::string>{"20\t1\tx", "21\tNULL\ty"}));
    EXPECT_EQ(*db.execute("DELETE FROM p WHERE id = 1"), 1u);
    EXPECT_EQ(dump(db, "c"), (std::vector<std::string>{"12\t5"}));
    EXPECT_EQ(dump(db, "n"), (std::vector<std::string>{"20\tNULL\tx", "21\tNULL\ty"}));
    // With enforcement off the parent goes although r row 30 points to it, and that row keeps its
    // value 3.
    must(db.execute("PRAGMA foreign_keys = off"));
    must(db.execute("DELETE FROM p WHERE id = 3"));
    EXPECT_EQ(dump(db, "r"), (std::vector<std::string>{"30\t3"}));
    depths_are_zero(db);
}

TEST(ForeignKeys, SelfReferenceDeletesEachRowOnce) {
    TempDir dir;
    Database db = open_db(dir.file("db.pelmo"));
    must(db.execute("CREATE TABLE t (id INTEGER PRIMARY KEY, up INTEGER REFERENCES t(id) ON DELETE CASCADE)"));
    must(db.execute("INSERT INTO t VALUES (1, NULL), (2, 1), (3, 2), (4, 2)"));
    must(db.execute("UPDATE t SET up = 4 WHERE id = 1"));  // a cycle 1 -> 4 -> 2 -> 1
    // Deleting 1 takes 2, whose children are 3 and 4, and 4 is in turn the parent of 1, where the
    // cascade began. The walk has to end there, and the count stays at the one row the WHERE
    // chose.
    EXPECT_EQ(*db.execute("DELETE FROM t WHERE id = 1"), 1u);
    EXPECT_TRUE(dump(db, "t").empty());
    depths_are_zero(db);
}

// Builds t0 to t(n-1) with one row each, where each row after the first points to the one in the
// table before. Deleting from t0 thus cascades through n - 1 links, 15 for 16 tables.
void chain_tables(Database& db, int n) {
    must(db.execute("CREATE TABLE t0 (id INTEGER PRIMARY KEY)"));
    must(db.execute("INSERT INTO t0 VALUES (1)"));
    for (int i = 1; i < n; ++i) {
        must(db.execute(fmt::format(
            "CREATE TABLE t{} (id INTEGER PRIMARY KEY, up INTEGER REFERENCES t{}(id) ON DELETE CASCADE)", i, i - 1)));
        must(db.execute(fmt::format("INSERT INTO t{} VALUES (1, 1)", i)));
    }
}

TEST(ForeignKeys, CascadeChainDepthLimit) {
    {
        TempDir dir;
        Database db = open_db(dir.file("db.pelmo"));
        // Sixteen tables pass here and seventeen are refused below; the pair pins the limit from
        // both sides, so moving it by one either way fails the test.
        chain_tables(db, 16);
        EXPECT_EQ(*db.execute("DELETE FROM t0"), 1u);
        EXPECT_TRUE(dump(db, "t15").empty());
        depths_are_zero(db);
    }
    TempDir dir;
    Database db = open_db(dir.file("db.pelmo"));
    chain_tables(db, 17);
    EXPECT_EQ(error_of(db.execute("DELETE FROM t0")), "FOREIGN KEY CASCADE recursion limit exceeded");
    // The limit is met deep in the chain; a row still present in each table shows that the refused
    // statement left nothing half deleted.
    for (int i = 0; i < 17; ++i) EXPECT_EQ(dump(db, fmt::format("t{}", i)).size(), 1u) << i;
    depths_are_zero(db);
}

TEST(Triggers, OrderWhenSubstitutionIgnoreAndDepth) {
    TempDir dir;
    Database db = open_db(dir.file("db.pelmo"));
    must(db.execute("CREATE TABLE t (id INTEGER PRIMARY KEY, x INTEGER, s TEXT)"));
    must(db.execute("CREATE TABLE log (id INTEGER PRIMARY KEY, what TEXT, v INTEGER)"));
    must(db.execute("CREATE TRIGGER b_second AFTER INSERT ON t BEGIN INSERT INTO log (what, v) VALUES ('b', NEW.x); END"));
    // Created after b_second, yet its log rows are expected first. The empty statement between the
    // two semicolons must be accepted, and neither the semicolon inside '(;)' nor the quote and
    // semicolon that NEW.s brings from row 1 may end a statement.
    must(db.execute("CREATE TRIGGER a_first AFTER INSERT ON t WHEN NEW.x > 5 BEGIN "
                    "INSERT INTO log (what, v) VALUES (NEW.s, NEW.x);; INSERT INTO log (what) VALUES ('(;)'); END"));
    // The condition names x without NEW and reads the incoming row: x = 0 drops row 3 before it is
    // stored, giving a count of 0 and no log entry.
    must(db.execute("CREATE TRIGGER skip BEFORE INSERT ON t WHEN x = 0 BEGIN RAISE(IGNORE); END"));
    must(db.execute("CREATE TRIGGER no_delete BEFORE DELETE ON t WHEN OLD.x < 0 BEGIN "
                    "RAISE(ABORT, 'kept'); END"));
    must(db.execute("INSERT INTO t VALUES (1, 7, 'it''s; fine')"));
    must(db.execute("INSERT INTO t VALUES (2, 3, 'small')"));
    EXPECT_EQ(*db.execute("INSERT INTO t VALUES (3, 0, 'skipped')"), 0u);
    // The smallest 64-bit integer: its digits without the minus sign do not fit a signed 64-bit
    // value, so both this literal and the NEW.x used in the trigger body must keep sign and digits
    // together.
    must(db.execute("INSERT INTO t VALUES (4, -9223372036854775808, 'min')"));
    EXPECT_EQ(error_of(db.execute("DELETE FROM t WHERE id = 4")), "Trigger 'no_delete' RAISE(ABORT): kept");
    EXPECT_EQ(dump(db, "log"), (std::vector<std::string>{"1\tit's; fine\t7", "2\t(;)\tNULL", "3\tb\t7", "4\tb\t3",
                                                          "5\tb\t-9223372036854775808"}));
    EXPECT_EQ(dump(db, "t").size(), 3u);
    depths_are_zero(db);
}

TEST(Triggers, SeventeenthNestedFiringFails) {
    TempDir dir;
    Database db = open_db(dir.file("db.pelmo"));
    must(db.execute("CREATE TABLE t (id INTEGER PRIMARY KEY, n INTEGER, stop INTEGER)"));
    must(db.execute("INSERT INTO t VALUES (1, 0, 17)"));
    // Each firing updates the row again: n counts the firings.
    must(db.execute("CREATE TRIGGER again AFTER UPDATE ON t WHEN NEW.n < NEW.stop BEGIN "
                    "UPDATE t SET n = n + 1 WHERE id = 1; END"));
    // The outer UPDATE sets both n and stop, so the count starts from 1 whatever the row held. The
    // bodies then raise n one at a time until the WHEN fails at 16 < 16, which leaves 16 in the
    // row.
    must(db.execute("UPDATE t SET n = 1, stop = 16"));  // firings 1..16 nested: the limit holds
    EXPECT_EQ(dump(db, "t"), (std::vector<std::string>{"1\t16\t16"}));
    // One more level is refused. The dump after it still shows 16 and 16, so the outer UPDATE and
    // the nested ones were undone together.
    EXPECT_EQ(error_of(db.execute("UPDATE t SET n = 1, stop = 17")), "Trigger recursion depth limit exceeded");
    EXPECT_EQ(dump(db, "t"), (std::vector<std::string>{"1\t16\t16"}));
    depths_are_zero(db);
}

TEST(Indexes, UpkeepMatchesAFreshBuild) {
    TempDir dir;
    Database db = open_db(dir.file("db.pelmo"));
    must(db.execute("CREATE TABLE t (id INTEGER PRIMARY KEY, a INTEGER, b TEXT, c REAL)"));
    must(db.execute("CREATE INDEX t_a ON t (a)"));
    must(db.execute("CREATE INDEX t_ab ON t (a, b)"));
    // Rows enter and leave this index as a changes to or from 1, so an UPDATE may have to add an
    // entry, remove one or do neither.
    must(db.execute("CREATE INDEX t_part ON t (b) WHERE a = 1"));
    must(db.execute("CREATE INDEX t_part_c ON t (a, c) WHERE c > 10"));
    must(db.execute("CREATE UNIQUE INDEX t_c ON t (c)"));
    must(db.execute("CREATE INDEX t_expr ON t (lower(b))"));
    // a is drawn from 0 to 3, so the first term meets a division by zero, and upkeep has to treat
    // it just as the build does.
    must(db.execute("CREATE INDEX t_div ON t (10 / a, substr(b, 2))"));
    std::mt19937 rng(7);
    for (int step = 0; step < 200; ++step) {
        const int id = static_cast<int>(rng() % 30);
        const int a = static_cast<int>(rng() % 4);
        const std::string b = std::string(1, static_cast<char>('A' + rng() % 3));
        const std::string c = rng() % 4 == 0 ? "NULL" : std::to_string(rng() % 50);
        std::string sql;
        switch (rng() % 5) {
            case 0: sql = fmt::format("INSERT INTO t VALUES ({}, {}, '{}', {})", id, a, b, c); break;
            case 1: sql = fmt::format("INSERT OR REPLACE INTO t VALUES ({}, {}, '{}', {})", id, a, b, c); break;
            case 2:
                sql = fmt::format("INSERT INTO t VALUES ({}, {}, '{}', {}) ON CONFLICT (id) DO UPDATE SET a = "
                                  "EXCLUDED.a, b = t.b || 'x'", id, a, b, c);
                break;
            case 3: sql = fmt::format("UPDATE t SET a = {}, c = {} WHERE id = {}", a, c, id); break;
            default: sql = fmt::format("DELETE FROM t WHERE a = {}", a); break;
        }
        (void)db.execute(sql);  // constraint failures are part of the mix
    }
    // An empty table would let the comparison below pass without testing anything.
    EXPECT_FALSE(dump(db, "t").empty());
    indexes_match_rebuild(db, "t");
    EXPECT_EQ(error_of(db.execute("CREATE UNIQUE INDEX dup ON t (a)")),
              "UNIQUE index 'dup' failed: duplicate key in t(a)");
    EXPECT_EQ(error_of(db.execute("CREATE INDEX t_a ON t (a)")), "Index 't_a' already exists");
    EXPECT_EQ(error_of(db.execute("DROP INDEX nope")), "Index 'nope' not found");
}

// A build whose keys pass the in-memory run limit sorts them in runs on a temporary file and
// merges those: the index equals the one upkeep kept row by row, equal keys from different
// runs share one entry, and a UNIQUE build sees a duplicate whose halves lie in two runs.
TEST(Indexes, BuildsThroughSpilledRunsMatchUpkeep) {
    TempDir dir;
    Database db = open_db(dir.file("db.pelmo"));
    must(db.execute("CREATE TABLE t (id INTEGER PRIMARY KEY, v TEXT)"));
    // Made on the empty table, so its entries come from upkeep, row by row; the later comparison
    // sets them against a build over all the rows at once.
    must(db.execute("CREATE INDEX t_v ON t (v)"));
    must(db.execute("BEGIN"));
    // About 12 MiB of keys; the values of the last third repeat those of the first.
    for (int64_t id = 1; id <= 30000; ++id) {
        // Ids 20001 to 30000 get k 1 to 10000, so id 25000 stores the same text as id 5000. The
        // six digits in front keep different k apart; the 400 letters add size, making 406 bytes a
        // value.
        const int64_t k = id <= 20000 ? id : id - 20000;
        std::vector<Value> row{Value::integer(id), Value::text(fmt::format("{:06}", k) + std::string(400, 'a' + k % 26))};
        must(db.execute_with_params("INSERT INTO t VALUES (?, ?)", row));
    }
    must(db.execute("COMMIT"));
    indexes_match_rebuild(db, "t");
    EXPECT_EQ(error_of(db.execute("CREATE UNIQUE INDEX u ON t (v)")), "UNIQUE index 'u' failed: duplicate key in t(v)");
    must(db.execute("DELETE FROM t WHERE id > 20000"));
    // With the repeats deleted the same name and column are accepted, so the refused build left no
    // index u behind.
    must(db.execute("CREATE UNIQUE INDEX u ON t (v)"));
    indexes_match_rebuild(db, "t");
}

// A stored record that does not decode is refused by the writers that would rewrite it
// (its index entries could not be taken out), and stays as it was.
TEST(Conflicts, UndecodableStoredRowFailsReplaceAndDoUpdate) {
    TempDir dir;
    Database db = open_db(dir.file("db.pelmo"));
    must(db.execute("CREATE TABLE t (id INTEGER PRIMARY KEY, a INTEGER)"));
    must(db.execute("CREATE INDEX t_a ON t (a)"));
    must(db.execute("INSERT INTO t VALUES (2, 5)"));
    const std::vector<uint8_t> garbage{0xff, 0xff, 0xff, 0xff, 0x07};
    // Row 1 is written straight into the table's tree, below the SQL layer, so t_a gets no entry
    // for it. The direct write needs its own begin and commit.
    db.with_locked_state([&](EngineState& s, Pager& p) {
        ASSERT_TRUE(p.begin_transaction());
        ASSERT_TRUE(btree_insert(p, s.catalog.get_table("t")->root_page, 1, garbage));
        ASSERT_TRUE(p.commit());
    });
    // Taken with the bad record in place, so an equal digest after each refusal means that the
    // statement changed nothing the digest covers.
    const std::string before = pelmora_sql::state_digest(db);
    for (const char* sql : {"INSERT OR REPLACE INTO t VALUES (1, 9)",
                            "INSERT INTO t VALUES (1, 9) ON CONFLICT (id) DO UPDATE SET a = 9",
                            "UPDATE t SET a = 9 WHERE id = 1", "DELETE FROM t WHERE id = 1"}) {
        auto r = db.execute(sql);
        ASSERT_FALSE(r) << sql;
        EXPECT_EQ(r.error().kind(), DbError::Kind::Corrupted) << sql << ": " << r.error().message();
        EXPECT_EQ(pelmora_sql::state_digest(db), before) << sql;
    }
    // Other rows are written as ever.
    must(db.execute("INSERT OR REPLACE INTO t VALUES (2, 6)"));
    // The bad record is taken out the way it went in, as DELETE has just been seen to refuse it.
    // The comparison that follows then has only readable rows to build from.
    db.with_locked_state([&](EngineState& s, Pager& p) {
        ASSERT_TRUE(p.begin_transaction());
        ASSERT_TRUE(btree_delete(p, s.catalog.get_table("t")->root_page, 1));
        ASSERT_TRUE(p.commit());
    });
    indexes_match_rebuild(db, "t");
}

// DROP INDEX gives every page of the index tree back to the freelist, not only its root.
TEST(Indexes, DropIndexFreesTheWholeTree) {
    TempDir dir;
    Database db = open_db(dir.file("db.pelmo"));
    must(db.execute("CREATE TABLE t (id INTEGER PRIMARY KEY, s TEXT)"));
    must(db.execute("BEGIN"));
    for (int i = 1; i <= 3000; ++i) must(db.execute(fmt::format("INSERT INTO t VALUES ({}, 'value {:06}')", i, i)));
    must(db.execute("COMMIT"));
    auto pages = [&] {
        std::pair<uint32_t, uint32_t> out;
        db.with_locked_state([&](EngineState&, Pager& p) { out = {p.header().page_count, p.header().free_page_count}; });
        return out;
    };
    const auto before = pages();
    must(db.execute("CREATE INDEX t_s ON t (s)"));
    const auto built = pages();
    const uint32_t index_pages = built.first - before.first - (before.second - built.second);
    ASSERT_GT(index_pages, 20u);  // a tree of many pages, so freeing only the root shows
    must(db.execute("DROP INDEX t_s"));
    const auto dropped = pages();
    // DROP hands pages to the freelist and does not shorten the file, so the total holds while the
    // free count rises.
    EXPECT_EQ(dropped.first, built.first);
    // The catalog's own page may move; the rest of the index is free again.
    EXPECT_GE(dropped.second - built.second, index_pages - 2);
    must(db.execute("CREATE INDEX t_s ON t (s)"));
    EXPECT_LE(pages().first, built.first + 2);  // built again from the freed pages
    indexes_match_rebuild(db, "t");
}

// Random writes on a full-text table: after each statement the rows equal a model and the
// BM25 index equals one rebuilt from the stored rows.
TEST(FullText, UpkeepMatchesModelAndRebuild) {
    TempDir dir;
    Database db = open_db(dir.file("db.pelmo"));
    must(db.execute("CREATE VIRTUAL TABLE docs USING fts5(title, body)"));
    // Keyed by row id, so walking the map gives the rows in the order of the dump. next plays the
    // engine's id counter: it starts at 1 and is not turned back by deletes.
    std::map<uint64_t, std::pair<std::string, std::string>> model;
    uint64_t next = 1;
    const char* words[] = {"alpha", "beta", "gamma", "delta", "omega"};
    std::mt19937 rng(11);
    // Two of five words give 25 possible texts, few enough that titles repeat and one UPDATE or
    // DELETE can hit several rows or none.
    auto text = [&] { return std::string(words[rng() % 5]) + " " + words[rng() % 5]; };
    for (int step = 0; step < 120; ++step) {
        const std::string a = text(), b = text(), key = words[rng() % 5];
        switch (rng() % 3) {
            case 0:
                must(db.execute(fmt::format("INSERT INTO docs VALUES ('{}', '{}')", a, b)));
                model[next++] = {a, b};
                break;
            case 1:
                must(db.execute(fmt::format("UPDATE docs SET body = '{}' WHERE title = '{}'", b, a)));
                for (auto& [id, row] : model)
                    if (row.first == a) row.second = b;
                break;
            default:
                must(db.execute(fmt::format("DELETE FROM docs WHERE title = '{}'", a)));
                std::erase_if(model, [&](const auto& e) { return e.second.first == a; });
                break;
        }
        std::vector<std::string> want;
        for (const auto& [id, row] : model) want.push_back(row.first + "\t" + row.second);
        ASSERT_EQ(dump(db, "docs"), want) << "step " << step;
        db.with_locked_state([&](EngineState& s, Pager&) {
            auto it = s.fulltext_indexes.find("docs");
            ASSERT_NE(it, s.fulltext_indexes.end());
            Bm25Index fresh;
            // A document is the title and the body joined by a space, under its row id; the
            // engine's index must hold the same text for counts, lengths and scores to agree.
            for (const auto& [id, row] : model) fresh.index_document(id, row.first + " " + row.second);
            EXPECT_EQ(it->second.document_count(), fresh.document_count());
            EXPECT_EQ(it->second.total_length(), fresh.total_length());
            EXPECT_EQ(it->second.search(key, 100), fresh.search(key, 100)) << "step " << step;
        });
    }
}

// Every index of the tables equals one built afresh by CREATE INDEX over the same rows; the
// fresh copies are made in a transaction that is rolled back, so nothing is committed.
void indexes_match_fresh_build(Database& db, const std::vector<std::string>& tables) {
    // The definitions are copied because the CREATE INDEX statements below add to the catalog that
    // these pointers lead into. No transaction may be open on entry, as the function starts and
    // rolls back its own.
    std::vector<IndexDef> defs;
    db.with_locked_state([&](EngineState& s, Pager&) {
        for (const auto& t : tables)
            for (const IndexDef* d : s.catalog.indexes_on_table(t)) defs.push_back(*d);
    });
    must(db.execute("BEGIN"));
    for (size_t i = 0; i < defs.size(); ++i) {
        const IndexDef& d = defs[i];
        std::string terms;
        // Joins the terms back into a column list, for example 10 / a, substr(b, 2). With UNIQUE
        // and the predicate this repeats the definition under the name fresh_ and its number.
        for (const auto& t : d.key_terms()) terms += (terms.empty() ? "" : ", ") + t;
        must(db.execute(fmt::format("CREATE {}INDEX fresh_{} ON {} ({}){}", d.unique ? "UNIQUE " : "", i, d.table,
                                    terms, d.predicate_sql ? " WHERE " + *d.predicate_sql : "")));
    }
    // The images must be read before the ROLLBACK, which takes the fresh indexes away.
    db.with_locked_state([&](EngineState& s, Pager& p) {
        for (size_t i = 0; i < defs.size(); ++i) {
            const IndexDef* fresh = s.catalog.get_index(fmt::format("fresh_{}", i));
            ASSERT_NE(fresh, nullptr);
            EXPECT_EQ(index_image(p, defs[i].root_page), index_image(p, fresh->root_page)) << defs[i].name;
        }
    });
    must(db.execute("ROLLBACK"));
}

// One expected row of t; its id is the key of the map that holds it. c is a whole number although
// the column is REAL, and nullopt stands for NULL.
struct ModelRow {
    int a;
    std::string b;
    std::optional<int> c;
};

std::string sql_of(const std::optional<int>& c) { return c ? std::to_string(*c) : "NULL"; }

// Random INSERT, REPLACE, DO UPDATE, UPDATE and DELETE on a keyed table with plain,
// composite, partial, unique and expression indexes, and on a full-text table with a unique
// and an expression index. After each statement: the outcome is the model's, the rows
// equal the model, every index equals a fresh build and the BM25 index equals one rebuilt
// from the model's rows.
TEST(WriteModel, EachStatementKeepsRowsIndexesAndFullText) {
    // Each step draws its values, works out what the statement should do to the maps and whether
    // it should succeed, and only then runs it. Where failure is expected the maps must stay
    // untouched, since the engine is then compared with the rows from before the statement.
    TempDir dir;
    Database db = open_db(dir.file("db.pelmo"));
    must(db.execute("CREATE TABLE t (id INTEGER PRIMARY KEY, a INTEGER, b TEXT, c REAL)"));
    must(db.execute("CREATE INDEX t_a ON t (a)"));
    must(db.execute("CREATE INDEX t_ab ON t (a, b)"));
    must(db.execute("CREATE INDEX t_part ON t (b) WHERE a = 1"));
    must(db.execute("CREATE INDEX t_part_c ON t (a, c) WHERE c > 10"));
    must(db.execute("CREATE UNIQUE INDEX t_c ON t (c)"));
    must(db.execute("CREATE INDEX t_expr ON t (lower(b))"));
    must(db.execute("CREATE INDEX t_div ON t (10 / a, substr(b, 2))"));
    must(db.execute("CREATE VIRTUAL TABLE docs USING fts5(title, body)"));
    must(db.execute("CREATE UNIQUE INDEX docs_title ON docs (title)"));
    must(db.execute("CREATE INDEX docs_body ON docs (upper(body))"));

    std::map<int64_t, ModelRow> rows;
    std::map<uint64_t, std::pair<std::string, std::string>> docs;
    const char* words[] = {"alpha", "beta", "gamma", "delta", "omega"};
    std::mt19937 rng(29);
    // Tells whether a row other than except holds c. NULL does not clash with NULL in a unique
    // index, hence the early false. Inserts pass -1, which excludes no row because ids here start
    // at 0 and move only upwards.
    auto c_taken = [&](const std::optional<int>& c, int64_t except) {
        if (!c) return false;
        for (const auto& [id, r] : rows)
            if (id != except && r.c == c) return true;
        return false;
    };
    auto title_taken = [&](const std::string& title) {
        return std::any_of(docs.begin(), docs.end(), [&](const auto& d) { return d.second.first == title; });
    };
    int failures = 0, bm25_checks = 0;
    for (int step = 0; step < 400; ++step) {
        const int64_t id = static_cast<int64_t>(rng() % 24);
        const int a = static_cast<int>(rng() % 3);
        const std::string b(1, static_cast<char>('A' + rng() % 3));
        const std::optional<int> c = rng() % 4 == 0 ? std::nullopt : std::optional<int>(static_cast<int>(rng() % 30));
        const std::string title = std::string(words[rng() % 5]) + " " + words[rng() % 5];
        const std::string body = std::string(words[rng() % 5]) + " " + words[rng() % 5];
        std::string sql;
        bool ok = true;
        // Seven of the eleven cases write to t and four (6, 7, 8 and 10) to docs.
        switch (rng() % 11) {
            case 0:
                if (rng() % 2) {
                    sql = fmt::format("INSERT INTO t VALUES ({}, {}, '{}', {})", id, a, b, sql_of(c));
                    ok = !rows.contains(id) && !c_taken(c, -1);
                    if (ok) rows[id] = {a, b, c};
                } else {
                    // A taken key or unique value skips the row.
                    sql = fmt::format("INSERT OR IGNORE INTO t VALUES ({}, {}, '{}', {})", id, a, b, sql_of(c));
                    if (!rows.contains(id) && !c_taken(c, -1)) rows[id] = {a, b, c};
                }
                break;
            case 1:
                // The row under the key and any other row holding the unique c give way.
                sql = fmt::format("INSERT OR REPLACE INTO t VALUES ({}, {}, '{}', {})", id, a, b, sql_of(c));
                // For example, id 5 with c = 12 also removes row 9 if that holds 12. The test on c
                // is needed because two empty optionals compare equal: without it a NULL would
                // erase the other rows whose c is NULL.
                if (c) std::erase_if(rows, [&](const auto& e) { return e.first != id && e.second.c == c; });
                rows[id] = {a, b, c};
                break;
            case 2:
                sql = fmt::format("INSERT INTO t VALUES ({}, {}, '{}', {}) ON CONFLICT (id) DO UPDATE SET a = "
                                  "EXCLUDED.a, b = t.b || 'x'", id, a, b, sql_of(c));
                // With the key taken only a and b change, and the offered c is dropped even if
                // another row holds it. On a free key a taken c fails the statement, since ON
                // CONFLICT (id) covers the key alone.
                if (auto it = rows.find(id); it != rows.end()) {
                    it->second.a = a;
                    it->second.b += "x";
                } else {
                    ok = !c_taken(c, -1);
                    if (ok) rows[id] = {a, b, c};
                }
                break;
            case 3:
                // c must hold a value before *c is read; as c is unique, at most one row then
                // matches.
                if (c && rng() % 2) {
                    // An integer literal finds the stored REAL through the unique index.
                    sql = fmt::format("UPDATE t SET a = {}, b = b || 'u' WHERE c = {}", a, *c);
                    for (auto& [k, r] : rows)
                        if (r.c == c) r = {a, r.b + "u", r.c};
                    break;
                }
                sql = fmt::format("UPDATE t SET a = {}, c = {} WHERE id = {}", a, sql_of(c), id);
                if (auto it = rows.find(id); it != rows.end()) {
                    // The row's own c is left out of the check, as setting it to what it already
                    // is does not clash. If no row has the id, nothing is updated and the
                    // statement succeeds whatever c is.
                    ok = !c_taken(c, id);
                    if (ok) it->second = {a, it->second.b, c};
                }
                break;
            case 4: {
                // Moves every row with that a. Target rows come in the access path's order, so
                // the shift is one that lands no moving row on another; landing on a row that
                // stays fails the statement.
                int64_t shift = 30;
                // True if a row with this a would land on another such row. With rows 2 and 32
                // both moving, a shift of 30 puts 2 on 32, so the loop goes on to 60, giving 62
                // and 92. The search ends because a large enough shift passes the highest id.
                auto lands_on_mover = [&](int64_t by) {
                    return std::any_of(rows.begin(), rows.end(), [&](const auto& e) {
                        auto hit = rows.find(e.first + by);
                        return e.second.a == a && hit != rows.end() && hit->second.a == a;
                    });
                };
                while (lands_on_mover(shift)) shift += 30;
                sql = fmt::format("UPDATE t SET id = id + {}, b = lower(b) WHERE a = {}", shift, a);
                // The moved rows are collected apart, so rows is not changed while it is walked
                // and stays whole if the statement is to fail.
                std::map<int64_t, ModelRow> moved;
                for (const auto& [k, r] : rows)
                    if (r.a == a) {
                        std::string lowered = r.b;
                        for (char& ch : lowered) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
                        moved[k + shift] = {r.a, lowered, r.c};
                    }
                for (const auto& [k, r] : moved)
                    if (rows.contains(k)) ok = false;
                if (ok) {
                    // The old keys go first; merge would leave behind a row whose key is present,
                    // but the check above found the new keys free.
                    std::erase_if(rows, [&](const auto& e) { return e.second.a == a; });
                    rows.merge(moved);
                }
                break;
            }
            case 5:
                if (rng() % 2) {
                    sql = fmt::format("DELETE FROM t WHERE a = {} AND id < {}", a, id + 30);
                    std::erase_if(rows, [&](const auto& e) { return e.second.a == a && e.first < id + 30; });
                } else {
                    // Through the expression index.
                    const std::string low(1, static_cast<char>('a' + (b[0] - 'A')));
                    // Matches a b of one letter only: one that gained an x or u, such as Ax,
                    // lowers to ax and stays.
                    sql = fmt::format("DELETE FROM t WHERE lower(b) = '{}'", low);
                    std::erase_if(rows, [&](const auto& e) {
                        std::string l = e.second.b;
                        for (char& ch : l) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
                        return l == low;
                    });
                }
                break;
            case 9: {
                // DO UPDATE moving the stored row to another key.
                const int64_t to = id + 1 + static_cast<int64_t>(rng() % 40);
                sql = fmt::format("INSERT INTO t VALUES ({}, {}, '{}', {}) ON CONFLICT (id) DO UPDATE SET id = {}", id,
                                  a, b, sql_of(c), to);
                // Only the key changes: the stored a, b and c travel to the new id and the offered
                // values are dropped.
                if (auto it = rows.find(id); it != rows.end()) {
                    ok = !rows.contains(to);
                    if (ok) {
                        rows[to] = it->second;
                        rows.erase(id);
                    }
                } else {
                    ok = !c_taken(c, -1);
                    if (ok) rows[id] = {a, b, c};
                }
                break;
            }
            case 6:
            case 7:
            {
                // Without an INTEGER key, OR REPLACE gives way only on the unique title.
                const bool replace = rng() % 2;
                // The model gets no new row here, because the engine picks the id; it is added
                // once the statement has run. What OR REPLACE pushes out is erased at once, as
                // that form is not expected to fail.
                sql = fmt::format("INSERT {}INTO docs VALUES ('{}', '{}')", replace ? "OR REPLACE " : "", title, body);
                ok = replace || !title_taken(title);
                if (replace) std::erase_if(docs, [&](const auto& e) { return e.second.first == title; });
                break;
            }
            case 8:
                sql = fmt::format("UPDATE docs SET body = '{}' WHERE title = '{}'", body, title);
                for (auto& [k, d] : docs)
                    if (d.first == title) d.second = body;
                break;
            case 10:
                sql = fmt::format("DELETE FROM docs WHERE body = '{}' OR title = '{}'", body, title);
                std::erase_if(docs, [&](const auto& e) { return e.second.second == body || e.second.first == title; });
                break;
        }
        SCOPED_TRACE(fmt::format("step {}: {}", step, sql));
        const bool on_docs = sql.find("docs") != std::string::npos;
        // A search builds the full-text index from the stored rows; the statement keeps it.
        if (on_docs) ASSERT_TRUE(db.query("SELECT title FROM docs WHERE docs MATCH 'alpha'"));
        auto res = db.execute(sql);
        ASSERT_EQ(res.has_value(), ok) << (res ? "succeeded" : res.error().message());
        if (!ok) ++failures;
        // The id is read back from the engine and the document goes into the model under it, so
        // the map's order is that of the dump.
        if (ok && sql.starts_with("INSERT") && on_docs)
            db.with_locked_state([&](EngineState& s, Pager&) { docs[s.last_insert_row_id] = {title, body}; });

        std::vector<std::string> want_t, want_docs;
        // c is REAL: the dump writes it with its point.
        for (const auto& [k, r] : rows)
            want_t.push_back(fmt::format("{}\t{}\t{}\t{}", k, r.a, r.b, r.c ? sql_of(r.c) + ".0" : "NULL"));
        for (const auto& [k, d] : docs) want_docs.push_back(d.first + "\t" + d.second);
        ASSERT_EQ(dump(db, "t"), want_t);
        ASSERT_EQ(dump(db, "docs"), want_docs);
        db.with_locked_state([&](EngineState& s, Pager&) {
            // A failed statement empties the map; the next use rebuilds it from the rows.
            auto it = s.fulltext_indexes.find("docs");
            if (it == s.fulltext_indexes.end()) {
                EXPECT_FALSE(ok && on_docs) << "the statement dropped the full-text index";
                return;
            }
            // Counts the steps in which an index was there to compare. The rollback at the end of
            // the step before emptied the map, so this takes a statement on docs that left its
            // index in place.
            ++bm25_checks;
            Bm25Index fresh;
            for (const auto& [k, d] : docs) fresh.index_document(k, d.first + " " + d.second);
            EXPECT_EQ(it->second.document_count(), fresh.document_count());
            EXPECT_EQ(it->second.total_length(), fresh.total_length());
            for (const char* w : words) {
                EXPECT_EQ(it->second.search(w, 100), fresh.search(w, 100)) << w;
                // Sorts a term's postings before comparing, since an index changed by updates and
                // deletes may list them in another order than one built in id order. A term
                // without postings gives an empty list.
                auto postings = [](const Bm25Index& x, const std::string& term) {
                    std::vector<std::pair<uint64_t, uint32_t>> out;
                    if (const auto* p = x.postings(term))
                        for (const auto& e : *p) out.emplace_back(e.doc, e.tf);
                    std::sort(out.begin(), out.end());
                    return out;
                };
                EXPECT_EQ(postings(it->second, w), postings(fresh, w)) << w;
            }
        });
        // Last: its ROLLBACK reloads the state and so empties the full-text map.
        indexes_match_fresh_build(db, {"t", "docs"});
    }
    // The mix must reach failures, rows and full-text checks, or it tested little.
    EXPECT_GT(failures, 10);
    // These floors depend on the seed and on the order of the draws: one more or one fewer call to
    // rng changes the statements that follow it, and with them these totals.
    EXPECT_GT(bm25_checks, 30);
    EXPECT_GT(rows.size(), 3u);
    EXPECT_GT(docs.size(), 2u);
}

}  // namespace
}  // namespace pelmora::test
