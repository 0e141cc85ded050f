/*
 * Starts children with posix_spawnp, tracks each by its pid and the parent's pipe ends, and reaps
 * it with waitpid. spawn prepares stdio, signals and environment, then hands the pid and the
 * parent's descriptors to a ChildProcess. There, pid_ > 0 means a child not yet reaped; a
 * successful wait or try_wait sets it to -1, after which terminate does nothing and further waits
 * fail with ECHILD. run_process builds on this: it drains both output pipes before it collects the
 * exit status, because a child blocked on a full pipe would not exit.
 */
#include "platform/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <iterator>
#include <string_view>

extern char** environ;

namespace platform {

namespace {

// Resets the caller's variable to -1, so a second call on the same slot does nothing instead of
// closing a number the system may have reused.
void close_fd(int& fd) {
    if (fd >= 0) {
        ::close(fd);
        fd = -1;
    }
}

// A normal exit sets exit_code; death by a signal sets signal and leaves exit_code empty, so
// success() is false for a killed child.
ExitStatus decode_wait_status(int status) {
    ExitStatus out;
    if (WIFEXITED(status)) {
        out.exit_code = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
        out.signal = WTERMSIG(status);
    }
    return out;
}

// The two ends of one piped stdio slot.
struct StdioPlan {
    int parent_end = -1;
    int child_end = -1;
};

}  // namespace

ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : pid_(other.pid_), own_group_(other.own_group_), stdin_fd_(other.stdin_fd_),
      stdout_fd_(other.stdout_fd_), stderr_fd_(other.stderr_fd_) {
    // The source must forget the pid and descriptors, or its destructor would kill the child and
    // close the pipes that were just moved.
    other.pid_ = -1;
    other.stdin_fd_ = other.stdout_fd_ = other.stderr_fd_ = -1;
}

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
    if (this != &other) {
        // The child held so far is killed and reaped before its pid is overwritten; afterwards
        // nothing here would know which process to reap.
        if (pid_ > 0) {
            terminate();
            (void)wait();
        }
        close_pipes();
        pid_ = other.pid_;
        own_group_ = other.own_group_;
        stdin_fd_ = other.stdin_fd_;
        stdout_fd_ = other.stdout_fd_;
        stderr_fd_ = other.stderr_fd_;
        other.pid_ = -1;
        other.stdin_fd_ = other.stdout_fd_ = other.stderr_fd_ = -1;
    }
    return *this;
}

ChildProcess::~ChildProcess() {
    // The kill comes first so that the blocking wait does not last as long as the child would have
    // run.
    if (pid_ > 0) {
        terminate();
        (void)wait();
    }
    close_pipes();
}

void ChildProcess::close_pipes() {
    close_fd(stdin_fd_);
    close_fd(stdout_fd_);
    close_fd(stderr_fd_);
}

void ChildProcess::close_stdin() { close_fd(stdin_fd_); }

namespace {

// The parent's environment without the secrets no child needs.
std::vector<char*> child_environment() {
    std::vector<char*> env;
    for (char** e = environ; e && *e; ++e) {
        const std::string_view entry(*e);
        const bool secret = std::any_of(std::begin(kSecretVariables), std::end(kSecretVariables),
                                        [&](std::string_view name) {
                                            // The "=" test demands the whole name: for a secret
                                            // called KEY, "KEY=1" is dropped but "KEY_FILE=1"
                                            // stays. The size test keeps the index in range.
                                            return entry.size() > name.size() && entry.starts_with(name) &&
                                                   entry[name.size()] == '=';
                                        });
        if (!secret) env.push_back(*e);
    }
    env.push_back(nullptr);
    return env;
}

}  // namespace

