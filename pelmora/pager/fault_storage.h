// A Storage that forwards to another and fails chosen operations on purpose, for tests of
// the pager and the log: after `ops_before_fault` counted operations (writes, syncs and
// truncates) the next one of the fault's kind fails in the chosen way, and so does every later one while
// `sticky` is set. Thread-compatible, like the pager.
#pragma once

#include <atomic>
#include <memory>

#include "pelmora/pager/storage.h"

namespace pelmora {

enum class FaultKind {
    None,
    ShortWrite,   // half of the bytes are written, then ENOSPC
    NoSpace,      // write fails with ENOSPC, nothing written
    FailedSync,   // fsync fails with EIO
    FailedTruncate,
};

struct FaultPlan {
    FaultKind kind = FaultKind::None;
    uint64_t ops_before_fault = 0;
    bool sticky = true;
};

class FaultInjectingStorage final : public Storage {
public:
    explicit FaultInjectingStorage(std::shared_ptr<Storage> inner) : inner_(std::move(inner)) {}

    void arm(FaultPlan plan) {
        plan_ = plan;
        ops_ = 0;
        fired_ = false;
    }
    void disarm() { plan_.kind = FaultKind::None; }
    [[nodiscard]] bool fired() const { return fired_; }
    [[nodiscard]] uint64_t ops() const { return ops_; }

    std::expected<std::unique_ptr<StorageFile>, platform::OsError> open(const std::string& path,
                                                                       StorageOpen mode) override;
    OsResult sync_parent_directory(const std::string& path) override;

    enum class Op { Write, Sync, Truncate };
    // Called by the wrapped files once per operation: the fault to inject, or None.
    FaultKind next(Op op);

private:
    std::shared_ptr<Storage> inner_;
    FaultPlan plan_;
    uint64_t ops_ = 0;
    bool fired_ = false;
};

}  // namespace pelmora
