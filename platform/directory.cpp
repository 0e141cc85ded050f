/*
 * Wraps the POSIX directory, status and environment calls, turning failures into an OsError that
 * carries the path, or into an empty optional. The two status functions differ only in whether
 * they follow a symbolic link and share one conversion. make_private_directory builds on
 * create_directories, which calls itself for missing parents.
 */
#include "platform/directory.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <memory>

namespace platform {

std::expected<std::vector<std::string>, OsError> list_directory(const std::string& path) {
    // An empty path lists the working folder. The unique_ptr closes the stream on every return.
    std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(path.empty() ? "." : path.c_str()), ::closedir);
    if (!dir) return std::unexpected(last_os_error(path));
    std::vector<std::string> names;
    while (true) {
        // readdir returns null both at the end and on failure; only errno tells them apart, so it
        // is cleared before each call.
        errno = 0;
        dirent* e = ::readdir(dir.get());
        if (!e) {
            if (errno != 0) return std::unexpected(last_os_error(path));
            break;
        }
        std::string name = e->d_name;
        if (name == "." || name == "..") continue;
        names.push_back(std::move(name));
    }
    return names;
}

namespace {

FileStatus status_of(const struct stat& st) {
    FileStatus out;
    out.kind = S_ISREG(st.st_mode) ? FileKind::Regular : S_ISDIR(st.st_mode) ? FileKind::Directory : FileKind::Other;
    out.size = static_cast<uint64_t>(st.st_size);
    out.device = static_cast<uint64_t>(st.st_dev);
    out.inode = static_cast<uint64_t>(st.st_ino);
    out.mode = static_cast<uint32_t>(st.st_mode & 07777);
    out.stored_bytes = static_cast<uint64_t>(st.st_blocks) * 512;  // st_blocks counts 512-byte units
    return out;
}

}  // namespace

std::expected<FileStatus, OsError> link_status(const std::string& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return std::unexpected(last_os_error(path));
    return status_of(st);
}

std::expected<FileStatus, OsError> file_status(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return std::unexpected(last_os_error(path));
    return status_of(st);
}

bool is_regular_file(const std::string& path) {
    auto st = file_status(path);
    return st && st->kind == FileKind::Regular;
}

std::expected<void, OsError> create_directories(const std::string& path, unsigned mode) {
    if (path.empty()) return {};
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode)) return {};
        return std::unexpected(OsError{ENOTDIR, path});
    }
    size_t slash = path.find_last_of('/');
    // With only "a" present, "a/b/c" recurses to "a/b" and then to "a", which exists, and the
    // folders are made on the way back. A slash at index 0 is the root and needs no parent.
    if (slash != std::string::npos && slash > 0) {
        auto parent = create_directories(path.substr(0, slash), mode);
        if (!parent) return parent;
    }
    // EEXIST counts as success: another process may have made the folder since the stat, and
    // "a/b/" has already been made as "a/b" by the recursion.
    if (::mkdir(path.c_str(), static_cast<mode_t>(mode & 07777)) != 0 && errno != EEXIST) return std::unexpected(last_os_error(path));
    return {};
}

std::expected<void, OsError> make_private_directory(const std::string& path) {
    if (auto made = create_directories(path, 0700); !made) return made;
    // Needed even after success, since an existing folder keeps its old bits.
    return set_permissions(path, 0700);
}

std::optional<std::string> current_directory() {
    // With a null buffer and size 0, getcwd allocates the result itself, so it is released with
    // free.
    std::unique_ptr<char, void (*)(void*)> cwd(::getcwd(nullptr, 0), std::free);
    if (!cwd) return std::nullopt;
    return std::string(cwd.get());
}

std::string temp_directory() {
    const char* t = std::getenv("TMPDIR");
    if (t && *t) return t;
    return "/tmp";
}

std::optional<std::string> environment_variable(const std::string& name) {
    const char* v = std::getenv(name.c_str());
    if (!v) return std::nullopt;
    return std::string(v);
}

}  // namespace platform
