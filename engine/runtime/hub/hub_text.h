// Small text and path rules shared by the hub's units: ASCII-only case folding, Unicode
// white-space trimming, UTF-8 checks, and component-wise path comparison. Pure functions.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/path_names.h"

namespace halvoren::hub {

// Only A to Z are folded; every other byte is kept.
[[nodiscard]] std::string ascii_lower(std::string_view s);
// Same length and equal after folding A to Z.
[[nodiscard]] bool equals_ignore_ascii_case(std::string_view a, std::string_view b);
[[nodiscard]] bool ends_with_ignore_ascii_case(std::string_view s, std::string_view suffix);
// Removes Unicode White_Space from both ends.
[[nodiscard]] std::string_view trim_white_space(std::string_view s);

[[nodiscard]] bool is_valid_utf8(std::string_view s);
// Invalid sequences become U+FFFD.
[[nodiscard]] std::string to_lossy_utf8(std::string_view s);

// Parses an unsigned 64-bit decimal: an optional leading "+", at least one digit, nothing else.
[[nodiscard]] std::optional<uint64_t> parse_unsigned_decimal(std::string_view s);

// Paths: join_path, file_name_of and parent_path are platform/path_names.h's.
using platform::file_name_of;
using platform::join_path;
using platform::parent_path;
// The part after the last dot of a file name; none without a dot or when the only dot leads.
[[nodiscard]] std::optional<std::string> extension_of(std::string_view file_name);
// The file name without its last extension.
[[nodiscard]] std::string file_stem_of(std::string_view file_name);
// Components: "/" for the root, empty and "." components dropped (".." kept as written).
[[nodiscard]] std::vector<std::string> path_components(std::string_view path);
[[nodiscard]] bool same_path_components(std::string_view a, std::string_view b);
// The components of `root` are a prefix of those of `path`.
[[nodiscard]] bool path_starts_with(std::string_view path, std::string_view root);

}  // namespace halvoren::hub
