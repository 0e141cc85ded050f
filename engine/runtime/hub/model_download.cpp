/*
 * Drives one curl child process per file and turns its outcome into job state. run_model_download
 * walks the items in order and hands each to fetch_item, which spawns curl, polls it together with
 * the cancel flag, and renames the result. The byte total is passed by reference through the items
 * and becomes the figure reported at completion.
 */
#include "engine/runtime/hub/model_download.h"

#include <fmt/format.h>

#include <chrono>
#include <thread>

#include "engine/runtime/hub/hub_text.h"
#include "platform/directory.h"
#include "platform/file.h"
#include "platform/file_ops.h"
#include "platform/process.h"

namespace halvoren {
namespace {

constexpr auto kPollInterval = std::chrono::milliseconds(100);

// Clamps instead of wrapping: with a = UINT64_MAX - 5 and b = 10 the result is UINT64_MAX, not 4.
uint64_t saturating_add(uint64_t a, uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }

std::vector<std::string> curl_arguments(const std::string& program, const DownloadItem& item) {
    // Only http and https, also across redirects: a URL or a redirect cannot make curl read
    // or write local files or talk other protocols.
    return {program,       "-fL", "--proto", "=http,https", "--proto-redir", "=http,https", "--retry", "3",
            "-o",          item.partial_path, item.url};
}

enum class ItemOutcome { Done, Cancelled, Failed };

// Any result but Done means the final state has already been written to `state`, so the caller
// must return without writing another. `finished` grows only once curl has succeeded.
ItemOutcome fetch_item(const DownloadItem& item, const std::atomic<bool>& cancel, DownloadJobState& state,
                       const std::string& program, uint64_t& finished) {
    platform::SpawnOptions options;
    options.stdout_mode = platform::StdioMode::Inherit;
    options.stderr_mode = platform::StdioMode::Inherit;
    options.new_process_group = true;
    auto child = platform::ChildProcess::spawn(curl_arguments(program, item), options);
    if (!child) {
        state.end_error(fmt::format("failed to spawn curl: {}", child.error().reason()), false);
        return ItemOutcome::Failed;
    }
    platform::ExitStatus status;
    while (true) {
        if (cancel.load()) {
            // The wait comes before the removal so that curl has ended and can no longer write to
            // the partial file when it is deleted.
            child->terminate();
            (void)child->wait();
            (void)platform::remove_file(item.partial_path);
            state.end_cancelled();
            return ItemOutcome::Cancelled;
        }
        // Three results are possible: an error, an empty value while curl still runs, or the exit
        // status. Only the empty value leads to another sleep.
        auto polled = child->try_wait();
        if (!polled) {
            (void)platform::remove_file(item.partial_path);
            state.end_error(fmt::format("failed waiting on curl: {}", polled.error().reason()), true);
            return ItemOutcome::Failed;
        }
        if (*polled) {
            status = **polled;
            break;
        }
        std::this_thread::sleep_for(kPollInterval);
    }
    // With -f curl also exits non-zero on HTTP errors such as 404, so an error page is not renamed
    // into place as a model.
    if (!status.success()) {
        (void)platform::remove_file(item.partial_path);
        state.end_error(fmt::format("curl exited with status {} on {}", describe_curl_status(status.exit_code, status.signal),
                                    item.label),
                        true);
        return ItemOutcome::Failed;
    }
    // Measured before the rename, because afterwards nothing is left at the partial path. An
    // unreadable size adds nothing and does not fail the item.
    if (auto size = platform::file_size(item.partial_path)) finished = saturating_add(finished, *size);
    if (auto moved = platform::rename_replace(item.partial_path, item.final_path); !moved) {
        state.end_error(fmt::format("failed to finalize downloaded file: {}", moved.error().reason()), false);
        return ItemOutcome::Failed;
    }
    return ItemOutcome::Done;
}

}  // namespace

std::string describe_curl_status(std::optional<int> exit_code, int signal) {
    if (!exit_code) return fmt::format("signal: {}", signal);
    // The unsigned view makes large system codes readable: -1073741819 has its top bit set and
    // prints as 0xc0000005, while 22 prints as plain 22.
    const auto code = static_cast<uint32_t>(*exit_code);
    if (code & 0x80000000u) return fmt::format("exit code: 0x{:x}", code);
    return fmt::format("exit code: {}", *exit_code);
}

void run_model_download(std::vector<DownloadItem> items, std::shared_ptr<std::atomic<bool>> cancel,
                        std::shared_ptr<DownloadJobState> state, const std::string& curl_program) {
    const size_t n = items.size();
    uint64_t finished = 0;
    for (size_t i = 0; i < n; ++i) {
        const DownloadItem& item = items[i];
        // Catches a cancel that arrived after the previous file's curl had exited, before another
        // process is started.
        if (cancel->load()) {
            (void)platform::remove_file(item.partial_path);
            state->end_cancelled();
            return;
        }
        const std::string shown = n > 1 ? fmt::format("[{}/{}] {}", i + 1, n, item.label) : item.label;
        state->begin_item(shown, hub::to_lossy_utf8(item.partial_path), finished);
        if (fetch_item(item, *cancel, *state, curl_program, finished) != ItemOutcome::Done) return;
    }
    state->end_completed(finished);
}

}  // namespace halvoren
