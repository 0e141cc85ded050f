#include "apps/pelmora_sql/line_input.h"

#include <sys/select.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>

#include <readline/history.h>
#include <readline/readline.h>

#include "pelmora/pelmora.h"

namespace pelmora_sql {

namespace {

volatile std::sig_atomic_t g_line_input_sigint = 0;
std::atomic<pelmora::Database*> g_line_input_interrupted_db{nullptr};
static_assert(std::atomic<pelmora::Database*>::is_always_lock_free);

// Only a flag and a lock-free store into the database: both safe in a signal handler.
void note_line_input_sigint(int) {
    g_line_input_sigint = 1;
    if (pelmora::Database* db = g_line_input_interrupted_db.load()) db->interrupt();
}

// readline's callback interface, so a Ctrl-C that interrupts the wait for a key can drop
// the line and give the prompt back instead of ending the program.
std::optional<std::string>* g_line_input_result = nullptr;
bool g_line_input_done = false;

void take_readline_line(char* line) {
    rl_callback_handler_remove();
    g_line_input_done = true;
    if (!line) return;
    *g_line_input_result = std::string(line);
    std::free(line);
}

class TerminalInput : public LineInput {
public:
    explicit TerminalInput(bool prompt_to_stderr) {
        if (prompt_to_stderr) rl_outstream = stderr;
        // A tab is a tab in SQL, not a file-name completion.
        rl_bind_key('\t', rl_insert);
        rl_catch_signals = 0;
        struct sigaction sa {};
        sa.sa_handler = note_line_input_sigint;
        sigemptyset(&sa.sa_mask);
        sa.sa_flags = 0;  // no SA_RESTART: the wait for a key returns EINTR
        sigaction(SIGINT, &sa, nullptr);
    }
    std::optional<std::string> read(const std::string& prompt) override {
        interrupted_ = false;
        g_line_input_sigint = 0;
        std::optional<std::string> out;
        g_line_input_result = &out;
        g_line_input_done = false;
        rl_callback_handler_install(prompt.c_str(), take_readline_line);
        FILE* in = rl_instream ? rl_instream : stdin;
        while (!g_line_input_done) {
            if (g_line_input_sigint) {
                g_line_input_sigint = 0;
                // Drop what was typed, end the line on the screen, and hand back no line.
                rl_free_line_state();
                rl_callback_sigcleanup();
                rl_callback_handler_remove();
                std::fputs("^C\n", rl_outstream ? rl_outstream : stdout);
                std::fflush(rl_outstream ? rl_outstream : stdout);
                interrupted_ = true;
                g_line_input_result = nullptr;
                return std::nullopt;
            }
            fd_set fds;
            FD_ZERO(&fds);
            FD_SET(fileno(in), &fds);
            if (select(fileno(in) + 1, &fds, nullptr, nullptr, nullptr) < 0) {
                if (errno == EINTR) continue;
                break;
            }
            rl_callback_read_char();
        }
        if (!g_line_input_done) rl_callback_handler_remove();
        g_line_input_result = nullptr;
        if (out && out->find_first_not_of(" \t") != std::string::npos) add_history(out->c_str());
        return out;
    }
    [[nodiscard]] bool interrupted() const override { return interrupted_; }

private:
    bool interrupted_ = false;
};

class StreamInput : public LineInput {
public:
    explicit StreamInput(std::istream& in) : in_(in) {}
    std::optional<std::string> read(const std::string&) override {
        std::string line;
        if (!std::getline(in_, line)) return std::nullopt;
        return line;
    }

private:
    std::istream& in_;
};

}  // namespace

std::unique_ptr<LineInput> terminal_input(bool prompt_to_stderr) {
    return std::make_unique<TerminalInput>(prompt_to_stderr);
}

std::unique_ptr<LineInput> stream_input(std::istream& in) { return std::make_unique<StreamInput>(in); }

void interrupt_on_ctrl_c(pelmora::Database* db) { g_line_input_interrupted_db.store(db); }

bool interrupt_pending() {
    const bool was = g_line_input_sigint != 0;
    g_line_input_sigint = 0;
    return was;
}

}  // namespace pelmora_sql
