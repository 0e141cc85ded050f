// Operating-system error: the errno value and the path or operation it concerns.
#pragma once

#include <string>

namespace platform {

struct OsError {
    int code = 0;          // errno value
    std::string context;   // path or operation, for the message

    // "No such file or directory (path)" style text; never empty.
    [[nodiscard]] std::string message() const;
    // The plain strerror text of `code`.
    [[nodiscard]] std::string reason() const;
};

// Captures the current errno with a context.
[[nodiscard]] OsError last_os_error(std::string context);

}  // namespace platform