std::expected<ChildProcess, OsError> ChildProcess::spawn(const std::vector<std::string>& argv,
                                                         const SpawnOptions& options) {
    if (argv.empty() || argv[0].empty()) return std::unexpected(OsError{EINVAL, "spawn: empty program"});
    const std::string& program = argv[0];

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);

    // Indexed by descriptor number: 0 input, 1 output, 2 error. Slots without a pipe stay at -1,
    // which close_fd skips.
    std::array<StdioPlan, 3> plans;
    const std::array<StdioMode, 3> modes{options.stdin_mode, options.stdout_mode, options.stderr_mode};
    // For the failure paths only: it closes both ends of each pipe made so far, whereas success
    // keeps the parent's ends.
    auto cleanup = [&] {
        for (auto& p : plans) {
            close_fd(p.parent_end);
            close_fd(p.child_end);
        }
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attr);
    };

    for (int fd = 0; fd < 3; ++fd) {
        switch (modes[fd]) {
            case StdioMode::Inherit: break;
            case StdioMode::Null:
                // The open is carried out in the child, so the parent has no descriptor to close
                // for this slot.
                posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
                break;
            case StdioMode::Pipe: {
                int ends[2];
                // Close-on-exec keeps the original ends out of the new program. A child holding a
                // copy of the write end of its own input pipe would never read end of file there.
                if (::pipe2(ends, O_CLOEXEC) != 0) {
                    OsError err = last_os_error("pipe for " + program);
                    cleanup();
                    return std::unexpected(err);
                }
                // Standard input: the child reads ends[0]; output: the child writes ends[1].
                plans[fd].child_end = fd == 0 ? ends[0] : ends[1];
                plans[fd].parent_end = fd == 0 ? ends[1] : ends[0];
                // dup2 clears close-on-exec on the target, so only the stdio copy survives exec.
                posix_spawn_file_actions_adddup2(&actions, plans[fd].child_end, fd);
                break;
            }
        }
    }

    short flags = 0;
    if (options.new_process_group) {
        flags |= POSIX_SPAWN_SETPGROUP;
        // Group 0 makes the child's pid its group id, which is what lets terminate() address the
        // group as -pid_.
        posix_spawnattr_setpgroup(&attr, 0);
    }
    // A child should not inherit a blocked or ignored SIGPIPE/SIGCHLD disposition from us.
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    sigaddset(&defaults, SIGCHLD);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    // Dispositions and the mask are separate settings: the set above restores default handling of
    // two signals, while this empty mask unblocks every signal.
    sigset_t empty_mask;
    sigemptyset(&empty_mask);
    posix_spawnattr_setsigmask(&attr, &empty_mask);
    flags |= POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
    // The group, default signals and mask set above take effect only through the flags named here.
    posix_spawnattr_setflags(&attr, flags);

    std::vector<char*> args;
    args.reserve(argv.size() + 1);
    // The pointers borrow from argv, which outlives the posix_spawnp call.
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);

    const std::vector<char*> env = child_environment();
    pid_t pid = -1;
    int rc = posix_spawnp(&pid, program.c_str(), &actions, &attr, const_cast<char* const*>(args.data()),
                          const_cast<char* const*>(env.data()));
    // posix_spawnp returns the error number instead of setting errno, so rc goes straight into the
    // OsError.
    if (rc != 0) {
        cleanup();
        return std::unexpected(OsError{rc, program});
    }

    ChildProcess child;
    child.pid_ = pid;
    child.own_group_ = options.new_process_group;
    child.stdin_fd_ = plans[0].parent_end;
    child.stdout_fd_ = plans[1].parent_end;
    child.stderr_fd_ = plans[2].parent_end;
    for (auto& p : plans) {
        p.parent_end = -1;  // now owned by the child object
        // The parent must drop its copy of the child's end: while it holds the write end of an
        // output pipe, reading that pipe never reports end of file.
        close_fd(p.child_end);
    }
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    return child;
}

// Gives an error, an empty optional while the child runs, or the status once it is reaped. WNOHANG
// makes waitpid return 0 for a child that is still running.
std::expected<std::optional<ExitStatus>, OsError> ChildProcess::try_wait() {
    if (pid_ <= 0) return std::unexpected(OsError{ECHILD, "try_wait: no child"});
    int status = 0;
    pid_t r;
    do {
        r = ::waitpid(pid_, &status, WNOHANG);
    } while (r < 0 && errno == EINTR);
    if (r < 0) return std::unexpected(last_os_error("waitpid"));
    if (r == 0) return std::optional<ExitStatus>{};
    // Once reaped, the pid may be reused, so forgetting it keeps terminate() from signalling an
    // unrelated process.
    pid_ = -1;
    return std::optional<ExitStatus>{decode_wait_status(status)};
}

std::expected<ExitStatus, OsError> ChildProcess::wait() {
    if (pid_ <= 0) return std::unexpected(OsError{ECHILD, "wait: no child"});
    int status = 0;
    pid_t r;
    do {
        r = ::waitpid(pid_, &status, 0);
    } while (r < 0 && errno == EINTR);
    if (r < 0) return std::unexpected(last_os_error("waitpid"));
    pid_ = -1;
    return decode_wait_status(status);
}

