// How the entry points classify statement kinds: which run atomically, which control the
// transaction, which skip the cross-process write lock, which publish a change event.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "pelmora/error/db_error.h"
#include "pelmora/sql/statement.h"

namespace pelmora {

enum class ChangeKind : uint8_t { Insert = 0, Update = 1, Delete = 2 };

// The variant's name, e.g. "CreateTable".
[[nodiscard]] const char* statement_kind_name(const Statement& st);
// The 19 kinds run inside a transaction or a statement savepoint.
[[nodiscard]] bool is_write_kind(const Statement& st);
// The kinds whose rows are wanted (query runs them; execute refuses the read-only ones).
[[nodiscard]] bool returns_rows(const Statement& st);
[[nodiscard]] bool is_transaction_control(const Statement& st);
[[nodiscard]] bool skips_write_lock(const Statement& st);
// Insert/InsertMany, Update, Delete with their target table as written.
[[nodiscard]] std::optional<std::pair<ChangeKind, std::string>> change_of(const Statement& st);
// "__pelmora_statement_{depth}".
[[nodiscard]] std::string statement_savepoint_name(size_t depth);
// SqlSyntax "{kind} is not available yet".
[[nodiscard]] DbError not_available_yet(const Statement& st);

}  // namespace pelmora
