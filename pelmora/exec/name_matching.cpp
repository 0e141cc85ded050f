/*
 * Builds a table definition from result column names, keeping their order and not merging
 * duplicates: "u.id" and "o.id" give two columns named "id".
 */
#include "pelmora/exec/name_matching.h"

namespace pelmora {

TableDef cte_table_def(std::string_view name, const std::vector<std::string>& result_columns) {
    TableDef t;
    t.name = std::string(name);
    t.root_page = 0;
    t.next_row_id = 1;
    for (const auto& full : result_columns) {
        ColumnDef c;
        auto dot = full.rfind('.');
        c.name = dot == std::string::npos ? full : full.substr(dot + 1);
        c.data_type.kind = DataType::Kind::Text;
        t.columns.push_back(std::move(c));
    }
    return t;
}

}  // namespace pelmora
