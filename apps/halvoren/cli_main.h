// cli_main: the console program's entry. Picks the command from args[1] (args[0] is the
// program name), runs it and gives the exit status: 0 normal end or the usage asked for
// (--help, -h, help; after a command word, the command's help with its options), 1 after
// "error: ..." on standard error, 2 after a command's usage line, after "error: unknown
// command '...'" and the usage text on standard error for a word that is no command, and
// after "error: ..." for a bad option value, a file an option names that is not there, or a
// model path that begins with "-" (such a path goes after "--"). A command asked for help,
// or given a bad value, creates nothing. main() exits with it.
#pragma once

#include <ostream>
#include <string>
#include <vector>

namespace halvoren {

[[nodiscard]] int cli_main(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

// Overwrites, in the process's own argument memory, the value after each --api-key (what `ps`
// and /proc/PID/cmdline show to every local user), once main() has copied the arguments.
void hide_secret_arguments(int argc, char** argv);

// The 21 lines of the usage text, without line feeds.
[[nodiscard]] const std::vector<std::string>& usage_lines();

}  // namespace halvoren
