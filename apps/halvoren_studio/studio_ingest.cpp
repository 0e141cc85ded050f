// Document ingestion and folder sync of the project store. A document is one row in
// studio_project_docs and one memory entry per chunk; the chunk tags written here are what
// retrieval reads back.
#include <fmt/format.h>

#include <unordered_set>

#include "apps/halvoren_studio/studio_chunk_tags.h"
#include "apps/halvoren_studio/studio_pdf_text.h"
#include "apps/halvoren_studio/studio_project_store.h"
#include "engine/runtime/hub/hub_text.h"
#include "engine/runtime/local_store/local_project_store.h"
#include "engine/runtime/retrieval/doc_chunk.h"
#include "engine/runtime/retrieval/text_helpers.h"
#include "platform/unicode.h"

namespace halvoren {
namespace {

using pelmora::Value;

constexpr uint64_t kChunkSize = 900;
constexpr uint64_t kChunkOverlap = 150;
// How many chunks memory_insert gets at a time: 130 chunks go in as 64, 64 and 2.
constexpr size_t kInsertBatch = 64;

RuntimeError index_chunks_error(const pelmora::DbError& e) { return db_failure("PelmoraDB index chunks", e); }
RuntimeError insert_doc_row_error(const pelmora::DbError& e) { return db_failure("PelmoraDB insert doc row", e); }

// Counts code points by letting decode_utf8 move pos on: a lone "é" gives 1 here, while its size
// in bytes is 2. The loop ends only because each call advances pos.
uint64_t char_count_of(std::string_view text) {
    uint64_t n = 0;
    for (size_t pos = 0; pos < text.size(); ++n) (void)platform::decode_utf8(text, pos);
    return n;
}

// The text the vector is made from, not the text that is stored: the path and section title weigh
// in the vector, while the entry's content stays the bare chunk.
std::string embedding_text(std::string_view rel, const retrieval::DocChunk& chunk) {
    if (chunk.section_title.empty()) return fmt::format("{}\n{}", rel, chunk.text);
    return fmt::format("{} \u2014 {}\n{}", rel, chunk.section_title, chunk.text);
}

}  // namespace

// Checks and chunks the text first, then in one store unit either returns the stored copy or
// writes the chunks, the document row and the removals, in that order. A text refused by the
// checks has changed nothing, so an earlier version at the path stays.
std::expected<IngestOutcome, RuntimeError> StudioProjectStore::add_document(std::string_view project_id,
                                                                            std::string_view filename,
                                                                            std::string_view rel_path,
                                                                            std::optional<std::string_view> source_path,
                                                                            std::string_view text) const {
    // The store's lock from here on: the project stays, and the check for a stored copy and
    // the replacement cannot interleave with another ingest of the same rel_path.
    auto use = handle_.get();
    if (!use) return std::unexpected(use.error());
    pelmora::Database& db = **use;
    auto project = get_project(db, project_id);
    if (!project) return std::unexpected(project.error());
    if (!*project) return std::unexpected(store_error(fmt::format("project not found: {}", project_id)));
    const std::string name(platform::trim_white_space(filename));
    if (name.empty()) return std::unexpected(store_error("filename cannot be empty"));
    std::string rel(platform::trim_white_space(rel_path));
    // A blank path falls back to the name, so rel is not empty when it is compared, tagged and
    // stored.
    if (rel.empty()) rel = name;
    // The hash covers the text alone. Together with rel it decides what counts as unchanged, so a
    // new filename or source_path with the same text leaves the stored row as it is.
    const std::string hash = retrieval::sha256_hex(text);
    if (!retrieval::is_readable_text(text)) {
        return std::unexpected(store_error(
            "document appears to contain unreadable binary or corrupted text; please check the source file"));
    }
    const std::vector<retrieval::DocChunk> chunks = retrieval::chunk_document(text, kChunkSize, kChunkOverlap);
    if (chunks.empty()) return std::unexpected(store_error("document contains no indexable text content"));

    return run_store_unit<IngestOutcome>(db, "PelmoraDB index chunks", [&]() -> std::expected<IngestOutcome, RuntimeError> {
        auto documents = list_documents(db, project_id);
        if (!documents) return std::unexpected(documents.error());
        std::vector<std::string> older;  // other versions at this rel_path, replaced by this one
        // Points into *documents, which has to stay untouched until the record is copied into the
        // outcome.
        const DocumentRecord* same = nullptr;
        for (const DocumentRecord& d : *documents) {
            if (d.rel_path != rel) continue;
            // Keeps the first match and treats further ones as surplus: rows A (another text), B
            // and C (both this text) give same = B and older = A, C.
            if (d.content_hash == hash && !same) {
                same = &d;
            } else {
                older.push_back(d.id);
            }
        }
        if (same) {
            // Other versions here are what an interrupted replace of older stores left behind.
            for (const std::string& id : older) {
                if (auto removed = remove_document(db, project_id, id); !removed) return std::unexpected(removed.error());
            }
            return IngestOutcome{*same, true};
        }

        DocumentRecord doc;
        const uint64_t now = store_now();
        doc.id = next_store_id("doc");
        doc.project_id = std::string(project_id);
        doc.filename = name;
        doc.rel_path = rel;
        if (source_path && !source_path->empty()) doc.source_path = std::string(*source_path);
        doc.size_bytes = text.size();
        doc.content_hash = hash;
        doc.chunk_count = chunks.size();
        doc.char_count = char_count_of(text);
        doc.created_at = doc.updated_at = now;

        std::vector<pelmora::MemoryDocument> batch;
        for (size_t start = 0; start < chunks.size(); start += kInsertBatch) {
            batch.clear();
            for (size_t i = start; i < std::min(chunks.size(), start + kInsertBatch); ++i) {
                const retrieval::DocChunk& c = chunks[i];
                pelmora::MemoryDocument m;
                m.content = c.text;
                // File name, path and section title are free text, so they go through
                // chunk_text_tag, which bounds and escapes them; the other two are built from the
                // id and the index.
                m.tags = {fmt::format("doc:{}", doc.id), chunk_text_tag("file", name), chunk_text_tag("rel", rel),
                          chunk_text_tag("sec", c.section_title), fmt::format("idx:{}", c.index)};
                m.vector = embedder_.embed(embedding_text(rel, c));
                m.namespace_name = doc.project_id;
                // The chunks of a document share its id as session_id, and external_id adds the
                // index: chunk 3 of document X becomes X:3.
                m.session_id = doc.id;
                m.external_id = fmt::format("{}:{}", doc.id, c.index);
                m.source_version = hash;
                m.embedding_model = std::string(kChunkEmbeddingModel);
                m.importance = 0.8f;
                batch.push_back(std::move(m));
            }
            if (auto put = db.memory_insert(batch, true, store_now()); !put) {
                return std::unexpected(index_chunks_error(put.error()));
            }
        }
        // Bound by position: the eleven values must keep the order of the columns named in the
        // INSERT.
        const std::vector<Value> row = {
            Value::text(doc.id), Value::text(doc.project_id), Value::text(name), Value::text(rel),
            Value::text(doc.source_path.value_or("")), Value::integer(static_cast<int64_t>(doc.size_bytes)),
            Value::text(hash), Value::integer(static_cast<int64_t>(doc.chunk_count)),
            Value::integer(static_cast<int64_t>(doc.char_count)), Value::integer(static_cast<int64_t>(now)),
            Value::integer(static_cast<int64_t>(now))};
        auto inserted = db.execute_with_params(
            "INSERT INTO studio_project_docs (id, project_id, filename, rel_path, source_path, size_bytes, "
            "content_hash, chunk_count, char_count, created_at, updated_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
            row);
        if (!inserted) return std::unexpected(insert_doc_row_error(inserted.error()));
        // Older versions go last, once the new chunks and row are written; an error before this
        // point returns without reaching their removal.
        for (const std::string& id : older) {
            if (auto removed = remove_document(db, project_id, id); !removed) return std::unexpected(removed.error());
        }
        // The result of this update is dropped, so failing to move the project's time does not
        // fail an ingest that is already written.
        const std::vector<Value> touch = {Value::integer(static_cast<int64_t>(now)), Value::text(doc.project_id)};
        (void)db.execute_with_params("UPDATE studio_projects SET updated_at = ? WHERE id = ?", touch);
        return IngestOutcome{std::move(doc), false};
    });
}

// Ingests the listed files through add_document, then removes documents whose files have gone. It
// holds no lock for the whole run: add_document takes the lock per file, so other calls can change
// the store in between.
std::expected<SyncReport, RuntimeError> StudioProjectStore::sync_folder(std::string_view project_id) const {
    auto project = get_project(project_id);
    if (!project) return std::unexpected(project.error());
    if (!*project) return std::unexpected(store_error(fmt::format("project not found: {}", project_id)));
    const std::string folder = (*project)->folder_path.value_or("");
    if (folder.empty()) return std::unexpected(store_error("project has no linked local folder_path"));
    auto listing = list_folder_files(folder, {}, pdf_file_to_text);
    if (!listing) return std::unexpected(listing.error());

    SyncReport report;
    report.project_id = std::string(project_id);
    report.folder_path = folder;
    report.scanned_files = listing->scan.files.size();
    report.skipped_unsupported = listing->scan.skipped;
    report.errors = std::move(listing->scan.errors);
    std::unordered_set<std::string> seen;
    for (const retrieval::ProjectFile& f : listing->scan.files) {
        // Recorded whatever the ingest below returns, so a file that fails there still counts as
        // found by the walk.
        seen.insert(f.rel_path);
        auto added = add_document(project_id, f.filename, f.rel_path, hub::to_lossy_utf8(f.source_path), f.text);
        // A refused file adds a line to errors and the loop goes on: one unchanged, one new and
        // one binary file give skipped_unchanged 1, ingested_files 1 and one more error.
        if (!added) {
            report.errors.push_back(fmt::format("{}: {}", f.rel_path, added.error().message()));
        } else if (added->deduplicated) {
            ++report.skipped_unchanged;
        } else {
            ++report.ingested_files;
        }
    }
    // Listed only after the ingests, so that rows they added or replaced are taken into account.
    auto documents = list_documents(project_id);
    if (!documents) return std::unexpected(documents.error());
    for (const DocumentRecord& d : *documents) {
        // Documents without a source_path are left alone, as they name no file that could have
        // gone.
        if (!d.source_path || seen.contains(d.rel_path)) continue;
        // A file the walk passed over (too large, unreadable, too deep, past the file cap)
        // is still there and keeps its document.
        if (!synced_file_is_gone(listing->root, d.rel_path)) continue;
        // Unlike a failed ingest, a failed removal ends the sync with its error, and the report
        // gathered so far is not returned.
        auto removed = delete_document(project_id, d.id);
        if (!removed) return std::unexpected(removed.error());
        if (*removed) ++report.removed_missing;
    }
    return report;
}

// Works without the store's handle: the conversion gets the bytes and the stop callback as given,
// and a refusal is turned into a store error with its text.
std::expected<std::string, RuntimeError> StudioProjectStore::pdf_to_text(std::span<const uint8_t> pdf,
                                                                       const std::function<bool()>& stop) const {
    auto text = pdf_bytes_to_text(pdf, stop);
    if (!text) return std::unexpected(store_error(pdf_refusal_text(text.error())));
    return std::move(*text);
}

}  // namespace halvoren
