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
        EXPECT_NE(err.str().find("Loaded stories260K (llama)"), std::string::npos) << err.str();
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
