// The desktop command line over real files and folders, and the load options per profile.
#include "apps/halvoren_studio/studio_arguments.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tests/support/temp_dir.h"

namespace halvoren {
namespace {

// The first argument that is no option is the model path, there or not (loading it tells
// whether it is a model); bad values are the console program's errors, unknown options its
// warnings.
TEST(StudioArguments, ScanTable) {
    // Paths are compared as plain text: the model expected is the very string that was passed in.
    // The second path is there to show which of two wins.
    testing::TempDir dir;
    const std::string model = dir.file("model.gguf");
    const std::string second = dir.file("second.gguf");
    const std::string folder = dir.file("folder");
    const std::string missing = dir.file("missing.gguf");

    using P = RuntimeProfile;
    using Texts = std::vector<std::string>;
    // The defaults let a short row stand for a clean scan: no error and no unknown options. An
    // empty `model` means that no argument was taken as the path.
    struct Case {
        Texts args;
        P profile;
        std::optional<std::string> model;
        std::optional<std::string> error = std::nullopt;
        Texts unknown = {};
    };
    // Each error row adds what the option was given, in quotes as typed, or the bare word nothing
    // when the option came last.
    const std::string expects = "--profile expects eco, balanced or hpc, got ";
    // The option takes the next argument whatever it looks like: in "--profile --profile hpc" the
    // second word is the rejected value and hpc is left over as the model path. A later good value
    // replaces an earlier one, so eco then datacenter ends at Hpc, while a bad one keeps the last
    // good profile, so eco then nonsense stays Eco. After "--" nothing is an option any more,
    // which makes "--profile" a path there.
    const std::vector<Case> cases = {
        {{}, P::Balanced, std::nullopt},
        {{"--profile", "hpc", model}, P::Hpc, model},
        {{model, "--profile", "hpc"}, P::Hpc, model},
        {{"--profile", " PERF ", model}, P::Hpc, model},
        {{"--profile", "lite"}, P::Eco, std::nullopt},
        {{"--profile", "eco", "--profile", "datacenter"}, P::Hpc, std::nullopt},
        // A value nobody knows, or none: the console's error, the first one only.
        {{"--profile"}, P::Balanced, std::nullopt, expects + "nothing"},
        {{model, "--profile"}, P::Balanced, model, expects + "nothing"},
        {{"--profile", "bogus", model}, P::Balanced, model, expects + "'bogus'"},
        {{"--profile", "eco", "--profile", "nonsense"}, P::Eco, std::nullopt, expects + "'nonsense'"},
        {{"--profile", model, second}, P::Balanced, second, expects + "'" + model + "'"},
        {{"--profile", "--profile", "hpc"}, P::Balanced, "hpc", expects + "'--profile'"},
        {{"--profile", "x", "--profile", "y"}, P::Balanced, std::nullopt, expects + "'x'"},
        // Unknown options are named; what follows them is still read.
        {{"--bogus", model}, P::Balanced, model, std::nullopt, {"--bogus"}},
        {{"--profile=hpc", "-v", model}, P::Balanced, model, std::nullopt, {"--profile=hpc", "-v"}},
        // The path is taken whether or not it names a file; the load says what is wrong.
        {{missing}, P::Balanced, missing},
        {{folder, model}, P::Balanced, folder},
        {{model, second}, P::Balanced, model},
        {{"-", "x", model}, P::Balanced, "-"},
        {{"--", "--profile", "-h"}, P::Balanced, "--profile"},
    };
    for (const Case& c : cases) {
        std::string shown;
        // The brackets make blanks inside an argument visible, as in [ PERF ].
        for (const auto& a : c.args) shown += "[" + a + "] ";
        const StudioArguments got = scan_studio_arguments(c.args);
        EXPECT_EQ(got.profile, c.profile) << shown;
        EXPECT_EQ(got.model_path, c.model) << shown;
        EXPECT_EQ(got.error, c.error) << shown;
        EXPECT_EQ(got.unknown_options, c.unknown) << shown;
        // This holds for the last row too, where -h follows "--" and is no longer an option.
        EXPECT_FALSE(got.help) << shown;
    }
    // A bad profile does not end the scan: the -h after it is still seen.
    EXPECT_TRUE(scan_studio_arguments(Texts{"--profile", "bogus", "-h"}).help);
}

TEST(StudioArguments, AFileNamedLikeAProfileIsTheProfileAfterTheOption) {
    testing::TempDir dir;
    // The bare name hpc has to mean the file in the temporary folder, so the test moves there. The
    // working directory belongs to the whole process and must be put back.
    const auto saved = std::filesystem::current_path();
    std::filesystem::current_path(dir.path());
    // The file really exists, so a scan that looked at the disk to tell a path from a profile
    // would give itself away here.
    std::ofstream("hpc") << "x";
    const std::vector<std::string> after_option = {"--profile", "hpc"};
    const std::vector<std::string> alone = {"hpc"};
    const StudioArguments a = scan_studio_arguments(after_option);
    const StudioArguments b = scan_studio_arguments(alone);
    // Restored before the checks, so that a failing one cannot leave later tests in a folder that
    // is about to go.
    std::filesystem::current_path(saved);
    EXPECT_EQ(a.profile, RuntimeProfile::Hpc);
    EXPECT_FALSE(a.model_path);
    EXPECT_EQ(b.profile, RuntimeProfile::Balanced);
    // The path stays as typed and is not made absolute.
    EXPECT_EQ(b.model_path, "hpc");
}

TEST(StudioArguments, LoadOptionsPerProfile) {
    struct Row {
        RuntimeProfile profile;
        // Empty means the profile sets no context length of its own, as for Balanced.
        std::optional<uint64_t> context;
        double vram, ram;
        KvPrecision kv;
        uint64_t io_workers;
        bool trim;
    };
    // From Eco to Hpc the reserved shares shrink, 0.2, 0.15, 0.1 for VRAM and 0.3, 0.2, 0.1 for
    // RAM. Only Eco uses Q8, and only Hpc has four workers and leaves the OS cache alone.
    const Row rows[] = {
        {RuntimeProfile::Eco, 2048, 0.2, 0.3, KvPrecision::Q8, 2, true},
        {RuntimeProfile::Balanced, std::nullopt, 0.15, 0.2, KvPrecision::F16, 2, true},
        {RuntimeProfile::Hpc, 8192, 0.1, 0.1, KvPrecision::F16, 4, false},
    };
    for (const Row& r : rows) {
        const ModelLoadOptions o = studio_load_options(r.profile);
        const std::string name(runtime_profile_name(r.profile));
        EXPECT_EQ(o.context_len, r.context) << name;
        EXPECT_DOUBLE_EQ(o.vram_reserve_fraction, r.vram) << name;
        EXPECT_DOUBLE_EQ(o.ram_reserve_fraction, r.ram) << name;
        EXPECT_EQ(o.kv_precision, r.kv) << name;
        EXPECT_EQ(o.io_workers, r.io_workers) << name;
        EXPECT_EQ(o.evict_os_cache, r.trim) << name;
        EXPECT_EQ(o.profile, r.profile) << name;
        // From here to the draft token count the expectation is the same for each profile, so it
        // has no column in the table.
        EXPECT_FALSE(o.ring_slots) << name;
        EXPECT_FALSE(o.vram_budget_bytes) << name;
        EXPECT_FALSE(o.ram_budget_bytes) << name;
        EXPECT_FALSE(o.mmproj_path) << name;
        EXPECT_FALSE(o.draft_path) << name;
        EXPECT_EQ(o.draft_tokens, 5u) << name;
        // The rest as the console program's preset of the same profile.
        ModelLoadOptions console = default_model_load_options();
        // Starting from the console's own defaults makes these expectations follow a change to its
        // preset, whereas the literals above have to be edited by hand.
        apply_profile_preset(console, r.profile);
        EXPECT_EQ(o.plan_ring_slots, console.plan_ring_slots) << name;
        EXPECT_EQ(o.compute_threads, console.compute_threads) << name;
        EXPECT_EQ(o.use_gpu, console.use_gpu) << name;
        EXPECT_EQ(o.gpu_min_elements, console.gpu_min_elements) << name;
        EXPECT_EQ(o.moe_cache_budget_bytes, console.moe_cache_budget_bytes) << name;
    }
}

}  // namespace
}  // namespace halvoren