// Only sends the signals; pid_ stays set because the killed child still has to be reaped.
void ChildProcess::terminate() {
    if (pid_ <= 0) return;
    // The group goes too: a script's own children would otherwise keep our pipes open.
    if (own_group_) ::kill(-pid_, SIGKILL);
    ::kill(pid_, SIGKILL);
}

std::expected<ProcessOutput, OsError> run_process(const std::vector<std::string>& argv, const RunOptions& options) {
    SpawnOptions spawn_options;
    spawn_options.stdin_mode = StdioMode::Null;
    spawn_options.stdout_mode = StdioMode::Pipe;
    spawn_options.stderr_mode = StdioMode::Pipe;
    auto spawned = ChildProcess::spawn(argv, spawn_options);
    if (!spawned) return std::unexpected(spawned.error());
    // From here on, an early return runs the destructor of child, which kills and reaps a process
    // that is still held.
    ChildProcess child = std::move(*spawned);

    using Clock = std::chrono::steady_clock;
    const bool has_deadline = options.time_limit.has_value();
    // Fixed once, so the limit covers reading and waiting together. The steady clock is not moved
    // by changes to the system time.
    const Clock::time_point deadline = Clock::now() + options.time_limit.value_or(std::chrono::milliseconds{0});

    ProcessOutput out;
    std::array<int, 2> fds{child.stdout_fd(), child.stderr_fd()};
    std::array<std::string*, 2> sinks{&out.stdout_text, &out.stderr_text};
    std::array<bool, 2> open{true, true};
    char buf[8192];

    // Read both pipes until they close; a child that never closes them is cut off at the limit.
    while (open[0] || open[1]) {
        int timeout_ms = -1;
        if (has_deadline) {
            // The cast rounds toward zero, so a remainder of 0.4 ms becomes 0 and counts as
            // expired.
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
            if (left <= 0) {
                out.timed_out = true;
                break;
            }
            // The cap keeps the value within int. With 2,500,000 ms left, poll waits at most
            // 1,000,000 ms and the loop then works out the rest.
            timeout_ms = static_cast<int>(std::min<long long>(left, 1'000'000));
        }
        std::array<pollfd, 2> pfds{};
        nfds_t n = 0;
        // Only open pipes are polled, packed at the front, and which maps them back. With standard
        // output closed, pfds[0] is standard error and which[0] is 1.
        std::array<int, 2> which{};
        for (int i = 0; i < 2; ++i) {
            if (!open[i]) continue;
            pfds[n] = pollfd{fds[i], POLLIN, 0};
            which[n] = i;
            ++n;
        }
        int pr = ::poll(pfds.data(), n, timeout_ms);
        if (pr < 0) {
            if (errno == EINTR) continue;
            break;
        }
        for (nfds_t k = 0; k < n; ++k) {
            // Any event leads to a read, including POLLHUP, which poll reports unasked: leftover
            // bytes are still collected, and end of file then shows as a read of 0.
            if (pfds[k].revents == 0) continue;
            int i = which[k];
            ssize_t got = ::read(fds[i], buf, sizeof buf);
            if (got < 0 && errno == EINTR) continue;
            if (got <= 0) {
                open[i] = false;
                continue;
            }
            std::string& sink = *sinks[i];
            // With a cap of 10,000 and 8,192 bytes held, room is 1,808. The comparison comes first
            // because the unsigned subtraction would wrap. Bytes past the cap are still read, so
            // the child does not stall on a full pipe.
            size_t room = options.max_capture_bytes > sink.size() ? options.max_capture_bytes - sink.size() : 0;
            sink.append(buf, std::min<size_t>(room, static_cast<size_t>(got)));
        }
    }

    if (out.timed_out) {
        child.terminate();
        // If this wait fails, the captured output is still returned and status keeps its default
        // value.
        auto st = child.wait();
        if (st) out.status = *st;
        return out;
    }
    // Pipes closed: the child is ending; a limit still bounds the wait for its exit.
    if (!has_deadline) {
        auto st = child.wait();
        if (!st) return std::unexpected(st.error());
        out.status = *st;
        return out;
    }
    // A child can close its output and keep running, so its exit is checked about every 2 ms.
    // try_wait comes before the deadline test, so a child that has already ended reports its own
    // status, not a time-out.
    while (true) {
        auto st = child.try_wait();
        if (!st) return std::unexpected(st.error());
        if (*st) {
            out.status = **st;
            return out;
        }
        if (Clock::now() >= deadline) {
            out.timed_out = true;
            child.terminate();
            auto killed = child.wait();
            if (killed) out.status = *killed;
            return out;
        }
        ::usleep(2000);
    }
}

}  // namespace platform
