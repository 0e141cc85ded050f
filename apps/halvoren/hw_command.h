// The `hw` command: the hardware profile the placement planner works from (logical
// processors, system memory, every GPU the probe found), then every device the Vulkan probe
// lists (only reported: the engine computes with CUDA or the CPU). Loads no model, starts no
// thread.
#pragma once

#include <ostream>
#include <span>
#include <string>

#include "engine/compute/vulkan/vulkan_probe.h"
#include "engine/runtime/hub/hardware_profile.h"

namespace halvoren {

// The report for a profile and the Vulkan devices, every line ended by a line feed.
[[nodiscard]] std::string render_hw_report(const HardwareProfile& profile,
                                           std::span<const VulkanDeviceInfo> vulkan_devices = {});

// Probes this machine and prints the report to `out`; always status 0.
[[nodiscard]] int run_hw(std::ostream& out);

}  // namespace halvoren
