// Display names of loaded models, derived from their file paths.
#pragma once

#include <string>
#include <string_view>

namespace halvoren {

// The final path component without its last extension: "Foo.Q4_K_M.gguf" gives
// "Foo.Q4_K_M"; a name without a dot, or whose only dot is its first character, is kept
// whole. No final component, or a stem that is not valid UTF-8: "halvoren-model".
[[nodiscard]] std::string model_name_from_path(std::string_view path);

// The same stem, but empty where model_name_from_path falls back to "halvoren-model".
[[nodiscard]] std::string model_path_stem(std::string_view path);

}  // namespace halvoren
