// Table functions in FROM (read_csv(...) and the others, an ExternalScan): the lakehouse's
// readers give the rows, here they become result rows. Aggregates alone over one are fed a
// batch at a time.
#pragma once

#include <cstddef>
#include <optional>
#include <vector>

#include "pelmora/state/engine_state.h"
#include "pelmora/state/row.h"
#include "pelmora/lakehouse/lake_table.h"
#include "pelmora/sql/statement.h"

namespace pelmora {

// Rows read from a file per batch (COPY FROM inserts them in chunks of this size too).
inline constexpr size_t kCopyChunkRows = 2048;

// The scanned tables as result rows, each row keeping its file's shared column list.
[[nodiscard]] std::vector<Row> lake_rows(std::vector<LakeTable> tables);

// The rows of read_csv(...) and the other table functions, as the readers give them.
[[nodiscard]] DbResult<std::vector<Row>> run_external_scan(const stmt::ExternalScan& scan);

// SELECT of aggregates alone over a table function (no WHERE, GROUP BY, HAVING, join,
// ordering or subquery): the rows are fed to the aggregates a batch at a time instead of
// being read whole first. None when the SELECT has any other shape.
[[nodiscard]] std::optional<DbResult<std::vector<Row>>> aggregate_external_scan(EngineState& state,
                                                                               const stmt::Select& select,
                                                                               const Statement& source);

}  // namespace pelmora
