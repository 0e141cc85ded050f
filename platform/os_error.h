// Operating-system error: the errno value and the path or operation it concerns.
#pragma once

#include <string>

namespace platform {

struct OsError {
    // Not an errno value: the path names a FIFO, device, socket or folder where a regular
    // file is needed (opening one could block for ever, or read without end).
    static constexpr int kNotRegularFile = -2;

    int code = 0;          // errno value, or kNotRegularFile
    std::string context;   // path or operation, for the message

    [[nodiscard]] static OsError not_regular_file(std::string path) { return {kNotRegularFile, std::move(path)}; }

    // "No such file or directory (path)" style text; never empty. kNotRegularFile reads
    // "path is not a regular file".
    [[nodiscard]] std::string message() const;
    // The plain strerror text of `code`.
    [[nodiscard]] std::string reason() const;
};

// Captures the current errno with a context.
[[nodiscard]] OsError last_os_error(std::string context);

}  // namespace platform
