/*
 * Turns catalog definitions of columns and tables into forms that running statements can use
 * directly: values, type text and one list of foreign keys. Each result is built fresh and no
 * definition is changed. The system clock is the one outside input, read when a default asks for
 * the current time.
 */
#include <bit>
#include <chrono>

#include <fmt/format.h>

#include "pelmora/exec/exec_internal.h"

namespace pelmora::exec_detail {

uint64_t unix_now() {
    const auto secs =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    // A clock set before 1970 gives a negative count, which the cast would turn into a huge
    // number, so it becomes 0.
    return secs < 0 ? 0 : static_cast<uint64_t>(secs);
}

Value default_value_now(const DefaultValue& d) {
    switch (d.kind) {
        case DefaultValue::Kind::Null: return Value::null();
        case DefaultValue::Kind::Integer: return Value::integer(d.integer);
        case DefaultValue::Kind::RealBits: return Value::real(std::bit_cast<double>(d.real_bits));
        case DefaultValue::Kind::Text: return Value::text(d.text);
        case DefaultValue::Kind::Blob: return Value::blob(d.blob);
        // The time is read at each call and stored as decimal text of whole seconds, such as
        // "1700000000", not as an Integer.
        case DefaultValue::Kind::CurrentTimestamp: return Value::text(std::to_string(unix_now()));
    }
    return Value::null();
}

std::string type_name_upper(const DataType& t) {
    switch (t.kind) {
        case DataType::Kind::Integer: return "INTEGER";
        case DataType::Kind::Real: return "REAL";
        case DataType::Kind::Text: return "TEXT";
        case DataType::Kind::Blob: return "BLOB";
        case DataType::Kind::Vector: return fmt::format("VECTOR({})", t.dims);
    }
    return "TEXT";
}

// Puts foreign keys declared on single columns into the same shape as table-level ones, so callers
// walk one list: column keys first, in column order, then the table's own.
std::vector<TableForeignKey> table_foreign_keys(const TableDef& t) {
    std::vector<TableForeignKey> out;
    for (const ColumnDef& c : t.columns) {
        if (!c.references) continue;
        TableForeignKey fk;
        fk.columns = {c.name};
        fk.ref_table = c.references->table;
        // When the reference names no column, ref_columns stays empty, and the reader of the list
        // has to handle that.
        if (c.references->column) fk.ref_columns = {*c.references->column};
        fk.on_delete = c.references->on_delete;
        fk.on_update = c.references->on_update;
        out.push_back(std::move(fk));
    }
    out.insert(out.end(), t.foreign_keys.begin(), t.foreign_keys.end());
    return out;
}

}  // namespace pelmora::exec_detail
