#include "apps/halvoren_studio/studio_stores.h"

#include <atomic>

#include "platform/named_thread.h"

namespace halvoren {

// Decides whether StoreOpening starts a waiting thread and whether that thread goes on retrying.
// The text is looked for anywhere in the message, so a prefix such as the "{what} failed: " of
// db_failure() does not hide it. A change to the database's wording would turn a wait into a plain
// failure.
bool store_locked_elsewhere(const RuntimeError& e) {
    // The database's own text for a lock held by another process.
    return e.message().find("Database busy: ") != std::string::npos;
}

// The name and path come from memory_store_identity(), not from the opened store, so they can be
// answered during a wait. The first open runs on the calling thread; its failure is kept for later
// calls. `log` may be null, which silences the messages; otherwise it must outlive the wait.
PendingMemoryStore::PendingMemoryStore(std::ostream* log, std::chrono::milliseconds wait_limit)
    : StudioStoreIdentity(memory_store_identity()),
      opening_("memory store", [] { return StudioMemoryStore::open(); }, log, wait_limit) {}

std::expected<std::vector<MemoryItem>, RuntimeError> PendingMemoryStore::list() const {
    // The lambda may capture by reference because with() runs it before returning.
    return opening_.with([&](const StudioMemoryStore& s) { return s.list(); });
}

std::expected<MemoryPage, RuntimeError> PendingMemoryStore::list_page(const MemoryPageRequest& request) const {
    return opening_.with([&](const StudioMemoryStore& s) { return s.list_page(request); });
}

std::expected<uint64_t, RuntimeError> PendingMemoryStore::remember(std::string_view content, float importance,
                                                                   std::span<const std::string> tags) const {
    return opening_.with([&](const StudioMemoryStore& s) { return s.remember(content, importance, tags); });
}

std::expected<std::vector<MemoryItem>, RuntimeError> PendingMemoryStore::recall(std::string_view query,
                                                                                uint64_t limit) const {
    return opening_.with([&](const StudioMemoryStore& s) { return s.recall(query, limit); });
}

std::expected<bool, RuntimeError> PendingMemoryStore::forget(uint64_t id) const {
    return opening_.with([&](const StudioMemoryStore& s) { return s.forget(id); });
}

// There is no error to return here, so an empty result can also mean that the store is not open.
UnreadableEntries PendingMemoryStore::unreadable() const {
    auto s = opening_.get();
    return s ? (*s)->unreadable() : UnreadableEntries{};
}

bool PendingMemoryStore::close(std::chrono::milliseconds in_flight_limit) const {
    auto s = opening_.stop();
    // With no open store there is nothing to save, which counts as success. The limit covers the
    // store's own close, not the time stop() takes to join the waiting thread.
    return !s || s->close(in_flight_limit);
}

PendingProjectStore::PendingProjectStore(std::ostream* log, std::chrono::milliseconds wait_limit)
    : StudioStoreIdentity(project_store_identity()),
      opening_("project store", [] { return StudioProjectStore::open(); }, log, wait_limit) {}

std::expected<std::vector<ProjectRecord>, RuntimeError> PendingProjectStore::list_projects() const {
    return opening_.with([&](const StudioProjectStore& s) { return s.list_projects(); });
}

std::expected<ProjectRecord, RuntimeError> PendingProjectStore::create_project(
    std::string_view name, std::string_view description, std::string_view system_prompt,
    std::optional<std::string_view> folder_path) const {
    return opening_.with([&](const StudioProjectStore& s) { return s.create_project(name, description, system_prompt, folder_path); });
}

std::expected<ProjectRecord, RuntimeError> PendingProjectStore::update_project(std::string_view project_id,
                                                                               const ProjectUpdate& update) const {
    return opening_.with([&](const StudioProjectStore& s) { return s.update_project(project_id, update); });
}

std::expected<bool, RuntimeError> PendingProjectStore::delete_project(std::string_view project_id) const {
    return opening_.with([&](const StudioProjectStore& s) { return s.delete_project(project_id); });
}

// A store that is not open gives an error, never false, so false is the open store's own answer.
std::expected<bool, RuntimeError> PendingProjectStore::has_project(std::string_view project_id) const {
    return opening_.with([&](const StudioProjectStore& s) { return s.has_project(project_id); });
}

std::expected<std::vector<ProjectDocument>, RuntimeError> PendingProjectStore::list_documents(
    std::string_view project_id) const {
    return opening_.with([&](const StudioProjectStore& s) { return s.list_documents(project_id); });
}

// Nothing is queued during a wait: the call fails and the caller has to send the document again.
std::expected<AddedDocument, RuntimeError> PendingProjectStore::add_document(
    std::string_view project_id, std::string_view filename, std::string_view rel_path,
    std::optional<std::string_view> source_path, std::string_view text) const {
    return opening_.with([&](const StudioProjectStore& s) { return s.add_document(project_id, filename, rel_path, source_path, text); });
}

std::expected<bool, RuntimeError> PendingProjectStore::delete_document(std::string_view project_id,
                                                                      std::string_view doc_id) const {
    return opening_.with([&](const StudioProjectStore& s) { return s.delete_document(project_id, doc_id); });
}

// with() holds a shared pointer to the store throughout a long sync, but not the opening's mutex,
// so other calls can still reach the store.
std::expected<FolderSyncReport, RuntimeError> PendingProjectStore::sync_folder(std::string_view project_id) const {
    return opening_.with([&](const StudioProjectStore& s) { return s.sync_folder(project_id); });
}

// The store clamps `limit` to 1 to 20, so 50 gives at most 20 hits.
std::expected<std::vector<RetrievalHit>, RuntimeError> PendingProjectStore::search(
    std::string_view project_id, std::string_view query, uint64_t limit,
    const std::optional<std::vector<std::string>>& doc_ids) const {
    return opening_.with([&](const StudioProjectStore& s) { return s.search(project_id, query, limit, doc_ids); });
}

std::expected<std::string, RuntimeError> PendingProjectStore::pdf_to_text(std::span<const uint8_t> pdf,
                                                                          const std::function<bool()>& stop) const {
    return opening_.with([&](const StudioProjectStore& s) { return s.pdf_to_text(pdf, stop); });
}


bool PendingProjectStore::close(std::chrono::milliseconds in_flight_limit) const {
    auto s = opening_.stop();
    return !s || s->close(in_flight_limit);
}

// The limit is checked after each retry, so even a limit of 0 gives a locked store one more try,
// about 100 ms later.
StudioStores open_studio_stores(std::ostream* log, std::chrono::milliseconds wait_limit) {
    StudioStores stores;
    stores.memory = std::make_shared<PendingMemoryStore>(log, wait_limit);
    stores.rag = std::make_shared<PendingProjectStore>(log, wait_limit);
    return stores;
}

bool close_studio_stores(StudioStores& stores, std::chrono::milliseconds in_flight_limit) {
    // The two databases are independent, so their saves run at once.
    std::atomic<bool> memory_saved{true};
    auto close_memory = [&] {
        if (auto* pending = dynamic_cast<const PendingMemoryStore*>(stores.memory.get())) {
            memory_saved.store(pending->close(in_flight_limit));
        } else if (auto* memory = dynamic_cast<const StudioMemoryStore*>(stores.memory.get())) {
            memory_saved.store(memory->close(in_flight_limit));
        }
    };
    // If the thread cannot start, the memory store is closed here first, and the waits for
    // operations in flight add up: two limits of 10 s can take 20 s.
    auto beside = platform::NamedThread::start("halvoren-close", 0, close_memory);
    if (!beside) close_memory();
    // A null pointer or a store of another type matches neither cast and counts as saved.
    bool saved = true;
    if (auto* pending = dynamic_cast<const PendingProjectStore*>(stores.rag.get())) {
        saved = pending->close(in_flight_limit);
    } else if (auto* projects = dynamic_cast<const StudioProjectStore*>(stores.rag.get())) {
        saved = projects->close(in_flight_limit);
    }
    // The join must come before the resets, since close_memory reads stores.memory by reference,
    // and before memory_saved is read for the result.
    if (beside) beside->join();
    stores.memory.reset();
    stores.rag.reset();
    return saved && memory_saved.load();
}

}  // namespace halvoren
