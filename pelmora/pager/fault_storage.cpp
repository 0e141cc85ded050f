/*
 * Wraps each opened file so that writes, truncates and syncs first ask the owning storage whether
 * to fail. The storage holds one plan and one operation counter shared by all its files, so a
 * fault is placed by the overall order of operations and not per file. Reads, size queries, opens
 * and parent directory syncs pass straight through uncounted.
 */
#include "pelmora/pager/fault_storage.h"

#include <cerrno>

namespace pelmora {

namespace {

class FaultFile final : public StorageFile {
public:
    FaultFile(std::unique_ptr<StorageFile> inner, FaultInjectingStorage* owner, std::string path)
        : inner_(std::move(inner)), owner_(owner), path_(std::move(path)) {}

    std::expected<size_t, platform::OsError> read_at(uint64_t offset, std::span<std::byte> out) override {
        return inner_->read_at(offset, out);
    }
    OsResult write_at(uint64_t offset, std::span<const std::byte> data) override {
        FaultKind f = owner_->next(FaultInjectingStorage::Op::Write);
        if (f == FaultKind::ShortWrite) {
            // A torn write: some bytes land, then the disk is full.
            auto half = data.first(data.size() / 2);
            // The inner result is dropped because the caller gets ENOSPC either way. A one-byte
            // write has an empty half, so nothing lands.
            if (!half.empty()) (void)inner_->write_at(offset, half);
            return std::unexpected(platform::OsError{ENOSPC, path_});
        }
        if (f == FaultKind::NoSpace) return std::unexpected(platform::OsError{ENOSPC, path_});
        return inner_->write_at(offset, data);
    }
    std::expected<uint64_t, platform::OsError> size() override { return inner_->size(); }
    OsResult truncate(uint64_t length) override {
        if (owner_->next(FaultInjectingStorage::Op::Truncate) != FaultKind::None) return std::unexpected(platform::OsError{EIO, path_});
        return inner_->truncate(length);
    }
    OsResult sync() override {
        if (owner_->next(FaultInjectingStorage::Op::Sync) != FaultKind::None) return std::unexpected(platform::OsError{EIO, path_});
        return inner_->sync();
    }

private:
    std::unique_ptr<StorageFile> inner_;
    // Not owned: the storage must outlive every file opened through it.
    FaultInjectingStorage* owner_;
    std::string path_;
};

}  // namespace

// Counts the call even when no fault is armed, so a run without faults can measure how many
// operations there are to fail.
FaultKind FaultInjectingStorage::next(Op op) {
    uint64_t index = ops_++;
    if (plan_.kind == FaultKind::None) return FaultKind::None;
    Op wanted = plan_.kind == FaultKind::FailedSync       ? Op::Sync
                : plan_.kind == FaultKind::FailedTruncate ? Op::Truncate
                                                          : Op::Write;
    // With ops_before_fault 2, indexes 0 and 1 pass and index 2 is the first that can fail. If
    // that one is of another kind, the fault waits for the next operation of the wanted kind.
    if (op != wanted || index < plan_.ops_before_fault) return FaultKind::None;
    // A fault that is not sticky fires once; arm() clears fired_ and makes it ready again.
    if (fired_ && !plan_.sticky) return FaultKind::None;
    fired_ = true;
    return plan_.kind;
}

std::expected<std::unique_ptr<StorageFile>, platform::OsError> FaultInjectingStorage::open(const std::string& path,
                                                                                          StorageOpen mode) {
    auto f = inner_->open(path, mode);
    if (!f) return std::unexpected(f.error());
    return std::make_unique<FaultFile>(std::move(*f), this, path);
}

OsResult FaultInjectingStorage::sync_parent_directory(const std::string& path) {
    return inner_->sync_parent_directory(path);
}

}  // namespace pelmora
