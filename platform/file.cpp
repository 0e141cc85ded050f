/*
 * Wraps one POSIX descriptor in an owning object, where -1 stands for none, and adds a few helpers
 * that work on paths. open() turns a mode into flags and hands back a File; from then on its reads
 * and writes pass their own offset to the kernel, so no file position is shared between calls.
 * Failures carry errno together with the path kept from opening, except for the two advisory
 * calls, which drop their result. Syncing a file does not cover its directory entry: after
 * creating or renaming, the directory has to be synced as well.
 */
#include "platform/file.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <vector>

namespace platform {

// The source is set to -1 so that only one of the two objects closes the descriptor.
File::File(File&& other) noexcept : fd_(other.fd_), path_(std::move(other.path_)) { other.fd_ = -1; }

File& File::operator=(File&& other) noexcept {
    if (this != &other) {
        // Closes the descriptor held so far, which would otherwise leak when fd_ is overwritten.
        close();
        fd_ = other.fd_;
        path_ = std::move(other.path_);
        other.fd_ = -1;
    }
    return *this;
}

File::~File() { close(); }

void File::close() {
    if (fd_ >= 0) {
        ::close(fd_);
        // Makes a second close() do nothing; the number may by then belong to another file opened
        // elsewhere in the process.
        fd_ = -1;
    }
}

std::expected<File, OsError> File::open(const std::string& path, OpenMode mode, unsigned perms) {
    // Set for each mode, so a program started with exec does not inherit the descriptor.
    int flags = O_CLOEXEC;
    switch (mode) {
        case OpenMode::Read: flags |= O_RDONLY; break;
        case OpenMode::ReadRegular: flags |= O_RDONLY | O_NONBLOCK; break;
        case OpenMode::ReadNoFollow: flags |= O_RDONLY | O_NOFOLLOW; break;
        case OpenMode::ReadWrite: flags |= O_RDWR; break;
        case OpenMode::CreateReadWrite: flags |= O_RDWR | O_CREAT; break;
        case OpenMode::CreateExclusive: flags |= O_RDWR | O_CREAT | O_EXCL; break;
        case OpenMode::Truncate: flags |= O_WRONLY | O_CREAT | O_TRUNC; break;
    }
    // A NUL would cut the name the system sees short of the one the caller checked.
    if (path.find('\0') != std::string::npos) return std::unexpected(OsError{EINVAL, path});
    if (mode == OpenMode::ReadRegular) {
        // A device is never opened at all: for some, opening alone has effects.
        struct stat st {};
        // A failed stat is passed over here: the open below meets the same problem and reports its
        // errno.
        if (::stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode))
            return std::unexpected(OsError::not_regular_file(path));
    }
    int fd;
    do {
        fd = ::open(path.c_str(), flags, perms);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return std::unexpected(last_os_error(path));
    // The File owns fd from here on, so the error returns below also close it.
    File file(fd, path);
    if (mode == OpenMode::ReadRegular) {
        // O_NONBLOCK lets a FIFO without a writer open at once; the kind is then read from
        // the open descriptor, so a swap after a check cannot slip through.
        struct stat st {};
        if (::fstat(fd, &st) != 0) return std::unexpected(last_os_error(path));
        if (!S_ISREG(st.st_mode)) return std::unexpected(OsError::not_regular_file(path));
        // Clears only O_NONBLOCK and keeps the other status flags, so that the caller gets a
        // descriptor in ordinary blocking mode.
        if (::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK) != 0) return std::unexpected(last_os_error(path));
    }
    return file;
}

std::expected<size_t, OsError> File::read_at(uint64_t offset, std::span<std::byte> out) const {
    size_t done = 0;
    while (done < out.size()) {
        // pread may give less than asked, so each round continues behind the bytes already read:
        // with 100 wanted and 60 read, the next call asks for 40 at offset + 60.
        ssize_t n = ::pread(fd_, out.data() + done, out.size() - done, static_cast<off_t>(offset + done));
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(last_os_error(path_));
        }
        if (n == 0) break;
        done += static_cast<size_t>(n);
    }
    return done;
}

std::expected<size_t, OsError> File::read_into_at(uint64_t offset, std::span<const std::span<std::byte>> outs) const {
    std::vector<iovec> iov;
    iov.reserve(outs.size());
    // A private copy of the buffer list, because the loop below moves the bases and lengths
    // forward as data arrives.
    for (const std::span<std::byte> out : outs) iov.push_back(iovec{out.data(), out.size()});
    size_t done = 0, first = 0;
    while (first < iov.size()) {
        // The kernel refuses more than IOV_MAX buffers in one call, so a longer list is read in
        // several rounds.
        const int count = static_cast<int>(std::min<size_t>(iov.size() - first, IOV_MAX));
        const ssize_t n = ::preadv(fd_, iov.data() + first, count, static_cast<off_t>(offset + done));
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(last_os_error(path_));
        }
        if (n == 0) break;
        done += static_cast<size_t>(n);
        // Uses up the n bytes over the buffers. With buffers of 4 and 8 bytes and n = 6, the first
        // is filled and skipped, and the second is left with its base 2 further on and 6 bytes to
        // go.
        for (size_t left = static_cast<size_t>(n); left > 0 && first < iov.size();) {
            iovec& v = iov[first];
            const size_t take = std::min(left, v.iov_len);
            v.iov_base = static_cast<std::byte*>(v.iov_base) + take;
            v.iov_len -= take;
            left -= take;
            if (v.iov_len == 0) ++first;
        }
        while (first < iov.size() && iov[first].iov_len == 0) ++first;
    }
    return done;
}

