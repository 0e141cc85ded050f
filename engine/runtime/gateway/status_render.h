// The status members and the Prometheus metrics text of the gateway, rendered from the
// active runtime or, with no model, from the hardware profile. Pure functions of their
// arguments (the models folder is read from the environment); any thread may call them,
// the runtime ones with the runtime lock held.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/compute/vulkan/vulkan_probe.h"
#include "engine/runtime/hub/hardware_profile.h"
#include "engine/runtime/hub/runtime_profile.h"

namespace halvoren {

class ModelRuntime;

// The members of the status object without the braces.
[[nodiscard]] std::string render_status_json(const ModelRuntime& runtime);
[[nodiscard]] std::string render_metrics_text(const ModelRuntime& runtime, bool generating);
// `vulkan`: the gateway's own Vulkan probe (none: reported inactive).
[[nodiscard]] std::string render_unloaded_status_json(
    const HardwareProfile& hardware, RuntimeProfile profile,
    const std::optional<std::vector<VulkanDeviceInfo>>& vulkan = std::nullopt);
// The metrics without a model: "halvoren_up 1" and "halvoren_generating {0|1}", each with
// its HELP and TYPE lines; up_metrics alone is what a poisoned runtime lock leaves.
[[nodiscard]] std::string up_and_generating_metrics(bool generating);
[[nodiscard]] std::string up_metrics();

// The "vulkan" object of a probe result: the discrete GPU before any other device, then the
// larger VRAM, the later of equals; inactive without a device.
[[nodiscard]] std::string vulkan_status_json(const std::optional<std::vector<VulkanDeviceInfo>>& devices);

// The "cuda" object of the unloaded status for a hardware profile (117 bytes without a GPU).
[[nodiscard]] std::string unloaded_cuda_json(const HardwareProfile& hardware);

}  // namespace halvoren
