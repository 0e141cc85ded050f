/*
 * Thin wrappers over system calls that take paths or process ids and turn a failure into an
 * OsError with the path concerned; the two renames report the target, not the source.
 */
#include "platform/file_ops.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <stdio.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>

namespace platform {

std::expected<std::string, OsError> canonical_path(const std::string& path) {
    // An empty path means the working folder, as for the shell.
    char* resolved = ::realpath(path.empty() ? "." : path.c_str(), nullptr);
    if (!resolved) return std::unexpected(last_os_error(path));
    // realpath allocated the buffer with malloc, so the text is copied out before it is freed.
    std::string out(resolved);
    ::free(resolved);
    return out;
}

std::expected<void, OsError> rename_replace(const std::string& from, const std::string& to) {
    if (::rename(from.c_str(), to.c_str()) != 0) return std::unexpected(last_os_error(to));
    return {};
}

std::expected<void, OsError> rename_no_replace(const std::string& from, const std::string& to) {
    // The check for a target and the rename are one atomic step in the kernel, so no other process
    // can create the target in between.
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) != 0) {
        return std::unexpected(last_os_error(to));
    }
    return {};
}

std::expected<void, OsError> remove_file(const std::string& path) {
    if (::unlink(path.c_str()) != 0) return std::unexpected(last_os_error(path));
    return {};
}

std::expected<void, OsError> set_permissions(const std::string& path, unsigned mode) {
    if (::chmod(path.c_str(), static_cast<mode_t>(mode & 07777)) != 0) return std::unexpected(last_os_error(path));
    return {};
}

uint32_t current_process_id() { return static_cast<uint32_t>(::getpid()); }

bool process_is_running(uint32_t pid) {
    // kill gives 0 and negative ids a group meaning: 4294967295 would become -1, which addresses
    // every process that may be signalled.
    if (pid == 0 || pid > static_cast<uint32_t>(INT_MAX)) return false;
    return ::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM;
}

}  // namespace platform
