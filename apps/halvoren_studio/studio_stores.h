// The studio's two stores as the gateway reaches them: the memory store
// ("studio_memory.pelmo") as its MemoryBackend and the project store as its RagBackend,
// both in ~/.halvoren. Opening and closing them is this one seam: start-up calls
// open_studio_stores() before the server thread starts, and the window's close calls
// close_studio_stores() before the process exits.
#pragma once

#include <chrono>
#include <memory>
#include <ostream>

#include "apps/halvoren_studio/studio_memory_store.h"
#include "apps/halvoren_studio/studio_project_store.h"
#include "apps/halvoren_studio/studio_store_opening.h"
#include "engine/runtime/gateway/studio_backends.h"

namespace halvoren {

struct StudioStores {
    std::shared_ptr<const MemoryBackend> memory;  // none: the memory routes answer "unavailable"
    std::shared_ptr<const RagBackend> rag;        // none: the same for the project routes
};

// The memory store as the gateway holds it while it may not be open yet (StoreOpening):
// each operation goes to the open store, or answers why there is none.
class PendingMemoryStore final : public MemoryBackend, public StudioStoreIdentity {
public:
    PendingMemoryStore(std::ostream* log, std::chrono::milliseconds wait_limit);

    [[nodiscard]] std::string_view name() const override { return studio_store_name(); }
    [[nodiscard]] std::string_view path() const override { return studio_store_path(); }
    [[nodiscard]] std::expected<std::vector<MemoryItem>, RuntimeError> list() const override;
    [[nodiscard]] std::expected<MemoryPage, RuntimeError> list_page(const MemoryPageRequest& request) const override;
    [[nodiscard]] std::expected<uint64_t, RuntimeError> remember(std::string_view content, float importance,
                                                                 std::span<const std::string> tags) const override;
    [[nodiscard]] std::expected<std::vector<MemoryItem>, RuntimeError> recall(std::string_view query,
                                                                              uint64_t limit) const override;
    [[nodiscard]] std::expected<bool, RuntimeError> forget(uint64_t id) const override;
    [[nodiscard]] UnreadableEntries unreadable() const override;

    // The open store, or why there is none (tests look inside).
    [[nodiscard]] std::expected<std::shared_ptr<StudioMemoryStore>, RuntimeError> store() const { return opening_.get(); }
    bool close(std::chrono::milliseconds in_flight_limit) const;

private:
    StoreOpening<StudioMemoryStore> opening_;
};

// The same for the project store.
class PendingProjectStore final : public RagBackend, public StudioStoreIdentity {
public:
    PendingProjectStore(std::ostream* log, std::chrono::milliseconds wait_limit);

    [[nodiscard]] std::string_view name() const override { return studio_store_name(); }
    [[nodiscard]] std::string_view path() const override { return studio_store_path(); }
    [[nodiscard]] std::expected<std::vector<ProjectRecord>, RuntimeError> list_projects() const override;
    [[nodiscard]] std::expected<ProjectRecord, RuntimeError> create_project(
        std::string_view name, std::string_view description, std::string_view system_prompt,
        std::optional<std::string_view> folder_path) const override;
    [[nodiscard]] std::expected<ProjectRecord, RuntimeError> update_project(std::string_view project_id,
                                                                            const ProjectUpdate& update) const override;
    [[nodiscard]] std::expected<bool, RuntimeError> delete_project(std::string_view project_id) const override;
    [[nodiscard]] std::expected<bool, RuntimeError> has_project(std::string_view project_id) const override;
    [[nodiscard]] std::expected<std::vector<ProjectDocument>, RuntimeError> list_documents(
        std::string_view project_id) const override;
    [[nodiscard]] std::expected<AddedDocument, RuntimeError> add_document(
        std::string_view project_id, std::string_view filename, std::string_view rel_path,
        std::optional<std::string_view> source_path, std::string_view text) const override;
    [[nodiscard]] std::expected<bool, RuntimeError> delete_document(std::string_view project_id,
                                                                   std::string_view doc_id) const override;
    [[nodiscard]] std::expected<FolderSyncReport, RuntimeError> sync_folder(std::string_view project_id) const override;
    [[nodiscard]] std::expected<std::vector<RetrievalHit>, RuntimeError> search(
        std::string_view project_id, std::string_view query, uint64_t limit,
        const std::optional<std::vector<std::string>>& doc_ids) const override;
    [[nodiscard]] std::expected<std::string, RuntimeError> pdf_to_text(std::span<const uint8_t> pdf,
                                                                       const std::function<bool()>& stop) const override;

    [[nodiscard]] std::expected<std::shared_ptr<StudioProjectStore>, RuntimeError> store() const {
        return opening_.get();
    }
    bool close(std::chrono::milliseconds in_flight_limit) const;

private:
    StoreOpening<StudioProjectStore> opening_;
};

// Opens both stores as PendingMemoryStore and PendingProjectStore: a store another process
// still holds is waited for (up to `wait_limit`), said on `log`; one that cannot be opened
// answers every call with why, and is tried again by the next.
[[nodiscard]] StudioStores open_studio_stores(std::ostream* log = nullptr,
                                              std::chrono::milliseconds wait_limit = kStoreLockWaitLimit);

// Saves each store's memory index cache and closes it, the two stores side by side.
// Connection threads may still hold the stores and call them: each close refuses new calls,
// waits up to `in_flight_limit` for the call in flight (and gives that store up after it),
// then saves to the end, however long that takes, so a save is never cut off. True when both
// stores were saved. Called once, on the main thread, after the window has gone.
bool close_studio_stores(StudioStores& stores, std::chrono::milliseconds in_flight_limit = kStoreInFlightLimit);

}  // namespace halvoren
