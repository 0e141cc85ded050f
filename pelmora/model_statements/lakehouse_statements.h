// The statements that move rows between the database and outside files: COPY TO and COPY
// FROM (table functions in FROM are in external_scans.h). The readers and writers are the
// lakehouse's; here query results become export rows and files become inserted rows.
//
// Run under the statement's exclusive hold on the pager and the engine state. COPY FROM is
// a write kind: the statement runner's transaction or savepoint around it takes back every
// chunk when one fails.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pelmora/state/engine_state.h"
#include "pelmora/query/external_scans.h"
#include "pelmora/state/row.h"
#include "pelmora/lakehouse/lake_table.h"
#include "pelmora/pager/pager.h"
#include "pelmora/sql/statement.h"

namespace pelmora {

inline constexpr size_t kCopyTypeRows = 256;

// Writes the table's rows (SELECT *) or the query's rows; the query wins when both are
// given. SqlSyntax "COPY TO requires a table name or (SELECT ...) query" without either.
[[nodiscard]] DbResult<uint64_t> execute_copy_to(EngineState& state, Pager& pager,
                                                 const std::optional<std::string>& source_table,
                                                 const std::optional<Box<Statement>>& source_query,
                                                 const std::string& dest, const std::optional<std::string>& format);

// How COPY FROM hands one chunk to the table; insert_imported_rows unless a test watches.
using ImportChunk = std::function<DbResult<uint64_t>(EngineState&, Pager&, std::string_view table,
                                                     const std::optional<std::vector<std::string>>& columns,
                                                     const std::vector<std::vector<Value>>& rows)>;

// Reads the source (sources over kMaxLakeSourceBytes are refused), creates the table with
// types from the first 256 rows when it does not exist, and inserts chunks of at most 2048
// rows, each file's rows under that file's own column names. The source is read on a second
// thread a few chunks ahead; everything that touches the database stays on this one.
[[nodiscard]] DbResult<uint64_t> execute_copy_from(EngineState& state, Pager& pager, const std::string& table,
                                                   const std::string& source, const std::optional<std::string>& format,
                                                   const std::vector<std::pair<std::string, std::string>>& options,
                                                   const ImportChunk& insert_chunk = {});

}  // namespace pelmora
