// LocalProjectStore: the console program's project store behind the gateway (RagBackend).
// Projects, documents and chunk texts live in memory in three lists and in one JSON file,
// studio_projects.json in the user's data folder, rewritten whole (atomically, flushed to the
// device) after every change; loading removes the temporary files of saves whose process
// died. Search builds its term and trigram data from the chunks at query time.
//
// Threads: every operation may be called from many connection threads at once. One mutex
// with a poisoned flag guards the lists (PoisoningLock); each operation holds it for its whole
// work, save included, except sync_folder, which holds it only to read the folder path and
// then once per addition, listing and removal, so a sync is not atomic. name(), path() and
// pdf_to_text take no lock. No other lock is taken while the store's is held.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/runtime/gateway/studio_backends.h"
#include "engine/runtime/local_store/store_files.h"
#include "engine/runtime/local_store/store_lock.h"
#include "engine/runtime/local_store/store_records.h"
#include "engine/runtime/retrieval/project_files.h"

namespace halvoren {

inline constexpr std::string_view kLocalStoreName = "Halvoren Local BM25 + Trigram RAG (Zero-Dep)";

// How a folder sync reads files other than PDFs; the default opens with O_NOFOLLOW. Tests
// put a failing reader here to see a file that cannot be read, and a storage that loses
// unflushed writes at a power cut in place of the real files (null: posix_store_files()).
struct LocalStoreOptions {
    retrieval::FileBytesReader read_file;
    std::shared_ptr<StoreFiles> files;
};

class LocalProjectStore final : public RagBackend {
public:
    // The store over ~/.halvoren/studio_projects.json (see project_data_folder). Never fails:
    // a missing or unreadable file gives an empty store.
    [[nodiscard]] static std::shared_ptr<LocalProjectStore> load();
    // The same over a given file path.
    [[nodiscard]] static std::shared_ptr<LocalProjectStore> load_at(std::string file_path,
                                                                    LocalStoreOptions options = {});
    // The data the file holds by the lenient reading rules; empty lists when it cannot be read.
    [[nodiscard]] static ProjectStoreData parse(const std::string& file_path);
    // Recomputes one project's doc_count, chunk_count and total_bytes (saturating) into the
    // first project with that id. Caller holds the lock.
    static void doc_stats(ProjectStoreData& data, std::string_view project_id);

    [[nodiscard]] std::string_view name() const override { return kLocalStoreName; }
    [[nodiscard]] std::string_view path() const override { return path_text_; }
    [[nodiscard]] std::expected<std::vector<ProjectRecord>, RuntimeError> list_projects() const override;
    [[nodiscard]] std::expected<ProjectRecord, RuntimeError> create_project(
        std::string_view name, std::string_view description, std::string_view system_prompt,
        std::optional<std::string_view> folder_path) const override;
    [[nodiscard]] std::expected<ProjectRecord, RuntimeError> update_project(std::string_view project_id,
                                                                            const ProjectUpdate& update) const override;
    [[nodiscard]] std::expected<bool, RuntimeError> delete_project(std::string_view project_id) const override;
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
    // Never long (compressed streams give no text), so `stop` is not asked.
    [[nodiscard]] std::expected<std::string, RuntimeError> pdf_to_text(std::span<const uint8_t> pdf,
                                                                       const std::function<bool()>& stop) const override;

    // The full path of the file as the system names it.
    [[nodiscard]] const std::string& file_path() const { return path_; }
    // A copy of the lists as they are now (for checks and tools).
    [[nodiscard]] std::expected<ProjectStoreData, RuntimeError> snapshot() const;

private:
    struct State {
        ProjectStoreData data;
        // The file on disk was not read whole: it is set aside before the first save.
        bool set_aside_pending = false;
    };

    LocalProjectStore(std::string path, LocalStoreOptions options, State state);

    [[nodiscard]] StoreFiles& files() const { return *options_.files; }

    // Writes the lists to the file; caller holds the lock.
    [[nodiscard]] std::expected<void, RuntimeError> save(State& state) const;

    std::string path_;
    std::string path_text_;
    LocalStoreOptions options_;
    mutable PoisoningLock<State> state_;
};

struct FolderListing {
    std::string root;  // the walk root: the folder's canonical path, else the folder as given
    retrieval::ProjectFileScan scan;
};

// The folder's supported files with their text, sorted by rel_path (stable), read below the
// folder's canonical path; PDFs through `read_pdf` (default: read_pdf_file_text), the rest
// through `read_file` (default: O_NOFOLLOW reads). Fails when the folder is missing or not a
// directory.
[[nodiscard]] std::expected<FolderListing, RuntimeError> list_folder_files(
    const std::string& folder, const retrieval::FileBytesReader& read_file = {},
    const retrieval::PdfTextReader& read_pdf = {});

// A synced document's file is gone: nothing is found at `rel` below `root` any more (ENOENT
// or ENOTDIR). A file the walk passed over is still there; a rel_path that would leave the
// root never counts as gone.
[[nodiscard]] bool synced_file_is_gone(const std::string& root, const std::string& rel);

}  // namespace halvoren
