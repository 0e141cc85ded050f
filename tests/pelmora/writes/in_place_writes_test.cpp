// UPDATE and DELETE along the key order, rewriting leaves in place, against the same
// statements run row by row: the second database differs only by an empty table whose
// foreign key points at the tested one, which keeps its writes on the row-by-row path.
// Random statements over key ranges across zero, full scans, index lookups, rows that grow
// past a leaf or into overflow chains and shrink again, key moves, CHECK, UNIQUE and NOT
// NULL failures, inside and outside transactions: every statement's outcome and count,
// the stored rows and the indexes must agree.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "tests/pelmora/support/database_fixture.h"

namespace pelmora::test {
namespace {

using halvoren::testing::TempDir;

const char* const kSchema[] = {
    "CREATE TABLE t (id INTEGER PRIMARY KEY, a INTEGER CHECK (a < 40), u TEXT UNIQUE, v TEXT NOT NULL)",
    "CREATE INDEX t_v ON t (v)",
    "CREATE INDEX t_a ON t (a) WHERE a > 5",
};

class Gen {
public:
    explicit Gen(uint64_t seed) : rng_(seed) {}

    std::string statement() {
        switch (pick(19)) {
            case 0: case 1: case 2:
                return fmt::format("INSERT INTO t VALUES ({}, {}, {}, {})", id(), pick(30), unique(), text());
            case 3: return fmt::format("UPDATE t SET v = v || {} WHERE {}", text(), where());
            case 4: return fmt::format("UPDATE t SET v = substr(v, {}) WHERE {}", 1 + pick(300), where());
            case 5: return fmt::format("UPDATE t SET a = a + {} WHERE {}", pick(6), where());
            case 6: return fmt::format("UPDATE t SET u = 'k' || (id % {}) WHERE {}", 2 + pick(40), where());
            case 7: return fmt::format("UPDATE t SET id = id + {} WHERE {}", static_cast<int>(pick(60)) - 20, where());
            case 8: return fmt::format("UPDATE t SET v = {}, a = NULL WHERE {}", text(), where());
            case 9: return fmt::format("UPDATE t SET v = NULL WHERE {}", where());
            case 10: case 11: return fmt::format("DELETE FROM t WHERE {}", where());
            case 12: return pick(2) ? "BEGIN" : "COMMIT";
            case 13: return pick(3) ? "COMMIT" : "ROLLBACK";
            case 14: return fmt::format("UPDATE t SET v = substr(v, 2) || substr(v, 1, 1) WHERE {}", where());
            case 15:
                return fmt::format("UPDATE t SET v = CASE WHEN a > {} THEN v || 'x' WHEN a IS NULL THEN {} ELSE "
                                   "substr(v, 2) END WHERE {}", pick(30), text(), where());
            case 16:
                return fmt::format("UPDATE t SET a = CASE a WHEN {} THEN a * 2 WHEN NULL THEN 0 ELSE (a * 3 - id) % 7 "
                                   "END WHERE {}", pick(30), where());
            case 17: return fmt::format("UPDATE t SET a = a * {} - id / 3, v = v || a WHERE {}", pick(5), where());
            default:
                return fmt::format("UPDATE t SET u = substr(v, {}, 3) || id, a = {}, v = v || u WHERE {}", 1 + pick(4),
                                   pick(30), where());
        }
    }

private:
    size_t pick(size_t n) { return rng_() % n; }
    int64_t id() { return static_cast<int64_t>(pick(90)) - 15; }
    std::string unique() { return pick(4) ? fmt::format("'u{}'", pick(1000)) : "NULL"; }
    // Rows from a few bytes to several overflow pages.
    std::string text() {
        static const size_t kLengths[] = {1, 30, 200, 900, 1100, 3000, 9000};
        const size_t n = kLengths[pick(7)] + pick(20);
        return fmt::format("'{}'", std::string(n, static_cast<char>('a' + pick(4))));
    }
    std::string where() {
        switch (pick(9)) {
            case 0: return fmt::format("id >= {} AND id <= {}", id(), id());
            case 1: return fmt::format("id > {}", id());
            case 2: return fmt::format("id < {} AND a > {}", id(), pick(20));
            case 3: return fmt::format("id = {}", id());
            case 4: return fmt::format("id % {} = {}", 2 + pick(3), pick(2));
            case 5: return fmt::format("a = {}", pick(30));  // the partial index, or a scan
            case 6: return fmt::format("length(v) > {}", pick(2000));
            case 7: return fmt::format("v = {}", text());  // the index on v
            default: return "1 = 1";
        }
    }
    std::mt19937_64 rng_;
};

struct Outcome {
    bool ok = false;
    uint64_t count = 0;
    std::string error;
    bool operator==(const Outcome&) const = default;
};

Outcome run(Database& db, const std::string& sql) {
    auto r = db.execute(sql);
    if (!r) return Outcome{false, 0, r.error().message()};
    return Outcome{true, *r, {}};
}

TEST(InPlaceWrites, AgreeWithRowByRowWriters) {
    for (uint64_t seed = 1; seed <= 3; ++seed) {
        SCOPED_TRACE(seed);
        TempDir dir;
        Database walk = open_db(dir.file("walk.pelmo"));
        Database rows = open_db(dir.file("rows.pelmo"));
        for (const char* sql : kSchema) {
            must(walk.execute(sql));
            must(rows.execute(sql));
        }
        must(rows.execute("CREATE TABLE pin (id INTEGER PRIMARY KEY, r INTEGER REFERENCES t(id))"));
        Gen gen(seed);
        for (int i = 0; i < 400; ++i) {
            const std::string sql = gen.statement();
            const Outcome a = run(walk, sql), b = run(rows, sql);
            ASSERT_EQ(a, b) << "statement " << i << ": " << sql.substr(0, 200);
        }
        (void)walk.execute("COMMIT");
        (void)rows.execute("COMMIT");
        ASSERT_EQ(dump(walk, "t"), dump(rows, "t"));
        indexes_match_rebuild(walk, "t");
    }
}

// Stored rows that do not decode, met by the walks: a text that is not UTF-8 is reported
// when its row passes the condition or the condition reads it, and not otherwise; a
// payload cut short is reported whatever the condition reads. Both after a few rows and
// after many rows that passed (which the walk then decodes at once).
TEST(InPlaceWrites, DamagedRowsAreReportedWhenTheWalkReadsThem) {
    for (const int n : {6, 60}) {
        SCOPED_TRACE(n);
        TempDir dir;
        Database db = open_db(dir.file("db.pelmo"));
        must(db.execute("CREATE TABLE t (id INTEGER PRIMARY KEY, a INTEGER, v TEXT, w TEXT)"));
        must(db.execute("CREATE TABLE u (id INTEGER PRIMARY KEY, a INTEGER, v TEXT)"));
        for (int id = 1; id <= n; ++id) {
            must(db.execute(fmt::format("INSERT INTO t VALUES ({}, 5, 'ok', 'fine')", id)));
            must(db.execute(fmt::format("INSERT INTO u VALUES ({}, 5, 'ok')", id)));
        }
        const std::string bad = "\xc3\x28";
        Bytes cut = *encode_record(std::vector<Value>{Value::integer(200), Value::integer(3), Value::text("abcdef")});
        cut.resize(cut.size() - 2);
        db.with_locked_state([&](EngineState& s, Pager& p) {
            ASSERT_TRUE(p.begin_transaction());
            const uint32_t t = s.catalog.get_table("t")->root_page;
            auto put = [&](int64_t id, int64_t a, const std::string& v, const std::string& w) {
                auto rec = encode_record(std::vector<Value>{Value::integer(id), Value::integer(a), Value::text(v), Value::text(w)});
                ASSERT_TRUE(rec);
                ASSERT_TRUE(btree_insert(p, t, static_cast<uint64_t>(id), *rec));
            };
            put(100, 1, bad, "fine");
            put(101, 2, "ok", bad);
            ASSERT_TRUE(btree_insert(p, s.catalog.get_table("u")->root_page, 200, cut));
            ASSERT_TRUE(p.commit());
        });
        struct Case {
            std::string sql;
            const char* error;  // empty: the statement succeeds
            uint64_t count;
        };
        const uint64_t all = static_cast<uint64_t>(n);
        const Case cases[] = {
            {"UPDATE t SET w = 'x' WHERE a = 5", "", all},
            {"UPDATE t SET w = 'y' WHERE a = 1", "Invalid UTF-8 string", 0},
            {"DELETE FROM t WHERE a = 2", "Invalid UTF-8 string", 0},
            {"UPDATE t SET a = 0 WHERE v = 'ok'", "Invalid UTF-8 string", 0},
            {"DELETE FROM t WHERE w = 'none'", "Invalid UTF-8 string", 0},
            {"UPDATE t SET v = 'z' WHERE id >= 101 AND a = 5", "", 0},
            {fmt::format("UPDATE t SET v = 'z' WHERE id <= {} AND a = 5", n), "", all},
            {"UPDATE t SET a = 3 WHERE id > 0", "Invalid UTF-8 string", 0},
            {"UPDATE t SET w = 'q' WHERE a >= 5", "", all},
            {"DELETE FROM t WHERE a = 7", "", 0},
            {"DELETE FROM u WHERE a = 9", "Truncated Text payload", 0},
            {fmt::format("UPDATE u SET v = 'q' WHERE id <= {}", n), "", all},
        };
        for (const Case& c : cases) {
            SCOPED_TRACE(c.sql);
            auto r = db.execute(c.sql);
            if (*c.error == 0) {
                ASSERT_TRUE(r) << r.error().message();
                EXPECT_EQ(*r, c.count);
                continue;
            }
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error().kind(), DbError::Kind::Corrupted);
            EXPECT_NE(r.error().message().find(c.error), std::string::npos) << r.error().message();
        }
    }
}


// UPDATE that writes a row's new record straight from its old bytes (SET of TEXT columns
// joined or cut from the row's own texts, on a table with nothing else to keep up) against
// the row work: the second database differs only by CHECKs that always pass, which keep its
// rows on the row work. Every statement's outcome and every stored cell must agree. Texts
// across the one-, two- and three-byte length forms and into overflow pages, NULL, empty
// and multi-byte texts, SUBSTR bounds of every kind, and stored rows the rewrite must leave
// to the row work: other kinds in TEXT, INTEGER and REAL columns, bad UTF-8, NULL under NOT
// NULL, a vector, forms wider than the encoder writes, too few or too many values, a key
// value that is not the cell's, more than 127 columns, and a table without a key column.
TEST(InPlaceWrites, RewrittenRecordsAgreeWithTheRowWork) {
    TempDir dir;
    Database fast = open_db(dir.file("fast.pelmo"));
    Database slow = open_db(dir.file("slow.pelmo"));
    std::string wide = "CREATE TABLE wide (id INTEGER PRIMARY KEY";
    for (int i = 0; i < 130; ++i) wide += fmt::format(", c{} TEXT", i);
    const std::string schema[] = {
        "CREATE TABLE t (id INTEGER PRIMARY KEY, a INTEGER, v TEXT, w TEXT NOT NULL, r REAL, b BLOB{})",
        "CREATE TABLE n (a INTEGER, v TEXT, w TEXT{})",
        wide + "{})",
    };
    for (const std::string& sql : schema) {
        must(fast.execute(fmt::format(fmt::runtime(sql), "")));
        must(slow.execute(fmt::format(fmt::runtime(sql), ", CHECK (1 = 1)")));
    }
    auto text = [](size_t n, size_t seed) {
        static const char* const kPieces[] = {"a", "\xc3\xa9", "\xe2\x9c\x93", "\xf0\x9f\x99\x82", "z"};
        std::string s;
        while (s.size() < n) s += kPieces[(seed + s.size()) % 5];
        return s;
    };
    // Lengths around the length forms' limits; the multi-byte pieces may end a text a few
    // bytes past its length.
    static const size_t kLengths[] = {0, 1, 2, 126, 127, 128, 129, 16381, 16382, 16383, 70000};
    std::vector<std::pair<int64_t, Bytes>> cells;
    auto add = [&](int64_t id, std::vector<Value> values) { cells.emplace_back(id, *encode_record(values)); };
    for (int64_t id = -5; id <= 60; ++id) {
        const size_t k = static_cast<size_t>(id + 5);
        Value v = k % 13 == 12 ? Value() : k % 13 == 11 ? Value::text("h\xc3\xa9llo w\xc3\xb6rld \xe2\x9c\x93")
                                                          : Value::text(k % 2 ? std::string(kLengths[k % 13], 'q')
                                                                              : text(kLengths[k % 13], k));
        add(id, {Value::integer(id), k % 4 == 0 ? Value() : Value::integer(id * 1000000007 - 50), std::move(v),
                 Value::text(k % 3 ? fmt::format("w{}", id) : ""), k % 2 ? Value::real(id / 3.0) : Value(),
                 k % 3 ? Value::blob({0xff, 0x00, static_cast<uint8_t>(k)}) : Value()});
    }
    // Rows the rewrite leaves to the row work, one per key from 1001, with a = key - 1000.
    const std::string bad = "\xc3\x28";
    auto row = [](int64_t id, Value a, Value v, Value w, Value r = Value(), Value b = Value()) {
        return std::vector<Value>{Value::integer(id), std::move(a), std::move(v),
                                  std::move(w),       std::move(r), std::move(b)};
    };
    add(1001, row(1001, Value::integer(1), Value::integer(42), Value::text("w")));
    add(1002, row(1002, Value::integer(2), Value::blob({1, 2}), Value::text("w")));
    add(1003, row(1003, Value::integer(3), Value::text("v"), Value::integer(7)));
    add(1004, row(1004, Value::integer(4), Value::text("v"), Value()));
    add(1005, row(1005, Value::integer(5), Value::text("v"), Value::vector({1.0f, 2.0f})));
    add(1006, row(1006, Value::real(2.5), Value::text("v"), Value::text("w")));
    add(1007, row(1007, Value::real(3.0), Value::text("v"), Value::text("w")));
    add(1008, row(1008, Value::text("12"), Value::text("v"), Value::text("w")));
    add(1009, row(1009, Value::text("zz"), Value::text("v"), Value::text("w")));
    add(1010, row(1010, Value::integer(10), Value::text(bad), Value::text("w")));
    add(1011, row(1011, Value::integer(11), Value::text("v"), Value::text(bad)));
    add(1012, row(1012, Value::integer(12), Value::text("v"), Value::text("w"), Value::integer(3)));
    add(1013, row(1013, Value::integer(13), Value::text("v"), Value::text("w"), Value::text("1.5")));
    add(1014, row(5000, Value::integer(14), Value::text("v"), Value::text("w")));
    add(1015, row(1015, Value::integer(15), Value::text("v"), Value::text("w")));
    cells.back().second[1] = 0;  // the key value NULL
    cells.back().second.erase(cells.back().second.begin() + 7, cells.back().second.begin() + 9);
    add(1016, {Value::integer(1016), Value::integer(16), Value::text("v")});
    add(1017, {Value::integer(1017), Value::integer(17), Value::text("v"), Value::text("w"), Value(), Value(), Value()});
    // By hand: an Integer wider than it needs, a text length with a leading zero digit, a
    // count in two bytes.
    cells.emplace_back(1018, Bytes{6, 4, 5, 8, 8, 0, 0, 0xfa, 0x03, 18, 0, 0, 0, 1, 'v', 1, 'w'});
    cells.emplace_back(1019, Bytes{6, 4, 3, 8, 8, 0, 0, 0xfb, 0x03, 19, 0x80, 1, 'v', 1, 'w'});
    cells.emplace_back(1020, Bytes{0x80, 6, 4, 3, 8, 8, 0, 0, 0xfc, 0x03, 20, 1, 'v', 1, 'w'});
    for (Database* db : {&fast, &slow}) {
        db->with_locked_state([&](EngineState& s, Pager& p) {
            ASSERT_TRUE(p.begin_transaction());
            TableDef* t = s.catalog.get_table_mut("t");
            for (const auto& [id, bytes] : cells)
                ASSERT_TRUE(btree_insert(p, t->root_page, static_cast<uint64_t>(id), bytes));
            t->next_row_id = 6000;
            ASSERT_TRUE(p.commit());
        });
        for (size_t k = 0; k < 11; ++k)
            must(db->execute(fmt::format("INSERT INTO n VALUES ({}, {}, 'w')", k % 3 ? std::to_string(k) : "NULL",
                                         k == 7 ? "NULL" : fmt::format("'{}'", text(kLengths[k], k)))));
        must(db->execute(fmt::format("INSERT INTO wide (id, c0, c129) VALUES (1, 'x', '{}')", text(200, 1))));
    }
    auto cells_of = [](Database& db, const char* table) {
        std::vector<LeafCell> out;
        db.with_locked_state([&](EngineState& s, Pager& p) {
            auto all = btree_collect_all(p, s.catalog.get_table(table)->root_page);
            ASSERT_TRUE(all) << all.error().message();
            out = std::move(*all);
        });
        return out;
    };
    auto agree = [&](const std::string& sql) {
        SCOPED_TRACE(sql);
        const Outcome a = run(fast, sql), b = run(slow, sql);
        ASSERT_EQ(a, b);
        for (const char* table : {"t", "n", "wide"})
            ASSERT_TRUE(cells_of(fast, table) == cells_of(slow, table)) << table;
    };
    const char* const kSets[] = {
        "v = v || 'x'",
        "v = 'x' || v",
        "v = v || w",
        "v = w || v",
        "v = v || ''",
        "v = substr(v, 2) || substr(v, 1, 1)",
        "v = substr(v, -3)",
        "v = substr(v, 0, 2)",
        "v = substr(v, NULL)",
        "v = substr(v, 2, NULL)",
        "v = substr(v, 2, 9223372036854775807)",
        "v = substr(v, -9223372036854775808, 5)",
        "v = substr(v, 3, -1)",
        "v = substr(v, 2.5) || 'y'",
        "v = substr(v, 100000)",
        "v = v || a",
        "v = substr(w, 2), w = w || '\xc3\xa9'",
        "w = v || 'x'",
        "v = v || 'x', v = 'y' || v",
        "v = v || 'x'",
        "v = v || 'x'",
    };
    const char* const kWheres[] = {"id % 10 = 0 AND id < 1000", "id < 1000", "id % 3 = 1 AND id < 1000",
                                   "a > 3 AND id < 1000"};
    for (const char* set : kSets)
        for (const char* where : kWheres) agree(fmt::format("UPDATE t SET {} WHERE {}", set, where));
    for (int64_t id = 1001; id <= 1020; ++id) {
        agree(fmt::format("UPDATE t SET w = substr(w, 2) || v WHERE id % 1000 = {}", id % 1000));
        agree(fmt::format("UPDATE t SET v = v || 'x' WHERE id = {}", id));
        agree(fmt::format("UPDATE t SET v = substr(v, 1, 3) || w WHERE a = {}", id % 1000));
    }
    for (const char* set : {"v = v || 'x'", "w = substr(v, 2) || w", "v = substr(v, 1, 127)"}) {
        agree(fmt::format("UPDATE n SET {}", set));
        agree(fmt::format("UPDATE n SET {} WHERE a > 1", set));
    }
    agree("UPDATE wide SET c0 = c0 || c129 WHERE id > 0");
    EXPECT_EQ(dump(fast, "t"), dump(slow, "t"));
}

}  // namespace
}  // namespace pelmora::test
