// GET "/api/status" reports the Vulkan probe's result, with a model and without, through the
// fake Vulkan loader: its own ctest entry puts fake_vulkan/ first on the library path and
// sets HALVOREN_FAKE_VULKAN=1 (elsewhere the suite skips, the real driver being whatever the
// machine has).
#include <gtest/gtest.h>

#include <cstdlib>

#include <fmt/format.h>

#include "engine/runtime/json/json_value.h"
#include "platform/dynamic_library.h"
#include "tests/engine/runtime/gateway/gateway_fixture.h"
#include "tests/support/scripted_model.h"

namespace halvoren {
namespace {

std::string vulkan_of(testing::GatewayHarness& gw) {
    auto status = parse_json(gw.get("/api/status").body);
    EXPECT_TRUE(status.has_value());
    if (!status) return {};
    std::string out;
    status->get("hardware")->get("vulkan")->write_to(out);
    return out;
}

TEST(FakeVulkanStatus, TheProbesDeviceWithAndWithoutAModel) {
    if (std::getenv("HALVOREN_FAKE_VULKAN") == nullptr) GTEST_SKIP() << "runs in gateway.fake_vulkan_status only";
    auto lib = platform::DynamicLibrary::open("libvulkan.so.1");
    ASSERT_TRUE(lib && lib->symbol("fake_vulkan_set_scenario")) << "no fake libvulkan.so.1 on LD_LIBRARY_PATH";
    // Two devices: a discrete NVIDIA one of 8 GiB and an integrated Intel one of 16 GiB;
    // the discrete one is reported.
    lib->function<void (*)(int)>("fake_vulkan_set_scenario")(0);
    const std::string want =
        R"({"active":true,"compute_queue_family":1,"device_name":"Fake Discrete )" "\xEF\xBF\xBD"
        R"(","vendor":"NVIDIA","vram_bytes":8589934592})";

    testing::ModelsDirScope models;
    const std::string path = testing::write_scripted_model(models.file("scripted.gguf"), {"Hi"}, "Scripted");
    GatewayExtras extras;
    extras.loader = testing::small_loader(64);
    testing::GatewayHarness gw;
    gw.start({}, std::move(extras));
    EXPECT_EQ(vulkan_of(gw), want) << "no model";
    ASSERT_EQ(gw.load(path).status, 200);
    EXPECT_EQ(vulkan_of(gw), want) << "with a model";
    ASSERT_EQ(gw.post("/api/models/unload", "").status, 200);
    EXPECT_EQ(vulkan_of(gw), want) << "after the unload";
    gw.stop();
}

}  // namespace
}  // namespace halvoren
