// What the pelmora_sql tool does with one database: run a statement through the public
// handle (rows for the kinds that return rows, a count otherwise), dump a table's stored
// rows, and take a digest of everything a failed statement must leave as it was.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pelmora/exec/database.h"

namespace pelmora_sql {

struct StatementResult {
    bool returns_rows = false;
    std::vector<pelmora::Row> rows;
    uint64_t count = 0;
};

[[nodiscard]] pelmora::DbResult<StatementResult> run_sql(pelmora::Database& db, std::string_view sql);
// The table's stored rows in row-id order, values tab-separated, NULL as NULL.
[[nodiscard]] pelmora::DbResult<std::vector<std::string>> dump_table(pelmora::Database& db, std::string_view table);
// File header fields, every stored cell of every table and index tree the catalog names,
// the catalog read fresh from the file (which must equal the one in memory: else
// "in-memory catalog differs from the file"), the graph store and the session flags.
[[nodiscard]] std::string state_digest(pelmora::Database& db);
[[nodiscard]] std::string display(const pelmora::Value& v);

// Splits a script into statements: a statement ends with a ";" outside quotes and
// comments; lines starting with "." outside a statement are commands.
struct ScriptItem {
    bool command = false;
    std::string text;
};
[[nodiscard]] std::vector<ScriptItem> split_script(std::string_view script);

}  // namespace pelmora_sql
