// ORDER BY with a small LIMIT, kept while the table is scanned, against the full sort of the
// same rows (a LIMIT too large for the buffer), and against SQLite where the order is total;
// key joins answered by indexing one table against the general join. Ties, NULLs, kinds that
// compare equal but are not equal, row ids on both sides of zero, duplicates on both sides
// of a join, OFFSET beyond the rows.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <limits>
#include <random>
#include <string>
#include <vector>

#include "tests/pelmora/support/database_fixture.h"
#include "tests/pelmora/support/sqlite_oracle.h"

namespace pelmora::test {
namespace {

using halvoren::testing::TempDir;

// A value of every kind, often equal to another kind's value, with its SQL literal. Rows
// holding it are stored as records, past the column's type (as files written before a
// column changed type hold them).
std::pair<Value, std::string> mixed_value(std::mt19937_64& rng) {
    const int64_t n = static_cast<int64_t>(rng() % 5);
    switch (rng() % 8) {
        case 0: return {Value::null(), "NULL"};
        case 1: return {Value::integer(n), std::to_string(n)};
        case 2: return {Value::real(static_cast<double>(n)), fmt::format("{}.0", n)};
        case 3: return {Value::real(static_cast<double>(n % 3) + 0.5), fmt::format("{}.5", n % 3)};
        case 4: return {Value::text(std::to_string(n)), fmt::format("'{}'", n)};
        case 5: return {Value::text(fmt::format("t{}", n % 4)), fmt::format("'t{}'", n % 4)};
        case 6: return {Value::blob({static_cast<uint8_t>(n % 3)}), fmt::format("X'0{}'", n % 3)};
        default: return {Value::integer(-(n % 3)), std::to_string(-(n % 3))};
    }
}

std::string literal_of(const Value& v) {
    switch (v.kind()) {
        case Value::Kind::Null: return "NULL";
        case Value::Kind::Text: return "'" + v.as_text() + "'";
        case Value::Kind::Real: return fmt::format("{:.1f}", v.as_real());
        default: return v.to_string();
    }
}

// Rows of `t` (ids from -40 upwards, so the scan crosses zero) in both databases.
void fill_ordered(Database& db, Lite& lite) {
    must(db.execute("CREATE TABLE t (id INTEGER PRIMARY KEY, a INTEGER, b TEXT, c REAL, d TEXT)"));
    lite.exec("CREATE TABLE t (id INTEGER PRIMARY KEY, a INTEGER, b TEXT, c REAL, d)");
    std::mt19937_64 rng(11);
    std::vector<std::pair<int64_t, std::vector<Value>>> rows;
    lite.exec("BEGIN");
    for (int64_t i = -40; i < 1400; ++i) {
        const Value a = i % 11 == 0 ? Value::null() : Value::integer(static_cast<int64_t>(rng() % 7));
        const Value b = rng() % 9 == 0 ? Value::null()
                                       : Value::text(fmt::format("{}{}", static_cast<char>('w' + rng() % 4), rng() % 3));
        const Value c = rng() % 10 == 0 ? Value::null() : Value::real(static_cast<double>(rng() % 4) + (rng() % 2 ? 0.5 : 0.0));
        auto [d, d_sql] = mixed_value(rng);
        lite.exec(fmt::format("INSERT INTO t VALUES ({}, {}, {}, {}, {})", i, literal_of(a), literal_of(b), literal_of(c), d_sql));
        rows.push_back({i, {Value::integer(i), a, b, c, d}});
    }
    lite.exec("COMMIT");
    put_rows(db, "t", rows);
}

TEST(OrderedLimit, KeepsWhatTheFullSortKeeps) {
    TempDir dir;
    Database db = open_db(dir.file("db.pelmo"));
    Lite lite(Reals::Marked);
    fill_ordered(db, lite);
    const char* orders[] = {"a",        "a DESC",       "b, a DESC",    "d",          "d DESC",  "c, d",
                            "t.a DESC", "B, c DESC, a", "d, a, b, c", "id DESC, a"};
    const char* wheres[] = {"", " WHERE a > 2", " WHERE b LIKE 'x%'", " WHERE length(b) = 2 AND id % 3 != 0",
                            " WHERE id < 0 OR d IS NULL"};
    const char* items[] = {"*", "id, a", "b, id, d", "id"};
    const std::pair<int, int> limits[] = {{0, 0}, {1, 0}, {10, 0}, {10, 5}, {50, 1380}, {3000, 0}, {3, 2000}, {7, 1}};
    int compared = 0;
    for (const char* order : orders)
        for (const char* where : wheres)
            for (const char* item : items) {
                const std::string base = fmt::format("SELECT {} FROM t{} ORDER BY {}", item, where, order);
                // Past the buffer's reach the rows are collected and sorted whole.
                const Table all = ours(db, base + " LIMIT 100000", Reals::Marked);
                for (auto [limit, offset] : limits) {
                    const std::string sql = fmt::format("{} LIMIT {} OFFSET {}", base, limit, offset);
                    Table want;
                    for (size_t i = static_cast<size_t>(offset); i < all.size() && i < static_cast<size_t>(offset + limit); ++i)
                        want.push_back(all[i]);
                    ASSERT_EQ(ours(db, sql, Reals::Marked), want) << sql;
                    ++compared;
                }
            }
    EXPECT_EQ(compared, 10 * 5 * 4 * 8);
    // With id last the order is total, and SQLite orders every kind the same way.
    for (const char* order : {"a, id", "b DESC, id", "d, id", "d DESC, c, id DESC", "c DESC, b, id"}) {
        for (auto [limit, offset] : limits) {
            const std::string sql = fmt::format("SELECT id FROM t WHERE id % 4 != 1 ORDER BY {} LIMIT {} OFFSET {}",
                                                order, limit, offset);
            EXPECT_EQ(ours(db, sql, Reals::Marked), lite.query(sql)) << sql;
        }
    }
    // An ORDER BY name that is an item's alias is computed per row, then sorted whole.
    EXPECT_EQ(ours(db, "SELECT id, a * 2 AS k FROM t ORDER BY k DESC, id LIMIT 4 OFFSET 2"),
              lite.query("SELECT id, a * 2 AS k FROM t ORDER BY k DESC, id LIMIT 4 OFFSET 2"));
}

// Two tables whose key column holds every kind, with duplicate keys on both sides and NULLs.
void fill_joined(Database& db, int left_rows, int right_rows) {
    must(db.execute("CREATE TABLE l (id INTEGER PRIMARY KEY, k TEXT, x TEXT)"));
    must(db.execute("CREATE TABLE r (id INTEGER PRIMARY KEY, k TEXT, y TEXT)"));
    std::mt19937_64 rng(5);
    auto key = [&] {
        const int64_t n = static_cast<int64_t>(rng() % 6);
        switch (rng() % 6) {
            case 0: return Value::null();
            case 1: return Value::real(static_cast<double>(n));
            case 2: return Value::text(std::to_string(n));
            default: return Value::integer(n);
        }
    };
    std::vector<std::pair<int64_t, std::vector<Value>>> left, right;
    for (int64_t i = 1; i <= left_rows; ++i)
        left.push_back({i - 20, {Value::integer(i - 20), key(),
                                 Value::text(fmt::format("{}{}", static_cast<char>('a' + i % 3), std::string(40, 'x')))}});
    for (int64_t i = 1; i <= right_rows; ++i)
        right.push_back({i * 3, {Value::integer(i * 3), key(), Value::text(fmt::format("y{}", i))}});
    put_rows(db, "l", left);
    put_rows(db, "r", right);
}

// Our rows of a query against the rows of the same query with each item in parentheses,
// which the general join and its projection answer.
void same_as_general_join(Database& db, const std::string& items, const std::string& rest) {
    std::string wrapped;
    size_t start = 0;
    for (size_t i = 0; i <= items.size(); ++i) {
        if (i < items.size() && items[i] != ',') continue;
        std::string_view item(items.data() + start, i - start);
        while (!item.empty() && item.front() == ' ') item.remove_prefix(1);
        wrapped += fmt::format("{}({})", wrapped.empty() ? "" : ", ", item);
        start = i + 1;
    }
    const std::string sql = fmt::format("SELECT {} {}", items, rest);
    const Table got = ours(db, sql, Reals::Marked);
    EXPECT_EQ(got, ours(db, fmt::format("SELECT {} {}", wrapped, rest), Reals::Marked)) << sql;
}

TEST(HashedJoin, PairsAndOrdersRowsAsTheGeneralJoin) {
    TempDir dir;
    Database db = open_db(dir.file("db.pelmo"));
    fill_joined(db, 400, 30);
    // The larger table first (the joined one is indexed) and second (the FROM table is).
    for (const char* from : {"FROM l JOIN r ON l.k = r.k", "FROM l JOIN r ON r.k = l.k", "FROM r JOIN l ON l.k = r.k",
                             "FROM r AS q JOIN l ON q.k = l.k", "FROM l INNER JOIN r ON k = r.k"}) {
        for (const char* where : {"", " WHERE l.x LIKE 'b%'", " WHERE l.id > 100 AND y != 'y3'", " WHERE l.id < -5"}) {
            for (const char* tail : {"", " LIMIT 7", " LIMIT 25 OFFSET 40", " LIMIT 5 OFFSET 100000", " LIMIT 0"}) {
                const std::string rest = std::string(from) + where + tail;
                const bool aliased = std::string_view(from).find(" q ") != std::string_view::npos;
                same_as_general_join(db, aliased ? "l.id, q.id, l.k, q.k" : "l.id, r.id, l.k, r.k", rest);
                same_as_general_join(db, aliased ? "x, q.y" : "x, r.y, r.k", rest);
                same_as_general_join(db, "l.x", rest);  // one side gives nothing
                same_as_general_join(db, aliased ? "q.y, q.id" : "r.y, id", rest);
            }
        }
    }
    // Kinds stay apart: Integer 1 is neither Real 1.0 nor Text '1', and NULL matches nothing.
    for (const char* pair : {"l.k = r.k", "r.k = l.k"}) {
        auto rows = db.query(fmt::format("SELECT l.k, r.k FROM l JOIN r ON {}", pair));
        ASSERT_TRUE(rows);
        ASSERT_FALSE(rows->empty());
        for (const Row& row : *rows) {
            ASSERT_EQ(row.values.size(), 2u);
            EXPECT_FALSE(row.values[0].is_null());
            EXPECT_EQ(value_debug(row.values[0]), value_debug(row.values[1]));
        }
    }
}

// Integer keys, which the direct path pairs through its own table: the ends of the range,
// keys equal in their low bits, duplicates on both sides, NULLs; and sides with no rows or
// no key at all, each table as the FROM table and as the joined one.
TEST(HashedJoin, IntegerKeysAndEmptySidesAsTheGeneralJoin) {
    TempDir dir;
    Database db = open_db(dir.file("db.pelmo"));
    for (const char* t : {"big", "small", "none", "nulls"})
        must(db.execute(fmt::format("CREATE TABLE {} (id INTEGER PRIMARY KEY, k INTEGER, x TEXT)", t)));
    const int64_t pool[] = {std::numeric_limits<int64_t>::min(), std::numeric_limits<int64_t>::max(), 0, -1, 1,
                            int64_t{5} << 54, int64_t{7} << 54, -(int64_t{3} << 54), 1000003};
    std::mt19937_64 rng(17);
    auto rows_of = [&](int n, bool keyed, int width) {
        std::vector<std::pair<int64_t, std::vector<Value>>> rows;
        for (int64_t i = 1; i <= n; ++i) {
            const Value k = !keyed || rng() % 8 == 0 ? Value::null() : Value::integer(pool[rng() % std::size(pool)]);
            rows.push_back({i, {Value::integer(i), k, Value::text(fmt::format("{}{}", i, std::string(width, 'x')))}});
        }
        return rows;
    };
    put_rows(db, "big", rows_of(700, true, 60));
    put_rows(db, "small", rows_of(25, true, 2));
    put_rows(db, "nulls", rows_of(40, false, 2));
    int joined = 0;
    for (const char* a : {"big", "small", "none", "nulls"})
        for (const char* b : {"big", "small", "none", "nulls"}) {
            if (std::string_view(a) == b) continue;
            for (const char* tail : {"", " LIMIT 3", " LIMIT 10 OFFSET 50", " LIMIT 100000 OFFSET 7", " LIMIT 0"}) {
                const std::string rest = fmt::format("FROM {0} JOIN {1} ON {0}.k = {1}.k{2}", a, b, tail);
                same_as_general_join(db, fmt::format("{0}.id, {1}.id, {1}.k", a, b), rest);
                same_as_general_join(db, fmt::format("{1}.x, {0}.x", a, b), rest);
            }
            auto n = db.query(fmt::format("SELECT {0}.id FROM {0} JOIN {1} ON {0}.k = {1}.k", a, b));
            ASSERT_TRUE(n);
            joined += static_cast<int>(n->size());
        }
    EXPECT_GT(joined, 2000);  // big and small meet, both ways round, about 1500 rows each
}

}  // namespace
}  // namespace pelmora::test
