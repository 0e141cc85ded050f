// Runtime profiles: the user's coarse choice of how hard the runtime may use the machine.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace halvoren {

enum class RuntimeProfile : uint8_t { Eco = 0, Balanced = 1, Hpc = 2 };

// Trims Unicode white space, folds A to Z only, then matches the accepted names exactly;
// none for anything else (callers choose their own fallback).
[[nodiscard]] std::optional<RuntimeProfile> parse_runtime_profile(std::string_view name);
// "eco", "balanced", "hpc".
[[nodiscard]] std::string_view runtime_profile_name(RuntimeProfile profile);

}  // namespace halvoren
