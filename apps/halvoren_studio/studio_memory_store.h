// The studio's long-term memory: short texts with an importance and tags in
// "studio_memory.pelmo" of the data folder, listed newest first, recalled by a query and
// forgotten by id. Storage, embedding and ranking are the database's; the store adds the
// input rules and its error texts. Shared with the gateway's connection threads, which may
// call every operation at once; each runs under the store's lock (StoreHandle).
#pragma once

#include <memory>

#include "apps/halvoren_studio/studio_store_base.h"
#include "engine/runtime/gateway/studio_backends.h"

namespace halvoren {

using MemoryRecord = MemoryItem;

class StudioMemoryStore final : public MemoryBackend, public StudioStoreIdentity {
public:
    // "PelmoraDB open failed: {}" when the database cannot be opened.
    [[nodiscard]] static std::expected<std::shared_ptr<StudioMemoryStore>, RuntimeError> open();

    [[nodiscard]] std::string_view name() const override { return studio_store_name(); }
    [[nodiscard]] std::string_view path() const override { return studio_store_path(); }
    [[nodiscard]] std::expected<std::vector<MemoryRecord>, RuntimeError> list() const override;
    // Orders the matching memories' (time, id) pairs and copies only the page's memories.
    [[nodiscard]] std::expected<MemoryPage, RuntimeError> list_page(const MemoryPageRequest& request) const override;
    [[nodiscard]] std::expected<uint64_t, RuntimeError> remember(std::string_view content, float importance,
                                                                 std::span<const std::string> tags) const override;
    [[nodiscard]] std::expected<std::vector<MemoryRecord>, RuntimeError> recall(std::string_view query,
                                                                                uint64_t limit) const override;
    [[nodiscard]] std::expected<bool, RuntimeError> forget(uint64_t id) const override;
    // Memories whose rows the open could not read (left out of list and recall).
    [[nodiscard]] UnreadableEntries unreadable() const override;

    // Refuses later calls, waits up to the limit for the call in flight, then saves the
    // memory index cache and closes the database (StoreHandle::close).
    bool close(std::chrono::milliseconds in_flight_limit = kStoreInFlightLimit) const {
        return handle_.close(in_flight_limit);
    }
    // A copy of the open handle outside the store's lock (tests look inside).
    [[nodiscard]] std::expected<pelmora::Database, RuntimeError> database() const { return handle_.peek(); }

    StudioMemoryStore(std::string path, pelmora::Database db);

private:
    StoreHandle handle_;
};

// The memory store's display name and path, known before it opens.
[[nodiscard]] StudioStoreIdentity memory_store_identity();

}  // namespace halvoren
