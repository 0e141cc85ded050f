// Lock files: one exclusive holder per lock path, across processes.
//
// Protocol: create the file (O_CREAT|O_EXCL) or open the existing one (O_RDWR), then
// flock(LOCK_EX|LOCK_NB). A file that can be locked belongs to no live holder and is taken
// over; after locking, the open descriptor is compared with the path (dev, inode) so that a
// file unlinked by its releasing holder meanwhile is not kept. Release unlinks the path while
// still holding the lock, then closes. A holder killed by a signal leaves the file behind, but
// its flock is gone with the process, so the next acquirer takes it over.
#pragma once

#include <chrono>
#include <expected>
#include <string>

#include "platform/os_error.h"

namespace platform {

struct LockFileError {
    enum class Kind { Busy, Os };
    Kind kind = Kind::Os;
    OsError os;  // for Kind::Os
};

class LockFile {
public:
    LockFile() = default;
    LockFile(LockFile&& other) noexcept;
    LockFile& operator=(LockFile&& other) noexcept;
    LockFile(const LockFile&) = delete;
    LockFile& operator=(const LockFile&) = delete;
    ~LockFile();  // releases

    // Takes the lock at `path`, taking over a stale file, retrying every 5 ms until `timeout`
    // has passed (0: one attempt). On success the file holds the process id in decimal.
    [[nodiscard]] static std::expected<LockFile, LockFileError> acquire(const std::string& path,
                                                                        std::chrono::milliseconds timeout);
    // Takes the lock only by creating the file; an existing file, stale or not, is Busy.
    [[nodiscard]] static std::expected<LockFile, LockFileError> create_new(const std::string& path);

    [[nodiscard]] bool held() const { return fd_ >= 0; }
    [[nodiscard]] const std::string& path() const { return path_; }

    // Unlinks the file while still locked, then closes. Failures are ignored.
    void release();

private:
    LockFile(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
    int fd_ = -1;
    std::string path_;
};

}  // namespace platform
