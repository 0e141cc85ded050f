#include "apps/halvoren/progress_line.h"

namespace halvoren {

namespace {
constexpr auto kMinInterval = std::chrono::milliseconds(100);
// Carriage return, then erase to the end of the line.
constexpr std::string_view kRewind = "\r\x1b[K";
}  // namespace

void ProgressLine::show(std::string_view text, bool force) {
    if (!enabled_) return;
    const auto now = std::chrono::steady_clock::now();
    if (shown_ && !force && now - last_ < kMinInterval) return;
    last_ = now;
    err_ << kRewind << text;
    err_.flush();
    shown_ = true;
}

void ProgressLine::clear() {
    if (!enabled_ || !shown_) return;
    err_ << kRewind;
    err_.flush();
    shown_ = false;
}

}  // namespace halvoren
