// Files: positioned reads and writes with EINTR retry, size, sync, advice.
// A File owns one descriptor (closed on destruction, opened O_CLOEXEC).
// Positioned calls may be made from several threads at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>

#include "platform/os_error.h"

namespace platform {

enum class OpenMode {
    Read,             // existing file, read-only
    ReadNoFollow,     // existing file, read-only; a symbolic link as the last component fails (O_NOFOLLOW)
    ReadRegular,      // existing regular file, read-only; a FIFO, device or folder fails at once
                      // with OsError::kNotRegularFile (opened without blocking, then checked)
    ReadWrite,        // existing file
    CreateReadWrite,  // create if missing
    CreateExclusive,  // create; fails if it exists (O_EXCL)
    Truncate,         // create or truncate, write-only
};

enum class AccessHint { Normal, Sequential, Random, DontNeed, WillNeed };

class File {
public:
    File() = default;
    explicit File(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
    File(File&& other) noexcept;
    File& operator=(File&& other) noexcept;
    File(const File&) = delete;
    File& operator=(const File&) = delete;
    ~File();

    [[nodiscard]] static std::expected<File, OsError> open(const std::string& path, OpenMode mode,
                                                           unsigned perms = 0644);

    [[nodiscard]] bool is_open() const { return fd_ >= 0; }
    [[nodiscard]] int fd() const { return fd_; }
    [[nodiscard]] const std::string& path() const { return path_; }

    // Reads up to out.size() bytes at offset; returns the count read (short only at end of file).
    [[nodiscard]] std::expected<size_t, OsError> read_at(uint64_t offset, std::span<std::byte> out) const;
    // Fills the buffers in turn from offset, in as few calls as the OS allows (a vectored
    // read, again from where a short one stopped); returns the count read (short only at end
    // of file).
    [[nodiscard]] std::expected<size_t, OsError> read_into_at(uint64_t offset,
                                                              std::span<const std::span<std::byte>> outs) const;
    // One positioned read call (retried only when interrupted): returns the bytes the
    // OS gave, 0 at end of file.
    [[nodiscard]] std::expected<size_t, OsError> read_once_at(uint64_t offset, std::span<std::byte> out) const;
    // Reads exactly out.size() bytes; a short file is an error with code EIO... use read_at to tell.
    [[nodiscard]] std::expected<void, OsError> read_exact_at(uint64_t offset, std::span<std::byte> out) const;
    // Writes all bytes at offset, looping over short writes.
    [[nodiscard]] std::expected<void, OsError> write_all_at(uint64_t offset, std::span<const std::byte> data) const;

    [[nodiscard]] std::expected<uint64_t, OsError> size() const;
    [[nodiscard]] std::expected<void, OsError> truncate(uint64_t length) const;
    [[nodiscard]] std::expected<void, OsError> sync_data() const;  // fdatasync
    [[nodiscard]] std::expected<void, OsError> sync_all() const;   // fsync
    // Advisory only; errors are ignored.
    void advise(AccessHint hint, uint64_t offset = 0, uint64_t length = 0) const;
    // Starts writing the range's changed pages to the disk and returns without waiting for
    // them (length 0: to the end of the file): a head start for a sync_data to come, never a
    // substitute for it. Advisory only; errors are ignored.
    void start_writeback(uint64_t offset = 0, uint64_t length = 0) const;

    void close();

private:
    int fd_ = -1;
    std::string path_;
};

// fsync of a directory, after creating or renaming entries in it.
[[nodiscard]] std::expected<void, OsError> sync_directory(const std::string& dir);
// fsync of the directory that holds `path`.
[[nodiscard]] std::expected<void, OsError> sync_parent_directory(const std::string& path);

[[nodiscard]] std::expected<uint64_t, OsError> file_size(const std::string& path);
[[nodiscard]] bool path_exists(const std::string& path);

// Ignores SIGPIPE process-wide; sockets also send with MSG_NOSIGNAL.
void ignore_sigpipe();

}  // namespace platform
