// The SQLite side's helpers shared by the exec_vs_sqlite cases.
#pragma once

#include <sqlite3.h>

#include <optional>
#include <string>

#include "pelmora/pelmora.h"

namespace exec_bench {

// Runs one text with sqlite3_exec; prints SQLite's message and gives false on a failure.
bool lite_exec(sqlite3* db, const std::string& sql);

// Both sides of an insert case, each with `create` run and a transaction open; SQLite in WAL mode
// with synchronous=FULL and a 1024-page cache. Files are <dir>/<stem>.pelmo and .sqlite.
struct InsertSides {
    std::optional<pelmora::Database> db;
    sqlite3* lite = nullptr;
};
[[nodiscard]] bool open_insert_sides(const std::string& dir, const std::string& stem, const char* create,
                                     InsertSides& sides);

}  // namespace exec_bench
