/*
 * Turns an OsError into text and captures errno; the one code that is not an errno value is
 * handled before strerror_r sees it.
 */
#include "platform/os_error.h"

#include <cerrno>
#include <cstring>

namespace platform {

std::string OsError::reason() const {
    if (code == kNotRegularFile) return "not a regular file";
    char buf[256];
    // GNU strerror_r may return a static string instead of filling buf.
    const char* text = strerror_r(code, buf, sizeof buf);
    return text ? std::string(text) : std::string("unknown error");
}

std::string OsError::message() const {
    if (code == kNotRegularFile) return (context.empty() ? std::string("path") : context) + " is not a regular file";
    if (context.empty()) return reason();
    return reason() + " (" + context + ")";
}

// Call this right after the failing call, before anything else can change errno.
OsError last_os_error(std::string context) { return OsError{errno, std::move(context)}; }

}  // namespace platform
