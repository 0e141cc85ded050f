// A correlated COUNT(*) under one equality between a column of its table and an outer
// reference (SELECT COUNT(*) FROM t WHERE t.k = u.k), answered per outer value by the index
// on that column (or the integer key) without building the subquery's statement and pipeline
// again: the plan is made once, at the first row, and each row only binds its value as the
// binder does, converts it as the pipeline does and reads the index entry. A pass over many
// outer rows reads the whole index once instead, when that costs less than its lookups.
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
#include <utility>
#include <vector>

#include "pelmora/catalog/schema_defs.h"
#include "pelmora/catalog/table_def.h"
#include "pelmora/error/db_error.h"
#include "pelmora/query/subquery_binding.h"
#include "pelmora/state/engine_state.h"
#include "pelmora/state/row.h"
#include "pelmora/pager/pager.h"
#include "pelmora/sql/statement.h"

namespace pelmora {

// An index read whole: each bucket's key (ascending) with its entries' values and distinct
// row counts, the entries of bucket i at [firsts[i], firsts[i + 1]).
struct CountedIndexEntries {
    std::vector<uint64_t> keys;
    std::vector<uint32_t> firsts;
    std::vector<std::pair<Value, int64_t>> entries;
};

struct CorrelatedCountPlan {
    TableDef table;
    CatalogRefs local;             // the subquery's own tables, for binding
    std::string column;            // the equality's column, lower-cased as the equality map keys it
    std::optional<IndexDef> index;  // none: the column is the integer key
    // The index path binds as the binder does: the outer reference's value (NULL when the row
    // lacks it), converted for the column when the literal conversion reaches it.
    std::string outer_ref;
    ColumnNames outer_names;                    // the last outer rows' name list
    std::optional<size_t> outer_position;       // where outer_ref stands in it
    size_t column_position = 0;
    bool converts = false;
    // Once a pass has looked up several times the index's leaves, the whole index is read
    // into its buckets by key and later rows look up there.
    uint64_t lookups = 0;
    std::optional<uint64_t> leaves;
    std::optional<CountedIndexEntries> whole_index;
};

// Per subquery (its address): the plan, or none when it has not the form.
using CorrelatedCountPlans = std::unordered_map<const void*, std::optional<CorrelatedCountPlan>>;

// The subquery's value for the row through its plan (made at the first call), or none when
// the subquery or this row's binding is not of the form: the caller then runs the statement.
// Only for passes that write nothing between their rows (the plan reads the index as it is
// and may read it whole).
[[nodiscard]] std::optional<DbResult<Value>> correlated_count_value(EngineState& state, Pager& pager, const Row& row,
                                                                    const Statement& subquery,
                                                                    std::span<const TableDef> outer_tables,
                                                                    CorrelatedCountPlans& plans);

}  // namespace pelmora
