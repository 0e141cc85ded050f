// DownloadState: the gateway's one model download, shared with the download thread.
// The download lock guards every field of DownloadStatus and is taken alone (never with
// another gateway lock); the cancel flag is read by the download thread without it.
//
// States: "idle" -> "downloading" (a start with files to fetch) -> "cancelling" (cancel)
// -> "completed" | "cancelled" | "error" (set by the download thread, active false).
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace halvoren {

struct DownloadStatus {
    std::string model_id;
    std::string filename;
    std::string dest_path;
    std::string part_path;
    std::string status = "idle";
    std::optional<std::string> error;
    uint64_t completed_bytes = 0;
    uint64_t downloaded_bytes = 0;
    uint64_t total_bytes = 0;
    bool active = false;
};

class DownloadState {
public:
    DownloadState() : cancel_(std::make_shared<std::atomic<bool>>(false)) {}

    // Under the download lock: the status object, with downloaded_bytes refreshed from the
    // partial file while a download runs.
    [[nodiscard]] std::string render_status();
    // Asks a running download to stop (true); without one, removes a recorded partial file
    // and clears an error state (false).
    bool request_cancel();

    // For the download thread and the removal checks.
    [[nodiscard]] std::mutex& mutex() { return mutex_; }
    [[nodiscard]] DownloadStatus& status_locked() { return status_; }
    [[nodiscard]] const std::shared_ptr<std::atomic<bool>>& cancel_flag() const { return cancel_; }

private:
    std::mutex mutex_;
    DownloadStatus status_;  // guarded by mutex_
    std::shared_ptr<std::atomic<bool>> cancel_;
};

// The status object text of a download state (takes its lock).
[[nodiscard]] std::string render_download_status(DownloadState& state);

}  // namespace halvoren
