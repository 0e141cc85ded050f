/*
 * Checks the plan command at three depths: option parsing alone, the report text for a fixed
 * machine, and the built program run as a child. Parsed options go into render_plan_report
 * together with the HardwareProfile from cpu_only, so the expected sizes don't depend on the
 * computer that runs the tests. The child runs read the real machine instead and compare only
 * selected lines. The dense and MoE model files are written once for the fixture and shared by its
 * tests, which must leave them unchanged.
 */
#include "apps/halvoren/plan_command.h"

#include <gtest/gtest.h>

#include <iostream>
#include <limits>

#include "apps/halvoren/synthetic_model.h"
#include "tests/apps/halvoren/program_run.h"
#include "tests/support/gguf_writer.h"
#include "tests/support/shared_models.h"
#include "tests/support/temp_dir.h"

namespace halvoren {
namespace {

constexpr uint64_t kGiB = uint64_t{1} << 30;
constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();

// A budget is a finite number of GiB, at least 0; anything else is the option's error.
TEST(PlanOptions, GibValues) {
    struct Case {
        const char* text;
        std::optional<uint64_t> bytes;
    };
    // A number too small for a double becomes 0 and is accepted, whereas one too large becomes
    // infinity and is refused. 0.000000001 GiB is about 1.07 bytes and counts as 1. The whole text
    // has to be one decimal number, so trailing letters, a leading space, a decimal comma and
    // hexadecimal are refused.
    const Case cases[] = {
        {"0", 0},
        {"1", kGiB},
        {"1.5", kGiB + kGiB / 2},
        {"+2", 2 * kGiB},
        {".5", kGiB / 2},
        {"2.", 2 * kGiB},
        {"1e1", 10 * kGiB},
        {"-0", 0},
        {"17179869184", kMax},  // 2^34 GiB = 2^64 bytes, saturating
        {"1e-400", 0},
        {"0.000000001", 1},
        {"-3", std::nullopt},
        {"nan", std::nullopt},
        {"NaN", std::nullopt},
        {"-inf", std::nullopt},
        {"inf", std::nullopt},
        {"Infinity", std::nullopt},
        {"1e400", std::nullopt},  // past the double range: inf
        {"-1e400", std::nullopt},
        {"", std::nullopt},
        {"+", std::nullopt},
        {"-", std::nullopt},
        {"+-1", std::nullopt},
        {"12x", std::nullopt},
        {"1,5", std::nullopt},
        {" 1", std::nullopt},
        {"0x10", std::nullopt},
        {"1e", std::nullopt},
    };
    for (const auto& c : cases) {
        const PlanOptions o = parse_plan_options(std::vector<std::string>{"--vram-gb", c.text});
        EXPECT_EQ(o.vram_budget_bytes, c.bytes) << c.text;
        // Each text must either set the budget or leave an error, so a refused value can't pass
        // for an option that was not given.
        EXPECT_EQ(o.option_error.has_value(), !c.bytes) << c.text;
        if (!c.bytes) {
            EXPECT_EQ(o.option_error, "--vram-gb expects a number of at least 0, got '" + std::string(c.text) + "'");
        }
    }
}

// Each option takes the next argument as its value, whatever it looks like. With `--ctx --vram-gb
// 4`, `--vram-gb` is the bad context value and the 4 is a stray word, so no VRAM budget is set. A
// repeated option keeps its last good value: `--ram-gb 1 --ram-gb` still holds 1 GiB beside the
// error for the missing value.
TEST(PlanOptions, ScanRule) {
    using Args = std::vector<std::string>;
    struct Case {
        Args args;
        std::optional<uint64_t> vram, ram;
        std::optional<uint32_t> ctx;
        // Names that look like options but aren't known, in the order given. Plain words and
        // negative numbers such as -5 are not listed.
        Args unknown;
        bool bad = false;  // a numeric value was not taken: the command's option error
    };
    const Case cases[] = {
        {{}, {}, {}, {}, {}},
        {{"--vram-gb", "0", "--ram-gb", "2", "--ctx", "512"}, 0, 2 * kGiB, 512, {}},
        {{"--vram-gb", "-1"}, {}, {}, {}, {}, true},
        {{"--ctx", "12x"}, {}, {}, {}, {}, true},
        {{"--ctx", "-5"}, {}, {}, {}, {}, true},
        {{"--ctx", "+33"}, {}, {}, 33, {}},
        // A plan generates nothing: a context shorter than a generation's is still one to plan.
        {{"--ctx", "32"}, {}, {}, 32, {}},
        {{"--ctx", "1"}, {}, {}, 1, {}},
        {{"--ctx", "0"}, {}, {}, {}, {}, true},
        {{"--ctx", "4294967296"}, {}, {}, {}, {}, true},
        {{"--ctx", "4294967295"}, {}, {}, 4294967295u, {}},
        {{"--ram-gb"}, {}, {}, {}, {}, true},
        {{"--ram-gb", "1", "--ram-gb"}, {}, kGiB, {}, {}, true},
        {{"--ram-gb", "1", "--ram-gb", "3"}, {}, 3 * kGiB, {}, {}},
        // A bad value is taken with its option, never read as an option of its own.
        {{"--ctx", "--vram-gb", "4"}, {}, {}, {}, {}, true},
        {{"--vram_gb", "4", "stray", "-x", "-5"}, {}, {}, {}, {"--vram_gb", "-x"}},
    };
    for (const auto& c : cases) {
        const PlanOptions o = parse_plan_options(c.args);
        const std::string what = c.args.empty() ? "(none)" : c.args[0] + "...";
        EXPECT_EQ(o.vram_budget_bytes, c.vram) << what;
        EXPECT_EQ(o.ram_budget_bytes, c.ram) << what;
        EXPECT_EQ(o.context_len, c.ctx) << what;
        EXPECT_EQ(o.unknown_options, c.unknown) << what;
        EXPECT_EQ(o.option_error.has_value(), c.bad) << what;
    }
    EXPECT_EQ(parse_plan_options(Args{"--ctx", "4294967296"}).option_error,
              "--ctx expects an integer from 1 to 4294967295, got '4294967296'");
    // Only the context comes from the arguments here; the other values are defaults, and the
    // goldens below rest on some of them, such as the fifth of RAM held back.
    const PlacementRequest r = plan_request(parse_plan_options(Args{"--ctx", "99"}));
    EXPECT_EQ(r.context_len, 99u);
    EXPECT_EQ(r.vram_reserve_fraction, 0.15);
    EXPECT_EQ(r.ram_reserve_fraction, 0.2);
    EXPECT_EQ(r.ring_slots, 2u);
    EXPECT_EQ(r.kv_bytes_per_element, 2u);
}

}  // namespace
}  // namespace halvoren

