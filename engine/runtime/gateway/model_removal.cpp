// POST "/api/models/offload" and the removal operation shared with DELETE "/api/delete":
// refused while a generation runs or the model's file is being downloaded; the active model
// is unloaded first when it (or its draft) is among the files.
#include <fmt/format.h>

#include "engine/runtime/gateway/routes.h"
#include "engine/runtime/hub/model_files.h"
#include "engine/runtime/json/json_value.h"
#include "platform/file_ops.h"
#include "platform/unicode.h"

namespace halvoren {

namespace {

// Splits at both kinds of separator and drops empty parts, so "/models//a.gguf" and
// "\models\a.gguf" both give "models" and "a.gguf". The loop runs one past the last character,
// where the end acts as a separator and closes the final part. The parts are views into `path` and
// must not outlive it.
std::vector<std::string_view> components(std::string_view path) {
    std::vector<std::string_view> parts;
    size_t start = 0;
    for (size_t i = 0; i <= path.size(); ++i) {
        if (i == path.size() || path[i] == '/' || path[i] == '\\') {
            if (i > start) parts.push_back(path.substr(start, i - start));
            start = i + 1;
        }
    }
    return parts;
}

// Case matters, and "." or ".." count as ordinary parts; resolving those is left to
// canonical_path.
bool same_components(std::string_view a, std::string_view b) { return components(a) == components(b); }

}  // namespace

// Only `target` is resolved; `main_path` and `others` are compared as spelled, so they should come
// in resolved form. A target that cannot be resolved is compared as given.
bool path_matches_any(const std::string& target, const std::string& main_path, const std::vector<std::string>& others) {
    auto canonical = platform::canonical_path(target);
    const std::string t = canonical ? *canonical : target;
    if (same_components(t, main_path)) return true;
    for (const auto& o : others)
        if (same_components(t, o)) return true;
    return false;
}

// Compares under the downloads mutex, because `s` refers to the shared status. The plain
// comparison comes first and needs no file on disk, which matters while the destination has not
// been created yet; the canonical one catches two spellings of one file.
bool download_targets_path(DownloadState& downloads, const std::string& path) {
    std::lock_guard lock(downloads.mutex());
    const DownloadStatus& s = downloads.status_locked();
    if (!s.active) return false;
    if (same_components(s.dest_path, path)) return true;
    auto a = platform::canonical_path(s.dest_path);
    auto b = platform::canonical_path(path);
    return a && b && same_components(*a, *b);
}

// Works in a fixed order: refuse while generating, resolve the reference, refuse when a file is
// being downloaded, unload, delete. Nothing is removed until the refusals are past. The DELETE and
// the offload route each put the ErrorReply into their own shape.
std::expected<ModelRemoval, ErrorReply> handle_ollama_delete(ServerState& state, std::string_view reference) {
    if (state.is_generating()) {
        return std::unexpected(ErrorReply{
            409, "Conflict", "cannot offload a model while token generation is in progress; stop generation first"});
    }
    auto resolved = resolve_model_files(reference);
    if (!resolved) {
        // The status depends on the wording of the resolver's message: without "not found" in it
        // the reply is 400 instead of 404.
        const bool not_found = resolved.error().find("not found") != std::string::npos;
        return std::unexpected(ErrorReply{static_cast<uint16_t>(not_found ? 404 : 400),
                                          not_found ? "Not Found" : "Bad Request", resolved.error()});
    }
    for (const auto& f : resolved->files) {
        if (download_targets_path(state.downloads, f))
            return std::unexpected(ErrorReply{409, "Conflict", "model is currently being downloaded; cancel the download first"});
    }
    ModelRemoval removal;
    {
        // One lock covers reading the paths and unloading, so handle_model_load, which takes the
        // same mutex, cannot put another model in place between the two.
        std::lock_guard load(state.load_mutex);
        auto paths = state.runtime->with_runtime([](ModelRuntime& rt) {
            // Copies, since the runtime's own strings may be gone once the callback has returned.
            std::pair<std::string, std::optional<std::string>> p{rt.model_path(), std::nullopt};
            if (rt.draft() != nullptr) p.second = rt.draft()->model_path();
            return p;
        });
        if (!paths) return std::unexpected(ErrorReply::from_error(paths.error()));
        bool affected = false;
        if (paths->access == SlotAccess::Ran) {
            affected = path_matches_any(paths->value->first, resolved->path, resolved->files);
            if (!affected && paths->value->second)
                affected = path_matches_any(*paths->value->second, resolved->path, resolved->files);
        }
        if (affected) {
            // A failed unload ends the request here, with the files still in place.
            if (auto done = unload_model(state); !done) return std::unexpected(ErrorReply::from_error(done.error()));
            removal.unloaded_active = true;
        }
    }
    auto deleted = delete_local_model(reference);
    if (!deleted) return std::unexpected(ErrorReply{500, "Internal Server Error", deleted.error()});
    removal.freed_bytes = deleted->freed_bytes;
    removal.removed_files = deleted->removed_files;
    if (deleted->catalog_id) removal.catalog_id = std::string(*deleted->catalog_id);
    return removal;
}

RouteResult handle_model_offload(HttpConnection& conn, ServerState& state, std::string_view body) {
    auto parsed = parse_json(body);
    if (!parsed) return write_json_response(conn, 400, "Bad Request", invalid_request_body(parsed.error().message()));
    std::string_view reference;
    if (parsed->as_object() != nullptr) {
        // The first key with a string value decides, even a blank one: a blank `path` beside a
        // filled `model` is answered with 400. `reference` is a view into `parsed`, which has to
        // outlive it.
        for (std::string_view key : {"path", "filename", "model", "name", "id"}) {
            const JsonValue* v = parsed->get(key);
            if (v != nullptr && v->as_string() != nullptr) {
                reference = platform::trim_white_space(*v->as_string());
                break;
            }
        }
    }
    if (reference.empty()) {
        return write_json_response(conn, 400, "Bad Request",
                                   "{\"error\":{\"message\":\"missing `path`, `filename`, `model`, or `id` to "
                                   "offload\",\"type\":\"invalid_request_error\"}}");
    }
    auto removed = handle_ollama_delete(state, reference);
    if (!removed) {
        return write_json_response(
            conn, removed.error().status, removed.error().reason,
            fmt::format("{{\"error\":{{\"message\":{},\"type\":\"offload_error\"}}}}", json_quote(removed.error().message)));
    }
    std::string files;
    for (size_t i = 0; i < removed->removed_files.size(); ++i) {
        if (i > 0) files += ',';
        files += json_quote(removed->removed_files[i]);
    }
    return write_json_response(
        conn, 200, "OK",
        fmt::format("{{\"ok\":true,\"unloaded_active\":{},\"freed_bytes\":{},\"removed_files\":[{}],\"catalog_id\":{}}}",
                    removed->unloaded_active ? "true" : "false", removed->freed_bytes, files,
                    removed->catalog_id ? json_quote(*removed->catalog_id) : "null"));
}

}  // namespace halvoren
