#include "apps/halvoren_studio/studio_arguments.h"

#include <string_view>

#include "platform/directory.h"

namespace halvoren {

StudioArguments scan_studio_arguments(std::span<const std::string> arguments) {
    StudioArguments out;
    size_t i = 0;
    while (i < arguments.size()) {
        const std::string& arg = arguments[i];
        if (arg == "--help" || arg == "-h") {
            out.help = true;
            ++i;
            continue;
        }
        if (arg == "--profile" && i + 1 < arguments.size()) {
            if (auto profile = parse_runtime_profile(arguments[i + 1])) {
                out.profile = *profile;
                i += 2;
                continue;
            }
        }
        if (std::string_view(arg).starts_with("--")) {
            ++i;
            continue;
        }
        if (!out.model_path && platform::is_regular_file(arg)) out.model_path = arg;
        ++i;
    }
    return out;
}

ModelLoadOptions studio_load_options(RuntimeProfile profile) {
    ModelLoadOptions options;  // starts with no ring slots, budgets, projector or draft
    apply_profile_preset(options, profile);
    options.draft_tokens = 5;
    return options;
}

}  // namespace halvoren
