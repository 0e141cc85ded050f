// The bulk insert paths: which tables take the direct path, that it stores what the
// general INSERT stores, its row ids and messages, and that a failed call leaves nothing of
// itself in an open transaction.
#include <gtest/gtest.h>

#include <cstring>
#include <limits>

#include "pelmora/writes/bulk_insert.h"
#include "pelmora/pager/db_header.h"
#include "tests/pelmora/support/database_fixture.h"

namespace pelmora::test {
namespace {

using halvoren::testing::TempDir;

// Resumes the search just past the inserted text, so a replacement that contains the searched text
// is not replaced again. The searched text must not be empty: it would match at every position and
// the loop would not end.
std::string replace_all(std::string s, std::string_view from, std::string_view to) {
    for (size_t at = 0; (at = s.find(from, at)) != std::string::npos; at += to.size()) s.replace(at, from.size(), to);
    return s;
}

std::string list_debug(const std::vector<Value>& values) {
    std::string out;
    for (const auto& v : values) out += (out.empty() ? "" : ", ") + value_debug(v);
    return out;
}

// Reduces a result to text that can be compared across the three tables: "ok 1" for a success,
// otherwise the message with the table name made uniform, so "NOT NULL constraint failed:
// t_ours.name" and the same report for t_bat both read t_ref.name.
std::string outcome(const DbResult<uint64_t>& r) {
    if (r) return "ok " + std::to_string(*r);
    return replace_all(replace_all(r.error().message(), "t_ours", "t_ref"), "t_bat", "t_ref");
}

// Asks the path chooser about the catalog as it stands now, under the engine lock. ASSERT_NE only
// leaves the lambda, so a missing table records a failure and the function still returns false.
bool eligible(Database& db, const std::string& table, bool imported) {
    bool out = false;
    db.with_locked_state([&](EngineState& s, Pager&) {
        const TableDef* def = s.catalog.get_table(table);
        ASSERT_NE(def, nullptr) << table;
        out = direct_insert_eligible(s, *def, imported);
    });
    return out;
}

// The table must exist: the catalog's pointer is followed without a check.
uint64_t next_row_id(Database& db, const std::string& table) {
    uint64_t n = 0;
    db.with_locked_state([&](EngineState& s, Pager&) { n = s.catalog.get_table(table)->next_row_id; });
    return n;
}

// (id, name, n, v) of each row; the case's column list picks from them.
std::vector<std::vector<Value>> sample_rows() {
    // The rows depend on their order. With an INTEGER key the first null takes 1, the 10 lifts the
    // automatic ids to 11, and the second 5 collides only because the row before it stored a 5.
    // Under the composite key (id, name) the same two rows differ, by 'c' and 'd'. Each vector has
    // two elements, to fit VECTOR(2).
    auto vec = [](float x) { return Value::vector({x, 1.0f}); };
    return {
        {Value::null(), Value::text("a"), Value::integer(1), vec(1)},
        {Value::integer(10), Value::text("b"), Value::integer(2), vec(2)},
        {Value::integer(5), Value::text("c"), Value::integer(3), vec(3)},
        {Value::integer(5), Value::text("d"), Value::integer(4), vec(4)},      // key taken
        {Value::text("7"), Value::text("e"), Value::integer(5), vec(5)},       // converted first: row 7
        {Value::integer(-3), Value::text("f"), Value::integer(6), vec(6)},     // below 2^63 never
        {Value::null(), Value::null(), Value::integer(7), vec(7)},             // NOT NULL
        {Value::null(), Value::text("g"), Value::text("x"), vec(8)},           // conversion
        {Value::null(), Value::text("h"), Value::real(2.0), vec(9)},
        {Value::integer(8), Value::text("i"), Value::null(), Value::null()},
        {Value::null(), Value::text("j"), Value::integer(-1), vec(10)},
    };
}

// One kind of table and the path it is expected to take. The two flags differ only for the vector
// shape, which goes direct for imported rows but not for an ordinary INSERT.
struct Shape {
    const char* name;
    std::string schema;  // {T}: the table
    std::vector<std::string> extra;
    bool direct;
    bool direct_imported;
    // Indexes into a sample row and into the column names alike. The default leaves out v, which
    // only the vector shape has; the full text table takes the name alone.
    std::vector<size_t> picks = {0, 1, 2};
};

// Every feature that makes a row write do more sends the same rows to the general path,
// and both paths (and the batch path) store the same rows with the same outcomes.
TEST(BulkInsert, EachFeatureTakesTheGeneralPathWithTheSameRows) {
    // Left without its closing parenthesis so that a shape can go on with a constraint on n, a
    // further column, a table constraint or just the end.
    const std::string plain = "CREATE TABLE {T} (id INTEGER PRIMARY KEY, name TEXT NOT NULL, n INTEGER DEFAULT 4";
    // The added constraints are there to change the path, not to refuse rows: n runs from -1 to 7,
    // within both CHECKs, the non-null names are all distinct, and p is never given a value, so
    // the empty parent table does not matter.
    const std::vector<Shape> shapes = {
        {"plain", plain + ")", {}, true, true},
        {"no key", "CREATE TABLE {T} (id INTEGER, name TEXT NOT NULL, n INTEGER)", {}, true, true},
        {"index", plain + ")", {"CREATE INDEX {T}_n ON {T} (n)"}, false, false},
        {"trigger", plain + ")",
         {"CREATE TRIGGER {T}_tr AFTER INSERT ON {T} BEGIN INSERT INTO log (t) VALUES ('{T}'); END"}, false, false},
        {"column check", plain + " CHECK (n >= -5))", {}, false, false},
        {"table check", plain + ", CHECK (n < 1000))", {}, false, false},
        {"unique column", "CREATE TABLE {T} (id INTEGER PRIMARY KEY, name TEXT NOT NULL UNIQUE, n INTEGER)", {},
         false, false},
        {"unique group", plain + ", UNIQUE (name, n))", {}, false, false},
        {"generated", plain + ", g INTEGER GENERATED ALWAYS AS (n * 2))", {}, false, false},
        {"foreign key", plain + ", p INTEGER REFERENCES parent(id))", {}, false, false},
        {"foreign key off", plain + ", p INTEGER REFERENCES parent(id))", {"PRAGMA foreign_keys = OFF"}, true, true},
        {"unique key", "CREATE TABLE {T} (id INTEGER PRIMARY KEY UNIQUE, name TEXT NOT NULL, n INTEGER DEFAULT 4)", {},
         true, true},
        {"key clause", "CREATE TABLE {T} (id INTEGER, name TEXT NOT NULL, n INTEGER DEFAULT 4, PRIMARY KEY (id))", {},
         true, true},
        {"versioned", plain + ") WITH (SYSTEM_VERSIONING = TRUE)", {}, false, false},
        {"time travel", plain + ")", {"PRAGMA time_travel = ON"}, false, false},
        {"full text", "CREATE VIRTUAL TABLE {T} USING fts5(name)", {}, false, false, {1}},
        {"composite key", "CREATE TABLE {T} (id INTEGER, name TEXT NOT NULL, n INTEGER, PRIMARY KEY (id, name))", {},
         false, false},
        {"text key", "CREATE TABLE {T} (id TEXT PRIMARY KEY, name TEXT NOT NULL, n INTEGER)", {}, false, false},
        {"vector", plain + ", v VECTOR(2))", {}, false, true, {0, 1, 2, 3}},
    };
    const auto rows = sample_rows();
    for (const Shape& shape : shapes) {
        SCOPED_TRACE(shape.name);
        // A new database for each shape, since the same table names are created again and the row
        // ids must start afresh.
        TempDir dir;
        Database db = open_db(dir.file("db.pelmo"));
        // The trigger shape writes to log and the foreign key shapes refer to parent, so both
        // tables come before the shape's own.
        must(db.execute("CREATE TABLE log (id INTEGER PRIMARY KEY, t TEXT)"));
        must(db.execute("CREATE TABLE parent (id INTEGER PRIMARY KEY)"));
        // Three tables of one schema, one for each way in: t_ours by a plain parameterised INSERT,
        // t_ref by the reference INSERT, t_bat by the batch call.
        for (const char* t : {"t_ours", "t_ref", "t_bat"}) {
            must(db.execute(replace_all(shape.schema, "{T}", t)));
            for (const auto& e : shape.extra) must(db.execute(replace_all(e, "{T}", t)));
        }
        EXPECT_EQ(eligible(db, "t_ours", false), shape.direct);
        EXPECT_EQ(eligible(db, "t_bat", true), shape.direct_imported);

        const char* names[] = {"id", "name", "n", "v"};
        std::string cols, marks;
        std::vector<std::string> col_list;
        // Picks 0, 1, 2 give the column list "id, name, n" and the marks "?, ?, ?".
        for (size_t p : shape.picks) {
            cols += (cols.empty() ? "" : ", ") + std::string(names[p]);
            marks += marks.empty() ? "?" : ", ?";
            col_list.emplace_back(names[p]);
        }
        const std::string ours = "INSERT INTO t_ours (" + cols + ") VALUES (" + marks + ")";
        // The RETURNING clause sets the reference apart from the statement under test: its text
        // gets no cached insert plan, as the check after the loop confirms.
        const std::string ref = "INSERT INTO t_ref (" + cols + ") VALUES (" + marks + ") RETURNING *";
        // The loop goes on after a refused row, so anything a refusal left behind, such as a
        // raised counter or a half-stored key, would change the outcome of a later row.
        for (const auto& full : rows) {
            std::vector<Value> row;
            for (size_t p : shape.picks) row.push_back(full[p]);
            const std::string theirs = outcome(db.execute_with_params(ref, row));
            EXPECT_EQ(outcome(db.execute_with_params(ours, row)), theirs) << list_debug(row);
            // Starts as a success with 0 rows, which matches neither a stored row ("ok 1") nor an
            // error, so a callback that did not run would be noticed.
            DbResult<uint64_t> batch = uint64_t{0};
            db.with_locked_state([&](EngineState& s, Pager& p) {
                // One row to a batch: a batch stands or falls as a whole, and a refused row must
                // not take the good ones with it.
                batch = insert_imported_rows(s, p, "t_bat", col_list, {row});
            });
            EXPECT_EQ(outcome(batch), theirs) << list_debug(row);
        }
        // Eleven runs of one text leave one entry, whether or not the shape is eligible for the
        // direct path.
        EXPECT_EQ(db.cached_insert_plan_texts(), std::vector<std::string>{ours});
        const auto stored = dump(db, "t_ref");
        // Keeps the comparisons below from passing on tables that are empty or nearly so.
        EXPECT_GE(stored.size(), 6u);
        EXPECT_EQ(dump(db, "t_ours"), stored);
        EXPECT_EQ(dump(db, "t_bat"), stored);
        // Equal rows can hide unequal counters; the difference would only come out at the next
        // automatic id.
        EXPECT_EQ(next_row_id(db, "t_ours"), next_row_id(db, "t_ref"));
        indexes_match_rebuild(db, "t_ours");
    }
}

// Follows next_row_id through one table. A stored key k of zero or more lifts it to k + 1 if that
// is higher, and nothing lowers it: 2 gives 3, the automatic 3 gives 4, 10 gives 11, 5 leaves 11,
// "12" gives 13, -4 leaves 13, and the last null takes 13.
TEST(BulkInsert, DirectPathRowIds) {
    TempDir dir;
    // Held in an optional so the database can be closed in mid-test. The reference db points into
    // it and must not be used after the reset.
    std::optional<Database> handle = open_db(dir.file("db.pelmo"));
    Database& db = *handle;
    must(db.execute("CREATE TABLE t (id INTEGER PRIMARY KEY, name TEXT)"));
    must(db.execute("INSERT INTO t VALUES (2, 'seed')"));
    ASSERT_TRUE(eligible(db, "t", false));
    const std::string sql = "INSERT INTO t VALUES (?, ?)";
    // Returns the result unchecked, so one helper serves both the inserts that must succeed and
    // those that must fail.
    auto put = [&](Value key) { return db.execute_with_params(sql, std::vector<Value>{std::move(key), Value::text("x")}); };
    auto last_id = [&] {
        uint64_t id = 0;
        db.with_locked_state([&](EngineState& s, Pager&) { id = s.last_insert_row_id; });
        return id;
    };
    EXPECT_EQ(next_row_id(db, "t"), 3u);
    must(put(Value::null()));  // automatic: 3, and the key column holds it
    EXPECT_EQ(last_id(), 3u);
    EXPECT_EQ(next_row_id(db, "t"), 4u);
    must(put(Value::integer(10)));
    EXPECT_EQ(next_row_id(db, "t"), 11u);
    must(put(Value::integer(5)));  // below, free
    EXPECT_EQ(next_row_id(db, "t"), 11u);
    // The refused insert moves neither value: next_row_id stays at 11, and the last id is still
    // the 5 of the insert before it.
    auto dup = put(Value::integer(5));
    ASSERT_FALSE(dup);
    EXPECT_EQ(dup.error().kind(), DbError::Kind::Constraint);
    EXPECT_EQ(dup.error().text(), "UNIQUE constraint failed: t.id (key 5 already exists)");
    EXPECT_EQ(next_row_id(db, "t"), 11u);
    EXPECT_EQ(last_id(), 5u);
    must(put(Value::text("12")));  // converted before the id is chosen
    EXPECT_EQ(next_row_id(db, "t"), 13u);
    must(put(Value::integer(-4)));  // negative keys never raise next_row_id
    EXPECT_EQ(next_row_id(db, "t"), 13u);
    // The key is kept as its 64-bit unsigned form, 2^64 - 4. Compared as unsigned it would lie far
    // above 13, which is why negative keys need their own rule for the counter.
    EXPECT_EQ(last_id(), static_cast<uint64_t>(-4));
    EXPECT_FALSE(put(Value::integer(-4)));
    must(put(Value::null()));
    // Rows are listed by signed key, so -4 comes first although its unsigned row id is the
    // largest.
    EXPECT_EQ(dump(db, "t"), (std::vector<std::string>{"-4\tx", "2\tseed", "3\tx", "5\tx", "10\tx", "12\tx",
                                                        "13\tx"}));
    // After a reopen the automatic ids continue above the stored rows, the negative key
    // notwithstanding.
    handle.reset();
    Database again = open_db(dir.file("db.pelmo"));
    // 14 is one above 13, the largest stored key.
    EXPECT_EQ(next_row_id(again, "t"), 14u);
}

// Automatic ids past the largest INTEGER key run into the negative keys: the direct path
// looks such an id up, as INSERT does, instead of writing over the stored row.
TEST(BulkInsert, AutomaticIdsNeverLandOnANegativeKey) {
    TempDir dir;
    Database db = open_db(dir.file("db.pelmo"));
    for (const char* t : {"direct", "general"})
        must(db.execute(fmt::format("CREATE TABLE {} (id INTEGER PRIMARY KEY, name TEXT)", t)));
    // The index is what sends this table down the general path, so the same steps run once on each
    // path and must end alike.
    must(db.execute("CREATE INDEX general_name ON general (name)"));
    ASSERT_TRUE(eligible(db, "direct", false));
    ASSERT_FALSE(eligible(db, "general", false));
    // As row ids these are neighbours: the largest key is 2^63 - 1, and the smallest, -2^63, has
    // the unsigned form 2^63.
    const int64_t top = std::numeric_limits<int64_t>::max(), bottom = std::numeric_limits<int64_t>::min();
    for (const char* t : {"direct", "general"}) {
        SCOPED_TRACE(t);
        const std::string sql = fmt::format("INSERT INTO {} VALUES (?, ?)", t);
        auto put = [&](Value key, const char* name) {
            return db.execute_with_params(sql, std::vector<Value>{std::move(key), Value::text(name)});
        };
        must(put(Value::integer(top), "top"));
        EXPECT_EQ(next_row_id(db, t), uint64_t{1} << 63);
        must(put(Value::integer(bottom), "bottom"));  // stored under 2^63
        // The counter stands at 2^63, so the automatic id is the very one "bottom" is stored
        // under. It is refused under its signed name, -9223372036854775808, and both rows keep
        // their text.
        auto automatic = put(Value::null(), "auto");
        ASSERT_FALSE(automatic);
        EXPECT_EQ(automatic.error().kind(), DbError::Kind::Constraint);
        EXPECT_EQ(automatic.error().text(),
                  fmt::format("UNIQUE constraint failed: {}.id (key -9223372036854775808 already exists)", t));
        EXPECT_EQ(dump(db, t), (std::vector<std::string>{"-9223372036854775808\tbottom", "9223372036854775807\ttop"}));
    }
    // The refused automatic insert has not moved the counter past the taken id.
    EXPECT_EQ(next_row_id(db, "direct"), uint64_t{1} << 63);
    indexes_match_rebuild(db, "general");
}

TEST(BulkInsert, Messages) {
    TempDir dir;
    Database db = open_db(dir.file("db.pelmo"));
    must(db.execute("CREATE TABLE t (id INTEGER PRIMARY KEY, name TEXT NOT NULL, n INTEGER)"));
    ASSERT_TRUE(eligible(db, "t", false));
    struct Case {
        const char* sql;
        std::vector<Value> params;
        DbError::Kind kind;
        const char* text;
    };
    // The first entry names Case because the type of the whole list is deduced from it; bare
    // braces have no type of their own.
    for (const Case& c : {
             Case{"INSERT INTO t (id, name) VALUES (?)", {Value::integer(1)}, DbError::Kind::SqlSyntax,
                  "Column count does not match value count in INSERT"},
             {"INSERT INTO t VALUES (?, ?)", {Value::integer(1), Value::text("a")}, DbError::Kind::SqlSyntax,
              "INSERT requires 3 values, got 2"},
             {"INSERT INTO t (id, nope) VALUES (?, ?)", {Value::integer(1), Value::text("a")},
              DbError::Kind::ColumnNotFound, "nope"},
             {"INSERT INTO t (id, name) VALUES (?, ?)", {Value::integer(1), Value::null()}, DbError::Kind::Constraint,
              "NOT NULL constraint failed: t.name"},
             {"INSERT INTO t VALUES (?, ?, ?)", {Value::integer(1), Value::text("a"), Value::vector({1, 2})},
              DbError::Kind::Constraint, "t.n: Invalid value Vector([1.0, 2.0]) for INTEGER column"},
         }) {
        auto r = db.execute_with_params(c.sql, c.params);
        ASSERT_FALSE(r) << c.sql;
        EXPECT_EQ(r.error().kind(), c.kind) << c.sql << ": " << r.error().message();
        // text() is the bare detail and message() the full sentence: for an unknown column "nope"
        // against "Column 'nope' does not exist", as the batch check below shows.
        EXPECT_EQ(r.error().text(), c.text) << c.sql;
    }
    EXPECT_TRUE(dump(db, "t").empty());
    // None of the refused rows, all with the free key 1, used up an id.
    EXPECT_EQ(next_row_id(db, "t"), 1u);

    // A missing table is the general INSERT's report.
    auto missing = db.execute_with_params("INSERT INTO nowhere VALUES (?)", std::vector<Value>{Value::integer(1)});
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().kind(), DbError::Kind::TableNotFound);

