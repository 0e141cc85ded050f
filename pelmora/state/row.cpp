/*
 * Builds result rows, renames their columns and finds values in them by name. Lookup, push and
 * reference reading share one matcher, so they agree on which column a name selects. A name list
 * is never edited in place: a change gives the row another list, and rows still holding the old
 * one are unaffected. A reference that selects no column is then tried as a path into JSON held by
 * a Text column.
 */
#include "pelmora/state/row.h"

#include "pelmora/state/text_scan.h"

namespace pelmora {

using exec_text::ieq;
using exec_text::trim;

namespace {

// Only a dotted name drops its qualifier: in an expression text such as t.a - 9 * t.a the
// part after the last "." is no column of its own.
bool is_dotted_name(std::string_view s) {
    for (char c : s)
        if (c == ' ' || c == '\t' || c == '(' || c == ')' || c == '+' || c == '-' || c == '*' || c == '/' ||
            c == '%' || c == '|' || c == '\'' || c == '"' || c == ',' || c == '<' || c == '>' || c == '=' ||
            c == '!' || c == '[' || c == ']')
            return false;
    return true;
}

}  // namespace

bool column_names_match(std::string_view a, std::string_view b) {
    if (ieq(a, b)) return true;
    // Everything up to the last dot is dropped, so main.users.id matches id but not users.id.
    if (auto p = a.rfind('.'); p != std::string_view::npos && ieq(a.substr(p + 1), b) && is_dotted_name(a)) return true;
    if (auto p = b.rfind('.'); p != std::string_view::npos && ieq(b.substr(p + 1), a) && is_dotted_name(b)) return true;
    return false;
}

ColumnNames make_column_names(std::vector<std::string> names) {
    return std::make_shared<std::vector<std::string>>(std::move(names));
}

std::vector<std::string> derived_column_names(const std::vector<std::string>& names) {
    std::vector<std::string> out = names;
    // A bare name is taken when another column already has it or another input name ends in it.
    // The second test reads `names`, not `out`, so for {a.id, b.id} both columns keep their
    // qualifier instead of the first one winning id.
    auto taken = [&](std::string_view bare, size_t self) {
        for (size_t j = 0; j < out.size(); ++j)
            if (j != self && ieq(out[j], bare)) return true;
        for (size_t j = 0; j < names.size(); ++j) {
            const size_t p = names[j].rfind('.');
            if (j != self && p != std::string::npos && ieq(std::string_view(names[j]).substr(p + 1), bare))
                return true;
        }
        return false;
    };
    for (size_t i = 0; i < names.size(); ++i) {
        const size_t p = names[i].rfind('.');
        // A name ending in a dot would be left empty, so it stays as it is.
        if (p == std::string::npos || p + 1 == names[i].size() || !is_dotted_name(names[i])) continue;
        const std::string bare = names[i].substr(p + 1);
        if (!taken(bare, i)) out[i] = bare;
    }
    return out;
}

void rename_as_derived_table(std::vector<Row>& rows) {
    ColumnNames from, to;
    for (Row& r : rows) {
        if (!r.columns) continue;
        // Neighbouring rows with the same list are renamed once and share the result. `from` keeps
        // the old list alive after its rows let go of it, so no new list can reuse its address and
        // pass this pointer comparison.
        if (r.columns != from) {
            from = r.columns;
            std::vector<std::string> renamed = derived_column_names(*from);
            to = renamed == *from ? from : make_column_names(std::move(renamed));
        }
        r.columns = to;
    }
}

Row::Row() : columns(make_column_names({})) {}
// A null list becomes an empty one because the lookups dereference `columns` without testing it.
Row::Row(ColumnNames names, std::vector<Value> vals)
    : columns(names ? std::move(names) : make_column_names({})), values(std::move(vals)) {}
Row::Row(std::vector<std::string> names, std::vector<Value> vals)
    : columns(make_column_names(std::move(names))), values(std::move(vals)) {}

namespace {

// The column a name selects: an exact match (ASCII case aside) before the first match by
// the qualifier rule, so in a joined row holding v and c.v the name c.v finds c.v.
std::optional<size_t> matching_column(const std::vector<std::string>& n, std::string_view name) {
    std::optional<size_t> loose;
    for (size_t i = 0; i < n.size(); ++i) {
        if (ieq(n[i], name)) return i;
        if (!loose && column_names_match(n[i], name)) loose = i;
    }
    return loose;
}

}  // namespace

std::optional<size_t> Row::find(std::string_view name) const {
    auto p = matching_column(*columns, name);
    // Only the selected column is tested; when its value is missing, no later match is tried.
    if (p && *p < values.size()) return p;
    return std::nullopt;
}

const Value* Row::value_by_name(std::string_view name) const {
    auto p = find(name);
    return p ? &values[*p] : nullptr;
}

void Row::push_column(std::string_view name, Value value) {
    const auto& n = *columns;
    // The qualifier rule applies here too: pushing v onto a row that has c.v overwrites c.v and
    // adds no column.
    if (auto i = matching_column(n, name)) {
        // A name without a value (never built by the engine) gets its value slot filled.
        if (*i >= values.size()) values.resize(*i + 1);
        values[*i] = std::move(value);
        return;
    }
    // Other rows may share the list, so a longer copy replaces it in this row only. Each appended
    // column costs one copy of the names.
    auto copy = std::make_shared<std::vector<std::string>>(n);
    copy->emplace_back(name);
    columns = std::move(copy);
    values.push_back(std::move(value));
}

DbResult<int64_t> Row::get_integer(std::string_view name) const {
    const Value* v = value_by_name(name);
    if (!v) return std::unexpected(DbError::column_not_found(std::string(name)));
    if (v->kind() != Value::Kind::Integer) return std::unexpected(DbError::corrupted("Type mismatch: expected Integer"));
    return v->as_integer();
}

DbResult<std::string> Row::get_text(std::string_view name) const {
    const Value* v = value_by_name(name);
    if (!v) return std::unexpected(DbError::column_not_found(std::string(name)));
    if (v->kind() != Value::Kind::Text) return std::unexpected(DbError::corrupted("Type mismatch: expected Text"));
    return v->as_text();
}

bool operator==(const Row& a, const Row& b) {
    // Names are compared byte for byte, unlike in lookups, so ID and id make rows differ. Values
    // are equal when their debug texts are.
    if (a.values.size() != b.values.size() || *a.columns != *b.columns) return false;
    for (size_t i = 0; i < a.values.size(); ++i)
        if (value_debug(a.values[i]) != value_debug(b.values[i])) return false;
    return true;
}

std::optional<Value> row_value_by_reference(const Row& row, std::string_view reference) {
    // The qualifier rule makes a real column win over a JSON path: data.name selects a column
    // called name before it is read as a path into data.
    if (auto i = matching_column(*row.columns, reference); i && *i < row.values.size()) return row.values[*i];
    std::string_view t = trim(reference);
    // The prefix has 13 bytes and the closing parenthesis one, hence 14. JSON_EXTRACT(data, $.a)
    // has 23 bytes, which leaves the 9 of "data, $.a" as `inner`.
    if (t.size() >= 14 && exec_text::istarts_with(t, "JSON_EXTRACT(") && t.back() == ')') {
        std::string_view inner = t.substr(13, t.size() - 14);
        if (auto comma = inner.find(','); comma != std::string_view::npos) {
            std::string_view col = trim(inner.substr(0, comma));
            std::string_view path = trim(inner.substr(comma + 1));
            const Value* v = row.value_by_name(col);
            if (v && v->kind() == Value::Kind::Text) return json_path_value(v->as_text(), path);
        }
    }
    // The first dot splits column from path, so data.a.b reads a.b inside data. The split moves to
    // the second dot only when the first part names no column at all; a column of another kind
    // ends the search.
    if (auto dot = reference.find('.'); dot != std::string_view::npos) {
        const Value* v = row.value_by_name(reference.substr(0, dot));
        if (v && v->kind() == Value::Kind::Text) return json_path_value(v->as_text(), reference.substr(dot + 1));
        // The column may be qualified by its table: docs.data.name.
        if (auto second = reference.find('.', dot + 1); !v && second != std::string_view::npos) {
            v = row.value_by_name(reference.substr(0, second));
            if (v && v->kind() == Value::Kind::Text) return json_path_value(v->as_text(), reference.substr(second + 1));
        }
    }
    return std::nullopt;
}

}  // namespace pelmora
