// COPY TO, COPY FROM and table functions through the database: round trips in each
// format, what python's csv and json modules and the sqlite3 tool read from the exports,
// the generated table, chunking, refusals.
#include <gtest/gtest.h>

#include <filesystem>

#include <fmt/format.h>

#include "pelmora/writes/bulk_insert.h"
#include "pelmora/model_statements/lakehouse_statements.h"
#include "pelmora/sql/parser.h"
#include "tests/pelmora/lakehouse/copy_test_support.h"

namespace pelmora::test {
namespace {

// The values a round trip must keep: quotes, delimiters, line breaks, NULLs, non-ASCII
// text, extreme integers and reals.
std::vector<std::vector<Value>> tricky_rows() {
    // The nulls follow cycles of 7, 5 and 6 rows, so they fall in different places in each column.
    // The twelve texts come round three times in 36 rows, and since 12 and 7 share no factor, at
    // most one of the three is replaced by null; each text is therefore exported at least twice.
    std::vector<std::vector<Value>> rows;
    const std::vector<std::string> texts = {"plain",      "comma, inside",  "quote \" and \"\"", "line\nbreak",
                                            "crlf\r\nend", "tab\tinside",    "5\" disk",          "ünïcødé 😀 ✓",
                                            "[1,2",        "  padded  ",     "semi;colon|bar",    "\"starts quoted\" not"};
    // The smallest int64 is written as a subtraction because 9223372036854775808 does not fit the
    // type before the minus sign is applied. 16777217 is the first integer an f32 cannot hold, so
    // a detour through float would show.
    const std::vector<int64_t> ints = {0, -1, 9223372036854775807, -9223372036854775807 - 1, 16777217, 42};
    const std::vector<double> reals = {0.1, -2.5e-300, 1e300, 3.141592653589793, -0.5, 1e21};
    for (size_t i = 0; i < 36; ++i) {
        rows.push_back({Value::integer(static_cast<int64_t>(i + 1)),
                        i % 7 == 3 ? Value::null() : Value::text(texts[i % texts.size()]),
                        i % 5 == 4 ? Value::null() : Value::integer(ints[i % ints.size()]),
                        i % 6 == 5 ? Value::null() : Value::real(reals[i % reals.size()])});
    }
    return rows;
}

// Creates the table and stores tricky_rows() in it, ids 1 to 36. Values are bound as parameters,
// so their quotes and line breaks do not depend on SQL quoting. A failed ASSERT leaves only this
// function; the calling test carries on.
void fill(Database& db, const std::string& table) {
    ASSERT_TRUE(db.execute(fmt::format("CREATE TABLE {} (id INTEGER PRIMARY KEY, t TEXT, n INTEGER, r REAL)", table)));
    for (const auto& row : tricky_rows())
        ASSERT_TRUE(db.execute_with_params(fmt::format("INSERT INTO {} VALUES (?, ?, ?, ?)", table), row));
}

// What python's csv module reads from an export equals the exported values.
void expect_python_reads_csv(const json::JsonNode& doc) {
    // The document is a list of records, each a list of strings. The header is record 0, so row r
    // of the expected values sits at r + 1.
    const auto& records = *doc.array();
    const auto expected = tricky_rows();
    ASSERT_EQ(records.size(), expected.size() + 1);
    EXPECT_EQ(std::get<std::string>((*records[0].array())[1].v), "t");
    for (size_t r = 0; r < expected.size(); ++r) {
        const auto& fields = *records[r + 1].array();
        ASSERT_EQ(fields.size(), 4u);
        for (size_t c = 0; c < 4; ++c) {
            const std::string& got = std::get<std::string>(fields[c].v);
            const Value& want = expected[r][c];
            // CSV has no null, so a null is exported as an empty field.
            if (want.is_null()) EXPECT_EQ(got, "");
            else if (want.kind() == Value::Kind::Integer) EXPECT_EQ(got, std::to_string(want.as_integer()));
            else if (want.kind() == Value::Kind::Real) EXPECT_EQ(std::stod(got), want.as_real()) << got;
            else EXPECT_EQ(got, want.as_text());
        }
    }
}

// Each record maps a column name to a [kind, value] pair. The value comes as text, so the extreme
// integers are compared without passing through a double. For a null only the kind is checked.
void expect_python_reads_jsonl(const json::JsonNode& records) {
    const auto expected = tricky_rows();
    size_t r = 0;
    for (const auto& doc : *records.array()) {
        // Keeps expected[r] in range if there are too many records; the count check after the loop
        // catches too few.
        ASSERT_LT(r, expected.size());
        const char* names[] = {"id", "t", "n", "r"};
        for (size_t c = 0; c < 4; ++c) {
            const auto& tagged = *doc.object()->at(names[c]).array();
            const std::string& kind = std::get<std::string>(tagged[0].v);
            const Value& want = expected[r][c];
            if (want.is_null()) EXPECT_EQ(kind, "null");
            else if (want.kind() == Value::Kind::Integer)
                EXPECT_EQ(std::get<std::string>(tagged[1].v), std::to_string(want.as_integer()));
            else if (want.kind() == Value::Kind::Real) EXPECT_EQ(std::stod(std::get<std::string>(tagged[1].v)), want.as_real());
            else EXPECT_EQ(std::get<std::string>(tagged[1].v), want.as_text());
        }
        ++r;
    }
    EXPECT_EQ(r, expected.size());
}

// Three checks for each format: the export reports 36 rows, Python reads the exported values from
// it, and COPY FROM gives back the rows that went out.
TEST(Copy, RoundTripsThroughEachFormatAndTheOracles) {
    LAKE_REQUIRE_ORACLE(kPython);
    TempDir d;
    Database db = open_db(d.file("db.pelmo"));
    fill(db, "src");
    // Taken from the source table once and compared with each table filled from an export.
    const auto want = query_lines(db, "SELECT * FROM src ORDER BY id");
    ASSERT_EQ(want.size(), 36u);
    const char* files[] = {"out.csv", "out.tsv", "out.jsonl"};
    for (const char* file : files)
        EXPECT_EQ(query_lines(db, fmt::format("COPY src TO '{}'", d.file(file))), std::vector<std::string>{"Integer(36)"});
    // The script answers with one line of JSON for each file, in the order of the arguments. The
    // loop below walks that output and the file list together, so the two orders must agree.
    const std::string read =
        run_tool({kPython, oracle_script(), "read", d.file(files[0]), d.file(files[1]), d.file(files[2])});
    size_t line_start = 0;
    for (const char* file : files) {
        SCOPED_TRACE(file);
        const std::string path = d.file(file);
        const size_t nl = read.find('\n', line_start);
        ASSERT_NE(nl, std::string::npos);
        // A line break inside a value is escaped in JSON, so the next raw newline does end this
        // file's document.
        const auto doc = parse_json_or_fail(std::string_view(read).substr(line_start, nl - line_start));
        line_start = nl + 1;
        if (std::string_view(file).ends_with("jsonl")) expect_python_reads_jsonl(doc);
        else expect_python_reads_csv(doc);

        // Dropping the four characters "out." leaves the extension, which gives tables dst_csv,
        // dst_tsv and dst_jsonl.
        const std::string dst = fmt::format("dst_{}", std::string_view(file).substr(4));
        // The target is declared with types, since CSV and TSV carry only text: without them the
        // fields could not be relied on to come back as the same kinds.
        ASSERT_TRUE(db.execute(fmt::format("CREATE TABLE {} (id INTEGER PRIMARY KEY, t TEXT, n INTEGER, r REAL)", dst)));
        EXPECT_EQ(query_lines(db, fmt::format("COPY {} FROM '{}'", dst, path)), std::vector<std::string>{"Integer(36)"});
        EXPECT_EQ(query_lines(db, fmt::format("SELECT * FROM {} ORDER BY id", dst)), want);
    }
    // JSON lines keeps every kind, so a table made by COPY FROM holds the same rows.
    ASSERT_TRUE(db.execute(fmt::format("COPY fresh FROM '{}'", d.file("out.jsonl"))));
    // The columns are named rather than taken with *, because a table created from JSON lines need
    // not keep the order of the source; the vec table further down gets b before v although v
    // comes first in its file.
    EXPECT_EQ(query_lines(db, "SELECT id, t, n, r FROM fresh ORDER BY id"), want);
}

// sqlite3 knows no backslash escapes: the CR of a CR LF, which the dump writes \r, reads
// there as those two characters. Every other text reads back exactly.
std::string sqlite_reads(std::string text) {
    // Only the CR is replaced, by a backslash and an r; the LF stays. Each pass removes one CR and
    // adds none, so the loop ends.
    for (size_t at; (at = text.find("\r\n")) != std::string::npos;) text.replace(at, 1, "\\r");
    return text;
}

// Loads the dumps into an empty in-memory sqlite3 database and compares what that reads. -bail
// makes sqlite3 stop at the first statement it cannot run instead of going on with part of the
// data.
TEST(Copy, SqlDumpsAreReadBySqlite) {
    LAKE_REQUIRE_ORACLE("sqlite3");
    TempDir d;
    Database db = open_db(d.file("db.pelmo"));
    fill(db, "src");
    ASSERT_TRUE(db.execute(fmt::format("COPY src TO '{}'", d.file("src.sql"))));
    // Ids 31 to 36, so 6 rows. A query has no table name of its own, and its dump creates
    // query_export instead.
    ASSERT_TRUE(db.execute(fmt::format("COPY (SELECT id, t FROM src WHERE id > 30) TO '{}'", d.file("q.sql"))));
    const auto doc = parse_json_or_fail(
        run_tool({"sqlite3", "-bail", "-json", ":memory:", ".read " + d.file("src.sql"), "SELECT * FROM src ORDER BY id"}));
    const auto expected = tricky_rows();
    ASSERT_EQ(doc.array()->size(), expected.size());
    const char* names[] = {"id", "t", "n", "r"};
    for (size_t r = 0; r < expected.size(); ++r) {
        const auto& obj = *(*doc.array())[r].object();
        for (size_t c = 0; c < 4; ++c) {
            const auto& got = obj.at(names[c]);
            const Value& want = expected[r][c];
            // Index 0 is the null alternative of the node's variant.
            if (want.is_null()) EXPECT_EQ(got.v.index(), 0u);
            else if (want.kind() == Value::Kind::Integer) EXPECT_EQ(std::get<int64_t>(got.v), want.as_integer());
            else if (want.kind() == Value::Kind::Real) EXPECT_EQ(std::get<double>(got.v), want.as_real());
            else EXPECT_EQ(std::get<std::string>(got.v), sqlite_reads(want.as_text()));
        }
    }
    EXPECT_EQ(run_tool({"sqlite3", "-bail", ":memory:", ".read " + d.file("q.sql"), "SELECT count(*) FROM query_export"}),
              "6\n");
}

// Walks through what COPY returns, which option wins when several apply, and the wording of the
// refusals. The row counts build on each other: 36 rows from fill and 2 from data.csv make the 38
// seen in later exports.
TEST(Copy, StatementResultsAndOptions) {
    TempDir d;
    Database db = open_db(d.file("db.pelmo"));
    fill(db, "items");
    // Ids 100 and 101 stay clear of the 36 already stored. The file leaves out n and r, which the
    // import accepts.
    write_file(d.file("data.csv"), "id,t\n100,x\n101,y\n");
    EXPECT_EQ(query_lines(db, fmt::format("COPY items FROM '{}'", d.file("data.csv"))), std::vector<std::string>{"Integer(2)"});
    auto rows = db.query(fmt::format("COPY items TO '{}' (PARTITION_BY t)", d.file("o.csv")));
    ASSERT_TRUE(rows);
    ASSERT_EQ(rows->size(), 1u);
    EXPECT_EQ((*rows)[0].names(), std::vector<std::string>{"rows_exported"});
    EXPECT_EQ(row_debug((*rows)[0].values), "Integer(38)");
    // The FORMAT option decides, whatever the file's extension says.
    EXPECT_EQ(error_of(db, fmt::format("COPY items TO '{}' (FORMAT tsv)", d.file("o.bin"))), "ok 38");
    // The first ten bytes are the header line and the first digit of id 1, with tabs between the
    // names.
    EXPECT_EQ(read_file(d.file("o.bin")).substr(0, 10), "id\tt\tn\tr\n1");
    EXPECT_EQ(error_of(db, fmt::format("COPY (SELECT t FROM items WHERE id >= 100) TO '{}'", d.file("q.jsonl"))), "ok 2");
    EXPECT_EQ(read_file(d.file("q.jsonl")), "{\"t\":\"x\"}\n{\"t\":\"y\"}\n");
    EXPECT_EQ(query_lines(db, fmt::format("SELECT t FROM read_csv('{}') AS r WHERE id > 100", d.file("data.csv"))),
              std::vector<std::string>{"Text(\"y\")"});
    // Some exported texts contain line breaks, so 38 shows that records are counted, not lines.
    EXPECT_EQ(query_lines(db, fmt::format("SELECT count(*) FROM read_csv('{}')", d.file("o.csv"))),
              std::vector<std::string>{"Integer(38)"});
    // The executor is called directly to reach argument combinations such as neither table nor
    // query, or both at once. An ASSERT that fails in here leaves the lambda, not the test.
    db.with_locked_state([&](EngineState& s, Pager& p) {
        auto none = execute_copy_to(s, p, std::nullopt, std::nullopt, d.file("x.csv"), std::nullopt);
        ASSERT_FALSE(none);
        EXPECT_EQ(none.error().message(), "SQL syntax error: COPY TO requires a table name or (SELECT ...) query");
        // Given both, the query is exported, under its own name.
        auto query = parse_sql("SELECT id FROM items WHERE id = 1");
        ASSERT_TRUE(query);
        // The parsed statement is moved into the Box, so query must not be used afterwards.
        auto both = execute_copy_to(s, p, std::string("items"), Box<Statement>(std::move(*query)), d.file("both.sql"),
                                    std::nullopt);
        ASSERT_TRUE(both);
        EXPECT_EQ(*both, 1u);
    });
    EXPECT_NE(read_file(d.file("both.sql")).find("INSERT INTO query_export (id) VALUES (1);"), std::string::npos);
    // x.sql is never created: the format is taken from the name and refused before the file is
    // needed.
    EXPECT_EQ(error_of(db, fmt::format("COPY items FROM '{}'", d.file("x.sql"))),
              "SQL syntax error: COPY FROM does not support SqlDump directly via SQL; use `pelmora convert`.");
    // Here the option overrides a .csv name and leads to the same refusal.
    EXPECT_EQ(error_of(db, fmt::format("COPY items FROM '{}' (FORMAT pelmo)", d.file("data.csv"))),
              "SQL syntax error: COPY FROM does not support Pelmo directly via SQL; use `pelmora convert`.");
    EXPECT_EQ(error_of(db, fmt::format("COPY items TO '{}'", d.file("o.csv.gz"))),
              "Database corrupted: Gzip (.gz) compression requires the 'lakehouse' feature");
}

std::string column_types(Database& db, const std::string& table) {
    std::string s;
    for (const auto& line : query_lines(db, "PRAGMA table_info(" + table + ")")) s += line.substr(line.find('|') + 1) + ";";
    return s;
}

// Column types are settled from the first 256 rows, so the files here place their telling values
// before or after that row.
TEST(Copy, NewTablesTakeTypesFromTheFirstRows) {
    TempDir d;
    Database db = open_db(d.file("db.pelmo"));
    std::string csv = "a,b,c,d,e\n";
    // 300 rows, 44 more than are looked at. Column b mixes 1 with 2.5 and becomes REAL, c mixes 1
    // with x and becomes TEXT. Column d is empty for 256 rows and becomes TEXT, although the rows
    // after that hold 7.
    for (int i = 0; i < 300; ++i)
        csv += fmt::format("{},{},{},{},{}\n", i, i % 2 ? "2.5" : "1", i % 2 ? "x" : "1", i < 256 ? "" : "7", i);
    write_file(d.file("t.csv"), csv);
    EXPECT_EQ(error_of(db, fmt::format("COPY typed FROM '{}'", d.file("t.csv"))), "ok 300");
    EXPECT_EQ(column_types(db, "typed"),
              "Text(\"a\")|Text(\"INTEGER\")|Integer(0)|Null|Integer(0);Text(\"b\")|Text(\"REAL\")|Integer(0)|Null|Integer(0);"
              "Text(\"c\")|Text(\"TEXT\")|Integer(0)|Null|Integer(0);Text(\"d\")|Text(\"TEXT\")|Integer(0)|Null|Integer(0);"
              "Text(\"e\")|Text(\"INTEGER\")|Integer(0)|Null|Integer(0);");
    // Lists of three numbers make a VECTOR(3), whether the numbers are whole or not. A column with
    // nothing but null, or absent from a row, becomes TEXT.
    write_file(d.file("v.jsonl"), "{\"v\":[1,2,3],\"b\":null}\n{\"v\":[0.5,1,2]}\n");
    EXPECT_EQ(error_of(db, fmt::format("COPY vec FROM '{}'", d.file("v.jsonl"))), "ok 2");
    EXPECT_EQ(column_types(db, "vec"), "Text(\"b\")|Text(\"TEXT\")|Integer(0)|Null|Integer(0);"
                                       "Text(\"v\")|Text(\"VECTOR(3)\")|Integer(0)|Null|Integer(0);");

    // Numbers in the first 256 rows, text later: the later value fails its conversion and
    // the whole statement, table included, is taken back.
    std::string late = "n\n";
    // Row 280 lies past the 256 rows that made the column numeric.
    for (int i = 0; i < 300; ++i) late += i == 280 ? "text\n" : std::to_string(i) + "\n";
    write_file(d.file("late.csv"), late);
    EXPECT_NE(error_of(db, fmt::format("COPY late FROM '{}'", d.file("late.csv"))).substr(0, 2), "ok");
    EXPECT_EQ(column_types(db, "late"), "");

    write_file(d.file("empty.csv"), "a,b\n");
    // With a header and no rows there is nothing to take types from: the copy succeeds with 0 and
    // creates no table.
    EXPECT_EQ(error_of(db, fmt::format("COPY empty_t FROM '{}'", d.file("empty.csv"))), "ok 0");
    EXPECT_EQ(column_types(db, "empty_t"), "");
    write_file(d.file("kw.csv"), "id,select\n1,2\n");
    // A reserved word would not parse as a column name in the new table's definition, so it is
    // refused by name.
    EXPECT_EQ(error_of(db, fmt::format("COPY kw FROM '{}'", d.file("kw.csv"))),
              "SQL syntax error: COPY FROM cannot create table kw: column name 'select' is not a single identifier");
    // The table typed already exists, so the header is matched against its columns a to e and
    // fails at the first unknown name.
    EXPECT_EQ(error_of(db, fmt::format("COPY typed FROM '{}'", d.file("kw.csv"))), "Column 'id' does not exist");
}

// COPY of a stored table streams it from its tree; the query path reads SELECT *. Both
// write the same bytes.
TEST(Copy, StreamedTableExportEqualsTheQueryResult) {
    // Tables src and vb are each exported by both paths and the files compared whole. The queries
    // have no ORDER BY, so the two paths must agree on row order as well as on values.
    TempDir d;
    Database db = open_db(d.file("db.pelmo"));
    fill(db, "src");
    ASSERT_TRUE(db.execute("INSERT INTO src VALUES (-5, 'negative key', 1, 2.5)"));
    // Rows stored before this have no value for extra, and the streamed export must still write
    // the field for them. The last check shows it: the row with key -5 ends in a comma and an
    // empty field.
    ASSERT_TRUE(db.execute("ALTER TABLE src ADD COLUMN extra TEXT"));
    ASSERT_TRUE(db.execute("INSERT INTO src VALUES (100, 'after', 2, 3.5, 'x')"));
    ASSERT_TRUE(db.execute("CREATE TABLE vb (id INTEGER PRIMARY KEY, v VECTOR(2), b BLOB)"));
    ASSERT_TRUE(db.execute_with_params("INSERT INTO vb VALUES (?, ?, ?)",
                                       std::vector<Value>{Value::integer(1), Value::vector({0.5f, 1.5f}), Value::blob({10, 255})}));
    // A row of nulls, so that vector and blob columns are exported both filled and empty.
    ASSERT_TRUE(db.execute("INSERT INTO vb VALUES (2, NULL, NULL)"));
    for (const char* table : {"src", "vb"}) {
        for (const char* ext : {"csv", "tsv", "jsonl"}) {
            SCOPED_TRACE(fmt::format("{} {}", table, ext));
            const std::string streamed = d.file(fmt::format("{}_s.{}", table, ext));
            const std::string queried = d.file(fmt::format("{}_q.{}", table, ext));
            ASSERT_TRUE(db.execute(fmt::format("COPY {} TO '{}'", table, streamed)));
            ASSERT_TRUE(db.execute(fmt::format("COPY (SELECT * FROM {}) TO '{}'", table, queried)));
            EXPECT_EQ(read_file(streamed), read_file(queried));
        }
    }
    ASSERT_TRUE(db.execute(fmt::format("COPY src TO '{}'", d.file("s.sql"))));
    ASSERT_TRUE(db.execute(fmt::format("COPY (SELECT * FROM src) TO '{}'", d.file("q.sql"))));
    std::string dump = read_file(d.file("q.sql"));
    // The two dumps differ in the table name alone. The name query_export is 12 characters long,
    // and src does not contain it, so the loop ends.
    for (size_t at; (at = dump.find("query_export")) != std::string::npos;) dump.replace(at, 12, "src");
    EXPECT_EQ(read_file(d.file("s.sql")), dump);
    EXPECT_NE(read_file(d.file("src_s.csv")).find("\n-5,negative key,1,2.5,\n"), std::string::npos);
}

// Aggregates over a table function take the rows a batch at a time; the answers are those
// of the general path (forced here by a WHERE that keeps every row).
TEST(Copy, AggregatesOverTableFunctionsMatchTheGeneralPath) {
    TempDir d;
    Database db = open_db(d.file("db.pelmo"));
    std::string csv = "n,t,r\n";
    // Every seventh n is empty, which makes count(n) smaller than count(*) and leaves values out
    // of sum and avg. 5000 rows need more than one batch.
    for (int i = 0; i < 5000; ++i) csv += fmt::format("{},t{},{}\n", i % 7 == 0 ? std::string() : std::to_string(i), i % 13, i / 4.0);
    write_file(d.file("a.csv"), csv);
    // A file without rows: the aggregates must still agree, including those with no value to work
    // on.
    write_file(d.file("e.csv"), "n,t,r\n");
    for (const char* file : {"a.csv", "e.csv"}) {
        // An aggregate gives one row. LIMIT 1 keeps it, while LIMIT 0 and OFFSET 1 both leave
        // none.
        for (const char* tail : {"", " LIMIT 1", " LIMIT 0", " OFFSET 1"}) {
            const std::string items = "count(*), count(n), sum(n), min(t), max(r), avg(n)";
            const std::string from = fmt::format("FROM read_csv('{}')", d.file(file));
            EXPECT_EQ(query_lines(db, fmt::format("SELECT {} {}{}", items, from, tail)),
                      query_lines(db, fmt::format("SELECT {} {} WHERE 1 = 1{}", items, from, tail)))
                << file << tail;
        }
    }
    // A fixed number as well, because the comparisons above would also pass if both paths were
    // wrong in the same way.
    EXPECT_EQ(query_lines(db, fmt::format("SELECT count(*) FROM read_csv('{}')", d.file("a.csv"))),
              std::vector<std::string>{"Integer(5000)"});
}

TEST(Copy, AFailureAfterTheFirstChunksLeavesNothing) {
    TempDir d;
    Database db = open_db(d.file("db.pelmo"));
    std::string csv = "k,v\n";
    // Chunks hold 2048 rows, as the next test shows, so the faulty record after these 3000 comes
    // after a full first chunk.
    for (int i = 0; i < 3000; ++i) csv += fmt::format("{},v{}\n", i, i);
    csv += "1,2,3\n";
    write_file(d.file("bad.csv"), csv);
    EXPECT_EQ(error_of(db, fmt::format("COPY fresh FROM '{}'", d.file("bad.csv"))),
              fmt::format("Database corrupted: Record at line 3002 of '{}' has 3 fields, the header has 2", d.file("bad.csv")));
    EXPECT_EQ(column_types(db, "fresh"), "");
    ASSERT_TRUE(db.execute("CREATE TABLE kept (k INTEGER, v TEXT)"));
    ASSERT_TRUE(db.execute("INSERT INTO kept VALUES (-1, 'before')"));
    // Only the rows of the failed statement are taken back; the row inserted before it stays.
    EXPECT_NE(error_of(db, fmt::format("COPY kept FROM '{}'", d.file("bad.csv"))).substr(0, 2), "ok");
    EXPECT_EQ(query_lines(db, "SELECT * FROM kept"), std::vector<std::string>{"Integer(-1)|Text(\"before\")"});
    // A failing chunk stops the reading of the chunks after it.
    std::string nulls = "k,v\n";
    // Row 2100 falls in the second chunk, with many more behind it. Its empty k is read as NULL,
    // which the NOT NULL column refuses, and the first 2048 rows go with it.
    for (int i = 0; i < 20000; ++i) nulls += i == 2100 ? std::string(",x\n") : fmt::format("{},x\n", i);
    write_file(d.file("nulls.csv"), nulls);
    ASSERT_TRUE(db.execute("CREATE TABLE strict (k INTEGER NOT NULL, v TEXT)"));
    EXPECT_EQ(error_of(db, fmt::format("COPY strict FROM '{}'", d.file("nulls.csv"))),
              "Constraint violation: NOT NULL constraint failed: strict.k");
    EXPECT_EQ(query_lines(db, "SELECT count(*) FROM strict"), std::vector<std::string>{"Integer(0)"});
}

TEST(Copy, FiveThousandRowsGoInAsThreeChunks) {
    TempDir d;
    Database db = open_db(d.file("db.pelmo"));
    std::string csv = "k,v\n";
    for (int i = 0; i < 5000; ++i) csv += fmt::format("{},v{}\n", i, i);
    write_file(d.file("five.csv"), csv);
    std::vector<size_t> chunks;
    // Stands in for the usual insert step: it notes the size of each chunk, then passes the rows
    // on unchanged, so the table is really filled.
    ImportChunk watch = [&](EngineState& s, Pager& p, std::string_view table,
                            const std::optional<std::vector<std::string>>& columns,
                            const std::vector<std::vector<Value>>& rows) {
        chunks.push_back(rows.size());
        return insert_imported_rows(s, p, table, columns, rows);
    };
    db.with_locked_state([&](EngineState& s, Pager& p) {
        // The executor is called without the SQL layer around it, so the test opens and commits
        // the transaction itself.
        ASSERT_TRUE(p.begin_transaction());
        auto n = execute_copy_from(s, p, "five", d.file("five.csv"), std::nullopt, {}, watch);
        ASSERT_TRUE(n) << n.error().message();
        EXPECT_EQ(*n, 5000u);
        ASSERT_TRUE(p.commit());
    });
    // 2048 + 2048 + 904 = 5000. The last chunk is whatever remains.
    EXPECT_EQ(chunks, (std::vector<size_t>{2048, 2048, 904}));
    // The sum of 0 to 4999 is 4999 * 5000 / 2 = 12497500, so no row was lost or doubled between
    // chunks.
    EXPECT_EQ(query_lines(db, "SELECT count(*), sum(k) FROM five"), std::vector<std::string>{"Integer(5000)|Integer(12497500)"});
}

TEST(Copy, EachFileGoesInUnderItsOwnColumns) {
    TempDir d;
    Database db = open_db(d.file("db.pelmo"));
    // A directory named key=value supplies a column for the files in it: c.csv has no region
    // field, yet its row gets 'eu'.
    std::filesystem::create_directories(d.file("parts/region=eu"));
    write_file(d.file("parts/a.csv"), "x,y\n1,2\n");
    // The header is reversed, so 20 belongs to y. Matching by position, or by the first file's
    // header, would swap the two values.
    write_file(d.file("parts/b.csv"), "y,x\n20,10\n");
    write_file(d.file("parts/region=eu/c.csv"), "x,y\n100,200\n");
    // Every column of the table in another order (and another case).
    write_file(d.file("parts/d.csv"), "Region,Y,x\nus,2000,1000\n");
    ASSERT_TRUE(db.execute("CREATE TABLE xy (x INTEGER, y INTEGER, region TEXT)"));
    // The pattern ** also matches no directory at all, so the files directly in parts are found
    // with the one below. Four files of one row each give 4.
    EXPECT_EQ(error_of(db, fmt::format("COPY xy FROM '{}'", d.file("parts/**/*.csv"))), "ok 4");
    // Files a and b have neither a region field nor such a directory, so theirs is null.
    EXPECT_EQ(query_lines(db, "SELECT x, y, region FROM xy ORDER BY x"),
              (std::vector<std::string>{"Integer(1)|Integer(2)|Null", "Integer(10)|Integer(20)|Null",
                                        "Integer(100)|Integer(200)|Text(\"eu\")",
                                        "Integer(1000)|Integer(2000)|Text(\"us\")"}));
}

// A column the file lacks takes its default, as an INSERT naming the file's columns gives
// it; the row id of an INTEGER PRIMARY KEY the file lacks is assigned.
TEST(Copy, ColumnsTheFileLacksTakeTheirDefaults) {
    TempDir d;
    Database db = open_db(d.file("db.pelmo"));
    // The file names b before a and leaves the rest out, so values must go by name while the gaps
    // are filled from the table's definition.
    write_file(d.file("some.csv"), "b,a\n2,1\n4,3\n");
    ASSERT_TRUE(db.execute("CREATE TABLE dflt (id INTEGER PRIMARY KEY, a INTEGER, n TEXT DEFAULT 'none', "
                           "r REAL DEFAULT 2.5, b INTEGER, stamp TEXT DEFAULT CURRENT_TIMESTAMP)"));
    EXPECT_EQ(error_of(db, fmt::format("COPY dflt FROM '{}'", d.file("some.csv"))), "ok 2");
    EXPECT_EQ(query_lines(db, "SELECT id, a, n, r, b FROM dflt ORDER BY id"),
              (std::vector<std::string>{"Integer(1)|Integer(1)|Text(\"none\")|Real(2.5)|Integer(2)",
                                        "Integer(2)|Integer(3)|Text(\"none\")|Real(2.5)|Integer(4)"}));
    // The time itself changes from run to run, so the check is just that both rows received one.
    EXPECT_EQ(query_lines(db, "SELECT count(*) FROM dflt WHERE stamp IS NOT NULL"), std::vector<std::string>{"Integer(2)"});
    // Column c has no default, so leaving it out means NULL, which its constraint refuses.
    ASSERT_TRUE(db.execute("CREATE TABLE strict (a INTEGER, b INTEGER, c INTEGER NOT NULL)"));
    EXPECT_EQ(error_of(db, fmt::format("COPY strict FROM '{}'", d.file("some.csv"))),
              "Constraint violation: NOT NULL constraint failed: strict.c");
    // The same filling in for a table without a primary key, where no row id has to be assigned as
    // a column.
    ASSERT_TRUE(db.execute("CREATE TABLE plain (a INTEGER, b INTEGER, c TEXT DEFAULT 'x')"));
    EXPECT_EQ(error_of(db, fmt::format("COPY plain FROM '{}'", d.file("some.csv"))), "ok 2");
    EXPECT_EQ(query_lines(db, "SELECT * FROM plain"),
              (std::vector<std::string>{"Integer(1)|Integer(2)|Text(\"x\")", "Integer(3)|Integer(4)|Text(\"x\")"}));
}

TEST(Copy, SqliteSourcesNeedTheirTableOption) {
    LAKE_REQUIRE_ORACLE("sqlite3");
    TempDir d;
    // Built by the sqlite3 tool, so the source is a real SQLite file. Only names are inserted;
    // SQLite numbers the rows 1 and 2.
    run_tool({"sqlite3", d.file("src.db"), "CREATE TABLE users(id INTEGER PRIMARY KEY, name TEXT); "
                                           "INSERT INTO users(name) VALUES ('ann'), ('bo');"});
    Database db = open_db(d.file("db.pelmo"));
    // A SQLite file can hold many tables, so the path alone does not say what to copy.
    EXPECT_EQ(error_of(db, fmt::format("COPY u FROM '{}'", d.file("src.db"))),
              "SQL syntax error: read_sqlite('file.db', 'table_name') requires a target table argument");
    EXPECT_EQ(error_of(db, fmt::format("COPY u FROM '{}' (TABLE users)", d.file("src.db"))), "ok 2");
    EXPECT_EQ(query_lines(db, "SELECT * FROM u ORDER BY id"),
              (std::vector<std::string>{"Integer(1)|Text(\"ann\")", "Integer(2)|Text(\"bo\")"}));
    // The table may be given as a bare word instead of a quoted string, and in another case: USERS
    // finds users.
    EXPECT_EQ(query_lines(db, fmt::format("SELECT name FROM read_sqlite('{}', USERS) WHERE id = 2", d.file("src.db"))),
              std::vector<std::string>{"Text(\"bo\")"});
}

TEST(Copy, SourcesOverTheLimitAreRefusedUnread) {
    TempDir d;
    Database db = open_db(d.file("db.pelmo"));
    write_file(d.file("huge.csv"), "a\n1\n");
    // One byte over 1 GiB: 2^30 + 1 = 1073741825, the size in the message. Exactly 2^30 would not
    // be over the limit.
    std::filesystem::resize_file(d.file("huge.csv"), (uint64_t{1} << 30) + 1);  // sparse
    EXPECT_EQ(error_of(db, fmt::format("COPY h FROM '{}'", d.file("huge.csv"))),
              fmt::format("I/O error: File too large ({}: 1073741825 bytes, over the 1 GiB limit)", d.file("huge.csv")));
    // A rename keeps the size and changes the format, so the same limit is checked for read_json
    // inside a query.
    std::filesystem::rename(d.file("huge.csv"), d.file("huge.jsonl"));
    auto rows = db.query(fmt::format("SELECT * FROM read_json('{}')", d.file("huge.jsonl")));
    ASSERT_FALSE(rows);
    EXPECT_EQ(rows.error().message(),
              fmt::format("I/O error: File too large ({}: 1073741825 bytes, over the 1 GiB limit)", d.file("huge.jsonl")));
}

}  // namespace
}  // namespace pelmora::test
