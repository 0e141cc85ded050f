// Binding an outer row into a correlated subquery.
//
// A subquery in a WHERE or HAVING may name columns of the query around it (EXISTS (SELECT 1
// FROM orders WHERE orders.user_id = users.id)). Before each run the outer references of
// its conditions are replaced by the outer row's values, and every part those values
// decide is folded to a constant; a subquery whose condition folds to false is not run.
// The same analysis lists a subquery's outer references, whose values in the outer row key
// the executors' result caches.
//
// Pure functions of their arguments; the catalog is only read.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "pelmora/catalog/catalog.h"
#include "pelmora/catalog/table_def.h"
#include "pelmora/state/row.h"
#include "pelmora/sql/statement.h"

namespace pelmora {

// The source tables of a SELECT: FROM, JOIN, then the further joins, each under the name
// the query reads it by (a kept alias, else the table's name). `tables` holds the catalog's
// definition of each table found (pointers into the catalog, valid while it is unchanged);
// all_found is false when some name is not a stored table (a view, a CTE, a FROM
// subquery). Other statements: empty lists, all found.
struct CatalogRefs {
    std::vector<std::string> names;
    std::vector<const TableDef*> tables;
    bool all_found = true;
};
[[nodiscard]] CatalogRefs collect_catalog_refs(const Statement& statement, const Catalog& catalog);

// The trimmed reference when it names a column of an outer table, else none. Dotted names
// are local when their qualifier is a local name; undotted ones are considered only when
// every local table was found, and are local when a local table has the column.
[[nodiscard]] std::optional<std::string> outer_column_reference(std::string_view reference, const CatalogRefs& local,
                                                                std::span<const TableDef> outer_tables);

// One condition with the outer row bound: a known truth value, or what is left to
// evaluate per subquery row.
struct BoundCondition {
    std::optional<bool> known;
    std::optional<WhereExpr> expr;  // set exactly when known is not

    static BoundCondition truth(bool b) { return {b, std::nullopt}; }
    static BoundCondition keep(WhereExpr w) { return {std::nullopt, std::move(w)}; }
};

[[nodiscard]] BoundCondition bind_outer_condition(const WhereExpr& condition, const Row& outer_row,
                                                  const CatalogRefs& local, std::span<const TableDef> outer_tables,
                                                  const Catalog& catalog);

// The statement to run for this outer row, or none when it is known to give no row. An
// outer value left of LIKE, NOT LIKE, MATCH or IN (subquery) becomes its literal text.
[[nodiscard]] std::optional<Statement> bind_outer_row(const Statement& statement, const Row& outer_row,
                                                      std::span<const TableDef> outer_tables, const Catalog& catalog);

// Appends every outer reference, each once, in the order met.
void collect_outer_references(const WhereExpr& condition, const CatalogRefs& local,
                              std::span<const TableDef> outer_tables, const Catalog& catalog,
                              std::vector<std::string>& names);
void collect_statement_outer_references(const Statement& statement, std::span<const TableDef> outer_tables,
                                        const Catalog& catalog, std::vector<std::string>& names);

// The cache key of a correlated subquery for one outer row: the value of each reference
// (NULL when the row lacks it), in canonical group-key form.
[[nodiscard]] std::vector<Value> correlation_key_values(const Row& outer_row, const std::vector<std::string>& names);

// The condition "__pelmora_empty" = 1, which no row meets: it names a column no table has.
[[nodiscard]] WhereExpr empty_placeholder_condition();

}  // namespace pelmora
