#include "apps/halvoren/cli_main.h"

#include <iostream>
#include <span>
#include <string_view>

#include "apps/halvoren/bench_compute_command.h"
#include "apps/halvoren/bench_io_command.h"
#include "apps/halvoren/bench_model_command.h"
#include "apps/halvoren/command_options.h"
#include "apps/halvoren/generation_commands.h"
#include "apps/halvoren/hw_command.h"
#include "apps/halvoren/inspect_command.h"
#include "apps/halvoren/option_scan.h"
#include "apps/halvoren/plan_command.h"
#include "platform/system_info.h"

namespace halvoren {

namespace {

constexpr std::string_view kStartBanner =
    "Halvoren v0.1.0 \xE2\x80\x94 No CLI subcommand given; launching Halvoren Studio Web UI (run `halvoren --help` "
    "for CLI usage)...\n";

constexpr std::string_view kRunUsage =
    "Usage: halvoren run <model.gguf> --prompt \"...\" [--system \"...\"] [--max-tokens N] [--temp F] [--top-k N] "
    "[--top-p F] [--ctx N] [--kv-prec f32|f16|q8] [--threads N] [--ring-slots N] [--seed N]";
constexpr std::string_view kRunPromptUsage = "Usage: halvoren run <model.gguf> --prompt \"Your prompt here\"";
constexpr std::string_view kChatUsage =
    "Usage: halvoren chat <model.gguf> [--system \"...\"] [--max-tokens N] [--temp F] [--top-k N] [--top-p F] "
    "[--ctx N] [--kv-prec f16|q8|f32] [--threads N] [--ring-slots N]";
constexpr std::string_view kInspectUsage = "Usage: halvoren inspect <model.gguf>";
constexpr std::string_view kPlanUsage = "Usage: halvoren plan <model.gguf> [--vram-gb <N>] [--ram-gb <N>] [--ctx <N>]";
constexpr std::string_view kBenchIoUsage =
    "Usage: halvoren bench-io <model.gguf> [--passes <N>] [--ring-slots <N>] [--workers <N>] [--compute-ms <N>] "
    "[--keep-cache]";

constexpr std::string_view kCommands[] = {"hw",  "inspect", "plan", "bench-io", "bench-compute",
                                          "bench-model", "run", "chat", "ui", "serve"};

int usage_error(std::ostream& err, std::string_view line) {
    err << line << '\n';
    err.flush();
    return 2;
}

// Until a command's own issue lands it ends here.
int not_available(std::ostream& err, std::string_view command) {
    err << "error: the '" << command << "' command is not available yet\n";
    err.flush();
    return 1;
}

// Unknown options are reported, a thread count that would exhaust the machine is bounded.
void bound_generation_options(GenerationCommandOptions& options, std::ostream& err) {
    warn_unknown_options(err, options.unknown_options);
    options.load.compute_threads =
        bound_thread_count(options.load.compute_threads, platform::logical_processor_count(), err);
}

}  // namespace

const std::vector<std::string>& usage_lines() {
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
    if (args.size() < 2) {
        out << kStartBanner;
        out.flush();
        return not_available(err, "ui");
    }
    const std::string& command = args[1];
    bool known = false;
    for (auto c : kCommands) known = known || command == c;
    if (!known) {
        // Asking for help succeeds; any other word is a typo that must not look like success.
        const bool help = command == "--help" || command == "-h" || command == "help";
        std::ostream& channel = help ? out : err;
        for (const auto& line : usage_lines()) {
            channel << line << '\n';
            channel.flush();
        }
        return help ? 0 : 2;
    }
    std::span<const std::string> rest(args.begin() + 2, args.end());

    if (command == "hw") return run_hw(out);
    if (command == "inspect") {
        if (rest.empty()) return usage_error(err, kInspectUsage);
        return run_inspect(rest[0], out, err);
    }
    if (command == "run") {
        if (rest.empty()) return usage_error(err, kRunUsage);
        auto options = parse_generation_command_options(GenerationCommand::Run, rest.subspan(1));
        if (options.prompt.empty()) return usage_error(err, kRunPromptUsage);
        bound_generation_options(options, err);
        return run_generation_command(rest[0], options, out, err);
    }
    if (command == "chat") {
        if (rest.empty()) return usage_error(err, kChatUsage);
        auto options = parse_generation_command_options(GenerationCommand::Chat, rest.subspan(1));
        bound_generation_options(options, err);
        return run_chat_command(rest[0], options, std::cin, out, err);
    }
    if (command == "bench-model") {
        if (auto done = run_bench_model(rest, out, err); !done) {
            err << "error: " << done.error().message() << '\n';
            err.flush();
            return 1;
        }
        return 0;
    }
    if (command == "plan") {
        if (rest.empty()) return usage_error(err, kPlanUsage);
        return run_plan(rest[0], rest.subspan(1), out, err);
    }
    if (command == "bench-io") {
        if (rest.empty()) return usage_error(err, kBenchIoUsage);
        return run_bench_io(rest[0], rest.subspan(1), out, err);
    }
    if (command == "bench-compute") return run_bench_compute(rest, out, err);
    return not_available(err, command);
}

}  // namespace halvoren
