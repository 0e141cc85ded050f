/*
 * Keeps tagged texts in a PelmoraDB file and hands them out as MemoryRecords. Each operation on
 * the store first takes handle_.get() and gives up when that fails, then works through the
 * database it yields. Listings read the memory index inside a callback and copy what they return,
 * so no result refers to the index afterwards. list and list_page sort separately and must keep
 * the same order, or pages would not line up with the full list.
 */
#include "apps/halvoren_studio/studio_memory_store.h"

#include <algorithm>
#include <fmt/format.h>

#include "engine/runtime/hub/hub_text.h"
#include "platform/unicode.h"

namespace halvoren {
namespace {

// The record's created_at is filled from the entry's updated_at, so the newest-first listings go
// by the last update. Listings pass no score; recall passes the hit's.
MemoryRecord record_of(const pelmora::MemoryEntry& e, std::optional<float> score) {
    MemoryRecord r;
    r.content = e.content;
    r.tags = pelmora::plain_texts(e.tags);
    r.score = score;
    r.id = e.id;
    r.created_at = e.updated_at;
    r.importance = e.importance;
    return r;
}

constexpr std::string_view kMemoryFile = "studio_memory.pelmo";

std::string memory_store_name() { return fmt::format("PelmoraDB v{} (AI Brain)", kPelmoraVersion); }

}  // namespace

StudioMemoryStore::StudioMemoryStore(std::string path, pelmora::Database db)
    : StudioStoreIdentity(memory_store_name(), std::move(path)), handle_(std::move(db)) {}

StudioStoreIdentity memory_store_identity() {
    return StudioStoreIdentity(memory_store_name(),
                               hub::to_lossy_utf8(hub::join_path(studio_data_folder(), std::string(kMemoryFile))));
}

std::expected<std::shared_ptr<StudioMemoryStore>, RuntimeError> StudioMemoryStore::open() {
    auto opened = open_store_file(kMemoryFile);
    if (!opened) return std::unexpected(db_failure("PelmoraDB open", opened.error()));
    return std::make_shared<StudioMemoryStore>(std::move(opened->path), std::move(opened->db));
}

std::expected<std::vector<MemoryRecord>, RuntimeError> StudioMemoryStore::list() const {
    auto use = handle_.get();
    if (!use) return std::unexpected(use.error());
    std::vector<MemoryRecord> out = (*use)->read_memory_index([](const pelmora::MemoryIndex& index) {
        std::vector<MemoryRecord> records;
        records.reserve(index.entries.size());
        for (const auto& [id, entry] : index.entries) records.push_back(record_of(entry, std::nullopt));
        return records;
    });
    // Ids are unique, so newest first with the larger id first among equals is a total order.
    std::sort(out.begin(), out.end(), [](const MemoryRecord& a, const MemoryRecord& b) {
        if (a.created_at != b.created_at) return a.created_at > b.created_at;
        return a.id > b.id;
    });
    return out;
}

std::expected<MemoryPage, RuntimeError> StudioMemoryStore::list_page(const MemoryPageRequest& request) const {
    auto use = handle_.get();
    if (!use) return std::unexpected(use.error());
    return (*use)->read_memory_index([&](const pelmora::MemoryIndex& index) {
        struct Placed {
            uint64_t at;
            uint64_t id;
            const pelmora::MemoryEntry* entry;
        };
        std::vector<Placed> matching;
        matching.reserve(index.entries.size());
        std::vector<std::string_view> tags;
        for (const auto& [id, entry] : index.entries) {
            tags.assign(entry.tags.begin(), entry.tags.end());
            if (memory_matches(entry.content, tags, request)) matching.push_back({entry.updated_at, entry.id, &entry});
        }
        // The order of list(): newest first, the larger id first among equals.
        auto newer = [](const Placed& a, const Placed& b) { return a.at != b.at ? a.at > b.at : a.id > b.id; };
        MemoryPage page;
        // Counts the matches before offset and limit apply, so a page past the end still reports
        // the full number.
        page.total = matching.size();
        // Both ends are clamped to the matches, and limit is cut first so the sum cannot overflow.
        // With 25 matches, offset 20 and limit 10 give 20 to 25; offset 40 gives 25 to 25, an
        // empty page.
        const uint64_t first = std::min<uint64_t>(request.offset, matching.size());
        const uint64_t last = std::min<uint64_t>(matching.size(), first + std::min<uint64_t>(request.limit, matching.size()));
        // Entries before the page must be sorted too, since they decide where it begins; those
        // from last on stay unordered and are not read.
        std::partial_sort(matching.begin(), matching.begin() + static_cast<ptrdiff_t>(last), matching.end(), newer);
        for (uint64_t i = first; i < last; ++i) page.items.push_back(record_of(*matching[i].entry, std::nullopt));
        return page;
    });
}

// Stores the trimmed text and refuses a blank one before taking the handle. Importance is held
// within 0.1 to 1.0: 3 becomes 1.0 and 0 becomes 0.1.
std::expected<uint64_t, RuntimeError> StudioMemoryStore::remember(std::string_view content, float importance,
                                                                  std::span<const std::string> tags) const {
    const std::string_view trimmed = platform::trim_white_space(content);
    if (trimmed.empty()) return std::unexpected(store_error("memory content cannot be empty"));
    // A NaN importance is taken as the lowest.
    const float clamped = importance >= 0.1f ? std::min(importance, 1.0f) : 0.1f;
    auto use = handle_.get();
    if (!use) return std::unexpected(use.error());
    auto id = (*use)->remember_text(trimmed, clamped, std::vector<std::string>(tags.begin(), tags.end()));
    if (!id) return std::unexpected(db_failure("PelmoraDB remember", id.error()));
    return *id;
}

std::expected<std::vector<MemoryRecord>, RuntimeError> StudioMemoryStore::recall(std::string_view query,
                                                                                 uint64_t limit) const {
    auto use = handle_.get();
    if (!use) return std::unexpected(use.error());
    // A limit of 0 asks for one hit and 500 for twenty.
    const uint64_t clamped = std::clamp<uint64_t>(limit, 1, 20);
    std::vector<MemoryRecord> out;
    for (const pelmora::MemoryHit& hit : (*use)->recall_text(query, clamped)) out.push_back(record_of(hit.entry, hit.score));
    return out;
}

// There is no error to return here, so a handle that cannot be had gives a default result, not a
// failure.
UnreadableEntries StudioMemoryStore::unreadable() const {
    auto use = handle_.get();
    if (!use) return {};
    return (*use)->read_memory_index([](const pelmora::MemoryIndex& index) {
        return UnreadableEntries{index.unreadable.count, index.unreadable.first_error};
    });
}

// A false result is an ordinary answer passed on from the database; only a failed call becomes an
// error.
std::expected<bool, RuntimeError> StudioMemoryStore::forget(uint64_t id) const {
    auto use = handle_.get();
    if (!use) return std::unexpected(use.error());
    auto removed = (*use)->forget(id);
    if (!removed) return std::unexpected(db_failure("PelmoraDB forget", removed.error()));
    return *removed;
}

}  // namespace halvoren
