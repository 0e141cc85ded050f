/*
 * Starts a model download on request and answers without waiting for it to finish.
 * handle_model_download turns the JSON body into a name, a URL and a size, from the catalog or
 * from the client, and start_model_download works out which files are missing. It then claims the
 * gateway's one download slot and hands the files to a detached thread. That thread reports
 * through GatewayDownloadJob, which writes to the same DownloadStatus under the same lock. The
 * slot is taken while active is true, and each way a download can end sets it back to false.
 */
#include "engine/runtime/gateway/model_download_route.h"

#include <fmt/format.h>

#include <memory>
#include <system_error>
#include <thread>
#include <vector>

#include "engine/runtime/gateway/http_reply.h"
#include "engine/runtime/gateway/server_state.h"
#include "engine/runtime/hub/hub_text.h"
#include "engine/runtime/hub/model_catalog.h"
#include "engine/runtime/hub/model_download.h"
#include "engine/runtime/hub/models_dir.h"
#include "engine/runtime/json/json_value.h"
#include "platform/directory.h"
#include "platform/file.h"

namespace halvoren {
namespace {

// Stops at UINT64_MAX instead of wrapping, so a huge declared size cannot turn into a small total.
uint64_t saturating_add(uint64_t a, uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }

// The download thread's view of the gateway's state: one short hold of the download lock
// per transition.
class GatewayDownloadJob : public DownloadJobState {
public:
    // Keeps a reference only, so the DownloadState must outlive the detached thread that uses this
    // object.
    explicit GatewayDownloadJob(DownloadState& state) : state_(state) {}

