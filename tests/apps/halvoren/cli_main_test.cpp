#include "apps/halvoren/cli_main.h"

#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdio>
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
    // A typo must not look like success: the usage goes to standard error, status 2.
    for (const char* word : {"RUN", "", "Inspect", "bench_io", "--version"}) {
        auto r = run_cli({word, "ignored"});
        EXPECT_EQ(r.status, 2) << word;
        EXPECT_EQ(r.out, "") << word;
        EXPECT_EQ(r.err, usage_text()) << word;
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
        {{"run", "--prompt", "word"}, run_short},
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

TEST(CliMain, CommandsNotBuiltYet) {
    struct Case {
        std::vector<std::string> args;
        std::string command;
    };
    const Case cases[] = {
        {{"ui"}, "ui"},
        {{"serve", "--port", "8080"}, "serve"},
    };
    for (const auto& c : cases) {
        auto r = run_cli(c.args);
        EXPECT_EQ(r.status, 1) << c.command;
        EXPECT_EQ(r.err, "error: the '" + c.command + "' command is not available yet\n");
    }
    auto bare = run_cli({});
    EXPECT_EQ(bare.out,
              "Halvoren v0.1.0 \xE2\x80\x94 No CLI subcommand given; launching Halvoren Studio Web UI (run `halvoren "
              "--help` for CLI usage)...\n");
    EXPECT_EQ(bare.status, 1);
    EXPECT_EQ(bare.err, "error: the 'ui' command is not available yet\n");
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
    EXPECT_EQ(run_binary("halp", true).out, usage_text());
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
    EXPECT_EQ(cut_err.out, "error: I/O error: unexpected end of file\n");
    EXPECT_EQ(run_binary("inspect", true).out, "Usage: halvoren inspect <model.gguf>\n");
}

// Option values tried as a new user would: typos are reported, thread counts bounded.
TEST(HalvorenBinary, UnknownOptionsAndThreadBound) {
    HALVOREN_SHARED_MODEL(model, "stories260K.gguf");
    const auto run = testing::run_halvoren({"run", model, "--prompt", "Once", "--max_tokens", "3", "--max-tokens", "2",
                                            "--threads", "100000", "--temp", "0", "--ctx", "12x", "-x"});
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

TEST(HalvorenBinary, BenchModelOnItsSyntheticModelHasNoTokenizerWarning) {
    const auto run = testing::run_halvoren({"bench-model", "--gen-tokens", "1", "--prompt-tokens", "2"});
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.err, "");
    EXPECT_NE(run.out.find("Turn 2 (Warm Prefix KV-Cache)"), std::string::npos) << run.out;
}

}  // namespace
}  // namespace halvoren
