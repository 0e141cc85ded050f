// SQLite 3 database files read as tables, straight from the published file format: the
// 100-byte header, the schema table on page 1, table B-tree pages, overflow chains,
// varints and records. Only rowid tables are read; index B-trees (so tables WITHOUT
// ROWID) are refused. Nothing is written, locked or cached between scans.
//
// A file whose write-ahead log ("-wal" beside it) still holds frames that were not
// checkpointed is refused, since its own pages would be stale. Every page number, offset
// and length read from the file is checked before use; damage fails the whole scan with
// Corrupted and a text naming what was wrong, never partial rows.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "pelmora/error/db_error.h"
#include "pelmora/lakehouse/lake_table.h"

namespace pelmora {

enum class SqliteTextEncoding : uint8_t { Utf8 = 0, Utf16Le = 1, Utf16Be = 2 };

struct SqliteFile {
    std::string path;
    std::vector<uint8_t> bytes;  // the whole file
    uint32_t page_size = 0;
    uint32_t usable_size = 0;  // page size less the reserved bytes per page
    SqliteTextEncoding text_encoding = SqliteTextEncoding::Utf8;

    [[nodiscard]] uint64_t page_count() const { return bytes.size() / page_size; }
};

struct SqliteTable {
    std::string name;
    uint32_t root_page = 0;
    std::vector<std::string> columns;
    std::vector<std::string> declared_types;  // first word of each type, upper case; "TEXT" without one
    std::optional<size_t> rowid_alias;        // the column that stands for the rowid
    bool has_virtual_columns = false;         // generated VIRTUAL columns, absent from records
    // Each column's literal DEFAULT with its type's affinity (Null without one): what a
    // record written before the column was added stands for.
    std::vector<Value> defaults;
    // Columns of REAL affinity: the file stores their whole-numbered values as integers.
    std::vector<bool> real_affinity;
};

struct SqliteRecord {
    int64_t rowid = 0;
    std::vector<Value> values;
};

// The rows of one table (name matched ignoring ASCII case): TableNotFound when the schema
// has no such rowid table. With a limit only the first rows are kept.
[[nodiscard]] DbResult<LakeTable> sqlite_scan(const std::string& path, std::string_view table_name,
                                              std::optional<uint64_t> row_limit);

// Reads the file whole (at most kMaxLakeSourceBytes) and checks its header and its -wal.
[[nodiscard]] DbResult<SqliteFile> sqlite_open(const std::string& path);
[[nodiscard]] DbResult<SqliteFile> sqlite_parse_header(std::vector<uint8_t> bytes, std::string path = {});
[[nodiscard]] DbResult<std::span<const uint8_t>> sqlite_page(const SqliteFile& file, uint64_t page);
[[nodiscard]] DbResult<std::vector<SqliteTable>> sqlite_read_schema(const SqliteFile& file);
[[nodiscard]] DbResult<LakeTable> sqlite_read_table_rows(const SqliteFile& file, const SqliteTable& table);
[[nodiscard]] DbResult<std::vector<SqliteRecord>> sqlite_collect_table(const SqliteFile& file, uint32_t root_page,
                                                                      std::optional<size_t> rowid_alias);
[[nodiscard]] DbResult<void> sqlite_walk_page(const SqliteFile& file, uint64_t page, std::optional<size_t> rowid_alias,
                                              std::unordered_set<uint64_t>& visited, std::vector<SqliteRecord>& out,
                                              int depth = 0);
// (value, bytes used).
[[nodiscard]] DbResult<std::pair<uint64_t, size_t>> sqlite_read_varint(std::span<const uint8_t> bytes);

// The columns of a CREATE TABLE text: names read whole (quoted names unquoted), table
// constraints skipped, literal defaults, the rowid alias from the definitions (a column
// typed exactly INTEGER with PRIMARY KEY other than PRIMARY KEY DESC, or a table PRIMARY
// KEY naming one such column).
void sqlite_parse_columns(std::string_view create_sql, SqliteTable& table);

// Fails when the -wal file beside `path` holds committed frames that its -shm does not
// record as checkpointed.
[[nodiscard]] DbResult<void> sqlite_check_wal(const std::string& path);

}  // namespace pelmora
