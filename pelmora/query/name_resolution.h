// Name resolution of a SELECT before it runs.
//
// Rows are looked up by name leniently (a missing column reads as NULL, a qualifier may be
// dropped), so a name that no source of a query supplies would quietly give NULL, or the
// column of another table. Before a SELECT reads anything, every name it uses is therefore
// resolved against its sources: the items, WHERE, GROUP BY, HAVING, ORDER BY and the join
// keys. A column no source supplies fails with ColumnNotFound ("Column '{}' does not
// exist"); a function that does not exist fails with SqlSyntax "Unknown function: {}".
//
// A source is what FROM or a JOIN reads, under the name the query reads it by (a kept
// alias, else the table's name as written), with the names of its columns:
//  - a stored table lists its definition's columns before it is read;
//  - a source known only as rows (a view, a CTE result, a FROM subquery, a table function)
//    lists its names once it is open: the names of its rows (source_from_rows). One that
//    gave no rows has no names to offer and lets every name pass: nothing is read from it.
//    So a new kind of source needs nothing here but its rows.
// The lookups of the executor stay lenient for names that resolve (a row without that
// column in an outer join, a JSON path into a column).
//
// Where names may also stand: select-item aliases in ORDER BY and HAVING; the alias of a
// window item in any item (window values join the rows before the items are projected);
// any alias inside a window over group rows. A bare name that two uses of one table both
// supply is refused, naming the table. ORDER BY and HAVING may not name a column that is
// also the alias of another item (the sort reads the column where SQL reads the alias;
// HAVING reads the alias where SQLite reads the column), and ORDER BY over group rows must
// name one of the items (the group rows hold nothing else). Subqueries are resolved
// when they run, with the outer row bound into their conditions; a name they still cannot
// place is refused there (naming it an outer column when a running SELECT has it, see
// RunningSelect). Names the engine writes itself (__pelmora_...) always resolve.
//
// Pure functions of their arguments, apart from the per-thread list of running SELECTs
// and a per-thread cache of the names each text holds.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "pelmora/catalog/catalog.h"
#include "pelmora/catalog/table_def.h"
#include "pelmora/error/db_error.h"
#include "pelmora/state/row.h"
#include "pelmora/functions/function_registry.h"
#include "pelmora/sql/statement.h"

namespace pelmora {

struct SourceNames {
    std::string name;                  // what qualifies its columns
    std::string table;                 // what it reads (table, view or CTE name), to tell uses apart
    std::vector<std::string> columns;  // as the rows name them; "t.a" counts as a too
    bool known = true;                 // false: the names come with rows, and none came
};

// The FROM table and the joined tables of a SELECT over stored tables, from the catalog.
// A joined table the catalog lacks is left out (the join reports it).
[[nodiscard]] std::vector<SourceNames> stored_sources(const stmt::Select& s, const TableDef& from,
                                                      const Catalog& catalog);
[[nodiscard]] SourceNames stored_source(std::string name, const TableDef& table);
// With no rows, `declared` (the names its statement tells, where it does) stands in for them.
[[nodiscard]] SourceNames source_from_rows(std::string name, std::string table, const std::vector<Row>& rows,
                                           std::optional<std::vector<std::string>> declared = std::nullopt);

// The names of the rows a statement gives, found from its text alone: each item's alias,
// else its text; "*" over one stored table or view its columns. None where that is not
// plain (a join under "*", a statement that is no SELECT). It serves a source that gave no
// rows, whose names its rows cannot tell.
[[nodiscard]] std::optional<std::vector<std::string>> statement_output_names(const Statement& st,
                                                                             const Catalog& catalog);

// The names of the rows a statement gave: the first row's, else what its text tells (none
// where it does not).
[[nodiscard]] std::vector<std::string> result_names(const std::vector<Row>& rows, const Statement& st,
                                                    const Catalog& catalog);

// The select list with a "*" that stands beside other items spelled out as the sources'
// columns: bare for one source, qualified for several (as SELECT * names them). None when
// no such "*" is there.
[[nodiscard]] std::optional<std::vector<std::string>> expand_star_items(const std::vector<std::string>& items,
                                                                        std::span<const SourceNames> sources);

[[nodiscard]] DbResult<void> resolve_select_names(const stmt::Select& s, std::span<const SourceNames> sources,
                                                  const FunctionRegistry* registry);

// Marks a SELECT as running on this thread while it lives, with its sources (which must
// outlive it): a subquery run meanwhile that names one of their columns where it cannot
// read it is refused with SqlSyntax "Outer column {} cannot be read here" rather than as
// an unknown column.
class RunningSelect {
public:
    explicit RunningSelect(std::span<const SourceNames> sources);
    ~RunningSelect();
    RunningSelect(const RunningSelect&) = delete;
    RunningSelect& operator=(const RunningSelect&) = delete;
};

// Whether an expression text reads a column: holds a name that is no function, keyword or
// TRUE/FALSE, outside string literals and subqueries. One that does not is a constant.
[[nodiscard]] bool expression_reads_columns(std::string_view text);

[[nodiscard]] DbError unknown_column_error(std::string_view name);

}  // namespace pelmora
