// INSERT conflict actions that change the stored row under an explicit key: REPLACE and
// DO UPDATE. Both leave the stored row removed from its table and indexes and hand back
// the row to be written in its place.
#pragma once

#include <span>

#include "pelmora/writes/row_writes.h"

namespace pelmora {

struct ResolvedRow {
    Row row;
    uint64_t row_id = 0;
    Row old_row;  // the stored row it replaces, for the ON UPDATE actions once written
};

// Raises next_row_id past a non-negative key; never lowers it.
void raise_next_row_id(TableDef& def, int64_t key);

[[nodiscard]] DbResult<Row> resolve_replace(EngineState& state, Pager& pager, std::string_view table,
                                             const TableDef& def, uint64_t row_id, std::span<const uint8_t> stored,
                                             const Row& proposed);
[[nodiscard]] DbResult<ResolvedRow> resolve_do_update(EngineState& state, Pager& pager, std::string_view table,
                                                      const TableDef& def, uint64_t row_id,
                                                      std::span<const uint8_t> stored, const Row& proposed,
                                                      const ConflictAction& action);

}  // namespace pelmora
