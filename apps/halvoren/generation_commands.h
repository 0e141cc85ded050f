// The run and chat commands: load one model, generate with the console token sink and
// report the statistics on standard error.
#pragma once

#include <iosfwd>
#include <string>

#include "apps/halvoren/command_options.h"
#include "engine/runtime/decoding/generation_result.h"

namespace halvoren {

// Writes each piece to `out` and flushes at once; write errors are ignored; always goes on.
struct ConsoleTokenSink {
    std::ostream& out;
    bool operator()(std::string_view piece) const;
};

// "\n[Halvoren] prompt=… | MoE hits=…/…" with the speculative suffix when there were rounds.
[[nodiscard]] std::string run_stats_line(const GenerationResult& result);

// Exit status: 0, or 1 after "error: …" on `err`.
int run_generation_command(const std::string& model_path, const GenerationCommandOptions& options,
                           std::ostream& out, std::ostream& err);

// Where chat's lines come from, and whether Ctrl-C asked to stop the reply being written.
class ChatLines {
public:
    enum class Read { Line, End, Interrupted, Error };
    virtual ~ChatLines() = default;
    [[nodiscard]] virtual Read read_line(std::string& line) = 0;
    // Asked between the pieces of a reply; true stops it.
    [[nodiscard]] virtual bool stop_requested() { return false; }
    // The press that stopped a reply is spent; the prompt waits for a new one.
    virtual void forget_stop() {}
};

// The chat REPL: one model for every turn, and the conversation kept as the tokens the model
// saw and said (ChatTranscript), so a turn prefills only the template's framing and the new
// user text. /exit and /quit end it, /clear and /reset empty it, /stats shows the cache,
// /help lists the commands; another single /word is answered as unknown, not sent to the
// model, and so is a line that is not UTF-8. Ctrl-C stops the reply and keeps the
// conversation; at the prompt it ends the chat (status 0), as end of input does. A read
// error gives 1.
int run_chat_command(const std::string& model_path, const GenerationCommandOptions& options, ChatLines& in,
                     std::ostream& out, std::ostream& err);
// Over a stream, which has no Ctrl-C.
int run_chat_command(const std::string& model_path, const GenerationCommandOptions& options, std::istream& in,
                     std::ostream& out, std::ostream& err);
// Over the console's standard input, with Ctrl-C caught for the whole chat.
int run_chat_on_console(const std::string& model_path, const GenerationCommandOptions& options, std::ostream& out,
                        std::ostream& err);

// True when `text` is well-formed UTF-8 (no overlongs, surrogates or values past U+10FFFF).
[[nodiscard]] bool is_valid_utf8(std::string_view text);

}  // namespace halvoren
