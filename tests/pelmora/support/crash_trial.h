// One round of a SIGKILL trial: a forked child works and writes a u64 to the pipe for
// each unit once it is acknowledged; the parent waits for up to `waits` reports, lets the
// child run up to `max_delay_us` more, kills it and collects every report it made.
#pragma once

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <functional>
#include <random>
#include <vector>

namespace pelmora::test {

struct KilledChild {
    std::vector<uint64_t> reports;
    int status = 0;
    bool forked = false;
};

// `child` never returns (it ends with _exit); it writes its reports to the descriptor given.
inline KilledChild run_and_kill(const std::function<void(int)>& child, uint32_t waits, std::mt19937& rng,
                                uint32_t max_delay_us) {
    KilledChild out;
    int fds[2];
    if (pipe(fds) != 0) return out;
    const pid_t pid = fork();
    if (pid < 0) return out;
    if (pid == 0) {
        close(fds[0]);
        child(fds[1]);
        _exit(5);
    }
    out.forked = true;
    close(fds[1]);
    uint64_t k = 0;
    for (; waits > 0; --waits) {
        if (read(fds[0], &k, sizeof k) != static_cast<ssize_t>(sizeof k)) break;
        out.reports.push_back(k);
    }
    usleep(static_cast<useconds_t>(rng() % max_delay_us));
    kill(pid, SIGKILL);
    waitpid(pid, &out.status, 0);
    while (read(fds[0], &k, sizeof k) == static_cast<ssize_t>(sizeof k)) out.reports.push_back(k);
    close(fds[0]);
    return out;
}

}  // namespace pelmora::test
