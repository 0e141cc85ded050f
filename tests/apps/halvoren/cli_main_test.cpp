#include "apps/halvoren/cli_main.h"

#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include "apps/halvoren/serve_command.h"
#include "platform/socket.h"
#include "tests/apps/halvoren/program_run.h"
#include "tests/support/gguf_writer.h"
#include "tests/support/shared_models.h"
#include "tests/support/temp_dir.h"

namespace halvoren {
namespace {

// The usage text as users see it, written out independently of the program.
const char* const kUsage[] = {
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

struct CliRun {
    int status;
    std::string out;
    std::string err;
};

CliRun run_cli(std::vector<std::string> args) {
    args.insert(args.begin(), "halvoren");
    std::ostringstream out, err;
    int status = cli_main(args, out, err);
    return {status, out.str(), err.str()};
}

std::string usage_text() {
    std::string text;
    for (const char* line : kUsage) text += std::string(line) + "\n";
    return text;
}

TEST(CliMain, UsageTextForHelpAndUnknownWords) {
    ASSERT_EQ(std::size(kUsage), 21u);
    for (const char* word : {"--help", "-h", "help"}) {
        auto r = run_cli({word, "ignored"});
        EXPECT_EQ(r.status, 0) << word;
        EXPECT_EQ(r.out, usage_text()) << word;
        EXPECT_EQ(r.err, "") << word;
    }
    // A typo must not look like success: it is named, then the usage, on standard error.
    for (const char* word : {"frob", "RUN", "", "Inspect", "bench_io", "--version"}) {
        auto r = run_cli({word, "ignored"});
        EXPECT_EQ(r.status, 2) << word;
        EXPECT_EQ(r.out, "") << word;
        EXPECT_EQ(r.err, "error: unknown command '" + std::string(word) + "'\n" + usage_text()) << word;
    }
    for (const char* line : kUsage) EXPECT_FALSE(std::string_view(line).ends_with(" ")) << line;
}

TEST(CliMain, UsageLinesOfCommandsMissingArguments) {
    struct Case {
        std::vector<std::string> args;
        std::string line;
    };
    const std::string run_long =
        "Usage: halvoren run <model.gguf> --prompt \"...\" [--system \"...\"] [--max-tokens N] [--temp F] [--top-k N] "
        "[--top-p F] [--ctx N] [--kv-prec f32|f16|q8] [--threads N] [--ring-slots N] [--seed N]\n";
    const std::string run_short = "Usage: halvoren run <model.gguf> --prompt \"Your prompt here\"\n";
    const Case cases[] = {
        {{"run"}, run_long},
        {{"run", "m.gguf"}, run_short},
        {{"run", "--"}, run_long},
        // An empty or missing value is the option's own error (TextOptionsRefuseMissingAndEmptyValues).
        {{"run", "m.gguf", "--prompt", ""}, "error: --prompt expects a prompt, got ''\n"},
        {{"run", "m.gguf", "--prompt"}, "error: --prompt expects a prompt, got nothing\n"},
        {{"run", "m.gguf", "--system", "--prompt", "x"}, run_short},
        {{"chat"},
         "Usage: halvoren chat <model.gguf> [--system \"...\"] [--max-tokens N] [--temp F] [--top-k N] [--top-p F] "
         "[--ctx N] [--kv-prec f16|q8|f32] [--threads N] [--ring-slots N]\n"},
        {{"inspect"}, "Usage: halvoren inspect <model.gguf>\n"},
        {{"plan"}, "Usage: halvoren plan <model.gguf> [--vram-gb <N>] [--ram-gb <N>] [--ctx <N>]\n"},
        {{"bench-io"},
         "Usage: halvoren bench-io <model.gguf> [--passes <N>] [--ring-slots <N>] [--workers <N>] [--compute-ms <N>] "
         "[--keep-cache]\n"},
    };
    for (const auto& c : cases) {
        auto r = run_cli(c.args);
        EXPECT_EQ(r.status, 2) << c.args[0];
        EXPECT_EQ(r.err, c.line) << c.args[0];
        EXPECT_EQ(r.out, "");
    }
}

// --help and -h after any command word print the command's help on standard output, status
// 0, before any value is checked; an option's value is never a request for help, and the
// word is not a model path. The help starts with the command's usage line and lists options.
TEST(CliMain, HelpAfterEveryCommandWord) {
    struct Case {
        std::vector<std::string> args;
        std::string first_line;
    };
    const std::string run_long =
        "Usage: halvoren run <model.gguf> --prompt \"...\" [--system \"...\"] [--max-tokens N] [--temp F] [--top-k N] "
        "[--top-p F] [--ctx N] [--kv-prec f32|f16|q8] [--threads N] [--ring-slots N] [--seed N]";
    const Case cases[] = {
        {{"hw", "--help"}, "Usage: halvoren hw"},
        {{"inspect", "-h"}, "Usage: halvoren inspect <model.gguf>"},
        {{"inspect", "m.gguf", "--help"}, "Usage: halvoren inspect <model.gguf>"},
        {{"plan", "--help"}, "Usage: halvoren plan <model.gguf> [--vram-gb <N>] [--ram-gb <N>] [--ctx <N>]"},
        {{"plan", "m.gguf", "--ctx", "5", "-h"}, "Usage: halvoren plan <model.gguf> [--vram-gb <N>] [--ram-gb <N>] [--ctx <N>]"},
        {{"bench-io", "m.gguf", "--help"},
         "Usage: halvoren bench-io <model.gguf> [--passes <N>] [--ring-slots <N>] [--workers <N>] [--compute-ms <N>] "
         "[--keep-cache]"},
        {{"bench-compute", "--rows", "9", "--help"}, "Usage: halvoren bench-compute [--rows N] [--cols N] [--iters N] [--threads N]"},
        {{"bench-model", "-h"},
         "Usage: halvoren bench-model [<model.gguf> | --synthetic dense|moe] [--prompt-tokens N] [--gen-tokens N]"},
        {{"run", "--help"}, run_long},
        {{"run", "m.gguf", "--max-tokens", "-5", "--help"}, run_long},
        {{"chat", "m.gguf", "-h"},
         "Usage: halvoren chat <model.gguf> [--system \"...\"] [--max-tokens N] [--temp F] [--top-k N] [--top-p F] "
         "[--ctx N] [--kv-prec f16|q8|f32] [--threads N] [--ring-slots N]"},
        {{"ui", "--help"}, "Usage: halvoren ui [<model.gguf>] [options]"},
        {{"serve", "--port", "1", "-h"}, "Usage: halvoren serve [<model.gguf>] [options]"},
    };
    for (const auto& c : cases) {
        auto r = run_cli(c.args);
        EXPECT_EQ(r.status, 0) << c.args[0] << " " << c.args.back();
        EXPECT_TRUE(r.out.starts_with(c.first_line + "\n")) << r.out;
        EXPECT_TRUE(r.out.find("\nOptions:\n") != std::string::npos || r.out.ends_with("\nNo options.\n")) << r.out;
        EXPECT_EQ(r.err, "") << c.args[0];
    }
    // A prompt may be "-h": the model is then looked for, and is missing.
    EXPECT_EQ(run_cli({"run", "/nonexistent/m.gguf", "--prompt", "-h"}).status, 1);
    auto dash = run_cli({"inspect", "-m.gguf"});
    EXPECT_EQ(dash.status, 2);
    EXPECT_EQ(dash.err, "error: '-m.gguf' is not a model path; a path that begins with '-' goes after --\n");
}

// Every option a command's help lists, given a value of the kind the help names, is taken
// by that command: no warning, no error about it, and the issue's once-undocumented options
// are all there. A model path that does not exist ends each run before anything is done.
TEST(CliMain, HelpListsTheOptionsEachCommandTakes) {
    testing::TempDir dir;
    const std::string file = dir.file("f.gguf");
    testing::write_file(file, {});
    const std::string key_file = dir.file("key.txt");
    std::ofstream(key_file) << "k\n";
    const std::string absent = "/nonexistent/m.gguf";
    struct Command {
        std::vector<std::string> before;  // up to the options
        std::vector<std::string> after;   // ends the run quickly
        std::vector<std::string> must_list;
    };
    const std::pair<std::string, Command> commands[] = {
        {"run", {{"run", absent, "-p", "x"}, {}, {"-p", "-n", "--chat", "--min-p", "--repeat-penalty", "--no-gpu",
                                                 "--mmproj", "--draft-model", "--draft-tokens"}}},
        {"chat", {{"chat", absent}, {}, {"-n", "--min-p", "--repeat-penalty", "--no-gpu", "--mmproj", "--draft-model"}}},
        {"serve", {{"serve", absent}, {"--port", "0"}, {"--port", "--host", "--open", "--no-gpu", "--mmproj",
                                                        "--draft-model", "--draft-tokens", "--api-key-file"}}},
        {"ui", {{"ui", absent}, {"--port", "0"}, {"--port", "--host"}}},
        {"plan", {{"plan", absent}, {}, {"--vram-gb"}}},
        {"bench-io", {{"bench-io", absent}, {}, {"--workers"}}},
        {"bench-model", {{"bench-model", absent}, {}, {"--kv-prec", "--threads"}}},
        {"bench-compute", {{"bench-compute"}, {"--cols", "18446744073709551615"}, {"--rows", "--threads"}}},
    };
    const auto sample = [&](std::string_view placeholder) -> std::string {
        if (placeholder == "N") return "40";
        if (placeholder == "F") return "0.5";
        if (placeholder == "FILE") return file;
        if (placeholder == "KEYFILE") return key_file;
        if (placeholder == "HOST") return "127.0.0.1";
        const size_t bar = placeholder.find('|');
        return std::string(bar == std::string_view::npos ? placeholder : placeholder.substr(0, bar));
    };
    for (const auto& [command, c] : commands) {
        const std::string help = run_cli({command, "--help"}).out;
        std::istringstream lines(help.substr(help.find("\nOptions:\n") + 10));
        std::string line;
        size_t listed = 0;
        while (std::getline(lines, line)) {
            ASSERT_TRUE(line.starts_with("  -")) << command << ": " << line;
            // "  --max-tokens, -n N   what": names, then the value's placeholder when there is one.
            std::istringstream words(line.substr(0, line.find("  ", 2)));
            std::vector<std::string> names;
            std::optional<std::string> value;
            for (std::string w; words >> w;) {
                if (w.starts_with("-")) {
                    if (w.ends_with(",")) w.pop_back();
                    names.push_back(w);
                } else {
                    value = sample(w);
                }
            }
            for (const std::string& name : names) {
                std::vector<std::string> args = c.before;
                args.push_back(name);
                if (value) args.push_back(*value);
                args.insert(args.end(), c.after.begin(), c.after.end());
                const auto r = run_cli(args);
                EXPECT_EQ(r.status, 1) << command << " " << name << ": " << r.err;
                EXPECT_EQ(r.err.find("warning: unknown option"), std::string::npos) << command << " " << name << r.err;
                EXPECT_EQ(r.err.find("error: " + name), std::string::npos) << command << " " << name << r.err;
                ++listed;
            }
        }
        EXPECT_GT(listed, 0u) << command;
        for (const std::string& name : c.must_list) {
            const bool found = help.find(" " + name + " ") != std::string::npos || help.find(" " + name + ",") != std::string::npos;
            EXPECT_TRUE(found) << command << " lists no " << name;
        }
    }
}

// Every numeric option of every command, given a value that is no number of its kind, or
// none: one line naming the option and the value, status 2, and nothing opened or started.
// A count that must be positive takes no 0, and a generation's --ctx nothing below 33.
TEST(CliMain, BadNumericValuesStopEveryCommand) {
    const std::string positive = "a positive integer", count = "a non-negative integer";
    const std::string context = "an integer from 33 to 4294967295", plan_context = "an integer from 1 to 4294967295";
    const std::string at_least_0 = "a number of at least 0", unit = "a number from 0 to 1";
    const std::vector<std::string> run = {"run", "/nonexistent/m.gguf", "-p", "hi"};
    const std::vector<std::string> chat = {"chat", "/nonexistent/m.gguf"};
    // A gateway that got past its options would fail to load this, not serve for ever.
    const std::string absent = "/nonexistent/m.gguf";
    const std::vector<std::string> serve = {"serve", absent};
    const std::vector<std::string> plan = {"plan", absent};
    struct Option {
        std::vector<std::string> command;
        std::string name;
        std::string expects;
        bool real = false;
    };
    const Option options[] = {
        {run, "--max-tokens", positive},      {run, "-n", positive},         {run, "--temp", at_least_0, true},
        {run, "--top-k", count},              {run, "--top-p", unit, true},  {run, "--min-p", unit, true},
        {run, "--repeat-penalty", "a number above 0", true},                 {run, "--seed", count},
        {run, "--ctx", context},              {run, "--ring-slots", positive}, {run, "--threads", count},
        {run, "--draft-tokens", positive},
        {chat, "--max-tokens", positive},     {chat, "--temp", at_least_0, true}, {chat, "--threads", count},
        {chat, "--ctx", context},
        {serve, "--port", "a port number (0 to 65535)"},                     {{"ui", absent}, "--ctx", context},
        {serve, "--threads", count},          {serve, "--ring-slots", positive},
        {serve, "--draft-tokens", positive},
        {plan, "--vram-gb", at_least_0, true}, {plan, "--ram-gb", at_least_0, true}, {plan, "--ctx", plan_context},
        {{"bench-io", "m.gguf"}, "--passes", positive},                     {{"bench-io", "m.gguf"}, "--ring-slots", positive},
        {{"bench-io", "m.gguf"}, "--workers", positive},                    {{"bench-io", "m.gguf"}, "--compute-ms", count},
        {{"bench-compute"}, "--rows", positive}, {{"bench-compute"}, "--cols", positive},
        {{"bench-compute"}, "--iters", positive}, {{"bench-compute"}, "--threads", count},
        {{"bench-model"}, "--prompt-tokens", positive}, {{"bench-model"}, "--gen-tokens", positive},
        {{"bench-model"}, "--threads", count}, {{"bench-model"}, "--ring-slots", positive},
    };
    const std::vector<std::string> not_integers = {"-5", "abc", "", "1.5", "18446744073709551616", "+", " 7"};
    const std::vector<std::string> not_numbers = {"abc", "", "1,5", "0x10", "-", "1e", "nan", "inf", "1e999"};
    for (const Option& o : options) {
        std::vector<std::string> values = o.real ? not_numbers : not_integers;
        if (o.name == "--port") values.push_back("65536");
        if (o.expects == positive || o.expects == context || o.expects == plan_context)
            values.insert(values.end(), {"0", "+0"});
        if (o.expects == plan_context) values.push_back("4294967296");
        if (o.expects == context) values.insert(values.end(), {"32", "4294967296"});
        if (o.expects == at_least_0 || o.expects == unit) values.insert(values.end(), {"-1", "-0.001"});
        if (o.expects == unit) values.insert(values.end(), {"1.01", "2", "5"});
        if (o.name == "--repeat-penalty") values.insert(values.end(), {"0", "-1"});
        for (const std::string& value : values) {
            std::vector<std::string> args = o.command;
            args.insert(args.end(), {o.name, value});
            const auto r = run_cli(args);
            EXPECT_EQ(r.status, 2) << o.name << " '" << value << "'";
            EXPECT_EQ(r.err, "error: " + o.name + " expects " + o.expects + ", got '" + value + "'\n");
            EXPECT_EQ(r.out, "") << o.name;
        }
        std::vector<std::string> last = o.command;
        last.push_back(o.name);
        const auto r = run_cli(last);
        EXPECT_EQ(r.status, 2) << o.name;
        EXPECT_EQ(r.err, "error: " + o.name + " expects " + o.expects + ", got nothing\n");
    }
}

// The edges of each range are taken: the command goes past its options (and fails on the
// model that is not there, status 1), with no option error.
TEST(CliMain, RangeEdgesAreTaken) {
    const std::string absent = "/nonexistent/m.gguf";
    const std::vector<std::vector<std::string>> cases = {
        {"run", absent, "-p", "x", "--temp", "0", "--top-p", "0", "--min-p", "1", "--repeat-penalty", "0.01"},
        {"run", absent, "-p", "x", "--top-p", "1", "--min-p", "0", "--ctx", "33", "--top-k", "0", "--threads", "0"},
        {"chat", absent, "--ctx", "4294967295", "--temp", "2.5"},
        {"serve", absent, "--port", "0", "--draft-tokens", "1"},
        {"plan", absent, "--vram-gb", "0", "--ram-gb", "0.5", "--ctx", "33"},
        {"bench-io", absent, "--passes", "1", "--ring-slots", "1", "--workers", "1", "--compute-ms", "0"},
    };
    for (const auto& args : cases) {
        const auto r = run_cli(args);
        EXPECT_EQ(r.status, 1) << args[0] << ": " << r.err;
        EXPECT_EQ(r.err.find(" expects "), std::string::npos) << r.err;
    }
}

// Every option that takes a text (a prompt, a path, a host, a key) refuses a missing, an
// empty or a blank value, and an option standing in its place, with status 2 naming it;
// nothing is loaded, bound or opened.
TEST(CliMain, TextOptionsRefuseMissingAndEmptyValues) {
    const std::string absent = "/nonexistent/m.gguf";
    struct Option {
        std::vector<std::string> command;
        std::string name;
        std::string expects;
    };
    const std::vector<std::string> run = {"run", absent, "-n", "1"};
    const Option options[] = {
        {run, "--prompt", "a prompt"},
        {run, "-p", "a prompt"},
        {run, "--system", "a system prompt"},
        {run, "--mmproj", "a file path"},
        {run, "--draft-model", "a file path"},
        {{"chat", absent}, "--system", "a system prompt"},
        {{"chat", absent}, "--mmproj", "a file path"},
        {{"serve", absent}, "--host", "a host name or address"},
        {{"serve", absent}, "--api-key", "a key"},
        {{"serve", absent}, "--api-key-file", "a file path"},
        {{"ui", absent}, "--host", "a host name or address"},
        {{"ui", absent}, "--api-key", "a key"},
        {{"serve", absent}, "--draft-model", "a file path"},
    };
    for (const Option& o : options) {
        // A prompt is free text: "--port" is taken as one (and the run goes on to fail on the model).
        const bool free_text = o.expects == "a prompt" || o.expects == "a system prompt";
        for (const std::string& value : {std::string(""), std::string("  "), std::string("--port")}) {
            if (free_text && value == "--port") continue;
            std::vector<std::string> args = o.command;
            args.insert(args.end(), {o.name, value});
            if (value == "--port") args.push_back("0");
            if (o.name != "--prompt" && o.name != "-p" && args[0] == "run") args.insert(args.end(), {"-p", "x"});
            const auto r = run_cli(args);
            EXPECT_EQ(r.status, 2) << o.name << " '" << value << "'";
            EXPECT_EQ(r.err, "error: " + o.name + " expects " + o.expects + ", got '" + value + "'\n") << o.name;
            EXPECT_EQ(r.out, "");
        }
        std::vector<std::string> last = o.command;
        if (o.name != "--prompt" && o.name != "-p" && last[0] == "run") last.insert(last.end(), {"-p", "x"});
        last.push_back(o.name);
        const auto r = run_cli(last);
        EXPECT_EQ(r.status, 2) << o.name;
        EXPECT_EQ(r.err, "error: " + o.name + " expects " + o.expects + ", got nothing\n") << o.name;
    }
}

// A named value nobody knows, or a file an option names that is not there, stops the command
// with status 2 and one line naming the option, the value and what is accepted (a file: its
// path), before anything is loaded, bound or written; a bench-model value is never taken as
// its model path.
TEST(CliMain, BadNamedValuesAndMissingFilesStopEveryCommand) {
    testing::TempDir dir;
    const std::string m = "/nonexistent/m.gguf";
    const std::string profile = "expects eco, balanced or hpc, got ";
    const std::string kv = "expects f32, f16 or q8, got ";
    struct Case {
        std::vector<std::string> args;
        std::string err;
    };
    const Case cases[] = {
        {{"run", m, "-p", "x", "--profile", "turbo"}, "--profile " + profile + "'turbo'"},
        {{"chat", m, "--profile"}, "--profile " + profile + "nothing"},
        {{"serve", m, "--profile", "fast"}, "--profile " + profile + "'fast'"},
        {{"run", m, "-p", "x", "--kv-prec", "bogus"}, "--kv-prec " + kv + "'bogus'"},
        {{"ui", m, "--kv-prec", "q4"}, "--kv-prec " + kv + "'q4'"},
        {{"bench-model", "--kv-prec", "bogus"}, "--kv-prec " + kv + "'bogus'"},
        {{"bench-model", "--kv-prec"}, "--kv-prec " + kv + "nothing"},
        {{"bench-model", "--synthetic", "bogus"}, "--synthetic expects dense or moe, got 'bogus'"},
        {{"run", m, "-p", "x", "--mmproj", "/nonexistent/p.gguf"}, "--mmproj: no such file: /nonexistent/p.gguf"},
        {{"chat", m, "--draft-model", "/nonexistent/d.gguf"}, "--draft-model: no such file: /nonexistent/d.gguf"},
        {{"serve", m, "--mmproj", dir.path()}, "--mmproj: not a file: " + dir.path()},
        {{"serve", m, "--api-key-file", "/nonexistent/key"}, "--api-key-file: no such file: /nonexistent/key"},
        {{"ui", "--api-key-file", dir.path()}, "--api-key-file: not a file: " + dir.path()},
        {{"serve", "--api-key-file", "/dev/null"}, "--api-key-file: not a file: /dev/null"},
    };
    for (const Case& c : cases) {
        const auto r = run_cli(c.args);
        EXPECT_EQ(r.status, 2) << c.args[0];
        EXPECT_EQ(r.err, "error: " + c.err + "\n");
        EXPECT_EQ(r.out, "");
    }
    EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
}

// A value the command changes to one it can run with gets one "note: " line on standard error
// that says what was changed and why, and the run goes on with it; a projector named by
// --mmproj that cannot be opened is an error, not a silent run without images.
TEST(CliMain, ChangedValuesAreNoted) {
    HALVOREN_SHARED_MODEL(model, "stories260K.gguf");
    HALVOREN_SHARED_MODEL(other_vocab, "TinyStories-656K-Q2_K.gguf");
    std::string long_prompt;
    for (int i = 0; i < 200; ++i) long_prompt += "Once upon a time ";
    struct Case {
        std::vector<std::string> args;
        int status;
        std::vector<std::string> err;  // lines, or line starts, in order
        std::string out;                // a part of the report
    };
    const std::vector<Case> cases = {
        {{"bench-compute", "--rows", "7", "--cols", "300", "--iters", "1"}, 0,
         {"note: --rows 7 is below 256, the fewest rows the benchmark measures; using 256\n",
          "note: --cols 300 is not a multiple of 256 (the largest quantisation block); using 512\n"},
         "Matrix     : 256 x 512 |"},
        {{"bench-model", "--prompt-tokens", "1", "--gen-tokens", "1"}, 0,
         {"note: --prompt-tokens 1 is below the 2 tokens a turn needs; using 2\n"}, "prompt=2 tok @"},
        {{"bench-model", "--prompt-tokens", "300", "--gen-tokens", "1"}, 0,
         {"note: --prompt-tokens 300 does not fit a context of 256 with the room kept for new tokens; each turn keeps "
          "its last 224\n"},
         "prompt=224 tok @"},
        {{"bench-io", model, "--workers", "20"}, 0,
         {"note: --workers 20 is more than the 8 I/O threads a stream uses; using 8\n"}, "io_workers=8 |"},
        {{"run", model, "--ctx", "512", "-n", "8", "--temp", "0", "-p", long_prompt}, 0,
         // The room for the answer is at its floor of 32: only a larger context helps.
         {"Loaded ", "note: the prompt has 802 tokens; a context of 512 with room for 32 new ones keeps its last 480 "
                     "(the first 322 are dropped; raise --ctx)\n",
          "[Halvoren] prompt=480 tok (cached=0 tok"},
         ""},
        {{"run", model, "--ctx", "512", "-n", "200", "--temp", "0", "-p", long_prompt}, 0,
         {"Loaded ", "note: the prompt has 802 tokens; a context of 512 with room for 200 new ones keeps its last 312 "
                     "(the first 490 are dropped; raise --ctx or lower --max-tokens)\n"},
         ""},
        {{"plan", model, "--ctx", "99999999"}, 0,
         {"note: the model holds at most 2048 positions; the plan is for 2048, not the 99999999 asked for\n"},
         "(ctx=2048)"},
        {{"bench-io", model, "--ring-slots", "100"}, 0,
         {"note: --ring-slots 100 is more than the model's 5 layers; using 5\n"}, "ring_slots=5 |"},
        {{"run", model, "--ring-slots", "100", "--threads", "1", "-n", "1", "-p", "Hi"}, 0,
         {"note: --ring-slots 100 is more than the model's 5 layers; using 5\n", "Loaded "}, ""},
        {{"bench-model", model, "--ring-slots", "9", "--threads", "1", "--prompt-tokens", "4", "--gen-tokens", "1"}, 0,
         {"note: --ring-slots 9 is more than the model's 5 layers; using 5\n"}, " (1 thread) | "},
        {{"run", model, "--ctx", "100000", "-n", "1", "-p", "Hi"}, 0,
         {"note: the model holds at most 2048 positions; the context is 2048, not the 100000 asked for\n", "Loaded "},
         ""},
        {{"run", model, "--draft-model", other_vocab, "-n", "2", "-p", "Hi"}, 0,
         {"note: the draft model has a vocabulary of 2048 tokens and the model 512; speculative decoding is off\n"},
         ""},
        {{"run", model, "--draft-model", model, "--draft-tokens", "99", "-n", "4", "--temp", "0", "-p", "Hi"}, 0,
         {"note: --draft-tokens 99 is more than the 16 a round can draft; using 16\n", "Loaded "}, ""},
        {{"run", model, "--mmproj", model, "-n", "1", "-p", "Hi"}, 1, {"error: --mmproj " + model + ": "}, ""},
    };
    for (const Case& c : cases) {
        const auto r = run_cli(c.args);
        EXPECT_EQ(r.status, c.status) << c.args[0] << " " << c.args[1] << ": " << r.err;
        size_t at = 0;
        for (const std::string& line : c.err) {
            const size_t found = r.err.find(line, at);
            ASSERT_NE(found, std::string::npos) << "missing '" << line << "' in:\n" << r.err;
            EXPECT_TRUE(found == 0 || r.err[found - 1] == '\n') << line;
            at = found + line.size();
        }
        EXPECT_NE(r.out.find(c.out), std::string::npos) << r.out;
    }
    // A count of one is said in the singular.
    const auto one = run_cli({"run", model, "--threads", "1", "-n", "1", "-p", "Hi"});
    EXPECT_NE(one.err.find(" (1 thread) | "), std::string::npos) << one.err;
}

// Every command that opens a model says a missing file with one kind prefix, and a cut
// file as incomplete, with the size it needs and the size it has.
TEST(CliMain, FileErrorsReadOncePerCommand) {
    HALVOREN_SHARED_MODEL(model, "stories260K.gguf");
    testing::TempDir dir;
    const std::string absent = dir.file("absent.gguf");
    const std::string cut = dir.file("cut.gguf");
    std::filesystem::copy_file(model, cut);
    const uint64_t full = std::filesystem::file_size(model);
    const uint64_t kept = full / 2;
    std::filesystem::resize_file(cut, kept);
    const auto commands = [](const std::string& path) {
        return std::vector<std::vector<std::string>>{
            {"inspect", path},  {"plan", path},         {"bench-io", path},
            {"run", path, "-p", "x"}, {"chat", path},  {"serve", path, "--port", "0"},
            {"bench-model", path, "--prompt-tokens", "2", "--gen-tokens", "1"},
        };
    };
    for (const auto& args : commands(absent)) {
        const auto r = run_cli(args);
        EXPECT_EQ(r.status, 1) << args[0];
        EXPECT_EQ(r.err, "error: I/O error: No such file or directory (" + absent + ")\n") << args[0];
    }
    const std::string incomplete = "the file is incomplete: its tensors need ";
    for (const auto& args : commands(cut)) {
        const auto r = run_cli(args);
        EXPECT_EQ(r.status, 1) << args[0];
        const bool bare = args[0] == "inspect" || args[0] == "plan";
        EXPECT_TRUE(r.err.starts_with("error: " + std::string(bare ? "" : "core error: ") + incomplete)) << r.err;
        EXPECT_NE(r.err.find(" bytes, the file has " + std::to_string(kept) + " (tensor '"), std::string::npos) << r.err;
        const uint64_t needed = std::stoull(r.err.substr(r.err.find(incomplete) + incomplete.size()));
        EXPECT_GT(needed, kept);
        EXPECT_LE(needed, full);
    }
}

// A taken port names the command and option that choose another, also for the start without
// arguments, which takes no options itself.
TEST(CliMain, BusyPortHintNamesACommandThatWorks) {
    auto taken = platform::TcpListener::bind("127.0.0.1", 0);
    ASSERT_TRUE(taken);
    const std::string port = std::to_string(taken->port());
    struct Case {
        std::string command;
        std::string hint;
    };
    for (const Case& c : {Case{"serve", "halvoren serve --port N"}, Case{"ui", "halvoren ui --port N"},
                          Case{"", "halvoren ui --port N"}}) {
        std::ostringstream out, err;
        const std::vector<std::string> args = {"--port", port};
        EXPECT_EQ(run_gateway_command(c.command, args, out, err), 1);
        EXPECT_EQ(err.str(), "error: port " + port + " on 127.0.0.1 is already in use by another program; stop it or "
                                 "choose another port with `" + c.hint + "`\n");
        EXPECT_EQ(out.str(), "");
    }
}

// Commands without options of their own say what they ignore; a model path after the
// gateway's options is taken, a second one refused.
TEST(CliMain, IgnoredArgumentsAreSaid) {
    HALVOREN_SHARED_MODEL(model, "stories260K.gguf");
    const auto hw = run_cli({"hw", "--bogus"});
    EXPECT_EQ(hw.status, 0);
    EXPECT_EQ(hw.err, "warning: unknown option '--bogus' ignored\n");
    const auto inspect = run_cli({"inspect", model, "--bogus", "extra"});
    EXPECT_EQ(inspect.status, 0);
    EXPECT_EQ(inspect.err, "warning: unknown option '--bogus' ignored\nwarning: unexpected argument 'extra' ignored\n");
    // (A path that is not there: a gateway that dropped the word would fail to load it, not serve.)
    const auto two = run_cli({"serve", "/nonexistent/m.gguf", "--port", "0", "other.gguf"});
    EXPECT_EQ(two.status, 2);
    EXPECT_EQ(two.err,
              "error: unexpected argument 'other.gguf': the gateway takes one model path, given '/nonexistent/m.gguf'\n");
    const auto after = run_cli({"serve", "--port", "0", "--ctx", "32", model});
    EXPECT_EQ(after.status, 2);  // the options are checked first, with the path after them
    EXPECT_EQ(after.err, "error: --ctx expects an integer from 33 to 4294967295, got '32'\n");
}

// The built program itself: exit statuses and bytes on its real standard streams.
// Captures standard output, or standard error when `want_stderr` is set.
CliRun run_binary(const std::string& args, bool want_stderr = false) {
    std::string cmd = std::string(HALVOREN_CLI_BINARY) + " " + args + (want_stderr ? " 2>&1 >/dev/null" : " 2>/dev/null");
    FILE* p = popen(cmd.c_str(), "r");
    std::string out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    int status = pclose(p);
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, out, ""};
}

TEST(HalvorenBinary, HelpAndStatuses) {
    auto help = run_binary("--help");
    EXPECT_EQ(help.status, 0);
    EXPECT_EQ(help.out, usage_text());
    auto typo = run_binary("halp");
    EXPECT_EQ(typo.status, 2);
    EXPECT_EQ(typo.out, "");
    EXPECT_EQ(run_binary("halp", true).out, "error: unknown command 'halp'\n" + usage_text());
    EXPECT_EQ(run_binary("inspect").status, 2);
    testing::TempDir dir;
    testing::GgufWriter w;
    w.tensor("a", {8}, testing::ggml_id::kF32);
    auto bytes = w.build().bytes;
    bytes.resize(bytes.size() / 2);
    testing::write_file(dir.file("cut.gguf"), bytes);
    auto cut = run_binary("inspect " + dir.file("cut.gguf"));
    EXPECT_EQ(cut.status, 1);
    EXPECT_EQ(cut.out, "");
    auto cut_err = run_binary("inspect " + dir.file("cut.gguf"), true);
    EXPECT_EQ(cut_err.out, "error: I/O error: unexpected end of file (" + dir.file("cut.gguf") + ")\n");
    EXPECT_EQ(run_binary("inspect", true).out, "Usage: halvoren inspect <model.gguf>\n");
}

// Option values tried as a new user would: typos are reported, thread counts bounded.
TEST(HalvorenBinary, UnknownOptionsAndThreadBound) {
    HALVOREN_SHARED_MODEL(model, "stories260K.gguf");
    const auto run = testing::run_halvoren({"run", model, "--prompt", "Once", "--max_tokens", "3", "--max-tokens", "2",
                                            "--threads", "100000", "--temp", "0", "-x"});
    EXPECT_EQ(run.status, 0) << run.err;
    std::smatch m;
    ASSERT_TRUE(std::regex_search(run.err, m,
                                  std::regex("^warning: unknown option '--max_tokens' ignored\n"
                                             "warning: unknown option '-x' ignored\n"
                                             "note: --threads 100000 is more than 4 x ([0-9]+) logical processors; "
                                             "using ([0-9]+)\nLoaded ")))
        << run.err;
    EXPECT_NE(run.err.find("(" + m[2].str() + " threads)"), std::string::npos) << run.err;
    EXPECT_NE(run.err.find("gen=2 tok"), std::string::npos) << run.err;
    // Values of known options are not options: a prompt may start with dashes.
    const auto dashes = testing::run_halvoren({"run", model, "--prompt", "--not-an-option", "--max-tokens", "1"});
    EXPECT_EQ(dashes.status, 0);
    EXPECT_EQ(dashes.err.find("warning: unknown option"), std::string::npos) << dashes.err;
}

// Asked for help, no command makes a file, a folder or a server: run in an empty folder that
// is also HOME and TMPDIR, each answers at once and the folder stays empty. After "--" a
// path that begins with "-" is read; without it the word is refused.
TEST(HalvorenBinary, HelpCreatesNothingAndDashPathsNeedDoubleDash) {
    testing::TempDir dir;
    const std::string in_dir = "cd '" + dir.path() + "' && HOME='" + dir.path() + "' TMPDIR='" + dir.path() + "'";
    const std::vector<std::vector<std::string>> asks = {
        {"serve", "--help"}, {"ui", "--help"}, {"bench-compute", "--help"}, {"bench-model", "-h"}, {"inspect", "--help"},
        {"chat", "--help"},  {"bench-io", "--help"}, {"run", "-h"},           {"plan", "-h"},         {"hw", "--help"},
        {"--help"}};
    for (const auto& args : asks) {
        const auto r = testing::run_halvoren(args, in_dir);
        EXPECT_EQ(r.status, 0) << args[0];
        EXPECT_NE(r.out.find("Usage"), std::string::npos) << args[0] << ": " << r.out;
        EXPECT_EQ(r.err, "") << args[0];
    }
    EXPECT_TRUE(std::filesystem::is_empty(dir.path()));

    testing::GgufWriter w;
    w.kv_string("general.architecture", "llama").tensor("a", {8}, testing::ggml_id::kF32);
    testing::write_file(dir.file("-m.gguf"), w.build().bytes);
    const auto refused = testing::run_halvoren({"inspect", "-m.gguf"}, in_dir);
    EXPECT_EQ(refused.status, 2);
    EXPECT_EQ(refused.err, "error: '-m.gguf' is not a model path; a path that begins with '-' goes after --\n");
    for (const char* command : {"inspect", "plan"}) {
        const auto taken = testing::run_halvoren({command, "--", "-m.gguf"}, in_dir);
        EXPECT_EQ(taken.status, 0) << command << ": " << taken.err;
    }
    const auto served = testing::run_halvoren({"serve", "--", "-m.gguf", "--port", "bad"}, in_dir);
    EXPECT_EQ(served.err, "error: --port expects a port number (0 to 65535), got 'bad'\n");
}

// A file that cannot be read names itself in the error line, whichever command read it.
TEST(HalvorenBinary, FileErrorsNameTheirPath) {
    testing::TempDir dir;
    const std::string empty = dir.file("empty.gguf");
    testing::write_file(empty, {});
    testing::GgufWriter w;
    w.kv_string("general.architecture", "llama").tensor("a", {8}, testing::ggml_id::kF32);
    auto bytes = w.build().bytes;
    bytes.resize(40);
    const std::string cut = dir.file("cut.gguf");
    testing::write_file(cut, bytes);
    for (const std::string& file : {empty, cut, dir.file("absent.gguf")}) {
        const std::vector<std::vector<std::string>> commands = {
            {"inspect", file}, {"plan", file},           {"bench-io", file}, {"run", file, "-p", "x"},
            {"chat", file},    {"bench-model", file},    {"serve", file, "--port", "0"}};
        for (const auto& args : commands) {
            const auto r = testing::run_halvoren(args);
            EXPECT_EQ(r.status, 1) << args[0] << " " << file;
            EXPECT_TRUE(r.err.starts_with("error: ")) << r.err;
            EXPECT_NE(r.err.find(file), std::string::npos) << args[0] << ": " << r.err;
        }
    }
}

TEST(HalvorenBinary, BenchModelOnItsSyntheticModelHasNoTokenizerWarning) {
    const auto run = testing::run_halvoren({"bench-model", "--gen-tokens", "1", "--prompt-tokens", "2"});
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.err, "");
    EXPECT_NE(run.out.find("Turn 2 (Warm Prefix KV-Cache)"), std::string::npos) << run.out;
}

}  // namespace
}  // namespace halvoren
