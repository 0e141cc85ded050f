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
        dir = hub::join_path(hub::join_path(base, ".halvoren"), "models");
    }
    (void)platform::create_directories(dir);
    return dir;
}

}  // namespace halvoren