namespace halvoren {
namespace {

// A machine without a GPU: 8 processors, 16 GiB of which 12 available.
HardwareProfile cpu_only() {
    HardwareProfile hw;
    hw.summary = "ram:linux-proc-meminfo, gpu:none";
    hw.logical_cpus = 8;
    hw.ram_total_bytes = 16 * kGiB;
    // Without --ram-gb the plan starts from the available memory less the 0.2 reserve: 12 GiB x
    // 0.8 gives the 9.60 GiB in the goldens.
    hw.ram_available_bytes = 12 * kGiB;
    return hw;
}

// The suite hooks are static and run once, before the first test and after the last, so the paths
// have to live in static members.
class SyntheticModels : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        dense_ = new std::string(*write_synthetic_model("dense"));
        moe_ = new std::string(*write_synthetic_model("moe"));
    }
    static void TearDownTestSuite() {
        (void)remove_synthetic_model(*dense_);
        (void)remove_synthetic_model(*moe_);
        delete dense_;
        delete moe_;
    }
    static std::string* dense_;
    static std::string* moe_;
};
std::string* SyntheticModels::dense_ = nullptr;
std::string* SyntheticModels::moe_ = nullptr;

// Returns the report, or the error's text in its place so that a failed comparison shows the
// reason. The option error is not looked at, which is why a refused value acts here as if it had
// not been given.
std::string report(const std::string& path, std::vector<std::string> args, const HardwareProfile& hw) {
    auto r = render_plan_report(path, parse_plan_options(args), hw);
    return r ? *r : "error: " + r.error().message();
}

