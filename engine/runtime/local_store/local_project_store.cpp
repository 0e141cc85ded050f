// Loading, saving and the project and document operations of the local project store.
// Ingestion and folder sync are in document_ingest.cpp, search in hybrid_search.cpp.
#include "engine/runtime/local_store/local_project_store.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <span>

#include "engine/runtime/hub/hub_text.h"
#include "engine/runtime/local_store/pdf_text.h"
#include "engine/runtime/local_store/record_id.h"
#include "engine/runtime/local_store/store_file.h"
#include "platform/directory.h"
#include "platform/file.h"
#include "platform/unicode.h"

namespace halvoren {
namespace {

// Shared by create_project and update_project, which test the name after trimming, so a name of
// spaces alone gets this message too.
constexpr std::string_view kNameEmpty = "project name cannot be empty";
// One message for both causes, because extract_pdf_text returns the same empty string for a
// compressed file and for one without readable text.
constexpr std::string_view kPdfNoText =
    "PDF uses compressed streams or contains no selectable text; use Halvoren Studio Desktop or upload Markdown/TXT";

// Returns an owned string, so the result stays valid after the caller's view is gone.
std::string trimmed(std::string_view s) { return std::string(platform::trim_white_space(s)); }

// A given folder path trimmed; none when absent or blank.
std::optional<std::string> trimmed_folder(std::optional<std::string_view> folder) {
    if (!folder) return std::nullopt;
    std::string t = trimmed(*folder);
    if (t.empty()) return std::nullopt;
    return t;
}

// Goes through the ids of loaded projects and documents and lifts the record counter above each
// counter part found; an id without such a part is skipped. Chunks are not looked at.
void raise_counter_from(const ProjectStoreData& data) {
    for (const ProjectRecord& p : data.projects) {
        if (auto c = record_counter_part(p.id)) raise_record_counter_above(*c);
    }
    for (const DocumentRecord& d : data.documents) {
        if (auto c = record_counter_part(d.id)) raise_record_counter_above(*c);
    }
}

}  // namespace

// path_text_ is built from the member path_, not from the parameter, which has been moved from by
// then. This relies on path_ being declared before path_text_ in the class.
LocalProjectStore::LocalProjectStore(std::string path, LocalStoreOptions options, State state)
    : path_(std::move(path)), path_text_(hub::to_lossy_utf8(path_)), options_(std::move(options)),
      state_(std::move(state)) {}

std::shared_ptr<LocalProjectStore> LocalProjectStore::load() {
    // Projects and documents are the user's own: the folder and the file are private.
    const std::string folder = project_data_folder();
    (void)platform::make_private_directory(folder);
    const std::string file = hub::join_path(folder, kProjectFileName);
    // A file that already exists with wider permissions is narrowed to owner read and write before
    // it is read. The result is ignored, so a failure here does not stop loading.
    if (platform::path_exists(file)) (void)platform::set_permissions(file, 0600);
    return load_at(file);
}

// Order matters: the file access object is settled first because reading and temp file removal
// both go through it, and the counter is raised while state still holds the data, before it is
// moved into the store.
std::shared_ptr<LocalProjectStore> LocalProjectStore::load_at(std::string file_path, LocalStoreOptions options) {
    if (!options.files) options.files = posix_store_files();
    State state;
    if (const auto bytes = options.files->read_file(file_path)) {
        StoreFileReading reading = read_store_text(*bytes);
        state.data = std::move(reading.data);
        // Only remembered here, so loading leaves the file in place; the first save moves it
        // aside.
        state.set_aside_pending = !reading.whole;
    }
    (void)remove_stale_temp_files(*options.files, file_path);
    raise_counter_from(state.data);
    // The constructor is private, which std::make_shared could not call, hence the plain new.
    return std::shared_ptr<LocalProjectStore>(new LocalProjectStore(std::move(file_path), std::move(options),
                                                                    std::move(state)));
}

// Reads with the real files and builds no store: no temp files are removed, the counter is not
// raised, and whether the file was read whole is not reported.
ProjectStoreData LocalProjectStore::parse(const std::string& file_path) {
    const auto bytes = posix_store_files()->read_file(file_path);
    if (!bytes) return {};
    return read_store_text(*bytes).data;
}

// Counts afresh from the document records instead of adjusting the old totals, so call it after
// the document list has changed and before save. The chunk total is the sum of the documents'
// chunk_count, not a count of the chunk list.
void LocalProjectStore::doc_stats(ProjectStoreData& data, std::string_view project_id) {
    uint64_t count = 0, chunks = 0, bytes = 0;
    for (const DocumentRecord& d : data.documents) {
        if (d.project_id != project_id) continue;
        ++count;
        chunks += d.chunk_count;
        // Compares before adding, so the sum cannot wrap: with bytes at UINT64_MAX - 5 and a size
        // of 10, 10 > 5 gives UINT64_MAX. From there the room left is 0 and the total stays at the
        // maximum.
        bytes = d.size_bytes > UINT64_MAX - bytes ? UINT64_MAX : bytes + d.size_bytes;
    }
    for (ProjectRecord& p : data.projects) {
        if (p.id != project_id) continue;
        p.doc_count = count;
        p.chunk_count = chunks;
        p.total_bytes = bytes;
        return;
    }
}

std::expected<void, RuntimeError> LocalProjectStore::save(State& state) const {
    if (auto parent = hub::parent_path(path_)) (void)files().create_folders(*parent);
    if (state.set_aside_pending) {
        // Keep what the reader could not take whole; the new file holds only what it did take.
        const std::string aside = fmt::format("{}.unreadable-{}", path_, unix_now_secs());
        // If the name with this second is already taken, the rename fails, save returns the error,
        // and the flag stays set so the next save tries again. ENOENT passes, since there is then
        // no file to keep.
        auto moved = files().rename_no_replace(path_, aside);
        if (!moved && moved.error().code != ENOENT) return std::unexpected(RuntimeError::io(moved.error()));
        if (moved) {
            std::fprintf(stderr, "warning: %s could not be read whole; it was kept as %s\n", path_text_.c_str(),
                         hub::to_lossy_utf8(aside).c_str());
        }
        // Cleared before the write, so if the write fails, the next save does not try to set the
        // file aside again.
        state.set_aside_pending = false;
    }
    auto written = replace_file_atomically(files(), path_, render_store_file(state.data));
    if (!written) return std::unexpected(RuntimeError::io(written.error()));
    return {};
}

std::expected<ProjectStoreData, RuntimeError> LocalProjectStore::snapshot() const {
    return state_.with_lock([](State& s) -> std::expected<ProjectStoreData, RuntimeError> { return s.data; });
}

// Sorts a copy, so the stored order stays as it was. Latest update first, then name by bytes: b at
// 200, a at 200 and c at 300 come out as c, a, b.
std::expected<std::vector<ProjectRecord>, RuntimeError> LocalProjectStore::list_projects() const {
    return state_.with_lock([](State& s) -> std::expected<std::vector<ProjectRecord>, RuntimeError> {
        std::vector<ProjectRecord> out = s.data.projects;
        std::stable_sort(out.begin(), out.end(), [](const ProjectRecord& a, const ProjectRecord& b) {
            if (a.updated_at != b.updated_at) return a.updated_at > b.updated_at;
            return a.name < b.name;
        });
        return out;
    });
}

// The name is checked and the record filled before the lock is taken. Duplicate names are
// accepted, and the folder is stored without checking that it exists.
std::expected<ProjectRecord, RuntimeError> LocalProjectStore::create_project(
    std::string_view name, std::string_view description, std::string_view system_prompt,
    std::optional<std::string_view> folder_path) const {
    ProjectRecord p;
    p.name = trimmed(name);
    if (p.name.empty()) return std::unexpected(RuntimeError::http(std::string(kNameEmpty)));
    const uint64_t now = unix_now_secs();
    p.id = new_record_id("proj");
    p.description = trimmed(description);
    p.system_prompt = trimmed(system_prompt);
    p.folder_path = trimmed_folder(folder_path);
    p.created_at = now;
    p.updated_at = now;
    return state_.with_lock([&](State& s) -> std::expected<ProjectRecord, RuntimeError> {
        s.data.projects.push_back(p);
        if (auto saved = save(s); !saved) return std::unexpected(saved.error());
        return p;
    });
}

// A blank name is refused before the project is looked up, so nothing has changed by then. Absent
// fields keep their value, while a blank description or prompt becomes empty.
std::expected<ProjectRecord, RuntimeError> LocalProjectStore::update_project(std::string_view project_id,
                                                                             const ProjectUpdate& update) const {
    std::optional<std::string> name;
    if (update.name) {
        name = trimmed(*update.name);
        if (name->empty()) return std::unexpected(RuntimeError::http(std::string(kNameEmpty)));
    }
    return state_.with_lock([&](State& s) -> std::expected<ProjectRecord, RuntimeError> {
        auto it = std::find_if(s.data.projects.begin(), s.data.projects.end(),
                               [&](const ProjectRecord& p) { return p.id == project_id; });
        if (it == s.data.projects.end()) {
            return std::unexpected(RuntimeError::http(fmt::format("project not found: {}", project_id)));
        }
        if (name) it->name = *name;
        if (update.description) it->description = trimmed(*update.description);
        if (update.system_prompt) it->system_prompt = trimmed(*update.system_prompt);
        // A folder given as blank clears the stored one, because trimmed_folder turns it into
        // none.
        if (update.folder_path) it->folder_path = trimmed_folder(*update.folder_path);
        // Set even when the update carries no field, which moves the project up in list_projects.
        it->updated_at = unix_now_secs();
        ProjectRecord copy = *it;
        if (auto saved = save(s); !saved) return std::unexpected(saved.error());
        return copy;
    });
}

std::expected<bool, RuntimeError> LocalProjectStore::delete_project(std::string_view project_id) const {
    return state_.with_lock([&](State& s) -> std::expected<bool, RuntimeError> {
        const size_t removed = std::erase_if(s.data.projects, [&](const ProjectRecord& p) { return p.id == project_id; });
        // An unknown id is not an error and leaves the file unwritten.
        if (removed == 0) return false;
        std::erase_if(s.data.documents, [&](const DocumentRecord& d) { return d.project_id == project_id; });
        std::erase_if(s.data.chunks, [&](const StoredChunk& c) { return c.project_id == project_id; });
        if (auto saved = save(s); !saved) return std::unexpected(saved.error());
        return true;
    });
}

// An unknown project gives an empty list, not an error; documents with equal rel_path keep their
// stored order.
std::expected<std::vector<ProjectDocument>, RuntimeError> LocalProjectStore::list_documents(
    std::string_view project_id) const {
    return state_.with_lock([&](State& s) -> std::expected<std::vector<ProjectDocument>, RuntimeError> {
        std::vector<ProjectDocument> out;
        for (const DocumentRecord& d : s.data.documents) {
            if (d.project_id == project_id) out.push_back(d);
        }
        std::stable_sort(out.begin(), out.end(),
                         [](const ProjectDocument& a, const ProjectDocument& b) { return a.rel_path < b.rel_path; });
        return out;
    });
}

std::expected<bool, RuntimeError> LocalProjectStore::delete_document(std::string_view project_id,
                                                                    std::string_view doc_id) const {
    return state_.with_lock([&](State& s) -> std::expected<bool, RuntimeError> {
        // Both ids must match, so a document id paired with another project's id removes nothing.
        const size_t removed = std::erase_if(s.data.documents, [&](const DocumentRecord& d) {
            return d.project_id == project_id && d.id == doc_id;
        });
        if (removed == 0) return false;
        std::erase_if(s.data.chunks,
                      [&](const StoredChunk& c) { return c.project_id == project_id && c.doc_id == doc_id; });
        // Runs after the erase, so the totals cover only the remaining documents, and before save,
        // so the file gets the new totals.
        doc_stats(s.data, project_id);
        if (auto saved = save(s); !saved) return std::unexpected(saved.error());
        return true;
    });
}

// Blank text is turned into an error here, so a caller that gets a value has some text in it.
std::expected<std::string, RuntimeError> LocalProjectStore::pdf_to_text(std::span<const uint8_t> pdf,
                                                                      const std::function<bool()>&) const {
    std::string text = extract_pdf_text(std::string_view(reinterpret_cast<const char*>(pdf.data()), pdf.size()));
    if (platform::trim_white_space(text).empty()) return std::unexpected(RuntimeError::http(std::string(kPdfNoText)));
    return text;
}

}  // namespace halvoren
