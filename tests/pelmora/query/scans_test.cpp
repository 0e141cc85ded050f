// Row visitors over small stored tables.
#include "pelmora/query/scans.h"

#include <gtest/gtest.h>

#include "tests/pelmora/support/database_fixture.h"
#include "pelmora/catalog/pager_catalog_storage.h"

namespace pelmora {
namespace {

using halvoren::testing::TempDir;
using test::must;
using test::open_db;
using test::put_rows;

// Runs row visitors over small stored tables and checks what each one collects. Tests that scan
// directly take the catalog and pager through with_locked_state, look up a table's root page and
// hand a visitor to a btree_scan function. Visitors write into objects owned by the caller, such
// as row lists, flags, slots or aggregation states, so an output that is reused has to be reset
// between scans. This fixture supplies one shared table layout; tests with other needs open their
// own database, and the set filter test works without one.
class ScansTest : public ::testing::Test {
protected:
    void SetUp() override {
        db_.emplace(open_db(dir_.file("db.pelmo")));
        must(db_->execute("CREATE TABLE t (id INTEGER PRIMARY KEY, x INTEGER, v VECTOR(2))"));
        std::vector<std::pair<int64_t, std::vector<Value>>> rows;
        // Eleven rows with x = id * 10 and a NULL vector. Negative ids are included because, read
        // as unsigned, -5 would sort after 5.
        for (int64_t id = -5; id <= 5; ++id) rows.push_back({id, {Value::integer(id), Value::integer(id * 10), Value::null()}});
        put_rows(*db_, "t", rows);
    }
    template <typename F>
    void with_table(F&& f) {
        // The lock is held only while f runs, so f must not keep the references it receives. Table
        // t has to exist, since the lookup result is dereferenced without a check.
        db_->with_locked_state([&](EngineState& s, Pager& p) { f(*s.catalog.get_table("t"), p, s); });
    }
    // Declared before db_, so that it is destroyed after it: the database is closed before its
    // directory object goes away.
    TempDir dir_;
    std::optional<Database> db_;
    ColumnNames names_ = make_column_names({"id", "x", "v"});
};

TEST_F(ScansTest, SelectLimitStopsTheScanAndSignedRangesKeepSignedOrder) {
    with_table([&](const TableDef& t, Pager& p, EngineState&) {
        std::vector<Row> out;
        RowTest positive = [](const Row& r) { return r.values[0].as_integer() > 0; };
        // With no bounds the scan starts at -5. The condition rejects -5 to 0, then 1, 2 and 3
        // fill the limit of 3. Stopping early still counts as a successful scan.
        ASSERT_TRUE(btree_scan_signed_range(p, t.root_page, std::nullopt, std::nullopt, false,
                                            select_rows_cb(names_, &positive, 3, out)));
        ASSERT_EQ(out.size(), 3u);
        EXPECT_EQ(out[2].values[0], Value::integer(3));

        std::vector<std::pair<int64_t, Row>> ids;
        // Both bounds are inclusive, giving 11 rows, and true walks them downwards, so id 0 sits
        // in the middle at index 5.
        ASSERT_TRUE(btree_scan_signed_range(p, t.root_page, -5, 5, true, query_id_rows_cb(names_, nullptr, ids)));
        ASSERT_EQ(ids.size(), 11u);
        EXPECT_EQ(ids.front().first, 5);
        EXPECT_EQ(ids[5].first, 0);
        EXPECT_EQ(ids.back().first, -5);
        ids.clear();
        // A lower bound above the upper one is an empty range, not an error.
        ASSERT_TRUE(btree_scan_signed_range(p, t.root_page, 3, 2, false, query_id_rows_cb(names_, nullptr, ids)));
        EXPECT_TRUE(ids.empty());
    });
}

TEST_F(ScansTest, ProjectedValuesKeepPositionsAndSkipMaskedColumns) {
    with_table([&](const TableDef& t, Pager& p, EngineState&) {
        std::vector<Row> out;
        std::vector<Value> scratch;
        // Only x is read. The masked id stays in the row as NULL instead of being removed, so x is
        // still at index 1 for the condition and still matches its name.
        std::vector<bool> mask{false, true, false};
        // Only ids 4 and 5 reach 40, with x values of 40 and 50.
        ValuesTest big = [](const std::vector<Value>& v) { return v[1].as_integer() >= 40; };
        ASSERT_TRUE(btree_scan_all(p, t.root_page, query_rows_projected_cb(names_, mask, &big, scratch, out)));
        ASSERT_EQ(out.size(), 2u);
        EXPECT_TRUE(out[0].values[0].is_null());
        EXPECT_EQ(*out[0].value_by_name("x"), Value::integer(40));
    });
}

// A streaming aggregate reads its condition once for the scan; the plain row scan reads it
// from its text for every row. Both keep the same rows: NULLs, non-ASCII text, blobs, rows
// running into overflow pages, and rows stored before a column was added.
TEST(AggregateScan, ConditionsOverExpressionsKeepWhatTheRowScanKeeps) {
    TempDir dir;
    Database db = open_db(dir.file("db.pelmo"));
    must(db.execute("CREATE TABLE s (id INTEGER PRIMARY KEY, v TEXT)"));
    put_rows(db, "s", {{1, {Value::integer(1), Value::text("abc")}},
                       {2, {Value::integer(2), Value::null()}},
                       {3, {Value::integer(3), Value::text("\xc3\xa9t\xc3\xa9 \xe2\x82\xac")}},
                       {4, {Value::integer(4), Value::text(std::string(5000, 'z'))}},
                       {5, {Value::integer(5), Value::blob({1, 2, 3})}}});
    // Has to follow put_rows, so that rows 1 to 5 are stored without w and must read it as NULL.
    must(db.execute("ALTER TABLE s ADD COLUMN w TEXT"));
    must(db.execute("INSERT INTO s VALUES (6, 'xyz', 'w'), (7, 'abcde', NULL)"));
    // Length counts characters for text and bytes for a blob. Length 3 therefore matches rows 1, 5
    // and 6, and length 5 matches row 7 and row 3, whose five characters take nine bytes. In the
    // OR case row 6 satisfies both sides but counts once, beside rows 2 and 4.
    struct Case {
        const char* where;
        int64_t count;
    } cases[] = {
        {"length(v) = 3", 3}, {"length(v) = 5", 2}, {"length(v) > 4000", 1}, {"length(v) IS NULL", 1},
        {"length(w) IS NULL", 6}, {"length(w) = 1 OR id % 2 = 0", 3}, {"upper(v) = 'ABC'", 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.where);
        // COUNT(*) takes the streaming aggregate path, while selecting id takes the plain row
        // scan; both are held to the same expected number.
        auto counted = db.query(std::string("SELECT COUNT(*) FROM s WHERE ") + c.where);
        auto rows = db.query(std::string("SELECT id FROM s WHERE ") + c.where);
        ASSERT_TRUE(counted && rows);
        ASSERT_EQ(counted->size(), 1u);
        EXPECT_EQ(value_debug(counted->front().values[0]), value_debug(Value::integer(c.count)));
        EXPECT_EQ(rows->size(), static_cast<size_t>(c.count));
    }
}

TEST(VectorTopK, EqualDistancesKeepEarlierRowsAndZeroKeepsNothing) {
    TempDir dir;
    Database db = open_db(dir.file("db.pelmo"));
    must(db.execute("CREATE TABLE d (id INTEGER PRIMARY KEY, v VECTOR(2))"));
    // Distances from (1, 0): 0.5, 0.1, 0.1, 0.3, 0.1 by the cosine of each vector's angle.
    auto at = [](double dist) {
        // The vector has length 1 and its cosine with (1, 0) is c, so its cosine distance is 1 -
        // c, which is dist again. For 0.1 it is about (0.9, 0.436). Equal arguments produce
        // identical floats, so the ties are exact.
        const double c = 1.0 - dist;
        return Value::vector({static_cast<float>(c), static_cast<float>(std::sqrt(1 - c * c))});
    };
    put_rows(db, "d", {{1, {Value::integer(1), at(0.5)}},
                       {2, {Value::integer(2), at(0.1)}},
                       {3, {Value::integer(3), at(0.1)}},
                       {4, {Value::integer(4), at(0.3)}},
                       {5, {Value::integer(5), at(0.1)}},
                       {6, {Value::integer(6), Value::null()}}});
    db.with_locked_state([&](EngineState& s, Pager& p) {
        const ColumnNames names = make_column_names({"id", "v"});
        for (size_t k : {2u, 0u}) {
            // The state collects rows during a scan, so each k needs a fresh one.
            TopKState st;
            st.query = {1, 0};
            // Position of v in the row, matching its place in names.
            st.vector_pos = 1;
            st.k = k;
            // For k = 2, rows 1 and 2 fill the state, row 3 pushes out row 1 at 0.5, row 4 is too
            // far, and row 5 only ties with the kept rows and so does not replace one.
            ASSERT_TRUE(btree_scan_all(p, s.catalog.get_table("d")->root_page, vector_topk_cb(names, nullptr, st)));
            auto kept = st.take_sorted();
            std::vector<int64_t> ids;
            for (auto& e : kept) ids.push_back(e.row.values[0].as_integer());
            EXPECT_EQ(ids, k == 2 ? (std::vector<int64_t>{2, 3}) : std::vector<int64_t>{});
        }
    });
}

TEST(TemporalScan, AsOfBoundsAndTableNameFolding) {
    TempDir dir;
    Database db = open_db(dir.file("db.pelmo"));
    must(db.execute("CREATE TABLE Hist (a INTEGER)"));
    db.with_locked_state([&](EngineState& s, Pager& p) {
        // Both versions are written inside one transaction and committed before any scan reads
        // them.
        ASSERT_TRUE(p.begin_transaction());
        PagerCatalogStorage store(p);
        auto rec = encode_record(std::vector<Value>{Value::integer(1)});
        // This version of row 1 is valid from 10 up to 20. The next one starts at 20 and stays
        // open, and the different spellings of the table name must lead to the same history.
        ASSERT_TRUE(write_time_travel_record(s.catalog, store, "HIST", 1, *rec, 10, 20));
        auto rec2 = encode_record(std::vector<Value>{Value::integer(2)});
        ASSERT_TRUE(write_time_travel_record(s.catalog, store, "hist", 1, *rec2, 20, kOpenVersion));
        ASSERT_TRUE(p.commit());
        const uint32_t root = s.catalog.get_table(kTimeTravelTable)->root_page;
        const ColumnNames names = make_column_names({"a"});
        // A version is visible when valid_from <= stamp < valid_to. At 19 the first still applies;
        // at 20 it has ended and only the second matches, so the shared boundary never yields two
        // rows.
        auto as_of = [&](uint64_t stamp) {
            std::vector<Row> out;
            EXPECT_TRUE(btree_scan_all(p, root, temporal_rows_cb("Hist", stamp, names, nullptr, out)));
            std::vector<int64_t> got;
            for (auto& r : out) got.push_back(r.values[0].as_integer());
            return got;
        };
        EXPECT_EQ(as_of(9), std::vector<int64_t>{});
        EXPECT_EQ(as_of(10), std::vector<int64_t>{1});
        EXPECT_EQ(as_of(19), std::vector<int64_t>{1});
        EXPECT_EQ(as_of(20), std::vector<int64_t>{2});
        // The largest stamp tried still falls within the open version.
        EXPECT_EQ(as_of(UINT64_MAX - 1), std::vector<int64_t>{2});
        std::optional<ClosedVersion> slot;
        // Row 1 has two versions, but only the open one can be closed. The slot receives its
        // record with the end set to 30, while its start stays 20.
        ASSERT_TRUE(btree_scan_all(p, root, temporal_close_version_cb("HIST", 1, 30, slot)));
        ASSERT_TRUE(slot);
        auto closed = deserialize_temporal_record(slot->payload);
        ASSERT_TRUE(closed);
        EXPECT_EQ(closed->valid_from, 20u);
        EXPECT_EQ(closed->valid_to, 30u);
    });
    // DROP TABLE deletes the table's versions.
    must(db.execute("DROP TABLE hist"));
    db.with_locked_state([&](EngineState& s, Pager& p) {
        // Only this table had history here, so the whole version table must be empty.
        auto rows = btree_collect_all(p, s.catalog.get_table(kTimeTravelTable)->root_page);
        ASSERT_TRUE(rows);
        EXPECT_TRUE(rows->empty());
    });
}

TEST(ForeignKeyScans, ParentLookupAndReferencingRows) {
    TempDir dir;
    Database db = open_db(dir.file("db.pelmo"));
    must(db.execute("CREATE TABLE c (id INTEGER PRIMARY KEY, p INTEGER, q REAL)"));
    put_rows(db, "c", {{1, {Value::integer(1), Value::integer(7), Value::real(0.5)}},
                       {2, {Value::integer(2), Value::integer(8), Value::real(NAN)}},
                       {3, {Value::integer(3), Value::integer(7), Value::null()}}});
    db.with_locked_state([&](EngineState& s, Pager& p) {
        const uint32_t root = s.catalog.get_table("c")->root_page;
        const ColumnNames names = make_column_names({"id", "p", "q"});
        std::vector<Value> scratch;
        // Reset before each lookup, so a match from an earlier scan cannot pass for one from the
        // next.
        bool found = false;
        // Keys are given as column positions: 1 is p, and row 2 holds the 8.
        ASSERT_TRUE(btree_scan_all(p, root, fk_parent_exists_cb({1}, {Value::integer(8)}, scratch, found)));
        EXPECT_TRUE(found);
        found = false;
        ASSERT_TRUE(btree_scan_all(p, root, fk_parent_exists_cb({2}, {Value::real(NAN)}, scratch, found)));
        EXPECT_FALSE(found);  // NaN equals nothing
        found = false;
        // Every key column has to match within the same row. Row 1 has p = 7 but q = 0.5, so only
        // row 3 qualifies. The spelling "P" also shows that column names are matched without
        // regard to case.
        ASSERT_TRUE(btree_scan_all(p, root, fk_parent_exists_by_name_cb(names, {"P", "q"}, {Value::integer(7), Value::null()}, found)));
        EXPECT_TRUE(found);  // NULL matches NULL in key equality
        found = false;
        ASSERT_TRUE(btree_scan_all(p, root, fk_parent_exists_cb({1}, {Value::real(7.0)}, scratch, found)));
        EXPECT_FALSE(found);  // Integer 7 is not Real 7.0
        std::vector<std::pair<int64_t, Row>> refs;
        // Rows 1 and 3 hold p = 7, and each is returned with its row id.
        ASSERT_TRUE(btree_scan_all(p, root, fk_collect_matching_rows_cb(names, {"p"}, {Value::integer(7)}, refs)));
        ASSERT_EQ(refs.size(), 2u);
        EXPECT_EQ(refs[1].first, 3);
        refs.clear();
        // Looks the key up by position instead of by name, but still returns the whole row of
        // three values, not just the key column.
        ASSERT_TRUE(btree_scan_all(p, root, fk_collect_rows_by_position_cb(names, {1}, {Value::integer(7)}, scratch, refs)));
        ASSERT_EQ(refs.size(), 2u);
        EXPECT_EQ(refs[0].second.values.size(), 3u);
    });
}

TEST(SetFilters, IntersectAndExceptKeepLeftOrderOnce) {
    const ColumnNames n = make_column_names({"a"});
    std::vector<Row> left{Row(n, {Value::integer(1)}), Row(n, {Value::integer(1)}), Row(n, {Value::integer(2)})};
    std::unordered_set<std::string> right{row_key({Value::integer(1)})};
    // Remembers the keys already let through, which is what drops the second 1 from the
    // intersection. It must be cleared before the except pass, which starts a new result.
    std::unordered_set<std::string> emitted;
    std::vector<int64_t> kept;
    for (auto& r : left)
        if (intersect_keep_row(r, right, emitted)) kept.push_back(r.values[0].as_integer());
    EXPECT_EQ(kept, std::vector<int64_t>{1});
    emitted.clear();
    kept.clear();
    for (auto& r : left)
        if (except_keep_row(r, right, emitted)) kept.push_back(r.values[0].as_integer());
    EXPECT_EQ(kept, std::vector<int64_t>{2});
    // The key spells out the kind of each value, so an integer and a text that print alike do not
    // share a key.
    EXPECT_EQ(row_key({Value::integer(1), Value::text("a")}), "[Integer(1), Text(\"a\")]");
}

}  // namespace
}  // namespace pelmora

