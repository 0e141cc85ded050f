// The models folder shared by both programs. Computed from the environment on every call
// (nothing cached) and created with its parents when missing; it never fails.
#pragma once

#include <string>

namespace halvoren {

// HALVOREN_MODELS_DIR when set, valid UTF-8 and not blank (used untrimmed); else
// USERPROFILE, else HOME, else the temporary folder, joined with ".halvoren/models".
[[nodiscard]] std::string models_dir();

}  // namespace halvoren
