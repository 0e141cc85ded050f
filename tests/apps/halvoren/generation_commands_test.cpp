#include "apps/halvoren/generation_commands.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "apps/halvoren/cli_main.h"
#include "apps/halvoren/console_generation.h"
#include "apps/halvoren/synthetic_model.h"
#include "engine/compute/kernels/kernel_table.h"
#include "engine/runtime/model/model_runtime.h"
#include "platform/process.h"
#include "tests/apps/halvoren/program_run.h"
#include "tests/support/scripted_model.h"
#include "tests/support/shared_models.h"
#include "tests/support/temp_dir.h"

namespace halvoren {
namespace {

TEST(RunCommand, StatsLineRatesAndSuffix) {
    GenerationResult r;
    r.prompt_tokens = 10;
    r.prefix_cache_tokens = 4;
    r.generated_tokens = 20;
    r.prefill_time = {0, 500'000'000};
    r.decode_time = {2, 0};
    r.nvme_bytes_read = 3 * 1024 * 1024;
    EXPECT_EQ(run_stats_line(r),
              "\n[Halvoren] prompt=10 tok (cached=4 tok | 12.0 tok/s) | gen=20 tok (10.00 tok/s) | TTFT=500 ms | "
              "NVMe=3.00 MiB | MoE hits=0/0\n");
    // A zero prefill gives a rate of 0, never a division by zero; the suffix shows rounds.
    r.prefill_time = {};
    r.speculative_rounds = 3;
    r.drafted_tokens = 8;
    r.accepted_tokens = 6;
    EXPECT_EQ(run_stats_line(r),
              "\n[Halvoren] prompt=10 tok (cached=4 tok | 0.0 tok/s) | gen=20 tok (10.00 tok/s) | TTFT=0 ms | "
              "NVMe=3.00 MiB | MoE hits=0/0 | Speculative=6/8 (75% acc, 3 rounds)\n");
}

// The load line names the kernel path that runs: native, and with either switch that
// forces a table. Each run is its own process, as the switches are read once.
TEST(RunCommand, LoadLineNamesTheKernelPathThatRuns) {
    auto model = write_synthetic_model("dense");
    ASSERT_TRUE(model.has_value());
    const CpuFeatures f = detect_cpu_features();
    const bool vector = f.avx2 && f.fma;
    const std::string native = f.avx512 ? "x86_64 AVX-512" : vector ? "x86_64 AVX2+FMA" : "Scalar-Unrolled";
    const std::pair<const char*, std::string> cases[] = {
        {"HALVOREN_FORCE_SCALAR=0 HALVOREN_FORCE_AVX2=0", native},
        {"HALVOREN_FORCE_SCALAR=0 HALVOREN_FORCE_AVX2=1", vector ? "x86_64 AVX2+FMA" : "Scalar-Unrolled"},
        {"HALVOREN_FORCE_SCALAR=1 HALVOREN_FORCE_AVX2=0", "Scalar-Unrolled"},
    };
    for (const auto& [env, text] : cases) {
        const auto run = testing::run_halvoren({"run", *model, "--prompt", "a", "--temp", "0", "--max-tokens", "1"}, env);
        EXPECT_EQ(run.status, 0) << env << "\n" << run.err;
        EXPECT_NE(run.err.find("| SIMD: " + text + " (1 thread) |"), std::string::npos) << env << "\n" << run.err;
    }
    (void)remove_synthetic_model(*model);
}

TEST(RunCommand, GeneratesStoryTextFromARealModel) {
    HALVOREN_SHARED_MODEL(path, "stories260K.gguf");
    for (const char* precision : {"f32", "f16", "q8"}) {
        std::ostringstream out;
        std::ostringstream err;
        const std::vector<std::string> args = {"halvoren",     "run", path, "--prompt", "Once upon a time", "--temp",
                                               "0",            "--max-tokens", "40", "--kv-prec", precision};
        EXPECT_EQ(cli_main(args, out, err), 0) << err.str();
        EXPECT_NE(out.str().find("little"), std::string::npos) << out.str();
        EXPECT_EQ(out.str().back(), '\n');
        EXPECT_NE(err.str().find("Loaded llama (llama)"), std::string::npos) << err.str();
        EXPECT_NE(err.str().find("[Halvoren] prompt="), std::string::npos) << err.str();
        EXPECT_NE(err.str().find("gen=40 tok"), std::string::npos) << err.str();
    }
    std::ostringstream out;
    std::ostringstream err;
    EXPECT_EQ(cli_main({"halvoren", "run", "/nonexistent/model.gguf", "--prompt", "x"}, out, err), 1);
    EXPECT_EQ(err.str().rfind("error: ", 0), 0u) << err.str();
}

}  // namespace
}  // namespace halvoren

