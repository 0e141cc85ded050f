/*
 * Locates model fixtures on disk and tells whether a missing one must fail the test, reading the
 * environment on each call.
 */
#include "tests/support/shared_models.h"

#include <cstdlib>
#include <filesystem>

namespace halvoren::testing {

std::string shared_dir() {
    // A variable that is set but empty counts as unset.
    if (const char* env = std::getenv("HALVOREN_SHARED_DIR"); env && *env) return env;
    return std::string(HALVOREN_SOURCE_DIR) + "/../shared";
}

std::optional<std::string> shared_model(const std::string& name) {
    std::string path = shared_dir() + "/models/" + name;
    if (std::filesystem::is_regular_file(path)) return path;
    return std::nullopt;
}

bool shared_required() {
    // Only exactly "1" counts; "true" does not.
    const char* env = std::getenv("HALVOREN_REQUIRE_SHARED");
    return env && std::string(env) == "1";
}

}  // namespace halvoren::testing
