/*
 * Project data becomes one JSON text and is read back from it, and that text replaces the old file
 * through a temporary one. Reading is lenient: each list is taken separately, unusable elements
 * are dropped and the whole flag records the loss, then project totals are computed from the
 * documents that survived. A save writes, flushes and renames a temporary file, whose name carries
 * the process id so that a later cleanup can tell abandoned files from those still in use.
 */
#include "engine/runtime/local_store/store_file.h"

#include <array>
#include <chrono>
#include <cstddef>
#include <span>
#include <unordered_map>

#include <fmt/format.h>

#include "engine/runtime/gateway/studio_json.h"
#include "engine/runtime/hub/hub_text.h"
#include "engine/runtime/json/json_value.h"
#include "platform/directory.h"
#include "platform/file_ops.h"
#include "platform/secure_random.h"

namespace halvoren {
namespace {

// The largest double below 2^64; only 2^64 itself lies above it and below the cut.
constexpr double kLargestBelow2p64 = 18446744073709549568.0;
// Doubles just below 2^64 lie 2048 apart, so this is the next one after kLargestBelow2p64.
constexpr double k2p64 = 18446744073709551616.0;

// The room left above a is compared first, because the sum itself would wrap: UINT64_MAX - 5 plus
// 10 gives UINT64_MAX, not 4.
uint64_t saturating_add(uint64_t a, uint64_t b) { return b > UINT64_MAX - a ? UINT64_MAX : a + b; }

// The keys must match those read_chunks looks up. A mismatch in doc_id or project_id would drop
// the chunk on reading; in another field it would silently give empty text or 0.
void render_chunk(const StoredChunk& c, std::string& out) {
    out += "{\"doc_id\":";
    out += json_quote(c.doc_id);
    out += ",\"project_id\":";
    out += json_quote(c.project_id);
    out += ",\"filename\":";
    out += json_quote(c.filename);
    out += ",\"rel_path\":";
    out += json_quote(c.rel_path);
    out += ",\"section_title\":";
    out += json_quote(c.section_title);
    out += ",\"index\":";
    out += std::to_string(c.index);
    out += ",\"text\":";
    out += json_quote(c.text);
    out += '}';
}

// Null both for a missing member and for one of another type, so callers treat the two alike.
const std::string* string_member(const JsonValue& record, std::string_view key) {
    const JsonValue* v = record.get(key);
    return v ? v->as_string() : nullptr;
}

// Only a missing or non-string member takes the fallback; a stored empty string is kept. Falling
// back does not clear the whole flag.
std::string text_or(const JsonValue& record, std::string_view key, std::string_view fallback) {
    const std::string* s = string_member(record, key);
    return s ? *s : std::string(fallback);
}

// Keeps "not stored" apart from an empty string, which text_or with an empty fallback cannot do.
std::optional<std::string> optional_text(const JsonValue& record, std::string_view key) {
    const std::string* s = string_member(record, key);
    return s ? std::optional<std::string>(*s) : std::nullopt;
}

uint64_t count_member(const JsonValue& record, std::string_view key) {
    const JsonValue* v = record.get(key);
    const double* n = v ? v->as_number() : nullptr;
    return n ? stored_count(*n) : 0;
}

// The array under `key`; null (and the reading no longer whole) when missing or not one.
const JsonValue::Array* list_member(const JsonValue& top, std::string_view key, bool& whole) {
    const JsonValue* v = top.get(key);
    const JsonValue::Array* list = v ? v->as_array() : nullptr;
    if (!list) whole = false;
    return list;
}

// Only a missing string id drops a project; other fields fall back quietly. The three counts read
// here are provisional, since recompute_statistics replaces them for projects with documents.
void read_projects(const JsonValue& top, StoreFileReading& r) {
    const JsonValue::Array* list = list_member(top, "projects", r.whole);
    if (!list) return;
    for (const JsonValue& e : *list) {
        // The object test comes first, so an element such as a bare number is dropped without a
        // member lookup.
        const std::string* id = e.as_object() ? string_member(e, "id") : nullptr;
        if (!id) {
            r.whole = false;
            continue;
        }
        ProjectRecord p;
        p.id = *id;
        p.name = text_or(e, "name", "Project");
        p.description = text_or(e, "description", "");
        p.system_prompt = text_or(e, "system_prompt", "");
        p.folder_path = optional_text(e, "folder_path");
        p.doc_count = count_member(e, "doc_count");
        p.chunk_count = count_member(e, "chunk_count");
        p.total_bytes = count_member(e, "total_bytes");
        p.created_at = count_member(e, "created_at");
        p.updated_at = count_member(e, "updated_at");
        r.data.projects.push_back(std::move(p));
    }
}

// Both ids are required, but project_id is not matched against the projects read, so a document of
// an unknown project is kept.
void read_documents(const JsonValue& top, StoreFileReading& r) {
    const JsonValue::Array* list = list_member(top, "documents", r.whole);
    if (!list) return;
    for (const JsonValue& e : *list) {
        const std::string* id = e.as_object() ? string_member(e, "id") : nullptr;
        const std::string* project_id = e.as_object() ? string_member(e, "project_id") : nullptr;
        if (!id || !project_id) {
            r.whole = false;
            continue;
        }
        DocumentRecord d;
        d.id = *id;
        d.project_id = *project_id;
        d.filename = text_or(e, "filename", "");
        d.rel_path = text_or(e, "rel_path", "");
        d.source_path = optional_text(e, "source_path");
        d.size_bytes = count_member(e, "size_bytes");
        d.content_hash = text_or(e, "content_hash", "");
        d.chunk_count = count_member(e, "chunk_count");
        d.char_count = count_member(e, "char_count");
        d.created_at = count_member(e, "created_at");
        d.updated_at = count_member(e, "updated_at");
        r.data.documents.push_back(std::move(d));
    }
}

// A chunk needs both of its owner ids. Chunks do not enter the statistics, which rest on each
// document's own chunk_count.
void read_chunks(const JsonValue& top, StoreFileReading& r) {
    const JsonValue::Array* list = list_member(top, "chunks", r.whole);
    if (!list) return;
    for (const JsonValue& e : *list) {
        const std::string* doc_id = e.as_object() ? string_member(e, "doc_id") : nullptr;
        const std::string* project_id = e.as_object() ? string_member(e, "project_id") : nullptr;
        if (!doc_id || !project_id) {
            r.whole = false;
            continue;
        }
        StoredChunk c;
        c.doc_id = *doc_id;
        c.project_id = *project_id;
        c.filename = text_or(e, "filename", "");
        c.rel_path = text_or(e, "rel_path", "");
        c.section_title = text_or(e, "section_title", "");
        c.index = count_member(e, "index");
        c.text = text_or(e, "text", "");
        r.data.chunks.push_back(std::move(c));
    }
}

struct DocTotals {
    uint64_t count = 0;
    uint64_t chunks = 0;
    uint64_t bytes = 0;
};

// Stored statistics are not trusted: every project with documents takes the computed ones.
void recompute_statistics(ProjectStoreData& data) {
    // Keyed by project id; the first document of a project creates a zeroed entry. Two documents
    // with 3 and 4 chunks and 100 and 50 bytes give 2 documents, 7 chunks and 150 bytes.
    std::unordered_map<std::string, DocTotals> totals;
    for (const DocumentRecord& d : data.documents) {
        DocTotals& t = totals[d.project_id];
        ++t.count;
        t.chunks += d.chunk_count;
        t.bytes = saturating_add(t.bytes, d.size_bytes);
    }
    for (ProjectRecord& p : data.projects) {
        auto it = totals.find(p.id);
        // A project without documents has no entry here and keeps the figures from the file.
        if (it == totals.end()) continue;
        p.doc_count = it->second.count;
        p.chunk_count = it->second.chunks;
        p.total_bytes = it->second.bytes;
    }
}

// Shared by the save and the cleanup, so leftovers are recognised by the same mark that was
// written.
constexpr std::string_view kTempInfix = ".tmp-";

// Ten digits are enough for 4294967295 and cannot overflow the 64-bit sum, so one range check at
// the end suffices: "4294967296" gives none.
std::optional<uint32_t> parse_decimal_u32(std::string_view s) {
    if (s.empty() || s.size() > 10) return std::nullopt;
    uint64_t v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return std::nullopt;
        v = v * 10 + static_cast<uint64_t>(c - '0');
    }
    if (v > UINT32_MAX) return std::nullopt;
    return static_cast<uint32_t>(v);
}

// The result must stay lowercase hex without a dash, or remove_stale_temp_files would not
// recognise the name. Eight bytes give 16 digits, each byte padded to two.
std::string random_suffix() {
    std::array<std::byte, 8> bytes{};
    if (!platform::secure_random(bytes)) {
        // Without the random source the pid and a clock still make clashes unlikely; O_EXCL
        // catches the rest.
        return fmt::format("{:x}{:x}", platform::current_process_id(),
                           static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()));
    }
    std::string out;
    for (std::byte b : bytes) out += fmt::format("{:02x}", static_cast<unsigned>(b));
    return out;
}

}  // namespace

