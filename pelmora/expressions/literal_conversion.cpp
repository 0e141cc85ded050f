/*
 * Turns numeric literals into the kind of the column or stored value they are compared with. The
 * two tree walks descend through And and Or, look up the column of each comparison or IN list, and
 * replace its literals in place. Every conversion goes through to_kind, which hands back the
 * original literal when the number cannot be kept exactly.
 */
#include "pelmora/expressions/literal_conversion.h"

#include <cmath>

#include "pelmora/catalog/catalog.h"

namespace pelmora {

namespace {

constexpr double kTwo63 = 9223372036854775808.0;

std::optional<Value> exact_integer(double x) {
    // The upper bound is exclusive because 2^63 is a double but not an int64_t, and casting it
    // would be undefined. 3.0 gives 3; 3.5 gives nothing.
    if (!std::isfinite(x) || x != std::trunc(x) || x < -kTwo63 || x >= kTwo63) return std::nullopt;
    return Value::integer(static_cast<int64_t>(x));
}

std::optional<Value> exact_real(int64_t n) {
    const double d = static_cast<double>(n);
    // Integers near INT64_MAX round up to 2^63, which must be caught before the cast back. The
    // round trip then finds lost digits: 9007199254740993 comes back as 9007199254740992 and is
    // refused.
    if (d >= kTwo63 || static_cast<int64_t>(d) != n) return std::nullopt;
    return Value::real(d);
}

Value to_kind(DataType::Kind kind, const Value& literal) {
    if (kind == DataType::Kind::Real && literal.kind() == Value::Kind::Integer) {
        if (auto r = exact_real(literal.as_integer())) return *r;
    } else if (kind == DataType::Kind::Integer && literal.kind() == Value::Kind::Real) {
        if (auto i = exact_integer(literal.as_real())) return *i;
    }
    return literal;
}

const ColumnDef* column_named(const TableDef& table, std::string_view text) {
    std::string_view name = text;
    // Everything before the last dot must match the table name. With table t, t.a finds column a,
    // while s.t.a compares s.t with t and finds nothing.
    if (auto dot = text.rfind('.'); dot != std::string_view::npos) {
        if (!ascii_name_eq(text.substr(0, dot), table.name)) return nullptr;
        name = text.substr(dot + 1);
    }
    for (const auto& c : table.columns)
        if (ascii_name_eq(c.name, name)) return &c;
    return nullptr;
}

}  // namespace

// Goes by the kind of the value actually stored, whatever type its column declares.
Value literal_for_stored(const Value& stored, const Value& literal) {
    if (stored.kind() == Value::Kind::Real) return to_kind(DataType::Kind::Real, literal);
    if (stored.kind() == Value::Kind::Integer) return to_kind(DataType::Kind::Integer, literal);
    return literal;
}

Value literal_for_column(const ColumnDef& column, const Value& literal) {
    return to_kind(column.data_type.kind, literal);
}

void convert_condition_literals(ConditionTree& c, const TableDef& table) {
    std::visit(
        [&](auto& n) {
            using T = std::decay_t<decltype(n)>;
            if constexpr (std::is_same_v<T, cond::Compare>) {
                if (const ColumnDef* col = column_named(table, n.column)) n.value = literal_for_column(*col, n.value);
            } else if constexpr (std::is_same_v<T, cond::InList>) {
                if (const ColumnDef* col = column_named(table, n.column))
                    for (auto& v : n.values) v = literal_for_column(*col, v);
            } else if constexpr (std::is_same_v<T, cond::And> || std::is_same_v<T, cond::Or>) {
                // Both children are dereferenced unchecked, so a node must have a left and a
                // right. Node kinds not named here keep their literals.
                convert_condition_literals(*n.left, table);
                convert_condition_literals(*n.right, table);
            }
        },
        c.v);
}

void convert_where_literals(WhereExpr& w, const TableDef& table) {
    std::visit(
        [&](auto& n) {
            using T = std::decay_t<decltype(n)>;
            if constexpr (std::is_same_v<T, where::Condition>) {
                if (const ColumnDef* col = column_named(table, n.cond.column))
                    n.cond.value = literal_for_column(*col, n.cond.value);
            } else if constexpr (std::is_same_v<T, where::InList>) {
                if (const ColumnDef* col = column_named(table, n.column))
                    for (auto& v : n.values) v = literal_for_column(*col, v);
            } else if constexpr (std::is_same_v<T, where::And> || std::is_same_v<T, where::Or>) {
                convert_where_literals(*n.left, table);
                convert_where_literals(*n.right, table);
            }
        },
        w.v);
}

}  // namespace pelmora
