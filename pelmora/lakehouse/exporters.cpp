/*
 * Writes rows of values as CSV, TSV, JSON Lines or a SQL script. A RowExporter appends each row to
 * the buffer of its ExportFile, and finish() ends the script if there is one and commits the file;
 * an exporter destroyed before that leaves the destination untouched. SQL dumps hold back their
 * first rows to choose column types before the CREATE TABLE is written. The free functions at the
 * end make an exporter, feed it the rows and return the number written.
 */
#include "pelmora/lakehouse/exporters.h"

#include <charconv>
#include <cmath>
#include <algorithm>

#include <fmt/format.h>

#include "pelmora/json/json_writer.h"
#include "pelmora/lakehouse/data_format.h"
#include "pelmora/lakehouse/export_file.h"
#include "pelmora/lakehouse/field_typing.h"
#include "pelmora/sql/lexer.h"
#include "pelmora/sql/parser.h"
#include "platform/ascii_text.h"
#include "platform/unicode.h"

namespace pelmora {

namespace {

// Rows held in memory before the column types of a dump are chosen.
constexpr size_t kDumpTypeRows = 100;
// Rows put into one INSERT statement.
constexpr size_t kDumpBatchRows = 250;

void append_integer(std::string& out, int64_t v) {
    // The longest int64_t, "-9223372036854775808", takes 20 characters; to_chars adds no
    // terminator, so the end comes from r.ptr.
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    out.append(buf, r.ptr);
}

void append_f32_plain(std::string& out, float f) {
    if (std::isnan(f)) {
        out += "NaN";
    } else if (std::isinf(f)) {
        out += f < 0 ? "-inf" : "inf";
    } else {
        char buf[64];
        // Converting the float itself, not a widened double, keeps the text short: 0.1f gives
        // "0.1". The fixed form never uses an exponent.
        auto r = std::to_chars(buf, buf + sizeof buf, f, std::chars_format::fixed);
        out.append(buf, r.ptr);
    }
}

// Gives "[1,0.5]" without blanks, and "[]" for an empty vector. CSV fields and SQL literals share
// this text.
std::string vector_text(const std::vector<float>& v) {
    std::string s = "[";
    for (size_t i = 0; i < v.size(); ++i) {
        if (i) s += ',';
        append_f32_plain(s, v[i]);
    }
    s += ']';
    return s;
}

void append_csv_value(std::string& out, const Value& v, char d) {
    switch (v.kind()) {
        // NULL is an empty field. It stays apart from an empty text because write_csv_field quotes
        // the latter.
        case Value::Kind::Null: break;
        case Value::Kind::Integer: append_integer(out, v.as_integer()); break;
        case Value::Kind::Real:
            // "-0" would read back as the integer 0; "-0.0" keeps the sign.
            if (v.as_real() == 0 && std::signbit(v.as_real())) out += "-0.0";
            else format_plain_shortest(v.as_real(), out);
            break;
        case Value::Kind::Text: write_csv_field(out, v.as_text(), d); break;
        case Value::Kind::Blob: out += "0x" + hex_lower(v.as_blob()); break;
        // In CSV the commas of "[1,2]" force quotes; in TSV the same text is written bare, its
        // brackets being balanced.
        case Value::Kind::Vector: write_csv_field(out, vector_text(v.as_vector()), d); break;
    }
}

void append_json_value(json::JsonWriter& w, const Value& v) {
    switch (v.kind()) {
        case Value::Kind::Null: w.null(); break;
        case Value::Kind::Integer: w.i64(v.as_integer()); break;
        case Value::Kind::Real: w.f64(v.as_real()); break;  // non-finite: null
        case Value::Kind::Text: w.string(v.as_text()); break;
        case Value::Kind::Blob: w.string("0x" + hex_lower(v.as_blob())); break;
        case Value::Kind::Vector:
            w.begin_array();
            for (float f : v.as_vector()) w.f64(static_cast<double>(f));
            w.end_array();
            break;
    }
}

// The lexer has no quoted identifiers: a name is written as it stands, and only a name that
// reads back as itself (a table name as one plain word, a column name as the parser takes
// one) can be written at all.
DbResult<void> check_dump_name(std::string_view name, bool table) {
    // A name must come out as exactly one token, so one holding several words is refused. The
    // comparisons below also refuse a name that is handed back altered.
    auto tokens = tokenize_sql(name);
    bool ok = tokens && tokens->size() == 1;
    if (ok && table) {
        ok = (*tokens)[0].is(Tok::Ident) && (*tokens)[0].text() == name;
    } else if (ok) {
        size_t pos = 0;
        auto read = expect_identifier(*tokens, pos);
        ok = read && *read == name;
    }
    if (ok) return {};
    return std::unexpected(DbError::sql_syntax(
        fmt::format("A SQL dump cannot name the {} '{}': it does not read back as an identifier; rename it with AS",
                    table ? "table" : "column", name)));
}

// The shortest text that reads back to the same double, in exponent form where that is
// shorter, always with a point or an exponent so the lexer reads a float.
void append_real_literal(std::string& out, double d) {
    // The value must be finite, which append_sql_literal checks first. 1.0 prints as "1" and
    // becomes "1.0"; 1e22 prints as "1e+22" and stays so.
    char buf[64];
    auto r = std::to_chars(buf, buf + sizeof buf, d);
    const std::string_view text(buf, static_cast<size_t>(r.ptr - buf));
    out += text;
    if (text.find_first_of(".e") == std::string_view::npos) out += ".0";
}

void append_sql_literal(std::string& out, const Value& v) {
    switch (v.kind()) {
        case Value::Kind::Null: out += "NULL"; break;
        case Value::Kind::Integer: append_integer(out, v.as_integer()); break;
        case Value::Kind::Real:
            // No literal stands for NaN or an infinity; a REAL column reads them from text.
            if (std::isfinite(v.as_real())) append_real_literal(out, v.as_real());
            else if (std::isnan(v.as_real())) out += "'NaN'";
            else out += v.as_real() < 0 ? "'-inf'" : "'inf'";
            break;
        case Value::Kind::Text:
        case Value::Kind::Vector: {
            const std::string text = v.kind() == Value::Kind::Text ? v.as_text() : vector_text(v.as_vector());
            out += '\'';
            for (size_t i = 0; i < text.size(); ++i) {
                const char c = text[i];
                // Readers of SQL scripts take a CR before a LF for a line end and drop it,
                // even inside a literal; the escape keeps it.
                if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') {
                    out += "\\r";
                    continue;
                }
                if (c == '\'') out += c;
                // The lexer takes a backslash before 0, \, n, r, t or the quote for an escape;
                // only there is it doubled, so other texts read the same in other SQL tools.
                if (c == '\\') {
                    const char next = i + 1 < text.size() ? text[i + 1] : '\'';
                    if (std::string_view("0\\nrt'").find(next) != std::string_view::npos) out += c;
                }
                out += c;
            }
            out += '\'';
            break;
        }
        case Value::Kind::Blob: {
            out += "X'";
            static const char kHex[] = "0123456789ABCDEF";
            for (uint8_t b : v.as_blob()) {
                // High half first: the byte 171 gives 10 and 11, written "AB".
                out += kHex[b >> 4];
                out += kHex[b & 15];
            }
            out += '\'';
            break;
        }
    }
}

// A vector column keeps its kind when the first rows agree on the length.
std::string dump_type(const std::vector<std::vector<Value>>& rows, size_t column) {
    for (const auto& values : rows) {
        // NULLs and rows too short to have the column say nothing about its type. The first other
        // value decides, and only for vectors are the remaining rows looked at.
        if (column >= values.size() || values[column].is_null()) continue;
        switch (values[column].kind()) {
            case Value::Kind::Integer: return "INTEGER";
            case Value::Kind::Real: return "REAL";
            case Value::Kind::Blob: return "BLOB";
            case Value::Kind::Vector: {
                const size_t n = values[column].as_vector().size();
                // Lengths 3, 3 and 4 give TEXT, as VECTOR(n) has room for one length only. An
                // empty vector gives TEXT too.
                for (const auto& other : rows)
                    if (column < other.size() && other[column].kind() == Value::Kind::Vector &&
                        other[column].as_vector().size() != n)
                        return "TEXT";
                if (n == 0) return "TEXT";
                return fmt::format("VECTOR({})", n);
            }
            default: return "TEXT";
        }
    }
    // A column that is NULL in all the waiting rows.
    return "TEXT";
}

// Takes the exporter by value, so when a row fails its destructor removes the temporary file. The
// names and values pointers of each row must not be null.
DbResult<uint64_t> export_all(RowExporter exporter, std::span<const ExportRow> rows) {
    for (const auto& row : rows)
        if (auto r = exporter.add(*row.names, *row.values); !r) return std::unexpected(r.error());
    return exporter.finish();
}

}  // namespace

