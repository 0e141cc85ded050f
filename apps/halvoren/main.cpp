#include <iostream>
#include <string>
#include <vector>

#include "apps/halvoren/cli_main.h"
#include "platform/file.h"

int main(int argc, char** argv) {
    platform::ignore_sigpipe();
    std::vector<std::string> args(argv, argv + argc);
    halvoren::hide_secret_arguments(argc, argv);
    return halvoren::cli_main(args, std::cout, std::cerr);
}