std::expected<size_t, OsError> File::read_once_at(uint64_t offset, std::span<std::byte> out) const {
    for (;;) {
        ssize_t n = ::pread(fd_, out.data(), out.size(), static_cast<off_t>(offset));
        // A short count is returned as it is, unlike read_at, which goes on until the buffer is
        // full or the file ends.
        if (n >= 0) return static_cast<size_t>(n);
        if (errno != EINTR) return std::unexpected(last_os_error(path_));
    }
}

std::expected<void, OsError> File::read_exact_at(uint64_t offset, std::span<std::byte> out) const {
    auto n = read_at(offset, out);
    if (!n) return std::unexpected(n.error());
    // No system call failed here, so errno means nothing and the code is set by hand.
    if (*n != out.size()) return std::unexpected(OsError{EIO, path_ + ": unexpected end of file"});
    return {};
}

std::expected<void, OsError> File::write_all_at(uint64_t offset, std::span<const std::byte> data) const {
    size_t done = 0;
    while (done < data.size()) {
        // Continues after a short write from the first byte not yet written. When a later round
        // fails, the bytes of the earlier ones stay in the file.
        ssize_t n = ::pwrite(fd_, data.data() + done, data.size() - done, static_cast<off_t>(offset + done));
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(last_os_error(path_));
        }
        done += static_cast<size_t>(n);
    }
    return {};
}

std::expected<uint64_t, OsError> File::size() const {
    struct stat st {};
    // Asks the descriptor and not the path, so the answer holds for the open file even after a
    // rename or unlink.
    if (::fstat(fd_, &st) != 0) return std::unexpected(last_os_error(path_));
    return static_cast<uint64_t>(st.st_size);
}

std::expected<void, OsError> File::truncate(uint64_t length) const {
    int rc;
    do {
        // A length beyond the present end extends the file, and the added part reads as zeros.
        rc = ::ftruncate(fd_, static_cast<off_t>(length));
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) return std::unexpected(last_os_error(path_));
    return {};
}

std::expected<void, OsError> File::sync_data() const {
    // Flushes the data and the metadata needed to read it back, such as a new size, but may leave
    // out timestamps.
    if (::fdatasync(fd_) != 0) return std::unexpected(last_os_error(path_));
    return {};
}

std::expected<void, OsError> File::sync_all() const {
    if (::fsync(fd_) != 0) return std::unexpected(last_os_error(path_));
    return {};
}

void File::advise(AccessHint hint, uint64_t offset, uint64_t length) const {
    int advice = POSIX_FADV_NORMAL;
    switch (hint) {
        case AccessHint::Normal: advice = POSIX_FADV_NORMAL; break;
        case AccessHint::Sequential: advice = POSIX_FADV_SEQUENTIAL; break;
        case AccessHint::Random: advice = POSIX_FADV_RANDOM; break;
        case AccessHint::DontNeed: advice = POSIX_FADV_DONTNEED; break;
        case AccessHint::WillNeed: advice = POSIX_FADV_WILLNEED; break;
    }
    (void)::posix_fadvise(fd_, static_cast<off_t>(offset), static_cast<off_t>(length), advice);
}

void File::start_writeback(uint64_t offset, uint64_t length) const {
    (void)::sync_file_range(fd_, static_cast<off_t>(offset), static_cast<off_t>(length), SYNC_FILE_RANGE_WRITE);
}

std::expected<void, OsError> sync_directory(const std::string& dir) {
    // O_DIRECTORY makes this fail with ENOTDIR when the path names something else.
    int fd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return std::unexpected(last_os_error(dir));
    int rc = ::fsync(fd);
    // Taken before close(), which could overwrite errno; the value is used only when fsync failed.
    OsError err = last_os_error(dir);
    ::close(fd);
    if (rc != 0) return std::unexpected(err);
    return {};
}

std::expected<void, OsError> sync_parent_directory(const std::string& path) {
    // "a/b" syncs "a", a bare "b" syncs the working folder, and "/b" syncs the root, where cutting
    // at the slash would leave an empty name.
    auto slash = path.find_last_of('/');
    if (slash == std::string::npos) return sync_directory(".");
    if (slash == 0) return sync_directory("/");
    return sync_directory(path.substr(0, slash));
}

std::expected<uint64_t, OsError> file_size(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return std::unexpected(last_os_error(path));
    return static_cast<uint64_t>(st.st_size);
}

bool path_exists(const std::string& path) {
    struct stat st {};
    // Follows symbolic links, and false stands for any stat failure: a dangling link or a folder
    // that may not be searched gives false too.
    return ::stat(path.c_str(), &st) == 0;
}

// A write to a closed pipe or socket then fails with EPIPE instead of killing the process.
void ignore_sigpipe() { ::signal(SIGPIPE, SIG_IGN); }

}  // namespace platform
