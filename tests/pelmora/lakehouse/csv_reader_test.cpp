// CSV and TSV reading: records under RFC 4180 quoting, the delimiter choice, typing,
// header names, partitions, refusals, and files written by python's csv module.
#include "pelmora/lakehouse/csv_stream.h"

#include <gtest/gtest.h>

#include <filesystem>

#include <fmt/format.h>

#include "pelmora/lakehouse/field_typing.h"
#include "tests/pelmora/lakehouse/lake_test_support.h"

namespace pelmora::test {
namespace {

// Flattens a read into one string, so a single EXPECT_EQ checks names, values and types together:
// the column list in brackets, then a space before each row's debug form. A refused file gives its
// error message instead, so a table of cases can mix results and refusals.
std::string read_outcome(const std::string& path, std::optional<char> delimiter = {}, const PartitionPairs& parts = {},
                         std::optional<uint64_t> limit = {}) {
    auto t = read_delimited_file(path, delimiter, parts, limit);
    if (!t) return t.error().message();
    std::string s = "[" + column_list(*t) + "]";
    for (const auto& row : t->rows) s += " " + row_debug(row);
    return s;
}

// The caller picks the file name because the extension takes part in choosing the delimiter. The
// name may hold folders, as in data.tsv.d/f.csv, so the parent folders are made before the file is
// written.
std::string read_text(std::string_view name, std::string_view content, std::optional<char> delimiter = {}) {
    TempDir d;
    const std::string path = d.file(std::string(name));
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    write_file(path, content);
    std::string out = read_outcome(path, delimiter);
    // Messages name the file: show it without the folder.
    for (size_t at; (at = out.find(d.path() + "/")) != std::string::npos;) out.erase(at, d.path().size() + 1);
    return out;
}

TEST(CsvReader, RecordsFieldsAndQuoting) {
    struct Case {
        std::string_view content, expect;
    };
    // Quotes group characters but do not force a type: a quoted 42 is still an integer and a
    // quoted empty field is still Null. Text after a closing quote is appended to the field, so
    // "q"tail gives qtail. In the file of three line ends the first empty line is taken as the
    // header, whose one empty name becomes col_0, and the other two are skipped as blank. In the
    // last case the byte order mark is dropped and the quote behind it still opens a field.
    const Case cases[] = {
        {"a,b\r\n1,x\r\n2,y\r\n", "[a,b] Integer(1)|Text(\"x\") Integer(2)|Text(\"y\")"},
        {"a,b\n\n   \n\r\n\xe3\x80\x80\n1,x\n", "[a,b] Integer(1)|Text(\"x\")"},  // blank lines, U+3000 too
        // A quote inside an unquoted field is a character, and joins no lines.
        {"id,size\n1,5\" disk\n2,7\" disk\n", "[id,size] Integer(1)|Text(\"5\\\" disk\") Integer(2)|Text(\"7\\\" disk\")"},
        {"a,b\n\"x,\"\"y\"\"\nz\",2\n", "[a,b] Text(\"x,\\\"y\\\"\\nz\")|Integer(2)"},
        {"a,b\n\"q\"tail,2\n", "[a,b] Text(\"qtail\")|Integer(2)"},
        {"a,b,c\n\"x\"\"y\",\"\",z\"w\n", "[a,b,c] Text(\"x\\\"y\")|Null|Text(\"z\\\"w\")"},
        {"a,b\n\"q\"\"\",[1,\"2]\"\n", "[a,b] Text(\"q\\\"\")|Text(\"[1,\\\"2]\\\"\")"},
        {"a,b\n\"42\",\"\"\"\"tail\n", "[a,b] Integer(42)|Text(\"\\\"tail\")"},
        {"a,b\n\"x\r\n\",\r\n,\"\"\n", "[a,b] Text(\"x\\r\\n\")|Null Null|Null"},
        {"v,n\n[0.5, 1.5],1\n", "[v,n] Text(\"[0.5, 1.5]\")|Integer(1)"},
        {"a,b\n 42 , abc \n", "[a,b] Integer(42)|Text(\" abc \")"},
        {"a,b\n1,2", "[a,b] Integer(1)|Integer(2)"},  // no final line end
        {"", "[]"},
        {"\n\n\n", "[col_0]"},
        {"\xEF\xBB\xBF\"Name\",Age\nann,3\n", "[name,age] Text(\"ann\")|Integer(3)"},
    };
    for (const auto& c : cases) EXPECT_EQ(read_text("f.csv", c.content), c.expect) << c.content;
}

// A '[' protects the delimiters up to its ']' on the same line; one left open is plain
// text, as python's csv module and pandas read it.
TEST(CsvReader, OnlyABracketThatClosesOnItsLineHoldsDelimiters) {
    struct Case {
        std::string_view content, expect;
    };
    // In [x,[1,2],3 the one ']' pairs with the nearer '[', so the outer bracket stays open and its
    // comma splits: [x, then [1,2], then 3. With enough closers, [1,[2,3]],x keeps the nested list
    // as one field. The ']' in x],[y,z has no '[' before it and closes nothing.
    const Case cases[] = {
        {"a,b,c\n1,[x,2\n3,y,4\n", "[a,b,c] Integer(1)|Text(\"[x\")|Integer(2) Integer(3)|Text(\"y\")|Integer(4)"},
        {"a,b,c\n[x,[1,2],3\n", "[a,b,c] Text(\"[x\")|Text(\"[1,2]\")|Integer(3)"},
        {"a,b\n[[1,2],x\n", "[a,b] Text(\"[[1,2]\")|Text(\"x\")"},
        {"a,b\n[1,[2,3]],x\n", "[a,b] Text(\"[1,[2,3]]\")|Text(\"x\")"},
        {"a,b,c\nx],[y,z\n", "[a,b,c] Text(\"x]\")|Text(\"[y\")|Text(\"z\")"},
        // The quote after an open '[' begins a quoted field that runs on to the next line.
        {"a,b,c,d\n1,[x,\"p\nq\",3\n", "[a,b,c,d] Integer(1)|Text(\"[x\")|Text(\"p\\nq\")|Integer(3)"},
        {"a,b,c\n\"q\nr\",[x,y\n", "[a,b,c] Text(\"q\\nr\")|Text(\"[x\")|Text(\"y\")"},
    };
    for (const auto& c : cases) EXPECT_EQ(read_text("f.csv", c.content), c.expect) << c.content;
    // The header's own split, and a bracket closed only on the next line of a record.
    std::vector<std::string> fields;
    // The bracket in the quoted last field is plain data, and the line end is left out of the
    // field. Both calls get the same vector, and the exact comparisons show that the second call
    // replaces what the first one left in it.
    csv_split_fields("[a,b,\"[\"\n", ',', fields);
    EXPECT_EQ(fields, (std::vector<std::string>{"[a", "b", "["}));
    csv_split_fields("\"x\ny\",[z,\"w\n]\"", ',', fields);
    EXPECT_EQ(fields, (std::vector<std::string>{"x\ny", "[z", "w\n]"}));
}

TEST(CsvReader, FieldCountMismatchFailsWithLineAndCounts) {
    EXPECT_EQ(read_text("f.csv", "a,b\n1,2\n\n1,2,3\n"),
              "Database corrupted: Record at line 4 of 'f.csv' has 3 fields, the header has 2");
    EXPECT_EQ(read_text("f.csv", "a,b\n\"multi\nline\",2\nonly\n"),
              "Database corrupted: Record at line 4 of 'f.csv' has 1 fields, the header has 2");
    // An unclosed quote runs to the end of the file as one record.
    EXPECT_EQ(read_text("f.csv", "a,b\n1,\"open\n2,3\n4,5\n"), "[a,b] Integer(1)|Text(\"open\\n2,3\\n4,5\")");
    EXPECT_EQ(read_text("f.csv", "a,b\n\"open,1\n2,3\n"),
              "Database corrupted: Record at line 2 of 'f.csv' has 1 fields, the header has 2");
}

// The second argument is the delimiter to fall back on. With a comma there, the candidate seen
// more often outside quotes wins: a|b|c|d,e has three bars against one comma. One comma against
// one semicolon stays with the comma, and so does a header with no delimiter. A tab passed there
// is kept even though the header holds commas.
TEST(CsvReader, DelimiterFollowsTheHeaderAndTheFilesOwnExtension) {
    EXPECT_EQ(detect_delimiter("Name;Age;City\n", ','), ';');
    EXPECT_EQ(detect_delimiter("a,b;c\n", ','), ',');
    EXPECT_EQ(detect_delimiter("a|b|c|d,e\n", ','), '|');
    EXPECT_EQ(detect_delimiter("abc\n", ','), ',');
    EXPECT_EQ(detect_delimiter("\"x,y\";z\n", ','), ';');
    EXPECT_EQ(detect_delimiter("size 5\",b;c;d\n", ','), ';');  // the quote opens nothing
    EXPECT_EQ(detect_delimiter("a,b,c\n", '\t'), '\t');
    // The records after the header split by the header's delimiter, brackets included.
    EXPECT_EQ(read_text("f.csv", "Name;Age\nann;3\n\"b;o\";4\n"), "[name,age] Text(\"ann\")|Integer(3) Text(\"b;o\")|Integer(4)");
    EXPECT_EQ(read_text("f.csv", "a|b|c\n1|x,y|[2|3]\n"), "[a,b,c] Integer(1)|Text(\"x,y\")|Text(\"[2|3]\")");
    EXPECT_EQ(read_text("f.tsv", "a\tb\n\t\n1\t2\n"), "[a,b] Integer(1)|Integer(2)");  // a line of tabs is blank
    EXPECT_EQ(read_text("data.tsv.d/f.csv", "a,b\n1,2\n"), "[a,b] Integer(1)|Integer(2)");
    EXPECT_EQ(read_text("F.TSV", "a,b\tc\n1,2\t3\n"), "[a_b,c] Text(\"1,2\")|Integer(3)");
    EXPECT_EQ(read_text("f.csv", "a,b\tc\n1,2\t3\n", '\t'), "[a_b,c] Text(\"1,2\")|Integer(3)");
}

TEST(CsvReader, FieldTyping) {
    struct Case {
        std::string_view text, expect;
    };
    // Blanks around a number are ignored, but a text keeps its own. The lowest 64-bit integer
    // still fits, while one past the highest goes over to Real. 1e-400 underflows to zero and
    // stays a number; 1e400 would be infinite and stays text, as do NaN and inf. Leading zeros and
    // a plus sign are lost.
    const Case cases[] = {
        {"", "Null"}, {"   ", "Null"}, {"NULL", "Null"}, {"Null", "Null"}, {"\\N", "Null"},
        {"007", "Integer(7)"}, {"+5", "Integer(5)"}, {"-", "Text(\"-\")"}, {" 42 ", "Integer(42)"},
        {"-9223372036854775808", "Integer(-9223372036854775808)"},
        {"9223372036854775808", "Real(9.223372036854776e18)"}, {"1e3", "Real(1000.0)"}, {".5", "Real(0.5)"},
        {"5.", "Real(5.0)"}, {"-.5e-1", "Real(-0.05)"}, {"1e-400", "Real(0.0)"}, {"1e400", "Text(\"1e400\")"},
        {"NaN", "Text(\"NaN\")"}, {"inf", "Text(\"inf\")"}, {"true", "Text(\"true\")"},
        {" abc ", "Text(\" abc \")"}, {"[1,2,3]", "Text(\"[1,2,3]\")"}, {"0x1F", "Text(\"0x1F\")"},
        {"1e", "Text(\"1e\")"}, {"1_000", "Text(\"1_000\")"},
    };
    for (const auto& c : cases) EXPECT_EQ(value_debug(infer_field_value(c.text)), c.expect) << c.text;
}

TEST(CsvReader, HeaderNamesAreNormalisedAndUnique) {
    auto names = [](std::vector<std::string> in) {
        std::string s;
        for (const auto& n : normalize_column_names(in)) s += n + ";";
        return s;
    };
    // A name with nothing usable in it takes its zero-based position, so the empty third name
    // becomes col_2 and # becomes col_3. A leading digit gets c_ in front, and a two-byte
    // character turns into a single underscore.
    EXPECT_EQ(names({"Order Date", "1st", "", "#", "\xc3\x9cnit", "\xEF\xBB\xBFid", " x "}),
              "order_date;c_1st;col_2;col_3;_nit;id;x;");
    EXPECT_EQ(names({"a", "A", "a"}), "a;a_1;a_2;");
    // A generated suffix can collide with a name that comes later: the second a takes a_1, so the
    // real a_1 moves on to a_1_1. In the next case a_1 is taken first, and the second a goes on to
    // a_2.
    EXPECT_EQ(names({"a", "a", "a_1"}), "a;a_1;a_1_1;");
    EXPECT_EQ(names({"a_1", "a", "a"}), "a_1;a;a_2;");
    EXPECT_EQ(names({"x y", "x_y", "x-y"}), "x_y;x_y_1;x_y_2;");
}

TEST(CsvReader, PartitionsAddColumnsNotAlreadyThere) {
    TempDir d;
    write_file(d.file("f.csv"), "id,YEAR\n1,1999\n");
    // The header's YEAR is normalised to year before the partition names are compared, so the
    // file's 1999 wins over the partition's 2024 and region is the one column added.
    EXPECT_EQ(read_outcome(d.file("f.csv"), {}, {{"year", "2024"}, {"region", "eu"}}),
              "[id,year,region] Integer(1)|Integer(1999)|Text(\"eu\")");
    write_file(d.file("g.csv"), "id\n1\n2\n");
    // Of two partition pairs with the same key the first one counts, and its text is typed like a
    // field: 2024 comes out as an integer. The limit of 1 leaves out the row 2.
    EXPECT_EQ(read_outcome(d.file("g.csv"), {}, {{"year", "2024"}, {"year", "2025"}}, 1), "[id,year] Integer(1)|Integer(2024)");
}

TEST(CsvReader, RefusedAndUnreadableFiles) {
    TempDir d;
    write_file(d.file("x.csv.gz"), "a\n1\n");
    EXPECT_EQ(read_outcome(d.file("x.csv.gz")), "Database corrupted: Gzip (.gz) decompression requires the 'lakehouse' feature");
    EXPECT_EQ(read_outcome(d.file("missing.csv.gz")),
              "I/O error: No such file or directory (" + d.file("missing.csv.gz") + ")");
    write_file(d.file("bad.csv"), "a\nok\n\"multi\nli\xc3\x28ne\"\n");
    EXPECT_EQ(read_outcome(d.file("bad.csv")),
              "I/O error: Invalid or incomplete multibyte or wide character (" + d.file("bad.csv") + ", line 4)");
    write_file(d.file("plain.csv"), "a,b\nok,1\nb\xff,2\n");
    EXPECT_EQ(read_outcome(d.file("plain.csv")),
              "I/O error: Invalid or incomplete multibyte or wide character (" + d.file("plain.csv") + ", line 3)");
}

// A header wider than the limit is refused with its count before any row is read; one at
// the limit reads.
TEST(CsvReader, HeadersPastTheColumnLimitAreRefusedWithTheirCount) {
    TempDir d;
    for (const size_t width : {kMaxLakeColumns, kMaxLakeColumns + 1}) {
        std::string text;
        for (size_t c = 0; c < width; ++c) text += fmt::format("{}c{}", c ? "," : "", c);
        text += "\n";
        for (size_t c = 0; c < width; ++c) text += c ? ",1" : "1";
        text += "\n";
        write_file(d.file("wide.csv"), text);
        auto t = read_delimited_file(d.file("wide.csv"), std::nullopt, {}, std::nullopt);
        if (width == kMaxLakeColumns) {
            ASSERT_TRUE(t) << t.error().message();
            EXPECT_EQ(t->columns->size(), width);
            ASSERT_EQ(t->rows.size(), 1u);
            EXPECT_EQ(t->rows[0].size(), width);
        } else {
            ASSERT_FALSE(t);
            // The counts are spelled out rather than taken from kMaxLakeColumns, so a change of
            // the limit has to be made here as well.
            EXPECT_EQ(t.error().message(),
                      fmt::format("Database corrupted: '{}' has 100001 columns, over the limit of 100000", d.file("wide.csv")));
        }
    }
}

// Lines ended by CR alone would make the whole file its header: refused, never 0 rows.
TEST(CsvReader, CarriageReturnOnlyLineEndsAreRefused) {
    const std::string refusal =
        "Database corrupted: 'f.csv' ends its lines with a carriage return alone; only LF and CR LF line ends are read";
    struct Case {
        std::string_view content, expect;
    };
    // A lone CR as the file's last byte has no text after it, so a,b and CR is a plain header
    // without rows. Where two CRs stand before the LF, both are dropped from the header's end. The
    // views in the table point into the refusal string, which has to outlive it.
    const Case cases[] = {
        {"a,b\r1,2\r3,4\r", refusal},
        {"a,b\r\r1,2\r", refusal},
        {"a,b\r1,2", refusal},
        // A CR inside quotes is data; CR LF and a CR before the end are line ends.
        {"\"a\rx\",b\r\n1,2\r\n", "[a_x,b] Integer(1)|Integer(2)"},
        {"a,b\r\r\n1,2\n", "[a,b] Integer(1)|Integer(2)"},
        {"a,b\r", "[a,b]"},
    };
    for (const auto& c : cases) EXPECT_EQ(read_text("f.csv", c.content), c.expect) << c.content;
}

TEST(CsvReader, RecordsAcrossBufferRefillsKeepTheirLines) {
    TempDir d;
    std::string big(600000, 'q');
    std::string text = "k,v\n";
    for (int i = 0; i < 30000; ++i) text += std::to_string(i) + ",row" + std::to_string(i) + "\n";
    text += "30000,\"" + big + "\n" + big + "\"\n";
    for (int i = 0; i < 3; ++i) text += "x,y\n";
    text += "1,2,3\n";
    write_file(d.file("big.csv"), text);
    EXPECT_EQ(read_outcome(d.file("big.csv")),
              "Database corrupted: Record at line 30007 of '" + d.file("big.csv") + "' has 3 fields, the header has 2");
    auto t = read_delimited_file(d.file("big.csv"), std::nullopt, {}, 30001);
    ASSERT_TRUE(t) << t.error().message();
    ASSERT_EQ(t->rows.size(), 30001u);
    EXPECT_EQ(value_debug(t->rows[29999][1]), "Text(\"row29999\")");
    EXPECT_EQ(t->rows[30000][1].as_text(), big + "\n" + big);
}

// Python's csv module writes the rows in each quoting mode; every field reads back equal.
TEST(CsvReader, ReadsWhatPythonsCsvModuleWrites) {
    LAKE_REQUIRE_ORACLE(kPython);
    TempDir d;
    const std::string rich =
        R"([["id","text","num"],[1,"plain",0.5],[2,"with,comma",-3],[3,"quote \"inside\" and 5\" disk",1e300],)"
        R"([4,"multi\nline\r\nand CR\r",7],[5,"  padded  ",0],[6,"\u00fcn\u00efc\u00f8d\u00e9 \ud83d\ude00",2],)"
        R"([7,"",3],[8,"[1,2,3]",4],[9,"tab\there",6],[10,"\"",-0.25]])";
    // The mode none gets these rows because their texts hold no comma, quote or line break, which
    // would need quoting or escaping to be read back.
    const std::string plain = R"([["id","text"],[1,"plain"],[2,"  padded "],[3,"\u00fcn\u00ef"],[4,"a[b]c"]])";
    const auto expected_rich = parse_json_or_fail(rich);
    write_file(d.file("w.json"), rich);
    write_file(d.file("w.plain.json"), plain);
    run_tool({kPython, oracle_script(), "write-csv", d.file("w")});
    for (const char* mode : {"minimal", "all", "nonnumeric", "none"}) {
        for (const char* term : {"crlf", "lf"}) {
            SCOPED_TRACE(std::string(mode) + " " + term);
            const std::string path = d.file(fmt::format("w.{}.{}.csv", mode, term));
            const bool none = std::string_view(mode) == "none";
            const auto rows = parse_json_or_fail(none ? plain : rich);

            auto lake = open_lake_reader(path);
            ASSERT_TRUE(lake);
            // This pass checks the raw fields, before any typing. The reader hands out the header
            // as an ordinary record, so the loop starts with the first JSON row.
            CsvRecordReader reader(std::move(*lake), ',');
            std::vector<std::string_view> fields;
            for (const auto& want : *rows.array()) {
                auto more = reader.next_fields(fields);
                ASSERT_TRUE(more && *more);
                ASSERT_EQ(fields.size(), want.array()->size());
                for (size_t i = 0; i < fields.size(); ++i) {
                    std::string text;
                    const auto& w = (*want.array())[i];
                    if (auto* s = std::get_if<std::string>(&w.v)) text = *s;
                    else json::write_compact_json(w, text);
                    // Reals are compared by value because the spelling may differ: Python writes
                    // 1e300 as 1e+300.
                    if (auto* f = std::get_if<double>(&w.v)) EXPECT_EQ(std::stod(std::string(fields[i])), *f);
                    else EXPECT_EQ(fields[i], text) << "row " << reader.record_line();
                }
            }
            auto end = reader.next_fields(fields);
            ASSERT_TRUE(end);
            EXPECT_FALSE(*end);

            if (none) continue;
            // Typed: numbers as numbers, texts as they were, the empty text as Null.
            auto t = read_delimited_file(path, std::nullopt, {}, std::nullopt);
            ASSERT_TRUE(t) << t.error().message();
            // The JSON rows count the header as well, hence one less here and r + 1 below.
            ASSERT_EQ(t->rows.size(), expected_rich.array()->size() - 1);
            for (size_t r = 0; r < t->rows.size(); ++r) {
                const auto& want = *(*expected_rich.array())[r + 1].array();
                EXPECT_EQ(value_debug(t->rows[r][0]), "Integer(" + std::to_string(std::get<int64_t>(want[0].v)) + ")");
                const std::string& s = std::get<std::string>(want[1].v);
                // An empty text is typed as Null even when it was written in quotes, while the
                // padded text of row 5 keeps its blanks.
                EXPECT_EQ(value_debug(t->rows[r][1]), s.empty() ? "Null" : value_debug(Value::text(s)));
                const Value& n = t->rows[r][2];
                if (auto* i = std::get_if<int64_t>(&want[2].v)) EXPECT_EQ(value_debug(n), value_debug(Value::integer(*i)));
                else EXPECT_EQ(value_debug(n), value_debug(Value::real(std::get<double>(want[2].v))));
            }
        }
    }
}

}  // namespace
}  // namespace pelmora::test
