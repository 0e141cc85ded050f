// The schema as SQL, for the program's .schema: one CREATE statement per table, index,
// trigger and view, rebuilt from the catalog's definitions (which keep no statement text
// for tables), each of which parses back to the same definition.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pelmora/catalog/catalog.h"

namespace pelmora_sql {

// Every table (system tables left out) with its indexes and triggers, then the views, in
// name order; with `name`, only that table's or view's (none when nothing has that name).
[[nodiscard]] std::vector<std::string> schema_statements(const pelmora::Catalog& catalog,
                                                         std::optional<std::string_view> name);
// A table's CREATE statement.
[[nodiscard]] std::string create_table_text(const pelmora::TableDef& table);
// Whether the engine keeps the table for itself (its name starts with "__sys_").
[[nodiscard]] bool is_system_table(std::string_view name);

}  // namespace pelmora_sql
