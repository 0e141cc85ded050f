// pelmora_sql [--] <db> [script] | pelmora_sql [--] <db> --slt <file>
//
// Runs SQL against a PelmoraDB file: statements from the script (or standard input), one
// result row per line with values tab-separated and NULL as NULL, "error: <text>" for a
// failed statement (and on to the next), ".dump <table>" for a table's stored rows in
// row-id order. With --slt it runs a sqllogictest file and exits 1 on any failure.
#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

#include "slt_runner.h"
#include "sql_session.h"
#include "tests/support/tool_arguments.h"

int main(int argc, char** argv) {
    constexpr const char* kUsage = "usage: pelmora_sql [--] <db> [script] | pelmora_sql [--] <db> --slt <file>\n";
    if (auto done = halvoren::testing::take_first_path(argc, argv, kUsage)) return *done;
    if (argc < 2) {
        std::fputs(kUsage, stderr);
        return 2;
    }
    auto db = pelmora::Database::open(argv[1]);
    if (!db) {
        std::fprintf(stderr, "error: %s\n", db.error().message().c_str());
        return 1;
    }
    if (argc >= 4 && std::string(argv[2]) == "--slt") return pelmora_sql::run_slt_file(*db, argv[3], argv[1]) ? 0 : 1;

    std::stringstream buf;
    if (argc >= 3) {
        std::ifstream f(argv[2]);
        if (!f) {
            std::fprintf(stderr, "error: cannot read %s\n", argv[2]);
            return 1;
        }
        buf << f.rdbuf();
    } else {
        buf << std::cin.rdbuf();
    }
    for (const auto& item : pelmora_sql::split_script(buf.str())) {
        if (item.command) {
            const std::string cmd = item.text;
            if (cmd.rfind(".dump ", 0) == 0) {
                auto lines = pelmora_sql::dump_table(*db, cmd.substr(6));
                if (!lines) {
                    std::printf("error: %s\n", lines.error().message().c_str());
                    continue;
                }
                for (const auto& l : *lines) std::printf("%s\n", l.c_str());
            } else {
                std::printf("error: unknown command %s\n", cmd.c_str());
            }
            continue;
        }
        auto res = pelmora_sql::run_sql(*db, item.text);
        if (!res) {
            std::printf("error: %s\n", res.error().message().c_str());
            continue;
        }
        for (const auto& row : res->rows) {
            std::string line;
            for (size_t i = 0; i < row.values.size(); ++i) {
                if (i) line += '\t';
                line += pelmora_sql::display(row.values[i]);
            }
            std::printf("%s\n", line.c_str());
        }
    }
    return 0;
}
