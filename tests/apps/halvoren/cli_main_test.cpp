#include "apps/halvoren/cli_main.h"

#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <regex>
#include <sstream>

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
        {{"run", "m.gguf", "--prompt", ""}, run_short},
        {{"run", "m.gguf", "--prompt"}, run_short},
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

// --help and -h after any command word print its usage line (or the usage text) on standard
// output, status 0, before any value is checked; an option's value is never a request for
// help, and the word is not a model path.
TEST(CliMain, HelpAfterEveryCommandWord) {
    const std::string text = usage_text();
    const std::string run_long =
        "Usage: halvoren run <model.gguf> --prompt \"...\" [--system \"...\"] [--max-tokens N] [--temp F] [--top-k N] "
        "[--top-p F] [--ctx N] [--kv-prec f32|f16|q8] [--threads N] [--ring-slots N] [--seed N]\n";
    const std::string plan = "Usage: halvoren plan <model.gguf> [--vram-gb <N>] [--ram-gb <N>] [--ctx <N>]\n";
    const std::string inspect = "Usage: halvoren inspect <model.gguf>\n";
    struct Case {
        std::vector<std::string> args;
        std::string out;
    };
    const Case cases[] = {
        {{"hw", "--help"}, text},
        {{"inspect", "-h"}, inspect},
        {{"inspect", "m.gguf", "--help"}, inspect},
        {{"plan", "--help"}, plan},
        {{"plan", "m.gguf", "--ctx", "5", "-h"}, plan},
        {{"bench-io", "m.gguf", "--help"},
         "Usage: halvoren bench-io <model.gguf> [--passes <N>] [--ring-slots <N>] [--workers <N>] [--compute-ms <N>] "
         "[--keep-cache]\n"},
        {{"bench-compute", "--rows", "9", "--help"}, text},
        {{"bench-model", "-h"}, text},
        {{"run", "--help"}, run_long},
        {{"run", "m.gguf", "--max-tokens", "-5", "--help"}, run_long},
        {{"chat", "m.gguf", "-h"},
         "Usage: halvoren chat <model.gguf> [--system \"...\"] [--max-tokens N] [--temp F] [--top-k N] [--top-p F] "
         "[--ctx N] [--kv-prec f16|q8|f32] [--threads N] [--ring-slots N]\n"},
        {{"ui", "--help"}, text},
        {{"serve", "--port", "1", "-h"}, text},
    };
    for (const auto& c : cases) {
        auto r = run_cli(c.args);
        EXPECT_EQ(r.status, 0) << c.args[0] << " " << c.args.back();
        EXPECT_EQ(r.out, c.out) << c.args[0] << " " << c.args.back();
        EXPECT_EQ(r.err, "") << c.args[0];
    }
    // A prompt may be "-h": the model is then looked for, and is missing.
    EXPECT_EQ(run_cli({"run", "/nonexistent/m.gguf", "--prompt", "-h"}).status, 1);
    auto dash = run_cli({"inspect", "-m.gguf"});
    EXPECT_EQ(dash.status, 2);
    EXPECT_EQ(dash.err, "error: '-m.gguf' is not a model path; a path that begins with '-' goes after --\n");
}

// Every numeric option of every command, given a value that is no number of its kind, or
// none: one line naming the option and the value, status 2, and nothing opened or started.
TEST(CliMain, BadNumericValuesStopEveryCommand) {
    const std::string positive = "a positive integer", count = "a non-negative integer", number = "a number";
    const std::vector<std::string> run = {"run", "/nonexistent/m.gguf", "-p", "hi"};
    const std::vector<std::string> chat = {"chat", "/nonexistent/m.gguf"};
    struct Option {
        std::vector<std::string> command;
        std::string name;
        std::string expects;
    };
    const Option options[] = {
        {run, "--max-tokens", positive},      {run, "-n", positive},         {run, "--temp", number},
        {run, "--top-k", count},              {run, "--top-p", number},      {run, "--min-p", number},
        {run, "--repeat-penalty", number},    {run, "--seed", count},        {run, "--ctx", positive},
        {run, "--ring-slots", positive},      {run, "--threads", count},     {run, "--draft-tokens", positive},
        {chat, "--max-tokens", positive},     {chat, "--temp", number},      {chat, "--threads", count},
        {{"serve"}, "--port", "a port number (0 to 65535)"},                 {{"ui"}, "--ctx", positive},
        {{"serve"}, "--threads", count},      {{"serve"}, "--ring-slots", positive},
        {{"serve"}, "--draft-tokens", positive},
        {{"plan", "/nonexistent/m.gguf"}, "--vram-gb", number},             {{"plan", "m.gguf"}, "--ram-gb", number},
        {{"plan", "m.gguf"}, "--ctx", positive},
        {{"bench-io", "m.gguf"}, "--passes", positive},                     {{"bench-io", "m.gguf"}, "--ring-slots", positive},
        {{"bench-io", "m.gguf"}, "--workers", positive},                    {{"bench-io", "m.gguf"}, "--compute-ms", count},
        {{"bench-compute"}, "--rows", positive}, {{"bench-compute"}, "--cols", positive},
        {{"bench-compute"}, "--iters", positive}, {{"bench-compute"}, "--threads", count},
        {{"bench-model"}, "--prompt-tokens", positive}, {{"bench-model"}, "--gen-tokens", positive},
        {{"bench-model"}, "--threads", count}, {{"bench-model"}, "--ring-slots", positive},
    };
    const std::vector<std::string> not_integers = {"-5", "abc", "", "1.5", "18446744073709551616", "+", " 7"};
    const std::vector<std::string> not_numbers = {"abc", "", "1,5", "0x10", "-", "1e"};
    for (const Option& o : options) {
        std::vector<std::string> values = o.expects == number ? not_numbers : not_integers;
        if (o.name == "--port") values.push_back("65536");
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
                                             "warning: --threads 100000 is more than 4 x ([0-9]+) logical processors; "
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
