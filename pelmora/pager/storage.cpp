/*
 * Maps the storage interface onto platform files: opening translates the mode and wraps the
 * resulting file, whose calls then pass straight through with errors unchanged. The base class
 * also supplies a scattered read built on read_at, for storages without one of their own.
 */
#include "pelmora/pager/storage.h"

#include <vector>

#include "platform/file.h"

namespace pelmora {

// Fills the buffers in order with one read_at each. If 100 bytes remain for buffers of 16 and
// 4096, it reads 16, then 84, and returns 100. An error discards the count, though earlier buffers
// may already be filled.
std::expected<size_t, platform::OsError> StorageFile::read_into_at(uint64_t offset,
                                                                   std::span<const std::span<std::byte>> outs) {
    size_t done = 0;
    for (const std::span<std::byte> out : outs) {
        auto n = read_at(offset + done, out);
        if (!n) return std::unexpected(n.error());
        done += *n;
        // A short read means end of file, so later buffers are left untouched. An empty buffer is
        // not short and does not stop the loop.
        if (*n < out.size()) break;
    }
    return done;
}

namespace {

// Owns the platform file, and overrides read_into_at so that the platform's own scattered read
// replaces the loop above.
class PosixFile final : public StorageFile {
public:
    explicit PosixFile(platform::File f) : file_(std::move(f)) {}
    std::expected<size_t, platform::OsError> read_at(uint64_t offset, std::span<std::byte> out) override {
        return file_.read_at(offset, out);
    }
    std::expected<size_t, platform::OsError> read_into_at(uint64_t offset,
                                                          std::span<const std::span<std::byte>> outs) override {
        return file_.read_into_at(offset, outs);
    }
    OsResult write_at(uint64_t offset, std::span<const std::byte> data) override {
        // Uses the platform call that writes the full span, as write_at has no way to report a
        // partial count.
        return file_.write_all_at(offset, data);
    }
    std::expected<uint64_t, platform::OsError> size() override { return file_.size(); }
    OsResult truncate(uint64_t length) override { return file_.truncate(length); }
    // Syncs data rather than all metadata; a new or renamed directory entry needs
    // sync_parent_directory as well.
    OsResult sync() override { return file_.sync_data(); }
    void start_writeback(uint64_t offset, uint64_t length) override { file_.start_writeback(offset, length); }

private:
    platform::File file_;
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
    // Built on first use, which C++ makes thread-safe for a local static; callers share this one
    // instance.
    static const std::shared_ptr<Storage> s = std::make_shared<PosixStorage>();
    return s;
}

}  // namespace pelmora
