/*
 * Takes and gives up an flock-based lock tied to a path. Both ways of acquiring loop over
 * try_once, which opens or creates the file, locks it, checks that the path still leads to it and
 * writes the process id. The outcome tells the loop whether to finish, wait or start over. The
 * open descriptor is the lock: it stays in the LockFile until release(), and closing it lets the
 * flock go.
 */
#include "platform/lock_file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <thread>

namespace platform {

// Leaves the source without a descriptor, so its destructor does not unlink a file that is still
// locked.
LockFile::LockFile(LockFile&& other) noexcept : fd_(other.fd_), path_(std::move(other.path_)) { other.fd_ = -1; }

LockFile& LockFile::operator=(LockFile&& other) noexcept {
    if (this != &other) {
        // Gives up the lock held so far before taking over the other one.
        release();
        fd_ = other.fd_;
        path_ = std::move(other.path_);
        other.fd_ = -1;
    }
    return *this;
}

LockFile::~LockFile() { release(); }

void LockFile::release() {
    if (fd_ < 0) return;
    // Unlink first: whoever opens the path after us gets a fresh inode, never our old one.
    (void)::unlink(path_.c_str());
    ::close(fd_);
    fd_ = -1;
}

namespace {

// Busy means someone else holds the lock, Retry means the file changed during the attempt and a
// new one may succeed at once, and Failed ends the loop with an error.
enum class Attempt { Locked, Busy, Retry, Failed };

void write_pid(int fd) {
    // Failures are ignored: the pid is for people looking at the file, not for the protocol.
    if (::ftruncate(fd, 0) != 0) return;
    std::string pid = std::to_string(::getpid());
    (void)::pwrite(fd, pid.data(), pid.size(), 0);
}

// Holds the flock on fd and checks that the path still names the same file.
Attempt lock_and_verify(int fd, const std::string& path, OsError& err) {
    int rc;
    do {
        // LOCK_NB returns EWOULDBLOCK instead of waiting, which leaves the waiting and the timeout
        // to acquire().
        rc = ::flock(fd, LOCK_EX | LOCK_NB);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) {
        if (errno == EWOULDBLOCK) return Attempt::Busy;
        err = last_os_error(path);
        return Attempt::Failed;
    }
    struct stat by_fd {}, by_path {};
    if (::fstat(fd, &by_fd) != 0) {
        err = last_os_error(path);
        return Attempt::Failed;
    }
    // Another process may have opened the old file just before its holder unlinked it. Locking
    // that inode would succeed while a third process creates and locks a new file at the same
    // path, giving two holders.
    if (::stat(path.c_str(), &by_path) != 0 || by_fd.st_dev != by_path.st_dev || by_fd.st_ino != by_path.st_ino) {
        return Attempt::Retry;  // released and unlinked under us
    }
    return Attempt::Locked;
}

Attempt try_once(const std::string& path, bool allow_existing, int& fd_out, OsError& err) {
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0 && errno == EEXIST) {
        if (!allow_existing) return Attempt::Busy;
        fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
        // The holder removed the file between the two opens, so the next attempt can create it.
        if (fd < 0 && errno == ENOENT) return Attempt::Retry;
    }
    if (fd < 0) {
        if (errno == EINTR) return Attempt::Retry;
        err = last_os_error(path);
        // Permission denied is reported as Busy, so acquire() keeps trying until its timeout.
        return errno == EACCES ? Attempt::Busy : Attempt::Failed;
    }
    Attempt a = lock_and_verify(fd, path, err);
    // Closing the descriptor also drops an flock gained on a file that failed the check.
    if (a != Attempt::Locked) {
        ::close(fd);
        return a;
    }
    write_pid(fd);
    fd_out = fd;
    return Attempt::Locked;
}

}  // namespace

std::expected<LockFile, LockFileError> LockFile::acquire(const std::string& path,
                                                         std::chrono::milliseconds timeout) {
    auto start = std::chrono::steady_clock::now();
    for (;;) {
        int fd = -1;
        OsError err;
        Attempt a = try_once(path, true, fd, err);
        if (a == Attempt::Locked) return LockFile(fd, path);
        if (a == Attempt::Failed) return std::unexpected(LockFileError{LockFileError::Kind::Os, err});
        // Goes again without sleeping, as the path may already be free.
        if (a == Attempt::Retry) continue;
        // Tested after the attempt, so a timeout of 0 still gets one. With 12 ms, attempts fall at
        // about 0, 5, 10 and 15 ms, and the last one gives up.
        if (std::chrono::steady_clock::now() - start >= timeout) {
            return std::unexpected(LockFileError{LockFileError::Kind::Busy, err});
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

std::expected<LockFile, LockFileError> LockFile::create_new(const std::string& path) {
    for (;;) {
        int fd = -1;
        OsError err;
        Attempt a = try_once(path, false, fd, err);
        if (a == Attempt::Locked) return LockFile(fd, path);
        if (a == Attempt::Failed) return std::unexpected(LockFileError{LockFileError::Kind::Os, err});
        if (a == Attempt::Busy) return std::unexpected(LockFileError{LockFileError::Kind::Busy, err});
    }
}

}  // namespace platform
