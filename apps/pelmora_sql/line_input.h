// Where pelmora_sql's input lines come from: the terminal through readline (a prompt, line
// editing and history), or a stream read as it is.
#pragma once

#include <istream>
#include <memory>
#include <optional>
#include <string>

namespace pelmora {
class Database;
}

namespace pelmora_sql {

class LineInput {
public:
    virtual ~LineInput() = default;
    // The next line without its newline; none at the end of input, and none with
    // interrupted() true when Ctrl-C dropped the line being typed.
    virtual std::optional<std::string> read(const std::string& prompt) = 0;
    [[nodiscard]] virtual bool interrupted() const { return false; }
};

// `prompt_to_stderr`: standard output is not the terminal, so prompts go where the user sees
// them without mixing into the results. Ctrl-C (SIGINT) no longer ends the program: at a
// prompt it drops the line, and while a statement runs it interrupts the database named by
// interrupt_on_ctrl_c (interrupt_pending() tells that a Ctrl-C came, and clears).
[[nodiscard]] std::unique_ptr<LineInput> terminal_input(bool prompt_to_stderr);
[[nodiscard]] std::unique_ptr<LineInput> stream_input(std::istream& in);
[[nodiscard]] bool interrupt_pending();
// The database a Ctrl-C interrupts (none: only noted); a request made at a prompt is dropped
// by the next statement, so it may stay set for the whole session.
void interrupt_on_ctrl_c(pelmora::Database* db);

}  // namespace pelmora_sql
