// pelmora_sql [--] <db> [script] | pelmora_sql [--] <db> --slt <file> [--reasons]
//
// The database's command line. Runs SQL against a PelmoraDB file (created when missing):
// statements from the script, else from standard input, each run as soon as its ";" is
// read. At a terminal it prompts and edits lines, and Ctrl-C drops the statement being
// typed or interrupts the one running; piped, it prints only the results. Each result row
// is one line, values tab-separated, NULL as NULL (.mode and .nullvalue choose other
// forms); column names come first when standard output is a terminal or after .headers
// on; a failed statement prints "error: <text>" on standard error ("error near line N:
// <text>" from a script or a pipe) and the rest still runs, and away from the terminal the
// exit status is then 1. Dot commands: .help lists them. With --slt it runs a
// sqllogictest file (slt_runner.h), prints the closing count line (and, with --reasons,
// why records were skipped) and exits 1 on any failure.
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <string>

#include "apps/pelmora_sql/line_input.h"
#include "apps/pelmora_sql/shell.h"
#include "apps/pelmora_sql/slt_runner.h"

namespace {

constexpr const char* kUsage =
    "usage: pelmora_sql [--] <db> [script]\n"
    "       pelmora_sql [--] <db> --slt <file> [--reasons]\n"
    "Runs SQL against the PelmoraDB file <db> (created when missing): the script's statements,\n"
    "else standard input's, with a prompt and line editing at a terminal. .help lists the\n"
    "dot commands.\n";

}  // namespace

int main(int argc, char** argv) {
    // --help and -h print the usage; a first word that begins with "-" is a path only after "--".
    if (argc >= 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
        std::fputs(kUsage, stdout);
        return 0;
    }
    if (argc >= 2 && std::strcmp(argv[1], "--") == 0) {
        ++argv;
        --argc;
    } else if (argc >= 2 && argv[1][0] == '-') {
        std::fprintf(stderr, "error: '%s' is not a path; a path that begins with '-' goes after --\n", argv[1]);
        return 2;
    }
    if (argc < 2) {
        std::fputs(kUsage, stderr);
        return 2;
    }
    auto db = pelmora::Database::open(argv[1]);
    if (!db) {
        std::fprintf(stderr, "error: %s\n", db.error().message().c_str());
        return 1;
    }
    if (argc >= 4 && std::string(argv[2]) == "--slt") {
        const pelmora_sql::SltOptions options{.reasons = argc >= 5 && std::string(argv[4]) == "--reasons"};
        return pelmora_sql::run_slt_file(*db, argv[3], argv[1], options) ? 0 : 1;
    }

    pelmora_sql::ShellOptions options;
    options.db_path = argv[1];
    options.headers = isatty(STDOUT_FILENO) == 1;
    std::ifstream script;
    std::unique_ptr<pelmora_sql::LineInput> input;
    if (argc >= 3) {
        script.open(argv[2]);
        if (!script) {
            std::fprintf(stderr, "error: cannot read %s\n", argv[2]);
            return 1;
        }
        input = pelmora_sql::stream_input(script);
    } else if (isatty(STDIN_FILENO) == 1) {
        options.interactive = true;
        input = pelmora_sql::terminal_input(isatty(STDOUT_FILENO) != 1);
    } else {
        input = pelmora_sql::stream_input(std::cin);
    }
    return pelmora_sql::run_shell(*db, *input, stdout, stderr, options);
}
