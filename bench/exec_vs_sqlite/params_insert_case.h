// The parameterised INSERT case of exec_vs_sqlite.
#pragma once

#include <cstdint>
#include <string>

namespace exec_bench {

// `total` rows per side in one transaction each: Database::execute_with_params of one
// INSERT text (a cached plan after the first row) against one prepared SQLite INSERT
// bound, stepped and reset per row (WAL, synchronous=FULL, 1024-page cache). Prints the
// rates; false on a failure.
bool run_params_insert_case(uint64_t total, const std::string& dir);

}  // namespace exec_bench
