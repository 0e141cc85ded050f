// Model activation: the decision table over scripted local model lists, and real loads
// through a counting loader that checks no two runtimes are ever in memory together.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <thread>
#include <vector>

#include "engine/runtime/gateway/model_activation.h"
#include "engine/runtime/gateway/model_load_route.h"
#include "engine/runtime/gateway/routes.h"
#include "engine/runtime/gateway/status_render.h"
#include "engine/runtime/hub/models_dir.h"
#include "platform/directory.h"
#include "tests/engine/runtime/gateway/gateway_fixture.h"
#include "tests/support/shared_models.h"

namespace halvoren {
namespace {

// Builds a list entry without touching the disk. The name falls back to the file name, so a case
// gives one only when the two must differ.
LocalModel local(std::string filename, std::string name = {}) {
    LocalModel m;
    m.filename = filename;
    m.name = name.empty() ? filename : name;
    m.path = "/models/" + filename;
    return m;
}

// Outer spaces go first, then one ":latest" suffix in exactly that letter case. Aliases are
// compared afterwards, ignoring case and as whole names: "AUTO:latest" becomes an alias, "autox"
// stays an ordinary name.
TEST(Activation, NameNormalisation) {
    EXPECT_FALSE(normalise_requested_model(std::nullopt));
    EXPECT_FALSE(normalise_requested_model("   "));
    EXPECT_FALSE(normalise_requested_model(":latest"));  // nothing left is no name
    EXPECT_EQ(normalise_requested_model(" qwen:latest ")->name, "qwen");
    EXPECT_EQ(normalise_requested_model("qwen:LATEST")->name, "qwen:LATEST");
    EXPECT_TRUE(normalise_requested_model("AUTO:latest")->alias);
    EXPECT_TRUE(normalise_requested_model("Halvoren")->alias);
    EXPECT_FALSE(normalise_requested_model("autox")->alias);
}

// An expected path means that this model is to be loaded; nullopt means no load is started. That
// covers both keeping the active model and finding no match, so an unknown name never falls back
// to the first model, even when nothing is loaded.
TEST(Activation, DecisionTable) {
    const std::vector<LocalModel> models = {local("my-qwen3-4b-big.gguf"), local("qwen3-4b.gguf"),
                                            local("Llama-3.2-1B.Q4.gguf", "llama small")};
    const ActiveModelIdentity active{"SmolLM", "smollm-q8", "/models/smollm-q8.gguf"};
    struct Case {
        std::optional<std::string> name;
        bool has_active;
        std::optional<std::string> path;
    };
    // The list order decides. "qwen3-4b" is the exact stem of the second model, yet it is also
    // contained in "my-qwen3-4b-big.gguf", which comes first. "qwen3-4b.gguf" is not contained
    // there, so it reaches the second.
    const std::vector<Case> cases = {
        {std::nullopt, true, std::nullopt},
        {std::nullopt, false, "/models/my-qwen3-4b-big.gguf"},
        {"default", true, std::nullopt},
        {"LOCAL:latest", false, "/models/my-qwen3-4b-big.gguf"},
        {"smollm", true, std::nullopt},     // its name, case ignored
        {"SMOLLM-Q8", true, std::nullopt},  // its stem
        // A substring match listed first wins over a later exact file name.
        {"qwen3-4b.gguf", true, "/models/qwen3-4b.gguf"},
        {"qwen3-4b", true, "/models/my-qwen3-4b-big.gguf"},
        {"llama small", false, "/models/Llama-3.2-1B.Q4.gguf"},
        {"llama-3.2-1b.q4", false, "/models/Llama-3.2-1B.Q4.gguf"},
        {"nomatch", true, std::nullopt},
        {"nomatch", false, std::nullopt},
    };
    for (const auto& c : cases) {
        // The view points into c.name, which lives as long as the table.
        auto requested = normalise_requested_model(c.name ? std::optional<std::string_view>(*c.name) : std::nullopt);
        auto got = choose_activation(requested, c.has_active ? std::optional(active) : std::nullopt, models);
        EXPECT_EQ(got, c.path) << c.name.value_or("<none>") << " active=" << c.has_active;
    }
    EXPECT_FALSE(choose_activation(std::nullopt, std::nullopt, {}));
}

TEST(LoadRoute, NumberClamps) {
    struct Case {
        std::string body;
        std::optional<uint64_t> ctx;
        uint64_t draft_tokens;
    };
    // Numbers are cut to whole ones and held in range: 129.9 gives 129, 100 is raised to 128, and
    // draft tokens stay within 1 to 16. An integer literal of 2^64 saturates, but a negative
    // number, 1.5e20 or a string counts as no context length at all. For draft tokens a string
    // leaves the default of 5.
    const std::vector<Case> cases = {
        {"{\"context_len\":100}", 128, 5},
        {"{\"context_len\":129.9}", 129, 5},
        {"{\"context_len\":-5}", std::nullopt, 5},
        {"{\"context_len\":1.5e20}", std::nullopt, 5},
        {"{\"context_len\":18446744073709551616}", UINT64_MAX, 5},
        {"{\"context_len\":\"4096\"}", std::nullopt, 5},
        {"{\"draft_tokens\":0}", std::nullopt, 1},
        {"{\"draft_tokens\":99}", std::nullopt, 16},
        {"{\"draft_tokens\":\"3\"}", std::nullopt, 5},
    };
    for (const auto& c : cases) {
        auto body = parse_json(c.body);
        ASSERT_TRUE(body);
        const ModelLoadOptions o = model_load_route_options(*body, RuntimeProfile::Balanced);
        EXPECT_EQ(o.context_len, c.ctx) << c.body;
        EXPECT_EQ(o.draft_tokens, c.draft_tokens) << c.body;
    }
    // A path of spaces counts as absent, and others are trimmed. The Eco profile fills in what the
    // body leaves out, here a context of 2048 and Q8 precision.
    auto paths = parse_json("{\"mmproj_path\":\"   \",\"draft_path\":\" d.gguf \"}");
    const ModelLoadOptions o = model_load_route_options(*paths, RuntimeProfile::Eco);
    EXPECT_FALSE(o.mmproj_path);
    EXPECT_EQ(o.draft_path, "d.gguf");
    EXPECT_EQ(o.context_len, 2048u);
    EXPECT_EQ(o.kv_precision, KvPrecision::Q8);
}

TEST(StatusRender, UnloadedCudaObject) {
    HardwareProfile hw;
    const std::string inactive = unloaded_cuda_json(hw);
    // With no GPU listed only the length of the inactive object is checked, so a change of wording
    // with the same length passes here.
    EXPECT_EQ(inactive.size(), 117u);
    // One listed GPU of any vendor is enough to turn the object active, as this Intel one shows.
    // The quotes in its name must come out escaped.
    hw.gpus.push_back(GpuInfo{"iGPU \"x\"", 1024, 0, true, GpuVendor::Intel});
    EXPECT_EQ(unloaded_cuda_json(hw),
              "{\"active\":true,\"device_name\":\"iGPU \\\"x\\\"\",\"vram_total_bytes\":1024,\"vram_cache_hits\":0,"
              "\"vram_cache_misses\":0,\"vram_cache_bytes\":0}");
    hw.ram_available_bytes = 77;
    hw.logical_cpus = 3;
    // The result is the inside of a JSON object: it starts at the first key, and its last brace
    // closes telemetry. The caller has to add the outer braces.
    const std::string s = render_unloaded_status_json(hw, RuntimeProfile::Hpc);
    EXPECT_TRUE(s.starts_with("\"loaded\":false,\"engine\":\"halvoren\",\"version\":\"0.1.0\",\"profile\":\"hpc\","));
    EXPECT_NE(s.find("\"usable_ram_bytes\":77,"), std::string::npos);
    EXPECT_NE(s.find("\"cpu_cores\":3,\"num_threads\":3,"), std::string::npos);
    EXPECT_TRUE(s.ends_with("\"telemetry\":{\"matvec_calls\":0,\"gflops\":0.0,\"nvme_bytes_read\":0,\"layers_loaded\":0,"
                            "\"warm_hits\":0}"));
}

// Without HALVOREN_MODELS_DIR the gateway's models folder is under HOME: a test program's
// HOME is a private folder of its own, never the account's.
TEST(PrivateHome, TheFallbackModelsFolderIsPrivate) {
    const char* home = std::getenv("HOME");
    ASSERT_NE(home, nullptr);
    EXPECT_TRUE(std::string(home).starts_with(platform::temp_directory() + "/halvoren-home-")) << home;
    EXPECT_TRUE(std::filesystem::is_directory(home));
    // USERPROFILE is the Windows name for the home folder, so it must not be set and lead back to
    // the account.
    EXPECT_EQ(std::getenv("USERPROFILE"), nullptr);
    std::optional<std::string> set;
    // Copied into a string because the pointer from getenv may no longer be valid once the
    // variable is removed.
    if (const char* m = std::getenv("HALVOREN_MODELS_DIR")) set = m;
    ::unsetenv("HALVOREN_MODELS_DIR");
    EXPECT_TRUE(models_dir().starts_with(std::string(home) + "/")) << models_dir();
    // The environment belongs to the whole process, so later tests need the old value back. The
    // check above is an EXPECT so that a failure still reaches this line.
    if (set) ::setenv("HALVOREN_MODELS_DIR", set->c_str(), 1);
}

TEST(EmbeddingFormat, ValuesAndLists) {
    // Six decimals, and a value that rounds to zero keeps its sign. The last quotient overflows
    // f32 to infinity and, like NaN, is written as 0.0.
    EXPECT_EQ(format_embedding_values({0.5f, std::nanf(""), -1.25e-7f, -0.0f, 1e30f / 1e-30f}),
              "0.500000,0.0,-0.000000,-0.000000,0.0");
    EXPECT_EQ(format_embedding_values({0.0000005f}), "0.000000");  // the f32 value lies below the tie
    EXPECT_EQ(render_embedding_arrays({{0.5f, std::nanf("")}, {}}), (std::vector<std::string>{"[0.500000,0.0]", "[]"}));
    // Little-endian f32 bytes; non-finite values as 0.0, as in the decimal form.
    EXPECT_EQ(base64_embedding_values({0.5f, std::nanf("")}), "AAAAPwAAAAA=");
    // -2.0f is 0xC0000000, stored as the bytes 00 00 00 C0: the first three give "AAAA" and the
    // last gives "wA==".
    EXPECT_EQ(base64_embedding_values({-2.0f}), "AAAAwA==");
    EXPECT_EQ(base64_embedding_values({}), "");
    auto arr = parse_json("[\"a\",1,null,\"b\"]");
    // Entries that are not strings are skipped and the order is kept.
    EXPECT_EQ(json_string_list(*arr->as_array()), (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(listed_model_name("Qwen3-4B-Q4_K_M.gguf"), "Qwen3-4B-Q4_K_M");
    // The extension is removed only when something stands before it, so a listed name is never
    // empty.
    EXPECT_EQ(listed_model_name(".gguf"), ".gguf");
    EXPECT_EQ(listed_model_name(".."), "..");
}

// Real activation loads: a loader that counts the loads running and checks, as each starts,
// that the slot is empty, so no two models ever share memory.
TEST(Activation, ConcurrentLoadsNeverHoldTwoRuntimes) {
    auto a = halvoren::testing::shared_model("stories260K.gguf");
    auto b = halvoren::testing::shared_model("TinyStories-656K-Q2_K.gguf");
    if (!a || !b) {
        // Missing models fail the test only where they are declared required; elsewhere it is
        // skipped.
        if (halvoren::testing::shared_required()) FAIL() << "shared models missing";
        GTEST_SKIP() << "shared models not found";
    }
    halvoren::testing::ModelsDirScope models;
    std::filesystem::copy_file(*a, models.file("stories260K.gguf"));
    std::filesystem::copy_file(*b, models.file("TinyStories-656K-Q2_K.gguf"));
    ServerState state;
    std::atomic<int> live{0}, max_live{0}, loads{0}, slot_busy{0};
    // Two checks work together: live catches loads that overlap, and the look into the slot
    // catches an old runtime that is still held when a new load starts.
    state.loader = [&](const std::string& path, const ModelLoadOptions& options) {
        const int now = ++live;
        int prev = max_live.load();
        // Raises the recorded maximum without a lock. A failed exchange refreshes prev, so the
        // loop ends once this thread has stored its count or another has stored one at least as
        // high.
        while (now > prev && !max_live.compare_exchange_weak(prev, now)) {}
        auto peek = state.runtime->try_with_runtime([](ModelRuntime&) { return 0; });
        // Any answer but NoRuntime counts as a fault, so the slot must be both empty and open to
        // readers while the loader runs.
        if (peek.access != SlotAccess::NoRuntime) ++slot_busy;
        ++loads;
        auto r = load_model(path, options);
        --live;
        return r;
    };
    ASSERT_TRUE(ensure_model_loaded(state, std::nullopt));
    EXPECT_EQ(loads.load(), 1);
    // Naming the active model by its own file name or stem loads nothing.
    ASSERT_TRUE(ensure_model_loaded(state, "TinyStories-656K-Q2_K"));
    // Taken before the threads start, so that the later check counts only their loads.
    const int base = loads.load();
    std::vector<std::thread> threads;
    for (int i = 0; i < 6; ++i) {
        threads.emplace_back([&, i] {
            // Neighbouring threads begin with different models and each one alternates, which
            // forces swaps. Results are dropped because the counters decide the test.
            for (int k = 0; k < 3; ++k) (void)ensure_model_loaded(state, (i + k) % 2 ? "stories260K" : "TinyStories");
        });
    }
    // The threads use locals by reference, and the counters are final only after the last join.
    for (auto& t : threads) t.join();
    // How many loads happen depends on the interleaving. Both models are asked for and only one
    // can be active at the start, so at least one more load is expected.
    EXPECT_GT(loads.load(), base);
    EXPECT_EQ(max_live.load(), 1);
    EXPECT_EQ(slot_busy.load(), 0);
    // A broken file that matches a name: refused before the active model is unloaded.
    {
        // The file starts with the GGUF magic but has no valid header after it. It is closed
        // before the request so that its bytes are on disk when it is read.
        FILE* f = std::fopen(models.file("broken-zzz.gguf").c_str(), "wb");
        std::fputs("GGUF not really", f);
        std::fclose(f);
    }
    auto before = state.runtime->try_with_runtime([](ModelRuntime& rt) { return rt.model_path(); });
    // The value may be read only if the callback ran, so this check is fatal.
    ASSERT_EQ(before.access, SlotAccess::Ran);
    EXPECT_FALSE(ensure_model_loaded(state, "broken-zzz"));
    auto after = state.runtime->try_with_runtime([](ModelRuntime& rt) { return rt.model_path(); });
    ASSERT_EQ(after.access, SlotAccess::Ran);
    // The same path before and after shows that the refused request left the active model in
    // place.
    EXPECT_EQ(*after.value, *before.value);
}

}  // namespace
}  // namespace halvoren
