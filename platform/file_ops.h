// Whole-file operations on paths: canonical form, rename into place, removal; process ids.
#pragma once

#include <cstdint>
#include <expected>
#include <string>

#include "platform/os_error.h"

namespace platform {

// realpath(3): the canonical absolute path of an existing file.
[[nodiscard]] std::expected<std::string, OsError> canonical_path(const std::string& path);
// rename(2), replacing an existing target.
[[nodiscard]] std::expected<void, OsError> rename_replace(const std::string& from, const std::string& to);
// Rename that fails with EEXIST when the target exists (renameat2 RENAME_NOREPLACE).
[[nodiscard]] std::expected<void, OsError> rename_no_replace(const std::string& from, const std::string& to);
// unlink(2).
[[nodiscard]] std::expected<void, OsError> remove_file(const std::string& path);
// chmod(2): the permission bits (07777) of what the path names.
[[nodiscard]] std::expected<void, OsError> set_permissions(const std::string& path, unsigned mode);
[[nodiscard]] uint32_t current_process_id();
// Whether a process with this id exists (kill(pid, 0); one we may not signal counts too).
[[nodiscard]] bool process_is_running(uint32_t pid);

}  // namespace platform
