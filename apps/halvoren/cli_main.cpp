/*
 * Turns the argument list into one command run and an exit status. cli_main looks args[1] up in
 * kCommands, then walks a chain of branches. A branch that needs a model path gets it from
 * model_argument, and a branch that parses options passes the result to help_or_bad_value before
 * the command's own run function is called. Both helpers can hand back an exit status, and an
 * empty one means the command goes on. hide_secret_arguments stands apart from this path and works
 * on argv itself.
 */
#include "apps/halvoren/cli_main.h"

#include <optional>
#include <span>
#include <string_view>

#include <fmt/format.h>

#include "apps/halvoren/bench_compute_command.h"
#include "apps/halvoren/bench_io_command.h"
#include "apps/halvoren/bench_model_command.h"
#include "apps/halvoren/command_help.h"
#include "apps/halvoren/command_options.h"
#include "apps/halvoren/generation_commands.h"
#include "apps/halvoren/hw_command.h"
#include "apps/halvoren/inspect_command.h"
#include "apps/halvoren/option_scan.h"
#include "apps/halvoren/plan_command.h"
#include "apps/halvoren/serve_command.h"
#include "platform/system_info.h"

namespace halvoren {

namespace {

// The three escapes are the UTF-8 bytes of an em dash. A hex escape runs on over any hex digits
// that follow it, so the space after \x94 also marks where the escape ends.
constexpr std::string_view kStartBanner =
    "Halvoren v0.1.0 \xE2\x80\x94 No CLI subcommand given; launching Halvoren Studio Web UI (run `halvoren --help` "
    "for CLI usage)...\n";

// Printed when run has its model path but no prompt; a missing path gets the longer line from
// command_usage_line instead.
constexpr std::string_view kRunPromptUsage = "Usage: halvoren run <model.gguf> --prompt \"Your prompt here\"";

// Words that cli_main accepts as commands. A new word needs its own branch there as well, because
// a known word that no branch picks up falls through to bench-compute, and a row in kHelp, from
// which its usage and help are taken.
constexpr std::string_view kCommands[] = {"hw",  "inspect", "plan", "bench-io", "bench-compute",
                                          "bench-model", "run", "chat", "ui", "serve"};

// Returns the status as well as printing, so that a caller can write the line and leave in a
// single return statement.
int usage_error(std::ostream& err, std::string_view line) {
    err << line << '\n';
    err.flush();
    return 2;
}

// Unknown options are reported, so are changed values, and a thread count that would exhaust
// the machine is bounded.
void bound_generation_options(GenerationCommandOptions& options, std::ostream& err) {
    warn_unknown_options(err, options.unknown_options);
    write_notes(err, options.notes);
    // The bounded count is written back into the options, which run and chat receive only after
    // this call.
    options.load.compute_threads =
        bound_thread_count(options.load.compute_threads, platform::logical_processor_count(), err);
}

// The bare word "help" is left out on purpose: it counts only in the command position, where
// cli_main tests it separately, and after a command it may be a model path.
bool is_help_word(std::string_view word) { return word == "--help" || word == "-h"; }

// Each line with a write of its own.
void write_usage_text(std::ostream& channel) {
    for (const auto& line : usage_lines()) {
        channel << line << '\n';
        channel.flush();
    }
}

// --help and -h: the command's help on standard output, status 0.
int show_help(std::ostream& out, std::string_view command) {
    out << command_help(command);
    out.flush();
    return 0;
}

// A bad argument: "error: ..." and status 2, as after a usage line.
int argument_error(std::ostream& err, std::string_view message) {
    return usage_error(err, fmt::format("error: {}", message));
}

// Before a command touches anything: an unclaimed --help or -h asks for its help, then a bad
// value ends it with status 2, and so does a file an option names that is not there.
template <typename Options>
std::optional<int> help_or_bad_value(const Options& options, std::string_view command, std::ostream& out,
                                     std::ostream& err) {
    // Help is tested first, so a line holding both an unclaimed --help and a bad value prints the
    // help and ends with 0, not 2.
    if (asks_for_help(options.unknown_options)) return show_help(out, command);
    if (options.option_error) return argument_error(err, *options.option_error);
    // Compiled in only for option types that have a `load` member, such as those of run, chat, ui
    // and serve. BenchModelOptions has none, so bench-model skips the file check.
    if constexpr (requires { options.load; }) {
        if (auto missing = missing_option_file(options.load)) return argument_error(err, *missing);
    }
    return std::nullopt;
}

// Result of model_argument. When `exit` is set, `path` and `options` stay empty and must not be
// used. `options` is a view into the caller's words, while `path` is a copy.
struct ModelArgument {
    std::string path;
    std::span<const std::string> options;
    std::optional<int> exit;  // the command ends here with this status
};

// The model path of inspect, plan, bench-io, run and chat: the first argument, or the one
// after "--". A first argument that begins with "-" is never taken as a path: --help and -h
// ask for the usage, anything else is refused.
ModelArgument model_argument(std::span<const std::string> rest, std::string_view command, std::ostream& out,
                             std::ostream& err) {
    const std::string_view command_usage = command_usage_line(command);
    ModelArgument m;
    const bool after_dashes = !rest.empty() && rest[0] == "--";
    // With a leading "--" two words are needed: "--" alone gives the usage line, while "--
    // -m.gguf" gives the path "-m.gguf" and no options. Without it one word is enough. This test
    // also guards the rest[1] and rest[0] reads below.
    if (rest.size() < (after_dashes ? 2u : 1u)) {
        m.exit = usage_error(err, command_usage);
    } else if (after_dashes) {
        m.path = rest[1];
        m.options = rest.subspan(2);
    } else if (rest[0].starts_with('-')) {
        m.exit = is_help_word(rest[0])
                     ? show_help(out, command)
                     : argument_error(err, fmt::format("'{}' is not a model path; a path that begins with '-' goes "
                                                       "after --",
                                                       rest[0]));
    } else {
        m.path = rest[0];
        m.options = rest.subspan(1);
    }
    return m;
}

}  // namespace

void hide_secret_arguments(int argc, char** argv) {
    // Starts after the program name and stops one short of the end, so argv[i + 1] is a real
    // argument whenever --api-key is found.
    for (int i = 1; i + 1 < argc; ++i) {
        if (std::string_view(argv[i]) != "--api-key") continue;
        // Overwrites byte by byte up to the terminator, which stays in place, so the argument
        // keeps its length and the memory after it is untouched.
        for (char* c = argv[i + 1]; *c != '\0'; ++c) *c = '*';
        ++i;
    }
}

const std::vector<std::string>& usage_lines() {
    // Built on the first call and kept until the program ends, so the returned reference stays
    // valid for callers.
    static const std::vector<std::string> kLines = {
        "Halvoren v0.1.0",
        "Usage:",
        "  halvoren                                          Launch zero-CLI Halvoren Studio Web UI in browser",
        "  halvoren hw                                       Auto-profile host CPU, RAM, and GPU/VRAM",
        "  halvoren inspect <model.gguf>                     Inspect GGUF metadata & per-layer SSD offsets",
        "  halvoren plan <model.gguf> [--vram-gb N] [--ram-gb N] [--ctx N]",
        "                                                    Compute 3-tier VRAM/RAM/NVMe execution plan",
        "  halvoren bench-io <model.gguf> [--passes N] [--ring-slots N] [--workers N] [--compute-ms N]",
        "                                                    Benchmark async NVMe layer prefetch streaming",
        "  halvoren bench-compute [--rows N] [--cols N] [--iters N] [--threads N]",
        "                                                    Benchmark quantized CPU SIMD matvec & matmul kernels",
        "  halvoren bench-model [<model.gguf> | --synthetic dense|moe] [--prompt-tokens N] [--gen-tokens N]",
        "                                                    Benchmark end-to-end batched prefill, decode & KV reuse",
        "  halvoren run <model.gguf> --prompt \"...\" [--profile eco|balanced|hpc] [options]",
        "                                                    Run end-to-end streaming LLM text generation",
        "  halvoren chat <model.gguf> [--profile eco|balanced|hpc] [options]",
        "                                                    Interactive multi-turn chat REPL with KV reuse",
        "  halvoren ui [<model.gguf>] [--profile eco|balanced|hpc] [--port 11434] [--api-key KEY]",
        "                                                    Launch zero-CLI Halvoren Studio Web UI & Model Hub",
        "  halvoren serve [<model.gguf>] [--profile eco|balanced|hpc] [--open] [--api-key KEY]",
        "                                                    Start Universal AI Gateway (OpenAI + Anthropic + Ollama + Studio)",
    };
    return kLines;
}

int cli_main(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
    // Only the program name was given. The gateway is started with an empty command word and no
    // options, and its status becomes the exit status.
    if (args.size() < 2) {
        out << kStartBanner;
        out.flush();
        return run_gateway_command("", {}, out, err);
    }
    const std::string& command = args[1];
    bool known = false;
    for (auto c : kCommands) known = known || command == c;
    // Help words are looked at only once the word has failed to match a command, and this is the
    // one place where help goes to `out` and an error with the same text goes to `err`.
    if (!known) {
        // Asking for help succeeds; any other word is named, so a typo never looks like success.
        if (is_help_word(command) || command == "help") {
            write_usage_text(out);
            return 0;
        }
        err << "error: unknown command '" << command << "'\n";
        write_usage_text(err);
        return 2;
    }
    // A view of the words after the command, empty when there are none. It points into `args`,
    // which therefore has to outlive the command.
    std::span<const std::string> rest(args.begin() + 2, args.end());

    if (command == "hw") {
        // hw takes no options, so nothing is parsed: after the help test, leftover words only
        // cause a warning and the command still runs.
        if (asks_for_help(rest)) return show_help(out, command);
        warn_ignored_arguments(err, rest);
        return run_hw(out);
    }
    if (command == "inspect") {
        const ModelArgument m = model_argument(rest, command, out, err);
        if (m.exit) return *m.exit;
        // model_argument sees --help only in the first position; this catches it after the path,
        // as in "inspect m.gguf --help".
        if (asks_for_help(m.options)) return show_help(out, command);
        warn_ignored_arguments(err, m.options);
        return run_inspect(m.path, out, err);
    }
    if (command == "run" || command == "chat") {
        const bool run = command == "run";
        const ModelArgument m = model_argument(rest, command, out, err);
        if (m.exit) return *m.exit;
        auto options = parse_generation_command_options(run ? GenerationCommand::Run : GenerationCommand::Chat, m.options);
        if (auto stop = help_or_bad_value(options, command, out, err)) return *stop;
        // Comes after help_or_bad_value, so --help and bad values are answered before the missing
        // prompt is.
        if (run && options.prompt.empty()) return usage_error(err, kRunPromptUsage);
        // Warnings and the thread bound wait until every early exit is past, so a refused command
        // prints its one error and no warnings before it.
        bound_generation_options(options, err);
        if (run) return run_generation_command(m.path, options, out, err);
        return run_chat_on_console(m.path, options, out, err);
    }
    if (command == "ui" || command == "serve") {
        const GatewayArguments split = split_gateway_arguments(rest);
        // These parsed options serve the checks before the start. An --api-key-file is read during
        // this parse, so a file that cannot be read ends the command here with status 2.
        const auto options = parse_gateway_command_options(split.options, gateway_defaults_from_env(), command == "ui");
        if (auto stop = help_or_bad_value(options, command, out, err)) return *stop;
        if (auto path = gateway_model_path(split, options); !path) return argument_error(err, path.error());
        // The gateway receives the raw words, not `split` or `options`; changing those two here
        // would have no effect on it.
        return run_gateway_command(command, rest, out, err);
    }
    if (command == "bench-model") {
        // The parse result is a temporary that lives just long enough for the check;
        // run_bench_model is given the words themselves.
        if (auto stop = help_or_bad_value(parse_bench_model_options(rest), command, out, err)) return *stop;
        // A failure while the benchmark runs gives status 1, which keeps it apart from the 2 of a
        // bad argument.
        if (auto done = run_bench_model(rest, out, err); !done) {
            err << "error: " << done.error().message() << '\n';
            err.flush();
            return 1;
        }
        return 0;
    }
    if (command == "plan" || command == "bench-io") {
        const bool plan = command == "plan";
        const ModelArgument m = model_argument(rest, command, out, err);
        if (m.exit) return *m.exit;
        // Each arm calls help_or_bad_value with its own option type, and both give an optional
        // status, so one test after it serves plan and bench-io alike.
        const auto stop = plan ? help_or_bad_value(parse_plan_options(m.options), command, out, err)
                               : help_or_bad_value(parse_bench_io_options(m.options), command, out, err);
        if (stop) return *stop;
        return plan ? run_plan(m.path, m.options, out, err) : run_bench_io(m.path, m.options, out, err);
    }
    // bench-compute, the last of the commands
    if (auto stop = help_or_bad_value(parse_bench_compute_options(rest), command, out, err)) return *stop;
    // No test of the command word guards this point: it is reached because each of the other nine
    // words has returned above.
    return run_bench_compute(rest, out, err);
}

}  // namespace halvoren
