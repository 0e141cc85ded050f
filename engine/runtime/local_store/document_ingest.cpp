// Document ingestion, folder sync and search of the local project store. The text checks
// and chunking run before the lock; a sync walks the folder unlocked and takes the lock once
// per addition, listing and removal.
#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <span>
#include <unordered_set>

#include "engine/runtime/hub/hub_text.h"
#include "engine/runtime/local_store/hybrid_search.h"
#include "engine/runtime/local_store/local_project_store.h"
#include "engine/runtime/local_store/pdf_text.h"
#include "engine/runtime/local_store/record_id.h"
#include "engine/runtime/retrieval/doc_chunk.h"
#include "engine/runtime/retrieval/text_helpers.h"
#include "platform/directory.h"
#include "platform/file.h"
#include "platform/unicode.h"

namespace halvoren {
namespace {

// Both values apply when a document is added. Changing them leaves stored chunks as they are, and
// adding the same text again under the same path does not rechunk it, because add_document returns
// the existing record.
constexpr uint64_t kChunkSize = 900;
constexpr uint64_t kChunkOverlap = 150;

// Failures raised in this code all use the http error kind, so only the message text tells them
// apart.
RuntimeError store_error(std::string text) { return RuntimeError::http(std::move(text)); }

// Counts decoded characters, not bytes, by letting decode_utf8 advance pos: a two-byte "é" adds
// one here but two to size_bytes.
uint64_t char_count_of(std::string_view text) {
    uint64_t n = 0;
    for (size_t pos = 0; pos < text.size(); ++n) (void)platform::decode_utf8(text, pos);
    return n;
}

// Reads below the walk root only: a link put in place of a listed file is not followed.
std::expected<std::string, platform::OsError> read_no_follow(const std::string& path, uint64_t size) {
    auto file = platform::File::open(path, platform::OpenMode::ReadNoFollow);
    if (!file) return std::unexpected(file.error());
    // The size comes from the caller, so a file that has since grown is cut at that length, and a
    // short read shrinks the buffer to the bytes actually received.
    std::string bytes(static_cast<size_t>(size), '\0');
    auto got = file->read_at(0, std::as_writable_bytes(std::span(bytes.data(), bytes.size())));
    if (!got) return std::unexpected(got.error());
    bytes.resize(*got);
    return bytes;
}

// A stored rel_path that names a place below the root: relative, no empty, "." or ".." part.
bool plain_relative_path(std::string_view rel) {
    if (rel.empty() || rel.front() == '/') return false;
    size_t start = 0;
    while (true) {
        const size_t cut = rel.find('/', start);
        const std::string_view part = rel.substr(start, cut == std::string_view::npos ? std::string_view::npos : cut - start);
        // The empty-part test also catches doubled and trailing slashes: "a//b" and "a/" are
        // refused, "a/b.txt" is accepted.
        if (part.empty() || part == "." || part == "..") return false;
        if (cut == std::string_view::npos) return true;
        start = cut + 1;
    }
}

}  // namespace

// True only when the lookup fails because the entry or one of its parent directories does not
// exist. Other failures, such as denied permission, count as still present, because sync_folder
// deletes the document on a true result.
bool synced_file_is_gone(const std::string& root, const std::string& rel) {
    // A stored path that could lead outside the root is never looked up; false keeps its document.
    if (!plain_relative_path(rel)) return false;
    auto status = platform::link_status(hub::join_path(root, rel));
    return !status && (status.error().code == ENOENT || status.error().code == ENOTDIR);
}

std::expected<FolderListing, RuntimeError> list_folder_files(const std::string& folder,
                                                             const retrieval::FileBytesReader& read_file,
                                                             const retrieval::PdfTextReader& read_pdf) {
    const std::string shown = hub::to_lossy_utf8(folder);
    auto status = platform::file_status(folder);
    if (!status) return std::unexpected(store_error(fmt::format("project folder does not exist: {}", shown)));
    status = platform::file_status(folder);
    if (!status || status->kind != platform::FileKind::Directory) {
        return std::unexpected(store_error(fmt::format("project folder path is not a directory: {}", shown)));
    }
    FolderListing listing;
    auto canonical = platform::canonical_path(folder);
    // If the path cannot be resolved, the folder is used as given. The chosen root is returned so
    // that later existence checks start from the same base as the walk.
    listing.root = canonical ? *canonical : folder;
    retrieval::collect_project_files(listing.root, listing.root, 0, listing.scan,
                                     read_pdf ? read_pdf : retrieval::PdfTextReader(read_pdf_file_text),
                                     read_file ? read_file : retrieval::FileBytesReader(read_no_follow));
    // Sorting makes the order of additions, and so of stored documents and chunks, independent of
    // the order in which the directory was read.
    std::stable_sort(listing.scan.files.begin(), listing.scan.files.end(),
                     [](const retrieval::ProjectFile& a, const retrieval::ProjectFile& b) { return a.rel_path < b.rel_path; });
    return listing;
}

// Stores one document per project and rel_path. Identical text returns the existing record, while
// changed text replaces the old record and its chunks. Success for a new or changed document is
// reported only after save succeeds.
std::expected<AddedDocument, RuntimeError> LocalProjectStore::add_document(std::string_view project_id,
                                                                           std::string_view filename,
                                                                           std::string_view rel_path,
                                                                           std::optional<std::string_view> source_path,
                                                                           std::string_view text) const {
    const std::string name(platform::trim_white_space(filename));
    if (name.empty()) return std::unexpected(store_error("filename cannot be empty"));
    std::string rel(platform::trim_white_space(rel_path));
    // rel_path is the document's identity within the project, so an empty one falls back to the
    // trimmed filename.
    if (rel.empty()) rel = name;
    // The hash covers the text exactly as passed, so even a change in whitespace counts as new
    // content.
    const std::string hash = retrieval::sha256_hex(text);
    if (!retrieval::is_readable_text(text)) {
        return std::unexpected(store_error("document appears to contain unreadable binary or corrupted text"));
    }
    std::vector<retrieval::DocChunk> pieces = retrieval::chunk_document(text, kChunkSize, kChunkOverlap);
    if (pieces.empty()) return std::unexpected(store_error("document contains no indexable text content"));

    // The duplicate check, the replacement and the save share one lock, so two additions of the
    // same path cannot interleave and leave two records.
    return state_.with_lock([&](State& s) -> std::expected<AddedDocument, RuntimeError> {
        ProjectStoreData& data = s.data;
        auto project = std::find_if(data.projects.begin(), data.projects.end(),
                                    [&](const ProjectRecord& p) { return p.id == project_id; });
        if (project == data.projects.end()) {
            return std::unexpected(store_error(fmt::format("project not found: {}", project_id)));
        }
        for (const DocumentRecord& d : data.documents) {
            // Only an equal path and hash in the same project count as a duplicate. The stored
            // record is returned untouched, with its old timestamps and without a save; the same
            // text under another path becomes a separate document.
            if (d.project_id == project_id && d.rel_path == rel && d.content_hash == hash) {
                return AddedDocument{d, true};
            }
        }
        // Chunks point to their document by id, so the ids are gathered before the records holding
        // them are erased.
        std::unordered_set<std::string> replaced;
        for (const DocumentRecord& d : data.documents) {
            if (d.project_id == project_id && d.rel_path == rel) replaced.insert(d.id);
        }
        if (!replaced.empty()) {
            std::erase_if(data.documents, [&](const DocumentRecord& d) {
                return d.project_id == project_id && d.rel_path == rel;
            });
            std::erase_if(data.chunks, [&](const StoredChunk& c) { return replaced.contains(c.doc_id); });
        }
        const uint64_t now = unix_now_secs();
        DocumentRecord doc;
        // A replacement gets a new id and a new created_at; ids kept from the earlier version no
        // longer match anything.
        doc.id = new_record_id("doc");
        doc.project_id = std::string(project_id);
        doc.filename = name;
        doc.rel_path = rel;
        if (source_path) doc.source_path = std::string(*source_path);
        doc.size_bytes = text.size();
        doc.content_hash = hash;
        doc.chunk_count = pieces.size();
        doc.char_count = char_count_of(text);
        doc.created_at = now;
        doc.updated_at = now;
        for (retrieval::DocChunk& piece : pieces) {
            // The piece's strings are moved out, so pieces must not be read for text or titles
            // after this loop.
            data.chunks.push_back(StoredChunk{doc.id, doc.project_id, name, rel, std::move(piece.section_title),
                                              piece.index, std::move(piece.text)});
        }
        data.documents.push_back(doc);
        doc_stats(data, project_id);
        for (ProjectRecord& p : data.projects) {
            if (p.id == project_id) {
                p.updated_at = now;
                break;
            }
        }
        if (auto saved = save(s); !saved) return std::unexpected(saved.error());
        return AddedDocument{std::move(doc), false};
    });
}

// Brings the project in line with its linked folder: it adds or replaces the files found, then
// removes documents whose files have disappeared. Failures on single files are collected in the
// report, while failures to list or delete end the sync with an error.
std::expected<FolderSyncReport, RuntimeError> LocalProjectStore::sync_folder(std::string_view project_id) const {
    // The path is copied out so that the lock is free during the walk; add_document takes it again
    // for each file.
    auto folder = state_.with_lock([&](State& s) -> std::expected<std::string, RuntimeError> {
        for (const ProjectRecord& p : s.data.projects) {
            if (p.id != project_id) continue;
            // An unlinked project leaves the loop and ends in the same error as an unknown project
            // id.
            if (!p.folder_path) break;
            return *p.folder_path;
        }
        return std::unexpected(store_error("project has no linked local folder_path"));
    });
    if (!folder) return std::unexpected(folder.error());
    auto listing = list_folder_files(*folder, options_.read_file);
    if (!listing) return std::unexpected(listing.error());

    FolderSyncReport report;
    report.project_id = std::string(project_id);
    report.folder_path = *folder;
    report.scanned_files = listing->scan.files.size();
    report.skipped_unsupported = listing->scan.skipped;
    report.errors = std::move(listing->scan.errors);
    std::unordered_set<std::string> seen;
    for (const retrieval::ProjectFile& f : listing->scan.files) {
        // Marked as seen before the addition is tried, so a file that fails to ingest keeps the
        // document stored from an earlier sync.
        seen.insert(f.rel_path);
        auto added = add_document(project_id, f.filename, f.rel_path, hub::to_lossy_utf8(f.source_path), f.text);
        if (!added) {
            report.errors.push_back(fmt::format("{}: {}", f.rel_path, added.error().message()));
        } else if (added->deduplicated) {
            ++report.skipped_unchanged;
        } else {
            ++report.ingested_files;
        }
    }
    // Listed after the additions, so replaced records are already gone and each id is current.
    auto documents = list_documents(project_id);
    if (!documents) return std::unexpected(documents.error());
    for (const DocumentRecord& d : *documents) {
        // Documents without a source_path did not come from a synced file, so a missing file says
        // nothing about them.
        if (!d.source_path || seen.contains(d.rel_path)) continue;
        // Files skipped as too large, unreadable, binary, too deep or past the file cap are
        // still there and keep their documents.
        if (!synced_file_is_gone(listing->root, d.rel_path)) continue;
        auto removed = delete_document(project_id, d.id);
        if (!removed) return std::unexpected(removed.error());
        // A false result means delete_document removed nothing, so it is not counted.
        if (*removed) ++report.removed_missing;
    }
    return report;
}

std::expected<std::vector<RetrievalHit>, RuntimeError> LocalProjectStore::search(
    std::string_view project_id, std::string_view query, uint64_t limit,
    const std::optional<std::vector<std::string>>& doc_ids) const {
    const std::string_view trimmed = platform::trim_white_space(query);
    // A blank query is a success with no hits. An unknown project likewise gives an empty result,
    // not an error.
    if (trimmed.empty()) return std::vector<RetrievalHit>{};
    const uint64_t effective = effective_search_limit(limit);
    return state_.with_lock([&](State& s) -> std::expected<std::vector<RetrievalHit>, RuntimeError> {
        // No doc_ids means no filter, whereas an empty list excludes every chunk. The views point
        // into the caller's strings, which outlive this call.
        std::optional<std::unordered_set<std::string_view>> allowed;
        if (doc_ids) allowed.emplace(doc_ids->begin(), doc_ids->end());
        // These pointers refer to chunks inside the locked state, so ranking must finish before
        // the lock is released.
        std::vector<const StoredChunk*> candidates;
        for (const StoredChunk& c : s.data.chunks) {
            if (c.project_id != project_id) continue;
            if (allowed && !allowed->contains(c.doc_id)) continue;
            candidates.push_back(&c);
        }
        return rank_chunks(candidates, trimmed, effective);
    });
}

}  // namespace halvoren