namespace halvoren {
namespace {

struct ChatRun {
    int status = 0;
    std::string out;
    std::string err;
};

ChatRun chat(const std::string& path, const std::string& input) {
    GenerationCommandOptions options;
    options.load = default_model_load_options();
    options.load.context_len = 512;
    options.generation.temperature = 0.0f;
    options.generation.max_tokens = 16;
    std::istringstream in(input);
    std::ostringstream out;
    std::ostringstream err;
    ChatRun run;
    run.status = run_chat_command(path, options, in, out, err);
    run.out = out.str();
    run.err = err.str();
    return run;
}

TEST(ChatCommand, TurnsReuseTheCacheAndCommandsWork) {
    HALVOREN_SHARED_MODEL(path, "stories260K.gguf");
    const ChatRun run = chat(path, "/stats\n\n  Tell me a story  \nAnd then?\nWhat did the dog do?\n/stats\n/clear\n"
                                   "/help\n/EXIT\n/frob\n/usr is a folder\n");
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_NE(run.out.find("Halvoren Interactive Chat | llama (llama) [profile=balanced]"), std::string::npos);
    EXPECT_NE(run.out.find("[Halvoren] KV cached=0/512 tok | matvec_calls=0 (0.00 GFLOP/s)"), std::string::npos)
        << run.out;
    EXPECT_NE(run.out.find("[Halvoren] Conversation history and prefix KV-cache cleared.\n"), std::string::npos);
    // /help lists the commands; a single /word that is none of them is answered as unknown
    // and never sent to the model, whatever its case.
    EXPECT_NE(run.out.find("[Halvoren] Commands: /clear or /reset empties the conversation"), std::string::npos);
    EXPECT_NE(run.out.find("\n> [Halvoren] unknown command '/EXIT'; /help lists the commands\n"), std::string::npos);
    EXPECT_NE(run.out.find("\n> [Halvoren] unknown command '/frob'; /help lists the commands\n"), std::string::npos);
    // The first turn starts cold; each later one finds the turns before it, replies included,
    // in the cache (all of a reply but a last token that was never forwarded); a line with
    // more than one word is a user turn even when it starts with "/", and after /clear it
    // starts cold again.
    struct Stats {
        uint64_t prompt, cached, gen;
    };
    std::vector<Stats> turns;
    for (size_t at = run.err.find("[prompt="); at != std::string::npos; at = run.err.find("[prompt=", at + 1)) {
        Stats t{};
        ASSERT_EQ(std::sscanf(run.err.c_str() + at, "[prompt=%" SCNu64 " tok (cached=%" SCNu64, &t.prompt, &t.cached), 2);
        ASSERT_EQ(std::sscanf(run.err.c_str() + run.err.find("gen=", at), "gen=%" SCNu64, &t.gen), 1);
        turns.push_back(t);
    }
    ASSERT_EQ(turns.size(), 4u) << run.err;
    EXPECT_EQ(turns[0].cached, 0u);
    for (size_t i = 1; i < 3; ++i) EXPECT_GE(turns[i].cached, turns[i - 1].prompt + turns[i - 1].gen - 1) << run.err;
    EXPECT_EQ(turns[3].cached, 0u);
    const size_t later_stats = run.out.find("KV cached=", run.out.find("KV cached=") + 1);
    ASSERT_NE(later_stats, std::string::npos);
    EXPECT_GT(std::stoull(run.out.substr(later_stats + 10)), turns[2].cached);
    EXPECT_TRUE(run.out.ends_with("\n> \n")) << run.out;  // end of input
}

// A line that is not UTF-8 is refused with a message and the conversation goes on: the next
// turn still finds the first one in the cache.
TEST(ChatCommand, ExitAndInvalidInput) {
    HALVOREN_SHARED_MODEL(path, "stories260K.gguf");
    const ChatRun quit = chat(path, "   /quit   \nnever read\n");
    EXPECT_EQ(quit.status, 0);
    EXPECT_TRUE(quit.err.empty()) << quit.err;
    const ChatRun bad = chat(path, "Tell me a story\ncaf\xC3\nAnd then?\n");
    EXPECT_EQ(bad.status, 0) << bad.err;
    EXPECT_NE(bad.out.find("\n> [Halvoren] That line is not valid UTF-8 text and was not sent; the conversation goes "
                           "on.\n\n> "),
              std::string::npos)
        << bad.out;
    const size_t second = bad.err.find("[prompt=", bad.err.find("[prompt=") + 1);
    ASSERT_NE(second, std::string::npos) << bad.err;
    EXPECT_EQ(bad.err.find("cached=0", second), std::string::npos) << bad.err;
    EXPECT_FALSE(is_valid_utf8("\xED\xA0\x80"));  // a surrogate
    EXPECT_FALSE(is_valid_utf8("\xC0\xAF"));      // an overlong form
    EXPECT_TRUE(is_valid_utf8("caf\xC3\xA9 \xF0\x9F\x98\x80"));
}

// A prefill that has run longer than its threshold shows "prefill: done/total tokens" and
// the rate on the progress line, and erases it before the answer; under the threshold it
// writes nothing.
TEST(ConsoleGeneration, LongPrefillShowsProgress) {
    HALVOREN_SHARED_MODEL(path, "stories260K.gguf");
    ModelLoadOptions load = default_model_load_options();
    load.context_len = 512;
    auto runtime = load_model(path, load);
    ASSERT_TRUE(runtime) << runtime.error().message();
    std::vector<uint32_t> prompt(300);
    for (size_t i = 0; i < prompt.size(); ++i) prompt[i] = 3 + static_cast<uint32_t>(i % 500);
    for (const auto threshold : {std::chrono::milliseconds(0), std::chrono::milliseconds(3'600'000)}) {
        runtime->truncate_cache(0);
        std::ostringstream err;
        {
            ProgressLine progress(err, true);
            ASSERT_TRUE(prefill_showing_progress(*runtime, prompt, 0, &progress, threshold));
        }
        if (threshold.count() == 0) {
            EXPECT_TRUE(err.str().starts_with("\r\x1b[Kprefill: 128/300 tokens | ")) << err.str();
            EXPECT_TRUE(err.str().ends_with(" tok/s\r\x1b[K")) << err.str();
        } else {
            EXPECT_EQ(err.str(), "");
        }
        EXPECT_EQ(runtime->cached_tokens().size(), prompt.size());
    }
}

// Lines from a list; a stop (Ctrl-C) is pressed before the reply to the line at `stop_at`,
// or after the reply has shown `stop_after_pieces` pieces.
class PressedStopLines final : public ChatLines {
public:
    PressedStopLines(std::vector<std::string> lines, size_t stop_after_asks)
        : lines_(std::move(lines)), stop_after_asks_(stop_after_asks) {}
    Read read_line(std::string& line) override {
        if (next_ == lines_.size()) return Read::End;
        line = lines_[next_++];
        asks_ = 0;
        return Read::Line;
    }
    bool stop_requested() override { return !spent_ && ++asks_ > stop_after_asks_; }
    void forget_stop() override { spent_ = true; }

private:
    std::vector<std::string> lines_;
    size_t next_ = 0;
    size_t stop_after_asks_;
    size_t asks_ = 0;
    bool spent_ = false;
};

// Nothing of the reply is printed once the stop is pressed: not the piece that was about to
// be shown, not the text the generation still held back.
TEST(ChatCommand, NothingIsPrintedAfterTheStop) {
    testing::TempDir dir;
    std::vector<std::string> script;
    for (int i = 0; i < 40; ++i) script.push_back("w" + std::to_string(i) + "-");
    const std::string model = testing::write_scripted_model(dir.file("long.gguf"), script, "Long");
    GenerationCommandOptions options;
    options.load = default_model_load_options();
    options.load.context_len = 512;
    options.generation.temperature = 0.0f;
    options.generation.max_tokens = 30;
    for (const size_t shown : {size_t{0}, size_t{3}}) {
        PressedStopLines lines({"go on"}, shown);
        std::ostringstream out, err;
        EXPECT_EQ(run_chat_command(model, options, lines, out, err), 0) << err.str();
        const std::string text = out.str();
        const size_t reply = text.find("\n> ");
        const size_t stopped = text.find("\n[Halvoren] Reply stopped");
        ASSERT_NE(reply, std::string::npos);
        ASSERT_NE(stopped, std::string::npos) << text;
        const std::string answer = text.substr(reply + 3, stopped - reply - 3);
        std::string expected;
        for (size_t i = 0; i < shown; ++i) expected += script[i];
        EXPECT_EQ(answer, expected) << text;
    }
}

}  // namespace
}  // namespace halvoren

