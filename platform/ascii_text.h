// ASCII-only case folding: only A to Z are folded, every other byte (UTF-8 included) is
// kept. For keywords, file extensions and other names compared without locale rules.
#pragma once

#include <string>
#include <string_view>

namespace platform {

[[nodiscard]] std::string ascii_lower(std::string_view text);
// Same length and equal after folding A to Z.
[[nodiscard]] bool ascii_equals_ignore_case(std::string_view a, std::string_view b);

}  // namespace platform
