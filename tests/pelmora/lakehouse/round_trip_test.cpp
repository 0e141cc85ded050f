// Every kind of value out through COPY TO and back in: a SQL dump reloads into a fresh
// database exactly; CSV, TSV and JSON lines, read back by COPY FROM into a new table, lose
// only what their formats cannot hold, listed here. Fields bound for TEXT columns keep their
// bytes, and number literals with exponents are read.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <limits>

#include <fmt/format.h>

#include "tests/pelmora/lakehouse/copy_test_support.h"

namespace pelmora::test {
namespace {

// The statements of a script, cut at each ';' outside quoted literals (where '' and a
// backslash escape stand for one character).
std::vector<std::string> script_statements(std::string_view sql) {
    std::vector<std::string> out;
    std::string current;
    char quote = 0;
    for (size_t i = 0; i < sql.size(); ++i) {
        const char c = sql[i];
        current += c;
        if (quote) {
            if (c == '\\' && i + 1 < sql.size()) current += sql[++i];
            else if (c == quote) quote = 0;
        } else if (c == '\'' || c == '"') {
            quote = c;
        } else if (c == ';') {
            out.push_back(std::move(current));
            current.clear();
        }
    }
    if (current.find_first_not_of(" \n") != std::string::npos) out.push_back(current);
    return out;
}

// One column per kind; x holds the reals no number literal writes.
constexpr const char* kKindsTable =
    "CREATE TABLE kinds (id INTEGER PRIMARY KEY, i INTEGER, r REAL, x REAL, t TEXT, b BLOB, v VECTOR(2))";

std::vector<std::vector<Value>> kind_rows() {
    const double inf = std::numeric_limits<double>::infinity();
    auto row = [](int64_t id, Value i, Value r, Value x, Value t, Value b, Value v) {
        return std::vector<Value>{Value::integer(id), std::move(i), std::move(r), std::move(x),
                                  std::move(t), std::move(b), std::move(v)};
    };
    return {
        row(1, Value::integer(INT64_MAX), Value::real(9223372036854775808.0), Value::real(std::nan("")),
            Value::text("it's \"quoted\", two\nlines"), Value::blob({0x00, 0xff, 0x0a}), Value::vector({0.5f, -1.5f})),
        row(2, Value::integer(INT64_MIN), Value::real(-0.0), Value::real(inf), Value::text("back\\slash \\n and\r\nCRLF"),
            Value::blob({}), Value::vector({1e-30f, 3.4e38f})),
        row(3, Value::integer(0), Value::real(1e21), Value::real(-inf), Value::text("007"), Value::blob({0x27}),
            Value::vector({0.1f, 16777217.0f})),
        row(4, Value::integer(-1), Value::real(1e-300), Value::null(), Value::text(""), Value::null(), Value::null()),
        row(5, Value::null(), Value::real(2.0), Value::null(), Value::null(), Value::null(), Value::null()),
        row(6, Value::integer(42), Value::real(4.9406564584124654e-324), Value::null(), Value::text("  padded  "),
            Value::blob({1}), Value::vector({0.0f, -0.0f})),
    };
}

void fill_kinds(Database& db) {
    ASSERT_TRUE(db.execute(kKindsTable));
    for (const auto& values : kind_rows())
        ASSERT_TRUE(db.execute_with_params("INSERT INTO kinds VALUES (?, ?, ?, ?, ?, ?, ?)", values));
}

std::string column_types(Database& db, const std::string& table) {
    std::string s;
    // The third field of each line, Text("TYPE").
    for (const auto& line : query_lines(db, "PRAGMA table_info(" + table + ")")) {
        const size_t a = line.find('|'), b = line.find('|', a + 1), c = line.find('|', b + 1);
        s += (s.empty() ? "" : " ") + line.substr(b + 7, c - b - 9);
    }
    return s;
}

// "id column: before -> after" for every value that came back different.
std::vector<std::string> differences(const std::vector<std::string>& before, const std::vector<std::string>& after) {
    static const char* kNames[] = {"id", "i", "r", "x", "t", "b", "v"};
    std::vector<std::string> out;
    if (before.size() != after.size()) return {fmt::format("{} rows came back, not {}", after.size(), before.size())};
    for (size_t r = 0; r < before.size(); ++r) {
        auto cells = [](const std::string& line) {
            std::vector<std::string> c;
            size_t start = 0;
            // Texts of these rows hold no '|'.
            for (size_t at; (at = line.find('|', start)) != std::string::npos; start = at + 1)
                c.push_back(line.substr(start, at - start));
            c.push_back(line.substr(start));
            return c;
        };
        const auto a = cells(before[r]), b = cells(after[r]);
        for (size_t c = 0; c < a.size() && c < b.size(); ++c)
            if (a[c] != b[c]) out.push_back(fmt::format("{} {}: {} -> {}", r + 1, kNames[c], a[c], b[c]));
    }
    return out;
}

TEST(RoundTrip, SqlDumpReloadsEveryValueAndKind) {
    TempDir d;
    Database db = open_db(d.file("src.pelmo"));
    fill_kinds(db);
    const auto want = query_lines(db, "SELECT * FROM kinds ORDER BY id");
    ASSERT_EQ(want.size(), 6u);
    EXPECT_EQ(error_of(db, fmt::format("COPY kinds TO '{}'", d.file("m.sql"))), "ok 6");
    EXPECT_EQ(error_of(db, fmt::format("COPY (SELECT * FROM kinds) TO '{}'", d.file("q.sql"))), "ok 6");
    for (const char* dump : {"m.sql", "q.sql"}) {
        SCOPED_TRACE(dump);
        Database fresh = open_db(d.file(fmt::format("{}.pelmo", dump)));
        for (const auto& statement : script_statements(read_file(d.file(dump))))
            ASSERT_EQ(error_of(fresh, statement).substr(0, 2), "ok") << statement << "\n" << error_of(fresh, statement);
        const std::string table = std::string_view(dump) == "m.sql" ? "kinds" : "query_export";
        EXPECT_EQ(column_types(fresh, table), "INTEGER INTEGER REAL REAL TEXT BLOB VECTOR(2)");
        EXPECT_EQ(query_lines(fresh, "SELECT * FROM " + table + " ORDER BY id"), want);
    }
    // The literals as written: shortest exact reals with a point or an exponent.
    const std::string text = read_file(d.file("m.sql"));
    EXPECT_NE(text.find("CREATE TABLE IF NOT EXISTS kinds (id INTEGER, i INTEGER, r REAL, x REAL, t TEXT, b BLOB, "
                        "v VECTOR(2));\nINSERT INTO kinds (id, i, r, x, t, b, v) VALUES (1, 9223372036854775807, "
                        "9223372036854775808.0, 'NaN', 'it''s \"quoted\", two\nlines', X'00FF0A', '[0.5,-1.5]'), "
                        "(2, -9223372036854775808, -0.0, 'inf', 'back\\slash \\\\n and\\r\nCRLF', X'', "),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("(3, 0, 1e+21, '-inf', '007', X'27', "), std::string::npos) << text;

    // The short reproduction: a large real and a quote in a text.
    ASSERT_TRUE(db.execute("CREATE TABLE t (r REAL, s TEXT)"));
    ASSERT_TRUE(db.execute("INSERT INTO t VALUES (1000000000000000000000.0, 'it''s')"));
    ASSERT_TRUE(db.execute(fmt::format("COPY t TO '{}'", d.file("t.sql"))));
    Database again = open_db(d.file("again.pelmo"));
    for (const auto& statement : script_statements(read_file(d.file("t.sql"))))
        ASSERT_EQ(error_of(again, statement).substr(0, 2), "ok") << statement;
    EXPECT_EQ(query_lines(again, "SELECT * FROM t"), std::vector<std::string>{"Real(1e21)|Text(\"it's\")"});

    // A name that cannot be written as an identifier is refused, and nothing is written.
    EXPECT_EQ(error_of(db, fmt::format("COPY (SELECT count(*) FROM kinds) TO '{}'", d.file("c.sql"))),
              "SQL syntax error: A SQL dump cannot name the column 'COUNT(*)': it does not read back as an identifier; "
              "rename it with AS");
    EXPECT_FALSE(std::filesystem::exists(d.file("c.sql")));
    EXPECT_EQ(error_of(db, fmt::format("COPY (SELECT count(*) AS n, 1 AS key FROM kinds) TO '{}'", d.file("c.sql"))),
              "ok 1");
    EXPECT_NE(read_file(d.file("c.sql")).find("INSERT INTO query_export (n, key) VALUES (6, 1);"), std::string::npos);
}

TEST(RoundTrip, DelimitedAndJsonLinesLoseOnlyWhatTheirFormatsCannotHold) {
    TempDir d;
    Database db = open_db(d.file("src.pelmo"));
    fill_kinds(db);
    const auto want = query_lines(db, "SELECT * FROM kinds ORDER BY id");
    struct Case {
        const char* file;
        const char* types;  // of the table COPY FROM makes
        std::vector<std::string> lost;
    };
    // CSV and TSV have no kinds: into a new table, blobs and vectors come back as their
    // texts and the reals no number stands for as words. JSON lines has no bytes and no NaN
    // or infinity.
    const std::vector<std::string> delimited_loses = {
        "1 x: Real(NaN) -> Text(\"NaN\")",
        "1 b: Blob([0, 255, 10]) -> Text(\"0x00ff0a\")",
        "1 v: Vector([0.5, -1.5]) -> Text(\"[0.5,-1.5]\")",
        "2 x: Real(inf) -> Text(\"inf\")",
        "2 b: Blob([]) -> Text(\"0x\")",
        "2 v: Vector([1e-30, 3.4e38]) -> Text(\"[0.000000000000000000000000000001,339999995214436424907732413799364296704]\")",
        "3 x: Real(-inf) -> Text(\"-inf\")",
        "3 b: Blob([39]) -> Text(\"0x27\")",
        "3 v: Vector([0.1, 16777216.0]) -> Text(\"[0.1,16777216]\")",
        "6 b: Blob([1]) -> Text(\"0x01\")",
        "6 v: Vector([0.0, -0.0]) -> Text(\"[0,-0]\")",
    };
    const Case cases[] = {
        {"out.csv", "INTEGER INTEGER REAL TEXT TEXT TEXT TEXT", delimited_loses},
        {"out.tsv", "INTEGER INTEGER REAL TEXT TEXT TEXT TEXT", delimited_loses},
        {"out.jsonl", "TEXT INTEGER INTEGER REAL TEXT VECTOR(2) TEXT",
         {"1 x: Real(NaN) -> Null", "1 b: Blob([0, 255, 10]) -> Text(\"0x00ff0a\")", "2 x: Real(inf) -> Null",
          "2 b: Blob([]) -> Text(\"0x\")", "3 x: Real(-inf) -> Null", "3 b: Blob([39]) -> Text(\"0x27\")",
          "6 b: Blob([1]) -> Text(\"0x01\")"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        ASSERT_EQ(error_of(db, fmt::format("COPY kinds TO '{}'", d.file(c.file))), "ok 6");
        Database fresh = open_db(d.file(fmt::format("{}.pelmo", c.file)));
        ASSERT_EQ(error_of(fresh, fmt::format("COPY back FROM '{}'", d.file(c.file))), "ok 6");
        EXPECT_EQ(column_types(fresh, "back"), c.types);
        EXPECT_EQ(differences(want, query_lines(fresh, "SELECT id, i, r, x, t, b, v FROM back ORDER BY id")), c.lost);
    }
}

// Into the table they came from, each format brings back every value and kind its own
// form holds: a BLOB column reads the exporters' 0x form, a quoted "" or "NULL" is a text
// and the empty field NULL, a REAL column reads NaN and the infinities by name. What is
// still lost is listed: JSON lines has no NaN or infinity.
TEST(RoundTrip, EachFormatReloadsIntoTheSameTable) {
    TempDir d;
    Database db = open_db(d.file("src.pelmo"));
    fill_kinds(db);
    ASSERT_TRUE(db.execute("INSERT INTO kinds (id, t) VALUES (7, 'NULL'), (8, '   '), (9, '\\N'), (10, 'null')"));
    ASSERT_TRUE(db.execute("INSERT INTO kinds (id, t, b) VALUES (11, '0x41', X'4142')"));
    const auto want = query_lines(db, "SELECT * FROM kinds ORDER BY id");
    ASSERT_EQ(want.size(), 11u);
    struct Case {
        const char* file;
        std::vector<std::string> lost;
    };
    const Case cases[] = {
        {"same.csv", {}},
        {"same.tsv", {}},
        {"same.jsonl", {"1 x: Real(NaN) -> Null", "2 x: Real(inf) -> Null", "3 x: Real(-inf) -> Null"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        ASSERT_EQ(error_of(db, fmt::format("COPY kinds TO '{}'", d.file(c.file))), "ok 11");
        ASSERT_EQ(error_of(db, "DELETE FROM kinds"), "ok 11");
        ASSERT_EQ(error_of(db, fmt::format("COPY kinds FROM '{}'", d.file(c.file))), "ok 11");
        const auto got = query_lines(db, "SELECT * FROM kinds ORDER BY id");
        EXPECT_EQ(differences(want, got), c.lost);
        // Back to the rows the next format starts from.
        ASSERT_EQ(error_of(db, "DELETE FROM kinds"), "ok 11");
        ASSERT_EQ(error_of(db, fmt::format("COPY kinds FROM '{}'", d.file("same.csv"))), "ok 11");
    }
    // The short reproductions: a BLOB column from its CSV form, and the texts that read as
    // NULL unquoted.
    ASSERT_TRUE(db.execute("CREATE TABLE bt (b BLOB, s TEXT)"));
    ASSERT_TRUE(db.execute("INSERT INTO bt VALUES (X'0AFF', ''), (NULL, '   '), (X'', 'NULL'), (NULL, NULL)"));
    ASSERT_TRUE(db.execute(fmt::format("COPY bt TO '{}'", d.file("bt.csv"))));
    EXPECT_EQ(read_file(d.file("bt.csv")), "b,s\n0x0aff,\"\"\n,\"   \"\n0x,\"NULL\"\n,\n");
    ASSERT_EQ(error_of(db, "DELETE FROM bt"), "ok 4");
    ASSERT_EQ(error_of(db, fmt::format("COPY bt FROM '{}'", d.file("bt.csv"))), "ok 4");
    EXPECT_EQ(query_lines(db, "SELECT b, s FROM bt"),
              (std::vector<std::string>{"Blob([10, 255])|Text(\"\")", "Null|Text(\"   \")", "Blob([])|Text(\"NULL\")",
                                        "Null|Null"}));
}

// As PostgreSQL's CSV reads it: into a TEXT column a quoted field is its text, "" the empty
// one; unquoted, the empty field, blanks, NULL and \N are NULL. Other columns type their
// fields as before, quoted or not.
TEST(RoundTrip, QuotedFieldsForTextColumnsAreTexts) {
    TempDir d;
    Database db = open_db(d.file("db.pelmo"));
    write_file(d.file("q.csv"),
               "t,n\n\"\",\"\"\n,\n\"NULL\",\"NULL\"\nNULL,NULL\n\"  \",\" 7 \"\n  ,\"\\N\"\n\"\\N\",\\N\n\"a\nb\",\"\"\n");
    ASSERT_TRUE(db.execute("CREATE TABLE q (t TEXT, n INTEGER)"));
    EXPECT_EQ(error_of(db, fmt::format("COPY q FROM '{}'", d.file("q.csv"))), "ok 8");
    EXPECT_EQ(query_lines(db, "SELECT t, n FROM q"),
              (std::vector<std::string>{"Text(\"\")|Null", "Null|Null", "Text(\"NULL\")|Null", "Null|Null",
                                        "Text(\"  \")|Integer(7)", "Null|Null", "Text(\"\\\\N\")|Null",
                                        "Text(\"a\\nb\")|Null"}));
}

// A field bound for a TEXT column is its bytes as written: never a number first.
TEST(RoundTrip, FieldsForTextColumnsKeepTheirBytes) {
    TempDir d;
    Database db = open_db(d.file("db.pelmo"));
    write_file(d.file("v.csv"), "t,n\n99999999999999999999,007\n007, 42 \n 1e3 ,-0\n,\\N\n");
    ASSERT_TRUE(db.execute("CREATE TABLE v (t TEXT, n INTEGER)"));
    EXPECT_EQ(error_of(db, fmt::format("COPY v FROM '{}'", d.file("v.csv"))), "ok 4");
    EXPECT_EQ(query_lines(db, "SELECT t, n FROM v"),
              (std::vector<std::string>{"Text(\"99999999999999999999\")|Integer(7)", "Text(\"007\")|Integer(42)",
                                        "Text(\" 1e3 \")|Integer(0)", "Null|Null"}));
    // A table COPY makes: a column with text among its first rows is TEXT, and its numbers
    // keep their bytes too; partition values likewise.
    std::filesystem::create_directories(d.file("lake/month=01"));
    write_file(d.file("lake/month=01/a.tsv"), "code\tqty\n007\t1\nA1\t2.50\n");
    EXPECT_EQ(error_of(db, fmt::format("COPY made FROM '{}'", d.file("lake/**/*.tsv"))), "ok 2");
    EXPECT_EQ(column_types(db, "made"), "TEXT REAL INTEGER");
    EXPECT_EQ(query_lines(db, "SELECT * FROM made"),
              (std::vector<std::string>{"Text(\"007\")|Real(1.0)|Integer(1)", "Text(\"A1\")|Real(2.5)|Integer(1)"}));
    ASSERT_TRUE(db.execute("CREATE TABLE parted (code TEXT, qty REAL, month TEXT)"));
    EXPECT_EQ(error_of(db, fmt::format("COPY parted FROM '{}'", d.file("lake/**/*.tsv"))), "ok 2");
    EXPECT_EQ(query_lines(db, "SELECT month, code FROM parted"),
              (std::vector<std::string>{"Text(\"01\")|Text(\"007\")", "Text(\"01\")|Text(\"A1\")"}));
}

TEST(RoundTrip, NumberLiteralsWithAnExponent) {
    TempDir d;
    Database db = open_db(d.file("db.pelmo"));
    EXPECT_EQ(query_lines(db, "SELECT 1e3, 2.5E-7, -1.5e+2, 1e-400"),
              std::vector<std::string>{"Real(1000.0)|Real(2.5e-7)|Real(-150.0)|Real(0.0)"});
    ASSERT_TRUE(db.execute("CREATE TABLE r (x REAL)"));
    EXPECT_EQ(error_of(db, "INSERT INTO r VALUES (2.5E-7)"), "ok 1");
    EXPECT_EQ(error_of(db, "INSERT INTO r VALUES (1e400)"), "SQL syntax error: Float literal out of range: 1e400");
    EXPECT_EQ(query_lines(db, "SELECT x FROM r"), std::vector<std::string>{"Real(2.5e-7)"});
}

}  // namespace
}  // namespace pelmora::test
