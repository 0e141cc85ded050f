// GET "/api/status" reports the hardware the process runs on, with a model and without.
// The Vulkan probe's result goes through the fake Vulkan loader: its own ctest entry puts
// fake_vulkan/ first on the library path and sets HALVOREN_FAKE_VULKAN=1 (elsewhere that test
// skips, the real driver being whatever the machine has). The SIMD text names the kernel path
// that runs; its ctest entries run it again with the scalar and with the AVX2 table forced.
#include <gtest/gtest.h>

#include <array>
#include <cstdlib>

#include <fmt/format.h>

#include "engine/compute/kernels/kernel_table.h"
#include "engine/runtime/json/json_value.h"
#include "platform/dynamic_library.h"
#include "tests/engine/runtime/gateway/gateway_fixture.h"
#include "tests/support/scripted_model.h"

namespace halvoren {
namespace {

std::string hardware_member(testing::GatewayHarness& gw, const std::string& key) {
    auto status = parse_json(gw.get("/api/status").body);
    EXPECT_TRUE(status.has_value());
    if (!status) return {};
    const JsonValue* hardware = status->get("hardware");
    const JsonValue* member = hardware != nullptr ? hardware->get(key) : nullptr;
    if (member == nullptr) return "(none)";
    std::string out;
    member->write_to(out);
    return out;
}

// The member as JSON text without a model, with one, and after its unload.
std::array<std::string, 3> hardware_member_across_a_load(const std::string& key) {
    testing::ModelsDirScope models;
    const std::string path = testing::write_scripted_model(models.file("scripted.gguf"), {"Hi"}, "Scripted");
    GatewayExtras extras;
    extras.loader = testing::small_loader(64);
    testing::GatewayHarness gw;
    gw.start({}, std::move(extras));
    std::array<std::string, 3> seen;
    seen[0] = hardware_member(gw, key);
    EXPECT_EQ(gw.load(path).status, 200);
    seen[1] = hardware_member(gw, key);
    EXPECT_EQ(gw.post("/api/models/unload", "").status, 200);
    seen[2] = hardware_member(gw, key);
    gw.stop();
    return seen;
}

void expect_across_a_load(const std::string& key, const std::string& want) {
    const std::array<std::string, 3> seen = hardware_member_across_a_load(key);
    EXPECT_EQ(seen[0], want) << "no model";
    EXPECT_EQ(seen[1], want) << "with a model";
    EXPECT_EQ(seen[2], want) << "after the unload";
}

TEST(FakeVulkanStatus, TheProbesDeviceWithAndWithoutAModel) {
    if (std::getenv("HALVOREN_FAKE_VULKAN") == nullptr) GTEST_SKIP() << "runs in gateway.fake_vulkan_status only";
    auto lib = platform::DynamicLibrary::open("libvulkan.so.1");
    ASSERT_TRUE(lib && lib->symbol("fake_vulkan_set_scenario")) << "no fake libvulkan.so.1 on LD_LIBRARY_PATH";
    // Two devices: a discrete NVIDIA one of 8 GiB and an integrated Intel one of 16 GiB;
    // the discrete one is reported.
    lib->function<void (*)(int)>("fake_vulkan_set_scenario")(0);
    expect_across_a_load("vulkan", R"({"active":true,"compute_queue_family":1,"device_name":"Fake Discrete )"
                                   "\xEF\xBF\xBD"
                                   R"(","vendor":"NVIDIA","vram_bytes":8589934592})");
}

TEST(StatusSimd, NamesTheKernelPathWithAndWithoutAModel) {
    const CpuFeatures f = detect_cpu_features();
    std::string want = "Scalar-Unrolled";
    if (!force_scalar_requested() && f.avx2 && f.fma) {
        want = f.avx512 && !force_avx2_requested() ? "x86_64 AVX-512" : "x86_64 AVX2+FMA";
    }
    expect_across_a_load("simd_isa", "\"" + want + "\"");
}

}  // namespace
}  // namespace halvoren