    // The batch forms.
    db.with_locked_state([](EngineState& s, Pager& p) {
        // The first row is complete and only the second is short by one value, yet the whole batch
        // is refused, with a wording of its own that ends in "INSERT batch".
        auto count = insert_imported_rows(s, p, "t", std::vector<std::string>{"id", "name"},
                                          {{Value::integer(1), Value::text("a")}, {Value::integer(2)}});
        ASSERT_FALSE(count);
        EXPECT_EQ(count.error().text(), "Column count does not match value count in INSERT batch");
        auto unknown = insert_imported_rows(s, p, "t", std::vector<std::string>{"id", "nope"},
                                            {{Value::integer(1), Value::text("a")}});
        ASSERT_FALSE(unknown);
        EXPECT_EQ(unknown.error().kind(), DbError::Kind::ColumnNotFound);
        EXPECT_EQ(unknown.error().message(), "Column 'nope' does not exist");
        // The calls were made outside a transaction, so a refusal must not leave one open behind
        // it.
        EXPECT_FALSE(p.in_transaction());
        // A key already written by an earlier row of the same batch.
        auto twice = insert_imported_rows(s, p, "t", std::vector<std::string>{"id", "name"},
                                          {{Value::integer(7), Value::text("a")}, {Value::integer(3), Value::text("b")},
                                           {Value::integer(3), Value::text("c")}});
        ASSERT_FALSE(twice);
        EXPECT_EQ(twice.error().kind(), DbError::Kind::Constraint);
        EXPECT_EQ(twice.error().text(), "UNIQUE constraint failed: t.id (key 3 already exists)");
        // Key 7 came first in the failed batch and would have lifted the counter to 8; it must
        // still read 1.
        EXPECT_EQ(s.catalog.get_table("t")->next_row_id, 1u);
        // Without a column list a row has to give a value for each of the table's three columns.
        auto width = insert_imported_rows(s, p, "t", std::nullopt, {{Value::integer(1), Value::text("a")}});
        ASSERT_FALSE(width);
        EXPECT_EQ(width.error().text(), "INSERT requires 3 values, got 2");
        // An empty batch begins nothing.
        auto none = insert_imported_rows(s, p, "t", std::nullopt, {});
        ASSERT_TRUE(none);
        EXPECT_EQ(*none, 0u);
        EXPECT_FALSE(p.in_transaction());
    });
    // This also covers the rows with keys 7 and 3 that preceded the duplicate in the failed batch.
    EXPECT_TRUE(dump(db, "t").empty());
}

// A row whose key is taken reports that first, whatever else would refuse it: the direct
// path finds a taken key in its insert, after the steps that can fail on their own.
TEST(BulkInsert, TakenKeyIsReportedBeforeOtherRefusals) {
    TempDir dir;
    const std::string path = dir.file("db.pelmo");
    const std::string taken = "UNIQUE constraint failed: t.id (key 5 already exists)";
    {
        // The inner scope closes this database before the same file is opened read-only below.
        Database db = open_db(path);
        must(db.execute("CREATE TABLE t (id INTEGER PRIMARY KEY, name TEXT)"));
        // The declared length lies above the 65535 elements that can be stored, so a matching
        // value passes the dimension check and is refused only when it is to be written.
        must(db.execute("CREATE TABLE v (id INTEGER PRIMARY KEY, e VECTOR(70000))"));
        must(db.execute("INSERT INTO t VALUES (5, 'a'), (9, 'b')"));
        ASSERT_TRUE(eligible(db, "v", true));
        // The batch path: a vector too long to store, under a taken key and a free one.
        db.with_locked_state([&](EngineState& s, Pager& p) {
            // A null vector takes key 5 without meeting the length limit.
            must(insert_imported_rows(s, p, "v", std::nullopt, {{Value::integer(5), Value::null()}}));
            const Value huge = Value::vector(std::vector<float>(70000, 1.0f));
            // The same vector under both keys: the free 6 proves that it would be refused by
            // itself, so the answer for 5 shows which report comes first.
            for (const auto& [key, want] :
                 {std::pair<int64_t, std::string>{5, "UNIQUE constraint failed: v.id (key 5 already exists)"},
                  {6, "Vector has 70000 elements; a stored vector holds at most 65535"}}) {
                auto r = insert_imported_rows(s, p, "v", std::nullopt, {{Value::integer(key), huge}});
                ASSERT_FALSE(r) << key;
                EXPECT_EQ(r.error().text(), want) << key << ": " << r.error().message();
            }
        });
    }
    // Read-only: a taken key is still the unique failure; a free one meets the refusal to write.
    PagerOptions read_only;
    read_only.read_only = true;
    Database db = open_db(path, read_only);
    // Eligibility does not depend on the open mode, so the read-only inserts below do try the
    // direct path.
    ASSERT_TRUE(eligible(db, "t", false));
    for (const auto& [key, want] : {std::pair<int64_t, std::string>{5, taken},
                                    {7, "Database is opened read-only: cannot begin transaction"}}) {
        auto r = db.execute_with_params("INSERT INTO t VALUES (?, ?)",
                                        std::vector<Value>{Value::integer(key), Value::text("x")});
        ASSERT_FALSE(r) << key;
        EXPECT_EQ(r.error().text(), want) << key;
    }
}

// Inside an open transaction a failed call leaves the transaction as it was: committable,
// with the earlier statements' rows and none of the call's.
TEST(BulkInsert, FailedCallsInsideATransactionLeaveNothingBehind) {
    TempDir dir;
    std::optional<Database> handle = open_db(dir.file("db.pelmo"));
    Database& db = *handle;
    // The index below is the only difference between plain and indexed, so the pair runs the same
    // failures through the direct and the general path.
    must(db.execute("CREATE TABLE plain (id INTEGER PRIMARY KEY, name TEXT NOT NULL)"));
    must(db.execute("CREATE TABLE indexed (id INTEGER PRIMARY KEY, name TEXT NOT NULL)"));
    must(db.execute("CREATE INDEX indexed_name ON indexed (name)"));
    must(db.execute("CREATE TABLE vecs (id INTEGER PRIMARY KEY, v VECTOR(2))"));
    must(db.execute("BEGIN"));
    must(db.execute("INSERT INTO plain VALUES (1, 'kept')"));
    must(db.execute("INSERT INTO indexed VALUES (1, 'kept')"));
    for (const char* table : {"plain", "indexed"}) {
        SCOPED_TRACE(table);
        db.with_locked_state([&](EngineState& s, Pager& p) {
            // A good row stands on either side of the bad one. If the failed call kept row 2, or
            // went on to row 4, the dump after COMMIT would show it.
            auto r = insert_imported_rows(s, p, table, std::nullopt,
                                          {{Value::integer(2), Value::text("a")},
                                           {Value::integer(3), Value::null()},
                                           {Value::integer(4), Value::text("c")}});
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error().text(), fmt::format("NOT NULL constraint failed: {}.name", table));
            // Only the call is undone, not the transaction around it, and the savepoint count of 0
            // shows that none set for the call outlives the failure.
            EXPECT_TRUE(p.in_transaction());
            EXPECT_EQ(p.savepoint_count(), 0u);
        });
        // The single-row form fails too: key 1 is held by the row stored earlier in this same open
        // transaction.
        auto one = db.execute_with_params(fmt::format("INSERT INTO {} VALUES (?, ?)", table),
                                          std::vector<Value>{Value::integer(1), Value::text("again")});
        ASSERT_FALSE(one);
    }
    // A vector of another length fails the whole batch.
    db.with_locked_state([&](EngineState& s, Pager& p) {
        auto r = insert_imported_rows(s, p, "vecs", std::nullopt,
                                      {{Value::integer(1), Value::vector({1, 2})},
                                       {Value::integer(2), Value::vector({1, 2, 3})}});
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind(), DbError::Kind::VectorDimensionMismatch) << r.error().message();
        // Uses ids 1 and 2 again. Had the failed batch left its first row behind, key 1 would now
        // be refused as taken.
        auto ok = insert_imported_rows(s, p, "vecs", std::nullopt,
                                       {{Value::integer(1), Value::vector({1, 2})},
                                        {Value::integer(2), Value::vector({3, 4})}});
        ASSERT_TRUE(ok) << ok.error().message();
        EXPECT_EQ(*ok, 2u);
    });
    must(db.execute("COMMIT"));
    EXPECT_EQ(dump(db, "plain"), std::vector<std::string>{"1\tkept"});
    EXPECT_EQ(dump(db, "indexed"), std::vector<std::string>{"1\tkept"});
    indexes_match_rebuild(db, "indexed");
    // The batch kept the vector index, made from its first vector.
    db.with_locked_state([&](EngineState& s, Pager&) {
        // The query is row 2's own vector, so row 2 must be nearer than row 1 at (1, 2).
        const float q[] = {3, 4};
        auto hits = s.vector_indexes->search("vecs", q, 1, nullptr);
        ASSERT_TRUE(hits) << hits.error().message();
        ASSERT_EQ(hits->size(), 1u);
        EXPECT_EQ((*hits)[0].id, 2u);
    });
    handle.reset();
    Database again = open_db(dir.file("db.pelmo"));
    EXPECT_EQ(dump(again, "vecs").size(), 2u);
}

