/*
 * Tests the end-to-end model benchmark, first its option scan and then complete runs inside the
 * test process. The runs get string streams in place of the standard ones, so the report and the
 * error text can be searched afterwards. Without a model path the command makes a synthetic model
 * of its own, dense by default or with experts on request. Speeds vary, so the checks look for
 * fixed parts of the report such as token counts, cache reuse and expert lookups.
 */
#include "apps/halvoren/bench_model_command.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

namespace halvoren {
namespace {

// The table covers which word becomes the model path and which values survive. The first plain
// word wins, so "other" is passed over, and "-n.gguf" is a path only because it follows "--". In
// the last row --profile does not take "eco" as its value, so "eco" becomes the path, and the
// later --prompt-tokens replaces 5 with 7.
TEST(BenchModel, OptionScan) {
    struct Case {
        std::vector<std::string> words;
        std::optional<std::string> path;
        uint64_t prompt_tokens, gen_tokens;
        KvPrecision precision;
    };
    const Case cases[] = {
        {{}, std::nullopt, 16, 8, KvPrecision::F16},
        {{"--prompt-tokens", "1", "--gen-tokens", "1"}, std::nullopt, 2, 1, KvPrecision::F16},
        {{"--gen-tokens", "x"}, std::nullopt, 16, 8, KvPrecision::F16},  // "x" is the bad value
        {{"-m.gguf", "--", "-n.gguf"}, "-n.gguf", 16, 8, KvPrecision::F16},
        {{"--kv-prec", "Q8", "m.gguf", "other"}, "m.gguf", 16, 8, KvPrecision::Q8},
        {{"--kv-prec", "f64"}, std::nullopt, 16, 8, KvPrecision::F16},  // "f64" is the bad value, not a path
        {{"--synthetic", "turbo", "m.gguf"}, "m.gguf", 16, 8, KvPrecision::F16},
        {{"--profile", "eco", "--prompt-tokens", "+5", "--prompt-tokens", "7"}, "eco", 7, 8, KvPrecision::F16},
    };
    for (const Case& c : cases) {
        const BenchModelOptions o = parse_bench_model_options(c.words);
        EXPECT_EQ(o.model_path, c.path);
        EXPECT_EQ(o.prompt_tokens, c.prompt_tokens);
        EXPECT_EQ(o.gen_tokens, c.gen_tokens);
        EXPECT_EQ(o.kv_precision, c.precision);
    }
    // A refused value leaves the default in the field, as the table shows with F16, so the error
    // text is what tells a caller that something was wrong.
    EXPECT_EQ(parse_bench_model_options(std::vector<std::string>{"--kv-prec", "f64"}).option_error,
              "--kv-prec expects f32, f16 or q8, got 'f64'");
    EXPECT_EQ(parse_bench_model_options(std::vector<std::string>{"--synthetic", "turbo"}).option_error,
              "--synthetic expects dense or moe, got 'turbo'");
    EXPECT_EQ(parse_bench_model_options(std::vector<std::string>{"--gen-tokens", "0"}).option_error,
              "--gen-tokens expects a positive integer, got '0'");
    // A value that is too small but usable is raised and noted, unlike 0 or "x", which are errors.
    EXPECT_EQ(parse_bench_model_options(std::vector<std::string>{"--prompt-tokens", "1"}).notes,
              std::vector<std::string>{"--prompt-tokens 1 is below the 2 tokens a turn needs; using 2"});
    EXPECT_EQ(parse_bench_model_options(std::vector<std::string>{"--ring-slots", "1"}).ring_slots, 1u);
    EXPECT_EQ(parse_bench_model_options(std::vector<std::string>{"--gen-tokens", "x"}).option_error,
              "--gen-tokens expects a positive integer, got 'x'");
    EXPECT_EQ(parse_bench_model_options(std::vector<std::string>{"-m.gguf"}).unknown_options,
              std::vector<std::string>{"-m.gguf"});
    // The value is matched without regard to case and stored in lower case.
    EXPECT_EQ(parse_bench_model_options(std::vector<std::string>{"--synthetic", "MoE"}).synthetic, "moe");
    // With 5 as the second argument the ids alternate between 3 and 4; with 0 they stay at 3. A
    // count of 1 still gives two tokens, the least a turn needs.
    EXPECT_EQ(bench_cold_prompt(5, 5), (std::vector<uint32_t>{3, 4, 3, 4, 3}));
    EXPECT_EQ(bench_cold_prompt(1, 0), (std::vector<uint32_t>{3, 3}));
}

TEST(BenchModel, SyntheticDenseRunReportsBothTurnsAndRemovesTheFile) {
    std::ostringstream out, err;
    auto done = run_bench_model(std::vector<std::string>{}, out, err);
    ASSERT_TRUE(done.has_value()) << done.error().message();
    const std::string text = out.str();
    // The process id in the name lets the search at the end look for this run's file and not one
    // left by another process.
    const std::string name = "halvoren_bench_synthetic_dense_" + std::to_string(getpid());
    // The model is named by its declared general name.
    EXPECT_EQ(text.rfind("Halvoren End-to-End Model Benchmark | Halvoren-Bench-Dense-256 (llama)\n", 0), 0u) << text;
    EXPECT_NE(text.find("GPU-Resident: no-cuda\n"), std::string::npos);
    EXPECT_NE(text.find("Turn 1 (Cold Batched Prefill) : prompt=16 tok @"), std::string::npos) << text;
    EXPECT_NE(text.find("decode=8 tok"), std::string::npos);
    // Either count is accepted: the second turn has to reuse at least the 16 prompt tokens of the
    // first, which leaves one or two of its 18 to compute.
    const bool cached = text.find("Turn 2 (Warm Prefix KV-Cache) : prompt=18 tok (cached=16 tok") != std::string::npos ||
                        text.find("Turn 2 (Warm Prefix KV-Cache) : prompt=18 tok (cached=17 tok") != std::string::npos;
    EXPECT_TRUE(cached) << text;
    // A dense model has no experts, so there are no lookups to count.
    EXPECT_NE(text.find("MoE hits=0/0\n"), std::string::npos);
    EXPECT_EQ(err.str(), "");
    // The private folder and the file are gone.
    std::error_code ec;
    const auto options = std::filesystem::directory_options::skip_permission_denied;
    // The file would sit in a folder directly below the temporary directory, so one level is
    // searched. Other programs use that directory too, hence the option and the error codes for
    // folders that cannot be read.
    for (const auto& entry : std::filesystem::directory_iterator(std::filesystem::temp_directory_path(), options, ec)) {
        if (!entry.is_directory(ec)) continue;
        EXPECT_FALSE(std::filesystem::exists(entry.path() / (name + ".gguf"), ec)) << entry.path();
    }
}

}  // namespace
}  // namespace halvoren

namespace halvoren {
namespace {

// Runs the same benchmark on the model with experts, with just 2 new tokens.
TEST(BenchModel, SyntheticMoeRunsThroughTheExpertStore) {
    std::ostringstream out, err;
    auto done = run_bench_model(std::vector<std::string>{"--synthetic", "moe", "--gen-tokens", "2"}, out, err);
    ASSERT_TRUE(done.has_value()) << done.error().message();
    const std::string text = out.str();
    EXPECT_NE(text.find("Halvoren-Bench-MoE-4x256 (llama)"), std::string::npos) << text;
    // 2 of 4 experts per token on each of 4 layers: the cold turn has routed lookups.
    EXPECT_EQ(text.find("Turn 1 (Cold Batched Prefill) : prompt=16 tok"), text.find("Turn 1"));
    const size_t hits = text.find("MoE hits=");
    ASSERT_NE(hits, std::string::npos);
    // "MoE hits=0/0" is 12 characters long, so this compares the start of the figure. It rejects a
    // turn without lookups but accepts one without hits: "MoE hits=0/32" is cut to "MoE hits=0/3",
    // which differs.
    EXPECT_NE(text.substr(hits, 12), "MoE hits=0/0") << text;
}

}  // namespace
}  // namespace halvoren