// The range is checked before the cast because converting a double outside the target range is
// undefined. The negated comparison also catches NaN. So 1.9 gives 1, -3 gives 0, and 2^64 exactly
// gives UINT64_MAX.
uint64_t stored_count(double n) {
    if (!(n >= 0.0) || n > k2p64) return 0;
    if (n > kLargestBelow2p64) return UINT64_MAX;
    return static_cast<uint64_t>(n);
}

// Only works out the path; the folder is not created here.
std::string project_data_folder() {
    std::string base;
    auto usable = [](const std::optional<std::string>& v) { return v && hub::is_valid_utf8(*v); };
    if (auto profile = platform::environment_variable("USERPROFILE"); usable(profile)) {
        base = *profile;
    } else if (auto home = platform::environment_variable("HOME"); usable(home)) {
        base = *home;
    } else {
        base = platform::temp_directory();
    }
    return hub::join_path(base, ".halvoren");
}

// Empty lists are still written as [], because read_store_text counts a missing list as a reading
// that is not whole.
std::string render_store_file(const ProjectStoreData& data) {
    std::string out = "{\"projects\":[";
    for (size_t i = 0; i < data.projects.size(); ++i) {
        if (i) out.push_back(',');
        out += render_project_json(data.projects[i]);
    }
    out += "],\"documents\":[";
    for (size_t i = 0; i < data.documents.size(); ++i) {
        if (i) out.push_back(',');
        out += render_document_json(data.documents[i]);
    }
    out += "],\"chunks\":[";
    for (size_t i = 0; i < data.chunks.size(); ++i) {
        if (i) out.push_back(',');
        render_chunk(data.chunks[i], out);
    }
    out += "]}";
    return out;
}