// A direct write that fails half-way (here: the free list breaks after a few overflow
// pages were taken from it) inside an open transaction is undone to the statement
// savepoint: the pages, the header and the table are as before the call.
TEST(BulkInsert, HalfWrittenDirectRowIsUndoneInsideATransaction) {
    TempDir dir;
    Database db = open_db(dir.file("db.pelmo"));
    must(db.execute("CREATE TABLE t (id INTEGER PRIMARY KEY, body TEXT)"));
    const std::string sql = "INSERT INTO t VALUES (?, ?)";
    must(db.execute_with_params(sql, std::vector<Value>{Value::integer(1), Value::text("small")}));
    ASSERT_TRUE(eligible(db, "t", false));
    // The damage below is done inside the transaction, so the final ROLLBACK takes it away
    // together with everything else.
    must(db.execute("BEGIN"));
    uint32_t trunk = 0;
    std::vector<std::pair<uint32_t, PageImage>> before;
    DbHeader header_before;
    db.with_locked_state([&](EngineState&, Pager& p) {
        // A trunk with two free slots whose successor is a broken trunk.
        std::vector<uint32_t> pages;
        // Their parts: pages 0 and 1 are the free slots, page 2 the intact trunk, page 3 the
        // broken one.
        for (int i = 0; i < 4; ++i) {
            auto n = p.allocate_page();
            ASSERT_TRUE(n);
            pages.push_back(*n);
        }
        trunk = pages[2];
        PageImage image(p.page_size(), std::byte{0});
        // Trunk layout as used here: the next trunk's number at offset 0, the count of slots at 4,
        // then the slots themselves from 8 on, four bytes each.
        auto put32 = [&](size_t at, uint32_t v) { store_u32(image.data() + at, v); };
        put32(0, pages[3]);
        put32(4, 2);
        put32(8, pages[0]);
        put32(12, pages[1]);
        ASSERT_TRUE(p.write_page(trunk, image));
        // With each byte 0xFF, in whatever byte order, the next trunk and the count both read
        // 4294967295, more slots than a page can hold.
        std::fill(image.begin(), image.end(), std::byte{0xFF});
        ASSERT_TRUE(p.write_page(pages[3], image));
        p.mutable_header().freelist_head = trunk;
        // Two slots and two trunk pages make four.
        p.mutable_header().free_page_count = 4;
        ASSERT_TRUE(p.store_header());
        // Taken after the damage, not before: the statement's undo must lead back to the state at
        // the start of the call, with the broken list still in place.
        header_before = p.header();
        for (uint32_t n : pages) before.emplace_back(n, *p.get_page(n));
    });
    // The body has to need more overflow pages than the intact trunk can supply, or the insert
    // would succeed and prove nothing; the assertion message reports that case.
    auto big = db.execute_with_params(sql, std::vector<Value>{Value::integer(2), Value::text(std::string(30000, 'z'))});
    ASSERT_FALSE(big) << "the broken free list was never reached";
    EXPECT_EQ(big.error().kind(), DbError::Kind::Corrupted) << big.error().message();
    db.with_locked_state([&](EngineState& s, Pager& p) {
        EXPECT_TRUE(p.in_transaction());
        EXPECT_EQ(p.savepoint_count(), 0u);
        // The pages already taken from the list are back on it, and the unchanged page_count shows
        // that the file did not grow either.
        EXPECT_EQ(p.header().freelist_head, header_before.freelist_head);
        EXPECT_EQ(p.header().free_page_count, header_before.free_page_count);
        EXPECT_EQ(p.header().page_count, header_before.page_count);
        for (const auto& [n, image] : before) EXPECT_TRUE(*p.get_page(n) == image) << "page " << n << " changed";
        // Row 1 set the counter to 2, and the lost row 2 must not have lifted it to 3.
        EXPECT_EQ(s.catalog.get_table("t")->next_row_id, 2u);
    });
    // Read while the transaction is still open, so it is the statement's undo alone that removed
    // row 2. Row 1 was committed before BEGIN and therefore survives the ROLLBACK as well.
    EXPECT_EQ(dump(db, "t"), std::vector<std::string>{"1\tsmall"});
    must(db.execute("ROLLBACK"));
    EXPECT_EQ(dump(db, "t"), std::vector<std::string>{"1\tsmall"});
}

}  // namespace
}  // namespace pelmora::test
