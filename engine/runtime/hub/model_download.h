// The model download thread: fetches the files of one job with curl, one after the other,
// each into its partial file, renamed into place when curl succeeds. Progress is not counted
// here: the status renderer reads the partial file's size on disk.
//
// Job lifecycle, as written to the shared state (one call per transition, each under the
// state's download lock):
//   begin_item      before each file: shown name ("[i/n] label" for n > 1), partial path,
//                   bytes finished so far in this job
//   end_completed   after the last file: active false, "completed"
//   end_cancelled   the cancel flag was seen: active false, "cancelled", 0 bytes
//   end_error       a file failed: active false, "error" with the message; later files are
//                   not attempted
// The cancel flag is read without the lock; a cancel kills curl's process group, waits for
// it, and removes the partial file.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace halvoren {

struct DownloadItem {
    std::string label;         // name shown in progress and error texts
    std::string url;           // where curl fetches it from
    std::string final_path;    // where the finished file ends up
    std::string partial_path;  // where curl writes meanwhile (final path + ".part")
};

// The state the download thread writes. Implemented over the gateway's download state; each
// call takes the download lock for its short update and never blocks on the transfer.
class DownloadJobState {
public:
    virtual ~DownloadJobState() = default;
    virtual void begin_item(const std::string& filename, const std::string& partial_path,
                            uint64_t completed_bytes) = 0;
    // active false, partial path cleared, completed and downloaded bytes = finished bytes,
    // total raised to them when smaller, "completed"; the error is left as it was.
    virtual void end_completed(uint64_t finished_bytes) = 0;
    // active false, downloaded bytes 0, partial path cleared, "cancelled", no error.
    virtual void end_cancelled() = 0;
    // active false, "error" with the message; the partial path cleared when asked.
    virtual void end_error(const std::string& message, bool clear_partial_path) = 0;
};

// The thread's body: runs the job to its end (an empty job ends at once as completed with 0
// bytes). The program is "curl" on PATH unless `curl_program` names another.
void run_model_download(std::vector<DownloadItem> items, std::shared_ptr<std::atomic<bool>> cancel,
                        std::shared_ptr<DownloadJobState> state, const std::string& curl_program = "curl");

// "exit code: {N}", "exit code: 0x{hex}" when the top bit of the code is set, or
// "signal: {N}" when curl was ended by a signal.
[[nodiscard]] std::string describe_curl_status(std::optional<int> exit_code, int signal);

}  // namespace halvoren
