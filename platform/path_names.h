// Path texts, without touching the file system: a name joined to a folder, a path's last
// component and its parent. Pure functions on '/'-separated paths.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace platform {

// `join_path` keeps an absolute second part as is and an empty first part adds nothing.
[[nodiscard]] std::string join_path(std::string_view base, std::string_view name);
// The last component ("" for a path ending in "/" or ".."); `parent_path` is none without one.
[[nodiscard]] std::string file_name_of(std::string_view path);
[[nodiscard]] std::optional<std::string> parent_path(std::string_view path);

}  // namespace platform
