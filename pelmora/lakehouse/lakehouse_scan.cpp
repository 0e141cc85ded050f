#include "pelmora/lakehouse/lakehouse_scan.h"

#include <fmt/format.h>

#include "pelmora/lakehouse/csv_stream.h"
#include "pelmora/lakehouse/data_format.h"
#include "pelmora/lakehouse/document_chunks.h"
#include "pelmora/lakehouse/json_rows.h"
#include "pelmora/lakehouse/lake_paths.h"
#include "pelmora/lakehouse/sqlite_reader.h"

namespace pelmora {

DbError read_sqlite_args_error() {
    return DbError::sql_syntax("read_sqlite('file.db', 'table_name') requires a target table argument");
}

namespace {

DbResult<LakeTable> read_file(DataFormat format, const LakeFile& file, std::optional<std::string_view> second,
                              std::optional<uint64_t> limit) {
    switch (format) {
        case DataFormat::Csv: return read_delimited_file(file.path, std::nullopt, file.partitions, limit);
        case DataFormat::Tsv: return read_delimited_file(file.path, '\t', file.partitions, limit);
        case DataFormat::Jsonl: return read_json_rows(file.path, file.partitions, limit);
        case DataFormat::Sqlite:
            if (!second) return std::unexpected(read_sqlite_args_error());
            return sqlite_scan(file.path, *second, limit);
        case DataFormat::Text:
        case DataFormat::Markdown: {
            auto chunks = read_document_chunks(file.path, kLakeChunkSize, kLakeChunkOverlap);
            if (!chunks) return std::unexpected(chunks.error());
            LakeTable t = document_chunk_rows(*chunks);
            if (limit && t.rows.size() > *limit) t.rows.resize(static_cast<size_t>(*limit));
            return t;
        }
        case DataFormat::Parquet:
            return std::unexpected(DbError::corrupted("Parquet reading requires the 'lakehouse' feature"));
        case DataFormat::Excel: return std::unexpected(DbError::corrupted("Excel reading requires the 'lakehouse' feature"));
        case DataFormat::Pdf:
            return std::unexpected(DbError::corrupted("PDF extraction requires the 'lakehouse' feature to be enabled"));
        case DataFormat::SqlDump:
        case DataFormat::Pelmo:
            return std::unexpected(DbError::sql_syntax(
                fmt::format("Direct SQL scan is not supported for {}; use `pelmora convert` or `COPY` instead",
                            data_format_name(format))));
    }
    return std::unexpected(DbError::internal("unknown data format"));
}

}  // namespace

DbResult<std::vector<LakeTable>> lakehouse_scan(std::string_view function_name, std::string_view path_or_pattern,
                                                std::optional<std::string_view> second_argument,
                                                std::optional<uint64_t> row_limit) {
    DataFormat format;
    if (auto f = table_function_format(function_name)) {
        format = *f;
    } else {
        auto named = infer_data_format(function_name, "");
        if (!named) return std::unexpected(named.error());
        format = *named;
    }
    auto files = list_lake_files(path_or_pattern);
    if (!files) return std::unexpected(files.error());
    std::vector<LakeTable> out;
    uint64_t gathered = 0;
    for (const auto& file : *files) {
        std::optional<uint64_t> own_limit;
        if (row_limit) {
            if (gathered >= *row_limit) break;
            own_limit = *row_limit - gathered;
        }
        auto table = read_file(format, file, second_argument, own_limit);
        if (!table) return std::unexpected(table.error());
        gathered += table->rows.size();
        out.push_back(std::move(*table));
    }
    return out;
}

}  // namespace pelmora
