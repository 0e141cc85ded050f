// A correlated COUNT(*) under one equality between a column of its table and an outer
// reference (SELECT COUNT(*) FROM t WHERE t.k = u.k), answered per outer value by the index
// on that column (or the integer key) without building the subquery's statement and pipeline
// again: the plan is made once, at the first row, and each row only binds its value into
// the equality, converts it as the pipeline does and reads the index entry.
//
// Every step is the one the general pipeline takes for the bound statement (the same
// binding, literal conversion, index choice and count of distinct row ids), so both give the
// same value; a subquery or a row's binding outside that form gets no plan and runs as a
// statement.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <unordered_map>

#include "pelmora/catalog/schema_defs.h"
#include "pelmora/catalog/table_def.h"
#include "pelmora/error/db_error.h"
#include "pelmora/query/subquery_binding.h"
#include "pelmora/state/engine_state.h"
#include "pelmora/state/row.h"
#include "pelmora/pager/pager.h"
#include "pelmora/sql/statement.h"

namespace pelmora {

struct CorrelatedCountPlan {
    TableDef table;
    CatalogRefs local;             // the subquery's own tables, for binding
    std::string column;            // the equality's column, lower-cased as the equality map keys it
    std::optional<IndexDef> index;  // none: the column is the integer key
};

// Per subquery (its address): the plan, or none when it has not the form.
using CorrelatedCountPlans = std::unordered_map<const void*, std::optional<CorrelatedCountPlan>>;

// The subquery's value for the row through its plan (made at the first call), or none when
// the subquery or this row's binding is not of the form: the caller then runs the statement.
[[nodiscard]] std::optional<DbResult<Value>> correlated_count_value(EngineState& state, Pager& pager, const Row& row,
                                                                    const Statement& subquery,
                                                                    std::span<const TableDef> outer_tables,
                                                                    CorrelatedCountPlans& plans);

}  // namespace pelmora
