#include "pelmora/writes/insert_row_id.h"

#include "pelmora/writes/coercion.h"

namespace pelmora {

std::optional<uint64_t> statement_insert_row_id(const EngineState& state, const Statement& st) {
    if (st.is<stmt::Insert>()) {
        const auto& s = st.as<stmt::Insert>();
        return table_insert_row_id(state, s.table, s.columns, s.values);
    }
    if (st.is<stmt::InsertMany>()) {
        const auto& s = st.as<stmt::InsertMany>();
        if (s.rows.size() == 1) return table_insert_row_id(state, s.table, s.columns, s.rows[0]);
    }
    return std::nullopt;
}

std::optional<uint64_t> table_insert_row_id(const EngineState& state, std::string_view table,
                                            const std::optional<std::vector<std::string>>& columns,
                                            const std::vector<Value>& values) {
    const TableDef* t = state.catalog.get_table(table);
    if (!t) return std::nullopt;
    size_t key_pos = t->columns.size();
    for (size_t i = 0; i < t->columns.size(); ++i) {
        if (t->columns[i].primary_key) {
            key_pos = i;
            break;
        }
    }
    if (key_pos == t->columns.size()) return t->next_row_id;
    // Without a list the values fill the non-generated columns in table order.
    size_t pos = 0;
    for (size_t i = 0; i < key_pos; ++i) pos += t->columns[i].generated_expr ? 0 : 1;
    if (t->columns[key_pos].generated_expr) pos = values.size();
    if (columns && !columns->empty()) {
        // A list without the key column leaves the key to the table's next row id.
        pos = values.size();
        for (size_t i = 0; i < columns->size(); ++i) {
            if (ascii_name_eq((*columns)[i], t->columns[key_pos].name)) {
                pos = i;
                break;
            }
        }
    }
    // INSERT converts the key first: '7' for an INTEGER key is row 7, 7 for a TEXT key is
    // no row id.
    if (pos < values.size() && !values[pos].is_null()) {
        auto c = coerce_to_column_type(t->columns[key_pos], values[pos]);
        if (c && c->kind() == Value::Kind::Integer) return static_cast<uint64_t>(c->as_integer());
    }
    return t->next_row_id;
}

}  // namespace pelmora
