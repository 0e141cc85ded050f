#include "pelmora/pager/storage.h"

#include <sys/uio.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <vector>

#include "platform/file.h"

namespace pelmora {

std::expected<size_t, platform::OsError> StorageFile::read_into_at(uint64_t offset,
                                                                   std::span<const std::span<std::byte>> outs) {
    size_t done = 0;
    for (const std::span<std::byte> out : outs) {
        auto n = read_at(offset + done, out);
        if (!n) return std::unexpected(n.error());
        done += *n;
        if (*n < out.size()) break;
    }
    return done;
}

namespace {

class PosixFile final : public StorageFile {
public:
    explicit PosixFile(platform::File f) : file_(std::move(f)) {}
    std::expected<size_t, platform::OsError> read_at(uint64_t offset, std::span<std::byte> out) override {
        return file_.read_at(offset, out);
    }
    // One call for all buffers (the kernel fills them in turn), again from where a short
    // read stopped.
    std::expected<size_t, platform::OsError> read_into_at(uint64_t offset,
                                                          std::span<const std::span<std::byte>> outs) override {
        iov_.clear();
        for (const std::span<std::byte> out : outs) iov_.push_back(iovec{out.data(), out.size()});
        size_t done = 0, first = 0;
        while (first < iov_.size()) {
            const int count = static_cast<int>(std::min<size_t>(iov_.size() - first, IOV_MAX));
            const ssize_t n = ::preadv(file_.fd(), iov_.data() + first, count, static_cast<off_t>(offset + done));
            if (n < 0) {
                if (errno == EINTR) continue;
                return std::unexpected(platform::last_os_error(file_.path()));
            }
            if (n == 0) break;
            done += static_cast<size_t>(n);
            for (size_t left = static_cast<size_t>(n); left > 0 && first < iov_.size();) {
                iovec& v = iov_[first];
                const size_t take = std::min(left, v.iov_len);
                v.iov_base = static_cast<std::byte*>(v.iov_base) + take;
                v.iov_len -= take;
                left -= take;
                if (v.iov_len == 0) ++first;
            }
        }
        return done;
    }
    OsResult write_at(uint64_t offset, std::span<const std::byte> data) override {
        return file_.write_all_at(offset, data);
    }
    std::expected<uint64_t, platform::OsError> size() override { return file_.size(); }
    OsResult truncate(uint64_t length) override { return file_.truncate(length); }
    OsResult sync() override { return file_.sync_data(); }

private:
    platform::File file_;
    std::vector<iovec> iov_;
};

class PosixStorage final : public Storage {
public:
    std::expected<std::unique_ptr<StorageFile>, platform::OsError> open(const std::string& path,
                                                                       StorageOpen mode) override {
        platform::OpenMode m = platform::OpenMode::Read;
        switch (mode) {
            case StorageOpen::ReadOnly: m = platform::OpenMode::Read; break;
            case StorageOpen::ReadWrite: m = platform::OpenMode::ReadWrite; break;
            case StorageOpen::CreateReadWrite: m = platform::OpenMode::CreateReadWrite; break;
            case StorageOpen::CreateExclusive: m = platform::OpenMode::CreateExclusive; break;
        }
        auto f = platform::File::open(path, m);
        if (!f) return std::unexpected(f.error());
        return std::make_unique<PosixFile>(std::move(*f));
    }
    OsResult sync_parent_directory(const std::string& path) override { return platform::sync_parent_directory(path); }
};

}  // namespace

std::shared_ptr<Storage> posix_storage() {
    static const std::shared_ptr<Storage> s = std::make_shared<PosixStorage>();
    return s;
}

}  // namespace pelmora
