// Every test program runs under a HOME of its own: a fresh private folder made before the
// first test and removed at exit. So no test (nor a program or browser it starts) reads or
// writes the account's ~/.halvoren, ~/.config or anything else there. USERPROFILE, which
// would win over HOME, is cleared too.
#include <cstdlib>
#include <filesystem>
#include <string>

namespace {

struct PrivateHome {
    std::string path;

    PrivateHome() {
        const char* tmp = std::getenv("TMPDIR");
        std::string pattern = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/halvoren-home-XXXXXX";
        if (::mkdtemp(pattern.data()) == nullptr) return;
        path = pattern;
        ::setenv("HOME", path.c_str(), 1);
        ::unsetenv("USERPROFILE");
    }
    ~PrivateHome() {
        std::error_code ignored;
        if (!path.empty()) std::filesystem::remove_all(path, ignored);
    }
};

const PrivateHome private_home;

}  // namespace
