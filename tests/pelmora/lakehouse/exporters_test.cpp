// Exporters: the text forms of values in each format, the SQL dump's shape, refusals, and
// that a destination is replaced whole or not at all.
#include "pelmora/lakehouse/exporters.h"

#include <gtest/gtest.h>

#include <cmath>
#include <csignal>
#include <filesystem>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include "tests/pelmora/lakehouse/lake_test_support.h"

namespace pelmora::test {
namespace {

// Owns the names and values of a result. The rows that view() returns are pointers into this
// object, so it has to stay alive and unchanged while an export uses them.
struct Rows {
    std::vector<std::string> names;
    std::vector<std::vector<Value>> values;
    std::vector<std::vector<std::string>> own_names;  // when rows differ from `names`
    // Rows share one list of names unless own_names is filled; then it needs an entry for each row
    // of values, as both are indexed by i.
    std::vector<ExportRow> view() const {
        std::vector<ExportRow> out;
        for (size_t i = 0; i < values.size(); ++i)
            out.push_back({own_names.empty() ? &names : &own_names[i], &values[i]});
        return out;
    }
};

std::string exported(const Rows& rows, const std::string& file, std::optional<std::string_view> format = {},
                     std::string_view table = "t") {
    TempDir d;
    auto r = export_query_result(rows.view(), table, d.file(file), format);
    if (!r) return r.error().message();
    return read_file(d.file(file));
}

TEST(Exporters, ValueFormsInEachFormat) {
    Rows r;
    r.names = {"id", "name"};
    r.values = {{Value::integer(1), Value::text("a,b")}, {Value::integer(2), Value::null()}};
    EXPECT_EQ(exported(r, "o.csv"), "id,name\n1,\"a,b\"\n2,\n");
    EXPECT_EQ(exported(r, "o.tsv"), "id\tname\n1\ta,b\n2\t\n");

    Rows v;
    v.names = {"k", "x"};
    // A float, to show the two ways a vector element is written: CSV, TSV and SQL give the short
    // form 0.1, while JSON lines give the value widened to double, 0.10000000149011612.
    const float tenth = 0.1f;
    v.values = {
        {Value::text("q\"d"), Value::real(2.0)},
        {Value::text("  "), Value::real(std::nan(""))},
        {Value::text("tab\there"), Value::real(-HUGE_VAL)},
        {Value::blob({0x0A, 0xFF}), Value::real(1e21)},
        {Value::vector({0.5f, 1.5f}), Value::vector({tenth, HUGE_VALF})},
        {Value::text("[open"), Value::integer(-9223372036854775807 - 1)},
        {Value::text("line\r\nend"), Value::real(0.1)},
    };
    // Quoting depends on the delimiter as well as the text. The vector is quoted here for its
    // comma but not in the TSV, and the text with a tab the other way round. Blanks alone and a
    // text that begins with '[' are quoted in both.
    EXPECT_EQ(exported(v, "o.csv"),
              "k,x\n\"q\"\"d\",2\n\"  \",NaN\ntab\there,-inf\n0x0aff,1000000000000000000000\n\"[0.5,1.5]\",\"[0.1,inf]\"\n"
              "\"[open\",-9223372036854775808\n\"line\r\nend\",0.1\n");
    EXPECT_EQ(exported(v, "o.tsv"),
              "k\tx\n\"q\"\"d\"\t2\n\"  \"\tNaN\n\"tab\there\"\t-inf\n0x0aff\t1000000000000000000000\n[0.5,1.5]\t[0.1,inf]\n"
              "\"[open\"\t-9223372036854775808\n\"line\r\nend\"\t0.1\n");
    // JSON has no number for NaN or infinity, so these become null, inside a vector too.
    EXPECT_EQ(exported(v, "o.jsonl"),
              "{\"k\":\"q\\\"d\",\"x\":2.0}\n{\"k\":\"  \",\"x\":null}\n{\"k\":\"tab\\there\",\"x\":null}\n"
              "{\"k\":\"0x0aff\",\"x\":1e+21}\n{\"k\":[0.5,1.5],\"x\":[0.10000000149011612,null]}\n"
              "{\"k\":\"[open\",\"x\":-9223372036854775808}\n{\"k\":\"line\\r\\nend\",\"x\":0.1}\n");
    // Column x is declared REAL although later rows hold a vector and an integer. NaN and the
    // infinities have no bare SQL literal here and are written as quoted text. In a string a CR
    // comes out as a backslash and r, while the LF stays a real line break.
    EXPECT_EQ(exported(v, "o.sql"),
              "-- PelmoraDB Universal SQL Dump\nBEGIN TRANSACTION;\n"
              "CREATE TABLE IF NOT EXISTS t (k TEXT, x REAL);\n"
              "INSERT INTO t (k, x) VALUES ('q\"d', 2.0), ('  ', 'NaN'), ('tab\there', '-inf'), (X'0AFF', "
              "1e+21), ('[0.5,1.5]', '[0.1,inf]'), ('[open', -9223372036854775808), ('line\\r\nend', 0.1);\n"
              "COMMIT;\n");
}

TEST(Exporters, RowsKeepTheirOwnNamesInJsonLines) {
    Rows r;
    r.names = {"b", "a", "b"};
    r.values = {{Value::integer(1), Value::integer(2), Value::integer(3)}, {Value::integer(4)}};
    r.own_names = {r.names, {"z", "y"}};
    // Keys come out sorted, and of two columns with the same name the last value stays: b is 1,
    // then 3. The second row has two names but one value, so y is left out.
    EXPECT_EQ(exported(r, "o.jsonl"), "{\"a\":2,\"b\":3}\n{\"z\":4}\n");
}

// A NULL is an empty field; a text that would read back as one is quoted, "" for the empty
// text. A NULL alone on its line is \N, since an empty line is skipped.
TEST(Exporters, TextsThatReadAsNullAreQuoted) {
    Rows r;
    r.names = {"only"};
    r.values = {{Value::null()}, {Value::text(" ")}, {Value::text("")}, {Value::text("x")}, {Value::text("NULL")},
                {Value::text("null")}, {Value::text("\\N")}, {Value::text(" Null ")}, {Value::text("NULLS")}};
    EXPECT_EQ(exported(r, "o.csv"), "only\n\\N\n\" \"\n\"\"\nx\n\"NULL\"\n\"null\"\n\"\\N\"\n\" Null \"\nNULLS\n");
    Rows two;
    two.names = {"a", "b"};
    // With a second column the delimiter keeps the line from being blank, so a NULL can stay an
    // empty field and needs no \N. The empty text beside it is quoted to tell them apart.
    two.values = {{Value::text(""), Value::null()}, {Value::null(), Value::text("NULL")}};
    EXPECT_EQ(exported(two, "o.csv"), "a,b\n\"\",\n,\"NULL\"\n");
    EXPECT_EQ(exported(two, "o.tsv"), "a\tb\n\"\"\t\n\t\"NULL\"\n");
}

TEST(Exporters, SqlDumpBatchesTypesAndNames) {
    Rows r;
    r.names = {"n", "late", "key"};
    for (int i = 0; i < 600; ++i)
        r.values.push_back({Value::integer(i), i < 100 ? Value::null() : Value::integer(i), Value::blob({1})});
    const std::string out = exported(r, "o.sql", {}, "my_t");
    // Column late is NULL in its first 100 rows and is declared TEXT, even though the 500 rows
    // after them hold integers.
    EXPECT_NE(out.find("CREATE TABLE IF NOT EXISTS my_t (n INTEGER, late TEXT, key BLOB);\n"), std::string::npos);
    size_t inserts = 0, rows = 0;
    for (size_t at = 0; (at = out.find("INSERT INTO", at)) != std::string::npos; ++at) ++inserts;
    // The blob is the last value of a row, so X'01') appears once for each row. The 600 rows go
    // out in statements of 250, 250 and 100, which is why rows 249 and 499 are followed by a new
    // INSERT.
    for (size_t at = 0; (at = out.find("X'01')", at)) != std::string::npos; ++at) ++rows;
    EXPECT_EQ(inserts, 3u);
    EXPECT_EQ(rows, 600u);
    EXPECT_NE(out.find("(249, 249, X'01');\nINSERT"), std::string::npos);
    EXPECT_NE(out.find("(499, 499, X'01');\nINSERT"), std::string::npos);
    EXPECT_TRUE(out.ends_with("(599, 599, X'01');\nCOMMIT;\n"));
    EXPECT_EQ(exported(Rows{}, "e.sql"), "-- PelmoraDB Universal SQL Dump\nBEGIN TRANSACTION;\nCOMMIT;\n");
    // Names are written bare (the lexer has no quoted identifiers): one that would not read
    // back as itself is refused.
    Rows weird;
    weird.names = {"we\"ird name"};
    weird.values = {{Value::integer(1)}};
    EXPECT_EQ(exported(weird, "w.sql"), "SQL syntax error: A SQL dump cannot name the column 'we\"ird name': it does not "
                                        "read back as an identifier; rename it with AS");
    weird.names = {"ok"};
    EXPECT_EQ(exported(weird, "w.sql", {}, "select"), "SQL syntax error: A SQL dump cannot name the table 'select': it "
                                                     "does not read back as an identifier; rename it with AS");
    // A vector column keeps its kind when its first vectors agree on the length.
    Rows vectors;
    vectors.names = {"v", "w"};
    // Both vectors of w are present but differ in length, 1 and 2, so no VECTOR(n) fits and the
    // column is TEXT. The NULL in v does not count against its length of 2.
    vectors.values = {{Value::vector({1, 2}), Value::vector({1})}, {Value::null(), Value::vector({1, 2})}};
    EXPECT_NE(exported(vectors, "v.sql").find("(v VECTOR(2), w TEXT);\n"), std::string::npos);
    EXPECT_EQ(exported(Rows{}, "e.csv"), "");
    EXPECT_EQ(exported(Rows{}, "e.jsonl"), "");
}

TEST(Exporters, RefusedDestinationsTouchNothing) {
    TempDir d;
    Rows r;
    r.names = {"a"};
    r.values = {{Value::integer(1)}};
    auto outcome = [&](const std::string& path, std::optional<std::string_view> format = {}) {
        auto n = export_query_result(r.view(), "t", path, format);
        return n ? std::to_string(*n) : n.error().message();
    };
    EXPECT_EQ(outcome(d.file("new/x.pdf")), "SQL syntax error: Unsupported export destination format: Pdf");
    EXPECT_EQ(outcome(d.file("new/x.db")), "SQL syntax error: Unsupported export destination format: Sqlite");
    EXPECT_EQ(outcome(d.file("new/x.csv"), "markdown"), "SQL syntax error: Unsupported export destination format: Markdown");
    EXPECT_EQ(outcome(d.file("new/x.parquet")), "Database corrupted: Parquet export requires the 'lakehouse' feature");
    EXPECT_EQ(outcome(d.file("new/x.xlsx")), "Database corrupted: Excel export requires the 'lakehouse' feature");
    EXPECT_EQ(outcome(d.file("new/x.csv.gz")), "Database corrupted: Gzip (.gz) compression requires the 'lakehouse' feature");
    EXPECT_EQ(outcome(d.file("new/x.bin")),
              "SQL syntax error: Cannot infer data format from path '" + d.file("new/x.bin") + "'. Pass an explicit --format.");
    // The refused paths above lie in a folder that does not exist yet. It must still be missing
    // here, which shows that the format is judged before any folder is made.
    EXPECT_FALSE(std::filesystem::exists(d.file("new")));
    EXPECT_EQ(outcome(d.file("new/deeper/x.bin"), "csv"), "1");
    EXPECT_EQ(read_file(d.file("new/deeper/x.bin")), "a\n1\n");
}

// Compares the folder's whole content, so a leftover temporary file fails the check whatever its
// name. Both lists are sorted because a directory is listed in no fixed order.
bool only_entries(const std::string& dir, std::vector<std::string> names) {
    std::vector<std::string> found;
    for (const auto& e : std::filesystem::directory_iterator(dir)) found.push_back(e.path().filename().string());
    std::sort(found.begin(), found.end());
    std::sort(names.begin(), names.end());
    return found == names;
}

TEST(Exporters, ReplacesWholeOrLeavesTheOldFile) {
    TempDir d;
    Rows r;
    r.names = {"text"};
    for (int i = 0; i < 20000; ++i) r.values.push_back({Value::text(std::string(50, 'x') + std::to_string(i))});
    write_file(d.file("old.csv"), "old content\n");
    ASSERT_EQ(chmod(d.file("old.csv").c_str(), 0600), 0);

    // A write that fails part-way (the file-size limit) leaves the old file and no leftovers.
    struct rlimit before {};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &before), 0);
    // By default SIGXFSZ ends the process when a write passes the file-size limit. Once ignored,
    // the write fails with an error that the exporter can return.
    std::signal(SIGXFSZ, SIG_IGN);
    struct rlimit small = before;
    small.rlim_cur = 300000;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    auto failed = export_query_result(r.view(), "t", d.file("old.csv"), {});
    // The limit holds for the whole process, so it is put back before the export's result is
    // checked; a failed ASSERT returns from the test at once.
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &before), 0);
    ASSERT_FALSE(failed);
    // The fixed part of the message is 27 characters long, so just the first three of the path are
    // compared. Which file in the folder the message names is left open.
    EXPECT_EQ(failed.error().message().substr(0, 30), "I/O error: File too large (" + d.path().substr(0, 3));
    EXPECT_EQ(read_file(d.file("old.csv")), "old content\n");
    EXPECT_TRUE(only_entries(d.path(), {"old.csv"}));

    auto done = export_query_result(r.view(), "t", d.file("old.csv"), {});
    ASSERT_TRUE(done) << done.error().message();
    EXPECT_EQ(*done, 20000u);
    // The header takes 5 bytes, and each row 50 letters and a line end. The numbers 0 to 19999
    // have 10 + 180 + 2700 + 36000 + 50000 = 88890 digits.
    EXPECT_EQ(read_file(d.file("old.csv")).size(), 5u + 20000 * 51 + 88890u);
    struct stat st {};
    ASSERT_EQ(stat(d.file("old.csv").c_str(), &st), 0);
    // The mode set on the old file before the export has to carry over to the file that replaces
    // it.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_TRUE(only_entries(d.path(), {"old.csv"}));

    // A directory in the way: the rename fails, nothing is left behind.
    std::filesystem::create_directories(d.file("adir.csv/inside"));
    EXPECT_FALSE(export_query_result(r.view(), "t", d.file("adir.csv"), {}));
    EXPECT_TRUE(only_entries(d.path(), {"old.csv", "adir.csv"}));
}

TEST(Exporters, LinkAtTheDestinationIsReplacedNotFollowed) {
    TempDir d;
    write_file(d.file("target.csv"), "keep\n");
    // The link's target is relative, so it resolves to target.csv in the same folder. An export
    // that wrote through the link would overwrite that file's content.
    ASSERT_EQ(symlink("target.csv", d.file("out.csv").c_str()), 0);
    Rows r;
    r.names = {"a"};
    r.values = {{Value::integer(1)}};
    ASSERT_TRUE(export_query_result(r.view(), "t", d.file("out.csv"), {}));
    EXPECT_EQ(read_file(d.file("target.csv")), "keep\n");
    EXPECT_FALSE(std::filesystem::is_symlink(d.file("out.csv")));
    EXPECT_EQ(read_file(d.file("out.csv")), "a\n1\n");
}

}  // namespace
}  // namespace pelmora::test
