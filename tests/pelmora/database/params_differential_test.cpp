// Parameterised statements against libsqlite3 with the same binds (sqlite3_bind_*): random
// INSERTs through cached plans (a table the direct path serves and one with an index and a
// CHECK that the general path serves), bound UPDATEs, and numbered placeholders. Each
// statement's success and count, and the final rows, must agree.
//
// Left out by design: DELETE (automatic ids after the top row is gone), a table holding
// only negative keys (SQLite continues below zero) and values bound into columns of
// another type.
#include <sqlite3.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "tests/pelmora/support/database_fixture.h"

namespace pelmora {
namespace {

using halvoren::testing::TempDir;
using test::must;

// Both engines run these in order. The row with id 1 is never deleted, so neither table ever holds
// only negative keys when an automatic id is assigned.
const char* const kSchema[] = {
    "CREATE TABLE plain (id INTEGER PRIMARY KEY, name TEXT NOT NULL, price REAL, qty INTEGER, data BLOB)",
    "CREATE TABLE guarded (id INTEGER PRIMARY KEY, name TEXT NOT NULL, price REAL, qty INTEGER CHECK (qty >= 0), "
    "data BLOB)",
    "CREATE INDEX guarded_qty ON guarded (qty)",
    "INSERT INTO plain VALUES (1, 'seed', 0.5, 1, NULL)",
    "INSERT INTO guarded VALUES (1, 'seed', 0.5, 1, NULL)",
};

// The reference engine, in memory. run() binds the values the other database gets; rows() renders
// a table with value_debug so that the two compare as strings. The handle has one owner, hence no
// copying.
struct Lite {
    sqlite3* db = nullptr;
    Lite() { EXPECT_EQ(sqlite3_open(":memory:", &db), SQLITE_OK); }
    ~Lite() { sqlite3_close(db); }
    Lite(const Lite&) = delete;
    Lite& operator=(const Lite&) = delete;

    // (succeeded, changes)
    std::pair<bool, uint64_t> run(const std::string& sql, const std::vector<Value>& params) {
        sqlite3_stmt* st = nullptr;
        // A prepare error fails the test outright instead of passing for a refused statement;
        // constraint refusals appear only at sqlite3_step.
        if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) != SQLITE_OK) {
            ADD_FAILURE() << sql << ": " << sqlite3_errmsg(db);
            return {false, 0};
        }
        for (size_t i = 0; i < params.size(); ++i) {
            const int at = static_cast<int>(i + 1);
            const Value& v = params[i];
            switch (v.kind()) {
                case Value::Kind::Null: sqlite3_bind_null(st, at); break;
                case Value::Kind::Integer: sqlite3_bind_int64(st, at, v.as_integer()); break;
                case Value::Kind::Real: sqlite3_bind_double(st, at, v.as_real()); break;
                case Value::Kind::Text:
                    sqlite3_bind_text(st, at, v.as_text().data(), static_cast<int>(v.as_text().size()), SQLITE_TRANSIENT);
                    break;
                case Value::Kind::Blob:
                    // An empty vector's data() may be null, which SQLite would bind as NULL.
                    if (v.as_blob().empty()) sqlite3_bind_zeroblob(st, at, 0);
                    else sqlite3_bind_blob(st, at, v.as_blob().data(), static_cast<int>(v.as_blob().size()), SQLITE_TRANSIENT);
                    break;
                case Value::Kind::Vector: ADD_FAILURE() << "no vectors here"; break;
            }
        }
        // One step is enough, since the statements passed in return no rows: success is
        // SQLITE_DONE, a constraint failure another code. The change count is compared only after
        // a success.
        const int rc = sqlite3_step(st);
        sqlite3_finalize(st);
        return {rc == SQLITE_DONE, static_cast<uint64_t>(sqlite3_changes(db))};
    }

    std::vector<std::string> rows(const std::string& table) {
        std::vector<std::string> out;
        sqlite3_stmt* st = nullptr;
        EXPECT_EQ(sqlite3_prepare_v2(db, ("SELECT * FROM " + table).c_str(), -1, &st, nullptr), SQLITE_OK);
        while (st && sqlite3_step(st) == SQLITE_ROW) {
            std::string row;
            for (int i = 0; i < sqlite3_column_count(st); ++i) {
                Value v;
                switch (sqlite3_column_type(st, i)) {
                    case SQLITE_INTEGER: v = Value::integer(sqlite3_column_int64(st, i)); break;
                    case SQLITE_FLOAT: v = Value::real(sqlite3_column_double(st, i)); break;
                    case SQLITE_TEXT:
                        v = Value::text(std::string(reinterpret_cast<const char*>(sqlite3_column_text(st, i)),
                                                    static_cast<size_t>(sqlite3_column_bytes(st, i))));
                        break;
                    case SQLITE_BLOB: {
                        // SQLite returns a null pointer for a zero-length blob; the range is then
                        // empty and the value stays a blob, not NULL.
                        const auto* p = static_cast<const uint8_t*>(sqlite3_column_blob(st, i));
                        v = Value::blob(std::vector<uint8_t>(p, p + sqlite3_column_bytes(st, i)));
                        break;
                    }
                    default: v = Value::null(); break;
                }
                row += value_debug(v) + "|";
            }
            out.push_back(row);
        }
        sqlite3_finalize(st);
        // The SELECT has no ORDER BY, so sorting takes scan order out of the comparison.
        std::sort(out.begin(), out.end());
        return out;
    }
};

