/*
 * Keeps files in memory as nodes with two byte images, the current one that reads and writes use
 * and the durable one that sync refreshes. Open file objects share their node with the path map
 * and ask the storage for power before each change, so one countdown covers all files. A cut then
 * rebuilds the map from what was durable, dropping files whose directory entry was never synced.
 * To survive, a new file needs both its own sync and a sync of its parent directory.
 */
#include "pelmora/pager/power_loss_storage.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace pelmora {

namespace {

std::string parent_of(const std::string& path) {
    auto slash = path.find_last_of('/');
    return slash == std::string::npos ? std::string(".") : path.substr(0, slash);
}

// Shares ownership of its node but holds the storage by plain pointer, so the storage must still
// exist when the file is changed or synced.
class MemoryFile final : public StorageFile {
public:
    MemoryFile(std::shared_ptr<PowerLossStorage::Node> node, PowerLossStorage* owner, bool writable)
        : node_(std::move(node)), owner_(owner), writable_(writable) {}

    std::expected<size_t, platform::OsError> read_at(uint64_t offset, std::span<std::byte> out) override {
        const auto& bytes = node_->current;
        // Reading at or past the end yields 0 bytes, not an error; this also keeps the subtraction
        // below from wrapping.
        if (offset >= bytes.size()) return 0;
        size_t n = std::min<uint64_t>(out.size(), bytes.size() - offset);
        std::memcpy(out.data(), bytes.data() + offset, n);
        return n;
    }
    OsResult write_at(uint64_t offset, std::span<const std::byte> data) override {
        if (!writable_) return std::unexpected(platform::OsError{EBADF, "write"});
        // Asked after the EBADF check, so a write refused for its mode does not use up one of the
        // counted operations.
        if (!owner_->powered()) return std::unexpected(platform::OsError{EIO, "write"});
        auto& bytes = node_->current;
        // A write past the end grows the file and fills the gap with zeros.
        if (bytes.size() < offset + data.size()) bytes.resize(offset + data.size());
        std::memcpy(bytes.data() + offset, data.data(), data.size());
        return {};
    }
    std::expected<uint64_t, platform::OsError> size() override { return node_->current.size(); }
    OsResult truncate(uint64_t length) override {
        if (!writable_) return std::unexpected(platform::OsError{EBADF, "truncate"});
        if (!owner_->powered()) return std::unexpected(platform::OsError{EIO, "truncate"});
        node_->current.resize(length);
        return {};
    }
    OsResult sync() override {
        if (!owner_->powered()) return std::unexpected(platform::OsError{EIO, "sync"});
        // The whole image is copied, so a sync also makes earlier truncates durable.
        node_->durable = node_->current;
        return {};
    }

private:
    std::shared_ptr<PowerLossStorage::Node> node_;
    PowerLossStorage* owner_;
    bool writable_;
};

}  // namespace

std::expected<std::unique_ptr<StorageFile>, platform::OsError> PowerLossStorage::open(const std::string& path,
                                                                                     StorageOpen mode) {
    auto it = files_.find(path);
    bool found = it != files_.end() && it->second->exists;
    if (mode == StorageOpen::CreateExclusive && found) return std::unexpected(platform::OsError{EEXIST, path});
    if ((mode == StorageOpen::ReadOnly || mode == StorageOpen::ReadWrite) && !found) {
        return std::unexpected(platform::OsError{ENOENT, path});
    }
    // Only the two create modes get here. The new node has no durable entry yet, so a cut before
    // the directory sync removes the file even if its bytes were synced.
    if (!found) {
        auto node = std::make_shared<Node>();
        files_[path] = node;
        return std::make_unique<MemoryFile>(node, this, true);
    }
    return std::make_unique<MemoryFile>(it->second, this, mode != StorageOpen::ReadOnly);
}

// Each permitted call uses up one operation. After cut_after(2) two calls succeed, the third sets
// fired_ and fails, and later ones fail until power_cut disarms the countdown.
bool PowerLossStorage::powered() {
    if (!armed_) return true;
    if (fired_) return false;
    if (ops_left_ == 0) {
        fired_ = true;
        return false;
    }
    --ops_left_;
    return true;
}

// Counts as an operation too, and marks each existing file directly in the same directory, not
// just the one named by path.
OsResult PowerLossStorage::sync_parent_directory(const std::string& path) {
    if (!powered()) return std::unexpected(platform::OsError{EIO, path});
    const std::string dir = parent_of(path);
    for (auto& [name, node] : files_) {
        if (node->exists && parent_of(name) == dir) node->durable_entry = true;
    }
    return {};
}

void PowerLossStorage::power_cut(PowerCut how, std::mt19937_64& rng) {
    armed_ = false;
    for (auto it = files_.begin(); it != files_.end();) {
        Node& n = *it->second;
        if (!n.durable_entry) {
            it = files_.erase(it);
            continue;
        }
        std::vector<std::byte> after = n.durable;
        if (how == PowerCut::TearUnsynced && !n.current.empty()) {
            // The flush reached some 512-byte sectors of the newer image in order, then stopped.
            const uint64_t sectors = (n.current.size() + 511) / 512;
            // A 1300-byte image has 3 sectors, so the cut falls at 0, 512, 1024 or 1536, and the
            // last is capped to 1300. Bytes past the cut keep their durable content.
            const uint64_t cut = std::uniform_int_distribution<uint64_t>(0, sectors)(rng) * 512;
            const uint64_t keep = std::min<uint64_t>(cut, n.current.size());
            if (after.size() < keep) after.resize(keep);
            std::memcpy(after.data(), n.current.data(), keep);
        }
        // A fresh node: files opened before the cut belong to the dead process.
        auto fresh = std::make_shared<Node>();
        fresh->current = after;
        fresh->durable = after;
        fresh->durable_entry = true;
        it->second = fresh;
        ++it;
    }
}

}  // namespace pelmora
