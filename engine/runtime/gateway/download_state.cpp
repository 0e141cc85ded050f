/*
 * Reports on and cancels the gateway's single download, with each call holding the download lock
 * from start to end. Cancelling only raises a flag while a download is active; otherwise it clears
 * up what an ended one left behind.
 */
#include "engine/runtime/gateway/download_state.h"

#include <fmt/format.h>

#include "engine/runtime/json/json_value.h"
#include "platform/directory.h"
#include "platform/file_ops.h"

namespace halvoren {

std::string DownloadState::render_status() {
    std::lock_guard lock(mutex_);
    DownloadStatus& s = status_;
    if (s.active && !s.part_path.empty()) {
        if (auto st = platform::file_status(s.part_path)) {
            const uint64_t size = st->size;
            // The partial file's size is added to the bytes already completed: 300 and 50 show
            // 350. The sum stops at UINT64_MAX instead of wrapping.
            s.downloaded_bytes = s.completed_bytes > UINT64_MAX - size ? UINT64_MAX : s.completed_bytes + size;
        }
    }
    return fmt::format(
        "{{\"active\":{},\"model_id\":{},\"filename\":{},\"dest_path\":{},\"downloaded_bytes\":{},\"total_bytes\":{},"
        "\"status\":{},\"error\":{}}}",
        s.active ? "true" : "false", json_quote(s.model_id), json_quote(s.filename), json_quote(s.dest_path),
        s.downloaded_bytes, s.total_bytes, json_quote(s.status), s.error ? json_quote(*s.error) : "null");
}

bool DownloadState::request_cancel() {
    std::lock_guard lock(mutex_);
    if (status_.active) {
        // `active` stays true here; clearing it is left to the download thread.
        cancel_->store(true);
        status_.status = "cancelling";
        return true;
    }
    if (!status_.part_path.empty()) {
        (void)platform::remove_file(status_.part_path);
        status_.part_path.clear();
    }
    if (status_.status == "error") {
        status_.status = "idle";
        status_.error.reset();
    }
    return false;
}

std::string render_download_status(DownloadState& state) { return state.render_status(); }

}  // namespace halvoren
