// Child processes started with posix_spawnp (PATH search, no shell) and argument vectors.
// ChildProcess owns one running child: it is reaped on wait, and a child still running when
// its owner is destroyed is killed (with its process group) and reaped, so no zombie is left.
// Children get the parent's environment without kSecretVariables.
// run_process runs a child to completion with captured output and an optional time limit.
// A ChildProcess is used by one thread at a time; different children share nothing.
#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

#include "platform/os_error.h"

namespace platform {

enum class StdioMode {
    Null,     // /dev/null
    Inherit,  // the parent's descriptor
    Pipe,     // a pipe whose other end the parent keeps
};

// Variables a child never inherits: the gateway's API key would reach downloads and the
// browser opener, and through them every program they start.
inline constexpr std::string_view kSecretVariables[] = {"HALVOREN_API_KEY"};

struct SpawnOptions {
    StdioMode stdin_mode = StdioMode::Null;
    StdioMode stdout_mode = StdioMode::Inherit;
    StdioMode stderr_mode = StdioMode::Inherit;
    // The child leads a new process group, so terminate() also reaches its own children.
    bool new_process_group = true;
};

struct ExitStatus {
    std::optional<int> exit_code;  // none when ended by a signal
    int signal = 0;                // the signal that ended it, else 0
    [[nodiscard]] bool success() const { return exit_code && *exit_code == 0; }
};

class ChildProcess {
public:
    ChildProcess() = default;
    ChildProcess(ChildProcess&& other) noexcept;
    ChildProcess& operator=(ChildProcess&& other) noexcept;
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;
    ~ChildProcess();

    // argv[0] is the program, looked up on PATH when it holds no "/".
    [[nodiscard]] static std::expected<ChildProcess, OsError> spawn(const std::vector<std::string>& argv,
                                                                    const SpawnOptions& options = {});

    [[nodiscard]] bool running() const { return pid_ > 0; }
    [[nodiscard]] pid_t pid() const { return pid_; }
    // Parent ends of the pipes asked for, else -1. Owned by the ChildProcess.
    [[nodiscard]] int stdin_fd() const { return stdin_fd_; }
    [[nodiscard]] int stdout_fd() const { return stdout_fd_; }
    [[nodiscard]] int stderr_fd() const { return stderr_fd_; }
    void close_stdin();

    // Without blocking: the exit status once the child has ended (it is then reaped), else none.
    [[nodiscard]] std::expected<std::optional<ExitStatus>, OsError> try_wait();
    // Blocks until the child ends.
    [[nodiscard]] std::expected<ExitStatus, OsError> wait();
    // Sends SIGKILL to the child (and its group when it leads one); wait() reaps it afterwards.
    void terminate();

private:
    void close_pipes();

    pid_t pid_ = -1;
    bool own_group_ = false;
    int stdin_fd_ = -1;
    int stdout_fd_ = -1;
    int stderr_fd_ = -1;
};

struct RunOptions {
    // None: wait as long as it takes.
    std::optional<std::chrono::milliseconds> time_limit;
    // Captured bytes kept per stream; more is read and dropped.
    size_t max_capture_bytes = 16u << 20;
};

struct ProcessOutput {
    ExitStatus status;
    bool timed_out = false;  // killed at the time limit; status then tells the signal
    std::string stdout_text;
    std::string stderr_text;
};

// Runs argv with empty standard input, captures standard output and error, waits for it to end
// or kills it (with its group) at the time limit. Fails only when the child cannot be started.
[[nodiscard]] std::expected<ProcessOutput, OsError> run_process(const std::vector<std::string>& argv,
                                                                const RunOptions& options = {});

}  // namespace platform
