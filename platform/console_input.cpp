/*
 * Turns SIGINT into a flag and cuts standard input, read in chunks, into lines. The handler does
 * nothing but set the flag, and read_line looks at it between waits of at most 100 ms. Bytes after
 * a line feed stay in the buffer for the next call, so one read can serve several lines.
 */
#include "platform/console_input.h"

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>

namespace platform {

namespace {

volatile sig_atomic_t g_interrupted = 0;
struct sigaction g_previous {};

extern "C" void note_interrupt(int) { g_interrupted = 1; }

}  // namespace

ConsoleInterrupts::ConsoleInterrupts() {
    g_interrupted = 0;
    struct sigaction action {};
    action.sa_handler = note_interrupt;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;  // no SA_RESTART: a blocked read returns with EINTR
    sigaction(SIGINT, &action, &g_previous);
}

ConsoleInterrupts::~ConsoleInterrupts() { sigaction(SIGINT, &g_previous, nullptr); }

bool ConsoleInterrupts::pending() const { return g_interrupted != 0; }

bool ConsoleInterrupts::take() {
    const bool was = g_interrupted != 0;
    g_interrupted = 0;
    return was;
}

LineRead ConsoleInterrupts::read_line(std::string& line) {
    for (;;) {
        if (const size_t end = buffered_.find('\n'); end != std::string::npos) {
            line.assign(buffered_, 0, end);
            buffered_.erase(0, end + 1);
            return LineRead::Line;
        }
        if (ended_) {
            if (buffered_.empty()) return LineRead::End;
            line = std::move(buffered_);
            buffered_.clear();
            return LineRead::Line;
        }
        if (take()) return LineRead::Interrupted;
        // A press that lands between the check and the wait is seen at the next wake-up.
        pollfd p{STDIN_FILENO, POLLIN, 0};
        const int ready = ::poll(&p, 1, 100);
        if (ready < 0 && errno != EINTR) return LineRead::Error;
        // Zero is a timeout and a negative value here is EINTR: both go round again, where take()
        // finds a press.
        if (ready <= 0) continue;
        char chunk[4096];
        const ssize_t n = ::read(STDIN_FILENO, chunk, sizeof chunk);
        if (n < 0) {
            if (errno == EINTR || errno == EAGAIN) continue;
            return LineRead::Error;
        }
        // The next round hands out an unfinished last line if there is one; the call after that
        // finds the buffer empty and returns End.
        if (n == 0) ended_ = true;
        buffered_.append(chunk, static_cast<size_t>(n));
    }
}

}  // namespace platform
