#include "tests/apps/halvoren_studio/studio_fixture.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace halvoren::testing {

void StudioFixture::set_env(const char* name, const std::optional<std::string>& value) {
    const char* old = std::getenv(name);
    // Copied at once, since the pointer from getenv may not survive the change below.
    saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
    if (value) {
        ::setenv(name, value->c_str(), 1);
    } else {
        ::unsetenv(name);
    }
}

void StudioFixture::SetUp() {
    const std::string opener = bin.file("xdg-open");
    std::ofstream(opener) << "#!/bin/sh\nprintf '%s\\n' \"$*\" >> '" << bin.file("opened.txt") << "'\n";
    std::filesystem::permissions(opener, std::filesystem::perms::owner_all);
    const char* path = std::getenv("PATH");
    set_env("PATH", bin.path() + ":" + (path ? path : "/usr/bin:/bin"));
    set_env("HOME", home.path());
    set_env("USERPROFILE", std::nullopt);
    set_env("HALVOREN_MODELS_DIR", home.file("models"));
    set_env("HALVOREN_API_KEY", std::nullopt);
    std::filesystem::create_directories(home.file("models"));
}

void StudioFixture::TearDown() {
    // Newest first, so a variable set twice ends at its oldest value.
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
        if (it->second) {
            ::setenv(it->first.c_str(), it->second->c_str(), 1);
        } else {
            ::unsetenv(it->first.c_str());
        }
    }
}

std::vector<std::string> StudioFixture::opened() const {
    std::vector<std::string> out;
    std::ifstream in(bin.file("opened.txt"));
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

}  // namespace halvoren::testing
