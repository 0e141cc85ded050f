// The studio's long-term memory: short texts with an importance and tags in
// "studio_memory.pelmo" of the data folder, listed newest first, recalled by a query and
// forgotten by id. Storage, embedding and ranking are the database's; the store adds the
// input rules and its error texts. Shared with the gateway's connection threads, which may
// call every operation at once; it has no lock of its own beyond the handle's.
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
    [[nodiscard]] std::expected<uint64_t, RuntimeError> remember(std::string_view content, float importance,
                                                                 std::span<const std::string> tags) const override;
    [[nodiscard]] std::expected<std::vector<MemoryRecord>, RuntimeError> recall(std::string_view query,
                                                                                uint64_t limit) const override;
    [[nodiscard]] std::expected<bool, RuntimeError> forget(uint64_t id) const override;

    // Saves the memory index cache and closes the database; later calls fail.
    void close() const { handle_.close(); }
    // The open handle (tests look inside).
    [[nodiscard]] std::expected<pelmora::Database, RuntimeError> database() const { return handle_.get(); }

    StudioMemoryStore(std::string path, pelmora::Database db);

private:
    StoreHandle handle_;
};

}  // namespace halvoren
