/*
 * Thin wrappers over mkdtemp and rmdir that turn a failed call into an OsError built with the path
 * involved.
 */
#include "platform/private_temp_directory.h"

#include <stdlib.h>
#include <unistd.h>

#include <vector>

namespace platform {

std::expected<std::string, OsError> create_private_temp_directory(const std::string& parent,
                                                                  const std::string& prefix) {
    std::string pattern = parent;
    // "/tmp" and "job-" give "/tmp/job-XXXXXX". An empty parent gets no slash, since one would
    // move the folder to the root.
    if (!pattern.empty() && pattern.back() != '/') pattern += '/';
    pattern += prefix;
    pattern += "XXXXXX";
    // mkdtemp overwrites the six X characters in place, so it needs a writable, null-terminated
    // copy.
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back('\0');
    if (::mkdtemp(buffer.data()) == nullptr) return std::unexpected(last_os_error(pattern));
    return std::string(buffer.data());
}

std::expected<void, OsError> remove_empty_directory(const std::string& path) {
    if (::rmdir(path.c_str()) != 0) return std::unexpected(last_os_error(path));
    return {};
}

}  // namespace platform
