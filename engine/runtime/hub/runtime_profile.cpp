/*
 * Maps between profile names and the enum: the parser accepts several aliases through a fixed
 * table, while the reverse direction yields one name for each profile, which the parser takes back
 * to the same value.
 */
#include "engine/runtime/hub/runtime_profile.h"

#include <array>
#include <utility>

#include "engine/runtime/hub/hub_text.h"

namespace halvoren {

std::optional<RuntimeProfile> parse_runtime_profile(std::string_view name) {
    std::string_view trimmed = hub::trim_white_space(name);
    if (trimmed.empty()) return std::nullopt;
    const std::string key = hub::ascii_lower(trimmed);
    // The array size is written out, so a new alias needs it raised too. Names here must be lower
    // case, because the key is folded before the comparison and would never match otherwise.
    static constexpr std::array<std::pair<std::string_view, RuntimeProfile>, 13> names{{
        {"eco", RuntimeProfile::Eco},
        {"lite", RuntimeProfile::Eco},
        {"low-ram", RuntimeProfile::Eco},
        {"portable", RuntimeProfile::Eco},
        {"default", RuntimeProfile::Balanced},
        {"balanced", RuntimeProfile::Balanced},
        {"standard", RuntimeProfile::Balanced},
        {"universal", RuntimeProfile::Balanced},
        {"hpc", RuntimeProfile::Hpc},
        {"perf", RuntimeProfile::Hpc},
        {"performance", RuntimeProfile::Hpc},
        {"enterprise", RuntimeProfile::Hpc},
        {"datacenter", RuntimeProfile::Hpc},
    }};
    for (const auto& [n, p] : names)
        if (key == n) return p;
    return std::nullopt;
}

std::string_view runtime_profile_name(RuntimeProfile profile) {
    switch (profile) {
        case RuntimeProfile::Eco: return "eco";
        case RuntimeProfile::Balanced: return "balanced";
        case RuntimeProfile::Hpc: return "hpc";
    }
    return "balanced";
}

}  // namespace halvoren
