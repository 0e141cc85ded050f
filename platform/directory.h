// File-system names: directory listing, canonical paths, file kinds, removal, folder creation,
// the working folder, the temporary folder and environment variables. Paths are byte strings.
// Every call asks the file system again; all are safe to call from several threads.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "platform/file_ops.h"  // canonical_path, remove_file
#include "platform/os_error.h"

namespace platform {

// Entry names of a folder in the order the system lists them, without "." and "..".
[[nodiscard]] std::expected<std::vector<std::string>, OsError> list_directory(const std::string& path);

enum class FileKind { Regular, Directory, Other };

struct FileStatus {
    FileKind kind = FileKind::Other;
    uint64_t size = 0;
    uint64_t device = 0;  // (device, inode) names the file: two paths of one file compare equal
    uint64_t inode = 0;
    uint32_t mode = 0;  // permission bits (07777)
    uint64_t stored_bytes = 0;  // bytes of disk the file takes (allocated blocks); below size when sparse
};

// Status of what the path names, following symbolic links (stat).
[[nodiscard]] std::expected<FileStatus, OsError> file_status(const std::string& path);
// Status of the entry itself (lstat): a symbolic link is FileKind::Other, never followed.
[[nodiscard]] std::expected<FileStatus, OsError> link_status(const std::string& path);
// True when the path names a regular file (links followed); false also when it cannot be read.
[[nodiscard]] bool is_regular_file(const std::string& path);

// Creates the folder and any missing parents, each new one with the permission bits `mode`
// (less the umask); an existing folder is success and keeps its own bits.
[[nodiscard]] std::expected<void, OsError> create_directories(const std::string& path, unsigned mode = 0755);
// A folder only its owner may enter: created with its missing parents as 0700, and an
// existing one set to 0700.
[[nodiscard]] std::expected<void, OsError> make_private_directory(const std::string& path);

// The process's working folder; none when it cannot be determined.
[[nodiscard]] std::optional<std::string> current_directory();
// TMPDIR when set and not empty, else "/tmp".
[[nodiscard]] std::string temp_directory();
// The variable's bytes; none when unset.
[[nodiscard]] std::optional<std::string> environment_variable(const std::string& name);

}  // namespace platform