// Two digits per byte and no prefix; the callers here put "0x" in front.
std::string hex_lower(std::span<const uint8_t> bytes) {
    static const char kHex[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (uint8_t b : bytes) {
        out += kHex[b >> 4];
        out += kHex[b & 15];
    }
    return out;
}

void write_csv_field(std::string& out, std::string_view text, char d) {
    // The delimiter must not be a byte above ']', because the quick test in the loop passes over
    // all of those. RowExporter uses a comma or a tab.
    bool quote = false;
    int depth = 0;
    for (char c : text) {
        // Most bytes are none of the six: one test passes them.
        if (static_cast<unsigned char>(c) > ']' || (c > '"' && c != d && c != '[' && c != ']')) continue;
        if (c == d || c == '"' || c == '\n' || c == '\r') {
            quote = true;
            break;
        }
        // Counts the brackets still open. A text ending with one open, such as "[1", is quoted,
        // while a surplus ']' is ignored and "a]" stays bare.
        if (c == '[') ++depth;
        else if (c == ']' && depth > 0) --depth;
    }
    // A text that would read back as NULL (empty, blank, "NULL", \N) is quoted too.
    if (!quote && depth == 0 && !field_reads_as_null(text)) {
        out += text;
        return;
    }
    out += '"';
    // Copies up to and including each quote, then adds a second one: a"b is written as "a""b".
    // After a quote at the very end, start equals the size and the last copy is empty.
    for (size_t start = 0;;) {
        const size_t q = text.find('"', start);
        out.append(text.substr(start, q == std::string_view::npos ? std::string_view::npos : q + 1 - start));
        if (q == std::string_view::npos) break;
        out += '"';
        start = q + 1;
    }
    out += '"';
}

RowExporter::RowExporter(ExportFile file, DataFormat format, std::string dump_table)
    : file_(std::move(file)), format_(format), dump_table_(std::move(dump_table)) {}

// The format is not checked here and must be one of the four that open() lets through, since add()
// handles all but CSV, TSV and JSON Lines as a dump. The script's opening lines go into the buffer
// at once, so a dump without rows has them too.
DbResult<RowExporter> RowExporter::create(const std::string& path, DataFormat format, std::string_view dump_table_name) {
    auto file = ExportFile::create(path);
    if (!file) return std::unexpected(file.error());
    RowExporter out(std::move(*file), format, std::string(dump_table_name));
    if (format == DataFormat::SqlDump) out.file_.buffer() += "-- PelmoraDB Universal SQL Dump\nBEGIN TRANSACTION;\n";
    return out;
}

DbResult<RowExporter> RowExporter::open(const std::string& path, std::optional<std::string_view> format_name,
                                        std::string_view dump_table_name) {
    // For "a.csv.gz" this gives Csv, so the ending has to be tested separately below. All refusals
    // come before create(), and a refused export therefore makes no folder or file.
    auto format = infer_data_format(format_name, path);
    if (!format) return std::unexpected(format.error());
    switch (*format) {
        case DataFormat::Parquet: return std::unexpected(DbError::corrupted("Parquet export requires the 'lakehouse' feature"));
        case DataFormat::Excel: return std::unexpected(DbError::corrupted("Excel export requires the 'lakehouse' feature"));
        case DataFormat::Csv:
        case DataFormat::Tsv:
        case DataFormat::Jsonl:
        case DataFormat::SqlDump: break;
        default:
            return std::unexpected(DbError::sql_syntax(
                fmt::format("Unsupported export destination format: {}", data_format_name(*format))));
    }
    // Written plainly under a .gz name, the file would not be what its name says.
    if (platform::ascii_lower(platform::trim_white_space(path)).ends_with(".gz"))
        return std::unexpected(DbError::corrupted("Gzip (.gz) compression requires the 'lakehouse' feature"));
    return create(path, *format, dump_table_name);
}

DbResult<void> RowExporter::add(const std::vector<std::string>& names, std::span<const Value> values) {
    std::string& out = file_.buffer();
    switch (format_) {
        case DataFormat::Csv:
        case DataFormat::Tsv: {
            const char d = format_ == DataFormat::Tsv ? '\t' : ',';
            // The header needs the names that come with a row, so an export without rows leaves an
            // empty file.
            if (rows_ == 0) {
                for (size_t i = 0; i < names.size(); ++i) {
                    if (i) out += d;
                    write_csv_field(out, names[i], d);
                }
                out += '\n';
            }
            if (values.size() == 1 && values[0].is_null()) {
                // Not an empty line, which readers skip, nor "", which is an empty text.
                out += "\\N";
            } else {
                for (size_t i = 0; i < values.size(); ++i) {
                    if (i) out += d;
                    append_csv_value(out, values[i], d);
                }
            }
            out += '\n';
            break;
        }
        case DataFormat::Jsonl: {
            // Members in name order; of repeated names the last column's value.
            members_.clear();
            // When the two lists differ in length, the surplus names or values are left out.
            const size_t n = std::min(names.size(), values.size());
            // members_ holds pointers into this row's values. They are good for this call only,
            // which is why the list is refilled for each row.
            for (size_t i = 0; i < n; ++i) members_.emplace_back(names[i], &values[i]);
            // The sort must be stable: equal names keep their column order, and the loop below
            // writes only the last of each run. Names b, a, b give a, then the third column as b.
            std::stable_sort(members_.begin(), members_.end(),
                             [](const auto& a, const auto& b) { return a.first < b.first; });
            json::JsonWriter w(out);
            w.begin_object();
            for (size_t i = 0; i < members_.size(); ++i) {
                if (i + 1 < members_.size() && members_[i + 1].first == members_[i].first) continue;
                w.key(members_[i].first);
                append_json_value(w, *members_[i].second);
            }
            w.end_object();
            out += '\n';
            break;
        }
        // The table's columns are named by the first row; the names passed with later rows are not
        // used.
        default:
            // The first rows wait until they have chosen the column types.
            if (rows_ == 0) dump_names_ = names;
            if (!dump_started_) {
                // The values are copied, as the caller's span need not outlive this call.
                waiting_.emplace_back(values.begin(), values.end());
                // Counted here because both returns below skip the count at the end of the method.
                ++rows_;
                if (waiting_.size() >= kDumpTypeRows) return start_dump();
                return {};
            }
            append_dump_row(values);
            break;
    }
    ++rows_;
    // Checked once per row, so the buffer can pass its limit by the length of one row.
    return file_.flush_if_full();
}

// Chooses the types, writes the CREATE TABLE and then the waiting rows. add() calls it when the
// 100th row arrives, finish() when there were fewer.
DbResult<void> RowExporter::start_dump() {
    dump_started_ = true;
    // Without rows there are no column names, so the script holds no CREATE TABLE.
    if (waiting_.empty()) return {};
    // Names are checked before any statement uses them. A bad one is thus reported by the 100th
    // add() or by finish(), not when the exporter is made.
    if (auto r = check_dump_name(dump_table_, true); !r) return r;
    for (const auto& name : dump_names_)
        if (auto r = check_dump_name(name, false); !r) return r;
    std::string& out = file_.buffer();
    out += "CREATE TABLE IF NOT EXISTS ";
    out += dump_table_;
    out += " (";
    for (size_t i = 0; i < dump_names_.size(); ++i) {
        if (i) {
            out += ", ";
            dump_columns_ += ", ";
        }
        out += dump_names_[i];
        // Builds the column list once; append_dump_row repeats it in each INSERT.
        dump_columns_ += dump_names_[i];
        out += ' ';
        // A type present in dump_types_ wins; other columns get theirs from the waiting rows.
        out += i < dump_types_.size() ? dump_types_[i] : dump_type(waiting_, i);
    }
    out += ");\n";
    for (const auto& values : waiting_) {
        append_dump_row(values);
        // Flushing inside the loop keeps up to 100 wide rows from piling up in the buffer as text.
        if (auto r = file_.flush_if_full(); !r) return r;
    }
    waiting_.clear();
    // clear() alone would keep the memory allocated for the rest of the export.
    waiting_.shrink_to_fit();
    return {};
}

// in_batch_ counts the rows of the open INSERT, and 0 means none is open. 600 rows make statements
// of 250, 250 and 100; the last one is closed by finish().
void RowExporter::append_dump_row(std::span<const Value> values) {
    std::string& out = file_.buffer();
    if (in_batch_ == 0) {
        out += "INSERT INTO ";
        out += dump_table_;
        out += " (" + dump_columns_ + ") VALUES ";
    } else {
        out += ", ";
    }
    out += '(';
    for (size_t i = 0; i < values.size(); ++i) {
        if (i) out += ", ";
        append_sql_literal(out, values[i]);
    }
    out += ')';
    if (++in_batch_ == kDumpBatchRows) {
        out += ";\n";
        in_batch_ = 0;
    }
}

// The order matters: waiting rows first, then the end of the open INSERT, then COMMIT, and only
// then the file's own commit, which writes out the buffer. The result is the number of rows added.
DbResult<uint64_t> RowExporter::finish() {
    if (format_ == DataFormat::SqlDump) {
        if (!dump_started_)
            if (auto r = start_dump(); !r) return std::unexpected(r.error());
        if (in_batch_ > 0) file_.buffer() += ";\n";
        file_.buffer() += "COMMIT;\n";
    }
    if (auto r = file_.commit(); !r) return std::unexpected(r.error());
    return rows_;
}

// A tab selects TSV; any other delimiter gives a comma-separated file.
DbResult<uint64_t> write_delimited(std::span<const ExportRow> rows, const std::string& path, char d) {
    auto exporter = RowExporter::create(path, d == '\t' ? DataFormat::Tsv : DataFormat::Csv, "");
    if (!exporter) return std::unexpected(exporter.error());
    return export_all(std::move(*exporter), rows);
}

DbResult<uint64_t> write_jsonl(std::span<const ExportRow> rows, const std::string& path) {
    auto exporter = RowExporter::create(path, DataFormat::Jsonl, "");
    if (!exporter) return std::unexpected(exporter.error());
    return export_all(std::move(*exporter), rows);
}

// The table name is first checked in start_dump(), so without rows it is not checked at all.
DbResult<uint64_t> write_sql_dump(std::string_view table_name, std::span<const ExportRow> rows, const std::string& path) {
    auto exporter = RowExporter::create(path, DataFormat::SqlDump, table_name);
    if (!exporter) return std::unexpected(exporter.error());
    return export_all(std::move(*exporter), rows);
}

// Unlike the three writers above, this goes through open(), which infers the format and refuses
// unsupported ones and .gz paths.
DbResult<uint64_t> export_query_result(std::span<const ExportRow> rows, std::string_view dump_table_name,
                                       const std::string& path, std::optional<std::string_view> format_name) {
    auto exporter = RowExporter::open(path, format_name, dump_table_name);
    if (!exporter) return std::unexpected(exporter.error());
    return export_all(std::move(*exporter), rows);
}

}  // namespace pelmora
