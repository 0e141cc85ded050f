// Runs the built halvoren program as a child with its standard output and standard error
// captured apart (through files in a private folder), standard input empty.
#pragma once

#include <string>
#include <vector>

namespace halvoren::testing {

struct ProgramRun {
    int status = -1;  // exit status, -1 when it did not exit normally
    std::string out;
    std::string err;
};

// `env_prefix` is put before the program, e.g. "PATH=/x:$PATH"; `pipe_to` is a command that
// standard output goes through (e.g. "cat"), empty for none.
ProgramRun run_halvoren(const std::vector<std::string>& args, const std::string& env_prefix = "",
                        const std::string& pipe_to = "");

}  // namespace halvoren::testing
