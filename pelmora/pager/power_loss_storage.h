// An in-memory Storage that models what survives a power cut: each file keeps the bytes
// made durable by its last successful sync apart from the bytes written since. `power_cut`
// drops everything not yet synced (or, when tearing, keeps the unsynced writes only up to a
// random 512-byte boundary, as a disk that lost power mid-flush), then the files are opened
// again as after a reboot. A file's existence counts as durable once its directory was
// synced. For crash tests of the pager and the log; thread-compatible.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "pelmora/pager/storage.h"

namespace pelmora {

enum class PowerCut {
    LoseUnsynced,  // only synced bytes survive
    TearUnsynced,  // unsynced bytes survive up to a random 512-byte boundary
};

class PowerLossStorage final : public Storage {
public:
    struct Node {
        std::vector<std::byte> current;
        std::vector<std::byte> durable;
        bool durable_entry = false;  // the directory entry survives a cut
        bool exists = true;
    };

    std::expected<std::unique_ptr<StorageFile>, platform::OsError> open(const std::string& path,
                                                                       StorageOpen mode) override;
    OsResult sync_parent_directory(const std::string& path) override;

    // The power goes off and comes back: every file falls back to what was durable.
    void power_cut(PowerCut how, std::mt19937_64& rng);

    // The power goes off after `ops` more writes, truncates and syncs: that one and every
    // later one fails with EIO and changes nothing, as if the machine had stopped there.
    void cut_after(uint64_t ops) {
        ops_left_ = ops;
        armed_ = true;
        fired_ = false;
    }
    [[nodiscard]] bool fired() const { return fired_; }

    // Called by the files before each write, truncate or sync: false once the power is off.
    bool powered();

private:
    std::map<std::string, std::shared_ptr<Node>> files_;
    uint64_t ops_left_ = 0;
    bool armed_ = false;
    bool fired_ = false;
};

}  // namespace pelmora
