// Exporters: query results written out as CSV, TSV, JSON lines or a SQL dump.
//
// Each writer puts the whole file in place or leaves the destination untouched (see
// ExportFile), ends lines with '\n' and returns the number of rows written. The CSV and
// SQL outputs take their header from the first row's names; JSON lines uses each row's own.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "pelmora/error/db_error.h"
#include "pelmora/lakehouse/data_format.h"
#include "pelmora/lakehouse/export_file.h"
#include "pelmora/sql/value.h"

namespace pelmora {

// One row to export: its column names and its values, both owned by the caller.
struct ExportRow {
    const std::vector<std::string>* names = nullptr;
    const std::vector<Value>* values = nullptr;
};

// Writes rows one at a time into a new export file, which finish() puts in place; an
// exporter dropped before then leaves the destination as it was. The SQL dump holds its
// first 100 rows until they have chosen the column types.
class RowExporter {
public:
    // The format from `format_name`, else from the path, refused as export_query_result says.
    [[nodiscard]] static DbResult<RowExporter> open(const std::string& path, std::optional<std::string_view> format_name,
                                                    std::string_view dump_table_name);
    // An export format (Csv, Tsv, Jsonl, SqlDump) chosen by the caller.
    [[nodiscard]] static DbResult<RowExporter> create(const std::string& path, DataFormat format,
                                                      std::string_view dump_table_name);

    // The SQL dump's column types ("INTEGER", "VECTOR(3)", ...) when the rows come from a
    // table that declares them; otherwise the first rows' values choose.
    void declare_dump_types(std::vector<std::string> types) { dump_types_ = std::move(types); }

    [[nodiscard]] DbResult<void> add(const std::vector<std::string>& names, std::span<const Value> values);
    // The number of rows written.
    [[nodiscard]] DbResult<uint64_t> finish();

private:
    RowExporter(ExportFile file, DataFormat format, std::string dump_table);
    [[nodiscard]] DbResult<void> start_dump();
    void append_dump_row(std::span<const Value> values);

    ExportFile file_;
    DataFormat format_;
    std::string dump_table_;
    uint64_t rows_ = 0;
    std::vector<std::pair<std::string_view, const Value*>> members_;  // JSON lines, per row
    // SQL dump: the names and rows waiting for their types, the quoted column list, rows in
    // the INSERT being written.
    std::vector<std::string> dump_names_;
    std::vector<std::string> dump_types_;
    std::vector<std::vector<Value>> waiting_;
    std::string dump_columns_;
    size_t in_batch_ = 0;
    bool dump_started_ = false;
};

// The format comes from `format_name`, else from the path (infer_data_format). Parquet
// and Excel fail with Corrupted "{} export requires the 'lakehouse' feature", formats that
// are not export formats with SqlSyntax "Unsupported export destination format: {}", and a
// destination ending in ".gz" with Corrupted "Gzip (.gz) compression requires the
// 'lakehouse' feature"; none of these touches a file.
[[nodiscard]] DbResult<uint64_t> export_query_result(std::span<const ExportRow> rows, std::string_view dump_table_name,
                                                     const std::string& path,
                                                     std::optional<std::string_view> format_name);

[[nodiscard]] DbResult<uint64_t> write_delimited(std::span<const ExportRow> rows, const std::string& path, char delimiter);
[[nodiscard]] DbResult<uint64_t> write_jsonl(std::span<const ExportRow> rows, const std::string& path);
// The dump reloads with every value and kind: names are written bare and a name that does
// not read back as itself is refused (SqlSyntax, nothing written); reals in their shortest
// exact form with a point or an exponent, NaN and the infinities as the texts 'NaN', 'inf'
// and '-inf' (which a REAL column reads), a vector column as VECTOR(n). In texts quotes are
// doubled, a backslash that would start an escape is doubled, and the CR of a CR LF is
// written as the escape \r, since script readers drop a CR before a LF.
[[nodiscard]] DbResult<uint64_t> write_sql_dump(std::string_view table_name, std::span<const ExportRow> rows,
                                                const std::string& path);

// Quoted (inner quotes doubled) when the text holds the delimiter, a double quote, '\n' or
// '\r', or leaves a '[' open at its end (which a ']' later on the line would close, hiding
// the delimiters between), or would read back as NULL unquoted (empty, blanks, "NULL" in
// any case, \N): a NULL is the empty field, or \N alone on its line.
void write_csv_field(std::string& out, std::string_view text, char delimiter);
[[nodiscard]] std::string hex_lower(std::span<const uint8_t> bytes);

}  // namespace pelmora
