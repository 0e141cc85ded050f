// The two stores behind the studio routes. The gateway keeps no project, document or memory
// data of its own: the programs install a RagBackend (project store: projects, documents,
// chunk retrieval) and, in the desktop program, a MemoryBackend (long-term memory) before
// the gateway accepts connections; neither is replaced while it runs. Routes whose store is
// absent answer their fixed "unavailable" replies.
//
// Every operation may be called from many connection threads at once on one shared object;
// the implementation serialises what needs it. Records cross by value. Times are Unix
// seconds (UTC); counts are unsigned 64-bit. A store's failure is RuntimeError::http with the
// store's own message, so clients see "HTTP server error: " and that message.
//
// Contracts the routes rely on:
//   - search and recall return at most the effective limit: 0 counts as 1, above 20 as 20;
//   - search honours a document-id list when given;
//   - search's lexical_score is 0 for a chunk without any query keyword, positive otherwise,
//     on the unnormalised BM25 scale (k1 1.5, b 0.75): below 12 is read as a weak result;
//   - add_document with the same project, rel_path and SHA-256 (sha256_hex) of the text
//     stores nothing and returns the stored document with deduplicated true; otherwise it
//     replaces any document at that rel_path;
//   - create_project and update_project refuse a blank name with "project name cannot be
//     empty"; update_project and sync_folder fail for an unknown id;
//   - sync_folder removes a document only when its file no longer exists on disk;
//   - remember refuses blank content with "memory content cannot be empty"; what it takes
//     beyond that are the limits below, which the route checks before it calls the store;
//   - pdf_to_text fails when the file yields no text, or is refused by a limit of the store.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/runtime/error/runtime_error.h"

