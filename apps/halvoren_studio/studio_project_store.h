// The studio's project store: projects and their document rows in two SQL tables of
// "studio_projects.pelmo" in the data folder, every document chunk a memory entry of the
// same database (namespace = project id, session = document id, tags doc:/file:/rel:/sec:/
// idx:), searched by the engine's hybrid memory search. No cache of its own: every
// operation runs statements through the database under the store's lock (StoreHandle), so
// no statement of another route ever lands inside one of its units.
//
// A document's replacement is one transaction: its new chunks, its new row and the removal
// of the version it replaces commit together, so after a failure or a kill at any point a
// file has exactly one row, the old one or the new one, each with all its chunks. Deleting a
// document (chunks and row) and deleting a project (chunks, document rows, project row) are
// one transaction each. Chunks left without a row by older versions of the store are never
// returned by a search and are removed at the next open, which also finishes a deletion
// stopped between its chunks and its row.
#pragma once

#include <memory>

#include "apps/halvoren_studio/studio_store_base.h"
#include "engine/runtime/gateway/studio_backends.h"
#include "pelmora/vector/hash_embedder.h"

namespace halvoren {

using DocumentRecord = ProjectDocument;
using IngestOutcome = AddedDocument;
using SyncReport = FolderSyncReport;
using SearchHit = RetrievalHit;

inline constexpr std::string_view kChunkEmbeddingModel = "pelmora-hash-256";

// The project store's display name and path, known before it opens.
[[nodiscard]] StudioStoreIdentity project_store_identity();

class StudioProjectStore final : public RagBackend, public StudioStoreIdentity {
public:
    // "PelmoraDB projects open failed: {}", "PelmoraDB init studio_projects failed: {}",
    // "PelmoraDB init studio_project_docs failed: {}". The pager's options are the database's
    // (tests give a fault-injecting storage).
    [[nodiscard]] static std::expected<std::shared_ptr<StudioProjectStore>, RuntimeError> open(
        pelmora::PagerOptions options = {});

    [[nodiscard]] std::string_view name() const override { return studio_store_name(); }
    [[nodiscard]] std::string_view path() const override { return studio_store_path(); }
    [[nodiscard]] std::expected<std::vector<ProjectRecord>, RuntimeError> list_projects() const override;
    [[nodiscard]] std::expected<ProjectRecord, RuntimeError> create_project(
        std::string_view name, std::string_view description, std::string_view system_prompt,
        std::optional<std::string_view> folder_path) const override;
    // What the update leaves out keeps its stored value.
    [[nodiscard]] std::expected<ProjectRecord, RuntimeError> update_project(std::string_view project_id,
                                                                            const ProjectUpdate& update) const override;
    [[nodiscard]] std::expected<bool, RuntimeError> delete_project(std::string_view project_id) const override;
    [[nodiscard]] std::expected<bool, RuntimeError> has_project(std::string_view project_id) const override;
    [[nodiscard]] std::expected<std::vector<DocumentRecord>, RuntimeError> list_documents(
        std::string_view project_id) const override;
    [[nodiscard]] std::expected<IngestOutcome, RuntimeError> add_document(
        std::string_view project_id, std::string_view filename, std::string_view rel_path,
        std::optional<std::string_view> source_path, std::string_view text) const override;
    [[nodiscard]] std::expected<bool, RuntimeError> delete_document(std::string_view project_id,
                                                                   std::string_view doc_id) const override;
    [[nodiscard]] std::expected<SyncReport, RuntimeError> sync_folder(std::string_view project_id) const override;
    [[nodiscard]] std::expected<std::vector<SearchHit>, RuntimeError> search(
        std::string_view project_id, std::string_view query, uint64_t limit,
        const std::optional<std::vector<std::string>>& doc_ids) const override;
    [[nodiscard]] std::expected<std::string, RuntimeError> pdf_to_text(std::span<const uint8_t> pdf,
                                                                       const std::function<bool()>& stop) const override;

    // None when no project has the id.
    [[nodiscard]] std::expected<std::optional<ProjectRecord>, RuntimeError> get_project(std::string_view project_id) const;

    // Refuses later calls, waits up to the limit for the call in flight, then saves the
    // memory index cache and closes the database (StoreHandle::close).
    bool close(std::chrono::milliseconds in_flight_limit = kStoreInFlightLimit) const {
        return handle_.close(in_flight_limit);
    }
    // A copy of the open handle outside the store's lock (tests look inside).
    [[nodiscard]] std::expected<pelmora::Database, RuntimeError> database() const { return handle_.peek(); }

    StudioProjectStore(std::string path, pelmora::Database db);

private:
    // The same as the public operations, on the database of a use the caller holds.
    [[nodiscard]] std::expected<std::optional<ProjectRecord>, RuntimeError> get_project(
        pelmora::Database& db, std::string_view project_id) const;
    [[nodiscard]] std::expected<std::vector<DocumentRecord>, RuntimeError> list_documents(
        pelmora::Database& db, std::string_view project_id) const;
    // At open: removes chunks whose document row is gone (an ingest stopped before its row)
    // and rows whose chunks are all gone (a deletion stopped between chunks and row).
    void finish_interrupted_writes(pelmora::Database& db) const;
    // Removes a document's chunks, then its row; fails and keeps the row when the chunks
    // could not be removed.
    [[nodiscard]] std::expected<bool, RuntimeError> remove_document(pelmora::Database& db, std::string_view project_id,
                                                                    std::string_view doc_id) const;

    StoreHandle handle_;
    pelmora::HashEmbedder embedder_{256};
};

}  // namespace halvoren
