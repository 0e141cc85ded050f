/*
 * Answers small questions for planning and running statements by walking the given lists in order
 * and stopping at the first hit. Three comparisons are in play and are not interchangeable: plain
 * case-insensitive equality, the column-name rule, and resolving a possibly dotted name to a
 * position in a table. Lookups that find nothing return an empty optional, so the caller decides
 * what a miss means. Nothing is kept between calls; the one argument changed in place is the row
 * given to the guarded write.
 */
#include "pelmora/query/name_matching.h"

#include <fmt/format.h>

#include "pelmora/query/planner.h"
#include "pelmora/state/row.h"
#include "pelmora/query/select_items.h"
#include "pelmora/state/text_scan.h"
#include "platform/unicode.h"

namespace pelmora {

using exec_text::ieq;

// "rank" must be the whole item, while "bm25(" is a prefix: "bm25(t) AS s" counts, "rank AS r"
// does not.
bool selects_fulltext_score(const std::vector<std::string>& items) {
    for (const auto& it : items) {
        if (ieq(it, "rank") || exec_text::istarts_with(it, "bm25(")) return true;
    }
    return false;
}

bool alias_names_other_expression(const std::vector<std::string>& items, std::string_view name,
                                  std::string_view expression) {
    for (const auto& it : items) {
        auto [expr, alias] = split_alias(it);
        // The expressions are compared exactly, case included, after trimming only the item's
        // side. For "a AS b" with name "b" and expression "b", the alias matches and "a" differs
        // from "b", so the answer is true.
        if (alias && column_names_match(*alias, name) && exec_text::trim(expr) != expression) return true;
    }
    return false;
}

std::optional<size_t> position_ignore_ascii_case(const std::vector<std::string>& names, std::string_view name) {
    for (size_t i = 0; i < names.size(); ++i)
        if (column_names_match(names[i], name)) return i;
    return std::nullopt;
}

std::optional<size_t> position_ignore_ascii_case(const std::vector<std::string_view>& names, std::string_view name) {
    for (size_t i = 0; i < names.size(); ++i)
        if (ieq(names[i], name)) return i;
    return std::nullopt;
}

namespace {

std::optional<size_t> column_position(const TableDef& table, std::string_view name) {
    // Calls, JSON paths and texts with spaces are expressions, so they must not reach the
    // dotted-name match.
    if (name.find("->") != std::string_view::npos || name.find('(') != std::string_view::npos ||
        name.find(' ') != std::string_view::npos)
        return std::nullopt;
    return match_dotted_column(table.columns, name);
}

}  // namespace

std::optional<std::string> find_same_column_name(const std::vector<std::string>& names, std::string_view wanted,
                                                 std::optional<size_t> wanted_position, const TableDef& table) {
    for (const auto& n : names) {
        // Two empty optionals compare equal, so without a wanted position the first name that
        // resolves to no column is returned.
        if (column_position(table, n) == wanted_position || n == wanted) return n;
    }
    return std::nullopt;
}

bool any_table_has_column(const std::vector<TableDef>& tables, std::string_view column) {
    for (const auto& t : tables)
        for (const auto& c : t.columns)
            if (ieq(c.name, column)) return true;
    return false;
}

std::optional<std::string> strip_table_qualifier(std::string_view table, std::string_view qualifier,
                                                 std::string_view rest) {
    if (!ieq(qualifier, table)) return std::nullopt;
    return std::string(rest);
}

bool option_text_is_true(std::string_view text) { return text != "0" && text != "false"; }

std::optional<IndexDef> index_covered_by_columns(const ConstrainedColumns& columns, IndexDef index) {
    // With no constrained columns the loop below could still pass an index that has no key terms.
    if (columns.empty()) return std::nullopt;
    // The set holds lower-cased names, hence the lowering. With {a, b}, an index on (A) is covered
    // and one on (a, c) is not.
    for (const auto& term : index.key_terms())
        if (!columns.contains(platform::to_lower(term))) return std::nullopt;
    return index;
}

std::optional<std::pair<size_t, IndexDef>> composite_index_covered(const ConstrainedColumns& columns, IndexDef index) {
    const auto terms = index.key_terms();
    if (terms.size() < 2) return std::nullopt;
    for (const auto& term : terms)
        if (!columns.contains(platform::to_lower(term))) return std::nullopt;
    return std::pair<size_t, IndexDef>(terms.size(), std::move(index));
}

std::optional<std::tuple<Value, std::string, IndexDef>> first_indexed_equality(const EqualityMap& equalities,
                                                                               const Catalog& catalog,
                                                                               std::string_view table) {
    // When several columns are indexed, the map's iteration order decides which one wins.
    for (const auto& [column, value] : equalities) {
        if (auto ix = index_for_query_column(catalog, table, column, nullptr))
            return std::tuple<Value, std::string, IndexDef>(value, column, std::move(*ix));
    }
    return std::nullopt;
}

bool condition_uses_only_columns(const ConditionTree* condition, const std::vector<ColumnDef>& columns) {
    if (!condition) return true;
    TableDef t;
    t.columns = columns;
    // The call needs one mark per column; the marks are dropped and only its verdict is used.
    std::vector<bool> used(columns.size(), false);
    return condition_references_columns(*condition, t, used);
}

TableDef cte_table_def(std::string_view name, const std::vector<std::string>& result_columns) {
    TableDef t;
    t.name = std::string(name);
    t.root_page = 0;
    t.next_row_id = 1;
    for (const auto& full : result_columns) {
        ColumnDef c;
        auto dot = full.rfind('.');
        // "o.id" becomes "id". Duplicates are kept, so column positions still line up with the
        // result names.
        c.name = dot == std::string::npos ? full : full.substr(dot + 1);
        c.data_type.kind = DataType::Kind::Text;
        t.columns.push_back(std::move(c));
    }
    return t;
}

DbResult<void> reject_generated_column_write(const std::vector<ColumnDef>& columns, std::string_view table,
                                             std::string_view column, Value value, std::vector<Value>& row) {
    for (size_t i = 0; i < columns.size(); ++i) {
        if (!ieq(columns[i].name, column)) continue;
        // This test precedes the generated-column test, so a short row gives success, not an
        // error.
        if (i >= row.size()) return {};
        if (columns[i].generated_expr)
            return std::unexpected(DbError::constraint(
                fmt::format("Cannot explicitly update generated column '{}.{}'", table, columns[i].name)));
        row[i] = std::move(value);
        return {};
    }
    return {};
}

DbError qualify_column_error(DbError error, const ColumnDef& column, std::string_view table) {
    if (error.kind() != DbError::Kind::Constraint) return error;
    return DbError::constraint(fmt::format("{}.{}: {}", table, column.name, error.text()));
}

}  // namespace pelmora
