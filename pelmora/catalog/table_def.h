// TableDef: the stored definition of one table, and the JSON form of it and of the column
// and constraint records it embeds (those records belong to the SQL syntax tree).
//
// serialize_table_def writes every field, in declaration order, compact; its text is the
// payload of the table's catalog row. deserialize_table_def reads one whole payload with
// the strict reader: missing required keys are refused, later-added keys take defaults.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pelmora/json/json_reader.h"
#include "pelmora/json/json_writer.h"
#include "pelmora/sql/statement.h"

namespace pelmora {

struct TableDef {
    std::string name;
    uint32_t root_page = 0;
    std::vector<ColumnDef> columns;
    uint64_t next_row_id = 1;
    bool system_versioning = false;
    std::vector<TableForeignKey> foreign_keys;
    std::vector<CheckConstraint> check_constraints;
    std::vector<std::vector<std::string>> unique_constraints;
    std::vector<std::string> primary_key_columns;
    std::optional<FtsTableConfig> fts_config;
};

[[nodiscard]] std::string serialize_table_def(const TableDef& def);
[[nodiscard]] json::JsonResult<TableDef> deserialize_table_def(std::string_view payload);

// Pieces reused by other stored records.
void write_column_def(json::JsonWriter& w, const ColumnDef& col);
[[nodiscard]] json::JsonResult<ColumnDef> read_column_def(json::JsonReader& r);
[[nodiscard]] json::JsonResult<std::vector<ColumnDef>> read_column_defs(json::JsonReader& r);

}  // namespace pelmora
