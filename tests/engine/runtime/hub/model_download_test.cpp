/*
 * Drives the download job with real curl processes, a loopback server and a state object that
 * records what the job reports. A job takes a list of items, writes each to a ".part" path and
 * ends as completed, cancelled or error; the tests compare that final state with what is left on
 * disk. The cancel flag and the state are shared with the job, so one thread can cancel while
 * another runs it. Cases that need the real curl ask for it first, while the others pass a
 * different program or end before a transfer matters.
 */
#include "engine/runtime/hub/model_download.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/file.h"
#include "tests/support/loopback_file_server.h"
#include "tests/support/required_tools.h"
#include "tests/support/temp_dir.h"

namespace halvoren {
namespace {

using namespace std::chrono_literals;
using testing::LoopbackServer;

// Records every transition, as the gateway's state would hold them.
class RecordingState : public DownloadJobState {
public:
    void begin_item(const std::string& filename, const std::string& partial_path, uint64_t completed) override {
        // The lock covers writes made while a job runs on another thread. The tests read the
        // fields without it, but only after the run has returned or its thread has been joined.
        std::lock_guard lock(mutex);
        filenames.push_back(filename);
        part_path = partial_path;
        completed_bytes = completed;
    }
    void end_completed(uint64_t finished) override {
        std::lock_guard lock(mutex);
        end("completed");
        part_path.clear();
        completed_bytes = downloaded_bytes = finished;
    }
    void end_cancelled() override {
        std::lock_guard lock(mutex);
        end("cancelled");
        part_path.clear();
        downloaded_bytes = 0;
    }
    // The flag decides whether the partial path stays on record. A failed transfer clears it,
    // while a curl that could not be started leaves it in place.
    void end_error(const std::string& message, bool clear_partial_path) override {
        std::lock_guard lock(mutex);
        end("error");
        error = message;
        if (clear_partial_path) part_path.clear();
    }

