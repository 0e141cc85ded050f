// The desktop program's command line: "--profile NAME" and an optional model file, and the
// load options the start-up model gets for a profile. Bad values and unknown options are
// told as the console program tells them.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/runtime/hub/runtime_profile.h"
#include "engine/runtime/model/model_load_options.h"

namespace halvoren {

struct StudioArguments {
    RuntimeProfile profile = RuntimeProfile::Balanced;
    std::optional<std::string> model_path;
    bool help = false;  // "--help" or "-h" anywhere: the usage, and nothing else runs
    // The first bad value, as the console program words it (after "error: "): the program
    // then stops with status 2.
    std::optional<std::string> error;
    // Options nobody takes, each warned about as the console program does.
    std::vector<std::string> unknown_options;
};

inline constexpr std::string_view kStudioProfileNames = "eco, balanced or hpc";

inline constexpr std::string_view kStudioUsage =
    "usage: halvoren_studio [--profile NAME] [MODEL.gguf]\n"
    "  --profile NAME  eco, balanced (the default) or hpc: how the start-up model is loaded\n"
    "  MODEL.gguf      a model to load at start; without one, or when it does not load, pick one in the window\n"
    "  -h, --help      show this text and exit\n";

// Scans the arguments after the program name, left to right:
//   - "--help" or "-h" asks for the usage;
//   - "--profile" takes the next argument as its value: a name parse_runtime_profile knows
//     sets the profile (a later pair wins); any other value, or none, is the error
//     "--profile expects eco, balanced or hpc, got '...'" ("got nothing");
//   - any other option (one or two dashes, then a letter) is unknown;
//   - anything else, and everything after "--", is the model path when none has been taken
//     yet (whether it loads is found out by loading it); later ones are dropped.
[[nodiscard]] StudioArguments scan_studio_arguments(std::span<const std::string> arguments);

// The profile's preset, with no ring slot count, no VRAM or RAM budget, no projector or
// draft path and 5 draft tokens.
[[nodiscard]] ModelLoadOptions studio_load_options(RuntimeProfile profile);

}  // namespace halvoren
