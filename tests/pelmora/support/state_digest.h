// The database tests' view of a table's stored rows, and their digest of everything a
// failed statement must leave as it was: file header fields, every stored cell of every
// table and index tree the catalog names, the catalog read fresh from the file (which must
// equal the one in memory: else "in-memory catalog differs from the file"), the graph store
// and the session flags. Both read the engine's own structures, so they belong to the
// tests and not to the programs.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "pelmora/database/database.h"

namespace pelmora_sql {

[[nodiscard]] std::string state_digest(pelmora::Database& db);
// The table's stored rows in row-id order, values tab-separated, NULL as NULL.
[[nodiscard]] pelmora::DbResult<std::vector<std::string>> dump_table(pelmora::Database& db, std::string_view table);

}  // namespace pelmora_sql
