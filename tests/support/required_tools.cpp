/*
 * Resolves a program name to a path this process may execute, taking the first hit in PATH order,
 * without starting anything.
 */
#include "tests/support/required_tools.h"

#include <unistd.h>

#include <cstdlib>
#include <string_view>

namespace halvoren::testing {

std::optional<std::string> find_program(const std::string& name) {
    if (name.find('/') != std::string::npos) {
        // A name with a slash is tested as it stands, and PATH is not searched.
        if (access(name.c_str(), X_OK) == 0) return name;
        return std::nullopt;
    }
    const char* path = std::getenv("PATH");
    std::string_view rest = path ? path : "/usr/bin:/bin";
    while (!rest.empty()) {
        auto colon = rest.find(':');
        std::string_view dir = rest.substr(0, colon);
        rest = colon == std::string_view::npos ? std::string_view{} : rest.substr(colon + 1);
        // An empty entry means the current directory: "/bin::/usr/bin" tries "./name" second.
        std::string candidate = std::string(dir.empty() ? "." : dir) + "/" + name;
        if (access(candidate.c_str(), X_OK) == 0) return candidate;
    }
    return std::nullopt;
}

}  // namespace halvoren::testing
