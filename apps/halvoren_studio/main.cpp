#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

#include "apps/halvoren_studio/studio_main.h"
#include "platform/file.h"

int main(int argc, char** argv) {
    platform::ignore_sigpipe();
    const std::vector<std::string> arguments(argv + 1, argv + argc);
    const int status = halvoren::studio_main(arguments, std::cout, std::cerr);
    // The server thread and any request still running are not waited for, and nothing is
    // torn down behind them: the stores are already closed.
    std::cout.flush();
    std::cerr.flush();
    std::fflush(nullptr);
    std::_Exit(status);
}
