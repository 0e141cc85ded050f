// Ctrl-C and standard input for an interactive loop. While a ConsoleInterrupts lives,
// SIGINT sets a flag instead of ending the process (the previous action comes back when it
// ends), and read_line returns within about 0.1 s of a press. One at a time per process; the
// owner's thread reads lines, any thread may look at the flag.
#pragma once

#include <string>

namespace platform {

enum class LineRead {
    Line,         // `line` holds one line without its line feed
    End,          // end of input, nothing more
    Interrupted,  // Ctrl-C while waiting; the press is taken
    Error,        // a read failure
};

class ConsoleInterrupts {
public:
    ConsoleInterrupts();
    ~ConsoleInterrupts();
    ConsoleInterrupts(const ConsoleInterrupts&) = delete;
    ConsoleInterrupts& operator=(const ConsoleInterrupts&) = delete;

    // Whether Ctrl-C was pressed since the last take; take() also forgets the press.
    [[nodiscard]] bool pending() const;
    [[nodiscard]] bool take();

    // The next line of standard input (a last line without a line feed counts as one). A
    // press still pending when it is called ends it at once as Interrupted.
    [[nodiscard]] LineRead read_line(std::string& line);

private:
    std::string buffered_;
    bool ended_ = false;
};

}  // namespace platform
