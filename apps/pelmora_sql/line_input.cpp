#include "apps/pelmora_sql/line_input.h"

#include <cstdio>
#include <cstdlib>

#include <readline/history.h>
#include <readline/readline.h>

namespace pelmora_sql {

namespace {

class TerminalInput : public LineInput {
public:
    explicit TerminalInput(bool prompt_to_stderr) {
        if (prompt_to_stderr) rl_outstream = stderr;
        // A tab is a tab in SQL, not a file-name completion.
        rl_bind_key('\t', rl_insert);
    }
    std::optional<std::string> read(const std::string& prompt) override {
        char* line = readline(prompt.c_str());
        if (!line) return std::nullopt;
        std::string out(line);
        std::free(line);
        if (out.find_first_not_of(" \t") != std::string::npos) add_history(out.c_str());
        return out;
    }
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

}  // namespace pelmora_sql
