// The lakehouse scan: a table function (read_csv, read_json, ...) over a path or pattern
// becomes the rows of every matching file, file by file.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "pelmora/error/db_error.h"
#include "pelmora/lakehouse/lake_table.h"

namespace pelmora {

// One table per file read, in path order; each keeps the column names its reader made.
// `second_argument` is the table of a SQLite file and is ignored by every other format.
// `row_limit` bounds the rows over all files; files after it is reached are not opened.
// An unknown function name is taken as a format name ("Unsupported data format: '{}'");
// formats without a reader are refused when their first file is reached.
[[nodiscard]] DbResult<std::vector<LakeTable>> lakehouse_scan(std::string_view function_name,
                                                              std::string_view path_or_pattern,
                                                              std::optional<std::string_view> second_argument,
                                                              std::optional<uint64_t> row_limit);

// The same rows in batches of at most `batch_rows`, file by file: CSV and TSV files are
// read a batch at a time, the whole-file formats read whole and then handed over. CSV and
// TSV fields of `text_columns` stay text.
[[nodiscard]] DbResult<void> lakehouse_scan_batches(std::string_view function_name, std::string_view path_or_pattern,
                                                    std::optional<std::string_view> second_argument,
                                                    std::optional<uint64_t> row_limit, size_t batch_rows,
                                                    const LakeBatchSink& sink,
                                                    const LakeTextColumns* text_columns = nullptr);

// The same batches handed to `sink` on the calling thread, while a second thread reads up
// to four batches ahead. Row storage the sink leaves in a batch goes back to the reader. An
// error of the sink stops the reading and is returned; otherwise the reading's own outcome.
// Without a second thread the reading runs on the calling thread.
[[nodiscard]] DbResult<void> lakehouse_scan_ahead(std::string_view function_name, std::string_view path_or_pattern,
                                                  std::optional<std::string_view> second_argument,
                                                  std::optional<uint64_t> row_limit, size_t batch_rows,
                                                  const LakeBatchSink& sink,
                                                  const LakeTextColumns* text_columns = nullptr);

// SqlSyntax "read_sqlite('file.db', 'table_name') requires a target table argument".
[[nodiscard]] DbError read_sqlite_args_error();

}  // namespace pelmora