namespace halvoren {

struct ProjectRecord {
    std::string id;  // made by the store, never changed
    std::string name;
    std::string description;
    std::string system_prompt;
    std::optional<std::string> folder_path;  // the linked local folder, if any
    uint64_t doc_count = 0;
    uint64_t chunk_count = 0;
    uint64_t total_bytes = 0;  // sum of the documents' size_bytes
    uint64_t created_at = 0;
    uint64_t updated_at = 0;
};

struct ProjectDocument {
    std::string id;
    std::string project_id;
    std::string filename;
    std::string rel_path;  // unique within the project
    std::optional<std::string> source_path;
    uint64_t size_bytes = 0;  // bytes of the text
    std::string content_hash;  // sha256_hex of the text
    uint64_t chunk_count = 0;
    uint64_t char_count = 0;
    uint64_t created_at = 0;
    uint64_t updated_at = 0;
};

// One retrieved chunk; identified by (doc_id, chunk_index).
struct RetrievalHit {
    std::string doc_id;
    std::string project_id;
    std::string filename;
    std::string rel_path;
    std::string section_title;
    std::string content;
    uint64_t chunk_index = 0;
    float score = 0;           // fused relevance, higher is better
    float lexical_score = 0;   // BM25 part; 0 without any query keyword
    float semantic_score = 0;  // vector or trigram similarity part
};

struct FolderSyncReport {
    std::string project_id;
    std::string folder_path;
    std::vector<std::string> errors;
    uint64_t scanned_files = 0;
    uint64_t ingested_files = 0;
    uint64_t skipped_unchanged = 0;
    uint64_t removed_missing = 0;
    uint64_t skipped_unsupported = 0;
};

// What one memory may hold: the trimmed content up to 1 MiB and at most 256 tags, each
// nonempty, at most 256 bytes and without control characters (U+0000..U+001F, U+007F..U+009F).
inline constexpr size_t kMemoryContentMaxBytes = 1'048'576;
inline constexpr size_t kMemoryMaxTags = 256;
inline constexpr size_t kMemoryTagMaxBytes = 256;

struct MemoryItem {
    std::string content;  // trimmed, never empty
    std::vector<std::string> tags;
    std::optional<float> score;  // filled by recall
    uint64_t id = 0;
    uint64_t created_at = 0;
    float importance = 0;
};

// One page of the memory list: how many memories match, and those of the page.
struct MemoryPage {
    uint64_t total = 0;
    std::vector<MemoryItem> items;
};

// Which memories a page shows: in list order (newest first), those whose content or one of
// whose tags holds `text` (ASCII case ignored; empty: all) and, when `tag` is not empty, that
// carry that tag exactly; `offset` of them skipped, at most `limit` given.
struct MemoryPageRequest {
    uint64_t offset = 0;
    uint64_t limit = 50;
    std::string text;
    std::string tag;
};

// Whether a memory of this content and these tags is one a page request selects.
[[nodiscard]] bool memory_matches(std::string_view content, std::span<const std::string_view> tags,
                                  const MemoryPageRequest& request);

// Entries a store holds but could not read (a damaged row, a content that no longer matches
// its hash): left out of every listing and search.
struct UnreadableEntries {
    uint64_t count = 0;
    std::string first_error;  // the first one's error; empty when count is 0
};

struct AddedDocument {
    ProjectDocument document;
    bool deduplicated = false;
};

// Optional texts of an update: none keeps the stored value, a text (empty too) replaces it.
// The folder path: none keeps, a folder links, an explicit null (unlink) removes the link.
struct ProjectUpdate {
    std::optional<std::string_view> name;
    std::optional<std::string_view> description;
    std::optional<std::string_view> system_prompt;
    std::optional<std::optional<std::string_view>> folder_path;
};

class RagBackend {
public:
    virtual ~RagBackend() = default;
    [[nodiscard]] virtual std::string_view name() const = 0;
    [[nodiscard]] virtual std::string_view path() const = 0;
    [[nodiscard]] virtual std::expected<std::vector<ProjectRecord>, RuntimeError> list_projects() const = 0;
    [[nodiscard]] virtual std::expected<ProjectRecord, RuntimeError> create_project(
        std::string_view name, std::string_view description, std::string_view system_prompt,
        std::optional<std::string_view> folder_path) const = 0;
    [[nodiscard]] virtual std::expected<ProjectRecord, RuntimeError> update_project(std::string_view project_id,
                                                                                    const ProjectUpdate& update) const = 0;
    [[nodiscard]] virtual std::expected<bool, RuntimeError> delete_project(std::string_view project_id) const = 0;
    // Whether a project has exactly this id.
    [[nodiscard]] virtual std::expected<bool, RuntimeError> has_project(std::string_view project_id) const {
        auto projects = list_projects();
        if (!projects) return std::unexpected(projects.error());
        for (const ProjectRecord& p : *projects) {
            if (p.id == project_id) return true;
        }
        return false;
    }
    [[nodiscard]] virtual std::expected<std::vector<ProjectDocument>, RuntimeError> list_documents(
        std::string_view project_id) const = 0;
    [[nodiscard]] virtual std::expected<AddedDocument, RuntimeError> add_document(
        std::string_view project_id, std::string_view filename, std::string_view rel_path,
        std::optional<std::string_view> source_path, std::string_view text) const = 0;
    [[nodiscard]] virtual std::expected<bool, RuntimeError> delete_document(std::string_view project_id,
                                                                           std::string_view doc_id) const = 0;
    [[nodiscard]] virtual std::expected<FolderSyncReport, RuntimeError> sync_folder(std::string_view project_id) const = 0;
    [[nodiscard]] virtual std::expected<std::vector<RetrievalHit>, RuntimeError> search(
        std::string_view project_id, std::string_view query, uint64_t limit,
        const std::optional<std::vector<std::string>>& doc_ids) const = 0;
    // `stop`, when given, is asked during a long extraction; once it answers true (the client
    // went away) the work ends with an error.
    [[nodiscard]] virtual std::expected<std::string, RuntimeError> pdf_to_text(
        std::span<const uint8_t> pdf, const std::function<bool()>& stop) const = 0;
};

class MemoryBackend {
public:
    virtual ~MemoryBackend() = default;
    [[nodiscard]] virtual std::string_view name() const = 0;
    [[nodiscard]] virtual std::string_view path() const = 0;
    [[nodiscard]] virtual std::expected<std::vector<MemoryItem>, RuntimeError> list() const = 0;
    // One page of list(); a store of many memories copies only the page's.
    [[nodiscard]] virtual std::expected<MemoryPage, RuntimeError> list_page(const MemoryPageRequest& request) const;
    [[nodiscard]] virtual std::expected<uint64_t, RuntimeError> remember(std::string_view content, float importance,
                                                                         std::span<const std::string> tags) const = 0;
    [[nodiscard]] virtual std::expected<std::vector<MemoryItem>, RuntimeError> recall(std::string_view query,
                                                                                      uint64_t limit) const = 0;
    [[nodiscard]] virtual std::expected<bool, RuntimeError> forget(uint64_t id) const = 0;
    // What the store could not read; the memory list route reports it when there is any.
    [[nodiscard]] virtual UnreadableEntries unreadable() const { return {}; }
};

}  // namespace halvoren