// Must render and sort exactly as Lite::rows does, or equal tables compare unequal. A failed query
// is recorded and gives an empty list, since EXPECT_TRUE does not return.
std::vector<std::string> our_rows(Database& db, const std::string& table) {
    std::vector<std::string> out;
    auto rows = db.query("SELECT * FROM " + table);
    EXPECT_TRUE(rows) << rows.error().message();
    if (!rows) return out;
    for (const Row& r : *rows) {
        std::string row;
        for (const Value& v : r.values) row += value_debug(v) + "|";
        out.push_back(row);
    }
    std::sort(out.begin(), out.end());
    return out;
}

// Draws statements and values from one random generator. There are only five SQL shapes for two
// tables, so over 300 steps the same texts recur with new values.
class Gen {
public:
    explicit Gen(uint64_t seed) : rng_(seed) {}

    struct Step {
        std::string sql;
        std::vector<Value> params;
    };

    Step next() {
        const std::string t = pick(2) ? "plain" : "guarded";
        // Draws 4 to 7 reach default, so half the steps are the unnumbered five-value INSERT.
        // Braced lists evaluate left to right, which keeps the order of the value draws fixed for
        // a seed.
        switch (pick(8)) {
            // A null key matches no row, so the update succeeds with count 0. A negative qty
            // breaks the CHECK on guarded only when a row matches. text() is never null, so
            // neither is the joined name.
            case 0: return {fmt::format("UPDATE {} SET qty = ?, name = ? || name WHERE id = ?", t),
                            {qty(), text(), key()}};
            case 1: return {fmt::format("INSERT INTO {} VALUES (?1, ?2, ?3, ?4, ?5)", t),
                            {key(), name(), price(), qty(), blob()}};
            case 2: return {fmt::format("INSERT INTO {} (name, qty) VALUES (?, ?)", t), {name(), qty()}};
            // Values follow the column list, not the table's order: qty is first, id second.
            case 3: return {fmt::format("INSERT INTO {} (qty, id, name) VALUES (?, ?, ?)", t), {qty(), key(), name()}};
            default: return {fmt::format("INSERT INTO {} VALUES (?, ?, ?, ?, ?)", t),
                             {key(), name(), price(), qty(), blob()}};
        }
    }

private:
    size_t pick(size_t n) { return rng_() % n; }
    Value key() {
        if (pick(4) == 0) return Value::null();
        // Gives -5 to 34. The cast comes first because size_t would wrap below zero. With so few
        // keys, duplicates and thus refused INSERTs are common.
        return Value::integer(static_cast<int64_t>(pick(40)) - 5);
    }
    Value text() {
        // Pieces that could change a statement if spliced into its SQL; bound, they must come back
        // as plain text.
        static const char* const pieces[] = {"a", "'", "''", "\\", "\"", ";", "--", " ", "é", "?", "x'); DROP TABLE plain; --"};
        std::string s;
        for (size_t i = 0, n = pick(4); i < n; ++i) s += pieces[pick(std::size(pieces))];
        return Value::text(s);
    }
    Value name() { return pick(10) == 0 ? Value::null() : text(); }
    Value price() {
        if (pick(5) == 0) return Value::null();
        // Eighths from -125.0 to 125.0, which a double holds exactly: a draw of 1001 gives 0.125.
        return Value::real(static_cast<double>(static_cast<int64_t>(pick(2001)) - 1000) / 8.0);
    }
    Value qty() {
        if (pick(6) == 0) return Value::null();
        // Gives -2 to 9. The two negative values break the CHECK on guarded but not plain; a null
        // passes it, because the comparison yields NULL, not false.
        return Value::integer(static_cast<int64_t>(pick(12)) - 2);
    }
    Value blob() {
        if (pick(3) == 0) return Value::null();
        std::vector<uint8_t> b(pick(5));
        for (auto& x : b) x = static_cast<uint8_t>(pick(256));
        return Value::blob(std::move(b));
    }
    std::mt19937_64 rng_;
};

TEST(ParamsDifferential, BoundStatementsAgreeWithSqlite) {
    ASSERT_GT(sqlite3_libversion_number(), 0);
    for (uint64_t seed = 1; seed <= 4; ++seed) {
        TempDir dir;
        Database db = test::open_db(dir.file("db.pelmo"));
        Lite lite;
        for (const char* s : kSchema) {
            must(db.execute(s));
            ASSERT_TRUE(lite.run(s, {}).first) << s;
        }
        Gen gen(seed);
        int failures = 0;
        // One half in a transaction: the plans run inside it and its savepoints.
        for (int i = 0; i < 300; ++i) {
            // Steps 0 to 149 commit one by one, the rest share a transaction. A refused statement
            // must leave it open, or the COMMIT after the loop fails.
            if (i == 150) {
                must(db.execute("BEGIN"));
                ASSERT_TRUE(lite.run("BEGIN", {}).first);
            }
            const Gen::Step step = gen.next();
            auto ours = db.execute_with_params(step.sql, step.params);
            const auto theirs = lite.run(step.sql, step.params);
            // Stops at the first disagreement, since once the tables differ, later results may
            // differ for that reason alone.
            ASSERT_EQ(ours.has_value(), theirs.first)
                << "seed " << seed << ": " << step.sql << (ours ? "" : ": " + ours.error().message());
            if (ours) EXPECT_EQ(*ours, theirs.second) << "seed " << seed << ": " << step.sql;
            failures += ours ? 0 : 1;
        }
        must(db.execute("COMMIT"));
        ASSERT_TRUE(lite.run("COMMIT", {}).first);
        EXPECT_GT(failures, 10) << "no statement was refused";
        for (const char* t : {"plain", "guarded"}) EXPECT_EQ(our_rows(db, t), lite.rows(t)) << "seed " << seed << " " << t;
        test::indexes_match_rebuild(db, "guarded");
    }
}

}  // namespace
}  // namespace pelmora
