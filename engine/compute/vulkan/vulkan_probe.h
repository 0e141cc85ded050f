// probe_vulkan: the Vulkan-capable devices the system's loader ("libvulkan.so.1", opened by
// name at run time and never closed) lists with a compute queue. Only reported (the engine
// computes with CUDA or the CPU); the probe keeps no Vulkan handle. Any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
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

inline constexpr uint32_t kVulkanDiscreteGpu = 2;

// The device to report: the greatest key (discrete GPU, memory bytes); among equal keys the
// last one. None for an empty list.
[[nodiscard]] std::optional<size_t> select_preferred_gpu(std::span<const VulkanDeviceInfo> devices);

// 0x10DE "NVIDIA", 0x1002 "AMD", 0x8086 "Intel", 0x106B "Apple", 0x5143 "Qualcomm",
// 0x13B5 "ARM", any other "Other".
[[nodiscard]] std::string_view vulkan_vendor_text(uint32_t vendor_id);

}  // namespace halvoren
