// probe_vulkan: the Vulkan-capable devices the system's loader ("libvulkan.so.1", opened by
// name at run time and never closed) lists with a compute queue. Only reported (the engine
// computes with CUDA or the CPU); the probe keeps no Vulkan handle. Any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace halvoren {

struct VulkanDeviceInfo {
    std::string device_name;
    uint64_t vram_bytes = 0;  // total of the device-local heaps, each counted once
    uint32_t vendor_id = 0;
    uint32_t device_type = 0;  // Vulkan physical device type; 2 = discrete GPU
    uint32_t api_version = 0;  // as the driver reports it (major << 22 | minor << 12 | patch)
    uint32_t compute_queue_family = 0;
    friend bool operator==(const VulkanDeviceInfo&, const VulkanDeviceInfo&) = default;
};

// One entry per qualifying device in the driver's order; none when nothing usable was found
// (no loader, a missing entry point, a failed call, or no device with a compute queue).
[[nodiscard]] std::optional<std::vector<VulkanDeviceInfo>> probe_vulkan();

}  // namespace halvoren
