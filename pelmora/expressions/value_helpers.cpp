/*
 * Defines how values are ordered, keyed and turned into column defaults, and answers name
 * questions about table and index definitions. Sorting goes from value_sort_compare through
 * value_family to value_compare, which passes mixed numbers to compare_int_real. Keys follow a
 * stricter rule than ordering, so two values can compare equal and still be different keys. The
 * name helpers read the definitions in column order and return copies, positions or pointers
 * without changing them.
 */
#include "pelmora/expressions/value_helpers.h"

#include <bit>
#include <chrono>
#include <cmath>
#include <cstring>

#include "pelmora/state/text_scan.h"

namespace pelmora {

using exec_text::ieq;
using K = Value::Kind;

namespace {

// When one text is a prefix of the other, the shorter comes first: ab before abc.
std::strong_ordering cmp_bytes(std::string_view a, std::string_view b) {
    int c = a.compare(b);  // char_traits<char>::compare is unsigned, like memcmp
    return c < 0 ? std::strong_ordering::less : c > 0 ? std::strong_ordering::greater : std::strong_ordering::equal;
}

// Borrows the blob's bytes without a copy, so the view is good only while the vector is alive and
// unchanged.
std::string_view bytes_view(const std::vector<uint8_t>& b) {
    return {reinterpret_cast<const char*>(b.data()), b.size()};
}

// IEEE 754 total order: -NaN < -inf < ... < -0.0 < 0.0 < ... < inf < NaN.
std::strong_ordering cmp_real_total(double a, double b) {
    // As signed integers, the bit patterns of negative doubles run the wrong way: a larger
    // magnitude gives a larger number. Flipping the 63 bits below the sign reverses them. -0.0
    // becomes -1, directly below the 0 of +0.0.
    auto key = [](double d) {
        int64_t x = std::bit_cast<int64_t>(d);
        if (x < 0) x ^= INT64_MAX;
        return x;
    };
    return key(a) <=> key(b);
}

}  // namespace

std::strong_ordering compare_int_real(int64_t i, double d) {
    using std::strong_ordering;
    // Keeps NaN where the total order of reals has it: a negative NaN below every integer, a
    // positive one above.
    if (std::isnan(d)) return std::signbit(d) ? strong_ordering::greater : strong_ordering::less;
    // Both range tests must come before the cast below, which is undefined for a double outside
    // int64_t. -2^63 itself fits, hence the strict test on the lower side.
    if (d >= 9223372036854775808.0) return strong_ordering::less;
    if (d < -9223372036854775808.0) return strong_ordering::greater;
    double t = std::trunc(d);
    auto ti = static_cast<int64_t>(t);
    if (i != ti) return i < ti ? strong_ordering::less : strong_ordering::greater;
    // The whole parts are equal, so the fraction decides. 3 against 3.5 leaves 0.5 and is less; -3
    // against -3.5 leaves -0.5 and is greater.
    double frac = d - t;
    if (frac > 0) return strong_ordering::less;
    if (frac < 0) return strong_ordering::greater;
    // Numerically equal; the Integer stands for +0.0 against the zeros.
    if (i == 0 && std::signbit(d)) return strong_ordering::greater;
    return strong_ordering::equal;
}

std::strong_ordering value_compare(const Value& a, const Value& b) {
    using std::strong_ordering;
    K ka = a.kind(), kb = b.kind();
    if (ka == K::Null) return kb == K::Null ? strong_ordering::equal : strong_ordering::less;
    if (kb == K::Null) return strong_ordering::greater;
    if (ka == K::Integer && kb == K::Integer) return a.as_integer() <=> b.as_integer();
    if (ka == K::Integer && kb == K::Real) return compare_int_real(a.as_integer(), b.as_real());
    // The operands are swapped to reuse the function, and 0 <=> turns its answer round, less into
    // greater.
    if (ka == K::Real && kb == K::Integer) return 0 <=> compare_int_real(b.as_integer(), a.as_real());
    if (ka == K::Real && kb == K::Real) return cmp_real_total(a.as_real(), b.as_real());
    // Equal here means not comparable. Sorting by this function alone would be inconsistent: a
    // text would equal both 1 and 2 although 1 is less than 2. value_sort_compare avoids that by
    // comparing families first.
    if (ka != kb) return strong_ordering::equal;
    switch (ka) {
        case K::Text: return cmp_bytes(a.as_text(), b.as_text());
        case K::Blob: return cmp_bytes(bytes_view(a.as_blob()), bytes_view(b.as_blob()));
        case K::Vector: return a.as_vector().size() <=> b.as_vector().size();
        default: return strong_ordering::equal;
    }
}

int value_family(const Value& v) {
    switch (v.kind()) {
        case K::Null: return 0;
        case K::Integer:
        case K::Real: return 1;
        case K::Text: return 2;
        case K::Blob: return 3;
        default: return 4;
    }
}

bool values_related(const Value& a, const Value& b) { return value_family(a) == value_family(b); }

std::strong_ordering value_sort_compare(const Value& a, const Value& b) {
    int fa = value_family(a), fb = value_family(b);
    // Settles mixed kinds before value_compare sees them: 5 and 'a' have families 1 and 2, so the
    // number comes first.
    if (fa != fb) return fa <=> fb;
    return value_compare(a, b);
}

bool value_key_eq(const Value& a, const Value& b) {
    // Integer 1 and Real 1.0 are different keys, though value_compare calls them equal.
    if (a.kind() != b.kind()) return false;
    switch (a.kind()) {
        case K::Null: return true;
        case K::Integer: return a.as_integer() == b.as_integer();
        case K::Real: return std::bit_cast<uint64_t>(a.as_real()) == std::bit_cast<uint64_t>(b.as_real());
        case K::Text: return a.as_text() == b.as_text();
        case K::Blob: return a.as_blob() == b.as_blob();
        case K::Vector: {
            const auto& x = a.as_vector();
            const auto& y = b.as_vector();
            if (x.size() != y.size()) return false;
            // An empty vector may have a null data pointer, which memcmp must not be given.
            // Elements are compared by bits, as reals are above.
            return x.empty() || std::memcmp(x.data(), y.data(), x.size() * sizeof(float)) == 0;
        }
    }
    return false;
}

DefaultValue default_from_literal(const Value& literal) {
    DefaultValue d;
    switch (literal.kind()) {
        case K::Null: d.kind = DefaultValue::Kind::Null; break;
        case K::Integer:
            d.kind = DefaultValue::Kind::Integer;
            d.integer = literal.as_integer();
            break;
        case K::Real:
            d.kind = DefaultValue::Kind::RealBits;
            // Storing the bits keeps the sign of zero and the NaN pattern through
            // eval_default_value, which casts them back.
            d.real_bits = std::bit_cast<uint64_t>(literal.as_real());
            break;
        case K::Text:
            d.kind = DefaultValue::Kind::Text;
            d.text = literal.as_text();
            break;
        case K::Blob:
            d.kind = DefaultValue::Kind::Blob;
            d.blob = literal.as_blob();
            break;
        case K::Vector: {
            // A vector is written as bracketed text with its elements separated by a comma and a
            // space, so eval_default_value returns Text for it, not Vector.
            d.kind = DefaultValue::Kind::Text;
            d.text.push_back('[');
            const auto& v = literal.as_vector();
            for (size_t i = 0; i < v.size(); ++i) {
                if (i) d.text += ", ";
                format_debug_number(v[i], d.text);
            }
            d.text += ']';
            break;
        }
    }
    return d;
}

Value eval_default_value(const DefaultValue& def) {
    Value out;
    switch (def.kind) {
        case DefaultValue::Kind::Null: break;
        case DefaultValue::Kind::Integer: out = Value::integer(def.integer); break;
        case DefaultValue::Kind::RealBits: out = Value::real(std::bit_cast<double>(def.real_bits)); break;
        case DefaultValue::Kind::Text: out = Value::text(def.text); break;
        case DefaultValue::Kind::Blob: out = Value::blob(def.blob); break;
        case DefaultValue::Kind::CurrentTimestamp: {
            // The clock is read at each evaluation, not when the default is defined. The result is
            // whole seconds since 1970 as decimal text, with "0" for a clock set before then.
            auto secs = std::chrono::duration_cast<std::chrono::seconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count();
            out = Value::text(secs < 0 ? std::string("0") : std::to_string(secs));
            break;
        }
    }
    return out;
}

std::optional<size_t> find_table_column(const TableDef& table, std::string_view name) {
    for (size_t i = 0; i < table.columns.size(); ++i)
        if (ieq(table.columns[i].name, name)) return i;
    return std::nullopt;
}

std::vector<std::string> collect_column_names(const TableDef& table) {
    std::vector<std::string> out;
    out.reserve(table.columns.size());
    for (const auto& c : table.columns) out.push_back(c.name);
    return out;
}

std::vector<std::string> take_column_names(const TableDef& table, size_t n) {
    std::vector<std::string> out;
    // An n beyond the column count simply gives all the names.
    for (size_t i = 0; i < table.columns.size() && i < n; ++i) out.push_back(table.columns[i].name);
    return out;
}

std::vector<std::optional<size_t>> column_positions(const TableDef& table, const std::vector<std::string>& names) {
    std::vector<std::optional<size_t>> out;
    out.reserve(names.size());
    for (const auto& n : names) {
        std::string_view want = n;
        std::string_view after;
        bool dotted = false;
        // Cuts at the first dot and does not compare the qualifier with the table's name, so x.a
        // finds column a in whatever table is passed. The full text is tried as well, for a column
        // whose own name contains a dot.
        if (auto p = want.find('.'); p != std::string_view::npos) {
            after = want.substr(p + 1);
            dotted = true;
        }
        std::optional<size_t> pos;
        for (size_t i = 0; i < table.columns.size(); ++i) {
            if (ieq(table.columns[i].name, want) || (dotted && ieq(table.columns[i].name, after))) {
                pos = i;
                break;
            }
        }
        // An unknown name still takes a slot, so position i of the result belongs to names[i].
        out.push_back(pos);
    }
    return out;
}

std::vector<std::string> qualified_column_names(std::string_view table, const std::vector<std::string>& names) {
    std::vector<std::string> out;
    out.reserve(names.size());
    for (const auto& n : names) out.push_back(std::string(table) + "." + n);
    return out;
}

std::vector<ColumnDef> column_defs_from_names(const std::vector<std::string>& names) {
    std::vector<ColumnDef> out;
    out.reserve(names.size());
    for (const auto& n : names) {
        ColumnDef c;
        c.name = n;
        // Names carry no type, so each column is declared Text.
        c.data_type = DataType{DataType::Kind::Text, 0};
        out.push_back(std::move(c));
    }
    return out;
}

std::vector<std::string> index_column_names(const IndexDef& index) {
    // The single column field counts only when the list is empty.
    if (!index.columns.empty()) return index.columns;
    return {index.column};
}

std::vector<std::string> table_primary_key_columns(const TableDef& table, const std::vector<std::string>& given) {
    // The caller's list wins, then the table-level key, then the first column marked as primary
    // key. The result is empty when none of them exists.
    if (!given.empty()) return given;
    if (!table.primary_key_columns.empty()) return table.primary_key_columns;
    if (const ColumnDef* c = first_primary_key_column(table)) return {c->name};
    return {};
}

const ColumnDef* first_primary_key_column(const TableDef& table) {
    for (const auto& c : table.columns)
        if (c.primary_key) return &c;
    return nullptr;
}

std::vector<TableForeignKey> collect_table_foreign_keys(const TableDef& table) {
    std::vector<TableForeignKey> out;
    for (const auto& c : table.columns) {
        if (!c.references) continue;
        TableForeignKey fk;
        fk.columns = {c.name};
        fk.ref_table = c.references->table;
        // A reference that names only a table leaves ref_columns empty, and readers of the result
        // must handle that.
        if (c.references->column) fk.ref_columns = {*c.references->column};
        fk.on_delete = c.references->on_delete;
        fk.on_update = c.references->on_update;
        out.push_back(std::move(fk));
    }
    // Table-level keys follow the column-level ones, each group in definition order.
    for (const auto& fk : table.foreign_keys) out.push_back(fk);
    return out;
}

void add_unique_name(std::vector<std::string>& names, std::string_view name) {
    // The first spelling stays, and names keep the order in which they were first added.
    for (const auto& n : names)
        if (ieq(n, name)) return;
    names.emplace_back(name);
}

std::vector<std::pair<std::string, std::string>> non_source_bindings(
    const std::vector<std::pair<std::string, std::string>>& pairs, const stmt::Select& select) {
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& p : pairs) {
        // A pair is dropped if it names the main table, the first join or one of the extra joins.
        // The join is optional and is tested before it is read.
        if (ieq(p.first, select.table)) continue;
        if (select.join && ieq(p.first, select.join->table)) continue;
        bool hit = false;
        for (const auto& j : select.extra_joins)
            if (ieq(p.first, j.table)) hit = true;
        if (!hit) out.push_back(p);
    }
    return out;
}

}  // namespace pelmora
