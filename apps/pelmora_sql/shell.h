// pelmora_sql's reading loop: lines from the input cut into statements and dot commands,
// each run as soon as it is complete, results printed in the output mode (result_modes.h),
// failures on standard error: "error: <text>" at the terminal, "error near line N: <text>"
// when reading a script or a pipe.
#pragma once

#include <cstdio>
#include <string>

#include "apps/pelmora_sql/line_input.h"
#include "pelmora/pelmora.h"

namespace pelmora_sql {

struct ShellOptions {
    // At the terminal: prompts and a greeting, Ctrl-C drops the statement being typed or
    // interrupts the one running (and what was typed after it), and a failed statement does
    // not make the exit status; otherwise the status is 1 when any statement or command
    // failed.
    bool interactive = false;
    bool headers = false;  // column names above each result (.headers on|off changes it)
    std::string db_path;   // named in the greeting
};

// Runs the input to its end or .quit; the exit status. Failures go to `err`.
[[nodiscard]] int run_shell(pelmora::Database& db, LineInput& input, std::FILE* out, std::FILE* err,
                            ShellOptions options);

}  // namespace pelmora_sql
