// DataFormat: the file formats of the lakehouse, chosen from a format name or a path.
//
// The value of each variant is its position and the variant name is the text messages
// show ("Csv", "SqlDump", ...). Nothing here reads a file.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "pelmora/error/db_error.h"

namespace pelmora {

enum class DataFormat : uint8_t {
    Csv = 0,
    Tsv = 1,
    Jsonl = 2,
    Parquet = 3,
    Excel = 4,
    Sqlite = 5,
    SqlDump = 6,
    Pdf = 7,
    Text = 8,
    Markdown = 9,
    Pelmo = 10,
};

[[nodiscard]] const char* data_format_name(DataFormat f);

// With a format name (even an empty one) only the name decides: trimmed, ASCII-lowered,
// SqlSyntax "Unsupported data format: '{}'" when unknown. Without one the path's ending
// decides, after one trailing ".gz" is dropped: SqlSyntax "Cannot infer data format from
// path '{}'. Pass an explicit --format." when none matches.
[[nodiscard]] DbResult<DataFormat> infer_data_format(std::optional<std::string_view> format_name,
                                                     std::string_view path);

// The format of a table-function name (read_csv, csv, read_md, ...); none for a name
// outside that table. The name is trimmed and ASCII-lowered here.
[[nodiscard]] std::optional<DataFormat> table_function_format(std::string_view function_name);

}  // namespace pelmora
