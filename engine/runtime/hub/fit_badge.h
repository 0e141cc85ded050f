// Fit advice for the model hub: how a model of a given size fits this machine, which runtime
// profile to load it with, and a short badge naming its languages and tasks. Pure functions.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "engine/runtime/hub/hardware_profile.h"

namespace halvoren {

struct FitBadge {
    std::string_view fit_badge;  // "Full-VRAM", "Hybrid-VRAM+RAM", "RAM-Resident", "3-Tier-NVMe-Eco", "Heavy • NVMe Stream"
    std::string_view fit_level;  // "optimal", "good", "eco_stream", "heavy_warning"
    std::string_view recommended_profile;  // "eco", "balanced", "hpc"
    std::string fit_warning;               // empty when the model fits VRAM and RAM
};

[[nodiscard]] FitBadge fit_badge(uint64_t model_size_bytes, const HardwareProfile& hardware);
[[nodiscard]] std::string_view recommend_profile(uint64_t model_size_bytes, const HardwareProfile& hardware);
[[nodiscard]] std::string_view language_badge(std::string_view name, std::string_view architecture,
                                              uint64_t size_bytes);

}  // namespace halvoren
