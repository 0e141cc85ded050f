// The SQLite side's helpers shared by the exec_vs_sqlite cases.
#pragma once

#include <sqlite3.h>

#include <string>

namespace exec_bench {

// Runs one text with sqlite3_exec; prints SQLite's message and gives false on a failure.
bool lite_exec(sqlite3* db, const std::string& sql);

}  // namespace exec_bench
