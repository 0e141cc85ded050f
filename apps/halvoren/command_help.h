// What `halvoren <command> --help` prints: the command's usage line, one line on what it
// does, and each of its options with one line of its own.
#pragma once

#include <string>
#include <string_view>

namespace halvoren {

// The usage line a command prints when its model path is missing ("Usage: halvoren ..."),
// and the first line of its help.
[[nodiscard]] std::string_view command_usage_line(std::string_view command);

// The whole help text of a command word, every line ended by a line feed; empty for a word
// that is no command.
[[nodiscard]] std::string command_help(std::string_view command);

}  // namespace halvoren