    // Moves the status on to the next file; completed is the byte count of the items already
    // finished. start_model_download has filled in the first item's values before the thread
    // exists, so the status is never blank in between.
    void begin_item(const std::string& filename, const std::string& partial_path, uint64_t completed) override {
        std::lock_guard lock(state_.mutex());
        DownloadStatus& s = state_.status_locked();
        s.filename = filename;
        s.part_path = partial_path;
        s.completed_bytes = completed;
    }
    // Setting active to false frees the slot for the next start. It happens under the same lock
    // hold as the other fields, so a reader cannot see a free slot that still says "downloading".
    void end_completed(uint64_t finished) override {
        std::lock_guard lock(state_.mutex());
        DownloadStatus& s = state_.status_locked();
        s.active = false;
        s.part_path.clear();
        s.completed_bytes = finished;
        s.downloaded_bytes = finished;
        // A download by URL starts with a total of 0 because its size is unknown. If 700 bytes
        // were fetched, the total becomes 700 here and is not less than what was downloaded.
        if (s.total_bytes < finished) s.total_bytes = finished;
        s.status = "completed";
    }
    void end_cancelled() override {
        std::lock_guard lock(state_.mutex());
        DownloadStatus& s = state_.status_locked();
        s.active = false;
        s.downloaded_bytes = 0;
        s.part_path.clear();
        s.status = "cancelled";
        // A cancelled download is not a failure, so no error text is left behind.
        s.error.reset();
    }
    void end_error(const std::string& message, bool clear_partial_path) override {
        std::lock_guard lock(state_.mutex());
        DownloadStatus& s = state_.status_locked();
        s.active = false;
        s.status = "error";
        s.error = message;
        // The caller decides whether the partial path stays in the status after a failure.
        if (clear_partial_path) s.part_path.clear();
    }

private:
    DownloadState& state_;  // lives as long as the gateway, which outlives every download
};

// The last component ("/" and "\" both separate); empty for a name ending in a separator or "..".
std::string_view last_component(std::string_view name) {
    // Searching for both separators at once finds whichever comes last: "a/b\c.gguf" gives
    // "c.gguf".
    size_t cut = name.find_last_of("/\\");
    std::string_view last = cut == std::string_view::npos ? name : name.substr(cut + 1);
    if (last == "..") return {};
    return last;
}

bool has_control_character(std::string_view s) {
    // The bytes are read as unsigned because those of a multi-byte UTF-8 character are 0x80 or
    // more. As signed values they would be negative and count as control characters.
    for (unsigned char c : s) {
        if (c < 0x20 || c == 0x7F) return true;
    }
    return false;
}

// Refused file names and a download already in progress share this kind, so the route answers both
// with 409.
DownloadStartError conflict(std::string message) { return {DownloadStartFailure::Conflict, std::move(message)}; }

// Directories are dropped, not refused: "../x/model.gguf" becomes "model.gguf", so the file lands
// directly in the models directory. The ending is matched with case, and message is what the
// client sees when the name is empty, not UTF-8 or has another ending.
std::expected<std::string, DownloadStartError> gguf_component(std::string_view name, const char* message) {
    std::string_view last = last_component(name);
    if (last.empty() || !hub::is_valid_utf8(last) || !last.ends_with(".gguf")) return std::unexpected(conflict(message));
    if (has_control_character(last)) return std::unexpected(conflict("invalid filename"));
    return std::string(last);
}

// The message is quoted here, but type goes into the JSON as it is, so it must be plain text that
// needs no escaping.
RouteResult error_reply(HttpConnection& conn, uint16_t status, std::string_view reason, std::string_view message,
                        std::string_view type) {
    return write_json_response(conn, status, reason,
                               fmt::format("{{\"error\":{{\"message\":{},\"type\":\"{}\"}}}}", json_quote(message), type));
}

}  // namespace

std::expected<DownloadStart, DownloadStartError> start_model_download(DownloadState& state, std::string_view model_id,
                                                                      std::string_view filename, std::string_view url,
                                                                      uint64_t size_bytes,
                                                                      const std::optional<ProjectorDownload>& projector) {
    // The names are checked before the status is touched, so a refused request leaves a running
    // download's status as it was.
    auto model_name = gguf_component(filename, "filename must end with .gguf");
    if (!model_name) return std::unexpected(model_name.error());
    const std::string dir = models_dir();
    const std::string dest = hub::join_path(dir, *model_name);
    std::vector<DownloadItem> items;
    uint64_t total = 0;
    // A file already in place is neither fetched nor counted. With the model present and a
    // projector of 600 bytes missing, the total is 600.
    if (!platform::is_regular_file(dest)) {
        items.push_back(DownloadItem{*model_name, std::string(url), dest, dest + ".part"});
        total = size_bytes;
    }
    if (projector) {
        auto proj_name = gguf_component(projector->filename, "mmproj filename must end with .gguf");
        if (!proj_name) return std::unexpected(proj_name.error());
        const std::string proj_dest = hub::join_path(dir, *proj_name);
        if (!platform::is_regular_file(proj_dest)) {
            items.push_back(DownloadItem{*proj_name, projector->url, proj_dest, proj_dest + ".part"});
            total = saturating_add(total, projector->size_bytes);
        }
    }
    // With nothing to fetch the call succeeds without taking the slot, even while another download
    // is running.
    if (items.empty()) return DownloadStart{dest};

    {
        // The test of active and its setting share one lock hold; otherwise two requests could
        // both find the slot free and start.
        std::lock_guard lock(state.mutex());
        DownloadStatus& s = state.status_locked();
        if (s.active) return std::unexpected(conflict("Download already in progress: " + s.filename));
        // Cleared only after the test above. Doing it earlier would let a refused request wipe out
        // a cancellation meant for the running download.
        state.cancel_flag()->store(false);
        s.model_id = std::string(model_id);
        // The first item may be the projector, when the model file is already there; dest_path
        // still names the model.
        s.filename = items.front().label;
        s.dest_path = hub::to_lossy_utf8(dest);
        s.part_path = hub::to_lossy_utf8(items.front().partial_path);
        s.status = "downloading";
        s.error.reset();
        s.completed_bytes = 0;
        // curl rewrites the partial file from its start (no resume).
        s.downloaded_bytes = 0;
        s.total_bytes = total;
        s.active = true;
    }
    // The lock has been released by now, since the handler below takes it again. Starting a thread
    // can throw, and by then the slot is already claimed.
    try {
        std::thread(run_model_download, std::move(items), state.cancel_flag(),
                    std::shared_ptr<DownloadJobState>(std::make_shared<GatewayDownloadJob>(state)), std::string("curl"))
            .detach();
    } catch (const std::system_error& e) {
        const std::string message = fmt::format("failed to start download thread: {}", e.code().message());
        std::lock_guard lock(state.mutex());
        DownloadStatus& s = state.status_locked();
        // Gives the slot back. No thread exists to do so, and later downloads would be refused as
        // already in progress.
        s.active = false;
        s.status = "error";
        s.error = message;
        return std::unexpected(DownloadStartError{DownloadStartFailure::ThreadFailed, message});
    }
    return DownloadStart{dest};
}

RouteResult handle_model_download(HttpConnection& conn, ServerState& state, std::string_view body) {
    auto parsed = parse_json(body);
    if (!parsed) return error_reply(conn, 400, "Bad Request", parsed.error().message(), "invalid_request_error");
    const JsonValue& v = *parsed;

    std::string model_id, filename, url;
    uint64_t size = 0;
    std::optional<ProjectorDownload> projector;
    const JsonValue* id = v.get("id");
    // An id that is missing, empty or not a string falls through to url and filename. A usable id
    // wins over them if the client sends both.
    const std::string* id_text = id ? id->as_string() : nullptr;
    if (id_text && !id_text->empty()) {
        const CatalogEntry* entry = find_catalog_by_id(*id_text);
        if (!entry) {
            return write_json_response(
                conn, 404, "Not Found",
                "{\"error\":{\"message\":\"unknown catalog model id\",\"type\":\"invalid_request_error\"}}");
        }
        model_id = entry->id;
        filename = entry->filename;
        url = entry->url;
        size = entry->size_bytes;
        // The projector is added only when the catalog gives both its file name and its URL.
        if (entry->mmproj_filename && entry->mmproj_url) {
            projector = ProjectorDownload{std::string(*entry->mmproj_filename), std::string(*entry->mmproj_url),
                                          entry->mmproj_size_bytes};
        }
    } else {
        const JsonValue* u = v.get("url");
        const JsonValue* f = v.get("filename");
        if (!u || !u->as_string() || !f || !f->as_string()) {
            return write_json_response(conn, 400, "Bad Request",
                                       "{\"error\":{\"message\":\"provide either catalog `id` or (`url` and "
                                       "`filename`)\",\"type\":\"invalid_request_error\"}}");
        }
        url = *u->as_string();
        // Only web URLs reach curl, so no client text can be read as one of its options.
        if (!url.starts_with("http://") && !url.starts_with("https://")) {
            return write_json_response(conn, 400, "Bad Request",
                                       "{\"error\":{\"message\":\"url must start with http:// or https://\","
                                       "\"type\":\"invalid_request_error\"}}");
        }
        // The size stays 0 here, so the total is not known until the download ends.
        model_id = "custom";
        filename = *f->as_string();
    }

    auto started = start_model_download(state.downloads, model_id, filename, url, size, projector);
    if (!started) {
        // Only a thread that could not start is the server's failure (500).
        if (started.error().kind == DownloadStartFailure::ThreadFailed) {
            return error_reply(conn, 500, "Internal Server Error", started.error().message, "download_error");
        }
        return error_reply(conn, 409, "Conflict", started.error().message, "download_conflict");
    }
    // The same 200 covers a download just started and files that were already present. filename
    // repeats the name as it was given, while dest_path shows where the file goes after
    // directories were dropped.
    return write_json_response(conn, 200, "OK",
                               fmt::format("{{\"ok\":true,\"model_id\":{},\"filename\":{},\"dest_path\":{}}}",
                                           json_quote(model_id), json_quote(filename),
                                           json_quote(hub::to_lossy_utf8(started->dest_path))));
}

}  // namespace halvoren
