// Runs a sqllogictest file against a database: "statement ok" and "statement error
// <message>" through execute (the whole displayed message must match), "query error
// <message>" through query, "query <types> [nosort|rowsort|
// valuesort]" with "----" and the expected values (one value per line, or one row per
// line with values separated by spaces), and "hash-threshold N" (more values than N are
// compared as "<n> values hashing to <md5>"). Every failing statement must leave the
// file, a fresh catalog load and the engine flags as they were. In SQL texts __DB__
// stands for the database's path and __DIR__ for its folder.
#pragma once

#include <string>

#include "pelmora/exec/database.h"

namespace pelmora_sql {

// Prints each failure as "<file>:<line>: <what>"; true when every record passed.
[[nodiscard]] bool run_slt_file(pelmora::Database& db, const std::string& path, const std::string& db_path);

}  // namespace pelmora_sql
