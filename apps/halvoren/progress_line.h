// One status line on standard error while long work runs, rewritten in place with "\r" and
// erased before the next report line. Only a terminal gets it: piped or redirected runs
// print exactly their report lines. Updates are thinned to a few per second.
// One thread (the command's) uses it.
#pragma once

#include <chrono>
#include <ostream>
#include <string_view>

namespace halvoren {

class ProgressLine {
public:
    // Shown only when `enabled`; normally standard_error_is_terminal().
    ProgressLine(std::ostream& err, bool enabled) : err_(err), enabled_(enabled) {}
    ~ProgressLine() { clear(); }
    ProgressLine(const ProgressLine&) = delete;
    ProgressLine& operator=(const ProgressLine&) = delete;

    [[nodiscard]] bool enabled() const { return enabled_; }
    // Replaces the line's text; `force` skips the thinning (a new phase of the work).
    void show(std::string_view text, bool force = false);
    // Erases the line, if one is shown.
    void clear();

private:
    std::ostream& err_;
    bool enabled_;
    bool shown_ = false;
    std::chrono::steady_clock::time_point last_{};
};

}  // namespace halvoren
