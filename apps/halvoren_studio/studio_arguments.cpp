/*
 * Scans the command line in one pass, collecting the profile, the model path, unknown options and
 * the first error without printing or stopping, and prepares the load options for a profile.
 * Acting on the result is left to the caller.
 */
#include "apps/halvoren_studio/studio_arguments.h"

#include <fmt/format.h>

namespace halvoren {

namespace {

// As the console program tells an option from a value: one or two dashes, then a letter.
bool studio_argument_is_option(std::string_view arg) {
    // At most two dashes are counted, so in "---x" the third dash stands where a letter must be
    // and the text is no option; "-5", "-" and "--" are none either.
    size_t dashes = 0;
    while (dashes < arg.size() && dashes < 2 && arg[dashes] == '-') ++dashes;
    if (dashes == 0 || dashes == arg.size()) return false;
    const char c = arg[dashes];
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

}  // namespace

StudioArguments scan_studio_arguments(std::span<const std::string> arguments) {
    StudioArguments out;
    bool options_ended = false;
    for (size_t i = 0; i < arguments.size(); ++i) {
        const std::string& arg = arguments[i];
        // Only the first "--" is dropped; a second one counts as an ordinary argument and can
        // become the model path.
        if (!options_ended && arg == "--") {
            options_ended = true;
            continue;
        }
        if (!options_ended && (arg == "--help" || arg == "-h")) {
            out.help = true;
            continue;
        }
        if (!options_ended && arg == "--profile") {
            // The next argument is the value whatever it looks like: "--profile --help" is an
            // error and does not ask for help.
            const std::string* value = i + 1 < arguments.size() ? &arguments[i + 1] : nullptr;
            const auto profile = value != nullptr ? parse_runtime_profile(*value) : std::nullopt;
            if (profile) {
                out.profile = *profile;
            } else if (!out.error) {
                out.error = value != nullptr
                                ? fmt::format("--profile expects {}, got '{}'", kStudioProfileNames, *value)
                                : fmt::format("--profile expects {}, got nothing", kStudioProfileNames);
            }
            // Skips the value even when it was refused, so it is not read again as the model path.
            ++i;
            continue;
        }
        if (!options_ended && studio_argument_is_option(arg)) {
            out.unknown_options.push_back(arg);
            continue;
        }
        if (!out.model_path) out.model_path = arg;
    }
    return out;
}

ModelLoadOptions studio_load_options(RuntimeProfile profile) {
    ModelLoadOptions options;  // starts with no ring slots, budgets, projector or draft
    apply_profile_preset(options, profile);
    // Set after the preset so that 5 holds whatever the profile chose.
    options.draft_tokens = 5;
    return options;
}

}  // namespace halvoren
