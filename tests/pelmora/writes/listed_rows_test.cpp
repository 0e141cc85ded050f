// UPDATE and DELETE whose WHERE names its rows (key IN lists, IN lists on an indexed column,
// OR branches each reached through the key or an index) against the same statements taking
// the full scan: the second database runs each WHERE as `(where) OR length(v) < 0`, a branch
// that never holds and that no index reaches. Once on tables the writes walk in place and
// once on tables with a trigger (row by row), whose log shows the order the rows were taken
// in. Every statement's outcome, RETURNING rows, stored rows and indexes must agree.
//
// Then UPDATE that rewrites records in place on a table with indexes none of whose terms or
// predicates read a SET column, against the row work (CHECKs that always pass keep the
// second database on it): the same stored cells and the same index postings, which also
// match a fresh build of each index after every statement (a row whose indexed values stay
// keeps its entries; one that moves takes them along).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <fmt/format.h>

#include "tests/pelmora/support/database_fixture.h"

namespace pelmora::test {
namespace {

using halvoren::testing::TempDir;

struct ListedOutcome {
    bool ok = false;
    std::vector<std::string> rows;  // the RETURNING rows, or the count
    std::string error;
    bool operator==(const ListedOutcome&) const = default;
};

ListedOutcome run_listed(Database& db, const std::string& sql) {
    if (sql.find("RETURNING") != std::string::npos) {
        auto r = db.query(sql);
        if (!r) return ListedOutcome{false, {}, r.error().message()};
        ListedOutcome out{true, {}, {}};
        for (const Row& row : *r) {
            std::string line;
            for (const Value& v : row.values) line += v.to_string() + "|";
            out.rows.push_back(line);
        }
        return out;
    }
    auto r = db.execute(sql);
    if (!r) return ListedOutcome{false, {}, r.error().message()};
    return ListedOutcome{true, {std::to_string(*r)}, {}};
}

// `head WHERE cond tail` with the WHERE made to take the full scan.
std::string scanned_form(const std::string& head, const std::string& cond, const std::string& tail) {
    return fmt::format("{} WHERE ({}) OR length(v) < 0{}", head, cond, tail);
}

struct ListedCase {
    const char* head;
    const char* cond;
    const char* tail;
};

const ListedCase kListedCases[] = {
    {"UPDATE t SET v = v || 'a'", "id IN (3, -2, 7, 7, 100, NULL, 2.0, 'x', 4.5)", ""},
    {"UPDATE t SET a = a + 1", "id IN (9, 1, 5)", " RETURNING id, a"},
    {"UPDATE t SET id = id + 50", "id IN (1, 2, 3)", ""},
    {"UPDATE t SET id = id + 1", "id IN (4, 5)", ""},  // 5 is taken: a key conflict
    {"UPDATE t SET id = -id", "id IN (6, 8) AND a > 0", ""},
    {"UPDATE t SET v = 'k'", "k IN (1, 2, NULL, 1.0, '3')", ""},
    {"UPDATE t SET k = k + 1", "k IN (3, 4)", " RETURNING id, k"},
    {"UPDATE t SET a = 0", "k IN (5) AND a > 2", ""},
    {"UPDATE t SET v = 'o'", "id = 3 OR id = 9 OR k = 4", ""},
    {"UPDATE t SET v = 'r'", "id BETWEEN 10 AND 12 OR k IN (1, 2)", ""},
    {"UPDATE t SET v = 'p'", "p IN (6, 7)", ""},     // the partial index serves these
    {"UPDATE t SET v = 'q'", "p IN (1, 6)", ""},     // and not these
    {"UPDATE t SET a = a * 2", "lower(w) IN ('w3', 'w13')", ""},
    {"UPDATE t SET v = 'n'", "id IN (-2, -7) OR k = 6", ""},
    {"DELETE FROM t", "id = 11 OR id = 11 OR id = 12", ""},
    {"DELETE FROM t", "id IN (20, 14, 17)", " RETURNING id, v"},
    {"DELETE FROM t", "k IN (7, 8) AND id > 15", ""},
    {"DELETE FROM t", "id IN (30) OR k IN (9)", ""},
    {"UPDATE t SET v = 'none'", "id IN (1000, 2000)", ""},
};

// The key list of a partial index's predicate is tried once more after rows moved.
const char* const kListedSchema[] = {
    "CREATE TABLE t (id INTEGER PRIMARY KEY, k INTEGER, a INTEGER, p INTEGER, v TEXT, w TEXT)",
    "CREATE INDEX t_k ON t (k)",
    "CREATE INDEX t_p ON t (p) WHERE p > 5",
    "CREATE INDEX t_w ON t (lower(w))",
    "CREATE TABLE log (n INTEGER PRIMARY KEY, what TEXT, old_id INTEGER, new_id INTEGER)",
};

const char* const kListedTriggers[] = {
    "CREATE TRIGGER t_upd AFTER UPDATE ON t BEGIN INSERT INTO log (what, old_id, new_id) VALUES ('u', OLD.id, "
    "NEW.id); END",
    "CREATE TRIGGER t_del AFTER DELETE ON t BEGIN INSERT INTO log (what, old_id) VALUES ('d', OLD.id); END",
};

void fill_listed(Database& db, bool triggers) {
    for (const char* sql : kListedSchema) must(db.execute(sql));
    if (triggers)
        for (const char* sql : kListedTriggers) must(db.execute(sql));
    for (int id = -8; id <= 40; ++id) {
        if (id == 0) continue;
        const int k = (id * 7 + 3) % 10;
        // Some keys stored as REAL and TEXT, as a column without a strict type may hold them.
        const std::string kv = id % 9 == 0 ? fmt::format("{}.0", k) : id % 11 == 0 ? fmt::format("'{}'", k)
                                                                                      : std::to_string(k);
        must(db.execute(fmt::format("INSERT INTO t VALUES ({}, {}, {}, {}, 'v{}', 'W{}')", id, kv, id % 4, id % 9, id,
                                    id % 20)));
    }
}

TEST(ListedRows, UpdatesAndDeletesAgreeWithTheScan) {
    for (const bool triggers : {false, true}) {
        SCOPED_TRACE(triggers ? "row by row" : "in place");
        TempDir dir;
        Database listed = open_db(dir.file("listed.pelmo"));
        Database scanned = open_db(dir.file("scanned.pelmo"));
        fill_listed(listed, triggers);
        fill_listed(scanned, triggers);
        for (const ListedCase& c : kListedCases) {
            const std::string sql = fmt::format("{} WHERE {}{}", c.head, c.cond, c.tail);
            SCOPED_TRACE(sql);
            const ListedOutcome a = run_listed(listed, sql);
            const ListedOutcome b = run_listed(scanned, scanned_form(c.head, c.cond, c.tail));
            ASSERT_EQ(a, b);
            ASSERT_EQ(dump(listed, "t"), dump(scanned, "t"));
            ASSERT_EQ(dump(listed, "log"), dump(scanned, "log"));
        }
        indexes_match_rebuild(listed, "t");
    }
}

TEST(ListedRows, RewritesBesideIndexesAgreeWithTheRowWork) {
    TempDir dir;
    Database fast = open_db(dir.file("fast.pelmo"));
    Database slow = open_db(dir.file("slow.pelmo"));
    const char* const schema[] = {
        "CREATE TABLE t (id INTEGER PRIMARY KEY, a INTEGER, v TEXT, w TEXT, s TEXT, u TEXT{})",
        "CREATE INDEX t_a ON t (a)",
        "CREATE INDEX t_lw ON t (lower(w))",
        "CREATE INDEX t_av ON t (a) WHERE length(v) > 3",
        "CREATE INDEX t_s ON t (upper(s) || w)",
    };
    for (const char* sql : schema) {
        must(fast.execute(fmt::format(fmt::runtime(sql), "")));
        must(slow.execute(fmt::format(fmt::runtime(sql), ", CHECK (1 = 1)")));
    }
    for (Database* db : {&fast, &slow})
        for (int id = 1; id <= 60; ++id)
            must(db->execute(fmt::format("INSERT INTO t VALUES ({}, {}, '{}', 'W{}', 's{}', 'u{}')", id, id % 7,
                                         std::string(static_cast<size_t>(id % 6), 'v'), id % 5, id % 3, id)));
    auto image = [](Database& db) {
        std::vector<IndexImage> out;
        db.with_locked_state([&](EngineState& s, Pager& p) {
            for (const IndexDef* d : s.catalog.indexes_on_table("t")) out.push_back(index_image(p, d->root_page));
        });
        return out;
    };
    auto cells_of = [](Database& db) {
        std::vector<LeafCell> out;
        db.with_locked_state([&](EngineState& s, Pager& p) {
            auto all = btree_collect_all(p, s.catalog.get_table("t")->root_page);
            ASSERT_TRUE(all) << all.error().message();
            out = std::move(*all);
        });
        return out;
    };
    const char* const kRewrites[] = {
        "UPDATE t SET u = u || 'x' WHERE id % 3 = 0",       // no index reads u
        "UPDATE t SET u = substr(u, 2) || v WHERE a > 2",
        "UPDATE t SET v = v || 'x' WHERE id % 3 = 0",       // the partial index's predicate reads v
        "UPDATE t SET w = w || 'x' WHERE id % 4 = 1",       // an expression term reads w
        "UPDATE t SET s = s || 'x' WHERE id % 5 = 2",       // a term of two columns reads s
        "UPDATE t SET w = substr(w, 2) WHERE a > 2",
        "UPDATE t SET v = substr(v, 2) WHERE id < 30",
        "UPDATE t SET u = 'lit' WHERE id % 4 = 0",          // a literal: no rewrite, indexes kept
        "UPDATE t SET id = id + 100, u = 'm' WHERE id % 9 = 0",  // rows that move
        "UPDATE t SET a = a + 1, u = 'n' WHERE id % 7 = 3",  // an indexed column
    };
    for (const char* sql : kRewrites) {
        SCOPED_TRACE(sql);
        auto a = fast.execute(sql);
        auto b = slow.execute(sql);
        ASSERT_TRUE(a && b);
        ASSERT_EQ(*a, *b);
        ASSERT_TRUE(cells_of(fast) == cells_of(slow));
        ASSERT_EQ(image(fast), image(slow));
        indexes_match_rebuild(fast, "t");
    }
}

}  // namespace
}  // namespace pelmora::test
