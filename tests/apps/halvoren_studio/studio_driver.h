// Drives a window of the desktop layer from a test: the window's loop runs on the main
// thread, as in the program, and the test's body on a second thread, reaching the window
// and its page only through tasks posted to the loop. After the body the loop is ended
// unless the body closed the window itself.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "apps/halvoren_studio/studio_main.h"
#include "platform/desktop_window.h"

namespace halvoren::testing {

class WindowDriver {
public:
    explicit WindowDriver(platform::DesktopWindow& window);

    // The value of a script run in the page's main world, as JSON; "" after a failure,
    // which is also added to the test. Scripts run this way count as user input.
    std::string eval(const std::string& script);
    // Polls a script until it gives true.
    bool wait_for(const std::string& condition, std::chrono::milliseconds limit = std::chrono::seconds(15));
    // Until the top document of `origin()` has loaded.
    bool wait_for_page();

    std::string address();
    // The origin of the address the window was opened on, and its port.
    [[nodiscard]] const std::string& origin() const { return origin_; }
    [[nodiscard]] uint16_t port() const { return port_; }
    unsigned long window_id();
    // Runs `task` on the loop's thread and waits for it; false when the loop did not run it.
    bool on_loop_thread(std::function<void()> task);

    // Ends the loop directly, as if the window went away without the page.
    void end_loop();

    // Starts `body` on a thread of its own, then ends the loop. Call on the loop's thread
    // once the web view exists.
    static std::thread start(platform::DesktopWindow& window, std::function<void(WindowDriver&)> body);

private:
    platform::DesktopWindow& window_;
    std::string origin_;
    uint16_t port_ = 0;
};

// studio_main in this process with the body driving its window; studio_main's exit status.
// HOME, PATH and the rest of the environment are the process's. What it writes to standard
// error goes to `err` when given; otherwise it must be the start line alone.
int run_studio(const std::vector<std::string>& arguments, DialogProvider* dialogs,
               const std::function<void(WindowDriver&)>& body, std::string* err = nullptr);

}  // namespace halvoren::testing
