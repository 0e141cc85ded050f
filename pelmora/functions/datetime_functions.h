// The SQL date and time functions: DATE, TIME, DATETIME, STRFTIME, JULIANDAY, UNIXEPOCH.
// The time value comes first (for STRFTIME after the format), then modifiers applied left to
// right. An unreadable or NULL time, or a NULL modifier, gives NULL; an unknown modifier is
// SqlSyntax "Unsupported datetime modifier '{}'". Stateless apart from reading the clock.
#pragma once

#include <optional>
#include <span>

#include "pelmora/error/db_error.h"
#include "pelmora/functions/civil_date_time.h"
#include "pelmora/sql/value.h"

namespace pelmora {

// The time value and its modifiers; none where the functions answer NULL.
[[nodiscard]] DbResult<std::optional<CivilDateTime>> datetime_eval(std::span<const Value> args);

[[nodiscard]] DbResult<Value> sql_date(std::span<const Value> args);
[[nodiscard]] DbResult<Value> sql_time(std::span<const Value> args);
[[nodiscard]] DbResult<Value> sql_datetime(std::span<const Value> args);
[[nodiscard]] DbResult<Value> sql_strftime(std::span<const Value> args);
[[nodiscard]] DbResult<Value> sql_unixepoch(std::span<const Value> args);
[[nodiscard]] DbResult<Value> sql_julianday(std::span<const Value> args);

}  // namespace pelmora
