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

}  // namespace
}  // namespace pelmora::test
