// The SQLite file reader against the sqlite3 tool: files made by sqlite3 in several page
// sizes, encodings and shapes read the same rows as `sqlite3 -json 'SELECT rowid, *'`;
// damaged files fail cleanly; a write-ahead log that is not checkpointed is refused.
#include "pelmora/lakehouse/sqlite_reader.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <random>

#include <fmt/format.h>

#include "tests/pelmora/lakehouse/lake_test_support.h"

namespace pelmora::test {
namespace {

// Puts double quotes around a name and doubles each one inside it, so that names with spaces or
// quotes can stand in a FROM clause: a"b becomes "a""b".
std::string sql_name(std::string_view name) {
    std::string s = "\"";
    for (char c : name) s += c == '"' ? std::string("\"\"") : std::string(1, c);
    return s + "\"";
}

// Without syncs: the fixtures are rebuilt by every run.
void make_db(const std::string& path, const std::vector<std::string>& commands) {
    // Each element of commands reaches sqlite3 as its own argument, which is why a dot-command
    // must be an element apart from the SQL. With -bail the tool stops at the first error instead
    // of leaving a half-built fixture behind.
    std::vector<std::string> argv{"sqlite3", "-bail", "-cmd", "PRAGMA synchronous = OFF", path};
    argv.insert(argv.end(), commands.begin(), commands.end());
    run_tool(argv);
}

// A macro, because ASSERT_FALSE returns from the function it is expanded in: here that has to be
// the test body, or the test would go on with a broken fixture. HasFailure also sees failures
// recorded earlier in the same test. The variadic parameter lets a braced list with commas
// through.
#define MAKE_DB(path, ...)                \
    do {                                  \
        make_db(path, __VA_ARGS__);       \
        ASSERT_FALSE(HasFailure()) << path; \
    } while (0)

// Compares one value with sqlite3's JSON rendering of it.
void expect_same(const Value& ours, const json::JsonNode& theirs, const std::string& where) {
    // The variant index tells the JSON type: 0 is null, and the std::get calls show 2 as int64_t,
    // 4 as double and 5 as string. The kind is asserted before the value is read, so a mismatch
    // returns from this helper before an accessor of the wrong kind is called.
    switch (theirs.v.index()) {
        case 0: EXPECT_TRUE(ours.is_null()) << where << ": " << value_debug(ours); break;
        case 2:
            ASSERT_EQ(ours.kind(), Value::Kind::Integer) << where << ": " << value_debug(ours);
            EXPECT_EQ(ours.as_integer(), std::get<int64_t>(theirs.v)) << where;
            break;
        case 4:
            ASSERT_EQ(ours.kind(), Value::Kind::Real) << where << ": " << value_debug(ours);
            // Compared exactly, with no tolerance, so a REAL must keep all its bits on the way
            // through both readers. Since == is used, -0.0 and 0.0 count as equal.
            EXPECT_EQ(ours.as_real(), std::get<double>(theirs.v)) << where;
            break;
        case 5:
            ASSERT_EQ(ours.kind(), Value::Kind::Text) << where << ": " << value_debug(ours);
            // The comparison sits inside EXPECT_TRUE so that a failure prints the length and not
            // the text itself, which can be 2 MB.
            EXPECT_TRUE(ours.as_text() == std::get<std::string>(theirs.v)) << where << " (" << ours.as_text().size() << " bytes)";
            break;
        default: ADD_FAILURE() << where << ": unexpected JSON from sqlite3";
    }
}

void expect_table_matches(const std::string& path, const SqliteFile& file, const SqliteTable& t, const LakeTable& rows) {
    // The tree is read a second time for the rowids, which are compared with sqlite3's below.
    // Records, rows and the query result are matched by position, hence the ORDER BY rowid in the
    // query.
    auto records = sqlite_collect_table(file, t.root_page, t.rowid_alias);
    ASSERT_TRUE(records);
    // The rowid gets a name of its own because sqlite3 can label it with the INTEGER PRIMARY KEY
    // column's name, and two equal keys would then clash in one JSON object.
    const std::string out =
        run_tool({"sqlite3", "-json", path, "SELECT rowid AS \"__rowid\", * FROM " + sql_name(t.name) + " ORDER BY rowid"});
    // For a result without rows sqlite3 -json prints nothing at all, which is not valid JSON, so
    // empty output is read as an empty array.
    const auto doc = parse_json_or_fail(out.empty() ? "[]" : out);
    const auto& theirs = *doc.array();
    ASSERT_EQ(rows.rows.size(), theirs.size());
    if (!theirs.empty()) {
        // One less, because each JSON object also carries __rowid.
        EXPECT_EQ(rows.columns->size(), theirs[0].object()->size() - 1);
    }
    for (size_t r = 0; r < theirs.size(); ++r) {
        const auto& obj = *theirs[r].object();
        EXPECT_EQ((*records)[r].rowid, std::get<int64_t>(obj.at("__rowid").v));
        for (size_t c = 0; c < rows.columns->size(); ++c) {
            const std::string& name = (*rows.columns)[c];
            auto it = obj.find(name);
            ASSERT_NE(it, obj.end()) << "sqlite3 has no column " << name;
            expect_same(rows.rows[r][c], it->second, fmt::format("row {} column {}", r, name));
        }
    }
}

// Every rowid table of the file, read by us and by sqlite3, row for row; the count compared.
size_t expect_file_matches_sqlite(const std::string& path) {
    auto file = sqlite_open(path);
    EXPECT_TRUE(file) << file.error().message();
    // ASSERT macros need a void function, so failures here are recorded with EXPECT and followed
    // by a return. The 0 also fails the callers' checks, which expect at least one table.
    if (!file) return 0;
    auto tables = sqlite_read_schema(*file);
    EXPECT_TRUE(tables) << tables.error().message();
    if (!tables) return 0;
    size_t checked = 0;
    for (const auto& t : *tables) {
        SCOPED_TRACE(path + " table " + t.name);
        auto rows = sqlite_read_table_rows(*file, t);
        if (!rows) {
            // "Database corrupted: " is 20 characters long, so the page type message has to start
            // right after it. Another error fails the test, and the skipped table is left out of
            // the count that callers check.
            EXPECT_EQ(rows.error().message().find("Unexpected SQLite B-Tree page type"), 20u) << rows.error().message();
            continue;  // WITHOUT ROWID
        }
        expect_table_matches(path, *file, t, *rows);
        ++checked;
    }
    return checked;
}

// Tables of many shapes: kinds of values, the rowid alias spellings and their look-alikes,
// names that need quotes, an index, a view, AUTOINCREMENT, added columns, WITHOUT ROWID and
// rows from 10 KB to 2 MB.
std::vector<std::string> shapes_script(int rows) {
    // The single {} takes the row count; a literal brace added to this script would have to be
    // doubled for fmt. For x = 5, i is 39595 - 50000 = -10405 and n is NULL. Four more rows hold
    // the int64 limits, extreme reals, an empty text and a line break, so kinds has rows + 4 rows.
    // The first two rows of added are written before the ALTERs, so their records hold two values
    // and the rest must come from the defaults, converted to the column's type: '5' reads as
    // integer 5, 7 as text.
    std::string s = fmt::format(R"(BEGIN;
CREATE TABLE kinds(id INTEGER PRIMARY KEY, i INT, r REAL, t TEXT, n, "first name" TEXT, [odd name] TEXT,
  `back``tick` TEXT, "with ""quote""" TEXT, unique_code TEXT, checked INT, constraint_x TEXT /* a comment, (x */,
  UNIQUE(t), CHECK (length(t) >= 0));
WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < {})
INSERT INTO kinds(i, r, t, n, "first name", [odd name], `back``tick`, "with ""quote""", unique_code, checked, constraint_x)
SELECT x * 7919 % 100003 - 50000, x / 3.0, 'text ' || x || ' é😀', CASE WHEN x % 5 = 0 THEN NULL ELSE x * 1.5 END,
  'f' || x, 'o', 'b', 'q', 'u' || x, x % 2, 'c' FROM c;
INSERT INTO kinds(i, r, t) VALUES (9223372036854775807, 1e300, 'max'), (-9223372036854775808, -2.5e-300, 'min'),
  (0, -0.0, ''), (16777217, 0.1, 'line
break');
CREATE INDEX kinds_i ON kinds(i);
CREATE VIEW kinds_view AS SELECT * FROM kinds;
CREATE TABLE alias2(id INTEGER NOT NULL PRIMARY KEY, v TEXT);
CREATE TABLE alias3(id integer, v TEXT, PRIMARY KEY(id));
CREATE TABLE not_alias(id INT PRIMARY KEY, v TEXT);
CREATE TABLE desc_key(id INTEGER PRIMARY KEY DESC, v TEXT);
CREATE TABLE sized_key(id INTEGER(8) PRIMARY KEY, v TEXT);
CREATE TABLE auto_id(id INTEGER PRIMARY KEY AUTOINCREMENT, v TEXT);
INSERT INTO alias2(v) VALUES ('a'), ('b'); INSERT INTO alias2 VALUES (100, 'c');
INSERT INTO alias3(v) VALUES ('a'); INSERT INTO alias3 VALUES (-7, 'neg');
INSERT INTO not_alias VALUES (NULL, 'null key'), (42, 'x');
INSERT INTO desc_key VALUES (NULL, 'null key'), (5, 'y');
INSERT INTO sized_key VALUES (NULL, 'null key'), (9, 'z');
INSERT INTO auto_id(v) VALUES ('a'), ('b');
CREATE TABLE added(a INTEGER, b TEXT);
INSERT INTO added VALUES (1, 'old'), (2, NULL);
ALTER TABLE added ADD COLUMN c INTEGER DEFAULT '5';
ALTER TABLE added ADD COLUMN d TEXT DEFAULT 7;
ALTER TABLE added ADD COLUMN e REAL DEFAULT -2;
ALTER TABLE added ADD COLUMN f DEFAULT 'dflt';
ALTER TABLE added ADD COLUMN g;
INSERT INTO added VALUES (3, 'new', 30, 'd', 1.5, 'f', 'g');
CREATE TABLE "my table"("x y" TEXT, z);
INSERT INTO "my table" VALUES ('a b', 1);
CREATE TABLE no_rowid(k TEXT PRIMARY KEY, v) WITHOUT ROWID;
INSERT INTO no_rowid VALUES ('k', 1);
CREATE TABLE big(id INTEGER PRIMARY KEY, payload TEXT);
INSERT INTO big(payload) VALUES (hex(randomblob(5000))), (hex(randomblob(50000))), (hex(randomblob(250000))),
  (hex(randomblob(1000000)));
COMMIT;
)",
                                rows);
    return {s};
}

TEST(SqliteReader, MatchesSqliteAcrossPageSizesAndEncodings) {
    LAKE_REQUIRE_ORACLE("sqlite3");
    TempDir d;
    struct Case {
        int page_size;
        const char* encoding;
        int rows;
    };
    // The row counts are large enough for the root of kinds to be an interior page in each case,
    // which is checked below.
    for (const Case c : {Case{512, "UTF-8", 3000}, Case{4096, "UTF-16le", 3000}, Case{65536, "UTF-16be", 20000}}) {
        const std::string path = d.file(fmt::format("p{}.db", c.page_size));
        auto script = shapes_script(c.rows);
        // Goes first because page size and encoding can be chosen freely only while the database
        // is still empty.
        script.insert(script.begin(), fmt::format("PRAGMA page_size = {}; PRAGMA encoding = '{}';", c.page_size, c.encoding));
        MAKE_DB(path, script);
        // The script creates eleven tables; no_rowid is the one that cannot be read.
        EXPECT_EQ(expect_file_matches_sqlite(path), 10u);

        auto f = sqlite_open(path);
        ASSERT_TRUE(f);
        // 65536 does not fit the header's two-byte field and is stored there as 1, so this also
        // covers the translation back.
        EXPECT_EQ(f->page_size, static_cast<uint32_t>(c.page_size));
        auto tables = sqlite_read_schema(*f);
        ASSERT_TRUE(tables);
        std::string names, aliases;
        for (const auto& t : *tables) {
            names += t.name + ";";
            aliases += t.rowid_alias ? t.name + "=" + std::to_string(*t.rowid_alias) + ";" : "";
        }
        // Tables come in the order of their creation. The index, the view and the sqlite_sequence
        // table that AUTOINCREMENT brings must not appear.
        EXPECT_EQ(names, "kinds;alias2;alias3;not_alias;desc_key;sized_key;auto_id;added;my table;no_rowid;big;");
        // The number is the index of the column that stands for the rowid. INT, INTEGER(8) and
        // INTEGER PRIMARY KEY DESC look alike but make ordinary columns, where a NULL key stays
        // NULL.
        EXPECT_EQ(aliases, "kinds=0;alias2=0;alias3=0;auto_id=0;big=0;");
        const auto& kinds = (*tables)[0];
        std::string cols;
        for (size_t i = 0; i < kinds.columns.size(); ++i) cols += kinds.columns[i] + ":" + kinds.declared_types[i] + ";";
        // Column n is declared without a type and is reported as TEXT. The names unique_code,
        // checked and constraint_x begin like table constraints but are columns, while UNIQUE(t)
        // and CHECK (...) add none.
        EXPECT_EQ(cols, "id:INTEGER;i:INT;r:REAL;t:TEXT;n:TEXT;first name:TEXT;odd name:TEXT;back`tick:TEXT;"
                        "with \"quote\":TEXT;unique_code:TEXT;checked:INT;constraint_x:TEXT;");
        // The table tree has interior pages below its root at the smallest page size.
        auto root = sqlite_page(*f, kinds.root_page);
        ASSERT_TRUE(root);
        // The first byte of a b-tree page is its type; 5 is an interior page of a table tree.
        EXPECT_EQ((*root)[0], 5);
        if (c.page_size == 512) {
            // An interior page header takes 12 bytes, so the big-endian offset of the first cell
            // is at 12 and 13: bytes 0x01 0xF4 give 500. That cell begins with the four-byte
            // number of its left child page.
            const size_t cell = size_t((*root)[12]) << 8 | (*root)[13];
            auto child = sqlite_page(*f, uint32_t((*root)[cell]) << 24 | uint32_t((*root)[cell + 1]) << 16 |
                                             uint32_t((*root)[cell + 2]) << 8 | (*root)[cell + 3]);
            ASSERT_TRUE(child);
            // An interior page below an interior root means a tree of at least three levels.
            EXPECT_EQ((*child)[0], 5);
        }
    }
}

TEST(SqliteReader, ScanFindsTablesIgnoringCaseButNeverViewsOrInternalTables) {
    LAKE_REQUIRE_ORACLE("sqlite3");
    TempDir d;
    const std::string path = d.file("s.db");
    MAKE_DB(path, {"CREATE TABLE Items(id INTEGER PRIMARY KEY, v); INSERT INTO Items(v) VALUES (1), (2), (3);"
                   "CREATE VIEW items_view AS SELECT * FROM Items; CREATE TABLE seq(id INTEGER PRIMARY KEY AUTOINCREMENT);"
                   "INSERT INTO seq DEFAULT VALUES;"});
    // The third argument limits the rows: 2 cuts the three rows short, 0 gives none and does not
    // mean unlimited, 10 is more than there are, and {} sets no limit.
    auto limited = sqlite_scan(path, "ITEMS", 2);
    ASSERT_TRUE(limited) << limited.error().message();
    EXPECT_EQ(limited->rows.size(), 2u);
    EXPECT_EQ(sqlite_scan(path, "items", 0)->rows.size(), 0u);
    EXPECT_EQ(sqlite_scan(path, "items", 10)->rows.size(), 3u);
    // sqlite_sequence really exists in this file, because seq uses AUTOINCREMENT, so the error
    // shows that it is hidden and not merely absent.
    for (const char* missing : {"items_view", "sqlite_sequence", "sqlite_master", "nope"})
        EXPECT_EQ(sqlite_scan(path, missing, {}).error().message(), fmt::format("Table '{}' does not exist", missing));
    auto wr = sqlite_scan(path, "seq", {});
    ASSERT_TRUE(wr);
    MAKE_DB(path, {"CREATE TABLE wr(k PRIMARY KEY) WITHOUT ROWID;"});
    // A WITHOUT ROWID table is stored as an index tree, whose leaf pages have type 0x0A. The name
    // is found, and it is reading the rows that fails. The page number is left open.
    EXPECT_TRUE(sqlite_scan(path, "wr", {}).error().message().starts_with(
        "Database corrupted: Unexpected SQLite B-Tree page type 0x0A on page "));
}

TEST(SqliteReader, MoreThanThreeHundredTablesAndReservedBytes) {
    LAKE_REQUIRE_ORACLE("sqlite3");
    TempDir d;
    std::string script = "PRAGMA page_size = 1024; BEGIN;";
    std::string union_query;
    for (int i = 0; i < 310; ++i) {
        // Each table gets rowids 1 and 2, the second with a NULL, and names that carry the table's
        // number, so rows taken from the wrong table would show.
        script += fmt::format("CREATE TABLE t{0}(id INTEGER PRIMARY KEY, name TEXT, k INT); "
                              "INSERT INTO t{0}(name, k) VALUES ('n{0}', {0}), ('m{0}', NULL);",
                              i);
        // One compound query covers all the tables and saves 310 runs of the tool. SQLite's
        // default limit is 500 terms.
        union_query += fmt::format("{}SELECT 't{}' AS tab, rowid AS r, * FROM t{}", i ? " UNION ALL " : "", i, i);
    }
    script += "COMMIT;";
    const std::string path = d.file("many.db");
    MAKE_DB(path, {".filectrl reserve_bytes 40", script});
    auto f = sqlite_open(path);
    ASSERT_TRUE(f);
    // Reserved bytes lie at the end of each page and hold no cells. A reader that used the full
    // 1024 would place cell limits and overflow splits wrongly.
    EXPECT_EQ(f->usable_size, 1024u - 40u);
    auto schema_root = sqlite_page(*f, 1);
    // Page 1 starts with the 100-byte file header, so its b-tree header, and with it the page
    // type, begins at offset 100.
    EXPECT_EQ((*schema_root)[100], 5);  // the schema itself spans pages
    auto doc = parse_json_or_fail(run_tool({"sqlite3", "-json", path, union_query}));
    auto tables = sqlite_read_schema(*f);
    ASSERT_TRUE(tables);
    ASSERT_EQ(tables->size(), 310u);
    std::map<std::string, LakeTable> ours;
    for (const auto& t : *tables) {
        auto rows = sqlite_read_table_rows(*f, t);
        ASSERT_TRUE(rows) << rows.error().message();
        ours.emplace(t.name, std::move(*rows));
    }
    size_t compared = 0;
    for (const auto& row : *doc.array()) {
        const auto& obj = *row.object();
        const auto* t = &ours.at(std::get<std::string>(obj.at("tab").v));
        // Rowids 1 and 2 become indexes 0 and 1. A rowid of 0 would wrap round to a huge value and
        // be caught by the bounds check that follows.
        const auto r = static_cast<size_t>(std::get<int64_t>(obj.at("r").v)) - 1;
        ASSERT_LT(r, t->rows.size());
        for (size_t c = 0; c < t->columns->size(); ++c)
            expect_same(t->rows[r][c], obj.at((*t->columns)[c]), std::get<std::string>(obj.at("tab").v));
        ++compared;
    }
    // 310 tables with two rows each.
    EXPECT_EQ(compared, 620u);
}

TEST(SqliteReader, WriteAheadLogNotCheckpointedIsRefused) {
    LAKE_REQUIRE_ORACLE("sqlite3");
    TempDir d;
    const std::string path = d.file("w.db");
    // By default the last connection to close checkpoints the log and deletes it. The dbconfig
    // switch keeps it, so the rows stay in the -wal file. WAL mode is recorded in the database, so
    // later runs of the tool use it too.
    MAKE_DB(path, {"PRAGMA journal_mode = WAL;", ".dbconfig no_ckpt_on_close on",
                   "CREATE TABLE t(id INTEGER PRIMARY KEY, v); INSERT INTO t(v) VALUES (1), (2);"});
    ASSERT_TRUE(std::filesystem::exists(path + "-wal"));
    auto refused = sqlite_scan(path, "t", {});
    ASSERT_FALSE(refused);
    const std::string message = refused.error().message();
    // Start and end are checked apart because the number of frames between them is not fixed here.
    EXPECT_TRUE(message.starts_with(fmt::format("Database busy: SQLite database '{}' has ", path))) << message;
    EXPECT_TRUE(message.ends_with(fmt::format(" committed write-ahead log frames in '{}-wal' that are not checkpointed "
                                              "into it; checkpoint or close the database first",
                                              path)))
        << message;
    // Checkpointed while the log stays: the index says every frame is back in the file.
    MAKE_DB(path, {".dbconfig no_ckpt_on_close on", "INSERT INTO t(v) VALUES (3); PRAGMA wal_checkpoint;"});
    // The log's own header is 32 bytes, so a larger file still holds frames. The read below must
    // therefore accept the database although its log is not empty.
    ASSERT_GT(std::filesystem::file_size(path + "-wal"), 32u);
    EXPECT_EQ(expect_file_matches_sqlite(path), 1u);
    // Closed normally, the database takes its log back.
    MAKE_DB(path, {"PRAGMA wal_checkpoint(TRUNCATE);"});
    EXPECT_EQ(expect_file_matches_sqlite(path), 1u);
    auto rows = sqlite_scan(path, "t", {});
    ASSERT_TRUE(rows);
    // Two rows from the first run and the one inserted before the checkpoint.
    EXPECT_EQ(rows->rows.size(), 3u);
}

// Hand-made damage: each fails with its own message, never with rows.
TEST(SqliteReader, DamagedHeadersPagesAndPointers) {
    LAKE_REQUIRE_ORACLE("sqlite3");
    TempDir d;
    const std::string path = d.file("h.db");
    MAKE_DB(path, {"PRAGMA page_size = 512; CREATE TABLE t(id INTEGER PRIMARY KEY, v TEXT);"
                   "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < 200) "
                   "INSERT INTO t(v) SELECT printf('%030d', x) FROM c;"});
    // Each damaged file starts again from these bytes, so no damage carries over to the next
    // check.
    const std::string good = read_file(path);
    // Turns both results into text, so that damage which goes unnoticed shows up as a row count
    // where a message was expected.
    auto outcome = [&](std::string bytes) {
        write_file(d.file("x.db"), bytes);
        auto r = sqlite_scan(d.file("x.db"), "t", {});
        return r ? fmt::format("{} rows", r->rows.size()) : r.error().message();
    };
    // The undamaged copy must read in full, or the errors below would prove nothing about the
    // damage.
    EXPECT_EQ(outcome(good), "200 rows");
    // The file header is 100 bytes, so 99 is the longest input that is still too short.
    EXPECT_EQ(outcome(good.substr(0, 99)), "Database corrupted: File '" + d.file("x.db") + "' is too small to be a SQLite database");
    // Overwrites in place and keeps the length, so the page count in the messages below stays that
    // of the good file.
    auto with = [&](size_t at, std::string_view bytes) {
        std::string s = good;
        s.replace(at, bytes.size(), bytes);
        return s;
    };
    EXPECT_EQ(outcome(with(0, "SQLite format 4")), "Database corrupted: Invalid SQLite database header (expected 'SQLite format 3')");
    // The page size is big-endian at offset 16: 0x03E8 is 1000, not a power of two. In the next
    // check 0x0100 is 256, a power of two but below the minimum of 512. The explicit lengths keep
    // zero bytes that would otherwise end the literal.
    EXPECT_EQ(outcome(with(16, std::string("\x03\xE8", 2))), "Database corrupted: Invalid SQLite page size: 1000");
    EXPECT_EQ(outcome(with(16, std::string("\x01\x00", 2))), "Database corrupted: Invalid SQLite page size: 256");
    // 1 stands for 65536: this small file then has no whole first page.
    EXPECT_EQ(outcome(with(16, std::string("\x00\x01", 2))),
              fmt::format("Database corrupted: SQLite page 1 out of bounds (file len {})", good.size()));

    auto f = sqlite_open(path);
    ASSERT_TRUE(f);
    auto tables = sqlite_read_schema(*f);
    ASSERT_TRUE(tables);
    const size_t root = (*tables)[0].root_page;
    // Pages are numbered from 1, so page 2 starts at byte 512. The table's root is not page 1, so
    // its b-tree header is at the very start of the page.
    const size_t root_at = (root - 1) * 512;
    ASSERT_EQ(static_cast<uint8_t>(good[root_at]), 5);
    const size_t pages = good.size() / 512;
    // The right-most child pointer, then the first cell's child pointer, past the file.
    EXPECT_EQ(outcome(with(root_at + 8, std::string("\x00\x00\x10\x00", 4))),
              fmt::format("Database corrupted: SQLite child page 4096 on page {} is outside the file ({} pages)", root, pages));
    // The casts matter where char is signed: a byte of 0x80 or more would turn negative and spoil
    // the offset.
    const size_t cell = (static_cast<uint8_t>(good[root_at + 12]) << 8) | static_cast<uint8_t>(good[root_at + 13]);
    // Page numbers start at 1, so a child of 0 is as much outside the file as one past its end.
    EXPECT_EQ(outcome(with(root_at + cell, std::string("\x00\x00\x00\x00", 4))),
              fmt::format("Database corrupted: SQLite child page 0 on page {} is outside the file ({} pages)", root, pages));
    // The first cell pointer becomes 0xFFF0, or 65520, far beyond a 512-byte page.
    EXPECT_EQ(outcome(with(root_at + 12, "\xFF\xF0")),
              fmt::format("Database corrupted: SQLite cell 0 of page {} lies outside the page", root));
    // Offset 3 holds the number of cells. 0x7FFF claims 32767 pointers of two bytes each, which no
    // 512-byte page can hold.
    EXPECT_EQ(outcome(with(root_at + 3, "\x7F\xFF")), fmt::format("Database corrupted: SQLite cell pointer array runs past page {}", root));
    // 0x07 is not a b-tree page type; the valid ones are 2, 5, 10 and 13.
    EXPECT_EQ(outcome(with(root_at, "\x07")),
              fmt::format("Database corrupted: Unexpected SQLite B-Tree page type 0x07 on page {}", root));
    // The root's first child pointed back at the root.
    const std::string self = {char(0), char(0), char(root >> 8), char(root & 0xFF)};
    EXPECT_EQ(outcome(with(root_at + cell, self)), fmt::format("Database corrupted: Cycle detected in SQLite B-Tree at page {}", root));
}

// Every cut and many flipped bits of real files give rows or a clean error (the sanitizer
// build runs this too).
TEST(SqliteReader, TruncatedAndBitFlippedCopiesFailCleanly) {
    LAKE_REQUIRE_ORACLE("sqlite3");
    TempDir d;
    const std::string path = d.file("f.db");
    MAKE_DB(path, {"PRAGMA page_size = 512; PRAGMA encoding = 'UTF-16le';"
                   "CREATE TABLE t(id INTEGER PRIMARY KEY, a TEXT, b REAL, c BLOB, d);"
                   "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < 60) "
                   "INSERT INTO t(a, b, c, d) SELECT printf('%0*d', x * 13, x), x / 7.0, randomblob(x * 5), x FROM c;"
                   "INSERT INTO t(a) VALUES (hex(randomblob(3000)));"});
    // The texts grow to 780 characters, or 1560 bytes in UTF-16, and the last one has 6000
    // characters. They do not fit a 512-byte page, so the damage can also hit chains of overflow
    // pages.
    const std::string good = read_file(path);
    size_t errors = 0, runs = 0;
    // Takes the bytes through header, schema and rows in memory, without a file. Rows are accepted
    // as well as errors, since a flipped bit inside a text may leave the structure whole; an error
    // must carry a message.
    auto probe = [&](const std::string& bytes) {
        ++runs;
        auto f = sqlite_parse_header(std::vector<uint8_t>(bytes.begin(), bytes.end()));
        auto tables = f ? sqlite_read_schema(*f) : DbResult<std::vector<SqliteTable>>(std::unexpected(f.error()));
        // Starts as an error, so a damaged schema that yields no tables counts as a failure.
        DbResult<LakeTable> rows = std::unexpected(DbError::internal("no table"));
        if (tables)
            for (const auto& t : *tables) rows = sqlite_read_table_rows(*f, t);
        // Takes the error of the first stage that failed. The order matters, because f is checked
        // before anything that depends on it.
        const DbError* e = !f ? &f.error() : !tables ? &tables.error() : !rows ? &rows.error() : nullptr;
        if (e) {
            ++errors;
            EXPECT_FALSE(e->message().empty());
        }
    };
    // 97 shares no factor with 512, so the cuts fall at changing places within the pages. The
    // first two, at 0 and 97 bytes, end inside the file header.
    for (size_t cut = 0; cut < good.size(); cut += 97) probe(good.substr(0, cut));
    // The fixed seed repeats the same sequence of draws, but randomblob fills the fixture with new
    // bytes on each run, so a failing input may not come back.
    std::mt19937 rng(44);
    for (int i = 0; i < 800; ++i) {
        std::string bytes = good;
        // One to three flips: i = 5 gives three. Two flips can hit the same bit and cancel out.
        for (int k = 0; k < 1 + i % 3; ++k) bytes[rng() % bytes.size()] ^= static_cast<char>(1u << (rng() % 8));
        probe(bytes);
    }
    // Guards against a probe that notices nothing: more than one run in twenty must fail, so 1200
    // runs need at least 61 errors.
    EXPECT_GT(errors, runs / 20);
}

}  // namespace
}  // namespace pelmora::test
