// The two executors of parsed statements and the atomic wrappers around them.
//
//  query    runs a statement that returns rows (routing by kind; refused kinds fail with
//           "Non-query statement {} passed to query()").
//  execute  runs a statement that changes data, schema or transaction state and returns
//           its count (query kinds fail with "Query statement passed to execute(); use
//           query() instead").
//  run_statement_atomically / run_query_atomically wrap the 19 write kinds in a
//  transaction, or inside an open one in the savepoint "__pelmora_statement_{depth}",
//  and reload the schema state after a failure.
//
// Callers hold the pager lock and the engine-state lock exclusively for the whole call;
// nothing here takes a lock. Statements are taken by value and released on every path.
#pragma once

#include <cstdint>
#include <vector>

#include "pelmora/state/row.h"
#include "pelmora/state/engine_state.h"
#include "pelmora/pager/pager.h"
#include "pelmora/sql/statement.h"

namespace pelmora {

[[nodiscard]] DbResult<std::vector<Row>> query(EngineState& state, Pager& pager, Statement statement);
[[nodiscard]] DbResult<uint64_t> execute(EngineState& state, Pager& pager, Statement statement);

[[nodiscard]] DbResult<uint64_t> run_statement_atomically(EngineState& state, Pager& pager, Statement statement);
[[nodiscard]] DbResult<std::vector<Row>> run_query_atomically(EngineState& state, Pager& pager, Statement statement);
// A statement nested in another one: write kinds atomically, others through query.
// Nesting stops at kMaxStatementNesting: "Statement nesting is too deep (limit 64)".
[[nodiscard]] DbResult<std::vector<Row>> run_query_statement(EngineState& state, Pager& pager, Statement statement);

// Reads catalog, graph and vector indexes from the file aside and swaps them in together,
// emptying the full-text map. On failure nothing is swapped and the state is marked stale.
[[nodiscard]] DbResult<void> reload_schema_state(EngineState& state, Pager& pager);
// Reloads when the state is stale; the statement paths call it before running anything.
[[nodiscard]] DbResult<void> ensure_schema_fresh(EngineState& state, Pager& pager);

// Writes the vector index snapshots (nothing when no index keeps one), in the caller's
// transaction.
[[nodiscard]] DbResult<void> save_vector_snapshots(EngineState& state, Pager& pager);

}  // namespace pelmora