// A text that fails as UTF-8, JSON or an object gives empty data. After that point a fault costs
// only the list or element it is in.
StoreFileReading read_store_text(std::string_view text) {
    StoreFileReading r;
    if (!hub::is_valid_utf8(text)) {
        r.whole = false;
        return r;
    }
    auto parsed = parse_json(text);
    if (!parsed || !parsed->as_object()) {
        r.whole = false;
        return r;
    }
    read_projects(*parsed, r);
    read_documents(*parsed, r);
    read_chunks(*parsed, r);
    // Runs last because it needs both projects and documents; dropped documents are therefore not
    // counted.
    recompute_statistics(r.data);
    return r;
}

std::expected<void, platform::OsError> replace_file_atomically(StoreFiles& files, const std::string& path,
                                                               std::string_view text) {
    // The temporary file sits in the folder of path, so the rename stays within one directory.
    const std::string temp = fmt::format("{}{}{}-{}", path, kTempInfix, platform::current_process_id(), random_suffix());
    {
        auto file = files.create_new(temp);
        if (!file) return std::unexpected(file.error());
        auto fail = [&](platform::OsError e) -> std::expected<void, platform::OsError> {
            // The writer is destroyed before its file is removed.
            file->reset();
            (void)files.remove_file(temp);
            return std::unexpected(std::move(e));
        };
        if (auto w = (*file)->write_all(text); !w) return fail(w.error());
        // The content is flushed before the rename; otherwise a power cut could leave the final
        // name on a file whose data never reached the device.
        if (auto s = (*file)->sync(); !s) return fail(s.error());
    }
    if (auto m = files.rename_replace(temp, path); !m) {
        (void)files.remove_file(temp);
        return std::unexpected(m.error());
    }
    // Until the folder is flushed the rename may not survive a power cut, so a failed flush
    // fails the save (the file is whole either way; the next save flushes it again).
    return files.sync_parent_folder(path);
}

// A name must match the pattern in full before its file is removed; anything doubtful stays. For
// "studio_projects.json.tmp-4120-9f3c" the part after the prefix is "4120-9f3c", giving pid 4120
// and suffix "9f3c".
size_t remove_stale_temp_files(StoreFiles& files, const std::string& path) {
    const auto parent = hub::parent_path(path);
    const std::string folder = parent ? *parent : std::string(".");
    const std::string prefix = hub::file_name_of(path) + std::string(kTempInfix);
    const auto is_hex = [](std::string_view s) {
        return !s.empty() && s.find_first_not_of("0123456789abcdef") == std::string_view::npos;
    };
    size_t removed = 0;
    for (const std::string& name : files.list_regular_files(folder)) {
        if (!name.starts_with(prefix)) continue;
        const std::string_view rest = std::string_view(name).substr(prefix.size());
        const size_t dash = rest.find('-');
        bool stale = false;
        if (dash == std::string_view::npos) {
            stale = is_hex(rest);  // an older build's name: no process can still rename it
        } else if (const auto pid = parse_decimal_u32(rest.substr(0, dash)); pid && is_hex(rest.substr(dash + 1))) {
            // If the dead process's pid now belongs to another running one, the file merely stays
            // until a later cleanup.
            stale = *pid != platform::current_process_id() && !platform::process_is_running(*pid);
        }
        // A file that cannot be removed is skipped and not counted; the scan goes on.
        if (stale && files.remove_file(hub::join_path(folder, name))) ++removed;
    }
    return removed;
}

}  // namespace halvoren
