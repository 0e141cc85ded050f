// The status members and the Prometheus metrics text of the gateway, rendered from the
// active runtime or, with no model, from the hardware profile. Pure functions of their
// arguments (the models folder is read from the environment); any thread may call them,
// the runtime ones with the runtime lock held.
#pragma once

#include <string>
#include <string_view>

#include "engine/runtime/hub/hardware_profile.h"
#include "engine/runtime/hub/runtime_profile.h"

namespace halvoren {

class ModelRuntime;

inline constexpr std::string_view kUpMetrics = "halvoren_up 1\n";
inline constexpr std::string_view kUnloadedMetrics = "halvoren_up 1\nhalvoren_generating 0\n";

// The members of the status object without the braces.
[[nodiscard]] std::string render_status_json(const ModelRuntime& runtime);
[[nodiscard]] std::string render_metrics_text(const ModelRuntime& runtime, bool generating);
[[nodiscard]] std::string render_unloaded_status_json(const HardwareProfile& hardware, RuntimeProfile profile);
// "halvoren_up 1\nhalvoren_generating {0|1}\n".
[[nodiscard]] std::string up_and_generating_metrics(bool generating);

// The "cuda" object of the unloaded status for a hardware profile (117 bytes without a GPU).
[[nodiscard]] std::string unloaded_cuda_json(const HardwareProfile& hardware);

}  // namespace halvoren