namespace halvoren {
namespace {

// Ctrl-C on the built program, as a terminal sends it (SIGINT): during a reply it stops the
// reply at once and the conversation goes on; at the prompt it ends the chat with status 0.
// The scripted model's answer is 1000 tokens long, far longer than the time it is given.
TEST(ChatBinary, CtrlCStopsTheReplyThenEndsTheChat) {
    testing::TempDir dir;
    std::vector<std::string> script;
    for (int i = 0; i < 1000; ++i) script.push_back("w" + std::to_string(i) + "-");
    const std::string model = testing::write_scripted_model(dir.file("long.gguf"), script, "Long");
    platform::SpawnOptions o;
    o.stdin_mode = platform::StdioMode::Pipe;
    o.stdout_mode = platform::StdioMode::Pipe;
    o.stderr_mode = platform::StdioMode::Null;
    o.new_process_group = false;
    auto child = platform::ChildProcess::spawn(
        {HALVOREN_CLI_BINARY, "chat", model, "--temp", "0", "--ctx", "2048", "--max-tokens", "1500", "--threads", "1"}, o);
    ASSERT_TRUE(child);
    std::string out;
    // Reads until `text` shows after `from`, for at most 30 s.
    const auto read_until = [&](std::string_view text, size_t from) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (out.find(text, from) == std::string::npos && std::chrono::steady_clock::now() < deadline) {
            pollfd p{child->stdout_fd(), POLLIN, 0};
            if (::poll(&p, 1, 100) <= 0) continue;
            char buf[4096];
            const ssize_t n = ::read(child->stdout_fd(), buf, sizeof buf);
            if (n <= 0) break;
            out.append(buf, static_cast<size_t>(n));
        }
        return out.find(text, from) != std::string::npos;
    };
    const auto say = [&](std::string_view line) { return ::write(child->stdin_fd(), line.data(), line.size()) > 0; };
    ASSERT_TRUE(read_until("Commands: /clear", 0)) << out;
    ASSERT_TRUE(say("go on\n"));
    ASSERT_TRUE(read_until("w3-", 0)) << out;
    ::kill(child->pid(), SIGINT);
    ASSERT_TRUE(read_until("[Halvoren] Reply stopped; the conversation is kept", 0)) << out.substr(out.size() - 200);
    EXPECT_EQ(out.find("w999-"), std::string::npos);  // the reply did not run to its end
    // The conversation, and the KV cache of the stopped reply, are still there.
    ASSERT_TRUE(say("/stats\n"));
    ASSERT_TRUE(read_until("[Halvoren] KV cached=", 0)) << out;
    const size_t cached_at = out.find("[Halvoren] KV cached=") + 21;
    EXPECT_GT(std::stoull(out.substr(cached_at)), 4u) << out.substr(cached_at, 40);
    ASSERT_TRUE(read_until("\n> ", cached_at));
    ::kill(child->pid(), SIGINT);
    std::optional<platform::ExitStatus> status;
    for (int i = 0; i < 1000 && !status; ++i) {
        auto polled = child->try_wait();
        ASSERT_TRUE(polled);
        status = *polled;
        if (!status) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_TRUE(status) << "Ctrl-C at the prompt did not end the chat";
    EXPECT_EQ(status->exit_code, 0);
}

}  // namespace
}  // namespace halvoren
