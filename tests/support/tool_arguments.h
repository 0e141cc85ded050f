// The first argument of the small tools (pelmora_sql, pelmora_eval, the benchmark model
// writer): --help or -h prints the usage on standard output; a word that begins with "-" is
// never taken as a path unless it comes after "--". Header only, so any tool can use it.
#pragma once

#include <cstdio>
#include <cstring>
#include <optional>

namespace halvoren::testing {

// None: go on with argv[1] as the first path (argv and argc are moved past a leading "--").
// Otherwise the status to exit with: 0 after the usage, 2 after refusing a "-" word.
inline std::optional<int> take_first_path(int& argc, char**& argv, const char* usage) {
    if (argc < 2) return std::nullopt;
    if (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0) {
        std::fputs(usage, stdout);
        return 0;
    }
    if (std::strcmp(argv[1], "--") == 0) {
        ++argv;
        --argc;
        return std::nullopt;
    }
    if (argv[1][0] == '-') {
        std::fprintf(stderr, "error: '%s' is not a path; a path that begins with '-' goes after --\n", argv[1]);
        return 2;
    }
    return std::nullopt;
}

}  // namespace halvoren::testing
