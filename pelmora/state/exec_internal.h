// Pieces shared by the executor's source files; not part of the module's interface.
#pragma once

#include <cstdint>
#include <functional>

#include "pelmora/catalog/table_def.h"
#include "pelmora/state/engine_state.h"
#include "pelmora/state/row.h"
#include "pelmora/memory/memory_index.h"
#include "pelmora/pager/pager.h"
#include "pelmora/sql/statement.h"

namespace pelmora::exec_detail {

[[nodiscard]] uint64_t unix_now();
// "INTEGER", "REAL", "TEXT", "BLOB", "VECTOR(n)".
[[nodiscard]] std::string type_name_upper(const DataType& t);

// Runs `work` in a transaction of its own, or in a statement savepoint inside an open one;
// undoes it on failure.
[[nodiscard]] DbResult<void> in_own_transaction(Pager& pager, const std::function<DbResult<void>()>& work);

// Writes the memory index cache in a transaction of its own (or a savepoint) when the
// index is not current; after a failed write the schema state is read again.
[[nodiscard]] DbResult<void> save_memory_cache(EngineState& state, Pager& pager, MemoryIndex& index);

// Whether a SQL statement writes "__sys_memory" or "__sys_memory_index" (an INSERT,
// UPDATE or DELETE aimed at one, or dropping one): the memory index is then loaded again.
[[nodiscard]] bool touches_memory_tables(const Statement& statement);

// Takes the cross-process write lock and makes the schema state current: reloaded when
// another process committed meanwhile, mended when a failed reload left it stale. On
// failure the lock is given back.
[[nodiscard]] DbResult<void> take_write_lock(EngineState& state, Pager& pager);

// Runs `work` as a write kind runs: in a transaction of its own or a statement savepoint,
// undone and the schema state reloaded when it fails.
[[nodiscard]] DbResult<std::vector<Row>> run_rows_atomically(EngineState& state, Pager& pager,
                                                             const std::function<DbResult<std::vector<Row>>()>& work);

// Returns every page of a tree, its root and overflow chains included, to the freelist.
[[nodiscard]] DbResult<void> free_tree(Pager& pager, uint32_t root, int depth = 0);

// Statement handlers of execute.
[[nodiscard]] DbResult<uint64_t> exec_create_table(EngineState& state, Pager& pager, stmt::CreateTable& s);
[[nodiscard]] DbResult<uint64_t> exec_drop_table(EngineState& state, Pager& pager, const stmt::DropTable& s);
[[nodiscard]] DbResult<uint64_t> exec_add_column(EngineState& state, Pager& pager, stmt::AlterTableAddColumn& s);
[[nodiscard]] DbResult<uint64_t> exec_rename_table(EngineState& state, Pager& pager,
                                                   const stmt::AlterTableRenameTable& s);
[[nodiscard]] DbResult<uint64_t> exec_rename_column(EngineState& state, Pager& pager,
                                                    const stmt::AlterTableRenameColumn& s);
[[nodiscard]] DbResult<uint64_t> exec_drop_column(EngineState& state, Pager& pager,
                                                  const stmt::AlterTableDropColumn& s);
[[nodiscard]] DbResult<uint64_t> exec_graph_insert_node(EngineState& state, Pager& pager,
                                                        stmt::GraphInsertNode& s);
[[nodiscard]] DbResult<uint64_t> exec_graph_insert_edge(EngineState& state, Pager& pager,
                                                        stmt::GraphInsertEdge& s);
[[nodiscard]] DbResult<uint64_t> exec_create_index(EngineState& state, Pager& pager, const stmt::CreateIndex& s);
[[nodiscard]] DbResult<uint64_t> exec_drop_index(EngineState& state, Pager& pager, const stmt::DropIndex& s);
[[nodiscard]] DbResult<uint64_t> exec_create_view(EngineState& state, Pager& pager, const stmt::CreateView& s);
[[nodiscard]] DbResult<uint64_t> exec_drop_view(EngineState& state, Pager& pager, const stmt::DropView& s);
[[nodiscard]] DbResult<uint64_t> exec_create_trigger(EngineState& state, Pager& pager, const stmt::CreateTrigger& s);
[[nodiscard]] DbResult<uint64_t> exec_drop_trigger(EngineState& state, Pager& pager, const stmt::DropTrigger& s);
[[nodiscard]] DbResult<uint64_t> exec_analyze(EngineState& state, Pager& pager, const stmt::Analyze& s);
[[nodiscard]] DbResult<uint64_t> exec_vacuum(EngineState& state, Pager& pager, const stmt::Vacuum& s);

// PRAGMA flags: the flag a key selects (temporal, time_travel, system_versioning,
// foreign_keys), none for other keys.
[[nodiscard]] bool* pragma_flag(EngineState& state, std::string_view lower_key);
// Applies a value to a flag: exactly true/on/1 or false/off/0 after trimming and
// lower-casing; anything else is SqlSyntax "Invalid value '{}' for PRAGMA {}".
[[nodiscard]] DbResult<void> set_pragma_flag(bool& flag, std::string_view value, std::string_view lower_key);
[[nodiscard]] DbResult<uint64_t> exec_pragma(EngineState& state, const stmt::Pragma& s);
[[nodiscard]] DbResult<std::vector<Row>> query_pragma(EngineState& state, const stmt::Pragma& s);

}  // namespace pelmora::exec_detail
