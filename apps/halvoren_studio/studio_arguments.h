// The desktop program's command line: "--profile NAME" and an optional model file, and the
// load options the start-up model gets for a profile.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "engine/runtime/hub/runtime_profile.h"
#include "engine/runtime/session/model_load_options.h"

namespace halvoren {

struct StudioArguments {
    RuntimeProfile profile = RuntimeProfile::Balanced;
    std::optional<std::string> model_path;
    bool help = false;  // "--help" or "-h" anywhere: the usage, and nothing else runs
};

inline constexpr std::string_view kStudioUsage =
    "usage: halvoren_studio [--profile NAME] [MODEL.gguf]\n"
    "  --profile NAME  eco, balanced (the default) or hpc: how the start-up model is loaded\n"
    "  MODEL.gguf      a model to load at start; without one, or when it does not load, pick one in the window\n"
    "  -h, --help      show this text and exit\n";

// Scans the arguments after the program name, left to right:
//   - "--help" or "-h" asks for the usage;
//   - "--profile" with a following name that parse_runtime_profile knows takes that profile
//     (a later pair wins) and skips both; with an unknown name, only "--profile" is skipped
//     and the name is looked at next like any argument;
//   - any other argument beginning with "--" is skipped;
//   - anything else becomes the model path when no path has been taken yet and it names a
//     regular file (links followed); otherwise it is dropped.
[[nodiscard]] StudioArguments scan_studio_arguments(std::span<const std::string> arguments);

// The profile's preset, with no ring slot count, no VRAM or RAM budget, no projector or
// draft path and 5 draft tokens.
[[nodiscard]] ModelLoadOptions studio_load_options(RuntimeProfile profile);

}  // namespace halvoren
