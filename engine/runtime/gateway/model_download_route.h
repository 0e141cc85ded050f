// POST "/api/models/download": validates a catalog id or a custom URL and file name, records
// the job in the shared DownloadState and starts the one download thread.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "engine/runtime/gateway/download_state.h"
#include "engine/runtime/gateway/routes.h"

namespace halvoren {

struct ProjectorDownload {
    std::string filename;
    std::string url;
    uint64_t size_bytes = 0;
};

struct DownloadStart {
    std::string dest_path;  // the model file's final path
};

enum class DownloadStartFailure { Conflict, ThreadFailed };
struct DownloadStartError {
    DownloadStartFailure kind = DownloadStartFailure::Conflict;
    std::string message;
};

// Starts the job (or does nothing when every file is present) and is the only place a
// download thread starts. `curl_program` is for tests; the gateway uses "curl".
[[nodiscard]] std::expected<DownloadStart, DownloadStartError> start_model_download(
    DownloadState& state, std::string_view model_id, std::string_view filename, std::string_view url,
    uint64_t size_bytes, const std::optional<ProjectorDownload>& projector);

RouteResult handle_model_download(HttpConnection& conn, ServerState& state, std::string_view body);

}  // namespace halvoren
