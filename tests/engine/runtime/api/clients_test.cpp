// The official API clients (tests/clients, npm) against the gateway started in-process on
// 127.0.0.1 port 0 with the compatible-API cores. The models are loaded through the load
// route; tests/clients/run.mjs makes every check and exits non-zero on the first failure.
// A missing Node or client install skips, and fails when HALVOREN_REQUIRE_SHARED=1.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>

#include <fmt/format.h>

#include "engine/runtime/api/gateway_cores.h"
#include "platform/process.h"
#include "tests/engine/runtime/gateway/gateway_fixture.h"
#include "tests/support/scripted_model.h"
#include "tests/support/shared_models.h"

namespace halvoren {
namespace {

TEST(Clients, OfficialClientsAgainstTheGateway) {
    HALVOREN_SHARED_MODEL(stories, "stories260K.gguf");
    const std::string clients = std::string(HALVOREN_SOURCE_DIR) + "/tests/clients";
    auto node = platform::run_process({"node", "--version"});
    const bool have_node = node && node->status.exit_code == 0;
    const bool have_clients = std::filesystem::exists(clients + "/node_modules/openai/package.json") &&
                              std::filesystem::exists(clients + "/node_modules/@anthropic-ai/sdk/package.json") &&
                              std::filesystem::exists(clients + "/node_modules/ollama/package.json");
    if (!have_node || !have_clients) {
        if (testing::shared_required()) FAIL() << "node or the clients in tests/clients are missing (run scripts/setup)";
        GTEST_SKIP() << "node or the clients in tests/clients are missing (run scripts/setup)";
    }

    testing::ModelsDirScope models;
    std::filesystem::copy_file(stories, models.file("stories260K.gguf"));
    testing::write_scripted_model(models.file("scripted-tools.gguf"),
                                  {"Checking.", "<tool_call>", "{\"name\":\"lookup\",", "\"arguments\":{\"q\":\"x\"}}",
                                   "</tool_call>"},
                                  "scripted-tools");
    // Outside the models folder: the streamed copy the script cuts short at the end.
    testing::TempDir outside;
    const std::string streamed = outside.file("stories-streamed.gguf");
    std::filesystem::copy_file(stories, streamed);

    GatewayExtras extras;
    extras.cores = compatible_api_cores();
    extras.loader = [](const std::string& path, const ModelLoadOptions& options) {
        ModelLoadOptions o = options;
        o.compute_threads = 2;
        o.context_len = 512;
        // One ring slot: every token reads its layers from the file again.
        if (path.ends_with("stories-streamed.gguf")) o.ring_slots = 1;
        return load_model(path, o);
    };
    testing::GatewayHarness gateway;
    gateway.start({}, std::move(extras));
    const testing::HttpReply loaded =
        gateway.post("/api/models/load", fmt::format("{{\"path\":{}}}", json_quote(models.file("stories260K.gguf"))));
    ASSERT_EQ(loaded.status, 200) << loaded.raw;

    platform::RunOptions run;
    run.time_limit = std::chrono::milliseconds(120'000);
    auto result = platform::run_process(
        {"node", clients + "/run.mjs", fmt::format("http://127.0.0.1:{}", gateway.port()), streamed}, run);
    ASSERT_TRUE(result.has_value());
    std::fputs(result->stdout_text.c_str(), stdout);
    EXPECT_FALSE(result->timed_out) << "the clients hung:\n" << result->stdout_text << result->stderr_text;
    EXPECT_EQ(result->status.exit_code, 0) << result->stdout_text << result->stderr_text;
    EXPECT_NE(result->stdout_text.find("clients: 17 checks passed"), std::string::npos)
        << result->stdout_text << result->stderr_text;
    gateway.stop();
}

}  // namespace
}  // namespace halvoren
