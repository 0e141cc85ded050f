// pelmora_eval: reads one expression per line from stdin (or the file named first),
// evaluates each as a select item over an empty row with the built-in functions, and
// prints "<kind>\t<display>" or "error: <text>" per line.
#include <cstdio>
#include <fstream>
#include <iostream>
#include <string>

#include "pelmora/database/eval_line.h"
#include "tests/support/tool_arguments.h"

int main(int argc, char** argv) {
    if (auto done = halvoren::testing::take_first_path(argc, argv, "usage: pelmora_eval [[--] <file>]\n")) return *done;
    std::ifstream file;
    if (argc > 1) {
        file.open(argv[1]);
        if (!file) {
            std::fprintf(stderr, "pelmora_eval: cannot open %s\n", argv[1]);
            return 2;
        }
    }
    std::istream& in = argc > 1 ? static_cast<std::istream&>(file) : std::cin;
    std::string line, out;
    while (std::getline(in, line)) {
        out.clear();
        pelmora::eval_line(line, out);
        out += '\n';
        std::fwrite(out.data(), 1, out.size(), stdout);
    }
    return 0;
}
