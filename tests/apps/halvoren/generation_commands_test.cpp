#include "apps/halvoren/generation_commands.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "apps/halvoren/cli_main.h"
#include "tests/support/shared_models.h"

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
    const ChatRun run = chat(path, "/stats\n\n  Tell me a story  \nAnd then?\n/stats\n/clear\n/EXIT\n");
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_NE(run.out.find("Halvoren Interactive Chat | llama (llama) [profile=balanced]"), std::string::npos);
    EXPECT_NE(run.out.find("[Halvoren] KV cached=0/512 tok | matvec_calls=0 (0.00 GFLOP/s)"), std::string::npos)
        << run.out;
    EXPECT_NE(run.out.find("[Halvoren] Conversation history and prefix KV-cache cleared.\n"), std::string::npos);
    // First turn starts cold, the second reuses the first turn's positions, and /EXIT is a
    // user turn after /clear, which starts cold again.
    std::vector<uint64_t> cached;
    for (size_t at = run.err.find("(cached="); at != std::string::npos; at = run.err.find("(cached=", at + 1)) {
        cached.push_back(std::stoull(run.err.substr(at + 8)));
    }
    ASSERT_EQ(cached.size(), 3u) << run.err;
    EXPECT_EQ(cached[0], 0u);
    EXPECT_GT(cached[1], 10u);
    EXPECT_EQ(cached[2], 0u);
    const size_t later_stats = run.out.find("KV cached=", run.out.find("KV cached=") + 1);
    ASSERT_NE(later_stats, std::string::npos);
    EXPECT_GT(std::stoull(run.out.substr(later_stats + 10)), cached[1]);
    EXPECT_TRUE(run.out.ends_with("\n> \n")) << run.out;  // end of input
}

TEST(ChatCommand, ExitAndInvalidInput) {
    HALVOREN_SHARED_MODEL(path, "stories260K.gguf");
    const ChatRun quit = chat(path, "   /quit   \nnever read\n");
    EXPECT_EQ(quit.status, 0);
    EXPECT_TRUE(quit.err.empty()) << quit.err;
    const ChatRun bad = chat(path, "caf\xC3\n");
    EXPECT_EQ(bad.status, 1);
    EXPECT_EQ(bad.err, "error: I/O error: stream did not contain valid UTF-8\n");
    EXPECT_FALSE(is_valid_utf8("\xED\xA0\x80"));  // a surrogate
    EXPECT_FALSE(is_valid_utf8("\xC0\xAF"));      // an overlong form
    EXPECT_TRUE(is_valid_utf8("caf\xC3\xA9 \xF0\x9F\x98\x80"));
}

}  // namespace
}  // namespace halvoren