// Sizes are shown in the unit that shows them, and a plan with nothing in VRAM says so.
TEST_F(SyntheticModels, PlanGoldens) {
    const std::string dense_head =
        "Model     : Halvoren-Bench-Dense-256 (llama) | 1.41 MiB | MoE: false\n";
    const std::string moe_head = "Model     : Halvoren-Bench-MoE-4x256 (llama) | 3.95 MiB | MoE: true\n";
    // Cache and globals make 521.50 KiB in every golden. Four dense layers of 358 KiB bring that
    // to 1953.50 KiB, the planned 1.91 MiB. A budget given as an option has no reserve taken off:
    // 0.0018 GiB is 1.84 MiB, which holds the 521.50 KiB, one resident layer and two ring slots
    // (1595.50 KiB, shown as 1.56 MiB), but not a second resident layer.
    const std::string small_globals =
        "KV-Cache  : 512.00 KiB (ctx=256) -> RAM\n"
        "Globals   : 9.50 KiB -> RAM\n";
    // Everything in RAM: exactly six lines and no warning.
    const std::string in_ram = dense_head +
                               "Strategy  : RAM-Resident\n"
                               "Budget    : Usable VRAM 0 B (planned 0 B) | Usable RAM 9.60 GiB (planned 1.91 MiB)\n" +
                               small_globals + "Layers    : 0 VRAM | 4 RAM | 0 NVMe-Stream (total 4)\n";
    EXPECT_EQ(report(*dense_, {"--vram-gb", "0"}, cpu_only()), in_ram);
    // A bad --ctx stops the command (PlanBinary); the report alone keeps the model's (256).
    EXPECT_EQ(report(*dense_, {"--vram-gb", "0", "--ctx", "12x"}, cpu_only()), in_ram);
    // So does --ram-gb without its value.
    EXPECT_EQ(report(*dense_, {"--vram-gb", "0", "--ram-gb"}, cpu_only()), in_ram);

    // A RAM budget of a few layers: the ring falls back to RAM and three layers stream.
    EXPECT_EQ(report(*dense_, {"--ram-gb", "0.0018"}, cpu_only()),
              dense_head + "Strategy  : 3-Tier-NVMe-Streaming\n"
                           "Budget    : Usable VRAM 0 B (planned 0 B) | Usable RAM 1.84 MiB (planned 1.56 MiB)\n" +
                  small_globals +
                  "Layers    : 0 VRAM | 1 RAM | 3 NVMe-Stream (total 4)\n"
                  "Ring Buf  : 2 slots x 358.00 KiB in RAM\n"
                  "NVMe I/O  : ~1.05 MiB/token theoretical stream (before MoE cache hits)\n"
                  "Warning   : GPU VRAM smaller than one layer; falling back to RAM-backed streaming ring buffer.\n");
    // Not even one layer fits: no ring, every layer streams.
    const std::string half_mib_budget =
        "Budget    : Usable VRAM 0 B (planned 0 B) | Usable RAM 524.29 KiB (planned 521.50 KiB)\n";
    // 0.0005 GiB is 524.29 KiB, so only 2.79 KiB are left after the 521.50 KiB. That is too little
    // for a 358 KiB layer, but the MoE model below takes the same remainder as its expert cache,
    // which brings its planned size up to the whole budget. Four dense layers streamed for each
    // token make the 1.40 MiB.
    EXPECT_EQ(report(*dense_, {"--ram-gb", "0.0005"}, cpu_only()),
              dense_head + "Strategy  : 3-Tier-NVMe-Streaming\n" + half_mib_budget + small_globals +
                  "Layers    : 0 VRAM | 0 RAM | 4 NVMe-Stream (total 4)\n"
                  "NVMe I/O  : ~1.40 MiB/token theoretical stream (before MoE cache hits)\n"
                  "Warning   : Single layer size (0.35 MiB) exceeds both usable VRAM and usable RAM.\n");
    // The MoE model streams its experts through the LRU cache.
    EXPECT_EQ(report(*moe_, {"--ram-gb", "0.0005"}, cpu_only()),
              moe_head + "Strategy  : MoE-Smart-LRU-Caching\n"
                         "Budget    : Usable VRAM 0 B (planned 0 B) | Usable RAM 524.29 KiB (planned 524.29 KiB)\n" +
                  small_globals +
                  "Layers    : 0 VRAM | 0 RAM | 4 NVMe-Stream (total 4)\n"
                  "MoE Cache : 2.79 KiB LRU budget in RAM (4 streamed expert layers)\n"
                  "NVMe I/O  : ~2.26 MiB/token theoretical stream (before MoE cache hits)\n");
    // The Layers line counts each layer once by its own tier, the MoE line every streamed expert layer.
    EXPECT_EQ(report(*moe_, {"--ram-gb", "0.0025", "--ctx", "256"}, cpu_only()),
              moe_head + "Strategy  : MoE-Smart-LRU-Caching\n"
                         "Budget    : Usable VRAM 0 B (planned 0 B) | Usable RAM 2.56 MiB (planned 2.56 MiB)\n" +
                  small_globals +
                  "Layers    : 0 VRAM | 4 RAM | 0 NVMe-Stream (total 4)\n"
                  "MoE Cache : 1.48 MiB LRU budget in RAM (4 streamed expert layers)\n"
                  "NVMe I/O  : ~1.69 MiB/token theoretical stream (before MoE cache hits)\n");
}

