// Joins over stored tables: the join plan, left-deep hash joins with NULL extension, and
// the direct-projection path that answers a two-table key join by row-id lookups.
//
// Shape of a join. The FROM table comes first, then `join`, then `extra_joins` in order;
// each step joins the rows built so far (the left side) with the rows of its table (the
// right side). Joined rows name every column "{table}.{column}" with the table name as
// written in the statement, in table order and column order; an absent side is NULLs.
//
// The plan (plan_stored_join) reads only the catalog and the statement, never a page:
//  - steps: each table's definition, the key pair oriented to (position among the left
//    side's names, column of the step's table), and whether the step keeps unmatched
//    left rows (LEFT, FULL) and unmatched right rows (RIGHT, FULL). A pair that does not
//    resolve to one column on each side matches no row; a CROSS step has no pair.
//  - the WHERE split: a conjunct naming the FROM table only, or one joined table only, is
//    tested while that table is read when every step up to that table is INNER or CROSS;
//    when any step is RIGHT or FULL nothing is tested early. The rest (`residual`) is
//    tested on the joined rows.
//  - `direct`: set when the statement qualifies for the direct-projection path (one INNER
//    step, nothing residual, no subquery in the WHERE, plain column items, no DISTINCT,
//    ORDER BY, GROUP BY or aggregate, no AS OF). When one side's key is its INTEGER PRIMARY
//    KEY, the other side is scanned and each of its rows fetches its partner by row id;
//    otherwise the rows of the smaller table (by leaf count) are indexed by key and the
//    other table is scanned, the rows still coming out in the order the hash join gives.
//
// Matching of a keyed step: the right rows are read once and indexed by key; each left row
// in order takes its partners in the right rows' order, then (kept) its NULL-extended row;
// the unmatched right rows of RIGHT and FULL steps follow, in the right table's order.
// NULL keys match nothing and values of different kinds never match (Integer 1 is neither
// Real 1.0 nor Text '1'); Integer keys pair by value, others by their group key.
//
// Runs inside query, under the statement's exclusive hold of the pager and engine state.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "pelmora/catalog/table_def.h"
#include "pelmora/error/db_error.h"
#include "pelmora/expressions/condition_tree.h"
#include "pelmora/state/engine_state.h"
#include "pelmora/state/row.h"
#include "pelmora/pager/pager.h"
#include "pelmora/sql/statement.h"

namespace pelmora {

struct JoinStepPlan {
    JoinClause clause;
    TableDef table;
    bool keep_left = false;   // LEFT (or is_left) and FULL
    bool keep_right = false;  // RIGHT and FULL
    // Key positions: among the joined names built so far, and among the table's columns.
    // Either absent: the step pairs nothing (CROSS: pairs everything).
    std::optional<size_t> left_key;
    std::optional<size_t> right_key;
    std::optional<ConditionTree> pushed;  // tested while this table is read
};

// One output item of the direct path: side 0 is the FROM table, side 1 the joined table.
struct DirectItem {
    int side = 0;
    size_t column = 0;
};
struct DirectProjection {
    // True: the FROM table's key is its INTEGER PRIMARY KEY, so the joined table is scanned
    // and each row fetches its FROM row; false: the reverse.
    bool fetch_from = true;
    // Neither key is an INTEGER PRIMARY KEY: the smaller table's rows are indexed by key once
    // and the other table is scanned once, each side decoding only the columns it gives.
    bool hashed = false;
    std::vector<DirectItem> items;
};

struct JoinPlan {
    TableDef from;
    std::optional<ConditionTree> from_pushed;
    std::vector<JoinStepPlan> steps;
    std::optional<ConditionTree> residual;
    std::optional<DirectProjection> direct;
    // "{table}.{column}" of every table, in join order.
    std::vector<std::string> joined_names;
};

// TableNotFound for a joined table the catalog lacks. `where` is the statement's WHERE as a
// condition tree (subqueries materialised), or null when it has none; numeric literals of
// the conjuncts owned by one table are converted to that table's column kinds.
[[nodiscard]] DbResult<JoinPlan> plan_stored_join(const EngineState& state, const stmt::Select& select,
                                                  const TableDef& from, const ConditionTree* where);

// The joined rows after the residual WHERE, or, on the direct path, the final rows (named
// by the select items, OFFSET and LIMIT applied). With AS OF every table is read from the
// time-travel table as of that time; a joined table then has no rows when it is missing.
struct JoinOutput {
    std::vector<Row> rows;
    bool final = false;  // the direct path ran: nothing is left to do
};
[[nodiscard]] DbResult<JoinOutput> run_stored_join(EngineState& state, Pager& pager, const stmt::Select& select,
                                                   const JoinPlan& plan);

}  // namespace pelmora
