// Path fields of request bodies. The system cuts a name at its first NUL byte, so a path
// that holds one would act on another file than the one the request names (and than the
// one a check looked at): such a request is refused before its route runs.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "engine/runtime/json/json_value.h"

namespace halvoren {

// The body fields of a route that name files or folders (POST routes, and DELETE
// "/api/delete"); empty for routes that take none.
[[nodiscard]] std::span<const std::string_view> route_path_fields(std::string_view method, std::string_view path);

// The first of `fields` whose string value holds a NUL byte; none when no field does (or
// the body is not a JSON object: the route reports that itself).
[[nodiscard]] std::optional<std::string_view> field_with_nul(const JsonValue& body,
                                                             std::span<const std::string_view> fields);

// "`path` holds a NUL byte; no path or file name may contain one"
[[nodiscard]] std::string nul_in_path_message(std::string_view field);

}  // namespace halvoren
