// The desktop program's start-up: the argument scan, the loopback listener, the optional
// model, the stores, the gateway on a server thread of its own, then the window on the
// calling (main) thread. The server thread is never joined: when the window closes, it goes
// from the screen at once, the stop flag ends the accept loop, the stores save their caches
// (close_studio_stores), and the caller then ends the process, whatever requests are still
// running.
#pragma once

#include <functional>
#include <ostream>
#include <span>
#include <string>

#include "apps/halvoren_studio/desktop_shell.h"

namespace halvoren {

// What tests put in place of the real thing; all empty for the program.
struct StudioHooks {
    DialogProvider* dialogs = nullptr;
    std::function<void(platform::DesktopWindow&)> on_window_ready;
};

// Runs the program with the arguments after its name. Returns 0 once the window has closed
// (or after writing the usage to `out` for --help), 2 after a bad argument value (one
// "error: " line on `err`, as the console program's), or 1 after writing a fatal error to
// `err` ("failed to bind local loopback port", "failed to spawn thread", "failed to create
// desktop window" with the missing display named, "failed to initialize native WebView").
[[nodiscard]] int studio_main(std::span<const std::string> arguments, std::ostream& out, std::ostream& err,
                              const StudioHooks& hooks = {});

}  // namespace halvoren
