#include "apps/halvoren/plan_command.h"

#include <gtest/gtest.h>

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

TEST(PlanOptions, GibValues) {
    struct Case {
        const char* text;
        std::optional<uint64_t> bytes;
    };
    const Case cases[] = {
        {"0", 0},
        {"1", kGiB},
        {"1.5", kGiB + kGiB / 2},
        {"+2", 2 * kGiB},
        {".5", kGiB / 2},
        {"2.", 2 * kGiB},
        {"1e1", 10 * kGiB},
        {"-3", 0},
        {"-0", 0},
        {"nan", 0},
        {"NaN", 0},
        {"-inf", 0},
        {"inf", kMax},
        {"Infinity", kMax},
        {"17179869184", kMax},  // 2^34 GiB = 2^64 bytes
        {"1e400", kMax},        // past the double range: inf, saturating
        {"-1e400", 0},
        {"1e-400", 0},
        {"0.000000001", 1},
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
    for (const auto& c : cases) EXPECT_EQ(parse_gib_bytes(c.text), c.bytes) << c.text;
}

TEST(PlanOptions, ScanRule) {
    using Args = std::vector<std::string>;
    struct Case {
        Args args;
        std::optional<uint64_t> vram, ram;
        std::optional<uint32_t> ctx;
        Args unknown;
    };
    const Case cases[] = {
        {{}, {}, {}, {}, {}},
        {{"--vram-gb", "0", "--ram-gb", "2", "--ctx", "512"}, 0, 2 * kGiB, 512, {}},
        {{"--vram-gb", "-1"}, 0, {}, {}, {}},
        {{"--ctx", "12x"}, {}, {}, {}, {}},
        {{"--ctx", "-5"}, {}, {}, {}, {}},
        {{"--ctx", "+7"}, {}, {}, 7, {}},
        {{"--ctx", "4294967296"}, {}, {}, {}, {}},
        {{"--ctx", "4294967295"}, {}, {}, 4294967295u, {}},
        {{"--ram-gb"}, {}, {}, {}, {}},
        {{"--ram-gb", "1", "--ram-gb"}, {}, kGiB, {}, {}},
        {{"--ram-gb", "1", "--ram-gb", "3"}, {}, 3 * kGiB, {}, {}},
        // A rejected value is looked at next as an element of its own.
        {{"--ctx", "--vram-gb", "4"}, 4 * kGiB, {}, {}, {}},
        {{"--vram_gb", "4", "stray", "-x", "-5"}, {}, {}, {}, {"--vram_gb", "-x"}},
    };
    for (const auto& c : cases) {
        const PlanOptions o = parse_plan_options(c.args);
        const std::string what = c.args.empty() ? "(none)" : c.args[0] + "...";
        EXPECT_EQ(o.vram_budget_bytes, c.vram) << what;
        EXPECT_EQ(o.ram_budget_bytes, c.ram) << what;
        EXPECT_EQ(o.context_len, c.ctx) << what;
        EXPECT_EQ(o.unknown_options, c.unknown) << what;
    }
    const PlacementRequest r = plan_request(parse_plan_options(Args{"--ctx", "99"}));
    EXPECT_EQ(r.context_len, 99u);
    EXPECT_EQ(r.vram_reserve_fraction, 0.15);
    EXPECT_EQ(r.ram_reserve_fraction, 0.2);
    EXPECT_EQ(r.ring_slots, 2u);
    EXPECT_EQ(r.kv_bytes_per_element, 2u);
}

}  // namespace
}  // namespace halvoren
