// Private temporary folders: mkdtemp(3) under a parent folder, mode 0700, so files made
// inside cannot be raced or read by other users of a shared temporary folder.
#pragma once

#include <expected>
#include <string>

#include "platform/os_error.h"

namespace platform {

// Creates "<parent>/<prefix>XXXXXX" with a random suffix and returns its path.
[[nodiscard]] std::expected<std::string, OsError> create_private_temp_directory(const std::string& parent,
                                                                                const std::string& prefix);

// rmdir(2): removes an empty folder.
[[nodiscard]] std::expected<void, OsError> remove_empty_directory(const std::string& path);

}  // namespace platform
