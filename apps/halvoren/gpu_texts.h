// What bench-compute says about the GPU side: the CUDA text, the Vulkan text and the choice
// of the Vulkan device to report (from the engine's probe, VulkanDeviceInfo). describe_gpu_side
// is the one place that asks the engine.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "engine/compute/compute_engine.h"
#include "engine/compute/vulkan/vulkan_probe.h"

namespace halvoren {

// "{name} [{vendor}] ({:.2} GiB VRAM, Queue {family})" of one device.
[[nodiscard]] std::string vulkan_device_text(const VulkanDeviceInfo& device);
// vulkan_device_text of the chosen device, or "none" without a list or a choice.
[[nodiscard]] std::string vulkan_text(const std::optional<std::vector<VulkanDeviceInfo>>& devices);

struct CudaDeviceFacts {
    std::string name;
    uint64_t total_bytes = 0;
};

// "{name} ({:.2} GiB VRAM, PTX JIT Active)" for a held device; otherwise "none ({})" with the
// load failure's text, or "unavailable" when there is none.
[[nodiscard]] std::string cuda_text(const std::optional<CudaDeviceFacts>& held,
                                    const std::optional<std::string>& load_failure);

struct GpuSideTexts {
    std::string cuda;
    std::string vulkan;
    std::optional<CudaDeviceFacts> cuda_device;  // present when the engine holds an accelerator
};

// Asks the engine for its accelerator; without one, loads the CUDA backend once more for
// its failure text (a backend that loads now is released at once).
[[nodiscard]] GpuSideTexts describe_gpu_side(const ComputeEngine& engine);

}  // namespace halvoren
