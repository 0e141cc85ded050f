// The build of a new secondary index: every key of the table gathered and sorted by key hash
// (in runs spilled to a temporary file past a few MiB, merged back in order), grouped into
// buckets and written bottom-up, so memory stays bounded and each index page is written once.
#pragma once

#include <string>
#include <vector>

#include "pelmora/catalog/catalog.h"
#include "pelmora/state/engine_state.h"

namespace pelmora::exec_detail {

// Fills the empty index tree at def.root_page from `table`. A UNIQUE index fails with the
// duplicate-key error of CREATE INDEX.
[[nodiscard]] DbResult<void> build_index_tree(EngineState& state, Pager& pager, const TableDef& table,
                                              const IndexDef& def, const std::vector<std::string>& terms);

}  // namespace pelmora::exec_detail
