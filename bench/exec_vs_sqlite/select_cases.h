// The SELECT cases of exec_vs_sqlite.
#pragma once

#include <cstdint>
#include <string>

namespace exec_bench {

// Over a table of `rows` rows (key, a 100,000-value indexed column k, 1,000 groups g, x)
// on both sides: point selects by key, indexed equalities on k without ANALYZE, one
// COUNT/SUM/AVG over the table, one GROUP BY g. Texts run one by one (Database::query
// against sqlite3_prepare_v2/step), interleaved. Prints the rates; false on a failure.
bool run_select_cases(uint64_t rows, const std::string& dir);

}  // namespace exec_bench
