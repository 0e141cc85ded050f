// The run and chat commands: load one model, generate with the console token sink and
// report the statistics on standard error.
#pragma once

#include <iosfwd>
#include <string>

#include "apps/halvoren/command_options.h"
#include "engine/runtime/session/generation_result.h"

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

// The chat REPL over `in`: one model for every turn, so each turn reuses the KV cache of
// the conversation so far. /exit and /quit end it, /clear and /reset empty it, /stats shows
// the cache. End of input ends with 0; a read error or input that is not UTF-8 with 1.
int run_chat_command(const std::string& model_path, const GenerationCommandOptions& options, std::istream& in,
                     std::ostream& out, std::ostream& err);

// True when `text` is well-formed UTF-8 (no overlongs, surrogates or values past U+10FFFF).
[[nodiscard]] bool is_valid_utf8(std::string_view text);

}  // namespace halvoren
