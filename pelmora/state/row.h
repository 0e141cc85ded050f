// Row: one result row, its values and a shared list of column names.
//
// Every query answers with rows; the name list is usually one list shared by every row of a
// result, so it is reference-counted and copied before a change while anyone else holds it.
// Names match under column_names_match: equal ignoring ASCII case, or equal once the part
// up to the last '.' of a dotted name on either side is dropped (users.id matches ID; u.id
// does not match users.id; the expression t.a - t.b is no dotted name and matches no b). A name equal to a column (ASCII case aside) selects that column; otherwise
// the first column matching under the rule does. A name whose position holds no value
// counts as not found.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pelmora/error/db_error.h"
#include "pelmora/sql/value.h"

namespace pelmora {

using ColumnNames = std::shared_ptr<const std::vector<std::string>>;

[[nodiscard]] bool column_names_match(std::string_view a, std::string_view b);

[[nodiscard]] ColumnNames make_column_names(std::vector<std::string> names);

// The names a derived table (a FROM subquery, a CTE, a view) gives its columns: a dotted
// column reference (x.a) is named by its column alone (a), as the outer query reads it
// under the derived table's own name; it keeps its qualifier where the bare name is taken.
[[nodiscard]] std::vector<std::string> derived_column_names(const std::vector<std::string>& names);

struct Row {
    ColumnNames columns;
    std::vector<Value> values;

    Row();
    Row(ColumnNames names, std::vector<Value> vals);
    Row(std::vector<std::string> names, std::vector<Value> vals);

    [[nodiscard]] const std::vector<std::string>& names() const { return *columns; }
    // Position of the column `name` selects, when it holds a value.
    [[nodiscard]] std::optional<size_t> find(std::string_view name) const;
    [[nodiscard]] const Value* value_by_name(std::string_view name) const;
    // Replaces the selected column's value, else appends a new column (copying the
    // shared name list first when someone else holds it).
    void push_column(std::string_view name, Value value);

    // Typed access: ColumnNotFound for a name the row lacks, Corrupted "Type mismatch:
    // expected ..." for a value of another kind.
    [[nodiscard]] DbResult<int64_t> get_integer(std::string_view name) const;
    [[nodiscard]] DbResult<std::string> get_text(std::string_view name) const;
    template <typename T>
    [[nodiscard]] DbResult<T> get(std::string_view name) const;

    friend bool operator==(const Row& a, const Row& b);
};

// derived_column_names for every row of a result (rows sharing a name list keep sharing one).
void rename_as_derived_table(std::vector<Row>& rows);

template <>
inline DbResult<int64_t> Row::get<int64_t>(std::string_view name) const { return get_integer(name); }
template <>
inline DbResult<std::string> Row::get<std::string>(std::string_view name) const { return get_text(name); }

// The value a reference text names in the row: a column, a JSON_EXTRACT(col, path) form or
// a dotted path into JSON held by a Text column (data.a.b.1, or docs.data.a with the
// column qualified). None: no such reference.
[[nodiscard]] std::optional<Value> row_value_by_reference(const Row& row, std::string_view reference);

// The value at a dotted path inside a JSON text (quotes, '$' and '.' stripped from the
// path's ends); none for malformed JSON or a path that leads nowhere.
[[nodiscard]] std::optional<Value> json_path_value(std::string_view text, std::optional<std::string_view> path);

}  // namespace pelmora
