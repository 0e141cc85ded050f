/*
 * Builds the help text of a command from constant tables. Each row of kHelp holds a command's
 * usage line, its summary and up to three groups of option lines, and the groups are views of the
 * arrays above it, so run, chat, serve and ui can share the sampling and model-load lines.
 * command_usage_line and command_help both find their row through find_help and give back
 * something empty for an unknown word. The texts are plain literals: defaults and ranges quoted in
 * them have to be kept in step with the option parsers by hand.
 */
#include "apps/halvoren/command_help.h"

#include <array>
#include <span>

#include <fmt/format.h>

namespace halvoren {

namespace {

// One printed option line. Both views must point at text that lives as long as the program, as the
// literals in the tables do.
struct OptionLine {
    std::string_view names;  // the option with its value, as typed
    std::string_view what;
};

// One row of kHelp. The spans do not own their lines; they refer to the constant arrays in this
// namespace. Three groups are as many as the longest rows need, such as run with kRun, kSampling
// and kModelLoad, so a fourth group means enlarging the array.
struct CommandHelp {
    std::string_view command;
    std::string_view usage;
    std::string_view summary;
    // Printed in this order. The first group must be filled if any is, because command_help looks
    // at that one alone to decide that a command has no options.
    std::array<std::span<const OptionLine>, 3> option_groups{};  // empty spans at the end
};

// Sampling options of run and chat.
constexpr OptionLine kSampling[] = {
    {"--temp F", "temperature, at least 0; 0 always takes the likeliest token (default 0.7)"},
    {"--top-k N", "sample among the N likeliest tokens, 0 for all of them (default 40)"},
    {"--top-p F", "sample within the likeliest tokens whose probabilities add up to F, 0 to 1 (default 0.9)"},
    {"--min-p F", "drop tokens less likely than F times the likeliest one, 0 to 1 (default 0.05)"},
    {"--repeat-penalty F", "make the tokens of the last 64 less likely by this factor, above 0 (default 1.1)"},
    {"--seed N", "sampler seed, for repeatable output (default 42)"},
};

// How run, chat, serve and ui load a model.
constexpr OptionLine kModelLoad[] = {
    {"--profile eco|balanced|hpc", "load preset: context, KV precision, I/O threads (default balanced)"},
    {"--ctx N", "context length, at least 33 (default: the profile's; balanced: the model's, at most 4096)"},
    {"--kv-prec f32|f16|q8", "KV cache precision (default: the profile's)"},
    {"--threads N", "compute threads, 0 for one per logical processor (default 0)"},
    {"--ring-slots N", "staging slots for layers streamed from disk (default: from the placement plan)"},
    {"--no-gpu", "compute on the CPU only"},
    {"--mmproj FILE", "vision projector for image input (default: one found beside the model)"},
    {"--draft-model FILE", "a small model with the same vocabulary that drafts tokens (speculative decoding)"},
    {"--draft-tokens N", "tokens the draft model proposes per round, 1 to 16 (default 5)"},
};

// Shared by serve and ui, which are parsed by the same function. The variable named for --api-key
// is the one gateway_defaults_from_env reads.
constexpr OptionLine kGateway[] = {
    {"--host HOST", "address to listen on (default 127.0.0.1; any other needs an API key)"},
    {"--port N", "port to listen on, 0 for a free one (default 11434)"},
    {"--api-key KEY", "key every API request must send (default: HALVOREN_API_KEY)"},
    {"--api-key-file KEYFILE", "read the key from this file; unlike --api-key, never in the argument list"},
};

// The size options show F for a value that may have a fraction, while --ctx shows N for a whole
// number.
constexpr OptionLine kPlan[] = {
    {"--vram-gb F", "VRAM to plan with, in GiB (default: what the probe finds)"},
    {"--ram-gb F", "RAM to plan with, in GiB (default: what the probe finds)"},
    {"--ctx N", "context length the KV cache is planned for, at least 33 (default: the model's, at most 4096)"},
};
// --keep-cache takes no value, so its name stands alone in the first column.
constexpr OptionLine kBenchIo[] = {
    {"--passes N", "passes over all layers (default 1)"},
    {"--ring-slots N", "staging slots, at most the layer count (default 2)"},
    {"--workers N", "I/O threads, 1 to 8 (default 2)"},
    {"--compute-ms N", "milliseconds of simulated compute per layer (default 0)"},
    {"--keep-cache", "leave the file's pages in the OS cache after each layer"},
};
constexpr OptionLine kBenchCompute[] = {
    {"--rows N", "matrix rows, at least 256 (default 2048)"},
    {"--cols N", "matrix columns, rounded up to a multiple of 256 (default 2048)"},
    {"--iters N", "timed runs of each kernel (default 10)"},
    {"--threads N", "compute threads, 0 for one per logical processor (default 0)"},
};
// The defaults quoted here repeat the initial values in BenchModelOptions: dense, 16 prompt
// tokens, 8 generated tokens, 0 threads and F16. Change both together.
constexpr OptionLine kBenchModel[] = {
    {"--synthetic dense|moe", "the synthetic model to write when no model is given (default dense)"},
    {"--prompt-tokens N", "tokens of the cold prompt, at least 2 (default 16)"},
    {"--gen-tokens N", "tokens generated per turn (default 8)"},
    {"--threads N", "compute threads, 0 for one per logical processor (default 0)"},
    {"--kv-prec f32|f16|q8", "KV cache precision (default f16)"},
    {"--ring-slots N", "staging slots for layers streamed from disk (default: from the placement plan)"},
};
// --prompt, -p and --chat are parsed for run alone, which is why they are missing from kChat. The
// 128 repeats the value set in parse_generation_command_options.
constexpr OptionLine kRun[] = {
    {"--prompt, -p TEXT", "the prompt (required)"},
    {"--system TEXT", "a system message; the prompt then goes through the model's chat template"},
    {"--chat", "put the prompt through the model's chat template"},
    {"--max-tokens, -n N", "most tokens to generate (default 128)"},
};
// Chat has no --chat line because its parser turns the chat template on in every case. Its reply
// limit of 256 is twice the limit of run.
constexpr OptionLine kChat[] = {
    {"--system TEXT", "a system message at the start of the conversation"},
    {"--max-tokens, -n N", "most tokens per reply (default 256)"},
};
// A group of its own so that serve can list --open while ui leaves it out: ui opens the browser
// with or without the option.
constexpr OptionLine kServe[] = {
    {"--open", "also open the web page in the browser"},
};

// Rows are found by their command word, so their order has no effect. The words have to match
// kCommands in cli_main.cpp exactly. A row that ends in {} has three empty groups and is printed
// with "No options."
const CommandHelp kHelp[] = {
    {"hw", "Usage: halvoren hw",
     "Prints the CPU, RAM and GPUs the placement planner works from, and the Vulkan devices.", {}},
    {"inspect", "Usage: halvoren inspect <model.gguf>",
     "Prints a model file's summary, its metadata keys, its tensor table with file offsets and each layer's byte "
     "range; reads no tensor data.",
     {}},
    {"plan", "Usage: halvoren plan <model.gguf> [--vram-gb <N>] [--ram-gb <N>] [--ctx <N>]",
     "Computes where each layer would live on this machine (VRAM, RAM or streamed from NVMe) without loading it.",
     {kPlan}},
    {"bench-io",
     "Usage: halvoren bench-io <model.gguf> [--passes <N>] [--ring-slots <N>] [--workers <N>] [--compute-ms <N>] "
     "[--keep-cache]",
     "Streams every layer of a model from disk through the prefetcher and reports the throughput.", {kBenchIo}},
    {"bench-compute", "Usage: halvoren bench-compute [--rows N] [--cols N] [--iters N] [--threads N]",
     "Measures the CPU (and, with a CUDA driver, GPU) matrix-vector kernels of every quantised type.",
     {kBenchCompute}},
    {"bench-model",
     "Usage: halvoren bench-model [<model.gguf> | --synthetic dense|moe] [--prompt-tokens N] [--gen-tokens N]",
     "Loads a model (or writes a synthetic one) and measures a cold turn and a warm turn that reuses the KV cache.",
     {kBenchModel}},
    {"run",
     "Usage: halvoren run <model.gguf> --prompt \"...\" [--system \"...\"] [--max-tokens N] [--temp F] [--top-k N] "
     "[--top-p F] [--ctx N] [--kv-prec f32|f16|q8] [--threads N] [--ring-slots N] [--seed N]",
     "Generates text for one prompt and prints it as it comes; the statistics go to standard error.",
     {kRun, kSampling, kModelLoad}},
    {"chat",
     "Usage: halvoren chat <model.gguf> [--system \"...\"] [--max-tokens N] [--temp F] [--top-k N] [--top-p F] "
     "[--ctx N] [--kv-prec f16|q8|f32] [--threads N] [--ring-slots N]",
     "Holds a conversation on the console; type /help in it for its commands, Ctrl-C stops a reply.",
     {kChat, kSampling, kModelLoad}},
    {"serve", "Usage: halvoren serve [<model.gguf>] [options]",
     "Runs the HTTP gateway (OpenAI, Anthropic and Ollama APIs and the web page) until Ctrl-C stops it.",
     {kGateway, kServe, kModelLoad}},
    {"ui", "Usage: halvoren ui [<model.gguf>] [options]",
     "Runs the HTTP gateway as serve does and opens its web page in the browser.", {kGateway, kModelLoad}},
};

// Compares whole words with case, so "Run" finds nothing. The pointer refers to the constant table
// and stays valid; callers have to test it for null.
const CommandHelp* find_help(std::string_view command) {
    for (const CommandHelp& help : kHelp) {
        if (help.command == command) return &help;
    }
    return nullptr;
}

}  // namespace

// The view points at a literal in the table, so callers can keep it without copying.
std::string_view command_usage_line(std::string_view command) {
    const CommandHelp* help = find_help(command);
    return help ? help->usage : std::string_view();
}

std::string command_help(std::string_view command) {
    const CommandHelp* help = find_help(command);
    if (!help) return {};
    std::string out = fmt::format("{}\n{}\n", help->usage, help->summary);
    // hw and inspect end here, with three lines in all: usage, summary and "No options."
    if (help->option_groups[0].empty()) {
        out += "No options.\n";
        return out;
    }
    out += "Options:\n";
    // An empty group adds no lines, so a command with one group passes through the loop three
    // times and prints just that group. For run the groups hold 4, 6 and 9 lines, which makes 22
    // lines with the usage, the summary and "Options:".
    for (const auto& group : help->option_groups) {
        // Names are padded to 27 columns. The longest, "--profile eco|balanced|hpc", has 26
        // characters, so the descriptions line up; a name of more than 27 would push its own
        // description to the right, since the padding never cuts text.
        for (const OptionLine& line : group) fmt::format_to(std::back_inserter(out), "  {:<27} {}\n", line.names, line.what);
    }
    return out;
}

}  // namespace halvoren
