// Opening the project store, its two tables, the project operations and the document
// listing and deletion. Ingestion is in studio_ingest.cpp, search in studio_retrieval.cpp.
#include "apps/halvoren_studio/studio_project_store.h"

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <set>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "apps/halvoren_studio/studio_rows.h"
#include "engine/runtime/hub/hub_text.h"
#include "pelmora/pelmora.h"
#include "platform/unicode.h"

namespace halvoren {
namespace {

using pelmora::Value;

// These lists feed the SELECT statements, and the row readers below look values up by the same
// names. A new column needs its place in the table definition, the list, the reader and the
// INSERT.
constexpr std::string_view kProjectColumns = "id, name, description, system_prompt, folder_path, created_at, updated_at";
constexpr std::string_view kDocumentColumns =
    "id, project_id, filename, rel_path, source_path, size_bytes, content_hash, chunk_count, char_count, created_at, "
    "updated_at";

// IF NOT EXISTS leaves a table that is already there as it is, so a column added to the
// definitions below does not reach a store created earlier.
std::string create_table_sql(std::string_view table, std::initializer_list<std::string_view> columns) {
    std::string sql = fmt::format("CREATE TABLE IF NOT EXISTS {} (\n", table);
    bool first = true;
    for (std::string_view c : columns) {
        if (!first) sql += ",\n";
        first = false;
        sql += std::string(16, ' ');
        sql += c;
    }
    sql += "\n" + std::string(12, ' ') + ")";
    return sql;
}

const std::string& projects_ddl() {
    static const std::string sql =
        create_table_sql("studio_projects", {"id TEXT PRIMARY KEY", "name TEXT NOT NULL", "description TEXT NOT NULL",
                                             "system_prompt TEXT NOT NULL", "folder_path TEXT NOT NULL",
                                             "created_at INTEGER NOT NULL", "updated_at INTEGER NOT NULL"});
    return sql;
}

const std::string& documents_ddl() {
    static const std::string sql = create_table_sql(
        "studio_project_docs",
        {"id TEXT PRIMARY KEY", "project_id TEXT NOT NULL", "filename TEXT NOT NULL", "rel_path TEXT NOT NULL",
         "source_path TEXT NOT NULL", "size_bytes INTEGER NOT NULL", "content_hash TEXT NOT NULL",
         "chunk_count INTEGER NOT NULL", "char_count INTEGER NOT NULL", "created_at INTEGER NOT NULL",
         "updated_at INTEGER NOT NULL"});
    return sql;
}

// The columns are NOT NULL, so an absent folder or source path is stored as empty text; this turns
// it back into none on reading.
std::optional<std::string> optional_text(std::string text) {
    if (text.empty()) return std::nullopt;
    return text;
}

// Fills the stored columns only. The document count, chunk count and byte total are not columns of
// this table and are added by the caller through add_doc_stats.
ProjectRecord project_from_row(const pelmora::Row& row) {
    ProjectRecord p;
    p.id = row_text(row, "id");
    p.name = row_text(row, "name");
    p.description = row_text(row, "description");
    p.system_prompt = row_text(row, "system_prompt");
    p.folder_path = optional_text(row_text(row, "folder_path"));
    p.created_at = row_integer(row, "created_at");
    p.updated_at = row_integer(row, "updated_at");
    return p;
}

DocumentRecord document_from_row(const pelmora::Row& row) {
    DocumentRecord d;
    d.id = row_text(row, "id");
    d.project_id = row_text(row, "project_id");
    d.filename = row_text(row, "filename");
    d.rel_path = row_text(row, "rel_path");
    d.source_path = optional_text(row_text(row, "source_path"));
    d.size_bytes = row_integer(row, "size_bytes");
    d.content_hash = row_text(row, "content_hash");
    d.chunk_count = row_integer(row, "chunk_count");
    d.char_count = row_integer(row, "char_count");
    d.created_at = row_integer(row, "created_at");
    d.updated_at = row_integer(row, "updated_at");
    return d;
}

// Tests against the room left, so the test itself can't overflow. With a at UINT64_MAX - 5 and b
// at 10, 10 exceeds the room of 5 and the result stays at UINT64_MAX.
uint64_t saturating_add(uint64_t a, uint64_t b) { return b > UINT64_MAX - a ? UINT64_MAX : a + b; }

// Adds one document to a project's totals. Both the single project lookup and the project list
// count through here, so their figures agree.
void add_doc_stats(ProjectRecord& p, uint64_t chunks, uint64_t bytes) {
    ++p.doc_count;
    p.chunk_count = saturating_add(p.chunk_count, chunks);
    p.total_bytes = saturating_add(p.total_bytes, bytes);
}

std::string trimmed(std::string_view s) { return std::string(platform::trim_white_space(s)); }

// Values are bound to the placeholders and never written into the SQL text. A failure to prepare
// and a failure to run come back as the same error type, and the caller adds the name of its
// operation.
std::expected<std::vector<pelmora::Row>, pelmora::DbError> prepared_rows(pelmora::Database& db, std::string_view sql,
                                                                         std::vector<Value> params) {
    auto statement = db.prepare(sql);
    if (!statement) return std::unexpected(statement.error());
    return statement->query(params);
}

}  // namespace

namespace {

// Used both for the path shown before the store opens and for the opening itself, so the two name
// the same file.
constexpr std::string_view kProjectFile = "studio_projects.pelmo";

std::string project_store_name() { return fmt::format("PelmoraDB v{} (SQL + Hybrid BM25/Vector RRF)", kPelmoraVersion); }

}  // namespace

StudioStoreIdentity project_store_identity() {
    return StudioStoreIdentity(project_store_name(),
                               hub::to_lossy_utf8(hub::join_path(studio_data_folder(), std::string(kProjectFile))));
}

StudioProjectStore::StudioProjectStore(std::string path, pelmora::Database db)
    : StudioStoreIdentity(project_store_name(), std::move(path)), handle_(std::move(db)) {}

// Opens the file, creates the two tables if needed, then repairs what an interrupted write left
// behind. The repair runs before the store is returned, so no caller works on the store ahead of
// it.
std::expected<std::shared_ptr<StudioProjectStore>, RuntimeError> StudioProjectStore::open(pelmora::PagerOptions options) {
    auto opened = open_store_file(kProjectFile, std::move(options));
    if (!opened) return std::unexpected(db_failure("PelmoraDB projects open", opened.error()));
    // On a failure the handle goes out of scope here, which closes the database.
    if (auto made = opened->db.execute(projects_ddl()); !made) {
        return std::unexpected(db_failure("PelmoraDB init studio_projects", made.error()));
    }
    if (auto made = opened->db.execute(documents_ddl()); !made) {
        return std::unexpected(db_failure("PelmoraDB init studio_project_docs", made.error()));
    }
    // The path is moved, but the database is passed as a copy because the repair on the next line
    // still uses opened->db. The repair reports nothing, so its failure does not keep the store
    // from opening.
    auto store = std::make_shared<StudioProjectStore>(std::move(opened->path), opened->db);
    store->finish_interrupted_writes(opened->db);
    return store;
}

// Takes the store's lock and passes on to the overload below. Code that already holds a use of the
// handle, such as update_project, calls that overload directly.
std::expected<std::optional<ProjectRecord>, RuntimeError> StudioProjectStore::get_project(
    std::string_view project_id) const {
    return handle_.with([&](pelmora::Database& db) { return get_project(db, project_id); });
}

// Has three outcomes: an error, an empty optional for an unknown id, or the record with its
// totals. The totals are summed from the document rows on each call, so there is no stored count
// to keep in step.
std::expected<std::optional<ProjectRecord>, RuntimeError> StudioProjectStore::get_project(
    pelmora::Database& db, std::string_view project_id) const {
    auto rows = prepared_rows(db, fmt::format("SELECT {} FROM studio_projects WHERE id = ?", kProjectColumns),
                              {Value::text(std::string(project_id))});
    if (!rows) return std::unexpected(db_failure("PelmoraDB query project", rows.error()));
    if (rows->empty()) return std::optional<ProjectRecord>();
    ProjectRecord p = project_from_row(rows->front());
    auto docs = list_documents(db, project_id);
    if (!docs) return std::unexpected(docs.error());
    for (const DocumentRecord& d : *docs) add_doc_stats(p, d.chunk_count, d.size_bytes);
    return std::optional<ProjectRecord>(std::move(p));
}

// Reads just the id, which spares the document listing that get_project does for its totals.
std::expected<bool, RuntimeError> StudioProjectStore::has_project(std::string_view project_id) const {
    return handle_.with([&](pelmora::Database& db) -> std::expected<bool, RuntimeError> {
        auto rows = prepared_rows(db, "SELECT id FROM studio_projects WHERE id = ?", {Value::text(std::string(project_id))});
        if (!rows) return std::unexpected(db_failure("PelmoraDB query project", rows.error()));
        return !rows->empty();
    });
}

// Reads both tables once and joins them in memory, instead of asking for the documents of each
// project in turn. The use is held to the end, so both queries run under the same hold of the
// lock.
std::expected<std::vector<ProjectRecord>, RuntimeError> StudioProjectStore::list_projects() const {
    auto use = handle_.get();
    if (!use) return std::unexpected(use.error());
    pelmora::Database& db = **use;
    auto rows = db.query(fmt::format("SELECT {} FROM studio_projects", kProjectColumns));
    if (!rows) return std::unexpected(db_failure("PelmoraDB list projects", rows.error()));
    auto stats = db.query("SELECT project_id, size_bytes, chunk_count FROM studio_project_docs");
    if (!stats) return std::unexpected(db_failure("PelmoraDB list doc stats", stats.error()));
    // Records serve here as plain accumulators, keyed by project id. The index operator creates
    // one with default counters at a project's first document, and only its three totals are read
    // later.
    std::unordered_map<std::string, ProjectRecord> totals;
    for (const pelmora::Row& row : *stats) {
        add_doc_stats(totals[row_text(row, "project_id")], row_integer(row, "chunk_count"), row_integer(row, "size_bytes"));
    }
    std::vector<ProjectRecord> out;
    out.reserve(rows->size());
    for (const pelmora::Row& row : *rows) {
        ProjectRecord p = project_from_row(row);
        // A project without documents has no entry here and keeps the default counters.
        if (auto it = totals.find(p.id); it != totals.end()) {
            p.doc_count = it->second.doc_count;
            p.chunk_count = it->second.chunk_count;
            p.total_bytes = it->second.total_bytes;
        }
        out.push_back(std::move(p));
    }
    // The most recently updated project comes first, and equal times go by name. The sort is
    // stable, so projects equal in both keep the order the query gave.
    std::stable_sort(out.begin(), out.end(), [](const ProjectRecord& a, const ProjectRecord& b) {
        if (a.updated_at != b.updated_at) return a.updated_at > b.updated_at;
        return a.name < b.name;
    });
    return out;
}

// Trims and checks the input before taking the lock, so a blank name is refused without touching
// the database. The returned record is the one built here, not one read back.
std::expected<ProjectRecord, RuntimeError> StudioProjectStore::create_project(
    std::string_view name, std::string_view description, std::string_view system_prompt,
    std::optional<std::string_view> folder_path) const {
    ProjectRecord p;
    p.name = trimmed(name);
    if (p.name.empty()) return std::unexpected(store_error("project name cannot be empty"));
    p.description = trimmed(description);
    p.system_prompt = trimmed(system_prompt);
    // No folder, an empty one and one of white space alone all end up as none.
    p.folder_path = optional_text(folder_path ? trimmed(*folder_path) : std::string());
    auto use = handle_.get();
    if (!use) return std::unexpected(use.error());
    p.id = next_store_id("proj");
    p.created_at = p.updated_at = store_now();
    // The values follow the order of the columns in the INSERT below. The creation time is bound
    // twice, as both times are equal for a new project.
    const std::vector<Value> params = {
        Value::text(p.id), Value::text(p.name), Value::text(p.description), Value::text(p.system_prompt),
        Value::text(p.folder_path.value_or("")), Value::integer(static_cast<int64_t>(p.created_at)),
        Value::integer(static_cast<int64_t>(p.created_at))};
    auto done = (*use)->execute_with_params(
        "INSERT INTO studio_projects (id, name, description, system_prompt, folder_path, created_at, updated_at) "
        "VALUES (?, ?, ?, ?, ?, ?, ?)",
        params);
    if (!done) return std::unexpected(db_failure("PelmoraDB create project", done.error()));
    return p;
}

// Reads the project, lays the update over it and writes the result, all under one use, so no other
// operation of this store comes between the read and the write.
std::expected<ProjectRecord, RuntimeError> StudioProjectStore::update_project(std::string_view project_id,
                                                                              const ProjectUpdate& update) const {
    std::optional<std::string> name;
    if (update.name) {
        name = trimmed(*update.name);
        if (name->empty()) return std::unexpected(store_error("project name cannot be empty"));
    }
    auto use = handle_.get();
    if (!use) return std::unexpected(use.error());
    pelmora::Database& db = **use;
    auto current = get_project(db, project_id);
    if (!current) return std::unexpected(current.error());
    if (!*current) return std::unexpected(store_error(fmt::format("project not found: {}", project_id)));
    const ProjectRecord& was = **current;
    std::string folder = was.folder_path.value_or("");
    // The folder is an optional inside an optional. A missing outer value keeps the stored folder,
    // an outer value holding none clears it, and an inner text replaces it after trimming.
    if (update.folder_path) folder = *update.folder_path ? trimmed(**update.folder_path) : std::string();
    // The fields left out are written back with their old values. The update time is set to now
    // even when the update changes nothing.
    const std::vector<Value> params = {
        Value::text(name.value_or(was.name)),
        Value::text(update.description ? trimmed(*update.description) : was.description),
        Value::text(update.system_prompt ? trimmed(*update.system_prompt) : was.system_prompt), Value::text(folder),
        Value::integer(static_cast<int64_t>(store_now())), Value::text(std::string(project_id))};
    auto done = db.execute_with_params(
        "UPDATE studio_projects SET name = ?, description = ?, system_prompt = ?, folder_path = ?, updated_at = ? "
        "WHERE id = ?",
        params);
    if (!done) return std::unexpected(db_failure("PelmoraDB update project", done.error()));
    // Reading the row again returns what is now stored, with the new time and the document totals.
    auto fresh = get_project(db, project_id);
    if (!fresh) return std::unexpected(fresh.error());
    if (!*fresh) return std::unexpected(store_error(fmt::format("project not found after update: {}", project_id)));
    return std::move(**fresh);
}

// An unknown id gives false and is settled before the unit starts, so no delete statement runs for
// it.
std::expected<bool, RuntimeError> StudioProjectStore::delete_project(std::string_view project_id) const {
    auto use = handle_.get();
    if (!use) return std::unexpected(use.error());
    pelmora::Database& db = **use;
    auto current = get_project(db, project_id);
    if (!current) return std::unexpected(current.error());
    if (!*current) return false;
    // Chunks, document rows and the project row go together or not at all.
    return run_store_unit<bool>(db, "PelmoraDB delete project", [&]() -> std::expected<bool, RuntimeError> {
        // Only the namespace is set, so the filter is not narrowed to single documents: the chunks
        // of the whole project are meant.
        pelmora::MemoryDeleteFilter filter;
        filter.namespace_name = std::string(project_id);
        if (auto removed = db.memory_delete(filter); !removed) {
            return std::unexpected(db_failure("PelmoraDB delete project", removed.error()));
        }
        const std::vector<Value> id = {Value::text(std::string(project_id))};
        if (auto docs = db.execute_with_params("DELETE FROM studio_project_docs WHERE project_id = ?", id); !docs) {
            return std::unexpected(db_failure("PelmoraDB delete project", docs.error()));
        }
        auto done = db.execute_with_params("DELETE FROM studio_projects WHERE id = ?", id);
        if (!done) return std::unexpected(db_failure("PelmoraDB delete project", done.error()));
        return true;
    });
}

// The locking form of the overload below, for callers that hold no use of the handle.
std::expected<std::vector<DocumentRecord>, RuntimeError> StudioProjectStore::list_documents(
    std::string_view project_id) const {
    return handle_.with([&](pelmora::Database& db) { return list_documents(db, project_id); });
}

// An unknown project gives an empty list, not an error; callers that need the difference ask for
// the project itself.
std::expected<std::vector<DocumentRecord>, RuntimeError> StudioProjectStore::list_documents(
    pelmora::Database& db, std::string_view project_id) const {
    auto rows = prepared_rows(db, fmt::format("SELECT {} FROM studio_project_docs WHERE project_id = ?", kDocumentColumns),
                              {Value::text(std::string(project_id))});
    if (!rows) return std::unexpected(db_failure("PelmoraDB list docs", rows.error()));
    std::vector<DocumentRecord> out;
    out.reserve(rows->size());
    for (const pelmora::Row& row : *rows) out.push_back(document_from_row(row));
    // Ordered by relative path in plain byte order, so upper case ASCII letters come before lower
    // case ones.
    std::stable_sort(out.begin(), out.end(),
                     [](const DocumentRecord& a, const DocumentRecord& b) { return a.rel_path < b.rel_path; });
    return out;
}

// The lock is taken first and the unit runs inside it. remove_document starts no unit of its own,
// so whoever calls it has to supply one for the chunks and the row to go together.
std::expected<bool, RuntimeError> StudioProjectStore::delete_document(std::string_view project_id,
                                                                      std::string_view doc_id) const {
    return handle_.with([&](pelmora::Database& db) {
        return run_store_unit<bool>(db, "PelmoraDB delete doc", [&] { return remove_document(db, project_id, doc_id); });
    });
}

std::expected<bool, RuntimeError> StudioProjectStore::remove_document(pelmora::Database& db, std::string_view project_id,
                                                                      std::string_view doc_id) const {
    pelmora::MemoryDeleteFilter filter;
    // A document's chunks are found by their tag: the id "d1" is looked for as "doc:d1", within
    // the project's namespace.
    filter.tags = {fmt::format("doc:{}", doc_id)};
    filter.namespace_name = std::string(project_id);
    if (auto removed = db.memory_delete(filter); !removed) {
        return std::unexpected(db_failure("PelmoraDB delete doc", removed.error()));
    }
    // The project is part of the condition, so a document id given with the wrong project leaves
    // the row alone and the result is false.
    const std::vector<Value> params = {Value::text(std::string(doc_id)), Value::text(std::string(project_id))};
    auto done = db.execute_with_params("DELETE FROM studio_project_docs WHERE id = ? AND project_id = ?", params);
    if (!done) return std::unexpected(db_failure("PelmoraDB delete doc", done.error()));
    return *done > 0;
}

// Compares the document rows with the chunks in the memory index, in both directions. The
// deletions are not joined in one unit; what one run leaves undone is found again at the next
// open.
void StudioProjectStore::finish_interrupted_writes(pelmora::Database& db) const {
    auto rows = db.query("SELECT id, project_id, chunk_count FROM studio_project_docs");
    // Without the rows, the chunks of each document would look ownerless and be deleted below, so
    // a failed query ends the repair before it removes anything.
    if (!rows) return;
    // Chunks per document, as (project, document) pairs of the chunk entries.
    auto chunks = db.read_memory_index([](const pelmora::MemoryIndex& index) {
        // Counted by views into the entries, copied once per document: a store's open walks
        // every chunk here.
        using Owner = std::pair<std::string_view, std::string_view>;
        // The standard library has no hash for a pair. The second hash is mixed with shifted bits
        // of the first, since a plain XOR would give zero for any pair of equal texts.
        struct OwnerHash {
            size_t operator()(const Owner& o) const {
                const size_t a = std::hash<std::string_view>{}(o.first);
                return a ^ (std::hash<std::string_view>{}(o.second) + 0x9e3779b97f4a7c15ull + (a << 6) + (a >> 2));
            }
        };
        std::unordered_map<Owner, uint64_t, OwnerHash> seen;
        for (const auto& [id, e] : index.entries) {
            // Entries without a project or session, or made with another embedding model, are not
            // counted as document chunks and so never start a deletion here.
            if (!e.namespace_name || !e.session_id || e.embedding_model != kChunkEmbeddingModel) continue;
            ++seen[Owner(*e.namespace_name, *e.session_id)];
        }
        std::map<std::pair<std::string, std::string>, uint64_t> count;
        // The views point into the index, which is only lent to this callback, so the owners are
        // copied into strings before the result leaves it.
        for (const auto& [owner, n] : seen) count.emplace(std::pair(std::string(owner.first), std::string(owner.second)), n);
        return count;
    });
    std::set<std::string> known;
    // A row goes only if it claims chunks and none are found. With a chunk_count of 12 and no
    // entries it is deleted; with 11 entries left it stays, and so does a row whose chunk_count is
    // 0.
    for (const pelmora::Row& row : *rows) {
        const std::string id = row_text(row, "id");
        const std::string project = row_text(row, "project_id");
        known.insert(id);
        // A row whose chunks are all gone is a deletion stopped between its two steps.
        if (row_integer(row, "chunk_count") > 0 && !chunks.contains({project, id})) {
            (void)db.execute_with_params("DELETE FROM studio_project_docs WHERE id = ? AND project_id = ?",
                                         std::vector<Value>{Value::text(id), Value::text(project)});
        }
    }
    // Chunks without a row are an ingest stopped before its row went in.
    for (const auto& [owner, count] : chunks) {
        if (known.contains(owner.second)) continue;
        // Both the project and the session are set, so the deletion is aimed at this one document.
        // Its result is ignored, and chunks that stay behind are met again at the next open.
        pelmora::MemoryDeleteFilter filter;
        filter.namespace_name = owner.first;
        filter.session_id = owner.second;
        (void)db.memory_delete(filter);
    }
}

}  // namespace halvoren