// The program itself: status, streams and the machine's own budget lines by shape.
TEST_F(SyntheticModels, PlanBinary) {
    // Two options are wrong, but only the first is reported. Status 2 marks a usage error, against
    // 1 for a model that can't be read.
    const auto bad = testing::run_halvoren({"plan", *dense_, "--vram-gb", "0", "--ctx", "12x", "--ram-gb"});
    EXPECT_EQ(bad.status, 2);
    EXPECT_EQ(bad.err, "error: --ctx expects an integer from 1 to 4294967295, got '12x'\n");
    EXPECT_EQ(bad.out, "");
    // An unknown option only warns, and its 9 is passed over, so the context stays at the model's
    // 256.
    auto run = testing::run_halvoren({"plan", *dense_, "--vram-gb", "0", "--max_ctx", "9"});
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.err, "warning: unknown option '--max_ctx' ignored\n");
    EXPECT_EQ(run.out.rfind("Model     : Halvoren-Bench-Dense-256 (llama) | 1.41 MiB | MoE: false\n", 0), 0u) << run.out;
    EXPECT_NE(run.out.find("KV-Cache  : 512.00 KiB (ctx=256) -> RAM\n"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("\nLayers    : 0 VRAM | 4 RAM | 0 NVMe-Stream (total 4)\n"), std::string::npos) << run.out;

    testing::TempDir dir;
    testing::GgufWriter w;
    w.kv_string("general.architecture", "llama").tensor("blk.0.attn_q.weight", {64, 64}, testing::ggml_id::kF32);
    auto bytes = w.build().bytes;
    // The header still promises 64 x 64 floats of 4 bytes, 16384 in all, and the error has to name
    // the tensor that falls short.
    bytes.resize(bytes.size() - 100);  // the tensor's data now runs past the end
    testing::write_file(dir.file("cut.gguf"), bytes);
    auto cut = testing::run_halvoren({"plan", dir.file("cut.gguf"), "--vram-gb", "1"});
    EXPECT_EQ(cut.status, 1);
    EXPECT_EQ(cut.out, "");
    EXPECT_TRUE(cut.err.starts_with("error: ")) << cut.err;
    EXPECT_NE(cut.err.find("blk.0.attn_q.weight"), std::string::npos) << cut.err;

    auto missing = testing::run_halvoren({"plan", dir.file("absent.gguf")});
    EXPECT_EQ(missing.status, 1);
    EXPECT_TRUE(missing.err.starts_with("error: I/O error: ")) << missing.err;
}

TEST(PlanShared, RealModelPlansInRam) {
    HALVOREN_SHARED_MODEL(path, "stories260K.gguf");
    auto r = render_plan_report(path, parse_plan_options(std::vector<std::string>{"--vram-gb", "0"}), cpu_only());
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_NE(r->find("| MoE: false\nStrategy  : RAM-Resident\n"), std::string::npos) << *r;
    EXPECT_NE(r->find("\nLayers    : 0 VRAM | 5 RAM | 0 NVMe-Stream (total 5)\n"), std::string::npos) << *r;
}

}  // namespace
}  // namespace halvoren