namespace pelmora {
namespace {

TEST(GroupScan, RealGroupsFoldZerosAndNaNsInFirstAppearanceOrder) {
    halvoren::testing::TempDir dir;
    Database db = test::open_db(dir.file("db.pelmo"));
    test::must(db.execute("CREATE TABLE g (k REAL, n INTEGER)"));
    test::put_rows(db, "g", {{1, {Value::real(0.0), Value::integer(1)}},
                             {2, {Value::real(NAN), Value::integer(2)}},
                             {3, {Value::real(-0.0), Value::integer(3)}},
                             {4, {Value::real(-NAN), Value::integer(4)}},
                             {5, {Value::real(2.5), Value::null()}}});
    db.with_locked_state([](EngineState& s, Pager& p) {
        const uint32_t root = s.catalog.get_table("g")->root_page;
        GroupByState st;
        // Groups by k, at position 0. The five rows make three groups: rows 1 and 3 for zero, rows
        // 2 and 4 for NaN, and row 5 for 2.5.
        st.group_positions = {0};
        st.aggregates = {GroupAggregate{true, std::nullopt, false, false}};
        // For n, at position 1, a group keeps the value from its first row: 1 rather than 3 for
        // zero, and 2 rather than 4 for NaN.
        st.plain_positions = {1};
        std::vector<Value> scratch;
        // An empty mask leaves no column out, so both k and n can be read.
        const std::vector<bool> all;
        ASSERT_TRUE(btree_scan_all(p, root, group_by_rows_cb(all, nullptr, scratch, st)));
        ASSERT_EQ(st.groups.size(), 3u);
        EXPECT_EQ(st.groups[0].first_values[0].second, Value::integer(1));
        EXPECT_EQ(st.groups[1].first_values[0].second, Value::integer(2));
        EXPECT_EQ(st.groups[2].key[0], Value::real(2.5));

        std::vector<AggregateEntry> entries;
        entries.push_back({true, std::nullopt, AggregateState::with_flags(false, false)});
        entries.push_back({false, 1, AggregateState::with_flags(false, false)});
        // Passes any row whose n is not NULL, whatever its sign, so row 5 is the one left out of
        // the ids below.
        ValuesTest positive = [](const std::vector<Value>& v) { return !v[1].is_null(); };
        ASSERT_TRUE(btree_scan_all(p, root, aggregate_rows_cb(all, &positive, scratch, entries)));
        std::unordered_set<uint64_t> ids;
        ASSERT_TRUE(btree_scan_all(p, root, query_matching_ids_cb(all, positive, scratch, ids)));
        EXPECT_EQ(ids, (std::unordered_set<uint64_t>{1, 2, 3, 4}));
    });
}

TEST(UniqueScan, NullKeysNeverConflictAndTheRowItselfIsSkipped) {
    halvoren::testing::TempDir dir;
    Database db = test::open_db(dir.file("db.pelmo"));
    test::must(db.execute("CREATE TABLE u (a INTEGER, b INTEGER)"));
    test::put_rows(db, "u", {{1, {Value::integer(1), Value::null()}}, {2, {Value::integer(1), Value::integer(2)}}});
    db.with_locked_state([](EngineState& s, Pager& p) {
        const uint32_t root = s.catalog.get_table("u")->root_page;
        std::vector<Value> scratch;
        // self is the id of a row to leave out of the comparison, and an absent key means there is
        // nothing to compare. The slot is new on each call, so a conflict found by one probe
        // cannot show up in the next.
        auto probe = [&](std::optional<uint64_t> self, std::optional<std::vector<Value>> key) {
            // The names serve the message and the positions find the values in the stored row; the
            // two lists must be in the same order.
            std::vector<UniqueProbe> probes{{{"a", "b"}, {0, 1}, std::move(key)}};
            std::optional<std::string> slot;
            EXPECT_TRUE(btree_scan_all(p, root, unique_conflict_cb(self, "u", probes, scratch, slot)));
            return slot;
        };
        // Row 2 holds (1, 2). The message puts the table name before the first column only.
        EXPECT_EQ(probe(std::nullopt, std::vector<Value>{Value::integer(1), Value::integer(2)}),
                  "UNIQUE constraint failed: u.a, b");
        // The same key belongs to row 2 itself, so there is no conflict, as when a row is
        // rewritten with its key unchanged.
        EXPECT_EQ(probe(2, std::vector<Value>{Value::integer(1), Value::integer(2)}), std::nullopt);
        EXPECT_EQ(probe(std::nullopt, std::nullopt), std::nullopt);
    });
}

TEST(FullTextScan, DocumentsJoinTheConfiguredTextColumns) {
    halvoren::testing::TempDir dir;
    Database db = test::open_db(dir.file("db.pelmo"));
    test::must(db.execute("CREATE TABLE f (a TEXT, n INTEGER, b TEXT)"));
    test::put_rows(db, "f", {{1, {Value::text("alpha"), Value::integer(3), Value::text("beta")}},
                             {2, {Value::null(), Value::integer(4), Value::text("gamma")}}});
    db.with_locked_state([](EngineState& s, Pager& p) {
        Bm25Index idx;
        const std::vector<std::string> cols{"a", "n", "b"};
        // These names match the columns regardless of case. n is listed on purpose: it holds
        // integers, which add nothing to a document.
        const std::vector<std::string> fts{"A", "n", "B"};
        ASSERT_TRUE(btree_scan_all(p, s.catalog.get_table("f")->root_page, fulltext_index_row_cb(cols, fts, idx)));
        EXPECT_EQ(idx.document_count(), 2u);
        // Row 1 gives "alpha" and "beta", row 2 only "gamma". The NULL and the two integers are
        // not counted, which leaves 3 terms.
        EXPECT_EQ(idx.total_length(), 3u);
        // Only row 1 contains the word, and a hit carries the row id as its first member.
        auto hits = idx.search("beta", 5);
        ASSERT_EQ(hits.size(), 1u);
        EXPECT_EQ(hits[0].first, 1u);
    });
}

}  // namespace
}  // namespace pelmora
