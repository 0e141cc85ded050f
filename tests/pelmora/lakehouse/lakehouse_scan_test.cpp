// Format choice and the scan over files: names, endings, table functions, refusals, the
// row limit across files.
#include "pelmora/lakehouse/lakehouse_scan.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "pelmora/lakehouse/data_format.h"
#include "tests/pelmora/lakehouse/lake_test_support.h"

namespace pelmora::test {
namespace {

std::string outcome(const DbResult<DataFormat>& r) { return r ? data_format_name(*r) : r.error().message(); }

TEST(DataFormat, NamesAndPathEndings) {
    struct Case {
        std::optional<std::string_view> name;
        std::string_view path;
        std::string_view expect;
    };
    // Without a name the ending decides, in any letter case and with a final .gz set aside, so
    // x.gz has no ending left to judge by. A given name wins over the path and is trimmed and
    // lowercased, which is why the message says 'xml' while paths are quoted as written. An empty
    // name still counts as given: it is refused and does not fall back to the .csv ending.
    const Case cases[] = {
        {std::nullopt, "data/X.CSV.GZ", "Csv"},
        {std::nullopt, "a.tsv", "Tsv"},
        {std::nullopt, "a.json", "Jsonl"},
        {std::nullopt, "a.JSONL", "Jsonl"},
        {std::nullopt, "a.ndjson", "Jsonl"},
        {std::nullopt, "a.markdown", "Markdown"},
        {std::nullopt, "a.md", "Markdown"},
        {std::nullopt, "a.sqlite3", "Sqlite"},
        {std::nullopt, "a.db", "Sqlite"},
        {std::nullopt, "a.sql", "SqlDump"},
        {std::nullopt, "a.xlsx", "Excel"},
        {std::nullopt, "a.log", "Text"},
        {std::nullopt, "a.pelmo", "Pelmo"},
        {std::nullopt, ".csv", "Csv"},
        {std::nullopt, "x.gz", "SQL syntax error: Cannot infer data format from path 'x.gz'. Pass an explicit --format."},
        {std::nullopt, "A.TAR", "SQL syntax error: Cannot infer data format from path 'A.TAR'. Pass an explicit --format."},
        {std::nullopt, "", "SQL syntax error: Cannot infer data format from path ''. Pass an explicit --format."},
        {" Parquet ", "a.csv", "Parquet"},
        {"NDJSON", "a.csv", "Jsonl"},
        {"sqlite3", "", "Sqlite"},
        {"dump", "", "SqlDump"},
        {"", "a.csv", "SQL syntax error: Unsupported data format: ''"},
        {"XML", "a.csv", "SQL syntax error: Unsupported data format: 'xml'"},
    };
    for (const auto& c : cases) EXPECT_EQ(outcome(infer_data_format(c.name, c.path)), c.expect) << c.path;
}

// These names are a separate set from the format names above: md means Text here, read as document
// chunks, while a path ending in .md is inferred as Markdown, and markdown itself is no table
// function.
TEST(DataFormat, TableFunctionNames) {
    EXPECT_EQ(table_function_format(" READ_CSV "), DataFormat::Csv);
    EXPECT_EQ(table_function_format("read_md"), DataFormat::Text);
    EXPECT_EQ(table_function_format("md"), DataFormat::Text);
    EXPECT_EQ(table_function_format("ods"), DataFormat::Excel);
    EXPECT_EQ(table_function_format("read_sqlite"), DataFormat::Sqlite);
    EXPECT_FALSE(table_function_format("read_xls"));
    EXPECT_FALSE(table_function_format("markdown"));
}

// Each table gives its bracketed columns and then its rows, with nothing between tables, so a
// second bracket marks where the next one starts. A scan without tables gives an empty string, and
// an error gives its message alone.
std::string scan_outcome(std::string_view func, const std::string& path, std::optional<std::string_view> arg = {},
                         std::optional<uint64_t> limit = {}) {
    auto r = lakehouse_scan(func, path, arg, limit);
    if (!r) return r.error().message();
    std::string s;
    for (const auto& t : *r) {
        s += "[" + column_list(t) + "]";
        for (const auto& row : t.rows) s += " " + row_debug(row);
    }
    return s;
}

TEST(LakehouseScan, RefusalsComeWhenTheFirstFileIsReached) {
    TempDir d;
    write_file(d.file("a.csv"), "x\n1\n");
    mkdir(d.file("empty").c_str(), 0755);
    // No file matches this pattern either, so the message shows that the function name is checked
    // before the files are listed.
    EXPECT_EQ(scan_outcome("read_foo", d.file("nothing*")), "SQL syntax error: Unsupported data format: 'read_foo'");
    EXPECT_EQ(scan_outcome("read_sqlite", d.file("a.csv")),
              "SQL syntax error: read_sqlite('file.db', 'table_name') requires a target table argument");
    // The table argument is missing here as well, but the listing comes first and its error is the
    // one reported.
    EXPECT_EQ(scan_outcome("read_sqlite", d.file("none*.db")),
              "Database corrupted: No files matched Data Lake path or pattern '" + d.file("none*.db") + "'");
    EXPECT_EQ(scan_outcome("dump", d.file("a.csv")),
              "SQL syntax error: Direct SQL scan is not supported for SqlDump; use `pelmora convert` or `COPY` instead");
    EXPECT_EQ(scan_outcome("pelmora", d.file("a.csv")),
              "SQL syntax error: Direct SQL scan is not supported for Pelmo; use `pelmora convert` or `COPY` instead");
    // The function picks the format, not the ending, so a .csv file is refused as Parquet.
    EXPECT_EQ(scan_outcome("read_parquet", d.file("a.csv")),
              "Database corrupted: Parquet reading requires the 'lakehouse' feature");
    EXPECT_EQ(scan_outcome("read_xlsx", d.file("a.csv")), "Database corrupted: Excel reading requires the 'lakehouse' feature");
    EXPECT_EQ(scan_outcome("read_pdf", d.file("a.csv")),
              "Database corrupted: PDF extraction requires the 'lakehouse' feature to be enabled");
    // An empty folder gives no rows, even for a refused format.
    EXPECT_EQ(scan_outcome("read_parquet", d.file("empty")), "");
    EXPECT_EQ(scan_outcome("READ_CSV", d.file("a.csv")), "[x] Integer(1)");
}

TEST(LakehouseScan, RowLimitSpansFilesAndLeavesLaterOnesUnopened) {
    TempDir d;
    write_file(d.file("1.csv"), "a\n1\n2\n3\n");
    write_file(d.file("2.csv"), "b,c\n4,x\n5,y\n6,z\n");
    write_file(d.file("3.csv"), "a\n\xff\n");  // unreadable: fails if opened
    // The limit is one budget for the whole scan: 1.csv uses three of the five rows, 2.csv gives
    // the remaining two, and 3.csv, which would fail, is not reached.
    EXPECT_EQ(scan_outcome("read_csv", d.path(), {}, 5),
              "[a] Integer(1) Integer(2) Integer(3)[b,c] Integer(4)|Text(\"x\") Integer(5)|Text(\"y\")");
    // The first file uses up the limit exactly, so 2.csv does not even add a table with its
    // columns.
    EXPECT_EQ(scan_outcome("read_csv", d.path(), {}, 3), "[a] Integer(1) Integer(2) Integer(3)");
    EXPECT_EQ(scan_outcome("read_csv", d.file("3.csv")),
              "I/O error: Invalid or incomplete multibyte or wide character (" + d.file("3.csv") + ", line 2)");
    // A reader's error ends the scan: the rows of earlier files are not returned.
    EXPECT_EQ(scan_outcome("read_csv", d.path()), scan_outcome("read_csv", d.file("3.csv")));
}

// Reading ahead hands over the batches the plain scan gives, in order, refilling the row
// storage the sink leaves; a sink's error stops the reading, a reader's error comes after the
// batches before it.
TEST(LakehouseScan, ReadingAheadGivesTheSameBatches) {
    TempDir d;
    std::string text = "k,v\n";
    // Two rows in three carry a quoted field with doubled quotes and the rest a plain one, so both
    // kinds of field occur within a batch of seven.
    for (int i = 0; i < 1000; ++i)
        text += i % 3 ? fmt::format("{},\"a \"\"q\"\" {}\"\n", i, i) : fmt::format("{},plain {}\n", i, i);
    write_file(d.file("a.csv"), text);
    write_file(d.file("b.csv"), "x\n1\n");
    write_file(d.file("c.csv"), "x\n1\n\xff\n");
    auto batches = [&](const std::string& path, bool ahead, size_t stop_after) {
        std::string s;
        size_t n = 0;
        // The sink writes the batch out as text before it returns, because the row storage it
        // leaves may be refilled for a later batch.
        const LakeBatchSink sink = [&](LakeTable& b) -> DbResult<void> {
            s += "[" + column_list(b) + "]";
            for (const auto& row : b.rows) s += " " + row_debug(row);
            // The count is raised before it is compared, so it starts at 1 and a stop_after of 0
            // cannot match. The batch that triggers the error is already in the text.
            if (++n == stop_after) return std::unexpected(DbError::constraint("enough"));
            return {};
        };
        auto r = ahead ? lakehouse_scan_ahead("read_csv", path, {}, std::nullopt, 7, sink)
                       : lakehouse_scan_batches("read_csv", path, {}, std::nullopt, 7, sink);
        // Unlike scan_outcome, this keeps the batches delivered before an error and puts the
        // message after them.
        return s + (r ? "" : " " + r.error().message());
    };
    struct Case {
        std::string path;
        size_t stop_after;  // 0: never
        std::string ends_with;
    };
    // With seven rows to a batch, stopping after the first one ends at key 6. The 1000 rows of
    // a.csv make 142 full batches and one of six, so a stop after 50 in the folder scan still
    // falls inside a.csv.
    const Case cases[] = {
        {d.file("a.csv"), 0, "Integer(998)|Text(\"a \\\"q\\\" 998\") Integer(999)|Text(\"plain 999\")"},
        {d.file("a.csv"), 1, "Integer(6)|Text(\"plain 6\") Constraint violation: enough"},
        {d.path(), 50, "Constraint violation: enough"},
        {d.path(), 0, "[x] Integer(1) I/O error: Invalid or incomplete multibyte or wide character (" +
                          d.file("c.csv") + ", line 3)"},
    };
    for (const auto& c : cases) {
        const std::string plain = batches(c.path, false, c.stop_after);
        // The plain scan is checked against a written ending first; otherwise the comparison below
        // would also pass if both ways went wrong alike. The min keeps substr in range when the
        // output is shorter than 200 characters.
        EXPECT_TRUE(plain.ends_with(c.ends_with)) << plain.substr(plain.size() - std::min<size_t>(plain.size(), 200));
        EXPECT_EQ(batches(c.path, true, c.stop_after), plain) << c.path << " " << c.stop_after;
    }
}

// A heading line starts a new chunk and its words go into the heading column, not the content.
// Text before the first heading, and text under a # without words, take the file name as heading.
// chunk_id counts from 1 and chunk_index from 0, and char_count is the length of the content, 5
// for alpha.
TEST(LakehouseScan, DocumentsBecomeChunkRows) {
    TempDir d;
    write_file(d.file("notes.md"), "intro\n# First\nalpha\n#\nbeta\n");
    EXPECT_EQ(scan_outcome("read_md", d.file("notes.md")),
              "[chunk_id,source,page,chunk_index,heading,content,char_count]"
              " Integer(1)|Text(\"notes.md\")|Integer(1)|Integer(0)|Text(\"notes.md\")|Text(\"intro\")|Integer(5)"
              " Integer(2)|Text(\"notes.md\")|Integer(1)|Integer(1)|Text(\"First\")|Text(\"alpha\")|Integer(5)"
              " Integer(3)|Text(\"notes.md\")|Integer(1)|Integer(2)|Text(\"notes.md\")|Text(\"beta\")|Integer(4)");
    // The row limit counts chunks here, so a limit of 1 ends the scan after the text before the
    // first heading.
    EXPECT_TRUE(scan_outcome("read_text", d.file("notes.md"), {}, 1)
                    .ends_with("[chunk_id,source,page,chunk_index,heading,content,char_count] Integer(1)|Text(\"notes.md\")|"
                               "Integer(1)|Integer(0)|Text(\"notes.md\")|Text(\"intro\")|Integer(5)"));
}

}  // namespace
}  // namespace pelmora::test
