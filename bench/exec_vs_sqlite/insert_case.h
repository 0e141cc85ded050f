// The single-row INSERT case of exec_vs_sqlite.
#pragma once

#include <cstdint>
#include <string>

namespace exec_bench {

// `total` INSERT texts per side in one transaction each: Database::execute against
// sqlite3_exec (WAL, synchronous=FULL, 1024-page cache). Prints the rates; false on a failure.
bool run_insert_case(uint64_t total, const std::string& dir);

}  // namespace exec_bench
