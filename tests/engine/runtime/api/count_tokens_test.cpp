// POST "/v1/messages/count_tokens" through the gateway with the compatible-API cores.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "engine/runtime/api/gateway_cores.h"
#include "tests/engine/runtime/gateway/gateway_fixture.h"

namespace halvoren {
namespace {

// Posts bodies to the token-count route while no model is loaded and checks the number in the
// reply, then calls the estimator directly. Without a model the count is the text's bytes divided
// by four in whole numbers, never below one, and the rendered tools prompt adds to it. A body that
// does not parse gets a 400 with an error object.
TEST(CountTokens, WithoutAModelAndWithABadBody) {
    testing::ModelsDirScope models;  // empty: activation finds nothing to load
    GatewayExtras extras;
    extras.cores = compatible_api_cores();
    testing::GatewayHarness gateway;
    gateway.start({}, std::move(extras));

    // "0123456789" is 10 bytes: 10 / 4 = 2.
    auto r = gateway.post("/v1/messages/count_tokens", R"({"messages":[{"role":"user","content":"0123456789"}]})");
    EXPECT_EQ(r.status, 200) << r.raw;
    EXPECT_EQ(r.body, R"({"input_tokens":2})");
    r = gateway.post("/v1/messages/count_tokens", "{}");
    EXPECT_EQ(r.body, R"({"input_tokens":1})");
    // The tools prompt counts too.
    r = gateway.post("/v1/messages/count_tokens", R"({"messages":[],"tools":[{"name":"t"}]})");
    // The request gives the tool only a name, so the expected spec fills in an empty description
    // and an empty object.
    const std::vector<ToolSpec> tools = {ToolSpec{"t", "", JsonValue(JsonValue::Object{})}};
    EXPECT_EQ(r.body, fmt::format(R"({{"input_tokens":{}}})", render_tools_prompt(tools).size() / 4));
    r = gateway.post("/v1/messages/count_tokens", "{nope");
    EXPECT_EQ(r.status, 400);
    EXPECT_TRUE(r.body.starts_with(R"({"type":"error","error":{"type":"invalid_request_error","message":"JSON parse error: )"))
        << r.body;
    gateway.stop();
}

TEST(CountTokens, EstimateHasAFloorOfOne) {
    EXPECT_EQ(estimate_prompt_tokens({}), 1u);
    // The bytes are summed before dividing: (3 + 5) / 4 = 2, while rounding each message down
    // first would give 0 + 1 = 1.
    const std::vector<ChatMessage> m = {{ChatRole::User, "abc", {}}, {ChatRole::Assistant, "defgh", {}}};
    EXPECT_EQ(estimate_prompt_tokens(m), 2u);
}

}  // namespace
}  // namespace halvoren
