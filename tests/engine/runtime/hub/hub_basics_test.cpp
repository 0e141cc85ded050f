/*
 * Checks the hub's small building blocks: profile names, the model catalog, fit and language
 * badges, the models folder, and the text and path rules. The catalog, badge and text tests are
 * plain lookups and calculations on literal input, with `hw` building the machines that model
 * sizes are compared against. The models folder test is different: it changes environment
 * variables, folder modes and the working folder of the whole process. It therefore works through
 * EnvGuard and a temporary folder, and its steps build on one another, so they can't be reordered
 * freely.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <set>

#include "engine/runtime/hub/fit_badge.h"
#include "engine/runtime/hub/hub_text.h"
#include "engine/runtime/hub/model_catalog.h"
#include "engine/runtime/hub/models_dir.h"
#include "engine/runtime/hub/runtime_profile.h"
#include "tests/support/temp_dir.h"

namespace halvoren {
namespace {

using halvoren::testing::TempDir;

constexpr uint64_t GiB = 1ull << 30;

TEST(RuntimeProfile, AcceptedNamesOnly) {
    struct Case {
        const char* name;
        std::optional<RuntimeProfile> expected;
    };
    // Several aliases lead to one profile, but after trimming and lowering the whole name must
    // match: "low-ram" is accepted, while "low_ram" and "eco mode" are not.
    const Case cases[] = {
        {" HPC ", RuntimeProfile::Hpc},
        {"Low-RAM", RuntimeProfile::Eco},
        {"Standard", RuntimeProfile::Balanced},
        {"\u3000portable\t", RuntimeProfile::Eco},  // Unicode white space is trimmed
        {"datacenter", RuntimeProfile::Hpc},
        {"default", RuntimeProfile::Balanced},
        {"low_ram", std::nullopt},
        {"eco mode", std::nullopt},
        {"balance", std::nullopt},
        {"", std::nullopt},
        {"   ", std::nullopt},
        {"\u00C9CO", std::nullopt},  // only A to Z are lowered
    };
    for (const auto& c : cases) EXPECT_EQ(parse_runtime_profile(c.name), c.expected) << c.name;
    EXPECT_EQ(runtime_profile_name(RuntimeProfile::Hpc), "hpc");
}

TEST(ModelCatalog, TableInvariants) {
    std::set<std::string> ids, files;
    for (const auto& e : MODEL_CATALOG) {
        EXPECT_TRUE(ids.insert(std::string(e.id)).second) << e.id;
        // Names are compared in lower case because the lookup by file name ignores ASCII case; two
        // names differing only in case would make one entry unreachable.
        EXPECT_TRUE(files.insert(hub::ascii_lower(e.filename)).second) << e.filename;
        EXPECT_EQ(e.filename.find("mmproj"), std::string_view::npos);
        EXPECT_TRUE(e.filename.ends_with(".gguf"));
        EXPECT_TRUE(e.url.starts_with("https://huggingface.co/")) << e.id;
        // The projector's name, URL and size come together or not at all, so code may test one of
        // them and rely on the other two.
        EXPECT_EQ(e.mmproj_filename.has_value(), e.mmproj_url.has_value());
        EXPECT_EQ(e.mmproj_filename.has_value(), e.mmproj_size_bytes != 0);
        if (e.mmproj_filename) {
            EXPECT_TRUE(e.mmproj_filename->starts_with("mmproj"));
        }
    }
    // These checks pin entries by position, so inserting or reordering rows in the table breaks
    // them and the lookups in the next test.
    EXPECT_EQ(MODEL_CATALOG[0].id, "smollm2-135m");
    EXPECT_EQ(MODEL_CATALOG[18].size_bytes, 37'698'725'312u);
    EXPECT_EQ(MODEL_CATALOG[6].mmproj_size_bytes, 190'031'616u);
    EXPECT_EQ(MODEL_CATALOG[0].tier_en, "Ultra-Lite Edge \u2022 Instant on any 2\u20134 GB RAM PC");
}

TEST(ModelCatalog, ThreeLookups) {
    // Index 15 is the sixteenth entry, hence the name.
    const CatalogEntry* e16 = &MODEL_CATALOG[15];
    EXPECT_EQ(find_catalog_by_id_or_name("QWEN3-8B"), e16);
    EXPECT_EQ(find_catalog_by_id_or_name("qwen3 8b"), e16);
    EXPECT_EQ(find_catalog_by_filename("qwen3-8b-q4_k_m.gguf"), e16);
    EXPECT_EQ(find_catalog_by_id_or_name("Qwen3 30B-A3B (MoE)"), &MODEL_CATALOG[17]);
    EXPECT_EQ(find_catalog_by_id_or_name("qwen3-30b-a3b-moe"), &MODEL_CATALOG[17]);
    EXPECT_EQ(find_catalog_by_id("qwen3-8b"), e16);
    EXPECT_EQ(find_catalog_by_id("QWEN3-8B"), nullptr);  // the download route is case sensitive
    // Projector files are not found by name, even when they belong to a catalog entry; only the
    // main model file is.
    EXPECT_EQ(find_catalog_by_filename("mmproj-gemma-3-4b-it-F16.gguf"), nullptr);
    // The trailing space makes this a different name, since the lookup does not trim.
    EXPECT_EQ(find_catalog_by_filename("Qwen3-8B-Q4_K_M.gguf "), nullptr);
    // Non-ASCII letters are not folded: "İ" is not "i".
    EXPECT_EQ(find_catalog_by_filename("Kİmi.gguf"), nullptr);
    EXPECT_EQ(find_catalog_by_filename("moonshotai_K\u0130mi-Dev-72B-Q3_K_M.gguf"), nullptr);
    int with_projector = 0;
    for (const auto& e : MODEL_CATALOG) with_projector += e.mmproj_filename.has_value();
    EXPECT_EQ(with_projector, 3);
    EXPECT_TRUE(MODEL_CATALOG[6].mmproj_filename && MODEL_CATALOG[7].mmproj_filename &&
                MODEL_CATALOG[12].mmproj_filename);
}

// Builds a machine with one discrete NVIDIA GPU for each number in `gpu_free`, using that number
// as both total and free memory.
HardwareProfile hw(uint64_t total, uint64_t available, std::vector<uint64_t> gpu_free = {}) {
    HardwareProfile h;
    h.ram_total_bytes = total;
    h.ram_available_bytes = available;
    for (uint64_t f : gpu_free) h.gpus.push_back(GpuInfo{"g", f, f, false, GpuVendor::Nvidia});
    return h;
}

TEST(FitBadge, CasesAndWarnings) {
    const HardwareProfile cpu_only = hw(16 * GiB, 12 * GiB);
    FitBadge small = fit_badge(4 * GiB, cpu_only);
    EXPECT_EQ(small.fit_badge, "RAM-Resident");
    EXPECT_EQ(small.fit_level, "good");
    EXPECT_EQ(small.recommended_profile, "balanced");
    EXPECT_EQ(small.fit_warning, "");

    FitBadge eco = fit_badge(10 * GiB, cpu_only);
    // A 10 GiB model is not RAM-resident even though 12 GiB are available, so the fit can't be
    // judged by comparing size with free RAM alone.
    EXPECT_EQ(eco.fit_badge, "3-Tier-NVMe-Eco");
    EXPECT_EQ(eco.fit_level, "eco_stream");
    EXPECT_EQ(eco.recommended_profile, "eco");
    EXPECT_EQ(eco.fit_warning,
              "Exceeds your free RAM/VRAM (0.0 GiB VRAM, 16.0 GiB RAM). Will stream 10.0 GiB from NVMe SSD in Eco "
              "mode (slower than VRAM).");

    FitBadge heavy = fit_badge(20 * GiB, cpu_only);
    EXPECT_EQ(heavy.fit_badge, "Heavy \u2022 NVMe Stream");
    EXPECT_EQ(heavy.fit_level, "heavy_warning");
    EXPECT_EQ(heavy.recommended_profile, "eco");
    EXPECT_EQ(heavy.fit_warning,
              "Heavy for this PC (20.0 GiB model vs 0.0 GiB VRAM / 16.0 GiB RAM). Runs without OOM via 3-Tier NVMe "
              "Streaming, but expect slow token speeds and ensure >= 22.0 GiB free SSD space.");

    const HardwareProfile gpu8 = hw(16 * GiB, 12 * GiB, {8 * GiB});
    // The need is the size plus 256 MiB: 6,442,450,944 + 268,435,456 = 6,710,886,400 bytes, which
    // is below the VRAM budget of 7,301,444,403. That budget equals 85% of 8 GiB, rounded down.
    EXPECT_EQ(fit_badge(6 * GiB, gpu8).fit_badge, "Full-VRAM");
    EXPECT_EQ(fit_badge(6 * GiB, gpu8).fit_level, "optimal");
    FitBadge hybrid = fit_badge(12 * GiB, gpu8);
    EXPECT_EQ(hybrid.fit_badge, "Hybrid-VRAM+RAM");
    EXPECT_EQ(hybrid.fit_level, "good");
    // Here 12 GiB available is less than 12.5 GiB, so the profile is eco although the fit level is
    // good. Level and profile are separate results.
    EXPECT_EQ(hybrid.recommended_profile, "eco");  // available RAM < size + 512 MiB

    // Need equal to the VRAM budget (7,301,444,403 bytes) is still Full-VRAM.
    EXPECT_EQ(fit_badge(7'301'444'403u - 268'435'456u, gpu8).fit_badge, "Full-VRAM");
    EXPECT_EQ(fit_badge(7'301'444'404u - 268'435'456u, gpu8).fit_badge, "Hybrid-VRAM+RAM");
    // Sizes near the top saturate instead of wrapping.
    EXPECT_EQ(fit_badge(UINT64_MAX, gpu8).fit_level, "heavy_warning");
}

TEST(FitBadge, RecommendedProfile) {
    // With 8 GiB of RAM the answer is eco, even for a 1 GiB model beside a 24 GiB GPU.
    EXPECT_EQ(recommend_profile(GiB, hw(8 * GiB, 8 * GiB, {24 * GiB})), "eco");
    EXPECT_EQ(recommend_profile(4 * GiB, hw(32 * GiB, 20 * GiB, {12 * GiB})), "hpc");
    EXPECT_EQ(recommend_profile(4 * GiB, hw(32 * GiB, 20 * GiB)), "balanced");
    // One byte less than 12 GiB of GPU memory loses hpc, so the bound is inclusive.
    EXPECT_EQ(recommend_profile(4 * GiB, hw(32 * GiB, 20 * GiB, {12 * GiB - 1})), "balanced");
}

TEST(LanguageBadge, FirstMatchingRow) {
    struct Case {
        const char* name;
        const char* arch;
        uint64_t size;
        const char* badge;
    };
    // Row order decides the result: "Tiny Embedding" is small enough for Ultra-Lite but is caught
    // as an embedding model first, and Kimi and DeepSeek names win over their qwen2 architecture.
    // Some sizes sit on an edge: 230,686,719 is one byte under 220 MiB, 734,003,199 is one byte
    // under 700 MiB, and 1,782,579,200 is exactly 1700 MiB.
    const Case cases[] = {
        {"SmolLM2 135M Instruct", "llama", 105'400'000, "EN Only \u2022 Ultra-Lite"},
        {"Tiny", "llama", 230'686'719, "EN Only \u2022 Ultra-Lite"},
        {"Tiny Embedding", "bert", 1000, "Vector Embedding \u2022 100+ Langs (BM & EN)"},
        {"SmolVLM 256M Vision", "llama", 1000, "Vision Multimodal (SigLIP) \u2022 EN Image Q&A & OCR"},
        {"Gemma 3 1B Instruct", "gemma3", 806'058'496, "Fluent BM/SEA & EN (140+ Langs)"},
        {"Gemma 3 4B Vision", "gemma3", 2'489'894'016, "Vision + Fluent BM/SEA & EN (140+ Langs)"},
        {"Gemma 3 270M Instruct", "gemma3", 253'115'424, "Edge EN + Basic Multilingual (270M)"},
        {"Whatever", "qwen3", 1'000'000'000, "Fluent BM & EN (29+ Langs) + Code"},
        {"Whatever", "qwen3", 734'003'199, "EN + Basic BM/SEA (Edge)"},
        {"Whatever", "qwen3", 1'782'579'200, "Strong BM & EN (100+ Langs) + Code"},
        {"Kimi-Dev 72B (Moonshot AI)", "qwen2", 37'698'725'312, "Frontier SWE & Code \u2022 EN / ZH / Multilingual"},
        {"DeepSeek-R1 Distill 7B", "qwen2", 4'683'073'248, "Deep Reasoning (R1) \u2022 EN / ZH / BM + Math & Code"},
        {"Llama 3.2 1B Instruct", "llama", 808'000'000, "Strong EN \u2022 Basic Multilingual"},
        {"Mistral 7B", "mistral", 4'000'000'000, "Strong EN & Multilingual"},
        {"Phi", "phi3", 2'000'000'000, "Multilingual GGUF"},
    };
    for (const auto& c : cases) EXPECT_EQ(language_badge(c.name, c.arch, c.size), c.badge) << c.name;
}

// Sets or unsets environment variables for one test, restoring them afterwards.
class EnvGuard {
public:
    void set(const char* name, const char* value) {
        // Must come before the change, or the new value would be saved as the old one.
        remember(name);
        if (value) setenv(name, value, 1);
        else unsetenv(name);
    }
    ~EnvGuard() {
        // An empty optional means the variable did not exist, so it is unset again; setting it to
        // an empty string would be a different state for models_dir().
        for (auto& [name, value] : saved_) {
            if (value) setenv(name.c_str(), value->c_str(), 1);
            else unsetenv(name.c_str());
        }
    }

private:
    void remember(const char* name) {
        // Only the first value seen for a name is kept. The test below sets the same variable
        // several times, and a later save would restore one of its own values.
        for (auto& s : saved_)
            if (s.first == name) return;
        const char* v = std::getenv(name);
        saved_.emplace_back(name, v ? std::optional<std::string>(v) : std::nullopt);
    }
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

TEST(ModelsDir, EnvironmentRules) {
    TempDir tmp;
    EnvGuard env;
    env.set("HALVOREN_MODELS_DIR", tmp.file("a/b/models").c_str());
    EXPECT_EQ(models_dir(), tmp.file("a/b/models"));
    struct stat st {};
    EXPECT_EQ(stat(tmp.file("a/b/models").c_str(), &st), 0);  // created with its parents
    EXPECT_TRUE(S_ISDIR(st.st_mode));

    // A blank value counts as unset, so the search moves on. The following steps remove one source
    // after another and show the order USERPROFILE, HOME, TMPDIR.
    env.set("HALVOREN_MODELS_DIR", "   ");
    env.set("USERPROFILE", tmp.file("profile").c_str());
    EXPECT_EQ(models_dir(), tmp.file("profile/.halvoren/models"));

    env.set("HALVOREN_MODELS_DIR", "\xff\xfe");  // not UTF-8: counts as unset
    env.set("USERPROFILE", nullptr);
    env.set("HOME", tmp.file("home").c_str());
    EXPECT_EQ(models_dir(), tmp.file("home/.halvoren/models"));

    env.set("HOME", nullptr);
    env.set("TMPDIR", tmp.file("t").c_str());
    EXPECT_EQ(models_dir(), tmp.file("t/.halvoren/models"));

    // The data folder and the models folder are the owner's alone, an existing data folder
    // tightened; a folder the user named keeps its own bits.
    auto mode_of = [](const std::string& path) {
        struct stat got {};
        // If stat fails the result is 07777, which matches none of the expected modes, so a
        // missing folder fails the check.
        return stat(path.c_str(), &got) == 0 ? got.st_mode & 07777 : 07777u;
    };
    EXPECT_EQ(mode_of(tmp.file("home/.halvoren")), 0700u);
    EXPECT_EQ(mode_of(tmp.file("home/.halvoren/models")), 0700u);
    // Loosened on purpose, so that the next models_dir() call has something to tighten.
    ASSERT_EQ(chmod(tmp.file("home/.halvoren").c_str(), 0755), 0);
    env.set("TMPDIR", nullptr);
    // HALVOREN_MODELS_DIR still holds the invalid bytes and USERPROFILE is still unset, so HOME is
    // the source that gets used.
    env.set("HOME", tmp.file("home").c_str());
    (void)models_dir();
    EXPECT_EQ(mode_of(tmp.file("home/.halvoren")), 0700u);
    ASSERT_EQ(chmod(tmp.file("a/b/models").c_str(), 0755), 0);
    env.set("HALVOREN_MODELS_DIR", tmp.file("a/b/models").c_str());
    (void)models_dir();
    EXPECT_EQ(mode_of(tmp.file("a/b/models")), 0755u);
    env.set("HALVOREN_MODELS_DIR", nullptr);
    env.set("HOME", nullptr);

    // An empty USERPROFILE counts: the folder is relative (not created here, to keep the
    // working folder clean, so only the name is checked).
    env.set("HALVOREN_MODELS_DIR", nullptr);
    // Set but empty differs from unset here: the search stops at this variable, and joining onto
    // an empty base leaves the relative name ".halvoren/models".
    env.set("USERPROFILE", "");
    const std::string cwd = halvoren::hub::join_path(tmp.path(), "cwd");
    mkdir(cwd.c_str(), 0755);
    char old[4096];
    ASSERT_NE(getcwd(old, sizeof old), nullptr);
    // models_dir() creates its folder, as the stat below confirms, so a relative result must land
    // inside the temporary folder.
    ASSERT_EQ(chdir(cwd.c_str()), 0);
    EXPECT_EQ(models_dir(), ".halvoren/models");
    EXPECT_EQ(stat(".halvoren/models", &st), 0);

    // Spaces are part of the name, so this one is relative: made inside the temporary folder.
    const std::string spaced = " " + tmp.file("spaced ");
    env.set("HALVOREN_MODELS_DIR", spaced.c_str());
    EXPECT_EQ(models_dir(), spaced);
    // EnvGuard restores variables but not the working folder, so it is put back by hand before the
    // temporary folder goes away.
    ASSERT_EQ(chdir(old), 0);
}

TEST(HubText, PathRules) {
    using namespace halvoren::hub;
    EXPECT_EQ(join_path("", "a"), "a");
    EXPECT_EQ(join_path("/m/", "a"), "/m/a");
    // An absolute second part replaces the base, so joining does not guarantee a result inside the
    // base folder.
    EXPECT_EQ(join_path("/m", "/abs"), "/abs");
    EXPECT_EQ(extension_of("MODEL.GGUF"), "GGUF");
    EXPECT_FALSE(extension_of(".gguf"));
    EXPECT_FALSE(extension_of("model"));
    EXPECT_EQ(extension_of("model.gguf.part"), "part");
    EXPECT_EQ(file_stem_of("x.tar.gguf"), "x.tar");
    EXPECT_TRUE(same_path_components("/a//b/./c/", "/a/b/c"));
    // Repeated slashes and "." are ignored, but ".." is not resolved, so these count as different
    // paths.
    EXPECT_FALSE(same_path_components("/a/b", "/a/b/../b"));
    EXPECT_TRUE(path_starts_with("/m/models/x.gguf", "/m/models"));
    // The prefix is compared by whole components; a plain text comparison would accept "models2"
    // as being inside "models".
    EXPECT_FALSE(path_starts_with("/m/models2/x.gguf", "/m/models"));
    EXPECT_EQ(parse_unsigned_decimal("+12"), 12u);
    EXPECT_FALSE(parse_unsigned_decimal("+"));
    // This is 2^64, one above the largest uint64_t; overflow gives no value rather than a wrapped
    // one.
    EXPECT_FALSE(parse_unsigned_decimal("18446744073709551616"));
    EXPECT_EQ(parse_unsigned_decimal("18446744073709551615"), UINT64_MAX);
    EXPECT_EQ(trim_white_space("\u00a0 x y \u2003"), "x y");
    EXPECT_EQ(to_lossy_utf8("a\xffz"), "a\uFFFDz");
}

}  // namespace
}  // namespace halvoren
