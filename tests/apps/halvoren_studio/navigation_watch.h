// What the web view decided about each navigation, seen from inside WebKit's own signal: a
// navigation is asked about when its decision begins, and let through when the program's
// handler left it to WebKit's default ("use"). A test waits on the asking instead of
// sleeping, then knows the decision is over.
#pragma once

#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "tests/apps/halvoren_studio/studio_driver.h"

namespace halvoren::testing {

class NavigationWatch {
public:
    // Watches every web view of the process from now on (the studio's has been made).
    explicit NavigationWatch(WindowDriver& driver);
    ~NavigationWatch();
    NavigationWatch(const NavigationWatch&) = delete;
    NavigationWatch& operator=(const NavigationWatch&) = delete;

    // How many navigations to `address` were asked about, and how many were let through.
    [[nodiscard]] size_t asked(const std::string& address) const;
    [[nodiscard]] size_t let_through(const std::string& address) const;

    struct Counts {
        mutable std::mutex mutex;
        std::map<std::string, size_t> asked;
        std::map<std::string, size_t> let_through;
    };

private:
    WindowDriver& driver_;
    std::shared_ptr<Counts> counts_;
    unsigned long hook_ = 0;
    unsigned long handler_ = 0;
    void* view_ = nullptr;
};

}  // namespace halvoren::testing