    std::mutex mutex;
    std::vector<std::string> filenames;
    std::string part_path;
    std::string status = "downloading";
    std::string error;
    uint64_t completed_bytes = 0;
    uint64_t downloaded_bytes = 0;
    int ends = 0;

private:
    // Callers already hold the mutex. Locking it again here would be undefined behaviour, since
    // std::mutex is not recursive.
    void end(const char* word) {
        status = word;
        ++ends;
    }
};

std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

DownloadItem item_for(const testing::TempDir& dir, const std::string& name, const std::string& url) {
    return DownloadItem{name, url, dir.file(name), dir.file(name) + ".part"};
}

// One Job serves one run: the flag is not reset and the recorded state builds up. The tests make a
// new Job for each further run.
struct Job {
    std::shared_ptr<std::atomic<bool>> cancel = std::make_shared<std::atomic<bool>>(false);
    std::shared_ptr<RecordingState> state = std::make_shared<RecordingState>();
    void run(std::vector<DownloadItem> items) { run_model_download(std::move(items), cancel, state); }
};

TEST(ModelDownload, FilesLandByteEqual) {
    HALVOREN_REQUIRE_TOOL("curl");
    LoopbackServer server;
    testing::TempDir dir;
    Job job;
    job.run({item_for(dir, "m.gguf", server.url("/to-http")), item_for(dir, "proj.gguf", server.url("/proj.gguf"))});
    EXPECT_EQ(job.state->status, "completed") << job.state->error;
    // The "[1/2]" prefix appears only when a job has several items; the single-item job below
    // reports the bare name.
    EXPECT_EQ(job.state->filenames, (std::vector<std::string>{"[1/2] m.gguf", "[2/2] proj.gguf"}));
    EXPECT_EQ(read_file(dir.file("m.gguf")), LoopbackServer::body(300000, 'a'));
    EXPECT_EQ(read_file(dir.file("proj.gguf")), LoopbackServer::body(5000, 'p'));
    // The final count covers the whole job: 300000 + 5000 bytes.
    EXPECT_EQ(job.state->downloaded_bytes, 305000u);
    EXPECT_FALSE(platform::path_exists(dir.file("m.gguf.part")));

    Job one;
    one.run({item_for(dir, "again.gguf", server.url("/proj.gguf"))});
    EXPECT_EQ(one.state->filenames, std::vector<std::string>{"again.gguf"});
    EXPECT_EQ(one.state->status, "completed");
}

TEST(ModelDownload, FailuresNameTheStatusAndStopTheJob) {
    HALVOREN_REQUIRE_TOOL("curl");
    LoopbackServer server;
    testing::TempDir dir;
    struct Case {
        std::string url;
        std::string error;
    };
    // The numbers are curl's own exit codes: 22 for an HTTP error status, 18 for a transfer that
    // ended short, and 1 for a protocol that is not allowed or supported.
    const Case cases[] = {
        {server.url("/missing.gguf"), "curl exited with status exit code: 22 on x.gguf"},
        {server.url("/cut.gguf"), "curl exited with status exit code: 18 on x.gguf"},
        {server.url("/to-file"), "curl exited with status exit code: 1 on x.gguf"},
        {"file:///etc/hostname", "curl exited with status exit code: 1 on x.gguf"},
    };
    for (const Case& c : cases) {
        // The job is new in each case but the folder is shared, so a leftover from one case would
        // show up in the checks of the next.
        Job job;
        job.run({item_for(dir, "x.gguf", c.url), item_for(dir, "proj.gguf", server.url("/proj.gguf"))});
        EXPECT_EQ(job.state->status, "error") << c.url;
        EXPECT_EQ(job.state->error, c.error) << c.url;
        // The projector item after a failed one is not attempted.
        EXPECT_EQ(job.state->filenames, std::vector<std::string>{"[1/2] x.gguf"});
        EXPECT_FALSE(platform::path_exists(dir.file("proj.gguf")));
        EXPECT_FALSE(platform::path_exists(dir.file("x.gguf.part")));
        EXPECT_EQ(job.state->part_path, "");
    }
}

TEST(ModelDownload, CancelMidFileRemovesThePartialFile) {
    HALVOREN_REQUIRE_TOOL("curl");
    LoopbackServer server;
    testing::TempDir dir;
    Job job;
    std::thread thread([&] { job.run({item_for(dir, "slow.gguf", server.url("/slow.gguf"))}); });
    // The partial file grows while the throttled transfer runs.
    const std::string part = dir.file("slow.gguf.part");
    uint64_t first = 0, later = 0;
    // Waits in steps of 10 ms, at least 2 seconds in all, for the first bytes. A file that does
    // not exist yet counts as size 0 and keeps the loop going.
    for (int i = 0; i < 200 && first == 0; ++i) {
        std::this_thread::sleep_for(10ms);
        first = platform::file_size(part).value_or(0);
    }
    std::this_thread::sleep_for(400ms);
    later = platform::file_size(part).value_or(0);
    // These must stay EXPECT checks. An ASSERT would return before the join, and destroying a
    // joinable std::thread ends the whole program.
    EXPECT_GT(first, 0u);
    EXPECT_GT(later, first);
    job.cancel->store(true);
    thread.join();
    EXPECT_EQ(job.state->status, "cancelled");
    EXPECT_FALSE(platform::path_exists(part));
    EXPECT_FALSE(platform::path_exists(dir.file("slow.gguf")));
}

TEST(ModelDownload, CancelBeforeAnItemAndEmptyJob) {
    testing::TempDir dir;
    Job cancelled;
    // The temporary stream closes at the end of this statement, so the leftover is on disk before
    // the job starts.
    std::ofstream(dir.file("a.gguf.part")) << "left over";
    cancelled.cancel->store(true);
    cancelled.run({item_for(dir, "a.gguf", "http://127.0.0.1:9/a.gguf")});
    EXPECT_EQ(cancelled.state->status, "cancelled");
    // The flag is checked before the first item begins, so no name is recorded, yet the leftover
    // partial file is still removed.
    EXPECT_TRUE(cancelled.state->filenames.empty());
    EXPECT_FALSE(platform::path_exists(dir.file("a.gguf.part")));

    Job empty;
    empty.run({});
    EXPECT_EQ(empty.state->status, "completed");
    EXPECT_EQ(empty.state->downloaded_bytes, 0u);
}

TEST(ModelDownload, SpawnFailureKeepsThePartialPath) {
    testing::TempDir dir;
    Job job;
    run_model_download({item_for(dir, "a.gguf", "http://127.0.0.1:9/a.gguf")}, job.cancel, job.state,
                       dir.file("no-such-curl"));
    EXPECT_EQ(job.state->status, "error");
    // rfind with position 0 is a prefix test. The rest of the message comes from the system and is
    // not pinned down.
    EXPECT_EQ(job.state->error.rfind("failed to spawn curl: ", 0), 0u) << job.state->error;
    EXPECT_EQ(job.state->part_path, dir.file("a.gguf.part"));
}

// The gateway's key is not handed to curl (nor to anything curl starts).
TEST(ModelDownload, CurlDoesNotInheritTheApiKey) {
    testing::TempDir dir;
    const std::string fake = dir.file("curl");
    // The script stands in for curl and writes down what it sees. "${NAME-unset}" yields "unset"
    // only when the variable is absent, so a variable passed on as empty would fail the check too.
    // The stream must be closed before the script runs, because Linux refuses to execute a file
    // that is open for writing.
    std::ofstream(fake) << "#!/bin/sh\necho \"${HALVOREN_API_KEY-unset}\" > " << dir.file("seen.txt") << "\nexit 1\n";
    std::filesystem::permissions(fake, std::filesystem::perms::owner_all);
    const char* saved = std::getenv("HALVOREN_API_KEY");
    // Copies the value because setenv may invalidate the pointer from getenv. Afterwards that
    // pointer is used only to tell whether the variable existed.
    const std::string restore = saved ? saved : "";
    ::setenv("HALVOREN_API_KEY", "gateway-secret", 1);
    Job job;
    run_model_download({item_for(dir, "a.gguf", "http://127.0.0.1:9/a.gguf")}, job.cancel, job.state, fake);
    if (saved) ::setenv("HALVOREN_API_KEY", restore.c_str(), 1);
    else ::unsetenv("HALVOREN_API_KEY");
    EXPECT_EQ(read_file(dir.file("seen.txt")), "unset\n");
}

TEST(ModelDownload, CurlStatusText) {
    EXPECT_EQ(describe_curl_status(22, 0), "exit code: 22");
    // The cast makes this status a negative int; the text shows its bits as unsigned hex, whereas
    // a small code such as 22 stays decimal.
    EXPECT_EQ(describe_curl_status(static_cast<int>(0xC0000005u), 0), "exit code: 0xc0000005");
    EXPECT_EQ(describe_curl_status(std::nullopt, 9), "signal: 9");
}

}  // namespace
}  // namespace halvoren
