// What the studio's window tests ask of the X session and of the system: window geometry
// and properties (xwininfo, xprop), input (xdotool), the studio's listening ports and the
// processes it leaves. Tools that fail make the calling test fail.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace halvoren::testing {

struct WindowGeometry {
    int x = 0;
    int y = 0;
    int width = 0;
    int height = 0;
};

// Standard output of a tool run to its end (10 s at most); a failed run adds a test failure.
std::string run_tool(const std::vector<std::string>& argv);
void xdotool(const std::vector<std::string>& args);

// None when the window is gone (not a test failure by itself).
std::optional<WindowGeometry> window_geometry(unsigned long window);
bool window_exists(unsigned long window);
// xprop's text for one property of the window ("...: not found." when absent).
std::string window_property(unsigned long window, const std::string& name);
bool window_state_has(unsigned long window, const std::string& atom);  // in _NET_WM_STATE

// Polls until the condition holds or the time is up.
bool wait_until(const std::function<bool()>& condition, std::chrono::milliseconds limit);

// The visible toplevel titled "Halvoren Studio" of that process.
std::optional<unsigned long> find_studio_window(pid_t pid, std::chrono::milliseconds limit);

// Loopback TCP ports the process listens on.
std::vector<uint16_t> listening_ports(pid_t pid);
// Processes of the process group that listen on the loopback port. (Another program may
// take a freed port at once, so "the port is free" is no test of who released it.)
std::vector<pid_t> group_members_listening(pid_t group, uint16_t port);
// Processes of the process group still running (zombies excluded).
std::vector<pid_t> live_group_members(pid_t group);

}  // namespace halvoren::testing
