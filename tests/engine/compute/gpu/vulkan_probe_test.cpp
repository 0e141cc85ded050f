// The Vulkan device probe: edge cases through the fake loader, and the real loader with
// Mesa's software device compared with what vulkaninfo reports.
#include <gtest/gtest.h>

#include <cstdlib>
#include <regex>
#include <sstream>

#include "engine/compute/vulkan/vulkan_probe.h"
#include "platform/dynamic_library.h"
#include "platform/process.h"
#include "tests/support/required_tools.h"

namespace halvoren {
namespace {

struct FakeVulkanControl {
    void (*set_scenario)(int);
    int (*instances_live)();
    const char* (*app)();
};

class FakeVulkan : public ::testing::Test {
protected:
    void SetUp() override {
        auto lib = platform::DynamicLibrary::open("libvulkan.so.1");
        // The control symbol tells the fake from a real Vulkan loader, which would open under the
        // same name but report the host's devices.
        ASSERT_TRUE(lib && lib->symbol("fake_vulkan_set_scenario")) << "no fake libvulkan.so.1 on LD_LIBRARY_PATH";
        c_.set_scenario = lib->function<void (*)(int)>("fake_vulkan_set_scenario");
        c_.instances_live = lib->function<int (*)()>("fake_vulkan_instances_live");
        c_.app = lib->function<const char* (*)()>("fake_vulkan_app");
    }
    // The scenario has to be chosen before the probe runs. The live-instance count is checked
    // whether or not the probe returns devices, so early exits must destroy their instance too.
    std::optional<std::vector<VulkanDeviceInfo>> probe(int scenario) {
        c_.set_scenario(scenario);
        auto r = probe_vulkan();
        EXPECT_EQ(c_.instances_live(), 0) << "instance left alive in scenario " << scenario;
        return r;
    }
    FakeVulkanControl c_{};
};

TEST_F(FakeVulkan, DevicesWithTheirHeapsAndNames) {
    auto r = probe(0);
    ASSERT_TRUE(r);
    // The last field is the packed API version 1.1.0: (1 << 22) | (1 << 12) = 4194304 + 4096 =
    // 4198400.
    EXPECT_EQ(std::string(c_.app()), "Halvoren/1/HalvorenCompute/1/4198400");
    ASSERT_EQ(r->size(), 2u);
    // One local heap behind two local types counts once; host heaps not at all.
    EXPECT_EQ((*r)[0], (VulkanDeviceInfo{"Fake Discrete \xEF\xBF\xBD", 8ull << 30, 0x10DE, 2, (1u << 22) | (3u << 12) | 250, 1}));
    // An integrated device on shared memory reports that heap; a full 256-byte name is taken whole.
    EXPECT_EQ((*r)[1], (VulkanDeviceInfo{std::string(256, 'I'), 16ull << 30, 0x8086, 1, (1u << 22) | (3u << 12) | 7, 1}));
}

TEST_F(FakeVulkan, NothingUsableIsAbsent) {
    // Absent means an empty optional, not a list with no entries.
    for (int scenario : {1, 2, 3, 4}) EXPECT_FALSE(probe(scenario)) << scenario;
}

TEST_F(FakeVulkan, SkipsDevicesWithoutQueuesAndIgnoresMissingHeaps) {
    auto r = probe(5);
    ASSERT_TRUE(r);
    ASSERT_EQ(r->size(), 1u);
    EXPECT_EQ((*r)[0].vram_bytes, 1000u);
}

// The real loader with Mesa's lavapipe device (scripts/packages.txt) against vulkaninfo.
TEST(HostVulkan, SoftwareDeviceMatchesVulkaninfo) {
    HALVOREN_REQUIRE_TOOL("vulkaninfo");
    platform::RunOptions options;
    options.time_limit = std::chrono::milliseconds(60000);
    auto summary = platform::run_process({"vulkaninfo", "--summary"}, options);
    auto full = platform::run_process({"vulkaninfo"}, options);
    ASSERT_TRUE(summary && full && summary->status.success()) << "vulkaninfo --summary failed";
    const std::string& s = summary->stdout_text;
    std::smatch m;
    // Takes the first "name = value" line of the summary, so each field belongs to the first
    // device listed. The leading newline and blanks keep a name from matching in the middle of a
    // line. A missing field gives an empty string.
    auto field = [&](const char* name) {
        const std::regex re(std::string("\\n\\s*") + name + "\\s*= ([^\\n]*)");
        return std::regex_search(s, m, re) ? m[1].str() : std::string();
    };
    const std::string api = field("apiVersion"), vendor = field("vendorID"), type = field("deviceType"),
                      name = field("deviceName");
    ASSERT_FALSE(name.empty()) << s;
    auto devices = probe_vulkan();
    ASSERT_TRUE(devices) << "the probe found no device that vulkaninfo lists";
    // Comparing the front entry relies on the probe and vulkaninfo listing devices in the same
    // order.
    const VulkanDeviceInfo& d = devices->front();
    EXPECT_EQ(d.device_name, name);
    // Base 16 accepts the 0x prefix that the report may carry.
    EXPECT_EQ(d.vendor_id, std::stoul(vendor, nullptr, 16));
    // The order follows the numeric values of VkPhysicalDeviceType, 0 to 4, so device_type can
    // index the table once it is known to be below 5.
    const char* types[] = {"PHYSICAL_DEVICE_TYPE_OTHER", "PHYSICAL_DEVICE_TYPE_INTEGRATED_GPU",
                           "PHYSICAL_DEVICE_TYPE_DISCRETE_GPU", "PHYSICAL_DEVICE_TYPE_VIRTUAL_GPU",
                           "PHYSICAL_DEVICE_TYPE_CPU"};
    ASSERT_LT(d.device_type, 5u);
    EXPECT_EQ(type, types[d.device_type]);
    // Major is in bits 22 to 28, minor in bits 12 to 21 and patch in the low 12, so (1 << 22) | (3
    // << 12) | 250 prints as "1.3.250".
    EXPECT_EQ(api, std::to_string(d.api_version >> 22 & 0x7F) + "." + std::to_string(d.api_version >> 12 & 0x3FF) +
                       "." + std::to_string(d.api_version & 0xFFF));
    // Device-local heap sizes of the first device in the full report.
    const std::string& f = full->stdout_text;
    const size_t heaps = f.find("memoryHeaps: count");
    ASSERT_NE(heaps, std::string::npos);
    // Searching from heaps ends the block at the same device's memory types, which keeps later
    // devices' heaps out of the sum. If the marker is missing, the block runs to the end of the
    // report.
    const size_t types_at = f.find("memoryTypes: count", heaps);
    const std::string block = f.substr(heaps, types_at - heaps);
    // Group 1 is the heap size in bytes. The flags line must come right after the size line, and
    // group 2 is the line below it, where the first flag is named.
    const std::regex heap_re("size\\s*= (\\d+)[^\\n]*\\n[^\\n]*flags[^\\n]*\\n([^\\n]*)");
    uint64_t local = 0;
    for (auto it = std::sregex_iterator(block.begin(), block.end(), heap_re); it != std::sregex_iterator(); ++it) {
        if ((*it)[2].str().find("DEVICE_LOCAL") != std::string::npos) local += std::stoull((*it)[1].str());
    }
    EXPECT_EQ(d.vram_bytes, local);
    // Guards against a pattern that matched nothing, where two zero totals would agree.
    EXPECT_GT(local, 0u);
}

}  // namespace
}  // namespace halvoren
