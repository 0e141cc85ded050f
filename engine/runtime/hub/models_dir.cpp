#include "engine/runtime/hub/models_dir.h"

#include "engine/runtime/hub/hub_text.h"
#include "platform/directory.h"

namespace halvoren {

std::string models_dir() {
    std::string dir;
    auto usable = [](const std::optional<std::string>& v) { return v && hub::is_valid_utf8(*v); };
    auto configured = platform::environment_variable("HALVOREN_MODELS_DIR");
    if (usable(configured) && !hub::trim_white_space(*configured).empty()) {
        dir = *configured;
    } else {
        // An empty USERPROFILE or HOME still counts: the folder is then relative.
        std::string base;
        if (auto profile = platform::environment_variable("USERPROFILE"); usable(profile)) base = *profile;
        else if (auto home = platform::environment_variable("HOME"); usable(home)) base = *home;
        else base = platform::temp_directory();
        const std::string data = hub::join_path(base, ".halvoren");
        (void)platform::make_private_directory(data);
        dir = hub::join_path(data, "models");
    }
    // Made private when missing; a folder the user named keeps its own bits.
    (void)platform::create_directories(dir, 0700);
    return dir;
}

}  // namespace halvoren
