/*
 * Runs the X command line tools and reads /proc, so that tests can watch a program from outside.
 * Window ids go to xwininfo and xprop as hex text, and the printed answers are searched for labels
 * or names. run_tool turns a failed run into a test failure; window_geometry and
 * find_studio_window call run_process themselves, because a missing window is an ordinary answer
 * there. The process queries build on each other: group_members_listening takes the processes from
 * live_group_members and asks listening_ports about each.
 */
#include "tests/apps/halvoren_studio/x_tools.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "platform/process.h"

namespace halvoren::testing {

namespace {

std::string hex_id(unsigned long window) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "0x%lx", window);
    return buf;
}

// Gives -1 when the label is absent. stoi skips the blanks after the label and stops at the first
// character that is no digit, so "Width: 800" gives 800.
int field_after(const std::string& text, const std::string& label) {
    const size_t at = text.find(label);
    if (at == std::string::npos) return -1;
    return std::stoi(text.substr(at + label.size()));
}

}  // namespace

std::string run_tool(const std::vector<std::string>& argv) {
    platform::RunOptions options;
    options.time_limit = std::chrono::milliseconds(10000);
    auto out = platform::run_process(argv, options);
    if (!out) {
        ADD_FAILURE() << argv[0] << " did not start: " << out.error().message();
        return {};
    }
    // This failure does not end the function, so what the tool printed is still returned.
    if (!out->status.success()) ADD_FAILURE() << argv[0] << " failed: " << out->stderr_text;
    return out->stdout_text;
}

void xdotool(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {"xdotool"};
    argv.insert(argv.end(), args.begin(), args.end());
    (void)run_tool(argv);
}

std::optional<WindowGeometry> window_geometry(unsigned long window) {
    platform::RunOptions options;
    options.time_limit = std::chrono::milliseconds(10000);
    auto out = platform::run_process({"xwininfo", "-id", hex_id(window)}, options);
    if (!out || !out->status.success()) return std::nullopt;
    const std::string& text = out->stdout_text;
    WindowGeometry g{field_after(text, "Absolute upper-left X:"), field_after(text, "Absolute upper-left Y:"),
                     field_after(text, "Width:"), field_after(text, "Height:")};
    // Only the sizes can tell a missing label, since -1 is also a valid position for a window
    // partly off the screen.
    if (g.width < 0 || g.height < 0) return std::nullopt;
    return g;
}

bool window_exists(unsigned long window) { return window_geometry(window).has_value(); }

std::string window_property(unsigned long window, const std::string& name) {
    return run_tool({"xprop", "-id", hex_id(window), name});
}

bool window_state_has(unsigned long window, const std::string& atom) {
    // A plain substring search over xprop's text, which also holds the property's own name, so
    // atom has to be a full state name.
    return window_property(window, "_NET_WM_STATE").find(atom) != std::string::npos;
}

bool wait_until(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (true) {
        if (condition()) return true;
        // Tested after the condition, which therefore runs at least once even with a zero limit,
        // and once more after the last sleep. A slow condition can overrun the limit.
        if (std::chrono::steady_clock::now() >= end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

std::optional<unsigned long> find_studio_window(pid_t pid, std::chrono::milliseconds limit) {
    std::optional<unsigned long> found;
    (void)wait_until(
        [&] {
            platform::RunOptions options;
            options.time_limit = std::chrono::milliseconds(5000);
            // No match is a failed search, which is not a test failure while waiting.
            auto out = platform::run_process({"xdotool", "search", "--onlyvisible", "--pid", std::to_string(pid),
                                              "--name", "^Halvoren Studio$"},
                                             options);
            if (!out || out->stdout_text.empty()) return false;
            // stoul stops at the line end, so the first id is taken when several windows match.
            found = std::stoul(out->stdout_text);
            return true;
        },
        limit);
    return found;
}

std::vector<uint16_t> listening_ports(pid_t pid) {
    const std::string proc = "/proc/" + std::to_string(pid);
    std::vector<std::string> sockets;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(proc + "/fd", ec)) {
        const std::string target = std::filesystem::read_symlink(entry.path(), ec).string();
        // "socket:[4711]" has 13 characters; 13 - 9 = 4 of them, from position 8, leave the inode
        // 4711.
        if (target.rfind("socket:[", 0) == 0) sockets.push_back(target.substr(8, target.size() - 9));
    }
    std::vector<uint16_t> ports;
    // The table covers the whole network namespace of the process, not just its own sockets, hence
    // the match against the inodes found under fd.
    std::ifstream tcp(proc + "/net/tcp");
    std::string line;
    std::getline(tcp, line);  // heading
    while (std::getline(tcp, line)) {
        std::istringstream in(line);
        std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
        in >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
        if (state != "0A" || local.rfind("0100007F:", 0) != 0) continue;  // LISTEN on 127.0.0.1
        for (const auto& s : sockets) {
            // The port is in hex: "0100007F:1F90" gives 0x1F90 = 8080. A socket open under two
            // descriptors adds its port twice.
            if (s == inode) ports.push_back(static_cast<uint16_t>(std::stoul(local.substr(9), nullptr, 16)));
        }
    }
    return ports;
}

std::vector<pid_t> group_members_listening(pid_t group, uint16_t port) {
    std::vector<pid_t> out;
    for (pid_t member : live_group_members(group)) {
        for (uint16_t p : listening_ports(member)) {
            if (p == port) out.push_back(member);
        }
    }
    return out;
}

std::vector<pid_t> live_group_members(pid_t group) {
    std::vector<pid_t> out;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
        const std::string name = entry.path().filename().string();
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream stat(entry.path() / "stat");
        std::string text;
        std::getline(stat, text);
        // pid (comm) state ppid pgrp ...; comm may hold spaces and parentheses.
        const size_t close = text.rfind(')');
        // A process that ended after the directory was listed leaves the text empty, and is
        // skipped here.
        if (close == std::string::npos) continue;
        std::istringstream rest(text.substr(close + 1));
        char state = 0;
        long ppid = 0, pgrp = 0;
        rest >> state >> ppid >> pgrp;
        if (pgrp == group && state != 'Z' && state != 'X') out.push_back(static_cast<pid_t>(std::stol(name)));
    }
    return out;
}

}  // namespace halvoren::testing
