/*
 * Builds a single bash command line in which every argument is quoted, runs it with std::system,
 * and reads the output files back into a ProgramRun before the temporary folder goes away.
 */
#include "tests/apps/halvoren/program_run.h"

#include <sys/wait.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "tests/support/temp_dir.h"

namespace halvoren::testing {

namespace {

// Closes and reopens the quotes around each single quote: a'b becomes 'a'\''b'.
std::string shell_quote(const std::string& s) {
    std::string q = "'";
    for (char c : s) {
        if (c == '\'') {
            q += "'\\''";
        } else {
            q += c;
        }
    }
    return q + "'";
}

std::string slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

}  // namespace

ProgramRun run_halvoren(const std::vector<std::string>& args, const std::string& env_prefix,
                        const std::string& pipe_to) {
    TempDir dir;
    std::string cmd = env_prefix.empty() ? "" : env_prefix + " ";
    cmd += shell_quote(HALVOREN_CLI_BINARY);
    for (const auto& a : args) cmd += " " + shell_quote(a);
    cmd += " </dev/null 2>" + shell_quote(dir.file("err"));
    if (!pipe_to.empty()) {
        // Standard error is already redirected for the program alone; the output file below takes
        // what the last command prints. pipefail keeps that command's success from hiding a failed
        // program.
        cmd = "set -o pipefail; " + cmd + " | " + pipe_to;
    }
    cmd += " >" + shell_quote(dir.file("out"));
    const std::string full = "/bin/bash -c " + shell_quote(cmd);
    const int raw = std::system(full.c_str());
    ProgramRun run;
    run.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    run.out = slurp(dir.file("out"));
    run.err = slurp(dir.file("err"));
    return run;
}

}  // namespace halvoren::testing
